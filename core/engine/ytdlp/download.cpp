// One job's download through yt-dlp: the command line, the marked output lines read into
// throttled job progress, the graceful stop of a live recording, the result checks, the retry
// without conversion and the tidy-up of what a live recording left.
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>

#include <fmt/format.h>
#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/platform/beneath.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"

namespace engine::ytdlp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only the tail of a tool's error output is ever read; a chatty tool must not grow our memory.
constexpr std::size_t ERR_KEEP = 4 * 1024 * 1024;

void log(const Ctx& ctx, std::string text, std::string_view level = "") {
    ctx.job->update([&](model::Job& j) { j.log_lv(text, level); });
}

// Where `path` lies below `root` once both are resolved (links included); nothing when it
// lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    auto r = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    auto rel = p.lexically_relative(r);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return rel;
}

bool inside(const fs::path& path, const fs::path& root) { return below(path, root).has_value(); }

// Moves a finished file from the scratch folder to the save folder under a name reserved there,
// keeping the subfolders of the output name unless one of them is a link.
fs::path move_out(const Output& out, const fs::path& temp, const fs::path& save_dir) {
    auto rel = below(out.path, temp);
    if (!rel) return out.path;
    auto place = save_dir;
    if (rel->has_parent_path()) try {
            platform::create_dirs_beneath(save_dir, save_dir / rel->parent_path());
            place = save_dir / rel->parent_path();
        } catch (const std::system_error&) {
        }
    auto target = util::unique_path(place / rel->filename());
    std::error_code ec;
    fs::rename(out.path, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw fs::filesystem_error("moving the download to the save folder", out.path, target, ec);
    }
    return target;
}

// The yt-dlp command for the job: its options for this request, the engine's extra arguments,
// the sign-in's, and the link or the saved metadata to start from.
tools::Command download_command(const Ctx& ctx, const model::Job& job, const std::optional<fs::path>& info_json,
                                std::string_view link, const fs::path& save_dir, const fs::path& temp, ArgFlags flags) {
    const bool live = job.live;
    auto request = job.req;
    std::optional<fs::path> ffmpeg_at;
    try {
        ffmpeg_at = ctx.tools.runner->locate(ctx.tools, tools::Tool::Ffmpeg);
    } catch (...) {
    }
    std::optional<Aria2Downloader> aria2;
    if (ctx.settings.ytdlp_use_aria2 && !live) {
        try {
            aria2 = Aria2Downloader{ctx.tools.runner->locate(ctx.tools, tools::Tool::Aria2c), ctx.settings.threads};
        } catch (...) {
        }
    }
    if (!request.threads) request.threads = ctx.settings.threads;
    // A download is finished in the job's scratch folder and moved out under a name reserved in
    // the save folder, so yt-dlp never meets (and skips, or overwrites) another file there, and
    // whatever it writes beside the media goes with the scratch folder. A recording is moved
    // by yt-dlp itself, as the stop of a live job needs.
    auto args = download_args(request, live ? save_dir : temp, temp, ffmpeg_at, aria2, flags);
    if (request.section && !request.section->end) {
        auto o = std::ranges::find(args, "-o");
        if (o != args.end() && o + 1 != args.end())
            *(o + 1) = out_template(request.section, job.info ? job.info->duration : std::nullopt);
    }
    args.insert(args.end(), job.tool_args.begin(), job.tool_args.end());
    auto creds = ctx.auth.ytdlp();
    auto cmd = ctx.tools.command(tools::Tool::YtDlp);
    for (auto& a : args) cmd.arg(std::move(a));
    for (const auto& a : creds.args) cmd.arg(a);
    if (info_json) cmd.arg("--load-info-json").arg(info_json->string());
    else cmd.arg("--").arg(std::string(link));
    cmd.cwd = temp;  // whatever yt-dlp writes beside itself goes with the scratch folder
    cmd.in = tools::Stdio::Null;
    cmd.out = tools::Stdio::Pipe;
    cmd.err = tools::Stdio::Pipe;
    return cmd;
}

