// The HTTP surface a phone sees: the route table, the token check in front of the paired
// routes, and the one error shape every route answers with ({"error", "code"[, "fail"]}).
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/net/httpd.hpp"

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

// The version phones are told.
inline constexpr std::string_view VERSION = "0.5.0";

}  // namespace klipso_remote::server::routes
