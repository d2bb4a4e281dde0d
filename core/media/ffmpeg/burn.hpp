// Burning a subtitle file into a video's picture (a new H.264/AAC MP4 beside it), and the
// font family chosen for Korean, Japanese or Chinese text.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/media/ffmpeg/run.hpp"

namespace ffmpeg {

// The font family for text in Hangul, kana or Han script; none for other text.
[[nodiscard]] std::optional<std::string_view> cjk_font(std::string_view text) noexcept;

// The "subtitles" filter text for a subtitle file named `file` in ffmpeg's working folder,
// with a forced font family when given.
[[nodiscard]] std::string subtitles_filter(std::string_view file, std::optional<std::string_view> font);

// Draws the subtitle file ("srt", "vtt", "ass" or "ssa") into the video; returns the new file.
[[nodiscard]] std::filesystem::path burn_subtitles(std::stop_token stop, const tools::Toolbox& toolbox,
                                                   const std::filesystem::path& video,
                                                   const std::filesystem::path& subtitles,
                                                   const ProgressFn& progress);

}  // namespace ffmpeg
