// Opening a file below a folder without letting a symbolic link
// (or "..") lead out of it. Servers use this for every file named by a request or a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/io.hpp"
#include "core/platform/process.hpp"

namespace platform {

// Whether symbolic links below the root may be followed while they stay below it.
enum class Links : std::uint8_t { Inside, Refused };

// Opens `relative` (a relative path of plain components) for reading below `root`. Symbolic
// links are followed only while they stay below `root` (never with Links::Refused); a regular
// file is required, and opening a FIFO or a device never waits. Throws
// std::system_error (ENOENT, ELOOP, EXDEV, EISDIR ...) when it cannot be opened that way.
[[nodiscard]] Fd open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                              Links links = Links::Inside);

// The same, with the size the opening found, for callers that need it (no second look).
struct SizedFd {
    Fd fd;
    std::uint64_t size = 0;
};
[[nodiscard]] SizedFd open_beneath_sized(const std::filesystem::path& root, const std::filesystem::path& relative,
                                         Links links = Links::Inside);

// Opens `path` for reading, following symbolic links, without waiting on a FIFO or a device,
// and keeps it only when what was opened is a regular file: a check of the path before
// opening could be overtaken by a FIFO put in its place. Throws std::system_error.
[[nodiscard]] Fd open_regular(const std::filesystem::path& path);

// Creates `dir`, a folder below `base`, and each folder between them, refusing (std::system_error,
// ELOOP) a symbolic link in their place, so that a link planted in a folder others can write
// never redirects where we write and delete. Throws std::system_error.
void create_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& dir);

// Entries of one folder reached through the folder's own descriptor, so that a link put in
// the folder's place after it was opened changes nothing.
// The folder itself, never what a symbolic link in its place points to. Throws std::system_error.
[[nodiscard]] Fd open_folder(const std::filesystem::path& dir);
// A new file `name` in the folder, created exclusively with `mode`, never through a link.
// Throws std::system_error.
[[nodiscard]] Fd create_in(const Fd& dir, const std::string& name, unsigned mode);
// An existing entry for reading, never through a link, never waiting on a FIFO; an empty Fd
// when it cannot be opened so.
[[nodiscard]] Fd open_in(const Fd& dir, const std::string& name) noexcept;
// Whether `name` in the folder is still the open `file` (and not something put in its place).
[[nodiscard]] bool still_named(const Fd& dir, const std::string& name, const Fd& file) noexcept;
// Removes the entry `name` (not a folder); a missing one is no error.
void remove_in(const Fd& dir, const std::string& name) noexcept;
// Sets the permission bits of an open file or folder.
void set_mode(const Fd& fd, unsigned mode) noexcept;
// A new symbolic link `name` in the folder pointing at `target`; an existing entry of that name
// is refused (EEXIST). Throws std::system_error.
void link_in(const Fd& dir, const std::string& name, const std::string& target);

// Opens `relative` (plain components only) below `root` for writing, creating the folders on
// its way (0777 before the mask) and the file (0666 before the mask). No symbolic link is
// followed anywhere below `root` and nothing waits: a link, a FIFO or a device at the file or
// on its way is refused (ELOOP, ENOTDIR, EINVAL, ENXIO ...) before a byte is written. Without
// `append` the file is emptied once it is known to be a regular file. Throws std::system_error.
[[nodiscard]] Fd open_write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    bool append);

}  // namespace platform
