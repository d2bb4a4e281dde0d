// The join decision, the concat list and the re-encoding filter graph; no process here.
#include <cmath>

#include <fmt/format.h>

#include "core/media/ffmpeg/join.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

// An empty list or a single probe has no neighbours and counts as compatible. Two missing values
// count as equal.
bool concat_compatible(const std::vector<Probe>& probes) noexcept {
    for (std::size_t i = 0; i + 1 < probes.size(); ++i) {
        const auto& a = probes[i];
        const auto& b = probes[i + 1];
        if (a.video_codec != b.video_codec || a.width != b.width || a.height != b.height) return false;
        // Once this check passes, a.fps being set means b.fps is too, so the next line may read
        // both. There 29.97 and 29.976 agree, while 23.976 and 24 do not.
        if (a.fps.has_value() != b.fps.has_value()) return false;
        if (a.fps && !(std::fabs(*a.fps - *b.fps) < 0.01)) return false;
        if (a.has_audio != b.has_audio || a.audio_codec != b.audio_codec || a.sample_rate != b.sample_rate ||
            a.channels != b.channels || a.encoder != b.encoder)
            return false;
    }
    return true;
}

std::string concat_list(const std::vector<std::filesystem::path>& inputs) {
    std::string out;
    for (const auto& input : inputs) {
        const auto path = file_arg(input);
        if (path.find_first_of("\r\n") != std::string::npos)
            throw errors::Error(i18n::fill("「{name}」的名字里有换行，没法拼接",
                                           {{"name", input.filename().string()}}));
        out += "file '";
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's.mp4 becomes 'it'\''s.mp4'.
        for (char c : path) {
            if (c == '\'') out += "'\\''";
            else out.push_back(c);
        }
        out += "'\n";
    }
    return out;
}

// Needs at least one probe, in the order of the -i options.
Args concat_reencode_args(const std::vector<Probe>& probes) {
    const auto& first = probes.front();
    // Integer division rounds down to an even size, 1921 to 1920, because libx264 refuses odd
    // sizes with yuv420p.
    const std::uint32_t w = first.width.value_or(0) / 2 * 2;
    const std::uint32_t h = first.height ? *first.height / 2 * 2 : 720;
    // A missing rate, or one outside the range above 1 up to 120, falls back to 30.
    const double f = (first.fps && *first.fps > 1 && *first.fps <= 120) ? *first.fps : 30.0;
    // One input with sound is enough to give the joined file a sound track.
    bool sound = false;
    for (const auto& p : probes) sound = sound || p.has_audio;

    std::string graph;
    for (std::size_t j = 0; j < probes.size(); ++j) {
        // The concat filter needs equal frame sizes, so each picture is fitted into the first
        // one's size and centred on bars: 1440x1080 in 1920x1080 gets 240 pixels on each side.
        graph += fmt::format(
            "[{j}:v:0]scale={w}:{h}:force_original_aspect_ratio=decrease,pad={w}:{h}:(ow-iw)/2:(oh-ih)/2,"
            "setsar=1,fps={f:.3f},format=yuv420p[v{j}];",
            fmt::arg("j", j), fmt::arg("w", w), fmt::arg("h", h), fmt::arg("f", f));
        if (!sound) continue;
        if (probes[j].has_audio) {
            graph += fmt::format("[{0}:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a{0}];", j);
        } else {
            // With sound on, every segment must supply an audio stream, so a silent input gets
            // generated silence of its own length, at least 0.05 s, or 0.1 s when the length is
            // unknown.
            const double d = probes[j].duration ? std::max(*probes[j].duration, 0.05) : 0.1;
            graph += fmt::format(
                "anullsrc=r=48000:cl=stereo,atrim=duration={:.3f},aformat=sample_fmts=fltp:channel_layouts=stereo[a{}];",
                d, j);
        }
    }
    // The concat filter reads its pads segment by segment, video before audio: [v0][a0][v1][a1].
    for (std::size_t j = 0; j < probes.size(); ++j) {
        graph += fmt::format("[v{}]", j);
        if (sound) graph += fmt::format("[a{}]", j);
    }
    graph += sound ? fmt::format("concat=n={}:v=1:a=1[v][a]", probes.size())
                   : fmt::format("concat=n={}:v=1:a=0[v]", probes.size());

    Args out{"-filter_complex", graph, "-map", "[v]"};
    if (sound) out.insert(out.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "192k"});
    out.insert(out.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-movflags",
                           "+faststart"});
    return out;
}

}  // namespace ffmpeg
