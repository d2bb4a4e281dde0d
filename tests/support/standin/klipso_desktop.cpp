// A stand-in for the desktop application, for the command line's client tests: it writes
// control.json and serves the control API's ping, tool call, job list and job action from a
// script, recording what it was sent. It never opens a core.
//
//   klipso_desktop <data folder> <mode>
//
// Modes: "ok" (a download answers a file at once), "record" (a download adds a recording job
// and answers once that job is told to stop; an earlier recording of the same link is there
// from the start), "fail" (a download answers a tagged failure), "otherpid" (the ping names
// another process), "silent" (control.json names a port that takes connections and never
// answers), "deep" (a download answers JSON nested a million levels deep), "huge" (a download
// answers one JSON text larger than the client reads), "slow" (a call answers once the file
// <data folder>/release exists), and "serve": the real control API over a core of its own on
// the data folder, its ping answered after a second with "serve late" or with the status N
// with "serve N". Every request is appended to <data folder>/requests.jsonl.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/api/api.hpp"
#include "core/base/json.hpp"
#include "core/base/util.hpp"
#include "core/net/httpd.hpp"

namespace {

std::mutex LOCK;
std::condition_variable CHANGED;
json::Value JOBS = json::Value::array();
std::filesystem::path ROOT;

void record(const httpd::Request& request) {
    std::lock_guard guard(LOCK);
    json::Value line = json::Value::object();
    line["method"] = request.method;
    line["path"] = request.path;
    line["auth"] = request.header("authorization").has_value();
    line["body"] = request.body;
    std::ofstream(ROOT / "requests.jsonl", std::ios::app) << json::dump(line) << "\n";
}

void write_control(std::uint16_t port, const std::string& token) {
    json::Value info = json::Value::object();
    info["port"] = port;
    info["token"] = token;
    info["pid"] = ::getpid();
    auto path = ROOT / "control.json";
    auto tmp = ROOT / "control.json.tmp";
    std::ofstream(tmp) << json::dump(info);
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(tmp, path);
}

json::Value recording_job(std::uint64_t id, const std::string& url, const std::string& first_line) {
    json::Value job = json::Value::object();
    job["id"] = id;
    job["url"] = url;
    job["state"] = "run";
    job["phase"] = "dl";
    job["rec"] = json::Value::object();
    job["log"] = json::Value::array({json::Value::array({0, first_line})});
    return job;
}

[[noreturn]] void serve_real(const std::string& ping) {
    queue::Options options;
    // The tests hand the data folder of a portable root.
    options.paths = config::Paths::portable(ROOT.parent_path());
    options.owner = false;
    auto core = queue::Core::open(std::move(options));
    auto listener = httpd::Listener::bind("127.0.0.1", 0);
    auto port = listener.port();
    auto state = std::make_shared<const api::AppState>(api::AppState{.token = util::random_hex(32), .core = core, .port = port});
    auto router = api::router(state);
    router.use([ping](httpd::Request& request, const httpd::Next& next) {
        record(request);
        if (request.path == "/v1/ping" && ping == "late") std::this_thread::sleep_for(std::chrono::seconds(1));
        else if (request.path == "/v1/ping" && !ping.empty()) return httpd::Response(std::stoi(ping));
        return next(request);
    });
    auto server = httpd::Server::start(std::move(listener), std::move(router));
    json::Value info = json::Value::object();
    info["port"] = port;
    info["token"] = state->token;
    info["pid"] = ::getpid();
    api::write_private(ROOT / "control.json", json::dump(info));
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    ROOT = argv[1];
    std::string mode = argv[2];
    std::filesystem::create_directories(ROOT);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string token(64, 'a');
    if (mode == "serve") serve_real(argc > 3 ? argv[3] : "");

    if (mode == "silent") {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        write_control(ntohs(addr.sin_port), token);
        for (;;) ::pause();
    }

    const std::string link = "http://127.0.0.1:9/live/index.m3u8";
    if (mode == "record") JOBS.push_back(recording_job(1, link, "来自 AI 助手（桌面）：" + link));

    auto authed = [&](const httpd::Request& request) {
        return request.header("authorization") == "Bearer " + token;
    };
    httpd::Router router;
    router.get("/v1/ping", [&](httpd::Request& request) {
        record(request);
        json::Value body = json::Value::object();
        body["app"] = "klipso";
        body["version"] = "0.5.0";
        body["pid"] = mode == "otherpid" ? ::getpid() + 1 : ::getpid();
        return httpd::Response::json(200, body);
    });
    router.get("/v1/jobs", [&](httpd::Request& request) {
        record(request);
        if (!authed(request)) return httpd::Response(401);
        std::lock_guard guard(LOCK);
        return httpd::Response::json(200, JOBS);
    });
    router.post("/v1/jobs/:id/action", [&](httpd::Request& request) {
        record(request);
        if (!authed(request)) return httpd::Response(401);
        auto id = std::stoull(std::string(request.param("id")));
        std::lock_guard guard(LOCK);
        for (auto& job : JOBS)
            if (job["id"] == id) job["rec"]["stopping"] = true;
        CHANGED.notify_all();
        return httpd::Response::json(200, json::parse(R"({"ok":true})"));
    });
    router.post("/v1/call", [&](httpd::Request& request) {
        if (!authed(request)) {
            record(request);
            return httpd::Response(401);
        }
        auto body = json::parse(request.body);
        // The recording job is there before the call shows in the log, as in the real queue.
        if (mode == "record") {
            std::lock_guard guard(LOCK);
            auto url = body["args"].value("url", std::string());
            JOBS.push_back(recording_job(2, url, "来自 AI 助手（" + body.value("client", std::string()) + "）：" + url));
        }
        record(request);
        auto url = body["args"].value("url", std::string());
        if (mode == "deep")
            return httpd::Response(200, "application/json", std::string(1'000'000, '[') + std::string(1'000'000, ']'));
        if (mode == "huge")
            return httpd::Response(200, "application/json", "\"" + std::string(65u << 20, 'x') + "\"");
        if (mode == "fail") {
            json::Value answer = json::Value::object();
            answer["error"] = "DOWNLOAD_FAILED: 视频已被删除或不存在";
            answer["fail"] = json::parse(R"({"code":"unavailable","message":"视频已被删除或不存在","raw":"ERROR: gone"})");
            return httpd::Response::json(400, answer);
        }
        if (mode == "slow") {
            while (!std::filesystem::exists(ROOT / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return httpd::Response::json(200, json::parse(R"({"path":"/saved/slow.mp4","asset_id":9})"));
        }
        if (mode == "record") {
            std::unique_lock guard(LOCK);
            CHANGED.wait(guard, [] { return JOBS.back()["rec"].value("stopping", false); });
            return httpd::Response::json(
                200, json::parse(R"({"path":"/saved/live.mp4","asset_id":7,"recording":{"full":false,"seconds":12}})"));
        }
        return httpd::Response::json(200, json::parse(R"({"path":"/saved/clip.mp4","asset_id":5})"));
    });

    auto listener = httpd::Listener::bind("127.0.0.1", 0);
    auto port = listener.port();
    auto server = httpd::Server::start(std::move(listener), std::move(router));
    write_control(port, token);
    for (;;) ::pause();
}
