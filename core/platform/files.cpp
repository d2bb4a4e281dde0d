/*
 * Reads, writes, moves and examines files by direct system calls, with extra care for state files
 * that must never be seen half written. write_atomic and remove_write_leftovers work as a pair:
 * they share the lock on the folder and the naming of temporary files. Descriptors are held in Fd,
 * so an early return or an exception closes them. Failures are reported either by an exception
 * carrying the errno value or, in the noexcept functions, by an empty, false or error-code result.
 */
#include "core/platform/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/base/logging.hpp"
#include "core/platform/fd.hpp"
#include "core/base/util.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The error number comes in as an argument, so errno is read before the strings built here can
// change it.
[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) {
    throw fs::filesystem_error(std::string(what), path, std::error_code(err, std::generic_category()));
}

// What is left to read of a file; EFBIG once it exceeds `max_bytes` (it may grow while read).
std::string read_rest(const Fd& file, const fs::path& path, std::size_t max_bytes) {
    std::string out;
    std::array<char, 16384> buf{};
    for (;;) {
        ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("reading", path, errno);
        }
        if (n == 0) break;
        // The test comes before the append, so the text never grows past the limit; a file of
        // exactly `max_bytes` still passes.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) fail("reading", path, EFBIG);
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// Fills a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new, whole. It has to be the same folder because a rename cannot
// cross file systems. Where the target is a symbolic link, the link itself is replaced, not the
// file it points to.
void write_atomic(const fs::path& target, std::string_view data, WriteOptions options) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") fail("writing", target, EISDIR);

    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail("opening the folder of", target, errno);
    // One lock per folder: every writer of a state file in it waits for the one before, in
    // this process and in the other program sharing the data folder.
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail("locking the folder of", target, errno);
    }

    // `secret` wins over a given mode; with neither, 0666 is narrowed by the process's mask.
    const mode_t mode = options.secret ? 0600 : options.mode ? static_cast<mode_t>(*options.mode & 07777) : 0666;
    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = "." + name + "." + util::random_hex(6) + ".tmp";
        // O_EXCL refuses a name that exists, and only that failure leads to another try with a new
        // random name.
        file.reset(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!file && errno != EEXIST) fail("creating a temporary file for", target, errno);
    }
    if (!file) fail("creating a temporary file for", target, EEXIST);

    bool renamed = false;
    // Declared after `folder`, so it is destroyed first and still has an open descriptor to unlink
    // through. It refers to `renamed` rather than copying it, and so sees the value at the end of
    // the function.
    struct Cleanup {
        int dir;
        const std::string& temp;
        const bool& renamed;
        ~Cleanup() {
            if (!renamed) ::unlinkat(dir, temp.c_str(), 0);
        }
    } cleanup{folder.get(), temp, renamed};

    // The mask can only narrow the mode; a secret file must not be wider than 0600 either way.
    if (options.secret && ::fchmod(file.get(), 0600) != 0) fail("protecting", target, errno);
    // fchmod is not subject to the mask: 0664 under a mask of 022 was created as 0644 and becomes
    // 0664 here.
    if (!options.secret && options.mode && ::fchmod(file.get(), mode) != 0) fail("setting the permissions of", target, errno);
    write_all(file.get(), data, target);
    // The data has to be on disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(file.get()) != 0) fail("flushing", target, errno);
    // An error that shows up only at close is still caught while the old file is in place.
    if (file.close() != 0) fail("closing", target, errno);
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) fail("replacing", target, errno);
    renamed = true;
    // The rename itself lasts only once the folder is flushed; a failure here loses nothing
    // that a reader could see, so it is not an error of the write.
    (void)::fsync(folder.get());
}

void remove_write_leftovers(const fs::path& target) noexcept {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = "." + target.filename().string() + ".";
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) return;
    // Holding the lock means no write_atomic is between creating and renaming its file in this
    // folder, so a matching name belongs to a write that was cut short.
    while (::flock(folder.get(), LOCK_EX) != 0)
        if (errno != EINTR) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // ".<name>.<12 hex digits>.tmp", as write_atomic names them.
        auto name = it->path().filename().string();
        // The 16 are twelve digits and ".tmp". The length keeps other targets' files out: for
        // target "a" the prefix ".a." also begins ".a.json.<12 digits>.tmp", but that name has 24
        // characters, not 19.
        if (name.size() == prefix.size() + 16 && name.starts_with(prefix) && name.ends_with(".tmp"))
            (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
}

