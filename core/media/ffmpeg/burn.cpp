// Burning subtitles into a video.
#include <fstream>
#include <sstream>

#include "core/media/ffmpeg/burn.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/tools/tasks.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

// Neither argument is escaped, so both must be free of quotes. "sub.srt" with a font F gives
// subtitles='sub.srt':force_style='FontName=F'.
std::string subtitles_filter(std::string_view file, std::optional<std::string_view> font) {
    std::string filter = "subtitles='" + std::string(file) + "'";
    if (font) filter += ":force_style='FontName=" + std::string(*font) + "'";
    return filter;
}

std::filesystem::path burn_subtitles(std::stop_token stop, const tools::Toolbox& toolbox,
                                     const std::filesystem::path& video, const std::filesystem::path& subtitles,
                                     const ProgressFn& progress) {
    const auto ext = ext_lower(subtitles);
    if (ext != "srt" && ext != "vtt" && ext != "ass" && ext != "ssa")
        throw errors::Error(i18n::text("TXT 字幕没有时间轴，没法嵌进画面，换成 SRT 或 VTT"));
    // Tested before the probe and before an output name is reserved, so an ffmpeg without the
    // filter is reported early and in plain words.
    if (!has_filter(toolbox, "subtitles", stop))
        throw errors::Error(
            i18n::text("当前的 ffmpeg 不支持把字幕嵌进画面（缺少 libass），换一个完整版的 ffmpeg 后再试"));
    const auto info = probe(toolbox, video, stop);
    auto out = out_path(video, std::nullopt, " " + i18n::text("(字幕)§嵌了字幕的视频的文件名后缀：「视频 (字幕).mp4」"), "mp4");
    tasks::Partial reserved(out);

    // The copy lies in a private folder and ffmpeg runs there, so the filter names it by a
    // plain relative name: no path of the user's (quotes, colons) reaches the filter parser.
    const std::string name = "sub." + ext;
    // Optional so that the folder can be created inside the try and still live until the function
    // returns; ffmpeg reads the copy during the run.
    std::optional<tasks::Scratch> folder;
    try {
        folder.emplace(tasks::Scratch::folder(detail::work_dir(toolbox), "burn-"));
        std::filesystem::copy_file(subtitles, folder->path() / name, std::filesystem::copy_options::overwrite_existing);
    } catch (...) {
        // Covers both creating the folder and copying the file; the original error stays nested
        // inside.
        std::throw_with_nested(errors::Context(i18n::text("读取字幕文件失败")));
    }

    std::optional<std::string_view> font;
    // ASS and SSA files carry their own styles, which a forced font would override, so a font is
    // chosen for SRT and VTT alone.
    if (ext == "srt" || ext == "vtt") {
        std::ifstream f(folder->path() / name, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        // The result does not refer to the temporary string: cjk_font returns a platform font
        // constant.
        font = cjk_font(text.str());
    }
    const Args output{"-vf",     subtitles_filter(name, font), "-c:v", "libx264", "-crf",      "20",
                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
    Job job{info.duration, {}, &toolbox, folder->path()};
    job.run(stop, {"-i", file_arg(video)}, output, out, progress);
    // Reached when the run did not throw; after an error the reservation goes out of scope unkept.
    reserved.keep();
    return out;
}

}  // namespace ffmpeg