// What the run's output lines tell: progress into the job, the file yt-dlp names, and the
// last of its error output.
class LineReader {
public:
    LineReader(const Ctx& ctx, bool live, ArgFlags flags) : ctx_(ctx), live_(live), flags_(flags) {}

    void operator()(tools::Stream stream, std::string_view line) {
        if (stream == tools::Stream::Err) {
            err_text.append(line);
            err_text.push_back('\n');
            if (err_text.size() > ERR_KEEP) err_text.erase(0, err_text.size() - ERR_KEEP / 2);
            return;
        }
        auto parsed = parse_line(line);
        if (auto* p = std::get_if<Progress>(&parsed)) {
            progress(*p);
        } else if (auto* f = std::get_if<FileLine>(&parsed)) {
            final_file = f->path;
        } else if (auto* w = std::get_if<ScratchFileLine>(&parsed)) {
            scratch_file = w->path;
        } else if (auto* n = std::get_if<NoteLine>(&parsed)) {
            if (flags_.avoid_watermark && text::ascii_lower(n->note).find("watermark") != std::string::npos)
                log(ctx_, i18n::text("这个视频没有无水印的版本，下载的是带水印的"), "warn");
        } else {
            const auto& t = std::get<TextLine>(parsed).text;
            if (!seen_merge_ && (t.find("[Merger]") != std::string::npos || t.find("[VideoRemuxer]") != std::string::npos ||
                                 t.find("[ExtractAudio]") != std::string::npos)) {
                seen_merge_ = true;
                ctx_.job->update([](model::Job& j) {
                    j.speed = 0;
                    j.log_lv(i18n::text("下载完成，正在生成文件"), "");
                });
            }
        }
    }

    bool seen_progress = false;
    std::optional<std::string> final_file, scratch_file;
    std::string err_text;

private:
    void progress(const Progress& p) {
        seen_progress = true;
        auto& row = table_[p.format_id];
        row.got = p.downloaded;
        if (p.total) row.total = *p.total;
        if (p.status == "finished") row.total = std::max(row.total, row.got);
        double d = 0, t = 0;
        for (const auto& [_, s] : table_) {
            d += s.got;
            t += s.total;
        }
        auto now = Clock::now();
        speed_.sample(d);
        if (now - last_emit_ >= std::chrono::milliseconds(250) || p.status == "finished") {
            last_emit_ = now;
            ctx_.job->update([&](model::Job& j) {
                j.got = d / 1e6;
                if (!live_) j.size = std::max({j.size, t / 1e6, j.got});
                j.speed = speed_.value() / 1e6;
            });
        }
    }

    struct Sizes {
        double got = 0, total = 0;
    };
    const Ctx& ctx_;
    bool live_;
    ArgFlags flags_;
    std::map<std::string, Sizes> table_;
    Speed speed_;
    Clock::time_point last_emit_ = Clock::now() - std::chrono::seconds(1);
    bool seen_merge_ = false;
};

