// The Linux side of child processes: starting a program in its own process group, reaping,
// signalling, listing a process's children through /proc, and waiting on pipes with a stop
// token. Policy (which trees to kill, what to collect) lives in the tools module.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/fd.hpp"

namespace platform {

enum class Io { Inherit, Null, Pipe };

struct Launch {
    std::string program;               // a path, or a bare name searched on PATH
    std::vector<std::string> argv;     // argv[0] included
    std::vector<std::string> env;      // the child's whole environment, "NAME=value"
    Io in = Io::Inherit, out = Io::Inherit, err = Io::Inherit;
    std::optional<std::filesystem::path> cwd;
    // Killed (SIGKILL) when this process ends in any way, even by SIGKILL; off only for a
    // program meant to outlive its starter.
    bool die_with_parent = true;
    // A descriptor that becomes the child's standard error (`err` is then not looked at).
    int err_fd = -1;
    // A session of its own instead of only a group: a signal to this process's group or the
    // end of its terminal never reaches a program meant to outlive it.
    bool new_session = false;
};

struct Spawned {
    int pid = -1;
    Fd in;        // the write end of a piped standard input
    Fd out, err;  // read ends of the pipes that were asked for
};

// Starts the program as the leader of a new process group, with default signal handling and
// an empty signal mask. The child holds descriptors 0, 1 and 2 only, whatever else this
// process has open at that moment (sockets, files, pipes of other children). Throws
// std::system_error carrying the OS error when it cannot start (the program missing, not
// executable, the folder gone), after the failed child has been reaped.
[[nodiscard]] Spawned spawn(const Launch& launch);

// Makes this process the child subreaper of its descendants: an orphan below it (a double
// fork, a setsid daemon) becomes its child instead of init's, so it can be found and reaped.
void become_subreaper() noexcept;
// Whether the child has exited, without reaping it (its pid stays taken while it is a zombie);
// true as well when it cannot be waited for, so that reaping it reports why.
[[nodiscard]] bool exited(int pid) noexcept;
// Every process whose process group is `pgid`, from /proc.
[[nodiscard]] std::vector<int> group_members(int pgid);
// This process's direct children that live in another process group or session than this
// process: tools and what they left behind, never the children other code started in ours.
[[nodiscard]] std::vector<int> detached_children();
// For a tool's end, the roots of what it may have left: members of the group `pgid` and this
// process's detached children. Below a subreaper (the usual case) every orphan is one of our
// children, so only those are read and a member below a living one is left to the walk of its
// tree; otherwise it is one pass over /proc.
struct GroupAndDetached {
    std::vector<int> group, detached;
};
[[nodiscard]] GroupAndDetached group_and_detached(int pgid);

// The process's exit status when it has ended (and reaps it); none while it runs.
// Throws std::system_error when waiting fails.
[[nodiscard]] std::optional<int> try_reap(int pid);
// Waits for the process to end and reaps it.
int reap(int pid);
// A descriptor that becomes readable when the process ends; empty where the kernel has none.
[[nodiscard]] Fd exit_fd(int pid) noexcept;

// The exit code of a wait status when the program exited (rather than being killed).
[[nodiscard]] std::optional<int> exit_code(int status) noexcept;

// Sends the signal; true when it was delivered. Only for a pid that cannot have been given to
// another process meanwhile (an unreaped child of ours); any other goes through `Pinned`.
bool send(int pid, int sig) noexcept;
// Whether the process exists, whether or not it is ours to signal.
[[nodiscard]] bool exists(int pid) noexcept;
void send_group(int pgid, int sig) noexcept;
[[nodiscard]] int self() noexcept;
// Direct children of a process, from /proc; empty when there are none or it is gone.
[[nodiscard]] std::vector<int> children(int pid);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z' ...), 0 when the process is gone.
[[nodiscard]] char state(int pid) noexcept;

// One process held through its /proc folder: what is read and sent through it concerns that
// process alone, and once it has been reaped every signal fails, even when its pid has already
// been given to another process. A pid read from /proc or a list names a process only at the
// moment it was read; a pin taken afterwards is checked against what made it a target.
class Pinned {
public:
    struct Stat {
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
    };
    [[nodiscard]] int pid() const noexcept { return pid_; }
    // The process's stat fields now; none once it has been reaped.
    [[nodiscard]] std::optional<Stat> stat() const noexcept;
    // Its direct children, from /proc; empty when it has none or is gone.
    [[nodiscard]] std::vector<int> children() const;
    // True when the signal was delivered to this process.
    bool send(int sig) const noexcept;

private:
    friend std::optional<Pinned> pin(int pid) noexcept;
    Pinned(int pid, Fd dir) : pid_(pid), dir_(std::move(dir)) {}
    int pid_;
    Fd dir_;
};
// The process that holds this pid now; none when there is none (or 0, 1 and negative ids).
[[nodiscard]] std::optional<Pinned> pin(int pid) noexcept;

// Waits until at least one descriptor can be read, the stop token fires or the deadline
// passes. `ready[i]` tells which descriptors are readable (or closed).
struct Wait {
    std::vector<bool> ready;
    bool stopped = false;
    bool timed_out = false;
};
[[nodiscard]] Wait wait_readable(std::span<const int> fds, std::stop_token stop,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
// Reads what is there; 0 at the end, -1 with errno on error (EINTR/EAGAIN retried by caller).
[[nodiscard]] long read_some(int fd, char* buffer, std::size_t size) noexcept;

// The path of the process's program, from /proc/<pid>/exe (at most 4096 bytes), without the
// " (deleted)" that marks a replaced file; none when it cannot be read.
[[nodiscard]] std::optional<std::string> exe_path(int pid) noexcept;
// This process's id, and its parent's.
[[nodiscard]] int own_pid() noexcept;
[[nodiscard]] int own_parent() noexcept;
// The process's parent id, from /proc/<pid>/stat; 0 when it cannot be read.
[[nodiscard]] int parent_of(int pid) noexcept;

// This process's standard input and output, moved to descriptors of their own that children do
// not inherit, with /dev/null put in their place: a child's or a library's stray print can then
// never land in what a peer reads as a protocol. Throws std::system_error.
struct StdPipes {
    Fd in, out;
};
[[nodiscard]] StdPipes take_std_pipes();

// The current process's environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environment();

}  // namespace platform
