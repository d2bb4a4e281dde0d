// File-system facts that the standard library reads only through symbolic links, and the
// atomic swap, the non-replacing rename and the exclusive copy that it does not offer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

namespace platform {

// The modification time of the entry itself (a link is not followed); none when unreadable.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> modified_no_follow(
    const std::filesystem::path& path) noexcept;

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
// a link, with `from`'s permission bits. On failure nothing is left at `to`. Throws
// std::system_error.
void copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
