// The process-wide encoder choice per ffmpeg program, and the failure count that turns
// hardware encoding off.
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/media/ffmpeg/encoder.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace ffmpeg {

namespace fs = std::filesystem;

namespace {

// HW_FOUND: the decided choice per ffmpeg path.
std::mutex found_mutex;
// A path without an entry is undecided; an entry holding no value is a decision for libx264.
std::map<fs::path, std::optional<Hw>> HW_FOUND;

// HW_FAILS: hardware failures in a row per ffmpeg path.
std::mutex fails_mutex;
std::map<fs::path, std::uint32_t> HW_FAILS;

// HW_PROBING: held for a whole probe; waiters wake on their own stop request too.
std::mutex probing_mutex;
std::condition_variable_any probing_cv;
// Guarded by probing_mutex. A flag instead of a held lock lets waiters sleep on the condition
// variable and leave on a stop request.
bool probing = false;

// Turns a failed tool lookup into no value, so callers can skip hardware without handling errors.
std::optional<fs::path> ffmpeg_path(const tools::Toolbox& toolbox) noexcept {
    try {
        return toolbox.path(tools::Tool::Ffmpeg);
    } catch (...) {
        return std::nullopt;
    }
}

// The outer optional says whether a decision exists, the inner one which encoder it names.
std::optional<std::optional<Hw>> lookup(const fs::path& path) {
    std::lock_guard lock(found_mutex);
    auto it = HW_FOUND.find(path);
    if (it == HW_FOUND.end()) return std::nullopt;
    return it->second;
}

// Compares whole space-separated words, so a longer encoder name that contains this one does not
// count as a match.
bool whole_word(std::string_view listing, std::string_view word) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < listing.size()) {
        while (i < listing.size() && space(listing[i])) ++i;
        auto start = i;
        while (i < listing.size() && !space(listing[i])) ++i;
        if (i > start && listing.substr(start, i - start) == word) return true;
    }
    return false;
}

}  // namespace

// Asks ffmpeg for its encoder list, then runs a short trial for each candidate listed there,
// because a listed encoder may still lack its hardware or driver. Cancellation is passed on; other
// errors while running ffmpeg count as a failed listing or trial.
std::optional<Hw> probe_hw(const tools::Toolbox& toolbox, std::stop_token stop) {
    std::string listing;
    try {
        auto cmd = detail::command(toolbox, tools::Tool::Ffmpeg, {"-hide_banner", "-encoders"});
        listing = tools::run_full(std::move(cmd), std::nullopt, stop).out;
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
    for (const auto& hw : Hw::candidates()) {
        if (!whole_word(listing, hw.encoder())) continue;
        const Args input{"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=0.2"};
        // Written as a libx264 job so that the trial goes through the same hw_args rewrite as a
        // real one.
        const Args output{"-frames:v", "3", "-c:v", "libx264", "-crf", "20", "-pix_fmt", "yuv420p", "-f", "null"};
        auto lists = hw_args(hw, input, output);
        if (!lists) continue;
        Args args{"-hide_banner", "-nostdin", "-loglevel", "error"};
        args.insert(args.end(), lists->first.begin(), lists->first.end());
        args.insert(args.end(), lists->second.begin(), lists->second.end());
        // The output name is added after the rewrite, since hw_args may append a "-vf" that has to
        // precede it.
        args.push_back("-");
        try {
            auto ran = tools::run_full(detail::command(toolbox, tools::Tool::Ffmpeg, std::move(args)),
                                       std::chrono::seconds(15), stop);
            if (ran.ok) return hw;
            auto all = text::lines(ran.err);
            SPDLOG_INFO("{} 试编码没过：{}", hw.encoder(), all.empty() ? std::string_view{} : all.back());
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            SPDLOG_INFO("{} 试编码没跑起来或超时", hw.encoder());
        }
    }
    return std::nullopt;
}

// Answers from the cache when it can. Otherwise one caller at a time probes while the others wait,
// and the result is stored for later calls.
std::optional<Hw> video_encoder(const tools::Toolbox& toolbox, std::stop_token stop) {
    auto path = ffmpeg_path(toolbox);
    if (!path) return std::nullopt;
    if (auto known = lookup(*path)) return *known;

    std::unique_lock wait_lock(probing_mutex);
    // False means a stop request arrived while another probe was still running.
    if (!probing_cv.wait(wait_lock, stop, [] { return !probing; })) return std::nullopt;
    probing = true;
    wait_lock.unlock();
    // Clears the flag and wakes the waiters on every way out, exceptions included. The mutex was
    // unlocked above, so the destructor can take it again.
    struct Release {
        ~Release() {
            {
                std::lock_guard lock(probing_mutex);
                probing = false;
            }
            probing_cv.notify_all();
        }
    } release;

    // Looked up again because the probe this caller waited for may have settled the answer.
    if (auto known = lookup(*path)) return *known;
    std::optional<Hw> result;
    try {
        result = probe_hw(toolbox, stop);
    } catch (const errors::Cancelled&) {
        return std::nullopt;  // nothing cached: the next caller probes again
    }
    // A stop during the probe may have spoiled the trials, so the result is not stored.
    if (stop.stop_requested()) return std::nullopt;
    SPDLOG_INFO("显卡编码：{}", result ? std::string(result->encoder()) : std::string("没有能用的，用 libx264"));
    std::lock_guard lock(found_mutex);
    HW_FOUND[*path] = result;
    return result;
}

void hw_failed(const tools::Toolbox& toolbox) {
    auto path = ffmpeg_path(toolbox);
    if (!path) return;
    std::lock_guard fails(fails_mutex);
    // A first failure is just counted. The second without a success between them stores "no
    // hardware" over the earlier choice.
    auto count = ++HW_FAILS[*path];
    if (count < 2) return;
    SPDLOG_WARN("显卡编码连着失败 {} 次，这次打开 Klipso 不再用显卡", count);
    // Taken while fails_mutex is held; code that needs both must lock them in this order to avoid
    // a deadlock.
    std::lock_guard found(found_mutex);
    HW_FOUND[*path] = std::nullopt;
}

void hw_ok(const tools::Toolbox& toolbox) {
    auto path = ffmpeg_path(toolbox);
    if (!path) return;
    std::lock_guard fails(fails_mutex);
    // Resets the count but leaves the cached choice alone, so hardware that was turned off stays
    // off.
    HW_FAILS.erase(*path);
}

}  // namespace ffmpeg
