#include "core/platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/io.hpp"

extern char** environ;

namespace platform {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

// Everything the child needs between clone and exec, prepared beforehand: the child shares
// this process's memory and may only make system calls.
struct Plan {
    std::vector<std::string> candidates;  // the program's path, or each PATH entry joined to its name
    std::vector<char*> argv, envp;
    int fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2; -1 leaves it as inherited
    const char* cwd = nullptr;
    bool die_with_parent = true;
    bool new_session = false;
    pid_t parent = 0;
    volatile int error = 0;  // set by the child when it cannot start the program
    const char* failed = "";
};

[[noreturn]] void child_fails(Plan& plan, const char* what) {
    plan.error = errno ? errno : EINVAL;
    plan.failed = what;
    ::_exit(127);
}

int child_main(void* arg) {
    auto& plan = *static_cast<Plan*>(arg);
    // Asked first, then checked: a parent that ended before the request was made leaves the
    // child under another parent, and the signal would never come.
    if (plan.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(plan, "prctl");
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // A group of its own, so the whole tool can be signalled at once and a terminal's Ctrl-C
    // reaches only this program, which then stops its tools in order.
    if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fails(plan, "setpgid");
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    for (int target = 0; target < 3; ++target) {
        int fd = plan.fds[target];
        if (fd < 0) continue;
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) child_fails(plan, "fcntl");
        } else if (::dup2(fd, target) < 0) {
            child_fails(plan, "dup2");
        }
    }
    // Nothing but the standard streams crosses into the child: descriptors opened without
    // O_CLOEXEC (by libraries, or between another thread's open and fcntl) are closed here.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < 65536; ++fd) (void)::close(fd);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan, "chdir");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = ENOENT;
    for (const auto& path : plan.candidates) {
        ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
        // Like a shell's search: a later entry may hold the program when this one does not.
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            break;
        }
    }
    errno = error;
    child_fails(plan, "exec");
}

Spawned spawn_here(const Launch& launch) {
    Plan plan;
    Fd null_fd;
    Pipe in_pipe, out_pipe, err_pipe;
    auto null = [&]() {
        if (!null_fd) {
            null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_fd) throw_errno(errno, "open /dev/null");
        }
        return null_fd.get();
    };
    if (launch.in == Io::Null) plan.fds[0] = null();
    if (launch.in == Io::Pipe) {
        in_pipe = make_pipe();
        plan.fds[0] = in_pipe.read.get();
    }
    if (launch.out == Io::Null) plan.fds[1] = null();
    if (launch.err == Io::Null) plan.fds[2] = null();
    if (launch.err_fd >= 0) plan.fds[2] = launch.err_fd;
    if (launch.out == Io::Pipe) {
        out_pipe = make_pipe();
        plan.fds[1] = out_pipe.write.get();
    }
    if (launch.err == Io::Pipe && launch.err_fd < 0) {
        err_pipe = make_pipe();
        plan.fds[2] = err_pipe.write.get();
    }
    if (launch.program.find('/') != std::string::npos) {
        plan.candidates.push_back(launch.program);
    } else {
        // A bare name is searched on this process's PATH, as posix_spawnp does.
        const char* env_path = std::getenv("PATH");
        std::string_view path = env_path ? env_path : "/bin:/usr/bin";
        for (;;) {
            auto colon = path.find(':');
            auto dir = path.substr(0, colon);
            plan.candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + launch.program);
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
    }
    for (const auto& a : launch.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    for (const auto& e : launch.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
    plan.envp.push_back(nullptr);
    if (launch.cwd) plan.cwd = launch.cwd->c_str();
    plan.die_with_parent = launch.die_with_parent;
    plan.new_session = launch.new_session;
    plan.parent = ::getpid();

    // The child runs on its own stack, in this process's memory, until it calls exec; this
    // thread waits meanwhile. Signals stay blocked here so that no handler of ours runs in it.
    constexpr std::size_t STACK = 64 * 1024;
    std::unique_ptr<char[]> stack(new char[STACK]);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::clone(child_main, stack.get() + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw_errno(clone_error, "clone");
    if (plan.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw_errno(plan.error, plan.failed);
    }
    Spawned s;
    s.pid = pid;
    s.in = std::move(in_pipe.write);
    s.out = std::move(out_pipe.read);
    s.err = std::move(err_pipe.read);
    return s;
}

// A child asked to die with its parent gets the signal when the thread that started it ends,
// not the process. Every start therefore happens on this one thread, which lives as long as
// the process; the state is never freed, so no exit handler waits on it. A forked copy of the
// process has no such thread and makes its own.
class Starter {
public:
    static Starter& instance() {
        static std::once_flag hooks;
        std::call_once(hooks, [] {
            ::pthread_atfork([] { made().lock(); }, [] { made().unlock(); },
                             [] {
                                 current() = nullptr;
                                 made().unlock();
                             });
        });
        std::lock_guard guard(made());
        if (!current()) current() = new Starter();
        return *current();
    }

    Spawned run(const Launch& launch) {
        Task task{&launch};
        std::unique_lock lock(mutex_);
        queue_.push_back(&task);
        wake_.notify_all();
        done_.wait(lock, [&] { return task.done; });
        if (task.error) std::rethrow_exception(task.error);
        return std::move(task.result);
    }

private:
    struct Task {
        const Launch* launch;
        Spawned result;
        std::exception_ptr error;
        bool done = false;
    };

    Starter() {
        // Every signal blocked in it: the process's handlers run on other threads.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Task* task = queue_.front();
            queue_.pop_front();
            lock.unlock();
            try {
                task->result = spawn_here(*task->launch);
            } catch (...) {
                task->error = std::current_exception();
            }
            lock.lock();
            task->done = true;
            done_.notify_all();
        }
    }

    static std::mutex& made() {
        static std::mutex* one = new std::mutex();  // guards current()
        return *one;
    }
    static Starter*& current() {
        static Starter* one = nullptr;
        return one;
    }

    std::mutex mutex_;  // guards queue_ and each task's `done`
    std::condition_variable wake_, done_;
    std::deque<Task*> queue_;
};

}  // namespace

