// The runs that file their own results: image posts picture by picture, WeChat Channels videos
// (with the keep-or-drop rule for an earlier attempt's file), and live recordings that an
// earlier run of the program left behind.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/direct.hpp"
#include "core/engine/gallery.hpp"
#include "core/engine/hls.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/sites/channels.hpp"
#include "core/store/library.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

using errors::ErrorCode;

// The Channels resolution cache is trusted this long.
constexpr auto CHANNELS_CACHE_AGE = std::chrono::seconds(1800);

// Reads the whole file unchanged, as bytes. Nullopt means it could not be opened or a read failed;
// an empty file still answers an empty string, because inserting nothing sets the fail bit on
// `out` and only `in` is checked.
std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// Turns a saved record into what `read` makes of it. A file that is absent, text that does not
// parse and a `read` that throws all end as nullopt, so the callers have one case to handle: no
// usable record, probe again.
template <class Read>
auto read_record(const fs::path& file, Read read) -> std::optional<decltype(read(std::declval<json::Reader>()))> {
    try {
        auto text = read_text(file);
        if (!text) return std::nullopt;
        auto value = engine::parse_outside_json(*text);
        return read(json::Reader(value));
    } catch (...) {
        return std::nullopt;
    }
}

// Appends to the full name instead of replacing the extension: "a.mp4" with ".aria2" gives
// "a.mp4.aria2".
fs::path with_suffix(fs::path path, std::string_view suffix) {
    path += std::string(suffix);
    return path;
}

// The request's folder, else the saveDir setting, else the save folder of the kind.
fs::path output_folder(const engine::Ctx& ctx, const model::Job& job, const fs::path& fallback) {
    if (job.req.output_dir) return *job.req.output_dir;
    if (!ctx.settings.save_dir.empty()) return ctx.settings.save_dir;
    return fallback;
}

// A fresh probe of the job's link, as the image-post and Channels runs make it.
engine::ytdlp::Probed probe_again(const engine::Ctx& ctx, const model::Job& job, std::stop_token stop) {
    engine::ytdlp::ProbeReq req;
    req.link = job.url;
    req.headers = job.req.headers;
    // Without cookies or a browser to take them from, `req.auth` stays as ProbeReq sets it.
    if (!ctx.auth.cookies.empty() || ctx.auth.browser) req.auth = ctx.auth;
    req.note = [&ctx](const std::string& line) { engine::job_log(ctx, line); };
    return engine::ytdlp::probe_url(ctx.tools, *ctx.client, req, stop);
}

// Judges by the file's modification time. A missing file is not fresh, and neither is one dated in
// the future, whose age is negative. The limit itself is outside: 1799 seconds is fresh, 1800 is
// not.
bool fresh_enough(const fs::path& file) {
    std::error_code ec;
    auto when = fs::last_write_time(file, ec);
    if (ec) return false;
    auto age = fs::file_time_type::clock::now() - when;
    return age >= fs::file_time_type::duration::zero() && age < CHANNELS_CACHE_AGE;
}

// Dates the file to 1970, so that `fresh_enough` turns it down, while its content stays readable
// for `channels_keep_or_drop`. The file clock may count from another starting point than the
// system clock, so the date is reached by going back from the file clock's own now by the system
// clock's time since its epoch.
void mark_stale(const fs::path& file) noexcept {
    std::error_code ec;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto epoch = fs::file_time_type::clock::now() -
                 std::chrono::duration_cast<fs::file_time_type::duration>(since);
    fs::last_write_time(file, epoch, ec);
}

}  // namespace

// ---- WeChat Channels: keep or drop an earlier attempt's file ----

void channels_keep_or_drop(engine::JobHandle& handle, const fs::path& record, const channels::Video& video) noexcept {
    // Compares the record of the earlier resolution with the new one, so it has to run before the
    // new record is written over it. Without a readable old record nothing shows that the earlier
    // file belongs to this video, and it is dropped as well.
    try {
        auto stored = read_record(record, [](const json::Reader& r) { return channels::read_video(r); });
        if (stored && channels::same_file(stored->url, video.url)) return;
        auto job = handle.snapshot();
        // A job with an `assetId` has its file in the library already, so that file is left alone.
        if (!job.path || job.assetId) return;
        const auto path = *job.path;
        // A file that some library item holds (filed by another job, or imported) stays; so
        // does one whose lookup fails.
        if (auto* ours = dynamic_cast<JobHandle*>(&handle)) {
            try {
                if (ours->core().library().by_path(path)) return;
            } catch (...) {
                return;
            }
        }
        // The control file goes with its download, and the path is cleared so that the next run
        // does not take the deleted file for one to resume.
        remove_quietly(path);
        engine::aria2::remove_control(path);
        handle.update([](model::Job& j) { j.path.reset(); });
    } catch (...) {
    }
}

