// The HTTP surface a phone sees: the route table, the token check in front of the paired
// routes, and the one error shape every route answers with ({"error", "code"[, "fail"]}).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/model.hpp"
#include "core/net/httpd.hpp"
#include "core/store/library.hpp"

namespace klipso_remote::server {
struct Shared;
}

namespace klipso_remote::server::routes {

// The paired phone of a request, set by `auth` for the routes behind it.
struct Phone {
    std::string id;
    std::string name;
};

// The router the server runs, holding the shared state weakly.
[[nodiscard]] httpd::Router router(const std::shared_ptr<Shared>& shared);

// An error answer {"error": message, "code": code} with that status.
[[nodiscard]] httpd::Response reply(std::uint16_t status, std::string_view code, std::string_view message);
// An error from the core or another part as an answer: "FAILED" with "fail" when a classified
// failure is in its chain, else its code (404 NOT_FOUND, 410 PAIR_EXPIRED and PAIR_VOID, 409
// PAIR_CLOSED, 400 otherwise). The message is the outermost one.
[[nodiscard]] httpd::Response fail(std::exception_ptr error);
// 403 NOT_ALLOWED: a path no route has, or a method its route does not take.
[[nodiscard]] httpd::Response not_allowed();

// A WebSocket close the event stream sends.
struct Close {
    std::uint16_t code = 1000;
    std::string reason;
};
[[nodiscard]] Close close(std::uint16_t code, std::string_view reason);

namespace detail {
// The refusal of a body: logged at debug level with the complaint and where, never the body's
// own text; answered 400 BAD_REQUEST.
[[nodiscard]] httpd::Response refuse_body(const std::exception& error);
// A reader's complaint with any quoted piece of the input taken out.
[[nodiscard]] std::string redact(std::string_view complaint);
}  // namespace detail

// The body read as one strict JSON value (no repeated key) with `read`; any failure is the
// BAD_REQUEST answer. The content type is not looked at.
template <class Read>
auto parse(std::string_view body, Read&& read)
    -> std::expected<decltype(read(std::declval<const json::Reader&>())), httpd::Response> {
    try {
        json::Value value = json::parse_strict(body);
        return read(json::Reader(value));
    } catch (const std::exception& e) {
        return std::unexpected(detail::refuse_body(e));
    }
}

// The bearer-token check of the paired routes: 401 UNAUTHORIZED, or the route with `Phone` set.
[[nodiscard]] httpd::Response auth(const Shared& shared, httpd::Request& request, const httpd::Next& next);

// GET /v1/info, for anyone: {"app", "v", "version", "name"}.
[[nodiscard]] httpd::Response info(const Shared& shared, httpd::Request& request);
// GET /v1/me, for a paired phone: {"device", "name", "computer", "version"}.
[[nodiscard]] httpd::Response me(const Shared& shared, httpd::Request& request);

// The pairing routes' check of the window: none while one is open and its time runs, else the
// answer to give (409 PAIR_CLOSED, 410 PAIR_EXPIRED).
[[nodiscard]] std::optional<httpd::Response> live_pairing(const Shared& shared);
// POST /v1/pair: pairing with the link's secret.
[[nodiscard]] httpd::Response pair(const Shared& shared, httpd::Request& request);
// POST /v1/pair/start and /v1/pair/finish: pairing with the six digits.
[[nodiscard]] httpd::Response pair_start(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response pair_finish(const Shared& shared, httpd::Request& request);

// ---- jobs ----

// The body of POST /v1/jobs/{id}/action: one of the twelve job actions.
struct ActBody {
    model::JobAction action{};
};
// POST /v1/jobs/{id}/variant: the quality variant's position.
struct VariantBody {
    std::uint64_t index = 0;
};
// POST /v1/jobs/{id}/entries: the chosen playlist entries.
struct EntriesBody {
    std::vector<std::string> ids;
};
[[nodiscard]] ActBody read_act_body(const json::Reader& r);
[[nodiscard]] VariantBody read_variant_body(const json::Reader& r);
[[nodiscard]] EntriesBody read_entries_body(const json::Reader& r);

// A job as phones see it: the core's record without "path", the recording's files or a
// thumbnail that is not on the web. A removed key's place goes to the record's last key.
[[nodiscard]] json::Value job_json(const model::Job& job);
// Takes `key` out of an object, moving its last key into the place (the order phones read).
void swap_remove(json::Value& object, std::string_view key);

// Links longer than this are refused.
inline constexpr std::size_t MAX_LINK = 4096;
// Whether the text is an absolute http or https link.
[[nodiscard]] bool is_web_link(std::string_view link);
// 400 BAD_REQUEST with the sentence about a link missing its https:// beginning.
[[nodiscard]] httpd::Response bad_link();
// 404 NOT_FOUND: no such job, item or file.
[[nodiscard]] httpd::Response not_found();

// GET /v1/jobs, POST /v1/jobs and the three actions on one job.
[[nodiscard]] httpd::Response jobs(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response add(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response action(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response variant(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response entries(const Shared& shared, httpd::Request& request);

// ---- the event stream ----

// The message an event becomes on a phone's stream; none for the kinds phones are not sent.
[[nodiscard]] std::optional<json::Value> event_json(const model::Event& event);
// Runs one phone's stream until the phone leaves, is revoked (close 4001) or the server stops
// (4002), pinging every `ping_period`. Counts the phone online meanwhile.
void ws_loop(const Shared& shared, const Phone& phone, httpd::WebSocket& ws, std::chrono::milliseconds ping_period);

// ---- the library ----

// An item as phones see it: no "path" or "thumb", and "hasThumb" last.
[[nodiscard]] json::Value asset_json(const library::Asset& asset);
// The item of a path id, or the answer to give (404 for an unreadable or unknown id).
[[nodiscard]] std::expected<library::Asset, httpd::Response> get_asset(const Shared& shared,
                                                                       std::optional<std::uint64_t> id);
// GET /v1/library and /v1/library/{id}.
[[nodiscard]] httpd::Response library(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response asset(const Shared& shared, httpd::Request& request);

// ---- files ----

// One Range header against a size: "bytes=" and a single range only, blanks around the
// numbers allowed; anything else is no range at all.
[[nodiscard]] httpd::RangeAsk parse_range(std::string_view header, std::uint64_t size);
// The validator: the size and the modification time in milliseconds, both in hex, joined by
// "-" and in double quotes; the time is 0 when unknown.
[[nodiscard]] std::string etag_of(std::uint64_t size, std::optional<std::int64_t> mtime_ms);
// The content type of a path's extension, any letter case.
[[nodiscard]] std::string_view mime_of(const std::filesystem::path& path);
// "attachment; filename*=UTF-8''" and the file's name, percent-encoded.
[[nodiscard]] std::string disposition(const std::filesystem::path& path);
// The file whole or by the request's Range and If-Range, read as it is sent; 404 when it is
// not a regular file that opens, 416 for a range outside it.
[[nodiscard]] httpd::Response send_file(const std::filesystem::path& path, const httpd::Request& request,
                                        bool download);
// GET /v1/library/{id}/file (a download) and /v1/library/{id}/thumb.
[[nodiscard]] httpd::Response file(const Shared& shared, httpd::Request& request);
[[nodiscard]] httpd::Response thumb(const Shared& shared, httpd::Request& request);

// ---- probing ----

struct ProbeBody {
    std::string url;
};
[[nodiscard]] ProbeBody read_probe_body(const json::Reader& r);
// POST /v1/probe: the core's quick probe of a web link, ended when the phone leaves.
[[nodiscard]] httpd::Response probe(const Shared& shared, httpd::Request& request);

// The version phones are told.
inline constexpr std::string_view VERSION = "0.5.0";

}  // namespace klipso_remote::server::routes
