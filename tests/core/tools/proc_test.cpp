// Child processes: process trees die with their handle, quitting kills every live tree (and
// nothing that is not ours), runs under time limits and stop tokens, bounded error output, and
// programs kept to outlive us.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/platform/process.hpp"
#include "core/tools/kept.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "support/pid_namespace.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

tools::Command sh(std::string script) {
    tools::Command c("/bin/sh");
    c.arg("-c").arg(std::move(script));
    return c;
}

// Every descendant of a process, found through /proc.
std::vector<int> descendants(int pid) {
    std::vector<int> out, stack{pid};
    while (!stack.empty()) {
        int p = stack.back();
        stack.pop_back();
        for (int c : platform::children(p)) {
            out.push_back(c);
            stack.push_back(c);
        }
    }
    return out;
}

// Gone, or dead and waiting for a parent that is not us to collect it.
bool dead(int pid) {
    char st = platform::state(pid);
    return st == 0 || st == 'Z' || st == 'X';
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// The tree of `sh -c 'sh -c "sleep 300" & sleep 300'`: two shells and two sleeps, or fewer
// where the shell execs its last command.
std::vector<int> started_tree(const tools::Proc& proc) {
    int root = static_cast<int>(*proc.pid());
    std::vector<int> tree;
    EXPECT_TRUE(wait_until([&] {
        tree = descendants(root);
        int sleeps = 0;
        for (int pid : tree) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            comm >> name;
            if (name == "sleep") ++sleeps;
        }
        return sleeps == 2;
    }));
    tree.push_back(root);
    return tree;
}

}  // namespace

TEST(Proc, DroppingAnUnfinishedProcKillsItsTree) {
    std::vector<int> tree;
    {
        auto command = sh("sh -c \"sleep 300\" & sleep 300");
        auto proc = tools::spawn(command);
        tree = started_tree(proc);
        ASSERT_GE(tree.size(), 3u);
    }
    for (int pid : tree) EXPECT_TRUE(wait_until([&] { return dead(pid); }, 2s)) << pid;
}

// Quitting cannot be undone: a test that quits does it in a child process of its own, which
// passes when no expectation failed there.
static void quitting_in_child(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Proc, KillAllAtQuitKillsEveryLiveTreeAndUnfinishedFiles) {
    quitting_in_child([] {
        testing_support::TempDir dir;
        auto file = dir / "half.mp4";
        std::ofstream(file) << "x";
        tasks::Partial partial(file);
        auto a = sh("sh -c \"sleep 300\" & sleep 300");
        auto b = sh("sh -c \"sleep 300\" & sleep 300");
        auto first = tools::spawn(a);
        auto second = tools::spawn(b);
        auto tree = started_tree(first);
        auto other = started_tree(second);
        tree.insert(tree.end(), other.begin(), other.end());
        EXPECT_FALSE(tools::quitting());
        tools::kill_all();
        EXPECT_TRUE(tools::quitting());
        EXPECT_FALSE(std::filesystem::exists(file));
        for (int pid : tree) EXPECT_TRUE(wait_until([&] { return dead(pid); }, 2s)) << pid;
        // The handles still reap their children afterwards; a second call finds nothing to do.
        (void)first.wait();
        tools::kill_all();
    });
}

// A child whose handle reaped it may give its pid to an unrelated process; quitting must not
// signal that process. The pid is handed on in a namespace of the test's own.
TEST(Proc, KillAllNeverSignalsARecycledPid) {
    testing_support::in_pid_namespace([] {
        auto command = tools::Command("/bin/true");
        auto proc = tools::spawn(command);
        int pid = static_cast<int>(*proc.pid());
        proc.wait();  // reaped, but the handle (and its entry among the live children) remain
        auto stranger = testing_support::stranger_on(pid);
        if (!stranger) GTEST_SKIP() << "cannot choose the next pid here";
        tools::kill_all();
        std::this_thread::sleep_for(100ms);
        char st = platform::state(*stranger);
        EXPECT_TRUE(st == 'S' || st == 'R') << "state " << st;
        ::kill(*stranger, SIGKILL);
        ::waitpid(*stranger, nullptr, 0);
    });
}

