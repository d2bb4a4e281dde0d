/*
 * Builds tool commands by appending arguments to the tool box's prepared command, and derives the
 * scratch folder's path from its data folder.
 */
#include "core/media/ffmpeg/commands.hpp"


namespace ffmpeg::detail {

namespace fs = std::filesystem;

tools::Command command(const tools::Toolbox& toolbox, tools::Tool tool, std::vector<std::string> args) {
    auto cmd = toolbox.command(tool);
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
}

fs::path work_dir(const tools::Toolbox& toolbox) {
    if (!toolbox.data_dir) throw errors::Error("no data folder for scratch files");
    return *toolbox.data_dir / "work";
}

}  // namespace ffmpeg::detail
