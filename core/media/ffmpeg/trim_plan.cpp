// Trim options, time labels and the argument plan; no process is started here.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/ffmpeg/trim.hpp"

namespace ffmpeg {

namespace {

std::optional<std::uint32_t> opt_u32(const json::Reader& r) {
    if (r.is_null()) return std::nullopt;
    return r.u32();
}

std::optional<std::string> opt_str(const json::Reader& r) {
    if (r.is_null()) return std::nullopt;
    return r.str();
}

// A width alone is not enough: a probe whose kind is "audio" counts as having no picture even when
// a width is set.
bool picture(const Probe& probe) { return probe.width && probe.kind != "audio"; }

}  // namespace

TrimOpts read_trim_opts(const json::Reader& reader) {
    TrimOpts o;
    if (reader.value().is_array()) {
        const auto n = reader.size();
        // A shorter array is fine, and the fields it leaves out keep their defaults; a longer one
        // is refused.
        if (n > 7) reader.fail(fmt::format("invalid length {}, expected struct TrimOpts with 7 elements", n));
        if (n > 0) o.start = reader.at(0).number();
        if (n > 1) o.end = reader.at(1).number();
        if (n > 2) o.mute = reader.at(2).boolean();
        if (n > 3) o.precise = reader.at(3).boolean();
        if (n > 4) o.scale_height = opt_u32(reader.at(4));
        if (n > 5) o.bitrate_kbps = opt_u32(reader.at(5));
        if (n > 6) o.replace_audio = opt_str(reader.at(6));
        return o;
    }
    reader.object("struct TrimOpts");
    if (auto v = reader.get("start")) o.start = v->number();
    if (auto v = reader.get("end")) o.end = v->number();
    if (auto v = reader.get("mute")) o.mute = v->boolean();
    if (auto v = reader.get("precise")) o.precise = v->boolean();
    if (auto v = reader.get("scale_height")) o.scale_height = opt_u32(*v);
    if (auto v = reader.get("bitrate_kbps")) o.bitrate_kbps = opt_u32(*v);
    if (auto v = reader.get("replace_audio")) o.replace_audio = opt_str(*v);
    return o;
}

std::string trim_label(double seconds) noexcept {
    // Held inside [0, MAX_TIME_SECS]: a huge or infinite time would overflow the counters.
    double t = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, MAX_TIME_SECS);
    // Rounding to whole tenths comes first so that a carry reaches the minutes: 59.96 s becomes
    // 600 tenths and reads "1:00", not "0:60".
    const auto tenths = static_cast<std::uint64_t>(std::round(t * 10.0));
    const auto secs = tenths / 10;
    const auto digit = tenths % 10;
    std::string label;
    if (tenths < 36000) label = fmt::format("{}:{:02}", tenths / 600, secs % 60);
    else label = fmt::format("{}:{:02}:{:02}", tenths / 36000, (secs / 60) % 60, secs % 60);
    if (digit != 0) label += fmt::format(".{}", digit);
    return label;
}

TrimPlan trim_plan(const Probe& probe, const TrimOpts& opts, const std::filesystem::path& input) {
    TrimPlan plan;
    const bool pic = picture(probe);
    auto in_ext = ext_lower(input);
    if (in_ext.empty()) in_ext = "mp4";
    // Replacement sound needs a picture to go with; for an input without one the option is
    // ignored.
    const bool replace = opts.replace_audio.has_value() && pic;
    const bool reencode = pic && (opts.precise || opts.scale_height || opts.bitrate_kbps);
    const bool mp4ish = in_ext == "mp4" || in_ext == "mov" || in_ext == "m4v" || in_ext == "mkv";
    // Re-encoded pictures and replaced sound stay in mp4, mov, m4v or mkv; any other input, such
    // as webm, becomes mp4. A plain copy keeps its extension.
    plan.ext = (reencode || replace) ? (mp4ish ? in_ext : "mp4") : in_ext;
    plan.suffix = fmt::format(" {}–{}", trim_label(opts.start), trim_label(opts.end));
    plan.copies_video = pic && !reencode;

    // The times stand before -i, so they apply to this input alone and replacement sound plays
    // from its own beginning. trim() takes more than these six arguments as the sign that
    // replacement sound is in use.
    plan.input = {"-ss", fixed(opts.start, 3), "-to", fixed(opts.end, 3), "-i", file_arg(input)};
    if (replace) plan.input.insert(plan.input.end(), {"-i", file_arg(*opts.replace_audio)});

    auto& out = plan.output;
    // apad adds silence without end after the new sound, and -shortest stops at the end of the
    // picture; without it the run would not finish.
    if (replace) out.insert(out.end(), {"-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-shortest"});
    if (reencode) {
        out.insert(out.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p"});
        // -2 lets ffmpeg work out an even width that keeps the proportions; yuv420p needs it even.
        if (opts.scale_height) out.insert(out.end(), {"-vf", fmt::format("scale=-2:{}", *opts.scale_height)});
        if (opts.bitrate_kbps) out.insert(out.end(), {"-b:v", fmt::format("{}k", *opts.bitrate_kbps)});
    } else if (pic) {
        out.insert(out.end(), {"-c:v", "copy"});
    }
    // Replacement sound wins over mute, since the input's own sound is already left out by the
    // mapping.
    if (opts.mute && !replace) out.emplace_back("-an");
    else if (replace || reencode) out.insert(out.end(), {"-c:a", "aac", "-b:a", "192k"});
    else out.insert(out.end(), {"-c:a", "copy"});
    // A copied picture can begin at a key frame before the cut and so have negative times; this
    // shifts them to start at zero.
    if (!reencode) out.insert(out.end(), {"-avoid_negative_ts", "make_zero"});
    if (plan.ext == "mp4" || plan.ext == "mov" || plan.ext == "m4v" || plan.ext == "m4a")
        out.insert(out.end(), {"-movflags", "+faststart"});
    return plan;
}

}  // namespace ffmpeg
