// Child processes and process trees: starting through one function, reading both pipes while
// waiting, and killing a tree when its owner lets go of it unfinished.
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "core/base/text.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/platform/process.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/kept.hpp"
#include "core/tools/tools.hpp"

namespace tools {

namespace detail {

// One started child. `lock` is held while the child is reaped and while its tree is
// signalled, so a pid is never signalled after it was reaped (and may have been reused).
struct Child {
    std::mutex lock;
    int pid = -1;
    bool reaped = false;
    int status = 0;
    platform::Fd exit_fd;
    platform::Fd in, out, err;
    // The run's own working folder, when it has one: it goes when the last owner of the child does.
    std::optional<tasks::Scratch> scratch;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

struct Live {
    std::mutex lock;
    std::map<std::uint32_t, std::shared_ptr<detail::Child>> children;
    // Programs started to outlive us: direct children in a session of their own, which the
    // search for detached orphans would otherwise take for a tool's leftovers.
    std::set<std::uint32_t> kept;
};

// Never destroyed: a task left running after a cancellation may still start or end a tool
// while the process exits, after static objects are gone.
Live& live() {
    static Live* instance = new Live;
    return *instance;
}

std::atomic<bool> QUITTING{false};

void kill_trees(std::vector<platform::Pinned> roots);

// The process holding `pid` now, pinned, when what made it a target still holds through the
// pin: the pid was read a moment ago and may already be another process's.
template <class Still>
std::optional<platform::Pinned> pin_if(int pid, Still&& still) {
    auto held = platform::pin(pid);
    if (!held) return std::nullopt;
    auto st = held->stat();
    if (!st || !still(*st)) return std::nullopt;
    return held;
}

// A child that this process started on purpose, a tool or a kept program. Call with
// `live().lock` held.
bool ours(int pid) {
    const auto id = static_cast<std::uint32_t>(pid);
    return live().children.contains(id) || live().kept.contains(id);
}

// What tools left behind that the tree walk from a leader cannot reach: the rest of the
// leader's process group (their parent already gone) and the orphans that detached (double
// fork, setsid) and came to us as their subreaper. Orphans cannot be told apart by tool any
// more, so every detached orphan goes with any tool's end. Our own tools are left alone.
// Each is pinned and looked at again: another thread may have reaped an orphan since the
// list was read, and its pid may already be another process's.
std::vector<platform::Pinned> leftovers(int leader) {
    std::vector<platform::Pinned> out;
    std::lock_guard guard(live().lock);  // spawn inserts under it: a new tool is never taken for an orphan
    const int own = platform::self();
    auto found = platform::group_and_detached(leader);
    // The group's id stays the leader's while the leader is unreaped.
    for (int pid : found.group)
        if (pid != leader)
            if (auto held = pin_if(pid, [&](const auto& st) { return st.pgrp == leader; })) out.push_back(std::move(*held));
    for (int pid : found.detached)
        if (!ours(pid))
            if (auto held = pin_if(pid, [&](const auto& st) { return st.ppid == own; })) out.push_back(std::move(*held));
    return out;
}

// Reaps the orphans that came to us (killed ones end within moments; give them a second).
void reap_orphans() {
    auto until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::vector<int> waiting;
        {
            std::lock_guard guard(live().lock);
            for (int pid : platform::detached_children())
                if (!ours(pid)) waiting.push_back(pid);
        }
        bool all = true;
        for (int pid : waiting) {
            try {
                if (!platform::try_reap(pid)) all = false;
            } catch (...) {
            }
        }
        if (all || Clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills what the leader left behind. The leader must not be reaped yet: while it is a zombie
// its pid, and so its group id, cannot be given to another process.
void sweep_leftovers(int leader) {
    auto rest = leftovers(leader);
    if (rest.empty()) return;
    kill_trees(std::move(rest));
    reap_orphans();
}

// Reaps the child if it has ended, after killing what it left behind, so that the end of a
// leader is the end of its whole tool. Call with `child.lock` held.
std::optional<int> poll_locked(detail::Child& child) {
    if (child.reaped) return child.status;
    if (!platform::exited(child.pid)) return std::nullopt;
    sweep_leftovers(child.pid);
    if (auto status = platform::try_reap(child.pid)) {
        child.reaped = true;
        child.status = *status;
        return child.status;
    }
    return std::nullopt;
}

// Kills the tree of a child that is still ours, its whole group and the orphans it left.
// Call with `child.lock` held.
void kill_locked(detail::Child& child) {
    if (child.reaped) return;
    auto roots = leftovers(child.pid);
    // An unreaped child keeps its pid. Walked first, so it is killed first.
    if (auto held = platform::pin(child.pid)) roots.push_back(std::move(*held));
    kill_trees(std::move(roots));
    // Members of its group that the walk could not reach (their parent already gone).
    platform::send_group(child.pid, SIGKILL);
    reap_orphans();
}

// A growing buffer that keeps only its last `limit` bytes, starting at a line where it can.
void keep_tail(std::string& buffer, std::size_t limit) {
    if (buffer.size() <= limit) return;
    std::size_t cut = buffer.size() - limit;
    auto nl = buffer.find('\n', cut);
    if (nl != std::string::npos && nl + 1 < buffer.size()) cut = nl + 1;
    buffer.erase(0, cut);
}

}  // namespace

bool Output::success() const noexcept { return platform::exit_code(status) == 0; }

std::optional<int> Output::code() const noexcept { return platform::exit_code(status); }

Proc::Proc(Proc&& other) noexcept
    : child_(std::move(other.child_)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}

Proc& Proc::operator=(Proc&& other) noexcept {
    if (this != &other) {
        release();
        child_ = std::move(other.child_);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
    }
    return *this;
}

Proc::~Proc() { release(); }

void Proc::release() noexcept {
    if (!child_) return;
    auto child = std::move(child_);
    try {
        std::lock_guard guard(child->lock);
        bool ended = false;
        try {
            ended = poll_locked(*child).has_value();
        } catch (...) {
            ended = true;  // nothing we can wait for any more
        }
        if (!ended) {
            kill_locked(*child);
            try {
                child->status = platform::reap(child->pid);
            } catch (...) {
            }
            child->reaped = true;
        }
        child->in.reset();
        child->out.reset();
        child->err.reset();
        child->exit_fd.reset();
    } catch (...) {
    }
    try {
        std::lock_guard guard(live().lock);
        auto it = live().children.find(static_cast<std::uint32_t>(child->pid));
        if (it != live().children.end() && it->second == child) live().children.erase(it);
    } catch (...) {
    }
}

std::optional<std::uint32_t> Proc::pid() const noexcept {
    if (!child_ || child_->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(child_->pid);
}

platform::Fd Proc::take_in() noexcept { return child_ ? std::move(child_->in) : platform::Fd(); }

platform::Fd Proc::take_out() noexcept { return child_ ? std::move(child_->out) : platform::Fd(); }

std::optional<int> Proc::try_wait() {
    std::lock_guard guard(child_->lock);
    return poll_locked(*child_);
}

int Proc::wait(std::stop_token stop) {
    for (;;) {
        if (auto status = try_wait()) return *status;
        int fd = child_->exit_fd.get();
        // Without an exit descriptor, look again every 20 ms.
        auto deadline = fd >= 0 ? std::nullopt : std::optional(Clock::now() + std::chrono::milliseconds(20));
        int fds[1] = {fd};
        auto w = platform::wait_readable(std::span<const int>(fds, fd >= 0 ? 1 : 0), stop, deadline);
        if (w.stopped) throw errors::Cancelled();
    }
}

bool Proc::signal(int sig) {
    std::lock_guard guard(child_->lock);
    return !child_->reaped && platform::send(child_->pid, sig);
}

void Proc::kill_tree() {
    std::lock_guard guard(child_->lock);
    if (child_->reaped) return;
    std::vector<platform::Pinned> root;
    if (auto held = platform::pin(child_->pid)) root.push_back(std::move(*held));
    kill_trees(std::move(root));
}

namespace {

// Reads both pipes (and notices the exit) until the pipes end or the deadline passes.
// `on_data` receives each chunk read. Gives false when the deadline passed.
bool pump(detail::Child& child, std::stop_token stop, std::optional<Clock::time_point> deadline,
          const std::function<void(Stream, std::string_view)>& on_data) {
    char buffer[65536];
    // The program's own exit ends the run: whatever it left running (a background process
    // still holding the pipes) is killed then, and the pipes close with it.
    bool ended = false;
    for (;;) {
        int fds[3] = {child.out.get(), child.err.get(), ended ? -1 : child.exit_fd.get()};
        if (fds[0] < 0 && fds[1] < 0) return true;
        auto w = platform::wait_readable(std::span<const int>(fds, fds[2] >= 0 ? 3 : 2), stop, deadline);
        if (w.stopped) throw errors::Cancelled();
        if (w.timed_out) return false;
        if (fds[2] >= 0 && w.ready[2]) {
            std::lock_guard guard(child.lock);
            ended = poll_locked(child).has_value();
        }
        for (int i = 0; i < 2; ++i) {
            if (!w.ready[i]) continue;
            auto& fd = i == 0 ? child.out : child.err;
            long n = platform::read_some(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                on_data(i == 0 ? Stream::Out : Stream::Err, std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
}

// Waits for the exit after the pipes ended; false when the deadline passed.
bool wait_exit(detail::Child& child, std::stop_token stop, std::optional<Clock::time_point> deadline, int& status) {
    for (;;) {
        {
            std::lock_guard guard(child.lock);
            if (auto s = poll_locked(child)) {
                status = *s;
                return true;
            }
        }
        int fd = child.exit_fd.get();
        auto step = Clock::now() + std::chrono::milliseconds(20);
        auto until = fd >= 0 ? deadline : std::optional(deadline ? std::min(*deadline, step) : step);
        int fds[1] = {fd};
        auto w = platform::wait_readable(std::span<const int>(fds, fd >= 0 ? 1 : 0), stop, until);
        if (w.stopped) throw errors::Cancelled();
        if (w.timed_out && deadline && Clock::now() >= *deadline) return false;
    }
}

}  // namespace

void Proc::read_lines(std::stop_token stop, const std::function<void(Stream, std::string_view)>& on_line,
                      bool split_cr) {
    // A line that never ends is handed over in pieces of this size.
    constexpr std::size_t LINE_LIMIT = 1 << 20;
    std::string pending[2];
    auto flush = [&](Stream s, std::string& buf, bool all) {
        std::size_t start = 0;
        for (;;) {
            auto end = split_cr ? buf.find_first_of("\r\n", start) : buf.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view line(buf.data() + start, end - start);
            bool crlf = buf[end] == '\r' && end + 1 < buf.size() && buf[end + 1] == '\n';
            if (!split_cr && line.ends_with('\r')) line.remove_suffix(1);
            if (buf[end] == '\r' && end + 1 == buf.size() && !all) break;  // maybe "\r\n" split across reads
            on_line(s, line);
            start = end + (crlf ? 2 : 1);
        }
        buf.erase(0, start);
        if ((all && !buf.empty()) || buf.size() > LINE_LIMIT) {
            on_line(s, buf);
            buf.clear();
        }
    };
    pump(*child_, stop, std::nullopt, [&](Stream s, std::string_view data) {
        auto& buf = pending[s == Stream::Out ? 0 : 1];
        buf.append(data);
        flush(s, buf, false);
    });
    flush(Stream::Out, pending[0], true);
    flush(Stream::Err, pending[1], true);
}

std::optional<Output> Proc::output_until(std::stop_token stop, std::optional<Clock::time_point> deadline,
                                         std::optional<std::size_t> max_out) {
    Output result;
    bool done = pump(*child_, stop, deadline, [&](Stream s, std::string_view data) {
        if (s == Stream::Out) {
            if (max_out && data.size() > *max_out - result.out.size()) {
                result.cut = true;
                child_->out.reset();  // the pump sees the pipe gone and reads standard error alone
                return;
            }
            result.out.append(data);
        } else {
            result.err.append(data);
            if (result.err.size() > 2 * STDERR_KEEP) keep_tail(result.err, STDERR_KEEP);
        }
    });
    keep_tail(result.err, STDERR_KEEP);
    if (!done) return std::nullopt;
    if (!wait_exit(*child_, stop, deadline, result.status)) return std::nullopt;
    return result;
}


Proc spawn(Command& command) {
    platform::Launch launch;
    launch.program = command.program.string();
    launch.argv.push_back(launch.program);
    for (const auto& a : command.args) launch.argv.push_back(a);
    launch.env = command.environment();
    auto io = [](Stdio s) {
        return s == Stdio::Null ? platform::Io::Null : s == Stdio::Pipe ? platform::Io::Pipe : platform::Io::Inherit;
    };
    launch.in = io(command.in);
    launch.out = io(command.out);
    launch.err = io(command.err);
    launch.cwd = command.cwd;
    std::optional<tasks::Scratch> scratch;
    if (!command.cwd && command.scratch_in) {
        try {
            // Named after this process, so that a later start can tell a killed run's folder.
            scratch.emplace(tasks::Scratch::folder(*command.scratch_in, "run-" + std::to_string(platform::self()) + "-"));
            launch.cwd = scratch->path();
        } catch (const std::exception& e) {
            // A data folder that cannot take one more folder fails the run where it writes.
            SPDLOG_DEBUG("no working folder of its own for {}: {}", command.name(), e.what());
        }
    }
    // Arguments may carry cookies or headers: the log names the program only.
    SPDLOG_DEBUG("starting {} with {} arguments", command.name(), command.args.size());
    // Orphans of tools come to this process, which finds and reaps them with their tool.
    static std::once_flag subreaper;
    std::call_once(subreaper, platform::become_subreaper);
    auto child = std::make_shared<detail::Child>();
    {
        // Started and recorded under one lock: kill_all never misses a child, and the search
        // for orphans never takes a tool that was just started for one.
        std::lock_guard guard(live().lock);
        if (QUITTING.load()) throw std::system_error(ECANCELED, std::generic_category(), "quitting");
        auto started = platform::spawn(launch);
        child->pid = started.pid;
        child->exit_fd = platform::exit_fd(started.pid);
        child->in = std::move(started.in);
        child->out = std::move(started.out);
        child->err = std::move(started.err);
        child->scratch = std::move(scratch);
        live().children[static_cast<std::uint32_t>(started.pid)] = child;
    }
    Proc proc;
    proc.child_ = std::move(child);
    return proc;
}

void start_kept(const Command& command, int err_fd,
                std::function<void(std::optional<int> status, std::string error)> ended) {
    platform::Launch launch;
    launch.program = command.program.string();
    launch.argv.push_back(launch.program);
    for (const auto& a : command.args) launch.argv.push_back(a);
    launch.env = command.environment();
    launch.in = platform::Io::Null;
    launch.out = platform::Io::Null;
    launch.err = platform::Io::Null;
    launch.err_fd = err_fd;
    launch.cwd = command.cwd;
    launch.die_with_parent = false;
    launch.new_session = true;
    SPDLOG_DEBUG("starting {} to outlive this program", command.name());
    int pid = -1;
    {
        // Recorded under the lock that the orphan search takes, so it never sees the new
        // program unrecorded.
        std::lock_guard guard(live().lock);
        pid = platform::spawn(launch).pid;
        live().kept.insert(static_cast<std::uint32_t>(pid));
    }
    std::thread([pid, ended = std::move(ended)] {
        std::optional<int> status;
        std::string error;
        try {
            status = platform::reap(pid);
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard guard(live().lock);
            live().kept.erase(static_cast<std::uint32_t>(pid));
        }
        if (ended) ended(status, std::move(error));
    }).detach();
}

errors::Failure spawn_failure(std::string_view name, std::string_view error) {
    return errors::Failure::make(errors::ErrorCode::Tool, i18n::fill("下载组件出了问题（{tool} 启动不了）", {{"tool", name}}),
                                 i18n::fill("启动外部工具失败：{tool}: {error}", {{"tool", name}, {"error", error}}));
}

namespace {

std::string error_text(const std::exception& e) {
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
    return e.what();
}

}  // namespace

Ran run_full(Command command, std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
    auto name = command.name();
    command.in = Stdio::Null;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    std::optional<Proc> proc;
    try {
        proc.emplace(spawn(command));
    } catch (const std::exception& e) {
        throw errors::FailureError(spawn_failure(name, error_text(e)));
    }
    std::optional<Clock::time_point> deadline;
    auto now = Clock::now();
    if (limit && limit->count() < 0) limit = std::chrono::milliseconds(0);
    if (limit && *limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        deadline = now + *limit;
    std::optional<Output> result;
    try {
        result = proc->output_until(stop, deadline, command.max_out);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        throw errors::FailureError(spawn_failure(name, error_text(e)));
    }
    if (!result) {
        // Rounded up: a limit under a second waited for something, and "0 秒" would say it did not.
        const auto waited = limit.value_or(std::chrono::milliseconds(0));
        const auto secs = std::chrono::ceil<std::chrono::seconds>(waited).count();
        const auto exact = waited.count() % 1000 == 0 ? std::to_string(secs) + "s" : std::to_string(waited.count()) + "ms";
        throw errors::FailureError(errors::Failure::make(
            errors::ErrorCode::Network, i18n::fill("等了 {n} 秒还没有结果，网络可能不稳定", {{"n", secs}}),
            name + ": timed out after " + exact));
    }
    Ran ran;
    ran.out = std::move(result->out);
    ran.err = text::lossy_utf8(result->err);
    ran.code = result->code();
    ran.ok = result->success() && !result->cut;
    return ran;
}

std::string run_ok(Command command, std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
    auto ran = run_full(std::move(command), limit, stop);
    if (ran.ok) return std::move(ran.out);
    auto all = text::lines(ran.err);
    std::string message;
    for (std::size_t i = all.size() > 4 ? all.size() - 4 : 0; i < all.size(); ++i) {
        if (!message.empty()) message += '\n';
        message += all[i];
    }
    throw errors::Error(message);
}

void kill_tree(std::uint32_t root) {
    std::vector<platform::Pinned> roots;
    if (root <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        if (auto held = platform::pin(static_cast<int>(root))) roots.push_back(std::move(*held));
    kill_trees(std::move(roots));
}

namespace {

// Every process is signalled through its pin, and a child is taken only while its parent
// still names it: the walk takes its time, and what ends meanwhile may be reaped by a parent
// outside the tree or by another thread, its pid given to a stranger.
void kill_trees(std::vector<platform::Pinned> roots) {
    const int own = platform::self();
    std::vector<platform::Pinned> stopped;
    auto is_stopped = [&](int pid) {
        return std::any_of(stopped.begin(), stopped.end(), [&](const platform::Pinned& p) { return p.pid() == pid; });
    };
    // The children of a stopped process, pinned; a stopped parent reaps none of them.
    auto children_of = [&](const platform::Pinned& parent, std::vector<platform::Pinned>& into) {
        for (int c : parent.children())
            if (!is_stopped(c))
                if (auto held = pin_if(c, [&](const auto& st) { return st.ppid == parent.pid(); }))
                    into.push_back(std::move(*held));
    };
    auto walk = [&](std::vector<platform::Pinned> stack) {
        while (!stack.empty()) {
            auto held = std::move(stack.back());
            stack.pop_back();
            if (held.pid() == own || is_stopped(held.pid())) continue;
            held.send(SIGSTOP);
            // A process that is forking as the signal arrives finishes the fork first: wait
            // until it has really stopped, so its list of children is complete.
            for (int i = 0; i < 100; ++i) {
                auto st = held.stat();
                if (!st || st->state == 'T' || st->state == 't' || st->state == 'Z' || st->state == 'X') break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            children_of(held, stack);
            stopped.push_back(std::move(held));
        }
    };
    walk(std::move(roots));
    std::vector<platform::Pinned> late;
    for (const auto& held : stopped) children_of(held, late);
    if (!late.empty()) walk(std::move(late));
    for (const auto& held : stopped) held.send(SIGKILL);
}

}  // namespace

void kill_all() {
    QUITTING.store(true);
    std::vector<std::shared_ptr<detail::Child>> copy;
    {
        std::lock_guard guard(live().lock);
        for (auto& [pid, child] : live().children) copy.push_back(child);
    }
    std::vector<int> killed;
    for (auto& child : copy) {
        std::lock_guard guard(child->lock);
        try {
            if (!poll_locked(*child)) {
                kill_locked(*child);
                killed.push_back(child->pid);
            }
        } catch (...) {
        }
    }
    // A killed tool may still be finishing the call it was in (a write, a rename) when the
    // signal lands, so what it leaves on disk is settled only once it has ended: the caller
    // deletes half files next. Not reaped here; each handle reaps its own child.
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (int pid : killed)
        while (!platform::exited(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    tasks::discard_partials();
}

bool quitting() noexcept { return QUITTING.load(); }

bool alive(std::uint32_t pid) noexcept {
    if (pid < 2 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return platform::exists(static_cast<int>(pid));
}

std::vector<std::uint32_t> sys::children(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    auto list = platform::children(static_cast<int>(pid));
    for (std::size_t i = 0; i < list.size() && i < 1024; ++i)
        if (list[i] >= 2) out.push_back(static_cast<std::uint32_t>(list[i]));
    return out;
}

}  // namespace tools
