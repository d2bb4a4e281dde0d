/*
 * Turns the C library's partial, interruptible calls into whole operations that either finish or
 * throw. The loops retry on EINTR and carry on after a short count, the readers stopping early
 * only at the end of the file. Sequential calls move the descriptor's position, while the
 * positioned ones carry their own offset. Creation by unique name leaves the choice of name and
 * the exclusive creation to the C library, in one step.
 */
#include "core/platform/io.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void io_fail_at(std::string_view what, const fs::path& path, int err) {
    throw fs::filesystem_error(std::string(what), path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void io_fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

Fd open_file(const fs::path& path, int flags, unsigned mode) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) io_fail(errno, path.string());
    return fd;
}

Fd open_socket(int family, int type) {
    Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno and would repeat forever, so it is reported as EIO.
        if (n <= 0) io_fail_at("writing", path, n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t read_full(int fd, char* out, std::size_t size, const fs::path& path) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail_at("reading", path, errno);
        }
        // Zero bytes means the end of the file, and the caller learns of it from a count below the
        // size it asked for.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void append_file(int fd, const fs::path& from, const fs::path& path) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) io_fail_at("opening", from, errno);
    for (bool copied = false;;) {
        // The null offsets make the kernel use and advance both descriptors' positions, so each
        // round of at most 1 GiB continues where the last one ended.
        ssize_t n = ::copy_file_range(in.get(), nullptr, fd, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return;
        if (n > 0) {
            copied = true;
            continue;
        }
        if (errno == EINTR) continue;
        // Nothing copied yet and the kernel cannot copy between these files: by hand instead.
        if (copied || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            io_fail_at("copying", path, errno);
        break;
    }
    // Nothing has been copied at this point, so both positions are still where they began. A
    // source of 2.5 MiB goes through as 1 MiB, 1 MiB and 0.5 MiB, and the next read answers 0 and
    // ends the loop.
    std::string buf(std::size_t{1} << 20, '\0');
    while (auto n = read_full(in.get(), buf.data(), buf.size(), from)) write_all(fd, {buf.data(), n}, path);
}

std::size_t read_at(const Fd& fd, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // The position is computed afresh from what has arrived: with offset 1000 and 300 bytes
        // got, the next read starts at 1300.
        ssize_t n = ::pread(fd.get(), out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(errno, "read");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string read_at(const Fd& fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    // Cuts the string to what was there: 100 bytes asked at offset 950 of a 1000-byte file give a
    // string of 50.
    out.resize(read_at(fd, offset, out.data(), size));
    return out;
}

void write_at(const Fd& fd, std::uint64_t offset, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) io_fail_at("writing", path, n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
        // Offset and remaining data move together, so a short write resumes at the byte after the
        // last one written.
        offset += static_cast<std::uint64_t>(n);
    }
}

void seek(const Fd& fd, std::uint64_t offset) {
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) io_fail(errno, "seek");
}

std::uint64_t file_size(const Fd& fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) io_fail(errno, "fstat");
    return static_cast<std::uint64_t>(st.st_size);
}

void flush_to_disk(int fd, const fs::path& path) {
    if (::fsync(fd) != 0 && errno != EINVAL) io_fail(errno, path.string());
}

fs::path create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    fs::create_directories(dir);
    auto name = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // The call replaces the six X's inside the name itself, so afterwards it holds the real file
    // name. The suffix length tells it where they end: 4 for ".tmp".
    Fd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) io_fail(errno, name);
    return name;
}

void create_new_dir(const fs::path& dir) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    // A plain mkdir fails on an existing entry, whereas create_directories, used for the parents,
    // would accept an existing folder.
    if (::mkdir(dir.c_str(), 0700) != 0) io_fail(errno, "creating " + dir.string());
}

fs::path create_unique_dir(const fs::path& dir, std::string_view prefix) {
    fs::create_directories(dir);
    auto name = (dir / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) io_fail(errno, name);
    return name;
}

}  // namespace platform
