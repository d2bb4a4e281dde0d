/*
 * Lists the hardware H.264 encoders worth trying and rewrites a libx264 argument list for one of
 * them. The rewrite finds the libx264 pair, translates its quality value to the scale of the
 * chosen encoder, and swaps in a block of matching options while copying the others. A candidate
 * is just a guess until a trial encode with the rewritten arguments succeeds, which probe_hw takes
 * care of.
 */
#include "core/media/ffmpeg/encoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

namespace ffmpeg {

namespace {

// A "-crf" value as an unsigned 32-bit decimal; one leading "+" allowed.
std::optional<std::uint32_t> parse_crf(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A second sign after the stripped "+" is refused, so "+20" reads as 20 and "++20" as no
    // value.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "20.5" gives no value, and the caller falls back to 20.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<Hw> Hw::candidates() {
    std::vector<Hw> out;
    // VA-API needs a render node; the first one in name order is the machine's main GPU.
    std::error_code ec;
    std::vector<std::string> nodes;
    // With the error code, a missing /dev/dri gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
    }
    // Directory order is unspecified, so sorting makes the choice of node repeatable.
    std::sort(nodes.begin(), nodes.end());
    if (!nodes.empty()) out.push_back(Hw{Kind::Vaapi, nodes.front()});
    out.push_back(Hw{Kind::Nvenc, {}});
    out.push_back(Hw{Kind::Qsv, {}});
    return out;
}

std::string_view Hw::encoder() const noexcept {
    switch (kind) {
        case Kind::VideoToolbox: return "h264_videotoolbox";
        case Kind::Nvenc: return "h264_nvenc";
        case Kind::Qsv: return "h264_qsv";
        case Kind::Amf: return "h264_amf";
        case Kind::Vaapi: return "h264_vaapi";
    }
    return "";
}

bool uses_x264(const Args& args) noexcept {
    // Comparing i + 1 keeps the bound right for an empty list, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-c:v" && args[i + 1] == "libx264") return true;
    return false;
}

std::optional<std::pair<Args, Args>> hw_args(const Hw& hw, const Args& input, const Args& output) {
    if (output.size() < 2) return std::nullopt;
    // The list's size stands for "not found"; a real position is smaller.
    std::size_t p = output.size();
    for (std::size_t i = 0; i + 1 < output.size(); ++i) {
        if (output[i] == "-c:v" && output[i + 1] == "libx264") {
            p = i;
            break;
        }
    }
    if (p == output.size()) return std::nullopt;

    std::uint32_t crf = 20;
    for (std::size_t i = 0; i + 1 < output.size(); ++i) {
        if (output[i] == "-crf") {
            crf = parse_crf(output[i + 1]).value_or(20);
            break;
        }
    }
    // With an explicit bitrate the quality options are left out below, so the two do not compete.
    const bool bitrate = std::find(output.begin(), output.end(), "-b:v") != output.end();
    // Widened to 64 bits because a parsed value near the 32-bit limit would wrap. A crf of 20
    // gives n = 23 and m = 21.
    const auto n = std::to_string(std::uint64_t{crf} + 3);
    const auto m = std::to_string(std::uint64_t{crf} + 1);

    Args block;
    using K = Hw::Kind;
    switch (hw.kind) {
        case K::VideoToolbox: {
            // This scale runs the other way, higher being better: crf 20 gives 65, crf 28 gives
            // 45, and crf 0 gives 115, which is clamped to 100.
            double q = 65.0 + (20.0 - static_cast<double>(crf)) * 2.5;
            q = std::clamp(q, 1.0, 100.0);
            block = {"-c:v", "h264_videotoolbox"};
            if (!bitrate) block.insert(block.end(), {"-q:v", std::to_string(static_cast<int>(std::trunc(q)))});
            block.insert(block.end(), {"-pix_fmt", "yuv420p"});
            break;
        }
        case K::Nvenc:
            block = {"-c:v", "h264_nvenc", "-preset", "p5"};
            if (!bitrate) block.insert(block.end(), {"-rc", "vbr", "-cq", n, "-b:v", "0"});
            block.insert(block.end(), {"-pix_fmt", "yuv420p"});
            break;
        case K::Qsv:
            block = {"-c:v", "h264_qsv", "-preset", "medium"};
            if (!bitrate) block.insert(block.end(), {"-global_quality", n});
            block.insert(block.end(), {"-pix_fmt", "nv12"});
            break;
        case K::Amf:
            block = {"-c:v", "h264_amf", "-quality", "balanced"};
            if (!bitrate) block.insert(block.end(), {"-rc", "cqp", "-qp_i", m, "-qp_p", n});
            block.insert(block.end(), {"-pix_fmt", "yuv420p"});
            break;
        // No pixel format is set here, since the filter added further down converts the frames and
        // uploads them to the GPU.
        case K::Vaapi:
            block = {"-c:v", "h264_vaapi"};
            if (!bitrate) block.insert(block.end(), {"-rc_mode", "CQP", "-qp", n});
            break;
    }

    Args out;
    for (std::size_t i = 0; i < output.size();) {
        if (i == p) {
            out.insert(out.end(), block.begin(), block.end());
            i += 2;
            continue;
        }
        const auto& a = output[i];
        // These belong to libx264 and go together with their values; the block carries its own
        // replacements where it needs them.
        if ((a == "-crf" || a == "-pix_fmt" || a == "-preset") && i + 1 < output.size()) {
            i += 2;
            continue;
        }
        out.push_back(a);
        ++i;
    }

    Args in = input;
    if (hw.kind == K::Vaapi) {
        // The upload step is added through "-vf", which cannot be combined with a complex filter
        // graph on the same stream, so the job stays with libx264.
        if (std::find(out.begin(), out.end(), "-filter_complex") != out.end()) return std::nullopt;
        auto vf = std::find(out.begin(), out.end(), "-vf");
        // The upload comes last so that existing filters still work on frames in main memory:
        // "scale=-2:720" becomes "scale=-2:720,format=nv12,hwupload".
        if (vf != out.end() && vf + 1 != out.end()) {
            *(vf + 1) += ",format=nv12,hwupload";
        } else {
            out.insert(out.end(), {"-vf", "format=nv12,hwupload"});
        }
        // The device option is global and goes in front of the input arguments.
        in.insert(in.begin(), {"-vaapi_device", hw.device});
    }
    return std::pair{std::move(in), std::move(out)};
}

}  // namespace ffmpeg
