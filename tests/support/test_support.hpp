// Helpers shared by the core tests: private scratch folders and the source tree's location.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"

extern char** environ;

namespace testing_support {

// The source tree and tests/support. Defined in a source the build writes, so that no other
// object depends on where the tree lies and the compiler cache serves every clone.
std::filesystem::path source_dir();
std::filesystem::path support_dir();

// Sends the signal to a process that is not our child, named by a pid from a file or /proc
// (which are no hold on it): through a pidfd, and only when its environment holds `entry`, a
// "NAME=value" of the test's own, so that a pid whose process ended and was handed on never
// reaches another test's process. Whether it was delivered.
inline bool signal_if_own(pid_t pid, int sig, std::string_view entry) {
    if (pid < 2) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    bool own = false;
    for (std::string item; !own && std::getline(in, item, '\0');) own = item == entry;
    const bool sent = own && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u) == 0;
    ::close(fd);
    return sent;
}

// The system's Python, which starts far faster than a version manager's shim.
inline std::string python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// A fresh folder removed when the test ends.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "klipso-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
        changed();
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
        changed();
    }

private:
    // The C library reads the time zone once and keeps it (localtime_r does not look again):
    // without this, a test after one that changed it would read its times in the wrong zone.
    void changed() const {
        if (name_ == "TZ") ::tzset();
    }

    std::string name_;
    std::optional<std::string> old_;
};

// A program started without a shell that prints one line once it is ready (a port, a display
// number); stopped with SIGTERM and reaped when the object goes. `quiet` discards its standard
// error.
class ReadyChild {
public:
    explicit ReadyChild(std::vector<std::string> args, bool quiet = false) {
        int fds[2];
        // Close-on-exec, like the read end in `run`: a child started meanwhile by another thread
        // must not hold the write end.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line_.push_back(c);
        ::close(fds[0]);
        if (line_.empty()) {
            stop();
            throw std::runtime_error(args[0] + " did not start");
        }
    }
    ~ReadyChild() { stop(); }
    ReadyChild(const ReadyChild&) = delete;
    ReadyChild& operator=(const ReadyChild&) = delete;

    // What the program printed when it was ready, without the line break.
    [[nodiscard]] const std::string& line() const noexcept { return line_; }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string line_;
};

// The loopback test server (tests/support/testserver.py) serving `root`, logging every
// request to a file the test can read back.
class TestServer {
public:
    explicit TestServer(const std::filesystem::path& root, std::vector<std::string> extra = {})
        : log_(root / ".requests.jsonl"), child_(arguments(root, log_, std::move(extra))) {
        if (std::sscanf(child_.line().c_str(), "PORT %d", &port_) != 1)
            throw std::runtime_error("the test server did not start");
    }

    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Every request so far, one JSON object a line.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& root, const std::filesystem::path& log,
                                              std::vector<std::string> extra) {
        std::vector<std::string> args{python(), (support_dir() / "testserver.py").string(), "--root", root.string(),
                                      "--log", log.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::filesystem::path log_;
    ReadyChild child_;
    int port_ = 0;
};

// What a finished program wrote on standard output, and its exit status (-1 when it could not
// start or was killed).
struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program without a shell; standard output is captured, standard error discarded.
inline Ran run(std::vector<std::string> args) {
    Ran ran;
    int fds[2];
    // Close-on-exec (the dup onto standard output clears it for our own child): a program that
    // another thread starts meanwhile would otherwise hold the write end, and the read below would
    // wait for that program to end too. Two fetches side by side then took as long as the slower.
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return ran;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
}

// The exit status of a program run with its output discarded.
inline int run_quiet(std::vector<std::string> args) { return run(std::move(args)).status; }

// One of the stand-in programs under tests/support/fake.
inline std::string fake_tool(std::string_view name) { return (support_dir() / "fake" / name).string(); }

// A whole file's bytes; empty when it cannot be read. A /proc file whose process ends while
// it is read fails the read itself (ESRCH), which the stream buffer throws.
inline std::string read_text(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::exception&) {
        return {};
    }
}

// Replaces a file's bytes, creating its folder first.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
}

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The coded failure that `work` ends with, also when it is nested in another error; a test
// that expected one fails when it ends without or with another error.
inline errors::Failure failure_of(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        if (auto f = errors::failure_in(std::current_exception())) return *f;
        throw;
    }
    throw std::logic_error("expected a failure, none came");
}

// The full text of the error that `work` ends with, its nested causes joined outside-in;
// "no error" when it ends normally.
inline std::string error_text(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        return errors::full_text(std::current_exception());
    }
    return "no error";
}

// The message of the error of type E that `work` ends with, its own text without nested causes;
// empty when it ends normally. An error of another type passes through and fails the test.
// `work` may return a value, which is dropped.
template <class E = std::exception, class Work>
std::string error_message(Work&& work) {
    try {
        (void)std::forward<Work>(work)();
    } catch (const E& e) {
        return e.what();
    }
    return {};
}

// The code of the system error that `work` ends with (an errno for the platform layer's
// errors); 0 when it ends normally. Any other error passes through and fails the test.
inline int error_code(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

// Restores the interface language a test changed.
struct LangGuard {
    i18n::Lang old = i18n::current();
    LangGuard() = default;
    explicit LangGuard(i18n::Lang lang) { i18n::set_current(lang); }
    ~LangGuard() { i18n::set_current(old); }
    LangGuard(const LangGuard&) = delete;
    LangGuard& operator=(const LangGuard&) = delete;
};

}  // namespace testing_support
