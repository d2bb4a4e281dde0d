// The pipeline's start: the engine context, the unwrapped link, the credentials, the reuse of
// an earlier probe, the probe of sites, pages and direct files with its sign-in retries, and
// what the job learns from each kind of probe result.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/pipeline/run.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace queue::steps {

void State::log(std::string text, std::string_view level) const {
    auto now = core.now_ms();
    job->update([&](model::Job& j) { log_at(j, now, std::move(text), level); });
}

void State::update(const std::function<void(model::Job&)>& change) const { job->update(change); }

namespace {

// Either cookies or a browser to read them from counts as a sign-in. probe_site uses this both to
// fill the request and to decide whether a second attempt has anything new to offer.
bool carries(const login::Auth& auth) { return !auth.cookies.empty() || auth.browser.has_value(); }

// The probe's JSON for the download engine; a failed write only makes the engine read the
// page itself.
void write_info_quietly(const fs::path& path, const json::Value& value) noexcept {
    // The function is noexcept, so a failed write has to be caught here; escaping, it would
    // terminate the program.
    try {
        write_info(path, value);
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("writing {}: {}", path.string(), e.what());
    }
}

// Everything the job needs is worked out before the update, so the title, facts and log lines land
// on the job in one change.
void apply_single(State& s, engine::ytdlp::Single& item) {
    // Runs before the JSON is written, so what it takes out does not reach the info file.
    engine::ytdlp::strip_auth_cookies(item.json, s.ctx.auth);
    engine::ytdlp::prepare_info(item.json);
    const bool image = engine::ytdlp::Shape::of(&item.info).image;
    write_info_quietly(s.info_path, item.json);

    auto info = std::make_shared<const engine::MediaInfo>(item.info);
    auto title = engine::ytdlp::title_or(item.info, s.detected.host);
    // Both are needed: the request asks to record and the site reports the item as live now.
    const bool live = s.req.record_live && item.info.live_status == "is_live";
    // Filled in every branch when item.playlist is set, and the update below dereferences it under
    // that same condition.
    std::optional<std::string> list_line;
    if (item.playlist) {
        if (!engine::ytdlp::bilibili_set_of(s.snapshot().url))
            list_line = i18n::fill("这是播放列表里的一个视频，只下载这一个（整个列表：{url}）", {{"url", item.playlist->url}});
        else if (item.playlist->index && item.playlist->count)
            list_line = i18n::fill("这是分 P 视频里的第 {index} P（共 {n} P），只下载这一 P（全部分 P：{url}）",
                                   {{"index", *item.playlist->index}, {"n", *item.playlist->count}, {"url", item.playlist->url}});
        else
            list_line = i18n::fill("这是分 P 视频里的一 P，只下载这一 P（全部分 P：{url}）", {{"url", item.playlist->url}});
    }
    std::optional<std::string> fmt_label;
    if (image) fmt_label = i18n::fill("{ext} 图片", {{"ext", text::ascii_upper(item.info.ext.value_or(""))}});
    auto now = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.title = title;
        j.untitled = false;
        j.dur = util::clock(item.info.duration.value_or(0));
        j.thumb = item.info.thumbnail;
        // Bytes become decimal megabytes: 25,000,000 gives 25. An unknown size leaves the job's
        // earlier value in place.
        if (item.info.filesize) j.size = static_cast<double>(*item.info.filesize) / 1e6;
        j.tool_args = item.args;
        j.live = live;
        j.info = info;
        if (fmt_label) {
            j.fmt = *fmt_label;
            log_at(j, now, i18n::text("这是一张图片，照原样保存"));
        }
        if (item.playlist) {
            j.playlist = item.playlist;
            log_at(j, now, *list_line);
        }
    });
}

