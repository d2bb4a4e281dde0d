// INTERIM: a stand-in for the tool box until the tool layer lands on main. It holds only
// what the ffmpeg module reads (program overrides, the hardware switch, the data folder);
// delete this file and `proc.*` when `tools::Toolbox` and `tools::spawn` arrive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tools {

enum class Tool { Ffmpeg, Ffprobe };

struct Toolbox {
    std::vector<std::pair<std::string, std::filesystem::path>> overrides;
    bool hw_encode = true;
    std::optional<std::filesystem::path> data_dir;

    // The override under the program name, else a search of PATH; throws the missing error.
    [[nodiscard]] std::filesystem::path path(Tool tool) const;
    [[nodiscard]] bool has(Tool tool) const;
};

}  // namespace tools
