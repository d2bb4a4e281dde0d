#include <atomic>
#include <system_error>

#include "core/api/api.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"

namespace fs = std::filesystem;

namespace api {

namespace {

// Job waits and tool calls hold their request while a job runs: each runs on a thread of its
// own, never on a worker, and holds a connection of the MAX_WAITS kept for them, so that no
// number of waiting clients leaves a ping or a job list without a worker or a connection. A
// thousand waits at once is far more than the scripts and assistants of one person hold; each
// costs a thread that sleeps with a few pages of stack. Every other request has a worker for
// each of the MAX_CONNECTIONS the server allows it.
constexpr std::size_t MAX_WAITS = 1024;
constexpr std::size_t MAX_CONNECTIONS = 256;

httpd::Options server_options() {
    httpd::Options options;
    options.workers = MAX_CONNECTIONS;
    options.queue = MAX_CONNECTIONS;
    options.max_waiting = MAX_WAITS;
    options.max_connections = MAX_CONNECTIONS + MAX_WAITS;
    return options;
}

model::JobAction read_act_body(const json::Reader& reader) {
    reader.object("struct ActBody");
    auto field = reader.need("action");
    auto word = field.str();
    auto action = model::parse_action(word);
    if (!action) field.fail("unknown variant `" + word + "`");
    return *action;
}

httpd::Response refused(int status) { return httpd::Response(status); }

using Route = httpd::Response (*)(const AppState&, const httpd::Request&);

httpd::Handler bound(const std::shared_ptr<const AppState>& state, Route route) {
    return [state, route](httpd::Request& request) { return route(*state, request); };
}

}  // namespace

std::uint64_t path_id(const httpd::Request& request) {
    auto text = request.param("id");
    auto id = text.empty() || text.front() == '+' ? std::nullopt : httpd::parse_decimal(text);
    if (!id) throw errors::HttpError(400, "Invalid URL: cannot parse `" + std::string(text) + "` to a `u64`");
    return *id;
}

httpd::Response answer(const std::function<json::Value()>& work) {
    try {
        return httpd::Response::json(200, work());
    } catch (...) {
        return ApiError{std::current_exception()}.response();
    }
}

std::optional<std::string> FocusTarget::href() const {
    if (asset) return "/library?asset=" + std::to_string(*asset);
    if (job) return "/downloads?t=" + std::to_string(*job);
    if (paste) return std::string("/downloads?paste");
    if (page) {
        for (std::string_view known : {"subs", "agent", "library", "downloads", "extension"})
            if (*page == known) return "/" + *page;
    }
    return std::nullopt;
}

FocusTarget read_focus_target(const json::Reader& reader) {
    reader.object("struct FocusTarget");
    FocusTarget target;
    if (auto v = reader.opt("page")) target.page = v->str();
    if (auto v = reader.opt("asset")) target.asset = v->i64();
    if (auto v = reader.opt("job")) target.job = v->u64();
    if (auto v = reader.opt("task")) target.task = v->u64();
    if (auto v = reader.get("paste")) target.paste = v->boolean();
    return target;
}

json::Value to_json(const FocusTarget& target) {
    json::Value out = json::Value::object();
    out["page"] = target.page ? json::Value(*target.page) : json::Value(nullptr);
    out["asset"] = target.asset ? json::Value(*target.asset) : json::Value(nullptr);
    out["job"] = target.job ? json::Value(*target.job) : json::Value(nullptr);
    out["paste"] = target.paste;
    if (target.task) out["task"] = *target.task;
    return out;
}

void write_private(const fs::path& path, std::string_view bytes) {
    platform::write_atomic(path, bytes, platform::WriteOptions{.secret = true});
}

void clear(const queue::Core& core) noexcept {
    std::error_code ignored;
    fs::remove(core.paths().control(), ignored);
}

httpd::Response ping(const AppState& state, const httpd::Request& request) {
    // Without the header the answer tells only which program listens: a client must know
    // that before it hands over the token. A header that is sent is checked, so a stale
    // token still learns that it is stale.
    if (request.header("authorization"))
        if (auto status = authed(state, request.headers)) return refused(*status);
    json::Value body = json::Value::object();
    body["app"] = "klipso";
    body["version"] = std::string(VERSION);
    body["pid"] = static_cast<std::uint32_t>(platform::self());
    return httpd::Response::json(200, body);
}

httpd::Response jobs(const AppState& state, const httpd::Request& request) {
    if (auto status = authed(state, request.headers)) return refused(*status);
    try {
        return httpd::Response(200, "application/json", httpd::Body(state.job_list->render(state.core.jobs())));
    } catch (...) {
        return ApiError{std::current_exception()}.response();
    }
}

bool JobListText::unchanged(const std::vector<queue::JobRef>& jobs) const noexcept {
    if (!whole_ || jobs.size() != kept_.size()) return false;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!kept_[i].seen.is(jobs[i])) return false;
    return true;
}