// Leaves the job paused with its entries to choose from. The matching Next::Chosen makes
// pipeline() return, so neither the engine nor finish() runs for it.
void apply_entries(State& s, engine::ytdlp::Entries& list) {
    auto job = s.snapshot();
    auto kind = s.core.services().list_kind(job.url);
    std::optional<std::string> thumb;
    // The first entry that has a thumbnail stands for the whole list.
    for (auto& e : list.entries)
        if (e.thumb) {
            thumb = e.thumb;
            break;
        }
    std::string title;
    // A title of blanks alone counts as missing and is replaced by one made from the host and the
    // number of entries.
    if (list.title && !text::trim(*list.title).empty()) title = *list.title;
    else title = i18n::fill("{host} 的 {n} 个视频", {{"host", s.detected.host}, {"n", list.entries.size()}});
    auto line = i18n::fill("这里有 {n} 个视频，选好要下载的再开始", {{"n", list.entries.size()}});
    auto now = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.state = model::JobState::Pause;
        j.phase = model::Phase::Probe;
        j.choose = true;
        j.boost = false;
        j.speed = 0;
        j.listKind = kind;
        j.thumb = thumb;
        // The entries are moved out of the probe result here, so the count, the title and the
        // thumbnail have to be taken before this update.
        j.entries = std::move(list.entries);
        j.title = title;
        j.untitled = false;
        log_at(j, now, line);
    });
}

// Stores the post as JSON in the info file and sets the job's counters back to none done and none
// failed, with the total and the number of live items from this probe.
void apply_gallery(State& s, const engine::gallery::Gallery& post) {
    write_info_quietly(s.info_path, engine::gallery::to_json(post));
    const auto n = post.items.size();
    std::uint64_t live = 0;
    for (auto& item : post.items)
        if (item.live) ++live;
    std::string title = text::trim(post.title).empty()
                            ? i18n::fill("{site} 的 {n} 张图", {{"site", post.site}, {"n", n}})
                            : post.title;
    std::optional<std::string> thumb;
    // The first item's alternative address is preferred as the thumbnail, with its main address as
    // the fallback; an empty post has no thumbnail.
    if (!post.items.empty()) thumb = post.items.front().alt.value_or(post.items.front().url);
    engine::MediaInfo facts;
    facts.title = post.title;
    facts.uploader = post.author;
    facts.webpage_url = post.page;
    facts.extractor = post.site;
    auto info = std::make_shared<const engine::MediaInfo>(std::move(facts));
    auto line = live > 0 ? i18n::fill("这是图集，一共 {n} 张，其中 {live} 张是实况", {{"n", n}, {"live", live}})
                         : i18n::fill("这是图集，一共 {n} 张", {{"n", n}});
    auto label = i18n::fill("图集 · {n} 张", {{"n", n}});
    auto now = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.title = title;
        j.fmt = label;
        j.untitled = false;
        j.thumb = thumb;
        j.gallery = model::GalleryState{.n = n, .done = 0, .live = live, .failed = 0};
        j.info = info;
        log_at(j, now, line);
    });
}

void apply_channels(State& s, const channels::Video& video) {
    // Gets the info path before the write below replaces what an earlier probe may have left
    // there.
    channels_keep_or_drop(*s.job, s.info_path, video);
    write_info_quietly(s.info_path, channels::to_json(video));
    std::string label = "MP4";
    // The shorter side names the quality, so 1080 by 1920 and 1920 by 1080 both read 1080p. If
    // either side is unknown, the label stays plain MP4.
    if (video.width && video.height) label = fmt::format("MP4 · {}p", std::min(*video.width, *video.height));
    engine::MediaInfo facts;
    facts.title = video.title;
    facts.uploader = video.author;
    facts.width = video.width;
    facts.height = video.height;
    facts.extractor = "wechat_channels";
    auto info = std::make_shared<const engine::MediaInfo>(std::move(facts));
    auto line = video.spec ? i18n::fill("用你登录的腾讯元宝解析到了视频（{spec}）", {{"spec", *video.spec}})
                           : i18n::text("用你登录的腾讯元宝解析到了视频");
    auto now = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.title = video.title;
        j.untitled = false;
        j.thumb = video.cover;
        j.dur = util::clock(video.duration.value_or(0));
        j.fmt = label;
        j.info = info;
        log_at(j, now, line);
    });
}

