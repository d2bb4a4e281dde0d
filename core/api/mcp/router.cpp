/*
 * Answers one JSON-RPC message from an MCP client. The entry point picks out the method and
 * parameters, the dispatcher chooses the handler, and the outcome, a value or an error with a
 * code, is wrapped in an answer carrying the message's id. An "initialize" starts the session,
 * whose caller label is then passed along with tool calls. Failures travel in two ways: a failed
 * tool call is a normal result marked as an error, while other failures become JSON-RPC errors.
 */
#include "core/ai/mcp_prompts.hpp"
#include "core/api/mcp.hpp"
#include "core/base/errors.hpp"

namespace mcp {
namespace {

constexpr std::string_view INSTRUCTIONS =
    "Klipso is a local media tool on the user's computer. When you need a video, audio or image from a web page, use "
    "download (you don't need to deal with anti-scraping measures or formats yourself). Process existing files with "
    "convert / trim / subtitle. Check the library with library_query first in case the file is already there. To "
    "understand what a video is about, use share_video, which gives you a transcript and key frames. Only download "
    "content the user has the right to use. The tool list changes with the user's settings (tools the user turned off "
    "don't appear).";

using Outcome = mcp_prompts::Answer;

// A missing member and one of another type both read as empty, so callers need no type checks. A
// message without a method therefore ends as "Method not found" in dispatch.
std::string string_member(const json::Value& value, std::string_view key) {
    if (const auto* v = json::at(value, {key}); v && v->is_string()) return v->get<std::string>();
    return {};
}

// The checked lookup throws when a step of the path is absent or params is null; that is
// swallowed, because client details are optional.
std::string string_at_pointer(const json::Value& value, const char* pointer) {
    try {
        const auto& v = value.at(json::Value::json_pointer(pointer));
        if (v.is_string()) return v.get<std::string>();
    } catch (...) {
    }
    return {};
}

json::Value initialize(const json::Value& params, Session& session) {
    auto version = string_member(params, "protocolVersion");
    // A known protocol version is echoed, and anything else, an absent one included, is answered
    // with the newest of the three: "2024-10-07" gets "2025-06-18". The session records this
    // chosen version, not the one asked for.
    if (version != "2025-06-18" && version != "2025-03-26" && version != "2024-11-05") version = "2025-06-18";
    session.start(string_at_pointer(params, "/clientInfo/name"), string_at_pointer(params, "/clientInfo/version"), version);

    json::Value listed = json::Value::object();
    listed["listChanged"] = true;
    json::Value capabilities = json::Value::object();
    capabilities["tools"] = listed;
    capabilities["prompts"] = listed;
    capabilities["resources"] = listed;
    json::Value server = json::Value::object();
    server["name"] = "klipso";
    server["title"] = "Klipso";
    server["version"] = "0.5.0";
    json::Value out = json::Value::object();
    out["protocolVersion"] = version;
    out["capabilities"] = std::move(capabilities);
    out["serverInfo"] = std::move(server);
    out["instructions"] = std::string(INSTRUCTIONS);
    return out;
}

// Errors are caught here rather than left to handle, so that the client receives them as a tool
// result the model can read and not as a protocol error.
json::Value tools_call(const json::Value& params, Backend& backend, Session& session) {
    const auto name = string_member(params, "name");
    json::Value args = json::Value::object();
    // Absent arguments become an empty object; present ones are passed on as they are, whatever
    // their type.
    if (params.is_object())
        if (auto it = params.find("arguments"); it != params.end()) args = *it;
    try {
        // Refused while settings.json has never been read: tools the user switched off stay off.
        (void)backend.settings();
    } catch (...) {
        return error_content(std::current_exception());
    }
    const auto caller = session.client_name();
    // Counted before the tool runs, so that a long call shows at once.
    session.called(name);
    try {
        return to_content(name, backend.call(caller, name, args));
    } catch (...) {
        return error_content(std::current_exception());
    }
}

Outcome resources_read(const json::Value& params, Backend& backend, Session& session) {
    const auto uri = string_member(params, "uri");
    // Share addresses are tried first, and only when that lookup does not claim the address is it
    // tried as a cues address.
    if (auto share = mcp_prompts::read_share(backend.settings(), backend.paths(), uri)) return *share;
    auto cue = mcp_prompts::cues_call(uri);
    // Two layers are unwrapped: no value means the address is not of this kind, and a value
    // holding an error means it is, but cannot be used. Only after both checks may the asset id be
    // read with the double dereference.
    if (!cue) return std::unexpected(mcp_prompts::not_found(uri));
    if (!*cue) return std::unexpected(cue->error());
    json::Value args = json::Value::object();
    args["asset_id"] = **cue;
    json::Value result;
    // A resource answer has no error flag like a tool result's, so a failure becomes a protocol
    // error. Every exception type is caught, since handle itself catches only errors::Error.
    try {
        result = backend.call(session.client_name(), "get_cues", args);
    } catch (...) {
        return std::unexpected(mcp_prompts::Error{mcp_prompts::INTERNAL, errors::full_text(std::current_exception())});
    }
    json::Value content = json::Value::object();
    content["uri"] = uri;
    content["mimeType"] = "application/json";
    // The cues go out as JSON text inside a string member, not as a nested object.
    content["text"] = json::dump(result);
    json::Value out = json::Value::object();
    out["contents"] = json::Value::array({std::move(content)});
    return out;
}

Outcome dispatch(const std::string& method, const json::Value& params, Backend& backend, Session& session) {
    if (method == "ping") return json::Value::object();
    if (method == "initialize") return initialize(params, session);
    if (method == "tools/list") {
        // The settings are read once for both uses, so the names remembered for detecting later
        // changes match the list the client is sent.
        auto settings = backend.settings();
        session.listed(visible_tools(settings));
        return tools_list(settings);
    }
    if (method == "tools/call") return tools_call(params, backend, session);
    if (method == "prompts/list") return mcp_prompts::prompts_list(backend.settings());
    if (method == "prompts/get") return mcp_prompts::prompt_get(backend.settings(), params);
    if (method == "resources/list") return mcp_prompts::resources_list(backend.settings(), backend.paths());
    if (method == "resources/templates/list") return mcp_prompts::templates_list(backend.settings());
    if (method == "resources/read") return resources_read(params, backend, session);
    return std::unexpected(mcp_prompts::Error{-32601, "Method not found: " + method});
}

}  // namespace

std::optional<json::Value> handle(const json::Value& message, Backend& backend, Session& session) {
    if (!message.is_object()) return std::nullopt;
    const auto method = string_member(message, "method");
    // Notifications are dropped by prefix before dispatch, even when one carries an id.
    if (method.starts_with("notifications/")) return std::nullopt;
    // Indexing a const value requires the member to exist, hence the test first. Handlers must
    // accept null parameters.
    const json::Value params = message.contains("params") ? message["params"] : json::Value(nullptr);
    Outcome outcome;
    try {
        outcome = dispatch(method, params, backend, session);
    } catch (const errors::Error& e) {
        // settings.json that could never be read.
        outcome = std::unexpected(mcp_prompts::Error{mcp_prompts::INTERNAL, errors::full_text(e)});
    }
    // The id is looked up only after dispatch, so a request without one is still carried out, a
    // tool call included, and merely gets no answer. An id that is present is echoed unchanged,
    // whatever its type.
    auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    json::Value answer = json::Value::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = *id;
    // The answer holds either "result" or "error", never both, as JSON-RPC requires.
    if (outcome) {
        answer["result"] = std::move(*outcome);
    } else {
        json::Value error = json::Value::object();
        error["code"] = outcome.error().code;
        error["message"] = outcome.error().message;
        answer["error"] = std::move(error);
    }
    return answer;
}

}  // namespace mcp
