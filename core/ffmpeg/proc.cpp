// INTERIM process runner; see proc.hpp.
#include "core/ffmpeg/proc.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/i18n.hpp"
#include "core/logging.hpp"

extern char** environ;

namespace tools {

std::filesystem::path Toolbox::path(Tool tool) const {
    const std::string name = tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe";
    for (const auto& [key, value] : overrides)
        if (key == name) return value;
    if (const char* env = std::getenv("PATH")) {
        std::string_view rest(env);
        while (true) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            // An empty PATH entry traditionally means the current directory; it is skipped here.
            if (!dir.empty()) {
                auto candidate = std::filesystem::path(dir) / name;
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    throw errors::Error(fmt::format("{} not found", name));
}

bool Toolbox::has(Tool) const { return true; }

}  // namespace tools

namespace ffmpeg::detail {

namespace {

// Owns one descriptor. The value -1 means closed, which makes reset() repeatable and also tells
// the read loop in `run` which pipes are still open.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The started child; killing its process group on the way out if it still runs.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    ~Child() {
        // The negative pid reaches the whole process group, including helpers the child started in
        // it. The waitpid afterwards collects the child so that no zombie remains.
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

}  // namespace

// Runs a program to its end, collecting stderr in `err` and handing stdout to `on_line` line by
// line, or collecting it in `out` without a callback. A non-zero exit is not thrown but shows in
// `ok`; a cancel, a passed limit and system call errors are thrown.
Ran run(const std::vector<std::string>& argv, std::stop_token stop, std::optional<std::chrono::seconds> limit,
        const std::function<void(std::string_view)>& on_line, const std::optional<std::filesystem::path>& cwd) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
    // makes on 1 and 2 do not inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw StartError(std::strerror(errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw StartError(std::strerror(errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With /dev/null as stdin the child reads end of file at once instead of waiting for input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which the group
    // kill in ~Child depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    Child child;
    // posix_spawn does not search PATH, so the first argument must be a usable path. It returns
    // the error number instead of setting errno.
    int rc = ::posix_spawn(&child.pid, argv.at(0).c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        child.pid = -1;
        throw StartError(std::strerror(rc));
    }
    // The parent must drop its write ends, or the reads would never see end of file and the loop
    // below would not finish.
    out_w.reset();
    err_w.reset();

    const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    Ran ran;
    std::string line_buf;
    char buf[8192];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        if (stop.stop_requested()) throw Cancelled();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            const auto secs = std::to_string(limit->count());
            auto message = i18n::dynamic("等了 {n} 秒还没有结果，网络可能不稳定");
            if (auto p = message.find("{n}"); p != std::string::npos) message.replace(p, 3, secs);
            throw errors::FailureError(errors::Failure::make(errors::ErrorCode::Network, message,
                                                             fmt::format("{}: timed out after {}s", argv[0], secs)));
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        // The 50 ms timeout bounds how long a silent child can delay noticing a stop request or
        // the deadline.
        int ready = ::poll(fds, n, 50);
        if (ready < 0 && errno != EINTR) throw StartError(std::strerror(errno));
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            // A hang-up can arrive without POLLIN; it must still lead to a read, whose result of 0
            // closes our end and lets the loop finish.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            const bool is_out = out_r.fd == fds[i].fd;
            if (got <= 0) {
                if (is_out) out_r.reset();
                else err_r.reset();
                continue;
            }
            std::string_view chunk(buf, static_cast<std::size_t>(got));
            if (!is_out) {
                ran.err.append(chunk);
            } else if (!on_line) {
                ran.out.append(chunk);
            } else {
                // A chunk can end in the middle of a line. After "a=1\nb=" the callback gets
                // "a=1", and "b=" waits for the next chunk.
                line_buf.append(chunk);
                std::size_t pos;
                while ((pos = line_buf.find('\n')) != std::string::npos) {
                    std::string_view line(line_buf.data(), pos);
                    if (line.ends_with('\r')) line.remove_suffix(1);
                    // The view points into line_buf, so it is valid only during the call, and the
                    // erase has to come after it.
                    on_line(line);
                    line_buf.erase(0, pos + 1);
                }
            }
        }
    }
    if (on_line && !line_buf.empty()) on_line(line_buf);
    // Both pipes are closed; the child has exited or is about to.
    while (true) {
        // A child can close its outputs before it exits; polling with WNOHANG keeps a stop request
        // effective during that wait.
        pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
        if (r == child.pid) break;
        if (r < 0 && errno != EINTR) throw StartError(std::strerror(errno));
        if (stop.stop_requested()) throw Cancelled();
        ::usleep(2000);
    }
    // Once collected, the pid may be reused by the system, so ~Child must no longer signal it.
    child.reaped = true;
    // A child ended by a signal has no exit code, and an empty optional never equals 0, so `ok` is
    // false as well.
    ran.code = WIFEXITED(child.status) ? std::optional(WEXITSTATUS(child.status)) : std::nullopt;
    ran.ok = ran.code == 0;
    return ran;
}

errors::FailureError spawn_failure(std::string_view name, std::string_view error) {
    auto message = i18n::dynamic("下载组件出了问题（{tool} 启动不了）");
    if (auto p = message.find("{tool}"); p != std::string::npos) message.replace(p, 6, name);
    return errors::FailureError(
        errors::Failure::make(errors::ErrorCode::Tool, message, fmt::format("{}: {}", name, error)));
}

// For short commands whose stdout is the result: returns it on success, else throws the last lines
// of stderr as the message.
std::string run_ok(const std::vector<std::string>& argv, std::stop_token stop, std::optional<std::chrono::seconds> limit) {
    Ran ran;
    try {
        ran = run(argv, stop, limit);
    } catch (const StartError& e) {
        throw spawn_failure(argv.at(0), e.what());
    }
    if (ran.ok) return std::move(ran.out);
    std::vector<std::string_view> lines;
    std::string_view rest(ran.err);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    // Empty stderr gives no lines and an empty message. After the first line, an empty rest is
    // still stored as a blank line before the loop breaks.
    while (!rest.empty() || !lines.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string msg;
    // Keeps the last four lines: with 6 the start index is 2, with 3 it is 0. The comparison
    // prevents the unsigned subtraction from wrapping.
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
        if (!msg.empty()) msg += '\n';
        msg += lines[i];
    }
    throw errors::Error(msg);
}

bool quitting() noexcept { return false; }

Unfinished::~Unfinished() {
    if (!path_) return;
    // The error_code form is needed because a destructor must not throw; remove returns false when
    // nothing was there, so only real deletions are logged.
    std::error_code ec;
    if (std::filesystem::remove(*path_, ec)) SPDLOG_INFO("删掉了没写完的文件：{}", path_->string());
}

// Gives the start of an argument list, to which callers append; throws when the program is not
// found.
std::vector<std::string> command(const tools::Toolbox& toolbox, tools::Tool tool) {
    return {toolbox.path(tool).string()};
}

}  // namespace ffmpeg::detail