// A pin names the process that held the pid when it was taken: once that one has been reaped,
// nothing sent through the pin reaches the process that took its pid, and its fields are gone.
TEST(Proc, APinNeverReachesTheProcessThatTookItsPid) {
    testing_support::in_pid_namespace([] {
        auto command = sh("sleep 30");
        auto proc = tools::spawn(command);
        const int pid = static_cast<int>(*proc.pid());
        auto held = platform::pin(pid);
        ASSERT_TRUE(held);
        auto st = held->stat();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->pgrp, pid);
        EXPECT_EQ(st->ppid, ::getpid());
        EXPECT_TRUE(held->send(0));
        EXPECT_TRUE(held->send(SIGKILL));
        proc.wait();
        auto stranger = testing_support::stranger_on(pid);
        if (!stranger) GTEST_SKIP() << "cannot choose the next pid here";
        EXPECT_FALSE(held->stat());
        EXPECT_FALSE(held->send(SIGKILL));
        EXPECT_TRUE(held->children().empty());
        std::this_thread::sleep_for(50ms);
        char state = platform::state(*stranger);
        EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
        ::kill(*stranger, SIGKILL);
        ::waitpid(*stranger, nullptr, 0);
    });
    for (int nonsense : {-5, 0, 1}) EXPECT_FALSE(platform::pin(nonsense)) << nonsense;
}

TEST(Proc, KillTreeLeavesOurselvesAndNonsenseAlone) {
    tools::kill_tree(0);
    tools::kill_tree(static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(platform::state(::getpid()), 'R');
}

TEST(Proc, RunFullWithZeroLimitIsANetworkFailure) {
    i18n::set_current(i18n::Lang::ZhCN);
    tools::Command sleep("sleep");
    sleep.arg("10");
    auto start = std::chrono::steady_clock::now();
    try {
        (void)tools::run_full(sleep, 0s);
        FAIL() << "no failure";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Network);
        EXPECT_EQ(e.failure.message, i18n::fill("等了 {n} 秒还没有结果，网络可能不稳定", {{"n", 0}}));
        EXPECT_EQ(e.failure.raw, "sleep: timed out after 0s");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Proc, RunFullNamesItsLimitInWholeSecondsRoundedUp) {
    i18n::set_current(i18n::Lang::ZhCN);
    struct Case {
        std::chrono::milliseconds limit;
        int secs;
        const char* raw;
    } cases[] = {{250ms, 1, "sleep: timed out after 250ms"},
                 {1000ms, 1, "sleep: timed out after 1s"},
                 {1200ms, 2, "sleep: timed out after 1200ms"}};
    for (const auto& c : cases) {
        tools::Command sleep("sleep");
        sleep.arg("30");
        try {
            (void)tools::run_full(sleep, c.limit);
            ADD_FAILURE() << c.limit.count() << " ms: no failure";
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.message, i18n::fill("等了 {n} 秒还没有结果，网络可能不稳定", {{"n", c.secs}})) << c.limit.count();
            EXPECT_EQ(e.failure.raw, c.raw);
        }
    }
}

TEST(Proc, StopTokenEndsARunWithinASecond) {
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto command = sh("sleep 30 & sleep 30");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)tools::run_full(command, 60s, stop.get_token()), errors::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    tools::Command again = sh("sleep 30");
    std::stop_source second;
    std::jthread later([&] {
        std::this_thread::sleep_for(100ms);
        second.request_stop();
    });
    EXPECT_THROW((void)tools::run_ok(again, second.get_token()), errors::Cancelled);
}

