// Running a trim.
#include <algorithm>
#include <charconv>

#include <sys/stat.h>

#include "core/tools/args.hpp"
#include "core/tools/tasks.hpp"
#include "core/media/ffmpeg/trim.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg/commands.hpp"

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
    // ffmpeg would write an empty clip, or none, and call it done.
    if (info.duration && *info.duration > 0 && opts.start >= *info.duration)
        throw errors::Error(i18n::fill("选的这一段在文件结尾之后：文件只有 {length}",
                                       {{"length", util::clock(*info.duration)}}));
    auto plan = trim_plan(info, opts, input);
    const bool replaces = plan.input.size() > 6;
    if (replaces) {
        std::error_code missing;
        if (!std::filesystem::exists(*opts.replace_audio, missing)) throw errors::Error(i18n::fill("找不到要换上的声音文件：{path}", {{"path", *opts.replace_audio}}));
    }
    auto out = out_path(input, dir, plan.suffix, plan.ext);
    std::error_code reserved_ec;
    if (!std::filesystem::exists(out, reserved_ec)) {
        // A FAT or NTFS drive takes no ":" in a name: the times are written with "." there.
        auto plain = plan.suffix;
        std::replace(plain.begin(), plain.end(), ':', '.');
        out = out_path(input, dir, plain, plan.ext);
    }
    tasks::Partial reserved(out);
    Job job{opts.end - opts.start, std::move(extra), &toolbox, std::nullopt};
    job.run(stop, plan.input, plan.output, out, progress);
    reserved.keep();
    return out;
}

std::optional<double> trim_start(std::stop_token stop, const tools::Toolbox& toolbox,
                                 const std::filesystem::path& input, const TrimOpts& opts) {
    // Closer than this, the difference is a frame or two and not worth a word.
    constexpr double NOTICEABLE = 0.1;
    try {
        if (!trim_plan(probe_fast(toolbox, input, stop), opts, input).copies_video || opts.start < NOTICEABLE)
            return std::nullopt;
        // Reading from "start" lands on the key frame before it, as the cut's own seek does;
        // with only key frames decoded, the first one printed is where the clip begins.
        auto cmd = detail::command(toolbox, tools::Tool::Ffprobe,
                                   {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                                    "frame=pts_time", "-of", "csv=p=0", "-read_intervals",
                                    fixed(opts.start, 3) + "%+2", file_arg(input)});
        const auto out = tools::run_ok(std::move(cmd), stop, std::chrono::seconds(PROBE_LIMIT_SECS));
        const auto line = out.substr(0, out.find('\n'));
        double at = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), at);
        if (ec != std::errc{} || !(at < opts.start - NOTICEABLE)) return std::nullopt;
        return std::max(0.0, at);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace ffmpeg
