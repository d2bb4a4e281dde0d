// State files on disk: written whole through a private temporary file and a rename, so a
// reader sees the old or the new file and never a torn one; read back with symbolic links
// refused where they hold secrets; moved aside when they cannot be read. Also private folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct WriteOptions {
    // The file holds secrets: mode 0600 whatever the file-creation mask says.
    bool secret = false;
};

// Replaces `target` with `data`: a uniquely named temporary file in the same folder, created
// exclusively, written, flushed to the disk and renamed over the target. Writers of files in
// one folder (threads of this process and other processes) take turns. Throws
// std::filesystem::filesystem_error carrying the operating system's error number; the target
// is then unchanged.
void write_atomic(const std::filesystem::path& target, std::string_view data, WriteOptions options = {});

// Deletes the temporary files that writes of `target` left when their process was killed before
// the rename. Takes the folder's write lock first, so a write in progress keeps its file.
void remove_write_leftovers(const std::filesystem::path& target) noexcept;

// The whole content of a file. With `secret`, a symbolic link is refused (ELOOP). Throws
// std::filesystem::filesystem_error (ENOENT for a missing file).
[[nodiscard]] std::string read_file(const std::filesystem::path& path, bool secret = false);

// Moves a state file that could not be read to "<name>.bad" beside it ("<name>.2.bad" and so
// on when that exists: an older copy is never replaced) and logs why, so that the defaults that replace it never erase it silently. Answers
// the new path, or none when the move failed (that is logged too).
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view why) noexcept;

// Creates `dir` with mode 0700 (missing parents with the usual mode). A folder that exists
// is no error; one of ours that others can read is narrowed to 0700. Throws
// std::filesystem::filesystem_error.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace platform
