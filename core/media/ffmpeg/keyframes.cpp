// Key frames: the scan pass, the choice of times and the extraction.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/media/ffmpeg/frames.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/text.hpp"
#include "core/base/logging.hpp"

namespace ffmpeg {

namespace {

// Accepts a number only if it fills the whole trimmed text, so "1.5s" gives nothing. The plus sign
// is removed first because std::from_chars rejects it.
std::optional<double> parse_number(std::string_view text) {
    text = text::trim_ascii(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The limits themselves are refused. A frame without a measurement keeps its default of 128 and
// passes.
bool acceptable(double yavg) { return yavg > 16 && yavg < 240; }

}  // namespace

// Works line by line with the last frame as its state: a pts_time line opens a frame, and the
// score and brightness lines after it fill that frame in. Values that never come keep their
// defaults.
std::vector<ScanFrame> parse_scan(std::string_view text) {
    std::vector<ScanFrame> frames;
    for (auto line : text::lines(text)) {
        constexpr std::string_view PTS = "pts_time:";
        if (auto p = line.find(PTS); p != std::string_view::npos) {
            auto rest = line.substr(p + PTS.size());
            // When a line holds a second pts_time, only the text up to it belongs to the first.
            if (auto again = rest.find(PTS); again != std::string_view::npos) rest = rest.substr(0, again);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            auto token = rest.substr(0, rest.find_first_of(" \t"));
            if (auto t = parse_number(token)) frames.push_back(ScanFrame{*t, 0.0, 128.0});
            continue;
        }
        if (frames.empty()) continue;
        constexpr std::string_view SCENE = "lavfi.scene_score=";
        constexpr std::string_view YAVG = "lavfi.signalstats.YAVG=";
        if (line.starts_with(SCENE)) {
            if (auto v = parse_number(line.substr(SCENE.size()))) frames.back().scene = *v;
        } else if (line.starts_with(YAVG)) {
            if (auto v = parse_number(line.substr(YAVG.size()))) frames.back().yavg = *v;
        }
    }
    return frames;
}

// Splits the duration into n equal windows and returns one time for each, in order. The frames
// must be sorted by time.
std::vector<double> pick_times(const std::vector<ScanFrame>& frames, std::uint32_t n, double duration) {
    double d = duration;
    if (!(d > 0)) {
        if (frames.empty()) return {};
        // Without a duration, the end is taken as one scan step, 0.25 s at 4 frames per second,
        // after the last frame.
        d = frames.back().t + 0.25;
    }
    if (n == 0 || !(d > 0)) return {};
    // Stays 0.05 s short of the end, so that the later seek still has a frame to find.
    const double upper = std::max(d - 0.05, 0.0);
    std::vector<double> picks;
    for (std::uint32_t k = 1; k <= n; ++k) {
        const double lo = d * (k - 1) / n;
        const double hi = d * k / n;
        std::vector<const ScanFrame*> window;
        // Half-open windows put a frame on a border into one window only: with 60 s and n = 6, a
        // frame at 10 s belongs to the second.
        for (const auto& f : frames)
            if (lo <= f.t && f.t < hi) window.push_back(&f);
        const ScanFrame* cut = nullptr;
        // The >= lets the later of two equally strong cuts win.
        for (auto* f : window)
            if (f->scene >= 0.25 && (!cut || f->scene >= cut->scene)) cut = f;
        double pick;
        if (cut) {
            const double c = cut->t;
            // Aims half a second past the cut but stays inside the window and 0.1 s before the
            // next cut. A cut at 12 s gives 12.5, or 12.15 when another follows at 12.25.
            double limit = std::min(c + 0.5, hi - 0.05);
            // Looks through all frames, not just the window, because a cut right after the
            // window's end can still lower the limit.
            for (const auto& f : frames) {
                if (f.t > c && f.scene >= 0.25) {
                    limit = std::min(limit, f.t - 0.1);
                    break;
                }
            }
            // The limits can fall before the cut itself, for one in the last 0.05 s of its window;
            // the cut's own time is then used.
            pick = std::max(limit, c);
        } else {
            pick = (lo + hi) / 2;
        }
        if (!window.empty()) {
            const ScanFrame* nearest = nullptr;
            // The brightness at the chosen time is judged by the scanned frame closest to it. If
            // that one is too dark or too bright, the nearest acceptable frame of the window
            // replaces the choice; with none, the choice stands.
            for (auto* f : window)
                if (!nearest || std::fabs(f->t - pick) < std::fabs(nearest->t - pick)) nearest = f;
            if (!acceptable(nearest->yavg)) {
                const ScanFrame* good = nullptr;
                for (auto* f : window)
                    if (acceptable(f->yavg) && (!good || std::fabs(f->t - nearest->t) < std::fabs(good->t - nearest->t)))
                        good = f;
                if (good) pick = good->t;
            }
        }
        picks.push_back(std::clamp(pick, 0.0, upper));
    }
    return picks;
}

// For example 150 s gives 7.5, rounded to 8; 60 s gives 3, raised to 6; 600 s gives 30, cut to 12.
std::uint32_t auto_frames(std::optional<double> duration) noexcept {
    if (!duration || !(*duration > 0)) return 8;
    const double n = std::round(*duration / 20.0);
    return static_cast<std::uint32_t>(std::clamp(n, 6.0, 12.0));
}

// The select condition lets each frame through; it is there because evaluating scene attaches the
// score. signalstats adds the brightness, and metadata=print writes both to standard output, which
// parse_scan() reads.
std::vector<ScanFrame> scan(std::stop_token stop, const tools::Toolbox& toolbox, const std::filesystem::path& input) {
    auto cmd = detail::command(
        toolbox, tools::Tool::Ffmpeg,
        {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", file_arg(input), "-an", "-sn", "-dn", "-vf",
         "fps=4,scale=160:-2,format=yuv420p,select='gte(scene,0)',signalstats,metadata=print:file=-", "-f", "null", "-"});
    return parse_scan(tools::run_full(std::move(cmd), std::chrono::seconds(SCAN_LIMIT_SECS), stop).out);
}

std::vector<std::pair<double, std::filesystem::path>> keyframes(std::stop_token stop, const tools::Toolbox& toolbox,
                                                                const std::filesystem::path& input,
                                                                const std::filesystem::path& dir, std::uint32_t n,
                                                                std::optional<double> duration) {
    std::filesystem::create_directories(dir);
    // A failed scan is survivable: the list stays empty, and with a known duration pick_times()
    // falls back to the middle of each window. Only cancellation leaves at once.
    std::vector<ScanFrame> frames;
    try {
        frames = scan(stop, toolbox, input);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        SPDLOG_WARN("keyframes: scan failed: {}", e.what());
    }
    const bool known = duration && *duration > 0;
    if (frames.empty() && !known) return {};
    const auto times = pick_times(frames, n, known ? *duration : 0.0);
    std::vector<std::pair<double, std::filesystem::path>> out;
    for (std::size_t k = 0; k < times.size(); ++k) {
        // The number follows the window, not the count of successes, so a failed extraction leaves
        // a gap in the names.
        const auto path = dir / fmt::format("frame-{:02}.jpg", k + 1);
        // -ss before -i seeks in the input instead of decoding up to the time. The scale limits
        // the longer side to 1280 without enlarging: 1920x1080 becomes 1280x720, and 800x600
        // stays.
        auto cmd = detail::command(toolbox, tools::Tool::Ffmpeg,
                                   {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", fixed(times[k], 3),
                                    "-i", file_arg(input), "-frames:v", "1", "-vf",
                                    "scale='if(gte(iw,ih),min(1280,iw),-2)':'if(gte(iw,ih),-2,min(1280,ih))'", "-q:v",
                                    "3", file_arg(path)});
        // A failure or timeout costs only this frame, whereas cancellation must end the whole loop
        // and so is caught first.
        try {
            (void)tools::run_ok(std::move(cmd), stop, std::chrono::seconds(FRAME_LIMIT_SECS));
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            continue;
        }
        std::error_code ec;
        // ffmpeg can succeed without writing a picture. For a missing file file_size returns a
        // huge value, not 0, so the error code has to be checked as well.
        if (std::filesystem::file_size(path, ec) > 0 && !ec) out.emplace_back(times[k], path);
    }
    return out;
}

}  // namespace ffmpeg
