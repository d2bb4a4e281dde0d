// Choosing and running the engine: the save folder, the section against the known duration,
// the announcement of the download, and the yt-dlp, direct-file, HLS and live HLS runs.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/hls.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/pipeline/run.hpp"
#include "core/sites/douyin.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace queue::steps {

namespace {

constexpr auto INFO_FRESH = std::chrono::seconds(1800);

std::string clock_at_least_1(double seconds) { return util::clock(std::max(seconds, 1.0)); }

// The section checked against what the probe knows of the length.
void settle_section(State& s, const model::Job& job) {
    s.section = s.req.section;
    if (!s.section) return;
    if (s.kind == "image") {
        s.log(i18n::text("这是图片，没有时间段可选，整个下载"), "warn");
        s.section.reset();
        return;
    }
    if (job.info && job.info->duration && *job.info->duration > 0) {
        const double d = *job.info->duration;
        if (s.section->start >= d)
            throw errors::Error(i18n::fill("开始时间 {start} 超过了视频的长度 {dur}",
                                           {{"start", clock_at_least_1(s.section->start)}, {"dur", util::clock(d)}}));
        if (s.section->end && *s.section->end >= d) s.section->end.reset();
    }
    if (s.section->start == 0 && !s.section->end) {
        drop_section(s.core, *s.job, *s.section, i18n::text("结束时间超过了视频的长度，就是整个视频，整个下载"));
        s.section.reset();
    }
}

void announce(State& s, const fs::path& folder) {
    auto job = s.snapshot();
    auto now = s.core.now_ms();
    std::vector<std::pair<std::string, std::string>> lines;
    if (s.section) lines.emplace_back(i18n::fill("只下 {range} 这一段", {{"range", s.section->label()}}), "");
    const bool live = job.live;
    std::optional<std::uint64_t> limit;
    if (s.req.record_max_secs && *s.req.record_max_secs > 0) limit = s.req.record_max_secs;
    if (!live) lines.emplace_back(i18n::text("开始下载"), "");
    else if (limit)
        lines.emplace_back(i18n::fill("开始录直播，最多录 {limit}，录满自动停止并保存（也可以提前点「停止并保存」）",
                                      {{"limit", limit_label(*limit)}}),
                           "");
    else lines.emplace_back(i18n::text("开始录直播，录到你点「停止并保存」为止"), "");
    s.update([&](model::Job& j) {
        j.phase = model::Phase::Dl;
        j.section = s.section;
        j.req.section = s.section;
        if (j.eng == model::Engine::M3u8 && j.vIdx < j.vars.size()) j.fmt = "MP4 · " + j.vars[j.vIdx].p;
        if (live) {
            j.rec = model::Rec{.since = now, .out = folder};
            j.rec->max = limit;
            j.size = 0;
            j.got = 0;
        }
        for (auto& [text, level] : lines) log_at(j, now, text, level);
    });
    s.core.persist_queue();
}

bool fresh_info(const fs::path& path) {
    std::error_code ec;
    auto at = fs::last_write_time(path, ec);
    if (ec) return false;
    auto age = fs::file_time_type::clock::now() - at;
    return age < INFO_FRESH;
}

engine::ytdlp::ProbeReq plain_probe(const State& s, std::string link) {
    return engine::ytdlp::ProbeReq{
        .extra_args = {},
        .playlist_item = s.req.playlist_item,
        .link = std::move(link),
        .headers = s.req.headers,
        .note = [&s](const std::string& note) { s.log(note, "warn"); },
        .auth = std::nullopt,
        .record_live = false,
    };
}

engine::Output run_ytdlp(State& s, const fs::path& folder) {
    auto job = s.snapshot();
    std::optional<fs::path> info;
    if (fresh_info(s.info_path)) {
        info = s.info_path;
    } else if (douyin::handles(job.url)) {
        s.log(i18n::text("正在读取视频信息"));
        auto probed = engine::ytdlp::probe_url(s.ctx.tools, *s.ctx.client, plain_probe(s, job.url), s.stop());
        if (auto* item = std::get_if<engine::ytdlp::Single>(&probed)) {
            engine::ytdlp::prepare_info(item->json);
            write_info(s.info_path, item->json);
            auto facts = std::make_shared<const engine::MediaInfo>(item->info);
            s.update([&](model::Job& j) { j.info = facts; });
            info = s.info_path;
        }
    }
    auto tmp = engine::ytdlp::temp_dir(folder, job.url, s.req.playlist_item);
    s.update([&](model::Job& j) { j.tmp = tmp; });
    try {
        return engine::ytdlp::download(s.ctx, job.url, folder, info, s.no_watermark, s.stop());
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        auto error = std::current_exception();
        auto failure = errors::failure_in(error);
        auto now = s.snapshot();
        const bool tried = std::ranges::any_of(now.tool_args, [](const std::string& a) {
            return a.find("player_client") != std::string::npos;
        });
        if (!engine::ytdlp::is_youtube(job.url) || tried || !failure ||
            failure->code != errors::ErrorCode::NeedVerify || failure->raw.find("403") == std::string::npos)
            throw;
    }
    s.log(i18n::fill("YouTube 拒绝了下载（403），换一组客户端（{clients}）重新读取，再下一次",
                     {{"clients", "tv_simply,web_embedded"}}),
          "warn");
    auto probed = probe_site(s, engine::ytdlp::alt_clients());
    auto* item = std::get_if<engine::ytdlp::Single>(&probed);
    if (!item) throw errors::Error(i18n::text("这个网页里没有找到视频或音频"));
    engine::ytdlp::strip_auth_cookies(item->json, s.ctx.auth);
    engine::ytdlp::prepare_info(item->json);
    write_info(s.info_path, item->json);
    auto facts = std::make_shared<const engine::MediaInfo>(item->info);
    s.update([&](model::Job& j) {
        j.tool_args = item->args;
        j.info = facts;
    });
    return engine::ytdlp::download(s.ctx, job.url, folder, s.info_path, s.no_watermark, s.stop());
}

engine::Output run_file(State& s, const fs::path& folder) {
    if (!s.file_name || s.file_name->empty()) throw errors::Error(i18n::text("没有拿到文件名"));
    auto job = s.snapshot();
    // A server's name is outside data: one safe path component inside the save folder.
    auto name = util::safe_file_name(*s.file_name);
    const bool resume = job.path && *job.path == folder / name;
    return engine::aria2::download(s.ctx, job.url, folder, name, resume, s.stop());
}

std::string stream_name(const State& s, const model::Job& job) {
    if (s.req.page_title && !text::trim(*s.req.page_title).empty()) return *s.req.page_title;
    if (job.info && job.info->title && !text::trim(*job.info->title).empty()) return *job.info->title;
    std::string title = job.title;
    while (title.ends_with(".m3u8")) title.resize(title.size() - 5);
    return title;
}

engine::Output run_hls(State& s, const fs::path& folder) {
    if (!s.rendition || s.rendition->media.empty()) throw errors::Error(i18n::text("没有可用的清晰度"));
    auto job = s.snapshot();
    auto out = util::unique_path(folder / (util::safe_name(stream_name(s, job)) + ".mp4"));
    auto now = s.snapshot();
    if (now.live) {
        // The recorder names its file after the reserved one; the empty reservation goes.
        std::error_code ec;
        if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) == 0) fs::remove(out, ec);
        return engine::hls::record(s.ctx, s.rendition->media, s.rendition->audio, out, s.stop());
    }
    try {
        return engine::hls::download(s.ctx, s.rendition->media, s.rendition->audio, out, s.stop());
    } catch (...) {
        // Only the empty name this run reserved goes; a file with content is someone's.
        std::error_code ec;
        if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) == 0 && !ec) fs::remove(out, ec);
        throw;
    }
}