TEST(Proc, RunOkAndRunFullOutcomes) {
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(tools::run_ok(sh("printf 'a\\nb'")), "a\nb");
    try {
        (void)tools::run_ok(sh("for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i >&2; done; exit 1"));
        FAIL();
    } catch (const errors::FailureError&) {
        FAIL() << "a failed run is no start failure";
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "line7\nline8\nline9\nline10");
    }
    try {
        (void)tools::run_ok(sh("printf 'bad \\377 byte\\n' >&2; exit 2"));
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "bad \xEF\xBF\xBD" " byte") << "the error text is valid UTF-8";
    }
    try {
        (void)tools::run_ok(tools::Command("/nonexistent/tool"));
        FAIL();
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Tool);
        EXPECT_EQ(e.failure.message, i18n::fill("下载组件出了问题（{tool} 启动不了）", {{"tool", "/nonexistent/tool"}}));
        EXPECT_TRUE(e.failure.raw.starts_with("启动外部工具失败：/nonexistent/tool: ")) << e.failure.raw;
    }
    auto three = tools::run_full(sh("echo out; echo err >&2; exit 3"), 10s);
    EXPECT_EQ(three.code, 3);
    EXPECT_FALSE(three.ok);
    EXPECT_EQ(three.out, "out\n");
    EXPECT_EQ(three.err, "err\n");
    auto killed = tools::run_full(sh("kill -9 $$"), 10s);
    EXPECT_FALSE(killed.code);
    EXPECT_FALSE(killed.ok);
    auto bytes = tools::run_full(sh("printf '\\377ok' >&2"), 10s);
    EXPECT_EQ(bytes.err, "\xEF\xBF\xBDok");
}

// A tool that writes megabytes of errors is kept to its last lines.
TEST(Proc, ErrorOutputIsBounded) {
    auto command = sh("i=0; while [ $i -lt 60000 ]; do echo 'some noisy warning line number xx' >&2; i=$((i+1)); done; "
                      "echo 'ERROR: the end' >&2; echo done");
    auto out = tools::run_full(command, std::nullopt);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.out, "done\n");
    EXPECT_LE(out.err.size(), tools::STDERR_KEEP);
    EXPECT_TRUE(out.err.ends_with("ERROR: the end\n"));
    EXPECT_TRUE(out.err.starts_with("some noisy")) << "cut at a line start";
}