std::string read_regular(const fs::path& path, std::size_t max_bytes, RegularRead how) {
    // A FIFO or a device in a state file's place would hold the reader for ever (or feed it
    // without end): opened without waiting, and read only when it is a regular file.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.no_follow ? O_NOFOLLOW : 0)));
    if (!file) fail("reading", path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail("reading", path, errno);
    // A folder can be opened for reading, so it has to be told apart here.
    if (S_ISDIR(st.st_mode)) fail("reading", path, EISDIR);
    if (!S_ISREG(st.st_mode)) fail("reading", path, EINVAL);
    if (how.own && st.st_uid != ::geteuid()) fail("reading", path, EPERM);
    // The bits are read and write for group and others: 0640 is refused, while 0600 and 0711 pass.
    if (how.private_only && (st.st_mode & 066) != 0) fail("reading", path, EPERM);
    // This spares reading a file already known to be too large. read_rest still counts for itself,
    // since some files, such as those under /proc, report a size of 0.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) fail("reading", path, EFBIG);
    return read_rest(file, path, max_bytes);
}

std::optional<fs::path> move_aside(const fs::path& path, std::string_view why) noexcept {
    try {
        // "<name>.bad", else "<name>.2.bad" and so on: a copy kept earlier is never replaced.
        int err = EEXIST;
        fs::path bad;
        // Only a name already taken leads to the next one; any other error ends the loop and is
        // logged below.
        for (int n = 1; n <= 1000 && err == EEXIST; ++n) {
            bad = path;
            bad += n == 1 ? std::string(".bad") : "." + std::to_string(n) + ".bad";
            err = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
            if (err == EINVAL) {  // a file system without the flag: a new link cannot replace either
                // The new name is made before the old one goes, so the content has a name
                // throughout.
                err = ::link(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
                if (err == 0) ::unlink(path.c_str());
            }
        }
        if (err != 0) {
            SPDLOG_WARN("{} cannot be read ({}) and could not be moved aside: {}", path.string(), why,
                        std::generic_category().message(err));
            return std::nullopt;
        }
        SPDLOG_WARN("{} cannot be read ({}); kept as {}", path.string(), why, bad.string());
        return bad;
    } catch (...) {
        return std::nullopt;
    }
}

void create_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("creating the folder", dir, ENOTDIR);
        // Only a folder owned by the effective user is narrowed, because chmod on someone else's
        // would normally fail; that folder is accepted with the mode it has.
        if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
            fail("protecting the folder", dir, errno);
        return;
    }
    // Missing parents get the usual permissions; only the last folder is made private.
    if (fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) fs::create_directories(parent);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int err = errno;
        // Something may have taken the name since the first stat. A folder is accepted; anything
        // else, such as a dangling link, is reported as ENOTDIR.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        fail("creating the folder", dir, err == EEXIST ? ENOTDIR : err);
    }
    // The mask may have narrowed it further; 0700 is what the owner needs.
    if (::chmod(dir.c_str(), 0700) != 0) fail("protecting the folder", dir, errno);
}

std::optional<std::chrono::system_clock::time_point> modified_no_follow(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<EntryTimes> entry_times(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return EntryTimes{S_ISDIR(st.st_mode), st.st_mtim.tv_sec, st.st_ctim.tv_sec};
}

std::optional<EntryOwner> entry_owner(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return EntryOwner{static_cast<std::uint32_t>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)};
}

