// The route table and the error answers every route shares.
#include "remote/server/routes/routes.hpp"

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

namespace {

using Bound = httpd::Response (*)(const Shared&, httpd::Request&);

// A handler that reaches the shared state for each request. The server lives inside that
// state, so it holds it weakly rather than keeping it alive.
httpd::Handler open_to_all(const std::weak_ptr<Shared>& weak, Bound handler) {
    return [weak, handler](httpd::Request& request) {
        auto shared = weak.lock();
        if (!shared) return httpd::Response::text(503, "Service Unavailable");
        return handler(*shared, request);
    };
}

// The handler is passed to `auth` as its continuation, so it runs only when `auth` calls it, and
// on the request `auth` hands over. The local `shared` keeps the record alive until the answer is
// made, which is why the inner lambda may capture `s` by reference.
httpd::Handler paired(const std::weak_ptr<Shared>& weak, Bound handler) {
    return [weak, handler](httpd::Request& request) {
        auto shared = weak.lock();
        if (!shared) return httpd::Response::text(503, "Service Unavailable");
        const Shared& s = *shared;
        return auth(s, request, [&](httpd::Request& r) { return handler(s, r); });
    };
}

}  // namespace

httpd::Router router(const std::shared_ptr<Shared>& shared) {
    std::weak_ptr<Shared> weak = shared;
    httpd::Router r;
    r.get("/v1/me", paired(weak, me));
    r.get("/v1/jobs", paired(weak, jobs));
    r.post("/v1/jobs", paired(weak, add));
    r.post("/v1/jobs/:id/action", paired(weak, action));
    r.post("/v1/jobs/:id/variant", paired(weak, variant));
    r.post("/v1/jobs/:id/entries", paired(weak, entries));
    r.post("/v1/probe", paired(weak, probe));
    r.get("/v1/library", paired(weak, library));
    r.get("/v1/library/:id", paired(weak, asset));
    r.get("/v1/library/:id/thumb", paired(weak, thumb));
    r.get("/v1/library/:id/file", paired(weak, file));
    // Copied out here so that the stream's lambda holds a plain value and no strong pointer to the
    // record.
    const auto ping_period = shared->opts.ping_period;
    r.websocket(
        "/v1/events",
        [weak, ping_period](httpd::WebSocket& ws, const httpd::Request& request) {
            auto s = weak.lock();
            // The `Phone` is put on the request by `auth`, which the lambda below runs. Without
            // one there is no identity to stream for, and the handler returns without entering the
            // loop.
            const Phone* phone = request.get<Phone>();
            if (s && phone) ws_loop(*s, *phone, ws, ping_period);
        },
        {[weak](httpd::Request& request, const httpd::Next& next) {
            auto s = weak.lock();
            if (!s) return httpd::Response::text(503, "Service Unavailable");
            return auth(*s, request, next);
        }});
    // These four go without the token check, because a phone has no token before its pairing is
    // complete.
    r.get_inline("/v1/info", open_to_all(weak, info));
    r.post("/v1/pair", open_to_all(weak, pair));
    r.post("/v1/pair/start", open_to_all(weak, pair_start));
    r.post("/v1/pair/finish", open_to_all(weak, pair_finish));
    // One answer serves both cases, so a caller cannot tell a path that has no route from a method
    // its route does not take.
    auto refuse = [](httpd::Request&) { return not_allowed(); };
    r.fallback(refuse);
    r.other_method(refuse);
    r.on_error([](std::exception_ptr error, const httpd::Request&) { return fail(error); });
    return r;
}

httpd::Response reply(std::uint16_t status, std::string_view code, std::string_view message) {
    json::Value body = json::Value::object();
    body["error"] = message;
    body["code"] = code;
    return httpd::Response::json(status, body);
}

// The exception is rethrown only to read its message; the classification works on the same
// pointer. `error` must hold an exception, as `std::rethrow_exception` requires.
httpd::Response fail(std::exception_ptr error) {
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    // A classified failure wins over a code in the same chain: the answer is then 400 "FAILED",
    // whatever that code says.
    if (auto failure = errors::failure_in(error)) {
        json::Value body = json::Value::object();
        body["error"] = message;
        body["code"] = "FAILED";
        body["fail"] = errors::to_json(*failure);
        return httpd::Response::json(400, body);
    }
    // An unlisted code keeps its name and gets 400. For example, "PAIR_VOID" answers 410, while an
    // error without a code answers 400 "FAILED".
    std::string code = errors::code_in(error).value_or("FAILED");
    std::uint16_t status = 400;
    if (code == "PAIR_EXPIRED" || code == "PAIR_VOID") status = 410;
    else if (code == "PAIR_CLOSED") status = 409;
    else if (code == "NOT_FOUND") status = 404;
    return reply(status, code, message);
}

httpd::Response not_allowed() { return reply(403, "NOT_ALLOWED", i18n::text("手机上不能做这件事")); }

Close close(std::uint16_t code, std::string_view reason) { return Close{code, std::string(reason)}; }

// Walks the complaint once, copying it byte by byte except for the two quoted forms. For example,
// `string "a\"b" is wrong` comes out as `a string is wrong`.
std::string detail::redact(std::string_view complaint) {
    std::string out;
    for (std::size_t i = 0; i < complaint.size();) {
        // The syntax reader quotes what it read last: "; last read: '...'" up to " at line".
        if (complaint.substr(i).starts_with("; last read: '")) {
            auto end = complaint.find("' at line", i);
            // With no position after it, the cut runs to the last quote in the text, so a quote
            // inside the piece does not end it early.
            if (end == std::string_view::npos) end = complaint.rfind('\'');
            if (end != std::string_view::npos && end > i) {
                i = end + 1;
                continue;
            }
        }
        // The typed reader quotes a string value it refused: string "..." (JSON escapes inside).
        if (complaint.substr(i).starts_with("string \"")) {
            // Starts behind the eight characters of `string "`. A backslash skips two characters,
            // so an escaped quote does not count as the end.
            std::size_t j = i + 8;
            while (j < complaint.size() && complaint[j] != '"') j += complaint[j] == '\\' ? 2 : 1;
            out += "a string";
            // `j` can stop at or one past the end when the closing quote is missing or the text
            // ends in a backslash; the limit keeps `i` in range.
            i = std::min(j + 1, complaint.size());
            continue;
        }
        out += complaint[i++];
    }
    return out;
}

// The phone gets a fixed translated sentence; the reader's complaint goes only to the log.
httpd::Response detail::refuse_body(const std::exception& error) {
    SPDLOG_DEBUG("手机发来的请求不对：{}", redact(error.what()));
    return reply(400, "BAD_REQUEST", i18n::text("请求的格式不对"));
}

}  // namespace klipso_remote::server::routes
