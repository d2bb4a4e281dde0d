// Set-up the benchmarks share: a fresh scratch folder, a run of an outside program whose output
// is thrown away, and nginx in the foreground on loopback as the servers' reference.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// A new folder "klipso-bench-XXXXXX" in the temporary folder; the benchmark cannot go on without
// one, so failing to make it ends the run.
inline std::filesystem::path fresh_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klipso-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// Runs `args` (the program found on PATH) with standard output and error thrown away; its exit
// status, or -1 when it could not start or did not exit by itself.
inline int run_quiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One CPU that the sides of a comparison share in turns, and the other CPUs. On a shared
// machine one CPU can be slower than another by a third for seconds at a time (a busy
// neighbour on the same core, another clock), and a process stays where it landed for as
// long: sides on different CPUs would measure the machine, not the work. Sides that never run
// at the same time lose nothing by sharing one CPU.
class OneCpu {
public:
    // The CPU the calling thread is on now; `cpu()` is -1 when it cannot be told or kept.
    OneCpu() {
        const int cpu = ::sched_getcpu();
        if (cpu < 0 || ::sched_getaffinity(0, sizeof all_, &all_) != 0) return;
        CPU_ZERO(&one_);
        CPU_SET(cpu, &one_);
        others_ = all_;
        CPU_CLR(cpu, &others_);
        cpu_ = cpu;
    }
    // Puts a process or thread (0: the calling thread) on the CPU.
    void pin(pid_t pid) const {
        if (cpu_ >= 0) (void)::sched_setaffinity(pid, sizeof one_, &one_);
    }
    // Puts the calling thread, and what it starts from now on, on the other CPUs.
    void step_aside() const {
        if (has_others()) (void)::sched_setaffinity(0, sizeof others_, &others_);
    }
    // Lets the calling thread run on any CPU again.
    void release() const {
        if (cpu_ >= 0) (void)::sched_setaffinity(0, sizeof all_, &all_);
    }
    [[nodiscard]] int cpu() const noexcept { return cpu_; }
    [[nodiscard]] bool has_others() const noexcept { return cpu_ >= 0 && CPU_COUNT(&others_) > 0; }

private:
    int cpu_ = -1;
    cpu_set_t all_{}, one_{}, others_{};
};

// nginx with one worker and one server on 127.0.0.1, its configuration, logs and pid file in
// `dir`/nginx; stopped when dropped. `http` holds further lines of the http block, `listen` what
// follows the address on the listen line (" ssl"), `server` the server block's own lines.
// bench/setup installs nginx; `pid()` is -1 when it could not be started.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& http, const std::string& listen,
          const std::string& server) {
        port_ = free_port();
        const auto home = dir / "nginx";
        std::filesystem::create_directories(home / "logs");
        std::ofstream(home / "nginx.conf") << "user root;\nworker_processes 1;\ndaemon off;\npid "
                                           << (home / "nginx.pid").string() << ";\nerror_log "
                                           << (home / "logs/error.log").string()
                                           << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                           << " keepalive_requests 1000000;\n" << http << " server {\n  listen 127.0.0.1:"
                                           << port_ << listen << ";\n" << server << " }\n}\n";
        std::vector<std::string> args{"nginx", "-c", (home / "nginx.conf").string(), "-p", home.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Waits until `ready` holds, trying every `step` for at most 100 tries. An nginx that never
    // gets ready is stopped and counts as not started, so that no figure is taken against it.
    void wait_until(const std::function<bool()>& ready, std::chrono::milliseconds step) {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (ready()) return;
            std::this_thread::sleep_for(step);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The one worker, a child of the process started, which does the serving; the process
    // started itself while it has none.
    [[nodiscard]] pid_t worker() const {
        const auto pid = std::to_string(pid_);
        std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
        pid_t child = -1;
        in >> child;
        return child > 0 ? child : pid_;
    }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] int port() const noexcept { return port_; }

private:
    // A port on 127.0.0.1 that binds now, below the range the kernel hands out to outgoing
    // connections: a port from that range can be taken by a client's connection (the load
    // generators open hundreds) before nginx binds it.
    static int free_port() {
        int first_ephemeral = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
        const int low = 10000, span = std::max(1, first_ephemeral - low);
        const int start = static_cast<int>(::getpid() % span);
        for (int i = 0; i < span; ++i) {
            const int port = low + (start + i) % span;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (bound) return port;
        }
        return low + start;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace bench