namespace {

// Device and inode change when a file is replaced, as write_atomic does, while size and times show
// a change in place. The change time also moves when a program sets the modification time back.
FileStamp stamp_of(const struct stat& st) noexcept {
    // Joins both parts into one number: 1 s and 500 ns become 1000000500.
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept {
    struct stat st {};
    // Follows a symbolic link, so the stamp is that of the file it leads to, unlike the lstat
    // calls above.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

namespace {

// Linux keeps attributes that ordinary programs may set under the "user." prefix.
std::string note_key(std::string_view name) { return "user." + std::string(name); }

}  // namespace

bool set_note(const Fd& fd, std::string_view name, std::string_view value) noexcept {
    try {
        // Flags of 0 create the attribute or replace its value.
        return ::fsetxattr(fd.get(), note_key(name).c_str(), value.data(), value.size(), 0) == 0;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> note(const Fd& fd, std::string_view name, std::size_t max_bytes) noexcept {
    try {
        const auto key = note_key(name);
        // Linux keeps no note over 64 KiB. One more byte than allowed tells a note that is too
        // long from one that just fits.
        max_bytes = std::min<std::size_t>(max_bytes, 64 * 1024);
        std::string value(max_bytes + 1, '\0');
        auto n = ::fgetxattr(fd.get(), key.c_str(), value.data(), value.size());
        // With a limit of 10 the buffer holds 11 bytes: a note of 11 is read and refused by
        // length, and a longer one makes the call itself fail. A missing note gives none as well.
        if (n < 0 || static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        value.resize(static_cast<std::size_t>(n));
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

void drop_note(const Fd& fd, std::string_view name) noexcept {
    try {
        (void)::fremovexattr(fd.get(), note_key(name).c_str());
    } catch (...) {
    }
}

std::optional<FileStamp> file_stamp(const Fd& fd) noexcept {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // These errors mean that the kernel or file system cannot swap, so the caller gets false and
    // can choose another way; the rest are thrown.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    throw std::filesystem::filesystem_error("swapping", a, b, std::error_code(errno, std::generic_category()));
}


std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    // An existing `to` is left untouched and comes back as EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return {errno, std::generic_category()};
}

void copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, bool flush) {
    // Hides the namespace's `fail` and takes its code from errno, which is why errno is set by
    // hand for a source that is not a regular file.
    auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) fail("opening the source");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("reading the source");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fail("the source is not a regular file");
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out) fail("creating the copy");
    // The block starts only once this call has created the file, so the removal below cannot hit
    // one that was there before: O_EXCL has already thrown for that.
    try {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("reading the source");
            if (n == 0) break;
            // A write may take less than it was given. If 4096 of 65536 bytes go out, the next
            // turn starts at offset 4096 with 61440 left.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail("writing the copy");
                off += w;
            }
        }
        if (flush && ::fsync(out.get()) != 0) fail("writing the copy");
        if (out.close() != 0) fail("writing the copy");
    } catch (...) {
        out.reset();
        ::unlink(to.c_str());
        throw;
    }
}

// syncfs flushes the whole file system that holds `inside`, so one call covers many files written
// before it.
void flush_file_system(const std::filesystem::path& inside) {
    Fd fd(::open(inside.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "opening " + inside.string());
    if (::syncfs(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), "flushing " + inside.string());
}

// Writes into the target itself with no temporary file or rename, so unlike with write_atomic a
// reader can meet it partly filled. The flags passed hold no O_CREAT.
void write_reserved(const std::filesystem::path& target, std::string_view data) {
    auto fd = open_file(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    write_all(fd.get(), data, target);
    flush_to_disk(fd.get(), target);
}

// Answers by position: out[i] belongs to paths[i], whose pointer must not be null. Neighbouring
// paths with the same parent share one open folder, so only the last name is looked up for each.
std::vector<bool> exist_each(const std::vector<const std::filesystem::path*>& paths) noexcept {
    std::vector<bool> out(paths.size(), false);
    auto alone = [](const std::filesystem::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    try {
        // The folder last opened: a page of items mostly comes from a few folders, in runs.
        std::string folder;
        Fd dir;
        bool opened = false;
        int open_error = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& path = *paths[i];
            const auto& text = path.native();
            const auto slash = text.rfind('/');
            // Without a slash there is no parent to open, and after a trailing slash there is no
            // last name, so the whole path is checked.
            if (slash == std::string::npos || slash + 1 == text.size()) {
                out[i] = alone(path);
                continue;
            }
            // For "/etc" the slash is at 0 and the parent must be "/", not an empty string; for
            // "/srv/a" it is "/srv".
            std::string_view parent(text.data(), slash == 0 ? 1 : slash);
            if (!opened || parent != folder) {
                folder.assign(parent);
                // O_PATH needs no read permission on the folder, so names can be looked up in one
                // that cannot be listed.
                dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                open_error = dir ? 0 : errno;
                opened = true;
            }
            if (dir) {
                struct stat st{};
                // Flags of 0 follow links as stat does, so a dangling link counts as missing on
                // either route.
                out[i] = ::fstatat(dir.get(), text.c_str() + slash + 1, &st, 0) == 0;
            } else if (open_error == ENOENT || open_error == ENOTDIR || open_error == EACCES) {
                out[i] = false;  // nothing inside a folder that cannot be reached can be
            } else {
                // Other errors, such as running out of descriptors, say nothing about the item, so
                // it is checked by its full path.
                out[i] = alone(path);
            }
        }
    } catch (...) {
        // Starts over for every path by the route that needs no allocation.
        for (std::size_t i = 0; i < paths.size(); ++i) out[i] = alone(*paths[i]);
    }
    return out;
}

// Adds up file sizes depth first, with a stack of open folders whose top is the one being read.
// What cannot be opened or examined adds nothing, so the result can be lower than the true size. A
// file with several hard links counts once for each name found.
std::uint64_t tree_size(const std::filesystem::path& dir) noexcept {
    // One fstatat per entry, relative to its folder's descriptor, and none for folders whose
    // entries say what they are: a walk of paths stats each file twice and joins every name.
    constexpr std::size_t DEPTH = 256;
    constexpr int OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    struct Close {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::vector<std::unique_ptr<DIR, Close>> stack;
    auto enter = [&stack](int fd) {
        if (fd < 0) return;
        // On success the DIR owns the descriptor and closes it; on failure it is still ours to
        // close.
        if (DIR* d = ::fdopendir(fd)) stack.emplace_back(d);
        else ::close(fd);
    };
    enter(::open(dir.c_str(), OPEN & ~O_NOFOLLOW));  // the folder named may itself be a link
    std::uint64_t total = 0;
    while (!stack.empty()) {
        DIR* d = stack.back().get();
        const dirent* entry = ::readdir(d);
        if (!entry) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so an unknown one is examined here too
        // and may turn out to be a folder.
        if (!folder) {
            struct stat st{};
            if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // A link counts with its own size, not that of the file it points to.
            if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
            folder = S_ISDIR(st.st_mode);
        }
        // Each level keeps a descriptor open, so at most 256 are held at once; the content of
        // deeper folders is not counted.
        if (folder && stack.size() < DEPTH) enter(::openat(::dirfd(d), entry->d_name, OPEN));
    }
    return total;
}

}  // namespace platform
