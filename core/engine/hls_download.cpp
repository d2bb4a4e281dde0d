// Finished HLS streams: both tracks' segments fetched into a scratch folder that survives a
// failure (so a re-run resumes), glued per track and joined into one MP4 by stream copy, with
// ffmpeg or, where ffmpeg cannot be used, the own remuxer.

#include <cmath>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/hls.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/remux.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace engine::hls {
namespace {

// Reads one track's playlist and checks addresses at both ends: the playlist's own before any
// request, then the segment, key and initialisation addresses as soon as they are parsed, so that
// no later step sees one that is not http(s). The playlist address is also the base for resolving
// relative references.
Media read_media(const Ctx& ctx, std::string_view address, const Headers& headers, const login::Jar& jar,
                 std::stop_token stop) {
    require_web(address);
    auto text = fetch_text(*ctx.client, address, headers, jar, stop);
    auto media = parse_media(text, net::Url::parse(address));
    require_web_media(media);
    return media;
}

// Builds both join commands; `progress` switches the progress output and the AAC filter together,
// so the second attempt differs from the first in both. With a separate audio file the maps take
// the first video stream of input 0 and the first audio stream of input 1, leaving out sound muxed
// into the video file. Without it ffmpeg picks the streams itself.
std::vector<std::string> join_args(const fs::path& video, const std::optional<fs::path>& audio, const fs::path& out,
                                   bool progress) {
    std::vector<std::string> a{"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
    if (progress) a.insert(a.end(), {"-progress", "pipe:1"});
    a.insert(a.end(), {"-i", ffmpeg::file_arg(video)});
    if (audio) a.insert(a.end(), {"-i", ffmpeg::file_arg(*audio), "-map", "0:v:0", "-map", "1:a:0"});
    a.insert(a.end(), {"-c", "copy"});
    // AAC in a transport stream carries ADTS headers, while MP4 wants the raw form with its setup
    // stored once; this filter converts while still copying.
    if (progress) a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
    a.insert(a.end(), {"-movflags", "+faststart", ffmpeg::file_arg(out)});
    return a;
}

void join_ffmpeg(const Ctx& ctx, const fs::path& video, const std::optional<fs::path>& audio, const fs::path& out,
                 double expected, std::string_view link, std::stop_token stop) {
    auto cmd = ctx.tools.command(tools::Tool::Ffmpeg);
    for (auto& a : join_args(video, audio, out, true)) cmd.arg(std::move(a));
    cmd.in = tools::Stdio::Null;
    cmd.out = tools::Stdio::Pipe;
    cmd.err = tools::Stdio::Pipe;
    std::optional<tools::Proc> proc(spawn_tool(cmd, "ffmpeg"));
    std::string first_err;
    proc->read_lines(stop, [&](tools::Stream stream, std::string_view line) {
        if (stream == tools::Stream::Err) {
            // The size is tested before appending, so the text may pass the limit by one line.
            // Later lines are still read and dropped, which keeps the pipe from filling and
            // blocking ffmpeg.
            if (first_err.size() < tools::STDERR_KEEP) first_err.append(line).push_back('\n');
            return;
        }
        if (auto t = ffmpeg::parse_progress_time(line)) {
            // Maps ffmpeg's output time onto the 30 to 100 part of the merge bar: 50 s of an
            // expected 200 s gives p = 0.25 and merge = 47.5. With no usable total the bar rests
            // at 65.
            double p = expected > 0 ? std::min(*t / expected, 1.0) : 0.5;
            ctx.job->update([&](model::Job& j) { j.merge = 30 + 70 * p; });
        }
    });
    auto status = proc->wait(stop);
    // Death by a signal is not a normal exit, so it also leads to the second attempt.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;

    // Some streams refuse the AAC filter (no AAC, or already raw): once more without it.
    auto again = ctx.tools.command(tools::Tool::Ffmpeg);
    for (auto& a : join_args(video, audio, out, false)) again.arg(std::move(a));
    again.in = tools::Stdio::Null;
    auto ran = tools::run_full(std::move(again), std::chrono::seconds(3600), stop);
    if (ran.ok) return;
    // The errors of both attempts are classified together, since the first may hold the real
    // reason when the second fails differently.
    throw errors::FailureError(errors::classify_ffmpeg(first_err + "\n" + ran.err, link));
}

}  // namespace

// Plain joining works because transport stream segments can follow one another directly, and
// fragmented MP4 segments need only their initialisation section in front. Truncating makes a
// repeated run start the file afresh instead of growing it.
void concat(const fs::path& out, const std::vector<fs::path>& files, const std::optional<std::string>& init) {
    auto fd = platform::open_file(out, O_WRONLY | O_CREAT | O_TRUNC);
    if (init) platform::write_all(fd.get(), *init, out);
    for (const auto& f : files) platform::append_file(fd.get(), f, out);
    // Some write errors surface only on closing, so the result is checked here instead of being
    // left to the destructor.
    if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), out.string());
}

