// Live HLS recording: the playlists re-read at the stream's own pace, every new segment
// appended to one raw file per track, segments lost to a slow connection reported, and the
// raw tracks tidied into one playable file when the recording ends, however it ends.

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/hls.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace engine::hls {
namespace {

// A token that fires when either of two does.
struct Either {
    // Must stay the first member. A callback whose token has already fired runs inside the
    // constructor and needs a live source, and destruction in reverse order removes both callbacks
    // before the source goes. The callbacks hold `this`, so the object has to stay where it was
    // built.
    std::stop_source source;
    std::stop_callback<std::function<void()>> a, b;
    Either(std::stop_token x, std::stop_token y)
        : a(x, std::function<void()>([this] { source.request_stop(); })),
          b(y, std::function<void()>([this] { source.request_stop(); })) {}
    [[nodiscard]] std::stop_token token() const { return source.get_token(); }
};

}  // namespace

// `next` and `file` stay empty, which tells the first `poll` to start near the live edge and to
// create the track file.
LiveTrack LiveTrack::make(std::string url, fs::path base) {
    LiveTrack t;
    t.url = std::move(url);
    t.base = std::move(base);
    return t;
}

// One cycle reads the playlist, updates pace and end mark, creates the file if needed and appends
// from `next` on. `next` moves only once a segment is written or given up, so a cycle that throws
// leaves the following one to resume at the right place.
std::size_t LiveTrack::poll(const Ctx& ctx, const Headers& headers, const login::Jar& jar, Shared& shared,
                            std::stop_token keep, std::stop_token drop) {
    Either either(keep, drop);
    auto token = either.token();
    std::string text;
    try {
        text = fetch_text(*ctx.client, url, headers, jar, token);
    } catch (...) {
        // `drop` is tested before `keep`, so discarding wins when both have fired. Whatever the
        // aborted request threw, a stop is never reported as a network failure.
        if (drop.stop_requested()) throw errors::Cancelled();
        if (keep.stop_requested()) return 0;
        throw;
    }
    auto media = parse_media(text, net::Url::parse(url));
    require_web_media(media);

    // Worked out anew each cycle: a target duration of 4 gives 4 s, a missing one falls back to
    // the last segment's length, and zero or negative values give 6.
    interval = 6;
    if (media.target_duration) interval = *media.target_duration > 0 ? *media.target_duration : 6;
    else if (!media.segments.empty()) interval = media.segments.back().duration > 0 ? media.segments.back().duration : 6;
    // Set before the empty check, so a playlist with an end tag but no segments still ends the
    // track.
    ended = media.ended;
    if (media.segments.empty()) return 0;
    const auto first = media.segments.front().seq;
    const auto last = media.segments.back().seq;

    // The first playlist with segments fixes the extension for the whole recording. `file` is
    // assigned only after the initialisation section is written, so if that fails the next cycle
    // truncates and tries again. Those bytes are not added to `total`.
    if (!file) {
        auto path = fs::path(base).replace_extension(media.init ? "mp4" : "ts");
        auto fd = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        if (media.init) platform::write_all(fd.get(), fetch_init(*ctx.client, *media.init, headers, jar, token, shared.limits), path);
        file = path;
    }

    std::uint64_t start = 0;
    // Tells a renumbered stream from a playlist that lags a little. With `next` at 500, a last
    // number of 480 is just late and nothing is appended, while 12 means the count began again.
    const bool restarted = next && *next > last + 1 && *next > last + 30;
    if (!next || restarted) {
        // Starts at the third segment from the end, so a playlist of 100 to 109 is recorded from
        // 107; one with fewer than three is taken whole.
        auto n = media.segments.size();
        start = media.segments[n >= 3 ? n - 3 : 0].seq;
    } else {
        start = *next;
        // The wanted segments have already left the playlist: with `next` at 20 and a first number
        // of 25, five are lost. The loop then goes on from 25 by itself.
        if (start < first) {
            auto missed = first - start;
            job_log(ctx, i18n::fill("网络慢了一点，直播往前走了，中间有 {n} 段没来得及录", {{"n", missed}}), "warn");
        }
    }

    auto fd = platform::open_file(*file, O_WRONLY | O_APPEND | O_NOFOLLOW);
    std::size_t count = 0;
    for (const auto& segment : media.segments) {
        if (segment.seq < start) continue;
        std::string data;
        try {
            data = fetch_retry(*ctx.client, segment, headers, jar, shared, token);
        } catch (const errors::Cancelled&) {
            if (drop.stop_requested()) throw;
            break;  // the user's stop: `next` stays on this segment
        } catch (const std::exception& e) {
            if (drop.stop_requested()) throw errors::Cancelled();
            if (keep.stop_requested()) break;
            std::string reason = e.what();
            ++failures;
            job_log(ctx, i18n::fill("直播的一段一直没下到，跳过（{reason}）", {{"reason", reason}}), "warn");
            // The count lives across cycles and a written segment clears it, so the tenth loss in
            // a row ends the cycle with an error. `next` is not advanced then, and a following
            // cycle asks for the same segment again. A failure already classified keeps its class.
            if (failures > 9) {
                if (const auto* definite = dynamic_cast<const errors::FailureError*>(&e))
                    throw errors::FailureError(definite->failure);
                throw errors::FailureError(seg_failure(fmt::format("{} \u2192 {}", segment.url, reason), url));
            }
            next = segment.seq + 1;
            continue;
        }
        platform::write_all(fd.get(), data, *file);
        total += data.size();
        failures = 0;
        ++count;
        next = segment.seq + 1;
    }
    // Done once per cycle rather than per segment; the break on the user's stop reaches it too, a
    // thrown error does not.
    platform::flush_to_disk(fd.get(), *file);
    return count;
}

// Two stops run through here: `ctx.cancel` ends the recording and keeps it, `stop` abandons it by
// throwing errors::Cancelled. Wherever both are tested, `stop` comes first.
Output record(const Ctx& ctx, std::string_view video_url, const std::optional<std::string>& audio_url,
              const fs::path& out, std::stop_token stop, Limits limits) {
    stop = ctx.drop_or(stop);
    const auto headers = ctx.job->snapshot().req.headers;
    const auto jar = ctx.auth.jar();
    require_web(video_url);
    if (audio_url) require_web(*audio_url);

    fs::create_directories(ctx.paths.work);
    // The time in the name gives each recording its own folder, since a live stream cannot be
    // resumed from old segments.
    const auto folder = ctx.paths.work / fmt::format("hls-rec-{}-{}", util::url_key(video_url), util::now_ms());
    platform::create_dirs_beneath(ctx.paths.work, folder);
    ctx.note_raw(folder);

    // Shared by both tracks, so a key address used by video and audio is requested once.
    Shared shared(limits);
    auto video = LiveTrack::make(std::string(video_url), folder / "video");
    std::optional<LiveTrack> audio;
    if (audio_url) audio = LiveTrack::make(*audio_url, folder / "audio");

    std::uint32_t failed_cycles = 0;
    bool stopped = false;
    std::exception_ptr error;
    Speed speed;
    auto recorded = [&] { return video.total + (audio ? audio->total : 0); };

    for (;;) {
        std::exception_ptr cycle_error;
        std::size_t count = 0;
        try {
            // The tracks are polled in turn; when the video poll throws, the audio waits for the
            // next cycle and picks up from its own `next`.
            count = video.poll(ctx, headers, jar, shared, ctx.cancel, stop);
            if (audio) count += audio->poll(ctx, headers, jar, shared, ctx.cancel, stop);
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            cycle_error = std::current_exception();
        }
        if (stop.stop_requested()) throw errors::Cancelled();
        if (ctx.cancel.stop_requested()) {
            stopped = true;
            break;
        }
        bool slow = false;
        if (cycle_error) {
            // The fifth failed cycle in a row gives up, and one clean cycle resets the count.
            // Single skipped segments do not count here, because `poll` returns normally for them.
            if (++failed_cycles > 4) {
                error = cycle_error;
                break;
            }
            slow = true;
        } else {
            failed_cycles = 0;
            slow = count == 0;
        }

        auto total = static_cast<double>(recorded());
        auto rate = speed.sample(total);
        ctx.job->update([&](model::Job& j) {
            j.got = total / 1e6;
            j.speed = rate / 1e6;
        });

        if (video.ended && (!audio || audio->ended)) {
            job_log(ctx, i18n::text("直播结束了"));
            break;
        }
        // After an error or a cycle with nothing new the wait is halved to catch up sooner: 6 s
        // becomes 3 s. The clamp then applies, so with the default limits 0.5 s is raised to 1 s.
        auto wait = std::chrono::duration<double>(slow ? video.interval / 2 : video.interval);
        auto ms = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wait), limits.min_interval,
                             limits.max_interval);
        Either either(ctx.cancel, stop);
        if (!pause(either.token(), ms)) {
            if (stop.stop_requested()) throw errors::Cancelled();
            stopped = true;
            break;
        }
    }

    // Only segment bytes count, so a file holding just an initialisation section is treated as
    // nothing recorded.
    if (recorded() == 0) {
        (void)tasks::Scratch::adopt(folder).remove();
        if (error) std::rethrow_exception(error);
        throw errors::Error(i18n::text("还没有录到内容"));
    }
    if (error) {
        auto failure = errors::from_error(error, video_url);
        job_log(ctx, i18n::fill("录制中断了（{reason}），录到的部分照样保存", {{"reason", failure.message}}), "warn");
    }
    mark_finishing(ctx);
    if (!stopped && !error) SPDLOG_DEBUG("直播的列表出现了结尾，录制结束");
    job_log(ctx, i18n::text("正在把录到的部分整理成能播放的文件"));
    auto save = out.parent_path();
    if (save.empty()) save = ".";
    auto stem = text::lossy_utf8(out.stem().string());
    // Audio alone can pass the zero check above, as an empty video playlist does not keep the
    // audio from being polled.
    if (!video.file) throw errors::Error(i18n::text("还没有录到内容"));
    std::optional<fs::path> audio_file;
    if (audio && audio->file && audio->total > 0) audio_file = audio->file;
    // Takes `stop` and not `ctx.cancel`, which has already fired after a user's stop and would
    // abort the tidying at once. If this throws, the folder is not removed and the raw tracks
    // remain.
    auto tidied = ffmpeg::tidy_recording(stop, ctx.tools, *video.file, audio_file, save, stem,
                                         [&](const std::string& line) { job_log(ctx, line, "warn"); });
    (void)tasks::Scratch::adopt(folder).remove();
    return Output{.path = tidied, .final_form = true};
}

std::pair<std::optional<fs::path>, std::optional<fs::path>> recorded_tracks(const fs::path& folder) {
    auto find = [&](const char* name) -> std::optional<fs::path> {
        for (const char* ext : {".mp4", ".ts"}) {
            auto p = folder / (std::string(name) + ext);
            std::error_code ec;
            // file_size answers a huge number on error, which would pass the test for more than
            // zero, so `ec` is checked last.
            if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec) return p;
        }
        return std::nullopt;
    };
    return {find("video"), find("audio")};
}

}  // namespace engine::hls