// ---- image posts ----

void run_gallery(const Core& core, const engine::Ctx& ctx, std::stop_token stop) {
    stop = ctx.drop_or(stop);
    auto& handle = *ctx.job;
    auto job = handle.snapshot();
    const auto info = info_json_path(ctx.paths, job.url, job.req.playlist_item);
    // Unlike the Channels run, this one takes the record whatever its age.
    auto post = read_record(info, [](const json::Reader& r) { return engine::gallery::read_gallery(r); });
    if (!post) {
        auto probed = probe_again(ctx, job, stop);
        auto* fresh = std::get_if<engine::gallery::Gallery>(&probed);
        // The probe answers one of several kinds of result; any kind but a gallery ends the run
        // here.
        if (!fresh) throw errors::Error(i18n::text("这条帖子现在读出来不是图集了，重新粘一次链接试试"));
        post = std::move(*fresh);
    }

    const auto out = output_folder(ctx, job, ctx.paths.pictures);
    fs::path folder;
    std::error_code ec;
    // A later run of the same job goes on in the folder that an earlier run stored in `path`. Only
    // when that folder is gone, or none was set, does the job get a new one named after its title.
    if (job.path && fs::is_directory(*job.path, ec)) {
        folder = *job.path;
    } else {
        fs::create_directories(out);
        folder = util::unique_dir(out / util::safe_name(job.title));
        fs::create_directories(folder);
    }

    const auto n = post->items.size();
    const auto live = static_cast<std::uint64_t>(
        std::ranges::count_if(post->items, [](const engine::gallery::Item& i) { return i.live.has_value(); }));
    const auto now = core.now_ms();
    // The folder is put on the job and saved before the first picture is fetched. If the program
    // ends midway, the restored job still names it, and the check above picks it up again.
    handle.update([&](model::Job& j) {
        j.phase = model::Phase::Dl;
        j.path = folder;
        j.got = 0;
        j.gallery = model::GalleryState{.n = static_cast<std::uint64_t>(n), .done = 0, .live = live, .failed = 0};
        log_at(j, now, i18n::text("开始下载"));
        if (j.req.preset) log_at(j, now, i18n::text("这是图集，预设里下载之后的步骤不做"), "warn");
    });
    handle.persist_queue();

    auto env = engine::gallery::Env::of(ctx);
    engine::gallery::Limits limits;
    // The option overrides the engine's own retry step only when it is set.
    if (const auto& step = inner(core).options.gallery_retry) limits.retry_step = *step;
    auto got = engine::gallery::download(
        env, *post, folder,
        [&](std::uint64_t done, std::uint64_t failed, std::uint64_t bytes, double secs) {
            // Sizes are in millions of bytes, and the speed is the average over `secs`. The floor
            // of half a second keeps the first reports from jumping: 3,000,000 bytes after 0.2
            // seconds show as 6 a second, not 15.
            handle.update([&](model::Job& j) {
                j.got = static_cast<double>(bytes) / 1e6;
                j.speed = j.got / std::max(secs, 0.5);
                if (j.gallery) {
                    j.gallery->done = static_cast<std::uint64_t>(done);
                    j.gallery->failed = static_cast<std::uint64_t>(failed);
                }
            });
        },
        stop, limits);
    // Checked before the failures are counted, so that pictures missing because of a stop are not
    // reported as a network failure.
    if (stop.stop_requested()) throw errors::Cancelled();
    handle.update([](model::Job& j) { j.speed = 0; });

    const auto failed = static_cast<std::uint64_t>(std::ranges::count_if(got, [](const auto& g) { return !g; }));
    // A post without items also ends here, since 0 equals 0. The throw leaves the info record in
    // place, so a retry can read the post from it.
    if (failed == n) {
        handle.update([&](model::Job& j) {
            j.gallery = model::GalleryState{.n = static_cast<std::uint64_t>(n), .done = 0, .live = 0,
                                            .failed = static_cast<std::uint64_t>(n)};
        });
        throw errors::FailureError(errors::Failure::make(
            ErrorCode::Network, i18n::text("这条帖子的图一张都没下成，过一会儿再试"),
            fmt::format("gallery: all {} failed: item {} could not be fetched", n, n)));
    }

    // Taken anew because the first snapshot predates the folder and the gallery state set above.
    const auto filed_job = handle.snapshot();
    std::optional<std::int64_t> first;
    // `got` runs parallel to the post's items, so the index ties each result to its item. The
    // picture is filed before its live part, because the live part is passed the picture's id.
    // `first` becomes the job's `assetId`: if item 1 failed and item 2 came down, it is item 2's
    // id.
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!got[i]) continue;
        auto id = ingest_gallery_item(core, filed_job, *post, i, got[i]->picture, std::nullopt, stop);
        if (!first) first = id;
        if (got[i]->live) (void)ingest_gallery_item(core, filed_job, *post, i, *got[i]->live, id, stop);
    }

    // Counts the whole folder, so after a retry the size includes what earlier runs put there.
    const auto total = engine::size_under(folder);
    const auto later = core.now_ms();
    handle.update([&](model::Job& j) {
        // With 9 items and 2 failures this shows 7 done. `live` stays the number of live items in
        // the post, whether or not they came down.
        j.gallery = model::GalleryState{.n = static_cast<std::uint64_t>(n),
                                        .done = static_cast<std::uint64_t>(n) - failed, .live = live, .failed = failed};
        j.size = j.got = static_cast<double>(total) / 1e6;
        j.assetId = first;
        if (failed > 0) log_at(j, later, i18n::fill("{n} 张没下成，可以点「重试」只下这几张", {{"n", static_cast<std::uint64_t>(failed)}}), "warn");
    });
    remove_quietly(info);
    finish_done(core, handle, folder, first.value_or(0), std::nullopt);
}

