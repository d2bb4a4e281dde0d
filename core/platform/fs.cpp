/*
 * Wraps single Linux file calls and one copy loop, each working on the paths it is given with no
 * shared state. Failures surface in three ways: an empty optional, a returned error code, or an
 * exception carrying errno. The copy creates its target exclusively first, and from then on any
 * failure removes it.
 */
#include "core/platform/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/fd.hpp"

namespace platform {

std::optional<std::chrono::system_clock::time_point> modified_no_follow(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // Before 1970 the seconds are negative while the nanoseconds still count forward: -1 s plus
    // 500000000 ns is half a second before the epoch.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // These errors are taken to mean that the kernel or file system has no swap, so the caller may
    // choose another way.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    throw std::filesystem::filesystem_error("swapping", a, b, std::error_code(errno, std::generic_category()));
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return {errno, std::generic_category()};
}

void copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) fail("opening the source");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("reading the source");
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded and set no errno, so the lambda, which reads errno, needs one here.
        errno = EINVAL;
        fail("the source is not a regular file");
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out) fail("creating the copy");
    // Entered only once the exclusive create has succeeded, so the cleanup below never unlinks a
    // file that was there before.
    try {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("reading the source");
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail("writing the copy");
                off += w;
            }
        }
        if (::fsync(out.get()) != 0) fail("writing the copy");
        // Closing can report a late write error, so it is checked while the cleanup can still run.
        if (out.close() != 0) fail("writing the copy");
    } catch (...) {
        out.reset();
        ::unlink(to.c_str());
        throw;
    }
}

}  // namespace platform
