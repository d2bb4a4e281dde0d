// Facts of an MP4 or QuickTime file read from its moov box, without starting ffprobe. Never
// fails: every problem answers none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/media/ffmpeg_facts.hpp"

namespace mp4 {

// The largest moov payload read into memory.
inline constexpr std::uint64_t MOOV_LIMIT = 64ull << 20;

// Basic facts (duration, codecs, picture size), for when ffprobe cannot be used.
[[nodiscard]] std::optional<ffmpeg::Probe> info(const std::filesystem::path& path) noexcept;
// Every fact ffprobe would give for the file (kind, duration, size, picture size, codecs, frame
// rate, sound rate and channels, encoder tag), equal to ffprobe's answer; none whenever the
// file holds anything that could make the two differ, so that the caller asks ffprobe.
[[nodiscard]] std::optional<ffmpeg::Probe> exact_info(const std::filesystem::path& path) noexcept;
// The record from a moov payload already in memory.
[[nodiscard]] ffmpeg::Probe moov_info(std::string_view moov, const std::filesystem::path& path,
                                      std::uint64_t file_size) noexcept;

}  // namespace mp4
