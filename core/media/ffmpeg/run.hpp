// One ffmpeg job as a tracked child process: its command line, progress read from
// "-progress pipe:1", the unfinished output deleted unless the run succeeds, the failure
// worded for the user, and the one software retry after a failed hardware encode.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/media/ffmpeg/encoder.hpp"

namespace tools {
class Toolbox;
}

namespace ffmpeg {

// The caller's progress callback: fractions from 0 to just below 1 while ffmpeg runs, 0 again
// when a failed hardware encode restarts in software, 1 once after success. Called on the
// caller's thread.
using ProgressFn = std::function<void(double)>;

// The failure of an ffmpeg run that started: the user's message and ffmpeg's whole stderr.
class RunFail : public errors::Error {
public:
    RunFail(std::string msg, std::string raw);
    std::string msg;
    std::string raw;
};

// One ffmpeg job apart from its argument lists.
struct Job {
    std::optional<double> expected;  // seconds; absent or <= 0 reports no fractions
    Args extra;                      // placed just before the output path; rules hardware out
    const tools::Toolbox* toolbox = nullptr;
    // ffmpeg's working folder, so that a filter can name a private file by a plain relative
    // name instead of an escaped path; none keeps ours.
    std::optional<std::filesystem::path> cwd;

    // Runs the job, first with the hardware encoder when allowed, then once in software
    // when the hardware run fails through the encoder. A stop request kills ffmpeg's tree
    // and deletes `out`. Throws RunFail, a "tool" FailureError, or the tool box's error.
    void run(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
             const ProgressFn& progress) const;
    // One run, without the hardware step.
    void run_once(std::stop_token stop, const Args& input, const Args& output, const std::filesystem::path& out,
                  const ProgressFn& progress) const;
};

// Seconds from an "out_time_us=" or "out_time_ms=" line (both are microseconds).
[[nodiscard]] std::optional<double> parse_progress_time(std::string_view line) noexcept;
// The user's message for ffmpeg's standard error text.
[[nodiscard]] std::string humanize(std::string_view stderr_text);
// True when a failed run is not the encoder's fault (disk, permission or input trouble).
[[nodiscard]] bool not_encoder_fault(std::exception_ptr error) noexcept;

// The output path "{stem}{suffix}.{ext}" in `dir` (or beside the input), with " (n)" added
// when taken. The name is reserved by creating the file exclusively, so two operations never
// pick one name; the caller registers it as unfinished at once.
[[nodiscard]] std::filesystem::path out_path(const std::filesystem::path& input,
                                             const std::optional<std::filesystem::path>& dir,
                                             std::string_view suffix, std::string_view ext);

// The path as ffmpeg must see it: absolute, so that "concat:x" or "http:x" stays a file.
[[nodiscard]] std::string file_arg(const std::filesystem::path& path);
// The largest time, in seconds, that an argument or a label carries (about 317 years): ffmpeg
// counts time in 64-bit microseconds, and a label must not overflow its counters either.
inline constexpr double MAX_TIME_SECS = 1e10;

// Fixed-point text with `digits` decimals ("65.250"); NaN is 0, and values beyond
// ±MAX_TIME_SECS (infinities included) are held at it.
[[nodiscard]] std::string fixed(double value, int digits);

}  // namespace ffmpeg
