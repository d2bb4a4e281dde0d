// Basic facts of an MP4 or QuickTime file (duration, codecs, picture size) read from its moov
// box, for when ffprobe cannot be used. Never fails: every problem answers none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/media/ffmpeg/probe.hpp"

namespace mp4 {

// The largest moov payload read into memory.
inline constexpr std::uint64_t MOOV_LIMIT = 64ull << 20;

[[nodiscard]] std::optional<ffmpeg::Probe> info(const std::filesystem::path& path) noexcept;
// The record from a moov payload already in memory.
[[nodiscard]] ffmpeg::Probe moov_info(std::string_view moov, const std::filesystem::path& path,
                                      std::uint64_t file_size) noexcept;

}  // namespace mp4
