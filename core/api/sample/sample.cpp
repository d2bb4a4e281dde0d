// The shared steps of a sample and its entry: budget, notes, the result's JSON, the ffprobe
// check, the small helpers the methods share, the work folder and the overall time limit.

#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/platform/io.hpp"
#include "core/sites/channels.hpp"
#include "core/sites/detect.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace sample {

namespace {

using errors::ErrorCode;
using errors::Failure;

// How deep `walk` follows folders: a link back to a parent must not make it recurse for ever.
constexpr int WALK_DEPTH = 32;

// A value of ffprobe's format record given as text that reads as a number.
std::optional<double> text_number(const json::Value& format, std::string_view key) {
    auto text = json::string_at(format, {key});
    if (!text) return std::nullopt;
    try {
        std::size_t used = 0;
        double value = std::stod(*text, &used);
        // std::stod stops at the first character it cannot use, so "12abc" would pass as 12
        // without the length test. Text such as "N/A" throws instead, and "inf" or "nan" fails the
        // finite test.
        if (used != text->size() || !std::isfinite(value)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void walk_into(const Path& folder, int depth, std::vector<Path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened adds nothing; the walk goes on with its siblings.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind;
        if (it->is_directory(kind)) {
            // is_directory follows symbolic links, which is why the depth has to be limited. A
            // folder beyond the limit is left out, not listed as a file.
            if (depth < WALK_DEPTH) walk_into(it->path(), depth + 1, out);
        } else {
            // Anything not known to be a folder lands here, even when its kind could not be read;
            // size_of gives 0 for an unreadable one and partial_of skips it.
            out.push_back(it->path());
        }
    }
}

// Makes the work folder new: a run never shares a folder with another, even one started in the
// same millisecond on the same link.
Result<Path> make_folder(const Path& out, const std::string& name) {
    try {
        fs::create_directories(out);
    } catch (const std::system_error& e) {
        return std::unexpected(io_fail(e));
    }
    // Tries "name", then "name-1" up to "name-999". Creating the folder is itself the test, so two
    // runs cannot both find a name free and then share it.
    for (int n = 0; n < 1000; ++n) {
        auto dir = out / (n == 0 ? name : name + "-" + std::to_string(n));
        try {
            platform::create_new_dir(dir);
            return dir;
        } catch (const std::system_error& e) {
            // Only a taken name leads to the next number; other errors, such as a denied
            // permission, would be the same for each name.
            if (e.code() != std::errc::file_exists) return std::unexpected(io_fail(e));
        }
    }
    return std::unexpected(io_fail(std::system_error(EEXIST, std::generic_category(), (out / name).string())));
}

}  // namespace

// Decimal megabytes with a floor of 0.1: 2.5 gives 2'500'000 bytes, and 0 or a negative number
// gives 100'000.
std::uint64_t budget(double mb) noexcept { return static_cast<std::uint64_t>(std::max(mb, 0.1) * 1'000'000.0); }

void Notes::add(std::string note) {
    std::lock_guard guard(lock_);
    notes_.push_back(std::move(note));
}

std::vector<std::string> Notes::list() const {
    std::lock_guard guard(lock_);
    // Copied while the lock is held, so the caller gets a list that later notes cannot change.
    return notes_;
}

json::Value to_json(const ffmpeg::Probe& p) {
    // Absent values are written as null, so each key is present whatever ffprobe found.
    auto opt = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    out["kind"] = p.kind;
    out["format"] = p.format;
    out["duration"] = p.duration ? json::number(*p.duration) : json::Value(nullptr);
    out["width"] = opt(p.width);
    out["height"] = opt(p.height);
    out["vcodec"] = opt(p.video_codec);
    out["acodec"] = opt(p.audio_codec);
    out["size"] = p.size;
    out["has_audio"] = p.has_audio;
    out["fps"] = p.fps ? json::number(*p.fps) : json::Value(nullptr);
    out["sample_rate"] = opt(p.sample_rate);
    out["channels"] = opt(p.channels);
    out["encoder"] = opt(p.encoder);
    return out;
}

json::Value to_json(const Sampled& s) {
    json::Value out = json::Value::object();
    out["kind"] = s.kind;
    out["method"] = s.method;
    out["title"] = s.title ? json::Value(*s.title) : json::Value(nullptr);
    out["path"] = s.path.string();
    out["bytes"] = s.bytes;
    out["media"] = to_json(s.media);
    // Unlike the title, which becomes null, the entries and notes are left out altogether when
    // there are none.
    if (s.entries) out["entries"] = *s.entries;
    if (!s.notes.empty()) out["notes"] = s.notes;
    return out;
}

// The last gate for the sampling methods: a file counts as a sample only if ffprobe can read it
// and finds timed media or a picture with a size.
Result<ffmpeg::Probe> check(const tools::Toolbox& box, const Path& path, std::string_view link, std::stop_token stop) {
    ffmpeg::Probe probe;
    try {
        auto command = box.command(tools::Tool::Ffprobe);
        for (const char* a : {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"}) command.arg(a);
        command.arg(fs::absolute(path).string());
        std::string out;
        try {
            out = tools::run_ok(std::move(command), stop);
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            // Nesting puts a readable message on top and keeps the original cause below it for
            // from_error.
            std::throw_with_nested(errors::Error(i18n::text("读取文件信息失败")));
        }
        probe = ffmpeg::parse_probe(json::parse(out), path);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        auto failure = errors::from_error(std::current_exception(), link);
        // A Tool failure is about ffprobe rather than the sample, so it keeps its code. Others
        // become "unreadable sample", with their raw text kept.
        if (failure.code == ErrorCode::Tool) return std::unexpected(failure);
        return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("样片下载了，但 ffprobe 读不了"), failure.raw));
    }
    bool timed = (probe.kind == "video" || probe.kind == "audio") && probe.duration && *probe.duration > 0;
    // A still image has no duration to test, so it must have a width and a height other than zero
    // instead.
    bool picture = probe.kind == "image" && probe.width.value_or(0) != 0 && probe.height.value_or(0) != 0;
    if (timed || picture) return probe;
    auto duration = probe.duration ? fmt::format("Some({})", *probe.duration) : std::string("None");
    return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("样片下载了，但里面没有能读的视频或音频"),
                                         fmt::format("ffprobe: kind={} format={} duration={}", probe.kind,
                                                     probe.format, duration)));
}

