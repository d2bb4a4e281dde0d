/*
 * Answers the tool-call route: it parses the body, checks the bearer token, runs the tool and
 * shapes the outcome as JSON. The handler call drives these steps and turns each kind of failure
 * into its own answer. An unreadable body and a refused token return before the tool runs, and
 * whatever the tool throws is wrapped in ApiError.
 */
#include "core/api/api.hpp"

#include "core/base/errors.hpp"

namespace api {

CallBody read_call_body(const json::Reader& reader) {
    reader.object("struct CallBody");
    CallBody body;
    body.client = reader.need("client").str();
    body.tool = reader.need("tool").str();
    if (auto args = reader.get("args")) body.args = args->value();
    return body;
}

std::optional<int> authed(const AppState& state, const httpd::Headers& headers) {
    for (const auto& [name, value] : headers) {
        // Names are compared in lower case only. The first authorization header decides; a second
        // one is never tried.
        if (name != "authorization") continue;
        if (!httpd::visible_ascii(value)) return 401;
        constexpr std::string_view scheme = "Bearer ";
        if (!std::string_view(value).starts_with(scheme)) return 401;
        if (!httpd::same_secret(std::string_view(value).substr(scheme.size()), state.token)) return 401;
        return std::nullopt;
    }
    return 401;
}

httpd::Response ApiError::response() const {
    auto texts = errors::messages(error);
    json::Value body = json::Value::object();
    // "error" is present even when the exception yields no text, so clients can rely on the key.
    body["error"] = texts.empty() ? std::string() : texts.front();
    if (auto failure = errors::failure_in(error)) body["fail"] = errors::to_json(*failure);
    if (auto code = errors::code_in(error)) body["code"] = *code;
    return httpd::Response::json(400, body);
}

httpd::Response call(const AppState& state, const httpd::Request& request) {
    CallBody body;
    try {
        body = request.json(read_call_body);
    } catch (const errors::HttpError& e) {
        return httpd::Response::text(e.status, e.what());
    }
    if (auto refused = authed(state, request.headers)) return httpd::Response(*refused);
    try {
        return httpd::Response::json(200, state.services.call(state.core, body.client, body.tool, body.args, request.stop));
    } catch (...) {
        return ApiError{std::current_exception()}.response();
    }
}

}  // namespace api