// Probes a site or page and records what it holds.
Next probe_page(State& s) {
    auto probed = probe_site(s);
    if (auto* item = std::get_if<engine::ytdlp::Single>(&probed)) {
        apply_single(s, *item);
        return Next::Engine;
    }
    if (auto* list = std::get_if<engine::ytdlp::Entries>(&probed)) {
        apply_entries(s, *list);
        return Next::Chosen;
    }
    if (auto* post = std::get_if<engine::gallery::Gallery>(&probed)) {
        apply_gallery(s, *post);
        return Next::Engine;
    }
    // After the three checks above only a Channels video is expected. If the variant gained
    // another type, std::get would throw here until a branch was added for it.
    apply_channels(s, std::get<channels::Video>(probed));
    return Next::Engine;
}

// The media kind of a direct file by its extension; a recorded stream is sound, and so is a
// video whose sound alone is wanted.
std::string file_kind(std::string_view ext, bool recording, bool audio_only) {
    // A recording counts as sound whatever its extension says, so this comes before the lookup.
    // The audio-only wish changes video alone; an image stays an image.
    if (recording) return "audio";
    auto kind = detect::media_kind_of_ext(text::ascii_lower(ext));
    if (audio_only && kind == "video") return "audio";
    return std::string(kind);
}

// aria2 keeps a control file beside an unfinished download, named by appending ".aria2" to the
// full file name: clip.mp4 has clip.mp4.aria2. A file system error counts as no mark, since the
// error_code overload does not throw.
bool has_mark(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::path(path.string() + ".aria2"), ec);
}

// Asks the server what a direct link holds.
Next probe_file(State& s) {
    // The response headers decide the way on: a web page goes to the page probe, a playlist to the
    // HLS branch, and the rest is treated as a file or a stream to record.
    auto job = s.snapshot();
    auto head = engine::aria2::head(*s.ctx.client, job.url, s.req.headers, s.ctx.auth.jar(), s.stop());
    if (head.is_html()) {
        // The engine is changed on the job itself, so later steps and a later run follow the page
        // route instead of asking for a file again.
        s.update([](model::Job& j) { j.eng = model::Engine::YtDlp; });
        s.log(i18n::text("这个地址打开是网页，不是文件，改用下载引擎读取"));
        return probe_page(s);
    }
    // A substring is enough because playlist types differ in their prefix, such as
    // application/vnd.apple.mpegurl and audio/x-mpegurl. This precedes the stream check, so a
    // playlist is not refused as an endless stream.
    if (head.content_type && text::ascii_lower(*head.content_type).find("mpegurl") != std::string::npos) {
        s.update([](model::Job& j) { j.eng = model::Engine::M3u8; });
        return Next::Hls;
    }
    if (head.is_stream() && !s.req.record_live)
        throw errors::FailureError(errors::radio(fmt::format("audio stream without length (icy={}): {}", head.stream, job.url)));

    // A partial file with its control file keeps its name, so the download can go on from it even
    // if the server now reports another name. Otherwise the server's name replaces the one probe()
    // took from the job.
    if (job.path && has_mark(*job.path)) s.file_name = text::lossy_utf8(job.path->filename().string());
    else s.file_name = head.name;
    auto dot = head.name.rfind('.');
    // Only the part after the last dot counts: "a.b.MP3" gives "MP3", which file_kind lowers. A
    // name without a dot is passed whole.
    s.kind = file_kind(dot == std::string::npos ? head.name : head.name.substr(dot + 1),
                       head.is_stream() && s.req.record_live, s.req.audio_only);
    auto facts = engine::aria2::probe_info(head);
    auto info = std::make_shared<const engine::MediaInfo>(facts);
    const auto host = s.detected.host;
    s.update([&](model::Job& j) {
        j.live = head.stream;
        // Replaces only a title that looks like a placeholder: the job is untitled, the title has
        // no space, or it equals the host. "clip.mp4" is replaced, while "My clip" stays.
        if (facts.title && (j.untitled || j.title.find(' ') == std::string::npos || j.title == host)) {
            j.title = *facts.title;
            j.untitled = false;
        }
        if (head.length) j.size = static_cast<double>(*head.length) / 1e6;
        j.info = info;
    });
    return Next::Engine;
}

}  // namespace

