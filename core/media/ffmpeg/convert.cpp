// Converting one media file to a target format.
#include <fmt/format.h>

#include "core/media/ffmpeg/convert.hpp"
#include "core/tools/args.hpp"
#include "core/tools/tasks.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

// Starts from the target's own options, replaces them with a stream copy when nothing asks for a
// change, and then adds scaling if the height limit calls for it.
ConvertPlan convert_plan(const Probe& probe, std::string_view format, const ConvertOpts& opts, bool has_extra) {
    auto t = target_with(format, opts.level);
    ConvertPlan plan{t.ext, std::move(t.options)};
    const auto& ext = plan.ext;
    // A height limit rules out the copy even when the picture is already small enough; extra
    // arguments and a non-standard level do so too.
    if (can_remux(probe, format) && !has_extra && !opts.height_limit && opts.level == Level::Standard) {
        plan.options = {"-c", "copy"};
        if (ext == "mp4" || ext == "mov") plan.options.insert(plan.options.end(), {"-movflags", "+faststart"});
    }
    if (opts.height_limit) {
        const auto limit = *opts.height_limit;
        // An unknown height counts as too tall. With a limit of 720, a 1080 picture is scaled and
        // a 720 one keeps its size.
        const bool needs = !probe.height || *probe.height > limit;
        // An mkv target joins the list at the other levels; at the standard level it takes the
        // branch below. For extensions outside both branches the limit changes nothing.
        const bool scalable = ext == "mp4" || ext == "mov" || ext == "webm" || (ext == "mkv" && opts.level != Level::Standard);
        if (needs && scalable) {
            // The -2 makes ffmpeg derive an even width that keeps the aspect ratio: 1920x1080 with
            // a limit of 720 becomes 1280x720.
            plan.options.insert(plan.options.end(), {"-vf", fmt::format("scale=-2:{}", limit)});
        } else if (needs && ext == "mkv") {
            // The Matroska target copies streams, which cannot be scaled: a limit that has to
            // shrink the picture re-encodes it at the standard H.264 settings instead.
            plan.options = {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-b:a", "192k", "-vf", fmt::format("scale=-2:{}", limit)};
        }
    }
    return plan;
}

std::filesystem::path convert_out_path(const std::filesystem::path& input, std::string_view format,
                                       const std::optional<std::filesystem::path>& dir) {
    const auto ext = target(format).ext;
    std::string suffix;
    // The suffix tells the result from its source when the extension stays the same, even if the
    // result goes to another folder.
    if (ext_lower(input) == ext) suffix = " " + i18n::text("(转换)§转换出来的文件名后缀：「视频 (转换).mp4」");
    return out_path(input, dir, suffix, ext);
}

std::filesystem::path convert_with(std::stop_token stop, Args extra, const tools::Toolbox& toolbox,
                                   const std::filesystem::path& input, std::string_view format,
                                   const ConvertOpts& opts, const ProgressFn& progress,
                                   const std::optional<std::filesystem::path>& dir) {
    // The caller's arguments are checked before the probe runs and before an output name is
    // reserved.
    args::check_ffmpeg(extra);
    const auto info = probe(toolbox, input, stop);
    // Whether extra is empty has to be read here, because the job below takes it by move.
    auto plan = convert_plan(info, format, opts, !extra.empty());
    auto out = convert_out_path(input, format, dir);
    tasks::Partial reserved(out);
    Job job{info.duration, std::move(extra), &toolbox, std::nullopt};
    job.run(stop, {"-i", file_arg(input)}, plan.options, out, progress);
    // An exception from the run skips this, so a failed conversion does not keep its reserved
    // output.
    reserved.keep();
    return out;
}

std::filesystem::path convert(std::stop_token stop, Args extra, const tools::Toolbox& toolbox,
                              const std::filesystem::path& input, std::string_view format,
                              const ProgressFn& progress, const std::optional<std::filesystem::path>& dir) {
    return convert_with(stop, std::move(extra), toolbox, input, format, ConvertOpts{}, progress, dir);
}

}  // namespace ffmpeg
