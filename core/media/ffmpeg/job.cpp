// Running one ffmpeg job: progress, the unfinished output, and the hardware retry.
#include <algorithm>
#include <system_error>

#include <sys/wait.h>

#include "core/media/ffmpeg/run.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/logging.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace ffmpeg {

namespace {
// While ffmpeg runs the fraction stays below 1: 1 means done, and the run may still fail.
constexpr double RUNNING_MAX = 0.999;
}  // namespace

namespace {

// Whether the output is the empty file that reserved its name. ffmpeg opens its output with
// O_TRUNC, and truncating a file, even an empty one, makes ext4 write the whole output back
// when ffmpeg closes it (its guard for files replaced by truncation): ffmpeg's exit then waits
// for that, about 10 ms for a 120 MB stream copy. An empty file needs no truncation; the
// output a failed attempt left behind is not empty, and ffmpeg truncates it as before.
bool reserved_empty(const std::filesystem::path& out) {
    std::error_code ec;
    auto st = std::filesystem::status(out, ec);
    return !ec && std::filesystem::is_regular_file(st) && std::filesystem::file_size(out, ec) == 0 && !ec;
}

// One ffmpeg run of the job. With `hold_name` a failed run leaves its output file in place, so
// that its name stays reserved for the retry that follows; a cancelled run deletes it anyway.
void attempt(const Job& job, std::stop_token stop, const Args& input, const Args& output,
             const std::filesystem::path& out, const ProgressFn& progress, bool hold_name) {
    const auto& toolbox = job.toolbox;
    const auto& extra = job.extra;
    const auto& expected = job.expected;
    auto cmd = toolbox->command(tools::Tool::Ffmpeg);
    cmd.args.insert(cmd.args.end(), {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1"});
    cmd.args.insert(cmd.args.end(), input.begin(), input.end());
    cmd.args.insert(cmd.args.end(), output.begin(), output.end());
    if (reserved_empty(out)) cmd.args.insert(cmd.args.end(), {"-truncate", "0"});
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.args.push_back(file_arg(out));
    cmd.out = tools::Stdio::Pipe;
    cmd.err = tools::Stdio::Pipe;
    cmd.cwd = job.cwd;

    std::optional<tools::Proc> proc;
    try {
        proc.emplace(tools::spawn(cmd));
    } catch (const std::exception& e) {
        auto* sys = dynamic_cast<const std::system_error*>(&e);
        const std::string error = sys ? sys->code().message() : e.what();
        throw errors::FailureError(errors::Failure::make(
            errors::ErrorCode::Tool, i18n::text("启动 ffmpeg 失败"),
            i18n::fill("启动外部工具失败：{tool}: {error}", {{"tool", "ffmpeg"}, {"error", error}})));
    }
    tasks::Partial unfinished(out);
    const bool report = expected && *expected > 0;
    std::string err;
    proc->read_lines(stop, [&](tools::Stream stream, std::string_view line) {
        if (stream == tools::Stream::Err) {
            err.append(line);
            err.push_back('\n');
            return;
        }
        auto secs = parse_progress_time(line);
        if (secs && report) progress(std::clamp(*secs / *expected, 0.0, RUNNING_MAX));
    });
    const int status = proc->wait(stop);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        // The text goes into messages, logs and JSON: whatever bytes ffmpeg printed, it is
        // made valid UTF-8 here.
        err = text::lossy_utf8(err);
        auto msg = humanize(err);
        if (hold_name) unfinished.keep();
        throw RunFail(std::move(msg), std::move(err));
    }
    unfinished.keep();
    progress(1.0);
}

}  // namespace

void Job::run_once(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
                   const ProgressFn& progress) const {
    attempt(*this, stop, input, output, out, progress, false);
}

void Job::run(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
              const ProgressFn& progress) const {
    if (toolbox->hw_encode && extra.empty() && uses_x264(output)) {
        if (auto hw = video_encoder(*toolbox, stop)) {
            if (auto lists = hw_args(*hw, input, output)) {
                try {
                    attempt(*this, stop, lists->first, lists->second, out, progress, true);
                    hw_ok(*toolbox);
                    return;
                } catch (const errors::Cancelled&) {
                    throw;
                } catch (...) {
                    auto error = std::current_exception();
                    if (tools::quitting() || not_encoder_fault(error) || stop.stop_requested()) {
                        std::error_code ec;
                        std::filesystem::remove(out, ec);
                        throw;
                    }
                    SPDLOG_WARN("显卡编码（{}）没成，换成 libx264 重来：{}", hw->encoder(), errors::full_text(error));
                    hw_failed(*toolbox);
                    tasks::note(i18n::text("换成普通编码重来"));
                    progress(0.0);
                }
            }
        }
    }
    run_once(stop, input, output, out, progress);
}

}  // namespace ffmpeg
