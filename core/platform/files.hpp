// State files on disk: written whole through a private temporary file and a rename, so a
// reader sees the old or the new file and never a torn one; read back with symbolic links
// refused where they hold secrets; moved aside when they cannot be read. Also private folders,
// and the file-system facts, the atomic swap, the non-replacing rename and the exclusive copy
// that the standard library does not offer.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include "core/platform/fd.hpp"
#include "core/platform/io.hpp"

namespace platform {

struct WriteOptions {
    // The file holds secrets: mode 0600 whatever the file-creation mask says.
    bool secret = false;
    // Exact permission bits for the new file, set before it takes the target's place (a script
    // that must be executable, a file that keeps the bits of the one it replaces).
    std::optional<unsigned> mode;
};

// Fills a file that the caller has just created exclusively to reserve its name (an output
// name chosen beside the user's files): truncated, written and flushed in place, so that no
// temporary name longer than the reserved one is needed. A symbolic link in its place is
// refused. Throws std::system_error.
void write_reserved(const std::filesystem::path& target, std::string_view data);

// Replaces `target` with `data`: a uniquely named temporary file in the same folder, created
// exclusively, written, flushed to the disk and renamed over the target. Writers of files in
// one folder (threads of this process and other processes) take turns. Throws
// std::filesystem::filesystem_error carrying the operating system's error number; the target
// is then unchanged.
void write_atomic(const std::filesystem::path& target, std::string_view data, WriteOptions options = {});

// Deletes the temporary files that writes of `target` left when their process was killed before
// the rename. Takes the folder's write lock first, so a write in progress keeps its file.
void remove_write_leftovers(const std::filesystem::path& target) noexcept;

struct RegularRead {
    // A symbolic link in the file's place is refused (ELOOP) rather than followed.
    bool no_follow = false;
    // The file must belong to this process's user (EPERM otherwise): what another user could
    // have put there is not taken for ours.
    bool own = false;
    // Neither group nor others may read or write it (EPERM otherwise): a secret that others
    // could read or plant is not taken for ours.
    bool private_only = false;
};

// The whole content of a regular file (a link to one is followed unless `how` says otherwise)
// of at most `max_bytes`: the one way a state file is read, so that a huge or sparse file in
// its place is refused from its size before a byte is read, whatever the reader. Opening never waits on a FIFO or a device. Throws
// std::filesystem::filesystem_error: EISDIR for a folder, EINVAL for anything else that is not
// a regular file, EFBIG when it is larger.
[[nodiscard]] std::string read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                       RegularRead how = {});

// Moves a state file that could not be read to "<name>.bad" beside it ("<name>.2.bad" and so
// on when that exists: an older copy is never replaced) and logs why, so that the defaults that replace it never erase it silently. Answers
// the new path, or none when the move failed (that is logged too).
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view why) noexcept;

// Creates `dir` with mode 0700 (missing parents with the usual mode). A folder that exists
// is no error; one of ours that others can read is narrowed to 0700. Throws
// std::filesystem::filesystem_error.
void create_private_dir(const std::filesystem::path& dir);

// The modification time of the entry itself (a link is not followed); none when unreadable.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> modified_no_follow(
    const std::filesystem::path& path) noexcept;

// Whether the system reports metadata for each path (links followed), as `exists` would
// answer for each alone; the paths of one folder are looked up by name in that folder, opened
// once, which spares walking the whole path again for every file. Never throws.
[[nodiscard]] std::vector<bool> exist_each(const std::vector<const std::filesystem::path*>& paths) noexcept;

// The entry itself (a link is not followed): its kind and its modification and change times in
// whole seconds; none when it cannot be read.
struct EntryTimes {
    bool is_dir = false;
    std::int64_t modified_s = 0;
    std::int64_t changed_s = 0;
};
[[nodiscard]] std::optional<EntryTimes> entry_times(const std::filesystem::path& path) noexcept;

// The owner and permission bits of the entry itself (a link is not followed); none when it
// cannot be read.
struct EntryOwner {
    std::uint32_t uid = 0;
    unsigned mode = 0;
};
[[nodiscard]] std::optional<EntryOwner> entry_owner(const std::filesystem::path& path) noexcept;

// What tells one content of a file from another at the same path (links followed): its
// device, inode, size, and modification and change times in nanoseconds. A file replaced or
// rewritten in place gets another stamp. None when it cannot be read.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    auto operator<=>(const FileStamp&) const = default;
};
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept;
// The same for a file already open.
[[nodiscard]] std::optional<FileStamp> file_stamp(const Fd& fd) noexcept;

// A short note kept with an open file itself (a user extended attribute named "user." +
// `name`), so that it goes with the file and with nothing else: removed with the file, never
// left beside it. False where the file system keeps no such notes.
[[nodiscard]] bool set_note(const Fd& fd, std::string_view name, std::string_view value) noexcept;
// The note of that name; none when there is none, it cannot be read, or it is longer than
// `max_bytes`.
[[nodiscard]] std::optional<std::string> note(const Fd& fd, std::string_view name, std::size_t max_bytes) noexcept;
void drop_note(const Fd& fd, std::string_view name) noexcept;

// The bytes below a folder as a listing counts them: the sizes of its regular files and the
// lengths of its symbolic links (what they point to, never followed), folders entered to a
// depth of 256. What cannot be read is left out; 0 when the folder itself cannot be read.
[[nodiscard]] std::uint64_t tree_size(const std::filesystem::path& dir) noexcept;

// Swaps two existing entries of one file system in one step, so a reader finds one or the
// other under each name and never neither. Answers false, changing nothing, when the file
// system cannot swap; throws std::filesystem::filesystem_error for any other failure.
bool exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `from` to `to` only when nothing (not even a dangling link) is at `to`, in one
// step, so an entry appearing there meanwhile is never replaced. Answers the system's error:
// `std::errc::file_exists` when something is there, `std::errc::cross_device_link` across
// file systems.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) noexcept;

// Copies the regular file `from` into a new file `to`, created exclusively and never through
// a link, with `from`'s permission bits. On failure nothing is left at `to`. The copy is on the
// disk when this returns, unless `flush` is false: a caller copying many files then makes them
// all durable at once with `flush_file_system`. Throws std::system_error.
void copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, bool flush = true);

// Writes everything waiting for the file system that holds `inside` to its disk, and reports a
// write that failed there meanwhile: one flush for a whole tree of new files rather than one
// per file. Throws std::system_error.
void flush_file_system(const std::filesystem::path& inside);

}  // namespace platform
