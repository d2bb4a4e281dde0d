// The module's small helpers over the tool layer: a prepared command with its arguments,
// a run that must succeed within a time limit, and where its scratch entries go.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tools.hpp"

namespace ffmpeg::detail {

// A prepared command for the tool with `args` appended; throws the tool box's error.
[[nodiscard]] tools::Command command(const tools::Toolbox& toolbox, tools::Tool tool, std::vector<std::string> args);

// Standard output of a run that succeeded within `limit` (none: no limit). A failed run
// throws errors::Error with the last four lines of its standard error, as `tools::run_ok`
// does; a start failure or the limit throws the tool layer's FailureError.
[[nodiscard]] std::string run_ok(tools::Command command, std::stop_token stop,
                                 std::optional<std::chrono::seconds> limit);
// `tools::run_full` with an optional limit.
[[nodiscard]] tools::Ran run_full(tools::Command command, std::stop_token stop,
                                  std::optional<std::chrono::seconds> limit);

// The data folder's work/, where scratch entries go (created when missing). Throws
// errors::Error when the tool box knows no data folder: scratch never goes to a shared folder.
[[nodiscard]] std::filesystem::path work_dir(const tools::Toolbox& toolbox);

}  // namespace ffmpeg::detail
