// Thumbnails, film strips, speech audio and waveform peaks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/media/ffmpeg/frames.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/beneath.hpp"
#include "core/tools/tasks.hpp"

namespace ffmpeg {

namespace fs = std::filesystem;

namespace {

// Throws std::system_error unless the input is a regular file: ffmpeg would wait on a FIFO
// for a writer that may never come, and on a device for its hardware.
void require_regular(const fs::path& input) { (void)platform::open_regular(input); }

bool non_empty(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Peaks computed sample by sample once the sample count is known, so that the sound never
// has to be held in memory: bucket k covers samples [L·k/B, L·(k+1)/B), at least one.
class Peaks {
public:
    Peaks(std::uint64_t samples, std::uint32_t buckets) : total_(samples), values_(buckets, 0.0f) { settle(); }

    void feed(std::int16_t sample) {
        const float mag = static_cast<float>(std::abs(static_cast<std::int32_t>(sample))) / 32768.0f;
        if (index_ >= next_end_) {
            while (next_ < values_.size() && end(next_) <= index_) ++next_;
            settle();
        }
        if (next_ < values_.size()) {
            values_[next_] = std::max(values_[next_], mag);
            // With more buckets than samples, neighbouring buckets share this sample.
            for (auto j = next_ + 1; index_ >= following_start_ && j < values_.size() && start(j) <= index_; ++j)
                values_[j] = std::max(values_[j], mag);
        }
        ++index_;
    }

    std::vector<float> finish() && {
        if (total_ == 0) return std::vector<float>(values_.size(), 0.0f);
        float top = 0;
        for (float v : values_) top = std::max(top, v);
        if (top > 0)
            for (auto& v : values_) v = std::clamp(v / top, 0.0f, 1.0f);
        return std::move(values_);
    }

private:
    std::uint64_t start(std::size_t k) const { return total_ * k / values_.size(); }
    std::uint64_t end(std::size_t k) const {
        auto s = start(k);
        auto e = std::max(total_ * (k + 1) / values_.size(), s + 1);
        return std::min(e, total_);
    }
    // Caches the bounds around the current bucket so that most samples cost no division.
    void settle() {
        const bool in = next_ < values_.size();
        next_end_ = in ? end(next_) : UINT64_MAX;
        following_start_ = next_ + 1 < values_.size() ? start(next_ + 1) : UINT64_MAX;
    }

    std::uint64_t total_;
    std::vector<float> values_;
    std::uint64_t index_ = 0;
    std::size_t next_ = 0;
    std::uint64_t next_end_ = 0;
    std::uint64_t following_start_ = UINT64_MAX;
};

}  // namespace

double thumbnail_seek(std::optional<double> duration) noexcept {
    if (!duration) return 1.0;
    return std::min(*duration / 10.0, 30.0);
}

void thumbnail(std::stop_token stop, const tools::Toolbox& toolbox, const fs::path& input, const fs::path& out,
               std::string_view kind, std::optional<double> duration) {
    auto cmd = toolbox.command(tools::Tool::Ffmpeg);
    auto& argv = cmd.args;
    argv.insert(argv.end(), {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"});
    if (kind == "video") argv.insert(argv.end(), {"-ss", fixed(thumbnail_seek(duration), 2)});
    // Written under a temporary name and renamed, so that a killed run leaves no truncated
    // thumbnail that would later be taken for a finished one.
    auto dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    auto temp = tasks::Partial::create(dir, "." + out.stem().string() + "-", out.extension().string());
    argv.insert(argv.end(), {"-i", file_arg(input), "-frames:v", "1", "-vf", "scale=960:-2", "-q:v", "4",
                             file_arg(*temp.path())});
    (void)tools::run_ok(std::move(cmd), stop, std::chrono::seconds(FRAME_LIMIT_SECS));
    // ffmpeg succeeds without writing a frame when the seek lies past the end.
    if (!non_empty(*temp.path())) throw errors::Error(i18n::text("没能从视频里取出画面"));
    fs::rename(*temp.path(), out);
    temp.keep();
}

std::vector<fs::path> strip_frames(std::stop_token stop, const tools::Toolbox& toolbox, const fs::path& input,
                                   const fs::path& dir, double duration, std::uint32_t n) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw errors::Error(i18n::text("没能从视频里取出画面"));
    try {
        require_regular(input);
    } catch (...) {
        std::throw_with_nested(errors::Context(i18n::text("没能从视频里取出画面")));
    }
    n = std::clamp<std::uint32_t>(n, 1, 30);
    std::vector<fs::path> paths(n);
    std::vector<char> made(n, 0);
    std::atomic<std::uint32_t> next{0};

    auto work = [&] {
        for (std::uint32_t i; (i = next++) < n;) {
            // Nothing may leave a worker thread: an exception there would end the process.
            try {
                const auto path = dir / fmt::format("{:02}.jpg", i);
                paths[i] = path;
                std::error_code exists_ec;
                if (fs::is_regular_file(path, exists_ec)) {
                    made[i] = 1;
                    continue;
                }
                if (stop.stop_requested()) continue;
                const double t = duration * (i + 0.5) / n;
                auto temp = tasks::Partial::create(dir, fmt::format(".{:02}-", i), ".jpg");
                auto cmd = detail::command(toolbox, tools::Tool::Ffmpeg,
                                           {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", fixed(t, 2),
                                            "-i", file_arg(input), "-frames:v", "1", "-vf", "scale=-2:120", "-q:v", "5",
                                            file_arg(*temp.path())});
                (void)tools::run_ok(std::move(cmd), stop, std::chrono::seconds(FRAME_LIMIT_SECS));
                if (non_empty(*temp.path())) {
                    fs::rename(*temp.path(), path);
                    temp.keep();
                    made[i] = 1;
                }
            } catch (...) {
            }
        }
    };
    // At most one ffmpeg per core: thirty decoders at once would only queue on the CPU.
    const auto workers = std::min<std::uint32_t>(n, std::max(1u, std::thread::hardware_concurrency()));
    {
        std::vector<std::jthread> pool;
        for (std::uint32_t w = 1; w < workers; ++w) pool.emplace_back(work);
        work();
    }
    if (stop.stop_requested()) throw errors::Cancelled();
    std::vector<fs::path> out;
    for (std::uint32_t i = 0; i < n; ++i)
        if (made[i]) out.push_back(paths[i]);
    if (out.empty()) throw errors::Error(i18n::text("没能从视频里取出画面"));
    return out;
}

void to_wav16k(std::stop_token stop, const tools::Toolbox& toolbox, const fs::path& input, const fs::path& out) {
    auto cmd = detail::command(toolbox, tools::Tool::Ffmpeg,
                               {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", file_arg(input), "-vn",
                                "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", file_arg(out)});
    (void)tools::run_ok(std::move(cmd), stop);
}

std::vector<float> bucket_peaks(std::span<const std::uint8_t> pcm, std::uint32_t buckets) {
    Peaks peaks(pcm.size() / 2, buckets);
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
        peaks.feed(static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8))));
    return std::move(peaks).finish();
}

