// Advisory locks on lock files, so that threads of this process and the other program sharing
// the data folder take turns at work that must not overlap (engine checks, state changes).
#pragma once

#include <filesystem>
#include <optional>

#include "core/platform/process.hpp"

namespace platform {

// An exclusive lock on a lock file, held while this object lives. Each holder opens the file
// itself, so two threads of one process exclude each other as two processes do.
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    // Creates the lock file when missing (its folder must exist) and waits for the lock.
    // Throws std::filesystem::filesystem_error.
    [[nodiscard]] static FileLock acquire(const std::filesystem::path& file);
    // The same without waiting: none when another holder has the lock.
    [[nodiscard]] static std::optional<FileLock> try_acquire(const std::filesystem::path& file);

private:
    explicit FileLock(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
};

// Advisory locks on a file this process holds open: shared while the holder lives, so that
// a sweep taking the exclusive lock without waiting knows the file is in use.
void lock_shared(const Fd& fd) noexcept;
[[nodiscard]] bool try_lock_exclusive(const Fd& fd) noexcept;

}  // namespace platform