// A recording's end: the file yt-dlp closed (remuxed when it is MPEG-TS), else what it left in
// the scratch folder tidied into a playable file, else the failure.
Output finish_recording(const Ctx& ctx, const std::optional<std::string>& final_file, bool ok, bool was_stopped,
                        const std::string& raw, std::string_view link, const fs::path& save_dir, const fs::path& temp,
                        std::stop_token stop) {
    // Every finished recording announces its tidy-up with the same line, whether yt-dlp closed
    // the file within its grace (the file is then checked and remuxed when it is MPEG-TS) or was
    // killed (the leftover is tidied below).
    const auto tidy_line = i18n::text("正在把录到的部分整理成能播放的文件");
    std::error_code ec;
    if (final_file && fs::exists(*final_file, ec)) {
        log(ctx, tidy_line);
        try {
            auto probe = ctx.tools.command(tools::Tool::Ffprobe);
            probe.arg("-v").arg("error").arg("-show_entries").arg("format=format_name").arg("-of")
                .arg("default=nw=1:nk=1").arg(fs::absolute(*final_file).string());
            auto out = std::string(text::trim(tools::run_ok(std::move(probe), stop)));
            if (!out.empty() && out.find("mpegts") != std::string::npos) {
                log(ctx, i18n::text("录到的是 MPEG-TS，整理成 MP4"));
                return Output{.path = aria2::tidy_stream(ctx, *final_file, stop), .final_form = true};
            }
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const errors::FailureError&) {
            throw;
        } catch (...) {
        }
        return Output{.path = *final_file, .final_form = true};
    }
    std::optional<errors::Failure> failure;
    if (!ok && !was_stopped) failure = errors::classify(raw, link);
    auto left = largest_file(temp);
    if (left && fs::file_size(*left, ec) > 4096 && !ec) {
        if (failure) {
            log(ctx, i18n::fill("录制中断了（{reason}），录到的部分照样保存", {{"reason", failure->message}}), "warn");
            mark_finishing(ctx);
        }
        log(ctx, tidy_line);
        auto now = ctx.job->snapshot();
        std::string title = now.title;
        if (now.untitled) {
            auto name = text::lossy_utf8(left->filename().string());
            title = name.substr(0, name.find('.'));
        }
        auto tidied = ffmpeg::tidy_recording(stop, ctx.tools, *left, std::nullopt, save_dir, title,
                                             [&](const std::string& line) { log(ctx, line, "warn"); });
        fs::remove_all(temp, ec);
        return Output{.path = tidied, .final_form = true};
    }
    if (failure) throw errors::FailureError(*failure);
    throw errors::Error(i18n::text("还没有录到内容"));
}

}  // namespace

