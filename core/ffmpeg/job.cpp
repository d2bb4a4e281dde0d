// Running one ffmpeg job: progress, the unfinished output, and the hardware retry.
#include <algorithm>

#include <fmt/format.h>

#include "core/ffmpeg/proc.hpp"
#include "core/ffmpeg/run.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"

namespace ffmpeg {

namespace {
constexpr double RUNNING_MAX = 0.999;
}

void Job::run_once(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
                   const ProgressFn& progress) const {
    auto argv = detail::command(*toolbox, tools::Tool::Ffmpeg);
    argv.insert(argv.end(), {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1"});
    // ffmpeg applies options to the next file named, so the output options and `extra` must stay
    // between the inputs and the output path.
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), output.begin(), output.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file_arg(out));

    // Without a positive duration there is nothing to divide by, so the only report is the final
    // 1. With 200 seconds expected, a time of 50 reports 0.25.
    const bool report = expected && *expected > 0;
    // Created before the run so that a cancel, a timeout or a failed exit removes the partial file
    // as the exception passes; only keep() spares it.
    detail::Unfinished unfinished(out);
    detail::Ran ran;
    try {
        ran = detail::run(argv, stop, std::nullopt, [&](std::string_view line) {
            auto secs = parse_progress_time(line);
            if (!secs || !report) return;
            // Held below 1 while ffmpeg runs: 1 means done, and the run may still fail.
            progress(std::clamp(*secs / *expected, 0.0, RUNNING_MAX));
        }, cwd);
    } catch (const detail::StartError& e) {
        unfinished.keep();  // nothing was started, so nothing of ours is at `out`
        auto raw = i18n::dynamic("启动外部工具失败：{tool}: {error}");
        if (auto p = raw.find("{tool}"); p != std::string::npos) raw.replace(p, 6, "ffmpeg");
        if (auto p = raw.find("{error}"); p != std::string::npos) raw.replace(p, 7, e.what());
        throw errors::FailureError(errors::Failure::make(errors::ErrorCode::Tool, i18n::text("启动 ffmpeg 失败"), raw));
    }
    if (!ran.ok) {
        // The sentence is derived first because the next line moves the error text away.
        auto msg = humanize(ran.err);
        throw RunFail(std::move(msg), std::move(ran.err));
    }
    unfinished.keep();
    progress(1.0);
}

void Job::run(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
              const ProgressFn& progress) const {
    // The hardware attempt needs an output that uses x264 and no `extra` arguments; otherwise the
    // job goes straight to the plain run below.
    if (toolbox->hw_encode && extra.empty() && uses_x264(output)) {
        if (auto hw = video_encoder(*toolbox, stop)) {
            if (auto lists = hw_args(*hw, input, output)) {
                try {
                    run_once(stop, lists->first, lists->second, out, progress);
                    hw_ok(*toolbox);
                    return;
                } catch (const detail::Cancelled&) {
                    throw;
                } catch (...) {
                    auto error = std::current_exception();
                    // Rethrown when a second run would be pointless or unwanted. Only a fault put
                    // down to the encoder leads to the retry, and only that marks the hardware as
                    // failed.
                    if (detail::quitting() || not_encoder_fault(error) || stop.stop_requested()) throw;
                    SPDLOG_WARN("显卡编码（{}）没成，换成 libx264 重来：{}", hw->encoder(), errors::full_text(error));
                    hw_failed(*toolbox);
                    SPDLOG_INFO("{}", i18n::text("换成普通编码重来"));
                    // The failed attempt may have reported up to 0.999, so a progress receiver
                    // must accept a value that goes backwards.
                    progress(0.0);
                }
            }
        }
    }
    run_once(stop, input, output, out, progress);
}

}  // namespace ffmpeg
