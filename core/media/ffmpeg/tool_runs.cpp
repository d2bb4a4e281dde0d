/*
 * Turns the module's argument lists into prepared tool commands and runs them, handing back either
 * the whole result or just the output of a run that succeeded.
 */
#include "core/media/ffmpeg/tool_runs.hpp"
#include "core/base/text.hpp"


namespace ffmpeg::detail {

namespace fs = std::filesystem;

tools::Command command(const tools::Toolbox& toolbox, tools::Tool tool, std::vector<std::string> args) {
    auto cmd = toolbox.command(tool);
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
}

tools::Ran run_full(tools::Command command, std::stop_token stop, std::optional<std::chrono::seconds> limit) {
    // Without a limit the largest duration stands in, so the tool layer gets one value in either
    // case.
    return tools::run_full(std::move(command), limit ? std::chrono::milliseconds(*limit) : std::chrono::milliseconds::max(),
                           stop);
}

std::string run_ok(tools::Command command, std::stop_token stop, std::optional<std::chrono::seconds> limit) {
    auto ran = run_full(std::move(command), stop, limit);
    if (ran.ok) return std::move(ran.out);
    auto all = text::lines(ran.err);
    std::string message;
    // With ten lines this starts at index 6; with four or fewer it starts at 0, because the
    // unsigned subtraction would wrap.
    for (std::size_t i = all.size() > 4 ? all.size() - 4 : 0; i < all.size(); ++i) {
        if (!message.empty()) message += '\n';
        message += all[i];
    }
    throw errors::Error(message);
}

fs::path work_dir(const tools::Toolbox& toolbox) {
    if (!toolbox.data_dir) throw errors::Error("no data folder for scratch files");
    return *toolbox.data_dir / "work";
}

}  // namespace ffmpeg::detail
