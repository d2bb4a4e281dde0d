// The output formats a conversion can produce (extension and ffmpeg options per quality
// level), the stream-copy test, and the conversion itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/run.hpp"

namespace ffmpeg {

// A conversion's quality level; any other value behaves as Small.
enum class Level : std::uint8_t { Standard = 0, High = 1, Small = 2 };

// An output format: extension without the dot, and the options between inputs and output.
struct Target {
    std::string ext;
    Args options;
};

// The format at the standard level; throws errors::Error "不支持的目标格式：{format}".
[[nodiscard]] Target target(std::string_view format);
// The same at a chosen level.
[[nodiscard]] Target target_with(std::string_view format, Level level);
// Whether the file's streams already suit "mp4", "mov", "mkv" or "webm" as named.
[[nodiscard]] bool can_remux(const Probe& probe, std::string_view format) noexcept;

struct ConvertOpts {
    std::optional<std::uint32_t> height_limit;  // largest output height; none keeps the size
    Level level = Level::Standard;
};

// The planned run of a conversion, before the output is named.
struct ConvertPlan {
    std::string ext;
    Args options;
};
// The conversion options for a probed input (stream copy, height limit applied).
[[nodiscard]] ConvertPlan convert_plan(const Probe& probe, std::string_view format, const ConvertOpts& opts,
                                       bool has_extra);

// Converts the input; the result lies in `dir` or beside the input and never replaces a file.
[[nodiscard]] std::filesystem::path convert_with(std::stop_token stop, Args extra, const tools::Toolbox& toolbox,
                                                 const std::filesystem::path& input, std::string_view format,
                                                 const ConvertOpts& opts, const ProgressFn& progress,
                                                 const std::optional<std::filesystem::path>& dir = std::nullopt);
[[nodiscard]] std::filesystem::path convert(std::stop_token stop, Args extra, const tools::Toolbox& toolbox,
                                            const std::filesystem::path& input, std::string_view format,
                                            const ProgressFn& progress,
                                            const std::optional<std::filesystem::path>& dir = std::nullopt);
// The (reserved) output path of a conversion: " (转换)" is added when the extension stays.
[[nodiscard]] std::filesystem::path convert_out_path(const std::filesystem::path& input, std::string_view format,
                                                     const std::optional<std::filesystem::path>& dir);

}  // namespace ffmpeg
