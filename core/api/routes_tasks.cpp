// The routes of background tasks, the focus request and the browser extension's reports.
#include <system_error>

#include "core/api/api.hpp"
#include "core/api/native_host.hpp"
#include "core/sites/sniff.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace api {

namespace {

// Each call builds a fresh object, so a caller such as hello can add keys of its own to the
// answer.
json::Value ok(bool value = true) {
    json::Value body = json::Value::object();
    body["ok"] = value;
    return body;
}

struct HelloBody {
    std::optional<std::string> version, browser, detected;
    std::vector<std::string> caps;
};

// Every key is optional: an empty object is a valid greeting and leaves the strings unset and the
// capability list empty.
HelloBody read_hello(const json::Reader& reader) {
    reader.object("struct HelloBody");
    HelloBody body;
    if (auto v = reader.opt("version")) body.version = v->str();
    if (auto v = reader.opt("browser")) body.browser = v->str();
    if (auto v = reader.opt("detected")) body.detected = v->str();
    if (auto v = reader.opt("caps")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) body.caps.push_back(v->at(i).str());
    }
    return body;
}

// The file of a finished subtitle task, the only kind of task that has one to show.
std::optional<fs::path> task_file(const queue::Core& core, std::uint64_t id) {
    // Each condition guards the next access: the record must exist before its kind is read, and
    // the result must be an object before "path" is searched in it. An unknown id, another kind of
    // task and a task without a result yet all give nullopt.
    auto status = core.tasks().task(id);
    if (!status || status->kind != "subs" || !status->result || !status->result->is_object()) return std::nullopt;
    auto path = status->result->find("path");
    if (path == status->result->end() || !path->is_string()) return std::nullopt;
    fs::path file = path->get<std::string>();
    // With the error code, a failed look at the disk counts as no file instead of throwing; a
    // subtitle file deleted since the task ended ends up here too.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

}  // namespace

// The token is checked before the lookup, so a refused caller gets the same status whether or not
// the task exists.
httpd::Response task(const AppState& state, const httpd::Request& request) {
    auto id = path_id(request);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    auto record = state.core.tasks().task(id);
    if (!record) return httpd::Response(404);
    return httpd::Response::json(200, tasks::to_json(*record));
}

// When cancel_task returns false the answer is still 200, with "ok" set to false; callers must
// read the body, not the status.
httpd::Response task_cancel(const AppState& state, const httpd::Request& request) {
    auto id = path_id(request);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return httpd::Response::json(200, ok(state.core.tasks().cancel_task(id)));
}

httpd::Response focus(const AppState& state, const httpd::Request& request) {
    // A request without a Content-Type carries no target, whatever its body holds.
    FocusTarget target;
    if (request.header("content-type")) target = request.json(read_focus_target);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    // A task id is turned into its file here, replacing any file the target already held. If there
    // is none to show, the answer is 404 and the focus callback is not run.
    if (target.task) {
        auto file = task_file(state.core, *target.task);
        if (!file) return httpd::Response(404);
        target.file = std::move(*file);
    }
    // The callback may be unset; the request then still answers ok. The target is moved into it
    // and must not be used afterwards.
    if (state.focus) state.focus(std::move(target));
    return httpd::Response::json(200, ok());
}

httpd::Response hello(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_hello);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    // An empty "browser" counts as missing: "" with a detected "x" records "x". When neither is
    // given, the name stays unset.
    auto browser = body.browser && !body.browser->empty() ? body.browser : body.detected;
    state.core.tasks().note_extension(std::move(body.version), std::move(browser), std::move(body.caps));
    auto answer = ok();
    answer["version"] = std::string(VERSION);
    return httpd::Response::json(200, answer);
}

httpd::Response sniffed(const AppState& state, const httpd::Request& request) {
    auto item = request.json(sniff::read_sniffed);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    // What is pushed is the parsed item written back to JSON, not the raw body, so it holds only
    // what read_sniffed and to_json carry over.
    state.core.push_sniffed(sniff::to_json(item));
    return httpd::Response::json(200, ok());
}

httpd::Response check(const AppState& state, const httpd::Request& request) {
    auto body = request.json(native_host::read_check_req);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    // Both the parser and the lookup belong to native_host, so a change to the request or answer
    // there changes this route as well.
    return answer([&] { return native_host::check(state.core.library(), state.core.paths(), body); });
}

}  // namespace api
