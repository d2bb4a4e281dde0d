// The end signals a program handles itself: files that must not outlive the program even when it is ended by SIGTERM or SIGINT (cookie
// files a tool reads): the handler removes what is registered, then lets the signal end the
// program as it would have.
#pragma once

#include <filesystem>
#include <initializer_list>

namespace platform {

// Installs the handler once, and only for a signal whose handling the program has not chosen.
void watch_end_signals();

// Registers `path` for removal at an end signal; answers its slot, or -1 when the table is
// full or the path too long (the file is then left to the start-up sweep).
[[nodiscard]] int remove_at_end_signal(const std::filesystem::path& path) noexcept;

// Takes the path of `slot` off the table (-1 is ignored).
void forget_at_end_signal(int slot) noexcept;

// Hands the given end signals to one reading thread: whichever thread takes one (threads that
// libraries start may not block them) only writes its number into a pipe. Once per process;
// false when the pipe cannot be made (errno set), and the signals then keep their handling.
[[nodiscard]] bool pass_signals_to_pipe(std::initializer_list<int> signals) noexcept;

// Waits for the next signal handed to the pipe and answers its number; -1 when there is no
// pipe or it failed.
[[nodiscard]] int next_passed_signal() noexcept;

}  // namespace platform