Output run_download(const Ctx& ctx, const std::optional<fs::path>& info_json, std::string_view link,
                    const fs::path& save_dir, const fs::path& temp, ArgFlags flags, std::stop_token stop,
                    RunLimits limits) {
    stop = ctx.drop_or(stop);
    auto job = ctx.job->snapshot();
    const bool live = job.live;
    auto cmd = download_command(ctx, job, info_json, link, save_dir, temp, flags);
    std::optional<tools::Proc> proc;
    try {
        proc.emplace(tools::spawn(cmd));
    } catch (const std::exception& e) {
        throw errors::FailureError(tools::spawn_failure("yt-dlp", e.what()));
    }
    const auto started_wall = fs::file_time_type::clock::now();
    SizeWatch watch;  // guarded by watch_lock below
    if (live) {
        ctx.note_raw(temp);
        watch = watch_size(temp, ctx.job);
    }

    // A live recording's stop: the reader runs on its own token, which the grace timer fires.
    std::stop_source reader;
    std::stop_callback drop(stop, [&] { reader.request_stop(); });
    std::mutex watch_lock;
    std::optional<GraceStop> grace;
    if (live)
        grace.emplace(ctx.cancel, *proc, limits.grace, reader,
                      GraceStop::Hooks{.on_stop =
                                           [&] {
                                               SizeWatch watcher;
                                               {
                                                   std::lock_guard lock(watch_lock);
                                                   watcher = std::move(watch);
                                               }
                                               mark_finishing(ctx);
                                           },
                                       .on_kill =
                                           [&] {
                                               log(ctx, i18n::text("下载引擎没有按时收尾，直接结束它，录到的部分由 Klipso 整理"),
                                                   "warn");
                                           }});

    LineReader lines(ctx, live, flags);
    bool cut_short = false;
    try {
        proc->read_lines(reader.get_token(), std::ref(lines));
    } catch (const errors::Cancelled&) {
        if (stop.stop_requested()) throw;
        cut_short = true;  // the grace period passed; the tree is already killed
    }
    {
        std::lock_guard lock(watch_lock);
        auto watcher = std::move(watch);
    }
    const bool was_stopped = grace && grace->requested();
    auto status = grace ? grace->reap(*proc, limits.reap, stop) : proc->wait(stop);
    (void)cut_short;
    auto raw = ctx.auth.redact(lines.err_text);
    bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    auto& final_file = lines.final_file;
    const auto& scratch_file = lines.scratch_file;

    // yt-dlp moves a finished recording out of the scratch folder before it names the result, so
    // a kill between the two leaves the file in the save folder, named only by its scratch line.
    // (The file's time cannot tell: the file system's clock may run a tick behind ours.)
    if (live && !final_file && scratch_file) {
        if (auto rel = below(*scratch_file, temp)) {
            std::error_code ec;
            auto moved = save_dir / *rel;
            if (!fs::exists(*scratch_file, ec) && fs::is_regular_file(moved, ec)) final_file = moved.string();
        }
    }
    // The file line is yt-dlp's word; accept only a file inside the folders the job owns: a
    // finished download's file lies in its scratch folder, a recording's in the save folder (its
    // leftover in scratch is tidied out below).
    if (final_file && (live ? !inside(*final_file, save_dir) && !inside(*final_file, temp) : !inside(*final_file, temp))) {
        throw errors::FailureError(errors::Failure::make(errors::ErrorCode::Tool,
                                                         i18n::text("yt-dlp 说的文件不在保存位置里"),
                                                         "file outside the save folder: " + *final_file));
    }
    if (!live) {
        if (!ok) throw errors::FailureError(errors::classify(raw, link));
        if (!final_file) throw errors::Error(i18n::text("yt-dlp 没有返回文件路径"));
        std::error_code ec;
        auto mtime = fs::last_write_time(*final_file, ec);
        if (!lines.seen_progress && !ec && mtime < started_wall)
            log(ctx, i18n::text("保存位置里已经有这个文件（之前下过），没有重新下载，直接用它"));
        return Output{.path = *final_file, .final_form = true};
    }
    return finish_recording(ctx, final_file, ok, was_stopped, raw, link, save_dir, temp, stop);
}

Output download(const Ctx& ctx, std::string_view link, const fs::path& save_dir, const std::optional<fs::path>& info_json,
                bool avoid_watermark, std::stop_token stop, RunLimits limits) {
    stop = ctx.drop_or(stop);
    auto job = ctx.job->snapshot();
    auto shape = Shape::of(job.info.get());
    auto temp = temp_dir(save_dir, link, job.req.playlist_item);
    platform::create_dirs_beneath(save_dir, temp);
    bool convert = !job.req.audio_only && !shape.image && (!job.req.format || text::iequals(*job.req.format, "mp4"));
    ArgFlags flags{.avoid_watermark = avoid_watermark,
                   .portrait = shape.portrait,
                   .image = shape.image,
                   .allow_convert = true,
                   .live = job.live};
    std::optional<Output> out;
    try {
        out = run_download(ctx, info_json, link, save_dir, temp, flags, stop, limits);
    } catch (...) {
        auto failure = errors::failure_in(std::current_exception());
        if (!convert || job.live || !failure || text::ascii_lower(failure->raw).find("conversion failed") == std::string::npos)
            throw;
        log(ctx, i18n::text("这个视频的格式装不进 MP4，先按原格式下完，再转成 MP4"), "warn");
        flags.allow_convert = false;
        out = run_download(ctx, info_json, link, save_dir, temp, flags, stop, limits);
        out->final_form = false;
    }
    if (!job.live) out->path = move_out(*out, temp, save_dir);
    (void)tasks::Scratch::adopt(temp).remove();
    std::error_code ec;
    fs::remove(save_dir / ".klipso-tmp", ec);
    return *out;
}

}  // namespace engine::ytdlp