Spawned spawn(const Launch& launch) { return Starter::instance().run(launch); }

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

bool exists(int pid) noexcept { return ::kill(pid, 0) == 0 || errno == EPERM; }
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
bool read_stat_at(int dir, const char* path, Stat& out) {
    int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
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

bool read_stat(int pid, Stat& out, int proc = AT_FDCWD) {
    char path[64];
    if (proc == AT_FDCWD) std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    else std::snprintf(path, sizeof path, "%d/stat", pid);
    return read_stat_at(proc, path, out);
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

namespace {

// The kernel's own list of a process's children, for kernels built with it; none otherwise.
// `dir` is the process's own /proc folder.
std::optional<std::vector<int>> listed_children_at(int dir, int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "task/%d/children", pid);
    if (::faccessat(dir, path, R_OK, 0) != 0) return std::nullopt;
    std::vector<int> out;
    // Threads other than the main one may have children of their own. This runs after every
    // tool's end over each of the program's threads (dozens), so each file is read with plain
    // calls relative to the task folder rather than a stream per thread.
    int task_fd = ::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* tasks = task_fd < 0 ? nullptr : ::fdopendir(task_fd);
    if (!tasks && task_fd >= 0) ::close(task_fd);
    if (tasks) {
        std::string text;
        char buf[4096];
        while (auto* e = ::readdir(tasks)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char file[sizeof e->d_name + 16];
            std::snprintf(file, sizeof file, "%s/children", e->d_name);
            Fd fd(::openat(::dirfd(tasks), file, O_RDONLY | O_CLOEXEC));
            if (!fd) continue;
            text.clear();
            try {
                for (std::size_t n; (n = read_full(fd.get(), buf, sizeof buf, file)) > 0;) {
                    text.append(buf, n);
                    if (n < sizeof buf) break;
                }
            } catch (const std::exception&) {
                continue;  // a thread that ended meanwhile has no children to list
            }
            const char* at = text.c_str();
            for (char* end = nullptr;; at = end) {
                const long child = std::strtol(at, &end, 10);
                if (end == at) break;
                if (child >= 2 && child <= INT_MAX) out.push_back(static_cast<int>(child));
            }
        }
        ::closedir(tasks);
    }
    return out;
}

std::optional<std::vector<int>> listed_children(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return listed_children_at(dir.get(), pid);
}

// Every process whose parent is `pid`, from the whole of /proc: for kernels without lists of
// children.
std::vector<int> scanned_children(int pid) {
    std::vector<int> out;
    each_process([&](int candidate, const Stat& st) {
        if (st.ppid == pid) out.push_back(candidate);
    });
    return out;
}

}  // namespace

std::vector<int> children(int pid) {
    if (auto listed = listed_children(pid)) return std::move(*listed);
    return scanned_children(pid);
}

std::optional<Pinned> pin(int pid) noexcept {
    if (pid < 2) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return Pinned(pid, std::move(dir));
}

std::optional<Pinned::Stat> Pinned::stat() const noexcept {
    platform::Stat st;
    if (!read_stat_at(dir_.get(), "stat", st)) return std::nullopt;
    return Stat{st.state, st.ppid, st.pgrp, st.session};
}

std::vector<int> Pinned::children() const {
    if (auto listed = listed_children_at(dir_.get(), pid_)) return std::move(*listed);
    return scanned_children(pid_);
}

bool Pinned::send(int sig) const noexcept {
#ifdef SYS_pidfd_send_signal
    // The kernel takes a process's /proc folder for a pidfd here.
    if (::syscall(SYS_pidfd_send_signal, dir_.get(), sig, nullptr, 0u) == 0) return true;
    if (errno != ENOSYS) return false;
#endif
    // An older kernel: the folder still tells whether this process has been reaped, which
    // leaves only the moment between the look and the signal.
    return stat().has_value() && ::kill(pid_, sig) == 0;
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
    std::vector<int> out;
    if (pgid < 2) return out;
    each_process([&](int pid, const Stat& st) {
        if (st.pgrp == pgid) out.push_back(pid);
    });
    return out;
}

std::vector<int> detached_children() { return group_and_detached(0).detached; }

GroupAndDetached group_and_detached(int pgid) {
    GroupAndDetached out;
    const int own = static_cast<int>(::getpid());
    const int group = static_cast<int>(::getpgrp());
    const int session = static_cast<int>(::getsid(0));
    auto sort = [&](int pid, const Stat& st) {
        if (pgid >= 2 && st.pgrp == pgid) out.group.push_back(pid);
        if (st.ppid == own && (st.pgrp != group || st.session != session)) out.detached.push_back(pid);
    };
    // Below a subreaper every orphan comes to it, so a process of a dead leader's group is one
    // of our children or below one of them, where a walk of the tree finds it: our own few
    // children are all there is to read, rather than every process of the system after each
    // tool's end. Without it the group may have gone to init, and only the whole of /proc tells.
    int subreaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper) {
        if (auto listed = listed_children(own)) {
            for (int pid : *listed)
                if (Stat st; read_stat(pid, st)) sort(pid, st);
            return out;
        }
    }
    each_process(sort);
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

std::optional<std::string> exe_path(int pid) noexcept {
    try {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
        std::string out(4096, '\0');
        ssize_t n = ::readlink(link, out.data(), out.size());
        if (n <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        // The kernel marks a program whose file was replaced (an update under way) this way.
        constexpr std::string_view DELETED = " (deleted)";
        if (out.ends_with(DELETED)) out.resize(out.size() - DELETED.size());
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

int own_pid() noexcept { return ::getpid(); }

int own_parent() noexcept { return ::getppid(); }

int parent_of(int pid) noexcept {
    Stat stat;
    return read_stat(pid, stat) ? stat.ppid : 0;
}

StdPipes take_std_pipes() {
    StdPipes pipes;
    pipes.in = Fd(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    if (!pipes.in) throw_errno(errno, "dup stdin");
    pipes.out = Fd(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    if (!pipes.out) throw_errno(errno, "dup stdout");
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) throw_errno(errno, "open /dev/null");
    if (::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0) throw_errno(errno, "dup2");
    return pipes;
}

long read_some(int fd, char* buffer, std::size_t size) noexcept { return ::read(fd, buffer, size); }

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace platform