// Makes up to three attempts: with the sign-in at hand, with one fetched after the site asks for
// it, and with none after a browser's sign-in could not be read. Failures travel as values between
// attempts, and only the last is thrown; cancellation is thrown at once.
engine::ytdlp::Probed probe_site(State& s, std::vector<std::string> extra_args) {
    // Built again for each attempt, because s.ctx.auth may change between them.
    auto request = [&] {
        engine::ytdlp::ProbeReq req{
            .extra_args = extra_args,
            .playlist_item = s.req.playlist_item,
            .link = s.snapshot().url,
            .headers = s.req.headers,
            .note = [&s](const std::string& note) { s.log(note, "warn"); },
            .auth = std::nullopt,
            .record_live = s.req.record_live,
        };
        if (carries(s.ctx.auth)) req.auth = s.ctx.auth;
        return req;
    };
    auto attempt = [&]() -> std::variant<engine::ytdlp::Probed, errors::Failure> {
        auto req = request();
        try {
            return engine::ytdlp::probe_url(s.ctx.tools, *s.ctx.client, req, s.stop());
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            // A stopped probe may surface as some other error; turning it into Cancelled keeps it
            // from being classified as a failure and tried again.
            if (s.stop().stop_requested()) throw errors::Cancelled();
            return errors::from_error(std::current_exception(), req.link);
        }
    };

    auto result = attempt();
    if (auto* failure = std::get_if<errors::Failure>(&result)) {
        using enum errors::ErrorCode;
        auto job = s.snapshot();
        // Tries again only if the first attempt went out without a sign-in and the job had not
        // asked for one already; otherwise auth_for has had its chance in probe().
        if ((failure->code == NeedLogin || failure->code == NeedVerify) && !carries(s.ctx.auth) && !job.wants_login) {
            // The wish stays on the job, so a later run passes it to auth_for from the start. It
            // is set before the new snapshot, which therefore includes it.
            s.update([](model::Job& j) { j.wants_login = true; });
            auto again = s.snapshot();
            auto auth = auth_for(s.core, again, true, s.stop());
            if (carries(auth)) {
                s.log(i18n::fill("{reason}，带上登录状态再读一次", {{"reason", failure->message}}), "warn");
                note_auth(s.core, *s.job, auth, again);
                s.ctx.auth = std::move(auth);
                result = attempt();
            }
        }
    }
    // Looks at the latest result, so it also covers a browser sign-in that was added by the retry
    // above.
    if (auto* failure = std::get_if<errors::Failure>(&result); failure && s.ctx.auth.browser) {
        auto said = fmt::format("{}\n{}", failure->raw, failure->message);
        if (auto hint = login::browser_failure_hint(said, *s.ctx.auth.browser)) {
            s.log(i18n::fill("{reason}。这次先不带它的登录状态再读一次", {{"reason", *hint}}), "warn");
            // Clears the sign-in held by the run, not just by one request, so the next request is
            // built without any.
            s.ctx.auth = login::Auth{};
            result = attempt();
        }
    }
    if (auto* failure = std::get_if<errors::Failure>(&result)) throw errors::FailureError(std::move(*failure));
    return std::get<engine::ytdlp::Probed>(std::move(result));
}