std::uint64_t size_of(const Path& path) noexcept {
    std::error_code ec;
    // An error reads as an empty file, so callers need no error path of their own.
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

Failure io_fail(const std::system_error& error) {
    if (auto known = errors::from_io(error)) return *known;
    return Failure::make(ErrorCode::Unknown, i18n::text("写样片文件失败"), error.what());
}

std::vector<Path> walk(const Path& folder) {
    std::vector<Path> out;
    walk_into(folder, 0, out);
    return out;
}

// Picks the file that a stopped download was writing, or none if every candidate is empty or a
// state file.
std::optional<Path> partial_of(const std::vector<std::pair<Path, std::uint64_t>>& files) {
    std::optional<Path> best;
    std::pair<bool, std::uint64_t> best_key{};
    for (const auto& [path, size] : files) {
        if (size == 0) continue;
        auto name = text::lossy_utf8(path.filename().string());
        // yt-dlp keeps its resume state for fragmented downloads in these files; they hold no
        // media.
        if (name.ends_with(".ytdl")) continue;
        // Pairs compare their first part first, so a file that is not a fragment beats any
        // fragment: "v.mp4.part" with 3 MB wins over "v.mp4.part-Frag7" with 9 MB. Size decides
        // only within the same group, and on a tie the later file wins.
        std::pair<bool, std::uint64_t> key{name.find("-Frag") == std::string::npos, size};
        if (!best || key >= best_key) {
            best = path;
            best_key = key;
        }
    }
    return best;
}

// How many seconds fit the budget, or none when the item should be taken whole.
std::optional<double> sample_secs(const json::Value& info, std::uint64_t budget) {
    auto duration = json::number_at(info, {"duration"});
    // Written as a negated test so that NaN is dropped along with zero and negative lengths.
    if (duration && !(*duration > 0)) duration.reset();
    std::optional<double> rate;
    // Separate video and audio are downloaded together, so their rates, in kbit/s, are added. The
    // item's own rate is used only if this sum stays zero.
    double summed = 0;
    if (const auto* formats = json::at(info, {"requested_formats"}); formats && formats->is_array())
        for (const auto& format : *formats)
            if (auto tbr = json::number_at(format, {"tbr"}); tbr && *tbr > 0) summed += *tbr;
    if (summed > 0) {
        rate = summed;
    } else if (auto tbr = json::number_at(info, {"tbr"}); tbr && *tbr > 0) {
        rate = *tbr;
    } else {
        auto size = json::number_at(info, {"filesize"});
        if (!size || !(*size > 0)) size = json::number_at(info, {"filesize_approx"});
        if (size && *size > 0) {
            // A size without a length gives no rate, so the default cut is used.
            if (!duration) return 20.0;
            // Bytes to kbit/s: 75'000'000 bytes over 600 seconds is 1000.
            rate = *size * 8 / 1000 / *duration;
        }
    }
    // A 10 MB budget at 1000 kbit/s gives 80 seconds.
    double seconds = rate ? static_cast<double>(budget) * 8 / 1000 / *rate : 20.0;
    // At 200 kbit/s the same budget gives 400 seconds, cut to 120. At 50'000 it gives 1.6, raised
    // to 3, so a very high rate may exceed the budget.
    seconds = std::clamp(seconds, 3.0, 120.0);
    // With a cut of 80 seconds, an item of 80.5 is taken whole: cutting would save a second at
    // most.
    if (duration && *duration <= seconds + 1) return std::nullopt;
    return seconds;
}

// Works on ffprobe's JSON, where the rate is in bits per second and numbers arrive as text, unlike
// the kbit/s of sample_secs.
std::optional<double> cut_seconds_of(const json::Value& probe, std::uint64_t budget) {
    const auto* format = json::at(probe, {"format"});
    if (!format || !format->is_object()) return std::nullopt;
    auto rate = text_number(*format, "bit_rate");
    auto duration = text_number(*format, "duration");
    if (!rate || !(*rate > 0)) {
        auto size = text_number(*format, "size");
        if (!size || !(*size > 0) || !duration || !(*duration > 0)) return std::nullopt;
        // Average rate from size and length: 5'000'000 bytes over 40 seconds is 1'000'000 bit/s.
        rate = *size * 8 / *duration;
    }
    // At that rate a 10 MB budget gives 80 seconds, which the next step lowers to the item's own
    // 40. The floor of one second applies before that, so a shorter item still gets its real
    // length.
    double seconds = std::max(static_cast<double>(budget) * 8 / *rate, 1.0);
    if (duration && *duration > 0) seconds = std::min(seconds, *duration);
    return seconds;
}

std::string folder_name(std::int64_t now_ms, std::string_view link) {
    // The time keeps runs in order and the start of the link's key tells links apart; make_folder
    // settles the names that still collide.
    return fmt::format("{}-{}", now_ms, util::url_key(link).substr(0, 8));
}

Result<Sampled> run_inner(const Opts& opts, const tools::Toolbox& box, const http::Client& client, Limits limits,
                          std::stop_token stop) {
    auto found = detect::detect(opts.link);
    if (!found)
        return std::unexpected(Failure::make(ErrorCode::Unsupported,
                                             i18n::text("链接不完整，检查一下是不是少复制了开头的 https://"),
                                             "invalid url: " + opts.link));
    // Made only after the link has been recognised, so a malformed link leaves no folder behind.
    auto dir = make_folder(opts.out, folder_name(util::now_ms(), opts.link));
    if (!dir) return std::unexpected(dir.error());
    // Must outlive `in`, which shares it with the chosen method.
    Notes notes;
    Inputs in{opts.link, *dir, budget(opts.mb), box, client, opts.headers, notes, limits, stop};
    // Links that are neither a playlist nor a plain file go to the page method, which also needs
    // the options themselves.
    Result<Sampled> result = found->kind == detect::LinkKind::Hls    ? hls_sample(in)
                             : found->kind == detect::LinkKind::File ? file(in)
                                                                     : page(opts, in);
    if (result) result->notes = notes.list();
    return result;
}

// Runs the sample on a worker thread so that this one can enforce the overall limit, and returns
// only after the worker has ended.
Result<Sampled> run(const Opts& opts, const tools::Toolbox& box, const http::Client& client, Limits limits) {
    if (channels::is_share(opts.link))
        return std::unexpected(
            Failure::make(ErrorCode::Unsupported, i18n::text("微信视频号不能先试看一段，直接下载"), "wechat channels"));
    Opts copy = opts;
    copy.link = detect::canonical(opts.link);

    std::mutex lock;  // guards answer
    std::condition_variable done;
    std::optional<Result<Sampled>> answer;
    std::stop_source stop;
    // Declared after everything it captures, so it is joined before any of that is destroyed.
    std::jthread worker([&] {
        Result<Sampled> result = std::unexpected(Failure{});
        try {
            result = run_inner(copy, box, client, limits, stop.get_token());
        } catch (...) {
            // Catches cancels as well, because an exception leaving a thread's function would end
            // the whole program.
            result = std::unexpected(errors::from_error(std::current_exception(), copy.link));
        }
        std::lock_guard guard(lock);
        answer = std::move(result);
        done.notify_all();
    });
    std::unique_lock guard(lock);
    // The predicate covers a worker that answered before the wait began, as well as wake-ups
    // without an answer.
    if (!done.wait_for(guard, limits.whole, [&] { return answer.has_value(); })) {
        // The worker needs this lock to store its answer; joining while holding it would deadlock.
        guard.unlock();
        // Stopping ends the transfers and the tools of the run; joining waits until they are gone.
        stop.request_stop();
        // The worker uses this function's locals and the caller's toolbox and client by reference,
        // so it must be gone before the return.
        worker.join();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.whole).count();
        return std::unexpected(Failure::make(
            ErrorCode::Network, i18n::fill("样片等了 {n} 秒还没下完，网络可能不稳定", {{"n", secs}}),
            fmt::format("sample timed out after {}s: {}", secs, copy.link)));
    }
    // Read with the lock held. The lock was declared after the worker, so it is released before
    // the worker is joined.
    return std::move(*answer);
}

}  // namespace sample
