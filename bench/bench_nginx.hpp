// nginx on loopback, the outside server our servers are compared with (bench/setup installs
// it): one worker in the foreground, its files under a folder of the benchmark's own, stopped
// when the object goes away.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class Nginx {
public:
    // Starts nginx with its configuration and logs in `dir` and one server block: a listener
    // on a free loopback port (with `listen_extra`, such as " ssl", after the address), then
    // `server`, the block's other directives. `http` adds directives to the http block. Waits
    // until the port takes connections; `running` says whether it came up.
    Nginx(const std::filesystem::path& dir, std::string_view server, std::string_view listen_extra = "",
          std::string_view http = "") {
        port_ = free_port();
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "nginx.conf") << "user root;\nworker_processes 1;\ndaemon off;\npid "
                                          << (dir / "nginx.pid").string() << ";\nerror_log "
                                          << (dir / "logs/error.log").string()
                                          << ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                                          << " keepalive_requests 1000000;\n client_body_temp_path " << dir.string()
                                          << ";\n" << http << " server {\n  listen 127.0.0.1:" << port_
                                          << listen_extra << ";\n" << server << " }\n}\n";
        std::vector<std::string> args{"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 250; ++i) {
            if (accepts()) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (not installed, bad configuration)
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() { stop(); }

    [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // "http://127.0.0.1:port" followed by `path` (https with `tls`).
    [[nodiscard]] std::string url(std::string_view path, bool tls = false) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // The worker that serves the requests, a child of the process started; the process itself
    // when none is found.
    [[nodiscard]] pid_t worker() const {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string pid, comm, state;
            pid_t ppid = 0;
            if (stat >> pid >> comm >> state >> ppid && ppid == pid_) return std::stoi(pid);
        }
        return pid_;
    }

private:
    // A port nobody listens on now.
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }
    [[nodiscard]] bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace bench
