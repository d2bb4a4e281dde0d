// Running a trim.
#include <sys/stat.h>

#include "core/tools/args.hpp"
#include "core/tools/tasks.hpp"
#include "core/media/ffmpeg/trim.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

std::filesystem::path trim(std::stop_token stop, const tools::Toolbox& toolbox, const std::filesystem::path& input,
                           const TrimOpts& opts, const std::optional<std::filesystem::path>& dir, Args extra,
                           const ProgressFn& progress) {
    if (!(opts.end > opts.start)) throw errors::Error(i18n::text("结束时间要晚于开始时间"));
    // Past the largest time ffmpeg is handed, the cut would be named after that time while
    // ffmpeg cuts something else; no media is that long.
    if (opts.end > MAX_TIME_SECS || opts.start > MAX_TIME_SECS)
        throw errors::Error(i18n::text("剪辑的时间超出了任何媒体的长度"));
    args::check_ffmpeg(extra);
    const auto info = probe(toolbox, input, stop);
    auto plan = trim_plan(info, opts, input);
    const bool replaces = plan.input.size() > 6;
    if (replaces) {
        std::error_code missing;
        if (!std::filesystem::exists(*opts.replace_audio, missing)) throw errors::Error(i18n::fill("找不到要换上的声音文件：{path}", {{"path", *opts.replace_audio}}));
    }
    auto out = out_path(input, dir, plan.suffix, plan.ext);
    tasks::Partial reserved(out);
    Job job{opts.end - opts.start, std::move(extra), &toolbox, std::nullopt};
    job.run(stop, plan.input, plan.output, out, progress);
    reserved.keep();
    return out;
}

}  // namespace ffmpeg
