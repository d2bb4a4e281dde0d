// File-system facts that the standard library reads only through symbolic links, and the
// atomic swap of two paths that it does not offer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace platform {

// The modification time of the entry itself (a link is not followed); none when unreadable.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> modified_no_follow(
    const std::filesystem::path& path) noexcept;

// Swaps two existing entries of one file system in one step, so a reader finds one or the
// other under each name and never neither. Answers false, changing nothing, when the file
// system cannot swap; throws std::filesystem::filesystem_error for any other failure.
bool exchange(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform
