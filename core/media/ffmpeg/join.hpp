// Joining videos into one file: by stream copy through the concat demuxer when the inputs
// agree, else by re-encoding every input through a concat filter graph at the first
// input's size and frame rate.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/run.hpp"

namespace ffmpeg {

// Whether neighbouring inputs agree in codecs, size, frame rate (within 0.01), sound layout
// and encoder tag, so that they can be joined by stream copy.
[[nodiscard]] bool concat_compatible(const std::vector<Probe>& probes) noexcept;

// The concat demuxer's list: "file '<path>'" per line, "'" written as '\''. Throws
// errors::Error for a path holding a line break, which the list format cannot carry.
[[nodiscard]] std::string concat_list(const std::vector<std::filesystem::path>& inputs);

// The re-encoding join's output side: filter graph, maps and encoder options.
[[nodiscard]] Args concat_reencode_args(const std::vector<Probe>& probes);

// Joins two or more videos in order into a new file in `dir` or beside the first input.
[[nodiscard]] std::filesystem::path concat(std::stop_token stop, const tools::Toolbox& toolbox,
                                           const std::vector<std::filesystem::path>& inputs,
                                           const std::optional<std::filesystem::path>& dir,
                                           const ProgressFn& progress);

}  // namespace ffmpeg