// ---- WeChat Channels videos ----

void run_channels(const Core& core, const engine::Ctx& ctx, std::stop_token stop) {
    stop = ctx.drop_or(stop);
    auto& handle = *ctx.job;
    auto job = handle.snapshot();
    const auto info = info_json_path(ctx.paths, job.url, job.req.playlist_item);
    std::optional<channels::Video> video;
    // Only a fresh record is used; otherwise the link is resolved again.
    if (fresh_enough(info)) video = read_record(info, [](const json::Reader& r) { return channels::read_video(r); });
    if (!video) {
        auto probed = probe_again(ctx, job, stop);
        auto* fresh = std::get_if<channels::Video>(&probed);
        if (!fresh) throw errors::Error(i18n::text("元宝的解析方式变了，暂时下不了微信视频号"));
        video = std::move(*fresh);
        // The order matters: this call reads the old record from `info`, which the write below
        // replaces.
        channels_keep_or_drop(handle, info, *video);
        // The record only spares a later run another probe, so failing to write it does not fail
        // the download.
        try {
            platform::write_atomic(info, channels::to_json(*video).dump());
        } catch (...) {
        }
        // `channels_keep_or_drop` may have cleared the path; the old snapshot would still name the
        // deleted file below.
        job = handle.snapshot();
    }
    // Placed where both ways meet, so an address read back from the record is checked like a newly
    // resolved one.
    engine::require_web(video->url);

    const auto folder = output_folder(ctx, job, ctx.paths.videos);
    fs::create_directories(folder);

    const auto& req = job.req;
    // Asking for "MP4" in any letter case is not another format; "mkv" is. The choice only decides
    // whether the warning is logged.
    const bool other_format =
        req.format && *req.format != "保持原格式" && !text::iequals(*req.format, "mp4");
    if (req.audio_only || req.section || req.preset || other_format)
        engine::job_log(ctx, i18n::text("微信视频号照原样存成 MP4：不转格式、不只下一段，预设里下载之后的步骤也不做"),
                        "warn");

    fs::path out;
    // An earlier path is reused only while it lies in today's output folder and is an MP4. After a
    // change of the save folder the video gets a new name there.
    if (job.path && job.path->parent_path() == folder && ffmpeg::ext_lower(*job.path) == "mp4") out = *job.path;
    else out = util::unique_path(folder / (util::safe_name(video->title) + ".mp4"));

    std::error_code ec;
    // An empty file is only a reserved name, never a finished download.
    const bool complete = job.path == out && fs::is_regular_file(out, ec) && filing::file_len(out) > 0 &&
                          !fs::exists(with_suffix(out, ".aria2"), ec);
    // A file that is there, not empty and without an aria2 control file beside it is taken as
    // finished, and the run goes straight to checking and filing it.
    if (!complete) {
        // `job` is the snapshot from before the update below, so this tells whether an earlier run
        // had already chosen this file.
        const auto resume = job.path == out;
        const auto now = core.now_ms();
        handle.update([&](model::Job& j) {
            j.phase = model::Phase::Dl;
            j.path = out;
            log_at(j, now, i18n::text("开始下载"));
        });
        handle.persist_queue();
        try {
            engine::Output got;
            if (ctx.tools.has(tools::Tool::Aria2c)) {
                // The engine reserves its own name; an empty reservation of ours would only
                // push it to "name (2).mp4" and stay behind.
                if (!resume && filing::file_len(out) == 0) remove_quietly(out);
                got = engine::aria2::download(ctx, video->url, folder, out.filename().string(), resume, stop);
            }
            else
                got = engine::direct::run(ctx, video->url, out, stop);
            // The engine may have saved under another name than the one asked for; what follows
            // must use the real one.
            out = got.path;
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            auto error = std::current_exception();
            // An engine that was stopped may fail with some other error; it still counts as a
            // cancellation.
            if (stop.stop_requested()) throw errors::Cancelled();
            auto failure = errors::from_error(error, video->url);
            // These answers are reported as an expired address, under a network code. The record
            // is marked stale, not deleted: the retry then resolves the link again, and can still
            // compare the old address with the new one to decide whether the partial file may be
            // kept.
            if (failure.code == ErrorCode::NeedLogin || failure.code == ErrorCode::NeedVerify ||
                failure.code == ErrorCode::Unavailable) {
                mark_stale(info);
                throw errors::FailureError(errors::Failure::make(
                    ErrorCode::Network, i18n::text("视频号的视频地址过期了，点「重试」会重新解析"), failure.raw));
            }
            // Other failures leave the record as it is, so a retry soon after uses the same
            // address.
            throw;
        }
    }
    remove_quietly(info);
    auto filed = check_and_ingest(core, handle, out, stop);
    finish_done(core, handle, out, filed.id, filed.probe);
}

