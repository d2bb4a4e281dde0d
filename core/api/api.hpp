// The local control API through which local programs (the command-line program, the MCP server,
// the native-messaging host) drive the running application over loopback: its router state,
// the bearer-token check, the error answer, and the handlers of its routes.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/net/httpd.hpp"
#include "core/queue/queue.hpp"

namespace api {

// What every route's handler receives.
struct AppState {
    std::string token;            // the bearer token written to control.json
    queue::Core core;
    std::function<void()> focus;  // brings the application's window forward; may be empty
};

// The body of POST "/v1/call".
struct CallBody {
    std::string client;
    std::string tool;
    json::Value args;  // null when missing
};
// Reads {"client": text, "tool": text[, "args": any]}; other keys are ignored. Throws
// json::DataError naming the missing or wrong field.
[[nodiscard]] CallBody read_call_body(const json::Reader& reader);

// None when the "authorization" header is exactly "Bearer " and the token (compared in
// constant time, the header all visible ASCII, tabs or blanks); else the status 401.
[[nodiscard]] std::optional<int> authed(const AppState& state, const httpd::Headers& headers);

// An error as the API answers it: 400 with {"error": its outermost text[, "fail": the failure's
// JSON][, "code": the code of a coded error]}.
struct ApiError {
    std::exception_ptr error;
    [[nodiscard]] httpd::Response response() const;
};

// POST "/v1/call": runs one AI tool call under the body's client label. A body that cannot be
// read is refused (415, 400 or 422, plain text) before the token is looked at; a wrong token
// gets a bare 401; a tool error answers through ApiError.
[[nodiscard]] httpd::Response call(const AppState& state, const httpd::Request& request);

}  // namespace api
