#include "core/platform/beneath.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Older kernels lack openat2: walk the components ourselves and refuse every symbolic link.
Fd open_walk(int root, const std::filesystem::path& relative) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) fail(errno, "dup");
    auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        const std::string name = it->string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            fail(EXDEV, relative.string());
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (it == last ? O_NONBLOCK : O_DIRECTORY);
        Fd next(::openat(dir.get(), name.c_str(), flags));
        if (!next) fail(errno, relative.string());
        dir = std::move(next);
    }
    return dir;
}

// The usual case in one system call: a name without ".." joined to the root and resolved
// without following any symbolic link cannot lead out of the root. Empty when that does not
// open it (a link on the way, a kernel without openat2, any error): the general way then
// decides and gives the error.
Fd open_plain(const std::filesystem::path& root, const std::filesystem::path& relative) {
    if (root.empty()) return Fd();
    // Read as text: walking the path object splits and copies every component, on every file
    // a server answers with.
    const std::string_view rel = relative.native();
    for (std::size_t at = 0; at <= rel.size();) {
        const auto slash = std::min(rel.find('/', at), rel.size());
        if (rel.substr(at, slash - at) == "..") return Fd();
        at = slash + 1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string whole = root.native();
    if (!whole.ends_with('/')) whole += '/';
    whole += rel;
    return Fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, whole.c_str(), &how, sizeof how)));
}

// Opens below the root, following symbolic links while they stay below it (or none at all).
Fd open_below(const std::filesystem::path& root, const std::filesystem::path& relative, Links links) {
    Fd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) fail(errno, root.string());
    open_how how{};
    // Without O_NONBLOCK, opening a FIFO waits for a writer and a device may wait for its hardware.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::Refused ? RESOLVE_NO_SYMLINKS : 0);
    Fd file(static_cast<int>(::syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how)));
    // A ".." resolved while anything on the machine renamed or mounted makes the kernel answer
    // EAGAIN, since it could not be sure the walk stayed below; asking again is how it is meant.
    for (int again = 0; !file && errno == EAGAIN && again < 64; ++again)
        file = Fd(static_cast<int>(::syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how)));
    if (!file) {
        if (errno != ENOSYS) fail(errno, relative.string());
        file = open_walk(base.get(), relative);
    }
    return file;
}

}  // namespace

Fd open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, Links links) {
    return open_beneath_sized(root, relative, links).fd;
}

SizedFd open_beneath_sized(const std::filesystem::path& root, const std::filesystem::path& relative, Links links) {
    if (relative.empty() || relative.is_absolute()) fail(EXDEV, relative.string());
    Fd file = open_plain(root, relative);
    if (!file) file = open_below(root, relative, links);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) fail(errno, relative.string());
    if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, relative.string());
    // O_NONBLOCK, which kept the open itself from waiting on a FIFO or a device, stays set: the
    // kernel ignores it for a regular file's reads, and clearing it cost a system call on every
    // file a server answers with.
    return {std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Fd open_write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, bool append) {
    if (relative.empty() || relative.is_absolute()) fail(EXDEV, relative.string());
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail(errno, root.string());
    auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        const std::string name = it->string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            fail(EXDEV, relative.string());
        if (it == last) {
            Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
            if (!file) fail(errno, relative.string());
            struct stat st{};
            if (::fstat(file.get(), &st) != 0) fail(errno, relative.string());
            if (!S_ISREG(st.st_mode)) fail(EINVAL, relative.string());
            if (!append && ::ftruncate(file.get(), 0) != 0) fail(errno, relative.string());
            if (::fcntl(file.get(), F_SETFL, append ? O_APPEND : 0) != 0) fail(errno, relative.string());
            return file;
        }
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, relative.string());
        Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail(errno, relative.string());
        dir = std::move(next);
    }
    fail(EXDEV, relative.string());
}

Fd open_regular(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) fail(errno, path.string());
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) fail(errno, path.string());
    if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path.string());
    (void)::fcntl(file.get(), F_SETFL, 0);
    return file;
}

void create_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& dir) {
    auto rel = dir.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") throw std::system_error(EINVAL, std::generic_category(), dir.string());
    Fd at(::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!at) throw std::system_error(errno, std::generic_category(), base.string());
    for (const auto& part : rel) {
        if (part == "." || part.empty()) continue;
        if (::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), dir.string());
        Fd next(::openat(at.get(), part.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
        if (!next) throw std::system_error(errno, std::generic_category(), dir.string());
        at = std::move(next);
    }
}

Fd open_folder(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(errno, dir.string());
    return fd;
}

Fd create_in(const Fd& dir, const std::string& name, unsigned mode) {
    Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
    if (!fd) fail(errno, name);
    return fd;
}

Fd open_in(const Fd& dir, const std::string& name) noexcept {
    return Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool still_named(const Fd& dir, const std::string& name, const Fd& file) noexcept {
    struct stat held {}, named {};
    return ::fstat(file.get(), &held) == 0 &&
           ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

void remove_in(const Fd& dir, const std::string& name) noexcept { ::unlinkat(dir.get(), name.c_str(), 0); }

void set_mode(const Fd& fd, unsigned mode) noexcept { ::fchmod(fd.get(), static_cast<mode_t>(mode)); }

void link_in(const Fd& dir, const std::string& name, const std::string& target) {
    if (::symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) fail(errno, name);
}

}  // namespace platform