TEST(Proc, ReadsLinesFromBothPipes) {
    auto command = sh("printf 'one\\r\\ntwo\\n' ; printf 'e1\\n' >&2; printf '10%%\\r20%%\\rlast'");
    command.out = tools::Stdio::Pipe;
    command.err = tools::Stdio::Pipe;
    auto proc = tools::spawn(command);
    std::vector<std::string> out, err;
    proc.read_lines({}, [&](tools::Stream s, std::string_view line) {
        (s == tools::Stream::Out ? out : err).emplace_back(line);
    }, true);
    EXPECT_EQ(proc.wait(), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "10%", "20%", "last"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1"}));
}

TEST(Proc, CommandEnvironmentChanges) {
    testing_support::ScopedEnv keep("KLIPSO_TEST_VAR", "inherited");
    testing_support::ScopedEnv drop("KLIPSO_TEST_GONE", "present");
    auto command = sh("echo \"$KLIPSO_TEST_VAR/${KLIPSO_TEST_GONE-unset}/$KLIPSO_TEST_NEW\"");
    command.set_env("KLIPSO_TEST_NEW", "new").remove_env("KLIPSO_TEST_GONE");
    EXPECT_EQ(command.env_value("KLIPSO_TEST_VAR"), "inherited");
    EXPECT_FALSE(command.env_value("KLIPSO_TEST_GONE"));
    EXPECT_EQ(tools::run_ok(command), "inherited/unset/new\n");
}

namespace {

// The descriptors a process holds, from /proc.
std::vector<int> open_fds(int pid) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        out.push_back(std::stoi(e.path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
}

// A pid written by a script into a file, once it is there.
int pid_from(const std::filesystem::path& file) {
    int pid = 0;
    wait_until([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

// Gone for good: not even a zombie waiting for us.
bool gone(int pid) { return platform::state(pid) == 0; }

}  // namespace

// Whatever this process has open when a tool starts (files, sockets, pipes, opened by another
// thread at that very moment, without O_CLOEXEC), the tool holds 0, 1 and 2 only.
TEST(Proc, ChildrenHoldOnlyTheStandardStreams) {
    testing_support::TempDir dir;
    int file = ::open((dir / "open.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    std::atomic<bool> done{false};
    std::jthread churn([&] {
        while (!done) {
            int fd = ::open("/dev/null", O_RDONLY);
            if (fd >= 0) ::close(fd);
        }
    });
    for (int i = 0; i < 20; ++i) {
        tools::Command sleeper("sleep");
        sleeper.arg("30");
        sleeper.in = tools::Stdio::Null;
        sleeper.out = i % 2 ? tools::Stdio::Pipe : tools::Stdio::Null;
        sleeper.err = tools::Stdio::Pipe;
        auto proc = tools::spawn(sleeper);
        int pid = static_cast<int>(*proc.pid());
        // Asleep: past the loader, which holds each library open for a moment.
        EXPECT_TRUE(wait_until([&] { return platform::state(pid) == 'S'; }));
        EXPECT_EQ(open_fds(pid), (std::vector<int>{0, 1, 2})) << i;
    }
    done = true;
    for (int fd : {file, sock, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// A program that leaves a background process holding its pipes is reported by its own exit,
// at once, and the process it left is killed and reaped.
TEST(Proc, RunEndsWithTheProgramNotWithWhatItLeftRunning) {
    auto start = std::chrono::steady_clock::now();
    auto ran = tools::run_full(sh("sleep 300 & echo $$"), 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(ran.ok);
    int group = std::atoi(ran.out.c_str());
    ASSERT_GT(group, 1) << ran.out;
    EXPECT_TRUE(wait_until([&] { return platform::group_members(group).empty(); }, 2s));

    auto command = sh("sleep 300 & echo hi; echo err >&2");
    auto lines = tools::run_full(command, std::nullopt);
    EXPECT_EQ(lines.out, "hi\n");
    EXPECT_EQ(lines.err, "err\n");
}

// Dropping a handle whose program has already exited still ends what the program started:
// children left in its group and children that moved to a session of their own.
TEST(Proc, DroppingAnEndedProgramKillsWhatItLeft) {
    testing_support::TempDir dir;
    auto command = sh("sleep 300 & echo $! > '" + (dir / "plain").string() + "'; setsid sleep 300 & echo $! > '" +
                      (dir / "detached").string() + "'");
    command.in = tools::Stdio::Null;
    int plain = 0, detached = 0;
    {
        auto proc = tools::spawn(command);
        int leader = static_cast<int>(*proc.pid());
        plain = pid_from(dir / "plain");
        detached = pid_from(dir / "detached");
        ASSERT_GT(plain, 0);
        ASSERT_GT(detached, 0);
        EXPECT_TRUE(wait_until([&] { return platform::state(leader) == 'Z'; }));
    }
    EXPECT_TRUE(wait_until([&] { return gone(plain); }, 2s));
    EXPECT_TRUE(wait_until([&] { return gone(detached); }, 2s)) << "reaped too, not left a zombie";
}

// A descendant that double-forks into a session of its own comes to us (we are its subreaper)
// and dies with its tool.
TEST(Proc, DoubleForkedDaemonDiesWithItsTool) {
    testing_support::TempDir dir;
    auto command = sh("(setsid sleep 300 & echo $! > '" + (dir / "daemon").string() + "'); exec sleep 300");
    command.in = tools::Stdio::Null;
    int daemon = 0;
    {
        auto proc = tools::spawn(command);
        daemon = pid_from(dir / "daemon");
        ASSERT_GT(daemon, 0);
        std::vector<int> ours;
        EXPECT_TRUE(wait_until([&] {
            ours = platform::children(::getpid());
            return std::find(ours.begin(), ours.end(), daemon) != ours.end();
        })) << "the orphan came to us";
        EXPECT_TRUE(wait_until([&] { return platform::state(daemon) == 'S'; })) << "alive and asleep";
    }
    EXPECT_TRUE(wait_until([&] { return gone(daemon); }, 2s));
}

// A kept program (the desktop application that the browser's host starts) outlives everything
// that ends tools: a tool's end with its sweep of detached orphans, quitting, and SIGTERM to the
// group of the process that started it.
TEST(Proc, AKeptProgramOutlivesToolsQuittingAndItsParentsGroup) {
    testing_support::TempDir dir;
    const auto kept_pid = dir / "kept", orphan_pid = dir / "orphan", err = dir / "err.log";
    EXPECT_EXIT(
        {
            // A group of its own, as a host started by a browser has; a subreaper, as the
            // program is, so that a tool's detached orphan comes here to be swept.
            ::setpgid(0, 0);
            platform::become_subreaper();
            int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            tools::start_kept(sh("echo $$ > '" + kept_pid.string() + "'; echo to-the-log >&2; exec sleep 300"), err_fd,
                              {});
            const int kept = pid_from(kept_pid);
            // A tool that leaves a detached orphan behind: its end sweeps the orphan away.
            (void)tools::run_full(sh("setsid sleep 300 & echo $! > '" + orphan_pid.string() + "'"), 30s);
            const int orphan = pid_from(orphan_pid);
            const bool swept = wait_until([&] { return dead(orphan); }, 10s);
            tools::kill_all();
            const bool kept_alive = kept > 0 && platform::state(kept) == 'S';
            std::fflush(nullptr);
            if (!swept || !kept_alive) ::_exit(1);
            ::kill(0, SIGTERM);
            ::_exit(2);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    const int kept = pid_from(kept_pid);
    ASSERT_GT(kept, 0);
    EXPECT_EQ(platform::state(kept), 'S') << "the kept program ended with its parent's group";
    EXPECT_EQ(::getsid(kept), kept) << "a session of its own";
    for (int fd : {0, 1})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(kept) + "/fd/" + std::to_string(fd)), "/dev/null");
    EXPECT_TRUE(wait_until([&] { return testing_support::read_text(err) == "to-the-log\n"; }));
    ::kill(kept, SIGKILL);
    ::waitpid(kept, nullptr, 0);  // it may have come to this process, a subreaper after other tests
    EXPECT_TRUE(wait_until([&] { return dead(kept); }));
}

// The kept program's own thread reaps it and reports how it ended.
TEST(Proc, AKeptProgramIsReapedAndItsEndReported) {
    struct Ended {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<int> status;
        bool called = false;
    };
    auto ended = std::make_shared<Ended>();
    tools::start_kept(sh("exit 3"), -1, [ended](std::optional<int> status, std::string) {
        std::lock_guard guard(ended->lock);
        ended->status = status;
        ended->called = true;
        ended->changed.notify_all();
    });
    std::unique_lock guard(ended->lock);
    ASSERT_TRUE(ended->changed.wait_for(guard, 30s, [&] { return ended->called; }));
    ASSERT_TRUE(ended->status);
    EXPECT_TRUE(WIFEXITED(*ended->status));
    EXPECT_EQ(WEXITSTATUS(*ended->status), 3);
    EXPECT_THROW(tools::start_kept(tools::Command("/nonexistent/program"), -1, {}), std::system_error);
}

// Once quitting has begun, no program starts any more.
TEST(Proc, NothingStartsAfterQuitting) {
    quitting_in_child([] {
        tools::kill_all();
        tools::Command t("/bin/true");
        EXPECT_THROW((void)tools::spawn(t), std::system_error);
        try {
            (void)tools::run_full(tools::Command("/bin/true"), 10s);
            ADD_FAILURE() << "started";
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.code, errors::ErrorCode::Tool);
        }
    });
}

// A tool started from a thread that has ended runs on: only the program's own end takes it.
TEST(Proc, ToolsOutliveTheThreadThatStartedThem) {
    std::optional<tools::Proc> proc;
    auto command = sh("sleep 1; echo alive");
    command.out = tools::Stdio::Pipe;
    std::thread([&] { proc.emplace(tools::spawn(command)); }).join();
    std::string out;
    proc->read_lines({}, [&](tools::Stream stream, std::string_view line) {
        if (stream == tools::Stream::Out) out += std::string(line) + "\n";
    });
    EXPECT_EQ(out, "alive\n");
    EXPECT_EQ(proc->wait(), 0);
}

// Run by the test below in a child process: starts an endless ffmpeg run from a thread that
// then ends, names the tool's pid and waits to be killed.
TEST(ProcChildE2E, HoldsAToolUntilKilled) {
    const char* pid_file = std::getenv("KLIPSO_PROC_CHILD_PIDFILE");
    if (!pid_file) GTEST_SKIP() << "runs only as the child of ToolsDieWhenTheirProgramIsKilled";
    tools::Command command("ffmpeg");
    command.arg("-nostdin").arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i").arg("sine=r=8000");
    command.arg("-f").arg("null").arg("-");
    command.out = command.err = tools::Stdio::Null;
    std::optional<tools::Proc> proc;
    std::thread([&] { proc.emplace(tools::spawn(command)); }).join();
    const std::string part = std::string(pid_file) + ".part";
    std::ofstream(part) << *proc->pid();
    std::filesystem::rename(part, pid_file);
    for (;;) ::pause();
}

TEST(ProcE2E, ToolsDieWhenTheirProgramIsKilled) {
    testing_support::TempDir dir;
    const auto pid_file = dir / "tool.pid";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=ProcChildE2E.HoldsAToolUntilKilled";
    std::vector<std::string> env_strings{"KLIPSO_PROC_CHILD_PIDFILE=" + pid_file.string()};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> env, argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, self.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); }, 120s));
    int tool = 0;
    std::ifstream(pid_file) >> tool;
    ASSERT_GT(tool, 1);
    EXPECT_FALSE(dead(tool)) << "the tool outlives the thread that started it";

    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The tool may come to this process as its subreaper; reap it then.
    bool gone = wait_until([&] {
        (void)::waitpid(tool, nullptr, WNOHANG);
        return dead(tool);
    }, 60s);
    EXPECT_TRUE(gone) << "ffmpeg runs on after its program was killed";
    if (!gone) ::kill(tool, SIGKILL);
}

// A tool run whose caller names no working folder gets one of its own under the data folder's
// work/, and whatever the program writes beside itself goes with it when the run is over; a
// folder the caller names is used as it is and stays.
TEST(Proc, ToolsWorkInAScratchFolderOfTheirOwn) {
    testing_support::TempDir data;
    tools::Toolbox box;
    box.data_dir = data.path();
    box.overrides = {{"ffprobe", "/bin/sh"}};
    auto cmd = box.command(tools::Tool::Ffprobe);
    cmd.arg("-c").arg("pwd; echo x > beside.txt; test -f beside.txt");
    auto ran = tools::run_full(std::move(cmd), 30s);
    ASSERT_TRUE(ran.ok) << ran.err;
    std::filesystem::path cwd(ran.out.substr(0, ran.out.find('\n')));
    EXPECT_EQ(cwd.parent_path(), data / "work");
    EXPECT_TRUE(cwd.filename().string().starts_with("run-")) << cwd;
    EXPECT_FALSE(std::filesystem::exists(cwd));
    EXPECT_FALSE(std::filesystem::exists("beside.txt"));

    auto mine = box.command(tools::Tool::Ffprobe);
    mine.cwd = data / "mine";
    std::filesystem::create_directories(*mine.cwd);
    mine.arg("-c").arg("pwd; echo x > beside.txt");
    auto in_mine = tools::run_full(std::move(mine), 30s);
    EXPECT_EQ(in_mine.out, (data / "mine").string() + "\n");
    EXPECT_TRUE(std::filesystem::exists(data / "mine" / "beside.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(data / "work"));
}

TEST(Proc, StandardOutputPastItsBoundIsCutAndFails) {
    auto flood = sh("head -c 10000000 /dev/zero");
    flood.max_out = 60000;
    auto out = tools::run_full(flood, 60s);
    EXPECT_FALSE(out.ok);
    EXPECT_LE(out.out.size(), 60000u);

    auto fits = sh("printf abc");
    fits.max_out = 3;
    auto kept = tools::run_full(fits, 60s);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.out, "abc");
}
