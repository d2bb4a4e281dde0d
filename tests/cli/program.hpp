// Runs the built `klipso` (and the stand-in desktop application) as a user would: its own
// process group, standard output and error read apart, an environment of the test's choosing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cli_test {

inline std::filesystem::path build_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }
inline std::string klipso_bin() { return (build_dir().parent_path() / "cli" / "klipso").string(); }
inline std::string desktop_bin() { return (build_dir() / "standin" / "klipso_desktop").string(); }

// Waits for a condition, not for a time: the machine may be loaded.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// "NAME=value" of the test's own environment with `env`'s changes: a value sets, none removes.
inline std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    return flat;
}

// Starts `args` with its standard input, output and error on the descriptors given (-1:
// /dev/null), every signal unblocked, in a process group of its own when asked. Answers the
// pid, or -1 when it could not start.
inline pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env,
                   std::array<int, 3> fds, bool own_group) {
    auto flat = environment(env);
    std::vector<char*> envp, argv;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

class Program {
public:
    // `env` changes the test's own environment: a value sets, none removes.
    Program(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env = {},
            bool own_group = true) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn(args, env, {-1, out[1], err[1]}, own_group);
        ::close(out[1]);
        ::close(err[1]);
        if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { pump(o, e); });
    }
    ~Program() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Sends the signal to the program's process group, as a terminal does; not once the program
    // was reaped, when its group's id may be another's.
    void signal_group(int sig) const {
        if (!status_) ::kill(-pid_, sig);
    }
    // Sends the signal to the program itself, unless it was reaped.
    void signal(int sig) const {
        if (!status_) ::kill(pid_, sig);
    }
    // The exit status (128 + the signal for a program killed by one).
    int wait() {
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (reader_.joinable()) reader_.join();
        }
        return *status_;
    }
    [[nodiscard]] std::string out() const {
        std::lock_guard guard(lock_);
        return out_;
    }
    [[nodiscard]] std::string err() const {
        std::lock_guard guard(lock_);
        return err_;
    }

private:
    void pump(int o, int e) {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int open = 2;
        char buffer[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard guard(lock_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex lock_;
    std::string out_, err_;
};

// A program whose peer writes to it but never reads what it writes back: its standard output
// is a pipe the test holds open and never reads. The input is written from a thread of its
// own, since the program may stop reading it.
class Stalled {
public:
    Stalled(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env) {
        // The input's writer meets the end of the program as a failed write, not as a signal.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn(args, env, {in[0], out[1], -1}, true);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Stalled() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(in_);  // ends a write still waiting
        if (writer_.joinable()) writer_.join();
        ::close(out_);
    }
    // Writes the bytes on a thread; `written` tells how many went so far.
    void feed(std::string bytes) {
        writer_ = std::thread([this, bytes = std::move(bytes)] {
            std::string_view rest = bytes;
            while (!rest.empty()) {
                auto n = ::write(in_, rest.data(), std::min<std::size_t>(rest.size(), 65536));
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
                written_ += static_cast<std::size_t>(n);
            }
        });
    }
    [[nodiscard]] std::size_t written() const { return written_; }
    // A field of /proc/<pid>/status in kibibytes ("VmHWM", "VmRSS") or as a count ("Threads").
    [[nodiscard]] std::size_t status(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
        return 0;
    }
    // Waits until the input has stopped moving for a while: the program no longer reads it.
    bool input_stalls(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t last = written_;
        int still = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            most_threads_ = std::max(most_threads_, status("Threads"));
            still = written_ == last ? still + 1 : 0;
            last = written_;
            if (still >= 8) return true;
        }
        return false;
    }
    // The most threads seen while `input_stalls` waited.
    [[nodiscard]] std::size_t most_threads() const { return most_threads_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::size_t most_threads_ = 0;
    std::thread writer_;
    std::atomic<std::size_t> written_{0};
};

}  // namespace cli_test
