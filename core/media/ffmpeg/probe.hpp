// What ffprobe says of a media file (kind, format label, duration, picture, codecs, rates,
// size, encoder tag, sound), the displayed picture size, and whether ffmpeg has a filter.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_fwd.hpp"
#include "core/media/ffmpeg_facts.hpp"

namespace tools {
class Toolbox;
}

namespace ffmpeg {

// Runs ffprobe on the file. Throws the tool box's error, a Context "读取文件信息失败" over the
// run's error (over "这个文件是空的", without a run, for a file of no bytes), or
// json::SyntaxError for output that is not JSON. Bounded by PROBE_LIMIT_SECS.
[[nodiscard]] Probe probe(const tools::Toolbox& toolbox, const std::filesystem::path& path,
                          std::stop_token stop = {});
// The same facts without starting ffprobe when the MP4 reader can tell every one of them
// exactly as ffprobe would (an ordinary MP4 or QuickTime file); else by `probe`.
[[nodiscard]] Probe probe_fast(const tools::Toolbox& toolbox, const std::filesystem::path& path,
                               std::stop_token stop = {});
// What `probe_fast` answered for one file, or what it threw.
struct Probed {
    std::optional<Probe> probe;
    std::exception_ptr error;
};
// `probe_fast` for several files at once: each distinct path once, the ffprobe runs side by
// side; answers follow the order of `paths`.
[[nodiscard]] std::vector<Probed> probe_each(const tools::Toolbox& toolbox,
                                             const std::vector<std::filesystem::path>& paths, std::stop_token stop = {});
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


// Time limit of a probe run, in seconds: a stalled ffprobe (a hung network mount) would
// otherwise hold its caller for ever.
inline constexpr int PROBE_LIMIT_SECS = 120;

}  // namespace ffmpeg
