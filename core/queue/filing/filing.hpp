// What the filing sources share: the library thumbnail of a new item and a file's length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/queue/queue.hpp"

namespace queue::filing {

// A thumbnail for a "video" or "image" item in the thumbnails folder, named by the millisecond
// with a free name reserved first (parallel imports in one millisecond each get their own);
// none for other kinds or when ffmpeg fails.
[[nodiscard]] std::optional<std::filesystem::path> make_thumb(const Core& core, const std::filesystem::path& file,
                                                              std::string_view kind, std::optional<double> duration,
                                                              std::stop_token stop) noexcept;
// The file's length; 0 when it cannot be read.
[[nodiscard]] std::uint64_t file_len(const std::filesystem::path& file) noexcept;

}  // namespace queue::filing
