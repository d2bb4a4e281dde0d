/*
 * Handles end signals in two separate ways. One keeps a fixed table of paths that a handler
 * unlinks before it ends the process by the signal's default action. The other has a handler that
 * only writes the signal's number into a pipe, where a thread waiting in next_passed_signal picks
 * it up. Both handlers keep to static storage and async-signal-safe calls, since a signal can
 * interrupt code that holds a lock or is allocating.
 */
#include "core/platform/end_signal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace platform {
namespace {

// Kept where a signal handler can reach them without allocating or locking.
struct Entry {
    // Two flags are needed because the path is written between them: this one reserves the slot
    // for one writer, the other tells the handler that the path is complete.
    std::atomic<bool> claimed{false};
    std::atomic<bool> ready{false};
    char path[PATH_MAX] = {};
};
constexpr std::size_t SLOTS = 128;
Entry entries[SLOTS];

void remove_entries_and_end(int sig) {
    for (auto& e : entries)
        if (e.ready.load(std::memory_order_acquire)) ::unlink(e.path);
    // The signal is blocked while its handler runs, so the raised one stays pending and ends the
    // process once the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

}  // namespace

void watch_end_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGTERM, SIGINT}) {
            struct sigaction old {};
            // The flag is tested before sa_handler, because a handler set with SA_SIGINFO is kept
            // in the other member. A signal that is being ignored stays ignored.
            if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction ours {};
            ours.sa_handler = remove_entries_and_end;
            sigemptyset(&ours.sa_mask);
            ::sigaction(sig, &ours, nullptr);
        }
    });
}

int remove_at_end_signal(const std::filesystem::path& path) noexcept {
    const auto& text = path.native();
    if (text.size() >= PATH_MAX) return -1;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        bool free = false;
        // A failed exchange stores true in `free`, which is why it is set afresh for each slot.
        if (!entries[i].claimed.compare_exchange_strong(free, true)) continue;
        std::copy(text.begin(), text.end(), entries[i].path);
        entries[i].path[text.size()] = '\0';
        entries[i].ready.store(true, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void forget_at_end_signal(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= SLOTS) return;
    // This order matters: were the claim dropped first, a new owner could fill the slot and then
    // have its ready flag cleared.
    entries[slot].ready.store(false, std::memory_order_release);
    entries[slot].claimed.store(false);
}

namespace {
int passed_pipe[2] = {-1, -1};
}  // namespace

bool pass_signals_to_pipe(std::initializer_list<int> signals) noexcept {
    // A later call installs nothing, whatever signals it names, and answers the first call's
    // result.
    static std::once_flag once;
    static bool made = false;
    std::call_once(once, [&] {
        // The write end never waits, so a handler cannot hang on a full pipe; the read end waits.
        if (::pipe2(passed_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        const int flags = ::fcntl(passed_pipe[0], F_GETFL);
        ::fcntl(passed_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
        struct sigaction action {};
        action.sa_handler = [](int sig) {
            // The write may change errno just before the interrupted code reads it.
            const int saved = errno;
            const auto byte = static_cast<unsigned char>(sig);
            [[maybe_unused]] auto n = ::write(passed_pipe[1], &byte, 1);
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : signals) ::sigaction(sig, &action, nullptr);
        made = true;
    });
    return made;
}

int next_passed_signal() noexcept {
    if (passed_pipe[0] < 0) return -1;
    for (;;) {
        unsigned char byte = 0;
        const auto n = ::read(passed_pipe[0], &byte, 1);
        if (n == 1) return byte;
        if (n == 0 || errno != EINTR) return -1;
    }
}

}  // namespace platform
