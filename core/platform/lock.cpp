/*
 * Opens a lock file and takes an flock on it, then moves the descriptor into the FileLock that
 * holds it. Each acquisition opens the file anew, because flock belongs to the open file
 * description.
 */
#include "core/platform/lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace platform {

namespace {

Fd open_lock(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throw std::filesystem::filesystem_error("opening a lock file", file,
                                                std::error_code(errno, std::generic_category()));
    return fd;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& file) {
    auto fd = open_lock(file);
    // A signal may interrupt the wait, which then starts again; any other error throws.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw std::filesystem::filesystem_error("locking", file, std::error_code(errno, std::generic_category()));
    }
    return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& file) {
    auto fd = open_lock(file);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere answers none; other failures throw, so a caller cannot
        // mistake them for a busy lock.
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR)
            throw std::filesystem::filesystem_error("locking", file, std::error_code(errno, std::generic_category()));
    }
    return FileLock(std::move(fd));
}

void lock_shared(const Fd& fd) noexcept { ::flock(fd.get(), LOCK_SH); }

// Must be asked through a separate open of the file: on the holder's own description flock would
// convert its shared lock instead of conflicting with it.
bool try_lock_exclusive(const Fd& fd) noexcept { return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0; }

}  // namespace platform