// The order matters: the link is unwrapped first, because the sign-in, the detected site and the
// info path are all derived from the final address. Only then is it decided whether an earlier
// probe can be reused.
Next probe(State& s) {
    // The link may be a short link or a redirect wrapper.
    {
        auto job = s.snapshot();
        auto target = detect::unwrap_remote(*s.ctx.client, job.url, s.stop());
        // Checked before the result is used, so a cancelled run does not rewrite the job's link.
        if (s.stop().stop_requested()) throw errors::Cancelled();
        if (target && *target != job.url) {
            // The job takes over the target only if detection recognises it; otherwise it keeps
            // the link it came with.
            if (auto found = detect::detect(*target)) {
                auto now = s.core.now_ms();
                auto line = i18n::fill("这是跳转链接，目标是 {target}", {{"target", *target}});
                s.update([&](model::Job& j) {
                    log_at(j, now, line);
                    j.url = *target;
                    // The request's link changes together with the job's, so the copy taken into
                    // s.req below holds the same address.
                    j.req.url = *target;
                    j.src = detect::short_src(*target);
                    if (found->site) j.plat = std::string(*found->site);
                    else j.plat.reset();
                    j.eng = found->engine;
                });
            }
        }
    }

    // A new snapshot, since the link, site and engine may have just changed.
    auto job = s.snapshot();
    s.ctx.auth = auth_for(s.core, job, job.wants_login, s.stop());
    note_auth(s.core, *s.job, s.ctx.auth, job);

    s.req = job.req;
    if (s.req.preset) {
        s.preset = s.core.preset(*s.req.preset);
        // A preset that can no longer be found leaves s.preset empty, and the run goes on without
        // its steps.
        if (s.preset)
            s.no_watermark = std::ranges::any_of(s.preset->steps, [&](const std::string& step) {
                return s.core.services().watermark_step(step);
            });
    }

    auto found = detect::detect(job.url);
    if (!found) throw errors::Error(i18n::text("链接无效"));
    s.detected = *found;
    s.kind = s.req.audio_only ? "audio" : "video";
    // The path depends on both the link and the playlist item, so a later run with the same pair
    // finds the JSON of the earlier probe.
    s.info_path = info_json_path(s.ctx.paths, job.url, s.req.playlist_item);
    if (job.path) s.file_name = text::lossy_utf8(job.path->filename().string());

    // Facts from an earlier probe let a retry skip the network. HLS jobs also need their stored
    // variants or segments and must not have stopped while a quality was being picked; failing
    // that, they are probed again.
    if (job.info) {
        // A retried direct file goes back to the folder of its kind, where its partial file is.
        if (job.eng == model::Engine::Aria2 && job.info->ext)
            s.kind = file_kind(*job.info->ext, job.live && s.req.record_live, s.req.audio_only);
        if (job.eng != model::Engine::M3u8) return Next::Engine;
        if (job.phase != model::Phase::Pick && (!job.vars.empty() || !job.segs.empty())) {
            // An index outside the stored variants, as when only segments were kept, falls back to
            // the job's own link.
            if (job.vIdx < job.vars.size()) s.rendition = Rendition{job.vars[job.vIdx].url, job.vars[job.vIdx].audio};
            else s.rendition = Rendition{job.url, std::nullopt};
            return Next::Engine;
        }
    }

    auto now = s.core.now_ms();
    auto line = i18n::text("正在读取视频信息");
    s.update([&](model::Job& j) {
        j.phase = model::Phase::Probe;
        j.probeAt = now;
        log_at(j, now, line);
    });

    switch (job.eng) {
    case model::Engine::YtDlp:
        return probe_page(s);
    case model::Engine::Aria2:
        return probe_file(s);
    case model::Engine::M3u8:
        return Next::Hls;
    }
    return Next::Engine;
}

}  // namespace queue::steps

namespace queue {

// Runs the steps in order for one job. Errors and cancellation are not handled here; they pass to
// the caller, which decides the job's final state.
void pipeline(const Core& core, std::uint64_t id, const Run& run) {
    auto ctx = queue::ctx(core, id);
    // The two tokens stay apart: ctx.cancel ends a recording, while ctx.drop abandons the whole
    // run. State::stop() gives the second, so stopping a recording does not cancel the steps that
    // follow it.
    ctx.cancel = run.stop_rec;
    ctx.drop = run.cancel;
    // Taken before ctx is moved into the state. The cast is unchecked and relies on the context
    // holding a JobHandle.
    auto job = std::static_pointer_cast<JobHandle>(ctx.job);
    steps::State s{.core = core, .id = id, .run = run, .ctx = std::move(ctx), .job = job};

    auto first = s.snapshot();
    // An interrupted recording is recovered from what it already has, without a new probe or
    // engine run.
    if (first.rec && first.rec->interrupted) {
        recover_recording(core, s.ctx, run.cancel);
        return;
    }
    auto next = steps::probe(s);
    if (next == steps::Next::Chosen) return;
    if (next == steps::Next::Hls) steps::probe_hls(s);
    // An empty output means there is no file left to process, so finish() is skipped.
    if (auto output = steps::run_engine(s)) steps::finish(s, std::move(*output));
}

}  // namespace queue