// A save folder that, or whose parent, is a plain file is the user's choice gone wrong: say so
// in their words rather than the file system's.
void make_save_folder(const fs::path& folder) {
    if (auto why = config::save_folder_refusal(folder)) throw errors::Error(*why);
    try {
        fs::create_directories(folder);
    } catch (const fs::filesystem_error&) {
        std::error_code ec;
        for (auto p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
            auto st = fs::status(p, ec);
            if (!fs::exists(st)) continue;
            if (!fs::is_directory(st))
                throw errors::Error(i18n::fill("保存位置「{path}」不是文件夹", {{"path", p.string()}}));
            break;
        }
        throw;
    }
}

}  // namespace

std::optional<engine::Output> run_engine(State& s) {
    auto job = s.snapshot();
    if (job.gallery) {
        run_gallery(s.core, s.ctx, s.stop());
        return std::nullopt;
    }
    if (job.eng == model::Engine::YtDlp && !s.req.audio_only && engine::ytdlp::Shape::of(job.info.get()).image)
        s.kind = "image";
    if (job.info && job.info->extractor == "wechat_channels") {
        run_channels(s.core, s.ctx, s.stop());
        return std::nullopt;
    }
    auto folder = save_folder(s.req, s.ctx.settings, s.ctx.paths, s.kind);
    make_save_folder(folder);

    settle_section(s, job);
    announce(s, folder);

    switch (job.eng) {
    case model::Engine::YtDlp:
        return run_ytdlp(s, folder);
    case model::Engine::Aria2:
        return run_file(s, folder);
    case model::Engine::M3u8:
        return run_hls(s, folder);
    }
    throw errors::Error(i18n::text("链接无效"));
}

void write_info(const fs::path& path, const json::Value& value) {
    fs::create_directories(path.parent_path());
    platform::write_atomic(path, json::dump(value));
}

}  // namespace queue::steps
