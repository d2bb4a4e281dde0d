// A stand-in for the desktop application as the browser's host starts it: started with
// "--background" and nothing else, it finds its data folder through KLIPSO_HOME, opens a real
// core and serves the real control API on it, and appends every request to
// <data root>/requests.jsonl. <data root>/standin.json, when present, changes it:
//   {"delay_ms": N}      waits before it listens (an application slow to start)
//   {"version": "V"}     the version its greeting route answers
//   {"jobs": [...]}      what GET /v1/jobs answers instead of the core's jobs
//   {"stub_every": true} every other route answers {"stub": path}, so a test sees only what
//                        the host forwarded, not what the core thinks of it
// A route that this build's control API lacks answers {"stub": path} (the services behind it
// belong to the desktop application).
// It prints its KLIPSO_LOG to standard error and runs until it is killed.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/api/api.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/net/httpd.hpp"
#include "core/queue/queue.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* log = std::getenv("KLIPSO_LOG");
    std::cerr << "standin KLIPSO_LOG=" << (log ? log : "(unset)") << std::endl;
    auto paths = config::Paths::from_env();
    paths.ensure();
    json::Value options = json::Value::object();
    try {
        std::ifstream in(paths.root / "standin.json");
        if (in) options = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    } catch (...) {
    }
    if (auto delay = options.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    queue::Options core_options;
    core_options.paths = paths;
    // No daily engine check: a stand-in living past its first 30 s would ask the public feed.
    core_options.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    auto core = queue::Core::open(std::move(core_options));
    auto state = std::make_shared<api::AppState>(api::AppState{std::string(64, 'b'), core, {}});
    auto requests = paths.root / "requests.jsonl";
    static std::mutex lock;

    httpd::Router router = api::router(state);
    router.use([&](httpd::Request& request, const httpd::Next& next) {
        {
            std::lock_guard guard(lock);
            json::Value line = json::Value::object();
            line["method"] = request.method;
            line["path"] = request.path;
            line["body"] = request.body;
            std::ofstream(requests, std::ios::app) << json::dump(line) << "\n";
        }
        const bool authed = request.header("authorization") == "Bearer " + state->token;
        if (authed && request.method == "POST" && request.path == "/v1/hello") {
            json::Value answer = {{"ok", true}, {"version", options.value("version", std::string("0.5.0"))}};
            return httpd::Response::json(200, answer);
        }
        if (authed && request.method == "GET" && request.path == "/v1/jobs" && options.contains("jobs"))
            return httpd::Response::json(200, options["jobs"]);
        if (authed && options.value("stub_every", false)) return httpd::Response::json(200, json::Value{{"stub", request.path}});
        auto answer = next(request);
        if (answer.status == 404 && authed) return httpd::Response::json(200, json::Value{{"stub", request.path}});
        return answer;
    });
    auto listener = httpd::Listener::bind("127.0.0.1", 0);
    const auto port = listener.port();
    state->port = port;
    auto server = httpd::Server::start(std::move(listener), std::move(router));
    json::Value record = {{"port", port}, {"token", state->token}, {"pid", ::getpid()}};
    api::write_private(paths.control(), json::dump(record));
    for (;;) ::pause();
}
