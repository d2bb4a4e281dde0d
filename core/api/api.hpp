// The local control API through which local programs (the command-line program, the MCP server,
// the native-messaging host) drive the running application over loopback: its router state,
// the bearer-token check, the error answer, and the handlers of its routes; the discovery
// record control.json (its client is in core/api/client.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/base/json.hpp"
#include "core/model/model.hpp"
#include "core/net/httpd.hpp"
#include "core/queue/queue.hpp"

namespace http {
class Client;
}
namespace tasks {
class Reporter;
}

namespace api {

// What the desktop application is asked to bring to the front.
struct FocusTarget {
    std::optional<std::string> page;  // a user-interface page name
    std::optional<std::int64_t> asset;
    std::optional<std::uint64_t> job;
    std::optional<std::uint64_t> task;
    bool paste = false;  // the downloads page, ready for a pasted link
    // A file to reveal; set only by the server itself, never read from a body.
    std::optional<std::filesystem::path> file;

    // The user-interface route of the target: the item, else the job, else the paste page,
    // else one of the known pages; none otherwise.
    [[nodiscard]] std::optional<std::string> href() const;
};
// Reads {"page", "asset", "job", "task", "paste"}, each of them optional (null counts as
// missing); other keys are ignored, "file" among them. Throws json::DataError.
[[nodiscard]] FocusTarget read_focus_target(const json::Reader& reader);

// {"page", "asset", "job", "paste"} always (null for an empty field), then "task" only when set.
[[nodiscard]] json::Value to_json(const FocusTarget& target);

// Installed by the desktop application; called from a worker thread, it must return at once.
using FocusHook = std::function<void(FocusTarget)>;

// The work of other modules that routes hand requests to, each slot defaulting to the real
// function. Tests put stand-ins here to hold or fail the work at will.
struct Services {
    // One AI tool call under a caller's label. Default: agent::call.
    std::function<json::Value(const queue::Core&, std::string_view client, std::string_view tool,
                              const json::Value& args, std::stop_token stop)>
        call;
    // The send-to-AI bundle of a share body, made inside its background task; answers the
    // bundle's JSON {"dir", "markdown", "frames", "asset_id", ...}. Default: share::share.
    std::function<json::Value(const queue::Core&, const json::Value& opts, tasks::Reporter&)> share;
    // Puts an earlier share result on the clipboard again. Default: share::recopy.
    std::function<void(const queue::Core&, const json::Value& result)> recopy;
    // A page's site subtitles fetched and saved, inside their background task; answers
    // {"path", "file", "lang", "cues", "text", "assetId"}. Default: subtitle::from_url.
    std::function<json::Value(const queue::Core&, const json::Value& body, tasks::Reporter&)> subs;
};
// Every slot filled with its default.
[[nodiscard]] Services default_services();

// The text of GET "/v1/jobs", kept between requests. A job whose copy and change count are
// the ones seen last time keeps its text: a list of thousands of jobs costs only the few that
// changed, and an unchanged list is the same bytes again, sent without a copy.
class JobListText {
public:
    // "[" the jobs' JSON texts in the given order, joined by "," "]": the same bytes as
    // writing every job anew.
    [[nodiscard]] std::shared_ptr<const std::string> render(const std::vector<queue::JobRef>& jobs);

private:
    struct Kept {
        queue::JobSeen seen;  // the copy the text was written from
        std::uint64_t id = 0;
        std::string text;
    };
    [[nodiscard]] bool unchanged(const std::vector<queue::JobRef>& jobs) const noexcept;