std::vector<float> waveform(std::stop_token stop, const tools::Toolbox& toolbox, const fs::path& input,
                            std::uint32_t buckets) {
    buckets = std::clamp<std::uint32_t>(buckets, 8, 1000);
    auto message = i18n::text("读取声音失败");
    try {
        require_regular(input);
    } catch (...) {
        std::throw_with_nested(errors::Context(message));
    }
    auto cmd = toolbox.command(tools::Tool::Ffmpeg);
    // The samples go to a private scratch file rather than into memory: the bucket bounds
    // need the total count, and an hour of sound would otherwise be held whole.
    auto pcm = tasks::Scratch::file(detail::work_dir(toolbox), "waveform-", ".pcm");
    cmd.args.insert(cmd.args.end(), {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", file_arg(input), "-vn", "-ac",
                             "1", "-ar", "4000", "-f", "s16le", file_arg(pcm.path())});
    try {
        (void)tools::run_ok(std::move(cmd), stop, std::chrono::seconds(WAVEFORM_LIMIT_SECS));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        std::throw_with_nested(errors::Context(message));
    }
    std::ifstream f(pcm.path(), std::ios::binary);
    const auto bytes = fs::file_size(pcm.path());
    Peaks peaks(bytes / 2, buckets);
    std::vector<char> buf(1 << 16);
    std::uint64_t left = bytes / 2 * 2;
    while (left > 0 && f) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left));
        f.read(buf.data(), want);
        auto got = static_cast<std::size_t>(f.gcount());
        for (std::size_t i = 0; i + 1 < got; i += 2)
            peaks.feed(static_cast<std::int16_t>(static_cast<std::uint16_t>(
                static_cast<std::uint8_t>(buf[i]) | (static_cast<std::uint8_t>(buf[i + 1]) << 8))));
        left -= got;
    }
    return std::move(peaks).finish();
}

}  // namespace ffmpeg
