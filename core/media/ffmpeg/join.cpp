// Running a join.
#include <fstream>

#include "core/media/ffmpeg/join.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/tools/tasks.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

// Probes all inputs first, then either copies their streams through a list file or re-encodes them
// through a filter graph. Both ways reserve the output name before the job starts.
std::filesystem::path concat(std::stop_token stop, const tools::Toolbox& toolbox,
                             const std::vector<std::filesystem::path>& inputs,
                             const std::optional<std::filesystem::path>& dir, const ProgressFn& progress) {
    if (inputs.size() < 2) throw errors::Error(i18n::text("至少需要两段视频"));
    std::vector<Probe> probes;
    auto probed = probe_each(toolbox, inputs, stop);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Errors surface in input order, whichever probe failed. Since each input adds one probe
        // or throws, probes[i] keeps describing inputs[i].
        if (probed[i].error) std::rethrow_exception(probed[i].error);
        auto& p = *probed[i].probe;
        if (p.kind != "video" || !p.width)
            throw errors::Error(i18n::fill("「{name}」不是视频，只能拼接视频", {{"name", inputs[i].filename().string()}}));
        probes.push_back(std::move(p));
    }
    // An unknown duration counts as 0. If the total is 0, the job reports no fraction while it
    // runs, only the final 1.
    double expected = 0;
    for (const auto& p : probes) expected += p.duration.value_or(0);
    const auto suffix = " " + i18n::text("(拼接)§拼接出来的文件名后缀：「视频 (拼接).mp4」");
    Job job{expected, {}, &toolbox, std::nullopt};

    if (concat_compatible(probes)) {
        auto ext = ext_lower(inputs.front());
        if (ext.empty()) ext = "mp4";
        const auto list_text = concat_list(inputs);  // refuses line breaks before anything is written
        auto out = out_path(inputs.front(), dir, suffix, ext);
        // Removes the reserved file when anything below throws; keep() after a finished run is
        // what lets it stay.
        tasks::Partial reserved(out);
        auto list = tasks::Scratch::file(detail::work_dir(toolbox), "klipso-concat-", ".txt");
        {
            std::ofstream f(list.path(), std::ios::binary | std::ios::trunc);
            f << list_text;
            // Closing flushes the buffer, so a failed write shows in the stream state before
            // ffmpeg reads an incomplete list.
            f.close();
            if (!f) throw std::system_error(errno, std::generic_category(), list.path().string());
        }
        // "-map 0" takes the streams ffmpeg would otherwise leave out by picking one per type.
        Args output{"-map", "0", "-c", "copy"};
        if (ext == "mp4" || ext == "mov" || ext == "m4v") output.insert(output.end(), {"-movflags", "+faststart"});
        // "-safe 0" makes the concat demuxer accept absolute paths.
        job.run(stop, {"-f", "concat", "-safe", "0", "-i", file_arg(list.path())}, output, out, progress);
        reserved.keep();
        return out;
    }

    auto out = out_path(inputs.front(), dir, suffix, "mp4");
    tasks::Partial reserved(out);
    Args input;
    // The order of the -i options gives each input the index that the filter graph uses in [j:v:0]
    // and [j:a:0].
    for (const auto& in : inputs) input.insert(input.end(), {"-i", file_arg(in)});
    job.run(stop, input, concat_reencode_args(probes), out, progress);
    reserved.keep();
    return out;
}

}  // namespace ffmpeg
