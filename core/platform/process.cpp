#include "core/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// posix_spawn's helpers, released on every path.
struct Actions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    Actions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~Actions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Spawned spawn(const Launch& launch) {
    Actions a;
    Fd null_in;
    Pipe out_pipe, err_pipe;
    auto open_null = [&](int target, int flags) {
        if (posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", flags, 0) != 0)
            throw_errno(errno, "posix_spawn_file_actions_addopen");
    };
    if (launch.in == Io::Null) open_null(0, O_RDONLY);
    if (launch.out == Io::Null) open_null(1, O_WRONLY);
    if (launch.err == Io::Null) open_null(2, O_WRONLY);
    if (launch.in == Io::Pipe) throw_errno(EINVAL, "a piped standard input is not offered");
    if (launch.out == Io::Pipe) {
        out_pipe = make_pipe();
        posix_spawn_file_actions_adddup2(&a.fa, out_pipe.write.get(), 1);
    }
    if (launch.err == Io::Pipe) {
        err_pipe = make_pipe();
        posix_spawn_file_actions_adddup2(&a.fa, err_pipe.write.get(), 2);
    }
    // Nothing but the standard streams crosses into the child: descriptors opened without
    // O_CLOEXEC (by libraries, or between another thread's open and fcntl) are closed here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3); rc != 0)
        throw_errno(rc, "posix_spawn_file_actions_addclosefrom_np");
    if (launch.cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&a.fa, launch.cwd->c_str()); rc != 0)
            throw_errno(rc, "posix_spawn_file_actions_addchdir_np");
    }
    // A group of its own, so the whole tool can be signalled at once and a terminal's Ctrl-C
    // reaches only this program, which then stops its tools in order.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&a.attr, 0);
    posix_spawnattr_setsigmask(&a.attr, &none);
    posix_spawnattr_setsigdefault(&a.attr, &all);
    posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& s : launch.argv) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& s : launch.env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    bool search = launch.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, launch.program.c_str(), &a.fa, &a.attr, argv.data(), envp.data())
                    : posix_spawn(&pid, launch.program.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
    if (rc != 0) throw_errno(rc, "posix_spawn");
    Spawned s;
    s.pid = pid;
    s.out = std::move(out_pipe.read);
    s.err = std::move(err_pipe.read);
    return s;
}

std::optional<int> try_reap(int pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        throw_errno(errno, "waitpid");
    }
}

int reap(int pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (errno == EINTR) continue;
        throw_errno(errno, "waitpid");
    }
}

Fd exit_fd(int pid) noexcept {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return Fd(static_cast<int>(fd));
    }
#endif
    return Fd();
}

std::optional<int> exit_code(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

bool send(int pid, int sig) noexcept { return ::kill(pid, sig) == 0; }
void send_group(int pgid, int sig) noexcept {
    if (pgid > 1) ::kill(-pgid, sig);
}
int self() noexcept { return static_cast<int>(::getpid()); }

namespace {

struct Stat {
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
};

// The fields after the command name of /proc/<pid>/stat: "S ppid pgrp session ...". The name
// is in parentheses and may itself hold spaces and parentheses, so read from the last ')'.
// `proc` is an open /proc, or AT_FDCWD.
bool read_stat(int pid, Stat& out, int proc = AT_FDCWD) {
    char path[64];
    if (proc == AT_FDCWD) std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    else std::snprintf(path, sizeof path, "%d/stat", pid);
    int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    long n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    char* close = std::strrchr(buf, ')');
    if (!close) return false;
    return std::sscanf(close + 1, " %c %d %d %d", &out.state, &out.ppid, &out.pgrp, &out.session) == 4;
}

bool read_stat(int pid, char& state, int& ppid) {
    Stat st;
    if (!read_stat(pid, st)) return false;
    state = st.state;
    ppid = st.ppid;
    return true;
}

// Every process of the system with its stat fields, from /proc.
template <class Visit>
void each_process(Visit&& visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int pid = std::atoi(e->d_name);
        Stat st;
        if (pid >= 2 && read_stat(pid, st, ::dirfd(dir))) visit(pid, st);
    }
    ::closedir(dir);
}

}  // namespace

std::vector<int> children(int pid) {
    std::vector<int> out;
    // Kernels built with the children list answer directly; others are read by a scan.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    if (std::ifstream list(path); list) {
        // Threads other than the main one may have children of their own.
        std::snprintf(path, sizeof path, "/proc/%d/task", pid);
        if (DIR* tasks = ::opendir(path)) {
            while (auto* e = ::readdir(tasks)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                char file[96];
                std::snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, e->d_name);
                std::ifstream in(file);
                for (int child; in >> child;)
                    if (child >= 2) out.push_back(child);
            }
            ::closedir(tasks);
        }
        return out;
    }
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int candidate = std::atoi(e->d_name);
        char st = 0;
        int ppid = 0;
        if (candidate >= 2 && read_stat(candidate, st, ppid) && ppid == pid) out.push_back(candidate);
    }
    ::closedir(dir);
    return out;
}

void become_subreaper() noexcept { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

bool exited(int pid) noexcept {
    siginfo_t info{};
    for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0) return info.si_pid == pid;
        // Not ours to wait for: say so, and let the reaping report the error.
        if (errno != EINTR) return true;
    }
}

std::vector<int> group_members(int pgid) {
    if (pgid < 2) return {};
    return group_and_detached(pgid).group;
}

std::vector<int> detached_children() { return group_and_detached(0).detached; }

GroupAndDetached group_and_detached(int pgid) {
    GroupAndDetached out;
    const int own = static_cast<int>(::getpid());
    const int group = static_cast<int>(::getpgrp());
    const int session = static_cast<int>(::getsid(0));
    each_process([&](int pid, const Stat& st) {
        if (pgid >= 2 && st.pgrp == pgid) out.group.push_back(pid);
        if (st.ppid == own && (st.pgrp != group || st.session != session)) out.detached.push_back(pid);
    });
    return out;
}

char state(int pid) noexcept {
    char st = 0;
    int ppid = 0;
    if (!read_stat(pid, st, ppid)) return 0;
    return st;
}

Wait wait_readable(std::span<const int> fds, std::stop_token stop,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    Wait w;
    w.ready.assign(fds.size(), false);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible() && wake) {
        int fd = wake.get();
        on_stop.emplace(stop, std::function<void()>([fd] {
                            std::uint64_t one = 1;
                            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                        }));
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    polls.push_back({wake.get(), POLLIN, 0});
    for (;;) {
        if (stop.stop_requested()) {
            w.stopped = true;
            return w;
        }
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timeout = 0;
            } else {
                // Round up so a wait never ends a hair before its deadline.
                timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
            }
        }
        int n = ::poll(polls.data(), polls.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "poll");
        }
        if (stop.stop_requested()) {
            w.stopped = true;
            return w;
        }
        bool any = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && polls[i].revents != 0) {
                w.ready[i] = true;
                any = true;
            }
        }
        if (any) return w;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            w.timed_out = true;
            return w;
        }
    }
}

long read_some(int fd, char* buffer, std::size_t size) noexcept { return ::read(fd, buffer, size); }

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace platform