// ---- recordings left by an earlier run ----

void recover_recording(const Core& core, const engine::Ctx& ctx, std::stop_token stop) {
    stop = ctx.drop_or(stop);
    auto& handle = *ctx.job;
    auto job = handle.snapshot();
    std::error_code ec;
    // The link itself is looked at, not its target, so a link whose target is gone still counts as
    // present.
    if (!job.rec || !job.rec->raw || !fs::exists(fs::symlink_status(*job.rec->raw, ec)))
        throw errors::Error(i18n::text("录制被中断了，录到的部分没有找到（可能已经被删掉了）"));
    const fs::path raw = *job.rec->raw;

    fs::path folder = job.audio ? ctx.paths.music : ctx.paths.videos;
    // `out` may name a file or a folder: an existing file stands for the folder it lies in,
    // anything else is taken as the folder itself.
    if (job.rec->out) folder = fs::is_regular_file(*job.rec->out, ec) ? job.rec->out->parent_path() : *job.rec->out;
    std::string base;
    if (job.untitled) base = i18n::text("直播录像");
    else {
        // The loop below takes off every trailing ".m3u8", five characters at a time:
        // "show.m3u8.m3u8" becomes "show".
        base = job.title;
        while (base.ends_with(".m3u8")) base.resize(base.size() - 5);
    }

    fs::path file;
    // A folder holds recorded tracks that still have to be put together; anything else, a link to
    // a folder included, is handled as a single stream file.
    if (fs::is_directory(fs::symlink_status(raw, ec))) {
        auto [video, audio] = engine::hls::recorded_tracks(raw);
        if (!video) {
            // Without a recognised video track the largest file is used alone. The audio track is
            // let go, since that file could be the audio itself.
            video = engine::largest_file(raw);
            audio.reset();
        }
        if (!video) throw errors::Error(i18n::text("录制被中断了，还没有录到内容"));
        fs::create_directories(folder);
        file = ffmpeg::tidy_recording(stop, ctx.tools, *video, audio, folder, base,
                                      [&](const std::string& line) { engine::job_log(ctx, line, "warn"); });
        // The raw folder's path came back from queue.json: it goes only when it lies where the
        // program records.
        if (ours(core, job, raw)) {
            // Reached only after the tidied file has been made: if that step throws, the raw data
            // stays for another try.
            fs::remove_all(raw, ec);
            // Other recordings may still use the shared work folder, so it goes only when empty.
            if (raw.parent_path().filename() == ".klipso-tmp") remove_if_empty(raw.parent_path());
        }
    } else {
        engine::aria2::remove_control(raw);
        file = engine::aria2::tidy_stream(ctx, raw, stop);
    }
    auto filed = check_and_ingest(core, handle, file, stop);
    finish_done(core, handle, file, filed.id, filed.probe);
}

}  // namespace queue