std::shared_ptr<const std::string> JobListText::render(const std::vector<queue::JobRef>& jobs) {
    std::lock_guard hold(lock_);
    if (unchanged(jobs)) return whole_;
    std::vector<Kept> now;
    now.reserve(jobs.size());
    std::string scratch;  // a job written anew, then kept at its exact size
    std::size_t size = 2, old = 0;
    for (const auto& job : jobs) {
        // Both lists ascend by id, so one pass pairs each job with what was kept for it.
        while (old < kept_.size() && kept_[old].id < job->id) ++old;
        if (old < kept_.size() && kept_[old].id == job->id && kept_[old].seen.is(job)) {
            now.push_back(std::move(kept_[old]));
        } else {
            scratch.clear();
            model::append_text(scratch, *job);
            now.push_back(Kept{queue::JobSeen(job), job->id, scratch});
        }
        size += now.back().text.size() + 1;
    }
    // The last answer's buffer is written again once no answer holds it any more: a list of
    // thousands of jobs in fresh memory costs a page fault every few kilobytes.
    auto buffer = std::move(whole_);
    if (!buffer || buffer.use_count() > 1) buffer = std::make_shared<std::string>();
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last answer's reads
    std::string& text = *buffer;
    text.clear();
    text.reserve(size);
    text.push_back('[');
    for (const auto& kept : now) {
        if (text.size() > 1) text.push_back(',');
        text += kept.text;
    }
    text.push_back(']');
    kept_ = std::move(now);
    whole_ = std::move(buffer);
    return whole_;
}

httpd::Response add(const AppState& state, const httpd::Request& request) {
    auto add_request = request.json(model::read_add_request);
    if (auto status = authed(state, request.headers)) return refused(*status);
    if (!add_request.origin) add_request.origin = "api";
    return answer([&] { return model::to_json(*state.core.add(std::move(add_request))); });
}

httpd::Response job_wait(const AppState& state, const httpd::Request& request) {
    auto id = path_id(request);
    if (auto status = authed(state, request.headers)) return refused(*status);
    // A client that hangs up stops the wait; the job itself goes on.
    return answer([&] { return model::to_json(*state.core.wait(id, request.stop)); });
}

httpd::Response job_action(const AppState& state, const httpd::Request& request) {
    auto id = path_id(request);
    auto action = request.json(read_act_body);
    if (auto status = authed(state, request.headers)) return refused(*status);
    return answer([&] {
        state.core.act(id, action);
        json::Value ok = json::Value::object();
        ok["ok"] = true;
        return ok;
    });
}

bool own_host(std::optional<std::string_view> host, std::uint16_t port) noexcept {
    if (!host) return false;
    const auto colon = host->rfind(':');
    if (colon == std::string_view::npos || host->substr(colon + 1) != std::to_string(port)) return false;
    const auto name = host->substr(0, colon);
    return name == "127.0.0.1" || text::ascii_lower(name) == "localhost";
}

httpd::Router router(std::shared_ptr<const AppState> state) {
    httpd::Router r;
    // A web page whose name was rebound to 127.0.0.1 learns nothing, not even that we listen.
    r.use([state](httpd::Request& request, const httpd::Next& next) {
        if (!own_host(request.header("host"), state->port)) return httpd::Response(421);
        // The answer speaks the caller's language; the desktop's own stays its default.
        std::optional<i18n::Lang> lang;
        if (auto named = request.header(LANG_HEADER)) lang = i18n::Lang::parse(*named);
        i18n::Scope speaking(lang);
        return next(request);
    });
    r.get("/v1/ping", bound(state, ping));
    r.waiting("POST", "/v1/call", bound(state, call));
    r.get("/v1/jobs", bound(state, jobs));
    r.post("/v1/jobs", bound(state, add));
    r.waiting("GET", "/v1/jobs/:id/wait", bound(state, job_wait));
    r.post("/v1/jobs/:id/action", bound(state, job_action));
    r.post("/v1/sniffed", bound(state, sniffed));
    r.post("/v1/share", bound(state, share));
    r.post("/v1/subs", bound(state, subs));
    r.get("/v1/tasks/:id", bound(state, task));
    r.post("/v1/tasks/:id/cancel", bound(state, task_cancel));
    r.post("/v1/tasks/:id/copy", bound(state, task_copy));
    r.post("/v1/check", bound(state, check));
    r.post("/v1/probe", bound(state, probe));
    r.post("/v1/hello", bound(state, hello));
    r.post("/v1/focus", bound(state, focus));
    r.post("/v1/login/begin", bound(state, login_begin));
    r.post("/v1/login/cookies", bound(state, login_cookies));
    r.post("/v1/web/import", bound(state, web_import));
    r.get("/v1/web/sites", bound(state, web_sites));
    r.post("/v1/web/open", bound(state, web_open));
    r.post("/v1/site/project", bound(state, site_project));
    return r;
}

Served serve(queue::Core core, FocusHook focus, Services services) {
    auto token = util::random_hex(32);
    auto listener = httpd::Listener::bind("127.0.0.1", 0);
    auto state = std::make_shared<const AppState>(
        AppState{.token = token, .core = core, .focus = std::move(focus), .services = std::move(services), .port = listener.port()});
    Served served;
    served.info = ControlInfo{listener.port(), std::move(token), static_cast<std::uint32_t>(platform::self())};
    served.server = httpd::Server::start(std::move(listener), router(state), server_options());
    served.state = std::move(state);
    json::Value record = json::Value::object();
    record["port"] = served.info.port;
    record["token"] = served.info.token;
    record["pid"] = served.info.pid;
    try {
        write_private(core.paths().control(), json::dump(record));
    } catch (...) {
        served.server->stop();
        throw;
    }
    return served;
}

}  // namespace api