std::string clock_text(double seconds) {
    // Rounded before it is split, so 59.6 becomes "1:00" and not "0:60". The value must be finite
    // and not negative; `download` tests this before calling.
    auto s = static_cast<std::uint64_t>(std::llround(seconds));
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

Output download(const Ctx& ctx, std::string_view url, const std::optional<std::string>& audio, const fs::path& out,
                std::stop_token stop, Limits limits) {
    stop = ctx.drop_or(stop);
    const auto headers = ctx.job->snapshot().req.headers;
    const auto jar = ctx.auth.jar();
    auto video = read_media(ctx, url, headers, jar, stop);
    if (video.segments.empty())
        throw errors::FailureError(errors::Failure::make(errors::ErrorCode::NoMedia, i18n::text("分片列表是空的"),
                                                         fmt::format("no segments: {}", url)));
    std::optional<Media> sound;
    if (audio) sound = read_media(ctx, *audio, headers, jar, stop);

    const auto nv = video.segments.size();
    const auto na = sound ? sound->segments.size() : 0;
    const double total = video.duration();
    ctx.job->update([&](model::Job& j) {
        // Both tracks share one state list, video first: with 100 video and 98 audio segments it
        // has 198 entries and audio segment 0 sits at 100. A different count means the old
        // positions no longer fit, so states and tries both restart at zero.
        if (j.segs.size() != nv + na) {
            j.segs.assign(nv + na, 0);
            j.tries.assign(nv + na, 0);
        }
        if (j.dur.empty() && std::isfinite(total) && total > 0) j.dur = clock_text(total);
    });

    fs::create_directories(ctx.paths.work);
    // The name depends on the video address alone, with no time in it, so a later run of the same
    // link finds the segments already fetched.
    const auto scratch = ctx.paths.work / ("hls-" + util::url_key(url));
    platform::create_dirs_beneath(ctx.paths.work, scratch);
    auto v = download_segments(ctx, scratch / "v", video, 0, headers, jar, stop, limits);
    std::optional<SegmentRun> a;
    if (sound) a = download_segments(ctx, scratch / "a", *sound, nv, headers, jar, stop, limits);

    // State 4 marks a segment that failed for good. The test waits until both tracks have run, so
    // a re-run finds as much as possible on disk. A classified failure wins over the plain text,
    // because it says more than the last address and reason.
    if (std::ranges::count(ctx.job->snapshot().segs, 4) > 0) {
        if (v.definite) throw errors::FailureError(*v.definite);
        if (a && a->definite) throw errors::FailureError(*a->definite);
        auto text = a && a->failure ? *a->failure : v.failure.value_or("");
        throw errors::FailureError(seg_failure(text, url));
    }
    ctx.job->update([](model::Job& j) {
        j.phase = model::Phase::Merge;
        j.merge = 0;
        j.speed = 0;
        j.log_lv(i18n::text("下载完成，正在生成视频文件"), "");
    });

    // The initialisation section decides the container: with one the glued track is fragmented
    // MP4, without one a transport stream. The result goes into the scratch folder beside the
    // segments.
    auto track = [&](const Media& media, const SegmentRun& run, const std::string& name) {
        std::optional<std::string> init;
        if (media.init) init = fetch_init(*ctx.client, *media.init, headers, jar, stop, limits);
        auto path = scratch / (name + (media.init ? ".mp4" : ".ts"));
        concat(path, run.files, init);
        return path;
    };
    auto video_file = track(video, v, "video");
    std::optional<fs::path> audio_file;
    if (sound) audio_file = track(*sound, *a, "audio");
    // Gluing counts as the first 30 of the merge bar; both ways of joining below start from that
    // value.
    ctx.job->update([](model::Job& j) { j.merge = 30; });

    if (ctx.tools.has(tools::Tool::Ffmpeg)) {
        join_ffmpeg(ctx, video_file, audio_file, out, total, url, stop);
    } else {
        auto done = remux::remux(stop, video_file, audio_file, out, [&](double p) {
            ctx.job->update([&](model::Job& j) { j.merge = 30 + 70 * p; });
        });
        if (!done.dropped.empty()) job_log(ctx, remux::dropped_line(done.dropped), "warn");
    }
    ctx.job->update([](model::Job& j) { j.merge = 100; });
    // Kept until now so that a failed run resumes from its segments.
    (void)tasks::Scratch::adopt(scratch).remove();
    return Output{.path = out, .final_form = true};
}

}  // namespace engine::hls
