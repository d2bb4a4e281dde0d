// A pid namespace of a test's own, for tests that hand a freed pid to a new process on purpose
// (through ns_last_pid): there the choice of the next pid is the namespace's alone, while on the
// machine's own it would make every process started next anywhere take a pid used moments ago,
// and any stale pid held by another test or program then names a live stranger.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

// How a body run in the namespace tells that it could not test what it meant to.
inline constexpr int SKIPPED = 77;

// Runs `body` in a forked process that is the first of a new pid namespace, with a /proc of
// that namespace mounted in a mount namespace of its own; expectations are checked there and
// reported by its exit. Skips the test where no namespace can be made (it needs root).
inline void in_pid_namespace(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(SKIPPED);
        pid_t first = ::fork();  // pid 1 of the new namespace
        if (first < 0) ::_exit(2);
        if (first == 0) {
            // Mounts made here stay here; the /proc of this namespace names its pids.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                ::_exit(SKIPPED);
            body();
            std::fflush(nullptr);
            ::_exit(::testing::Test::IsSkipped() ? SKIPPED : ::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        while (::waitpid(first, &status, 0) < 0) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    while (::waitpid(outer, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == SKIPPED) GTEST_SKIP() << "no pid namespace of the test's own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the expectations above";
}

// Starts `sleep 30` on the pid that `freed` had, which must have been reaped; none when another
// process took that pid first. Only inside `in_pid_namespace`.
inline std::optional<pid_t> stranger_on(pid_t freed) {
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        if (!last) return std::nullopt;
        last << (freed - 1);
    }
    pid_t stranger = -1;
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    if (stranger == freed) return stranger;
    ::kill(stranger, SIGKILL);  // our own child, unreaped
    ::waitpid(stranger, nullptr, 0);
    return std::nullopt;
}

}  // namespace testing_support
