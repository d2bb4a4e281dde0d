// Reading and writing through a descriptor: opening, whole reads and writes across short
// counts and interruptions, positioned reads and writes, flushing, and files or folders made
// under a unique name. It needs nothing above the C library, so the remuxer's fuzz targets
// link it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/fd.hpp"

namespace platform {

// Opens `path` with `flags` (O_CLOEXEC is always added) and, for a file it creates, `mode`.
// Throws std::system_error naming the path.
[[nodiscard]] Fd open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// Writes every byte to the descriptor, across short writes and interruptions. Throws
// std::filesystem::filesystem_error naming `path`.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Writes every byte of `data` at `offset`, across short writes and interruptions, leaving the
// descriptor's position alone; a file grows as far as needed. Throws
// std::filesystem::filesystem_error naming `path`.
void write_at(const Fd& fd, std::uint64_t offset, std::string_view data, const std::filesystem::path& path);

// Reads `size` bytes into `out`, fewer only at the end of the file, across short reads and
// interruptions; answers how many. Throws std::filesystem::filesystem_error naming `path`.
[[nodiscard]] std::size_t read_full(int fd, char* out, std::size_t size, const std::filesystem::path& path);

// Appends the whole content of the file at `from` at the descriptor's position, copied inside
// the kernel where the two file systems allow it. Throws std::filesystem::filesystem_error
// naming the file that failed.
void append_file(int fd, const std::filesystem::path& from, const std::filesystem::path& path);

// The same at `offset`, leaving the descriptor's position alone. Throws std::system_error.
[[nodiscard]] std::size_t read_at(const Fd& fd, std::uint64_t offset, char* out, std::size_t size);
[[nodiscard]] std::string read_at(const Fd& fd, std::uint64_t offset, std::size_t size);

// A socket of `family` and `type`, close-on-exec from its first moment, so that a tool another
// thread starts meanwhile never inherits it. Throws std::system_error.
[[nodiscard]] Fd open_socket(int family, int type);

// Moves the descriptor's position to `offset`. Throws std::system_error.
void seek(const Fd& fd, std::uint64_t offset);

// The size of an open regular file. Throws std::system_error.
[[nodiscard]] std::uint64_t file_size(const Fd& fd);

// Flushes what was written to the disk; a file that cannot be flushed (a pipe) is no error.
// Throws std::system_error naming `path`.
void flush_to_disk(int fd, const std::filesystem::path& path);

// A new file "<prefix>XXXXXX<suffix>" (mode 0600) or folder "<prefix>XXXXXX" (mode 0700) in
// `dir` (created when missing), made exclusively under a unique name. Throws std::system_error.
[[nodiscard]] std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                                       std::string_view suffix = {});
[[nodiscard]] std::filesystem::path create_unique_dir(const std::filesystem::path& dir, std::string_view prefix);

// Creates the folder `dir` (mode 0700; missing parents with the usual mode) where nothing is:
// whatever lies at that name already, a link included, is refused (EEXIST), so nothing an
// earlier run left there is taken for this run's. Throws std::system_error.
void create_new_dir(const std::filesystem::path& dir);

}  // namespace platform
