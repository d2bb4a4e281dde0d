// Cutting a time range out of a media file: the options record, the argument plan (stream
// copy, or a precise H.264 re-encode), the time labels of the new file's name, and the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/json.hpp"

namespace ffmpeg {

// The options of one trim, read from JSON with snake_case keys (or an array in this order).
struct TrimOpts {
    double start = 0;
    double end = 0;
    bool mute = false;
    bool precise = false;
    std::optional<std::uint32_t> scale_height;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<std::string> replace_audio;
};

// Throws json::DataError naming the bad key.
[[nodiscard]] TrimOpts read_trim_opts(const json::Reader& reader);

// "1:05.3" for 65.25 s: minutes:seconds (hours first from one hour on), a point and tenths.
[[nodiscard]] std::string trim_label(double seconds) noexcept;

// What a trim of a probed input will run.
struct TrimPlan {
    std::string ext;     // output extension
    std::string suffix;  // " {start label}–{end label}"
    bool copies_video = false;  // the picture is copied, so the cut starts at a key frame
    Args input;
    Args output;
};
[[nodiscard]] TrimPlan trim_plan(const Probe& probe, const TrimOpts& opts, const std::filesystem::path& input);

// Cuts [start, end) into a new file beside the input or in `dir`. A range that begins at or
// after the file's end is refused.
[[nodiscard]] std::filesystem::path trim(std::stop_token stop, const tools::Toolbox& toolbox,
                                         const std::filesystem::path& input, const TrimOpts& opts,
                                         const std::optional<std::filesystem::path>& dir, Args extra,
                                         const ProgressFn& progress);

// Where a cut of the input really begins: when it copies the picture, at the last key frame
// before "start", if that lies noticeably earlier; none otherwise, and when it cannot be told.
[[nodiscard]] std::optional<double> trim_start(std::stop_token stop, const tools::Toolbox& toolbox,
                                               const std::filesystem::path& input, const TrimOpts& opts);

}  // namespace ffmpeg
