// What ffprobe says of a media file (kind, format label, duration, picture, codecs, rates,
// size, encoder tag, sound), the displayed picture size, and whether ffmpeg has a filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"

namespace tools {
class Toolbox;
}

namespace ffmpeg {

// The facts the system keeps for a media file.
struct Probe {
    std::optional<double> duration;  // seconds; never set for an image
    std::string kind;                // "video", "audio", "image", else the extension's kind
    std::string format;              // the extension in upper case ("MP4")
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    std::optional<double> fps;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
    std::uint64_t size = 0;
    std::optional<std::string> encoder;
    bool has_audio = false;
};

// Runs ffprobe on the file. Throws the tool box's error, a Context "读取文件信息失败" over the
// run's error, or json::SyntaxError for output that is not JSON. Bounded by PROBE_LIMIT_SECS.
[[nodiscard]] Probe probe(const tools::Toolbox& toolbox, const std::filesystem::path& path,
                          std::stop_token stop = {});
// The record from a parsed ffprobe reply; the path serves only for its extension.
[[nodiscard]] Probe parse_probe(const json::Value& reply, const std::filesystem::path& path) noexcept;
// "30000/1001" -> 29.97; none for 0/0, negative or unreadable rates.
[[nodiscard]] std::optional<double> parse_rate(std::string_view text) noexcept;

// The first video stream's size as displayed (swapped for a quarter turn); none on any failure.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size(
    const tools::Toolbox& toolbox, const std::filesystem::path& path, std::stop_token stop = {});
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size_of(const json::Value& stream) noexcept;

// Whether ffmpeg lists the filter `name`; false on any failure.
[[nodiscard]] bool has_filter(const tools::Toolbox& toolbox, std::string_view name, std::stop_token stop = {});
// Whether a "-filters" listing names `name` in a line's second column.
[[nodiscard]] bool filter_listed(std::string_view listing, std::string_view name) noexcept;

// The extension of a file name after its last "." (none for "name" or ".hidden"), ASCII
// lower-cased; empty when there is none.
[[nodiscard]] std::string ext_lower(const std::filesystem::path& path);

// Time limit of a probe run, in seconds: a stalled ffprobe (a hung network mount) would
// otherwise hold its caller for ever.
inline constexpr int PROBE_LIMIT_SECS = 120;

}  // namespace ffmpeg
