// Files that must not outlive the program even when it is ended by SIGTERM or SIGINT (cookie
// files a tool reads): the handler removes what is registered, then lets the signal end the
// program as it would have.
#pragma once

#include <filesystem>

namespace platform {

// Installs the handler once, and only for a signal whose handling the program has not chosen.
void watch_end_signals();

// Registers `path` for removal at an end signal; answers its slot, or -1 when the table is
// full or the path too long (the file is then left to the start-up sweep).
[[nodiscard]] int remove_at_end_signal(const std::filesystem::path& path) noexcept;

// Takes the path of `slot` off the table (-1 is ignored).
void forget_at_end_signal(int slot) noexcept;

}  // namespace platform