    std::mutex lock_;
    std::vector<Kept> kept_;  // as last listed: ascending id
    std::shared_ptr<std::string> whole_;
};

// What every route's handler receives.
struct AppState {
    std::string token;  // the bearer token written to control.json
    queue::Core core;
    FocusHook focus;    // may be empty
    Services services = default_services();
    std::shared_ptr<JobListText> job_list = std::make_shared<JobListText>();
    // The port the API listens on: a request must name it in its Host header.
    std::uint16_t port = 0;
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

// ---- The server ----


// A running control API. Destroying it stops the server; control.json stays until `clear`.
struct Served {
    ControlInfo info;
    std::shared_ptr<const AppState> state;
    std::unique_ptr<httpd::Server> server;
};

// Makes this run's token, listens on 127.0.0.1 at a port the system picks, serves the route
// table and writes control.json {port, token, pid} as a private file. Throws the listener's or
// the file's error unchanged.
[[nodiscard]] Served serve(queue::Core core, FocusHook focus, Services services = default_services());

// Deletes control.json from the core's data folder; a missing file or any failure is ignored.
void clear(const queue::Core& core) noexcept;

// Writes `bytes` as the whole file, mode 0600, through a fresh temporary file renamed over it:
// a link or a wider file planted at `path` never receives the bytes. Throws the I/O error.
void write_private(const std::filesystem::path& path, std::string_view bytes);

// A route's path id, read before the token like a body: an unsigned 64-bit decimal number;
// anything else throws errors::HttpError 400.
[[nodiscard]] std::uint64_t path_id(const httpd::Request& request);
// A route's work answered: 200 with its JSON, or its error through ApiError.
[[nodiscard]] httpd::Response answer(const std::function<json::Value()>& work);

// Whether a Host header names this server: 127.0.0.1 or "localhost" (any case) with its port.
// A page that a rebound name brought to the loopback address names its own host instead.
[[nodiscard]] bool own_host(std::optional<std::string_view> host, std::uint16_t port) noexcept;

// The route table over one shared state. A request whose Host header is not `own_host` with
// the state's port is answered 421 on every route, before anything else is read.
[[nodiscard]] httpd::Router router(std::shared_ptr<const AppState> state);

// GET "/v1/ping": {"app", "version", "pid"}. A request without an authorization header is
// answered too, so that a client can check which program listens before it sends the token.
[[nodiscard]] httpd::Response ping(const AppState& state, const httpd::Request& request);
// GET "/v1/jobs": every job, ascending id.
[[nodiscard]] httpd::Response jobs(const AppState& state, const httpd::Request& request);
// POST "/v1/jobs": adds a download; a request without an origin is marked "api".
[[nodiscard]] httpd::Response add(const AppState& state, const httpd::Request& request);
// GET "/v1/jobs/:id/wait": the job once its current or next run has ended (at once when it
// is done, failed or waits for a choice); the wait ends when the client hangs up.
[[nodiscard]] httpd::Response job_wait(const AppState& state, const httpd::Request& request);
// POST "/v1/jobs/:id/action" with {"action": word}.
[[nodiscard]] httpd::Response job_action(const AppState& state, const httpd::Request& request);

// GET "/v1/tasks/:id": the task record; 404 when the registry does not hold it.
[[nodiscard]] httpd::Response task(const AppState& state, const httpd::Request& request);
// POST "/v1/tasks/:id/cancel": {"ok": whether a running task had that id}.
[[nodiscard]] httpd::Response task_cancel(const AppState& state, const httpd::Request& request);
// POST "/v1/focus" with an optional target (no Content-Type: none). A target naming a task is
// used only for a finished "subs" task whose result's "path" is an existing file, which the
// hook then reveals; any other task answers 404 and the hook is not called.
[[nodiscard]] httpd::Response focus(const AppState& state, const httpd::Request& request);
// POST "/v1/hello": records the browser extension's version, browser and capabilities.
[[nodiscard]] httpd::Response hello(const AppState& state, const httpd::Request& request);
// POST "/v1/sniffed": one media request the extension saw goes to the front of the list.
[[nodiscard]] httpd::Response sniffed(const AppState& state, const httpd::Request& request);
// POST "/v1/check": whether the library already holds what the page shows.
[[nodiscard]] httpd::Response check(const AppState& state, const httpd::Request& request);
// POST "/v1/probe" {url, headers, cookies, user_agent}: the quick probe with the browser's
// sign-in state, and "canTranslate": true when the link has subtitles and a language model
// is configured.
[[nodiscard]] httpd::Response probe(const AppState& state, const httpd::Request& request);
// POST "/v1/share": starts a send-to-AI task and answers {"accepted": true, "task": id} at once.
[[nodiscard]] httpd::Response share(const AppState& state, const httpd::Request& request);
// POST "/v1/subs": starts a site-subtitle task and answers {"task": id} at once.
[[nodiscard]] httpd::Response subs(const AppState& state, const httpd::Request& request);
// POST "/v1/tasks/:id/copy": puts a finished share task's bundle on the clipboard again.
[[nodiscard]] httpd::Response task_copy(const AppState& state, const httpd::Request& request);
// POST "/v1/login/begin" {token} and "/v1/login/cookies" {token, cookies}: handed to the
// installed sign-in hand-off, whose answer passes unchanged; "LOGIN_GONE" without one.
[[nodiscard]] httpd::Response login_begin(const AppState& state, const httpd::Request& request);
[[nodiscard]] httpd::Response login_cookies(const AppState& state, const httpd::Request& request);
// POST "/v1/web/import" {session, kind, meta}: {"id": n} once the session is in the library,
// {"pending": true} while its import still runs (ask again with the same session).
[[nodiscard]] httpd::Response web_import(const AppState& state, const httpd::Request& request);
// GET "/v1/web/sites": the 500 newest site clones.
[[nodiscard]] httpd::Response web_sites(const AppState& state, const httpd::Request& request);
// POST "/v1/web/open" {id}: serves the site clone and answers {"url", "base", "token"}.
[[nodiscard]] httpd::Response web_open(const AppState& state, const httpd::Request& request);
// POST "/v1/site/project" {id, fresh, clear, files, copies}: {"copied": n}.
[[nodiscard]] httpd::Response site_project(const AppState& state, const httpd::Request& request);

// Up to `max` thumbnails of the frame files, in order, each "data:image/jpeg;base64,..." of a
// JPEG 160 px wide under 60,000 bytes; a frame that gives none is skipped, and without ffmpeg
// no more are made.
[[nodiscard]] std::vector<std::string> frame_thumbs(const queue::Core& core,
                                                    const std::vector<std::filesystem::path>& frames,
                                                    std::size_t max = 12, std::stop_token stop = {});

// The version that ping answers.
inline constexpr std::string_view VERSION = "0.5.0";

}  // namespace api
