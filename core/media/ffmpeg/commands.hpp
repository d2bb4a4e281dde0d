// The module's prepared commands: a tool of the tool box with its arguments, and the work folder
// where their scratch entries go.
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

// The data folder's work/, where scratch entries go (created when missing). Throws
// errors::Error when the tool box knows no data folder: scratch never goes to a shared folder.
[[nodiscard]] std::filesystem::path work_dir(const tools::Toolbox& toolbox);

}  // namespace ffmpeg::detail
