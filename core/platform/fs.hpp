// File-system facts that the standard library reads only through symbolic links.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace platform {

// The modification time of the entry itself (a link is not followed); none when unreadable.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> modified_no_follow(
    const std::filesystem::path& path) noexcept;

}  // namespace platform
