// Making a send-to-AI bundle: finding or downloading the video, its transcript, key frames,
// context.md, transcript.srt and meta.json.
#include <algorithm>
#include <cmath>

#include "core/ai/share.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/subtitle.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/platform/files.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace share {

namespace fs = std::filesystem;

namespace {

// m:ss, or h:mm:ss from an hour on; "0:00" for anything that is not a positive time.
std::string stamp(double seconds) {
    // The first cue or frame may start at 0, where the clock text is empty; the fallback keeps a
    // paragraph from opening with "[]".
    auto text = util::clock(seconds);
    return text.empty() ? "0:00" : text;
}

std::string step_text(std::string_view key) { return i18n::text(key); }

}  // namespace

ShareOpts read_share_opts(const json::Reader& reader) {
    reader.object("struct ShareOpts");
    ShareOpts opts;
    // An absent key leaves the value ShareOpts starts with, so without "copy" nothing goes to the
    // clipboard.
    if (auto v = reader.opt("url")) opts.url = v->str();
    if (auto v = reader.opt("asset_id")) opts.asset_id = v->i64();
    if (auto v = reader.opt("page_title")) opts.page_title = v->str();
    if (auto v = reader.opt("max_frames")) opts.max_frames = v->u64();
    if (auto v = reader.opt("language")) opts.language = v->str();
    if (auto v = reader.opt("copy")) opts.copy = v->boolean();
    if (auto v = reader.opt("headers")) {
        v->object("a map");
        for (const auto& [key, value] : v->value().items()) {
            // The value is read again through the reader, not taken from the pair, so a header
            // that is not a string fails with an error naming its path.
            auto item = v->get(key);
            opts.headers[key] = item->str();
        }
    }
    if (auto v = reader.opt("cookies")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) opts.cookies.push_back(login::read_cookie(v->at(i)));
    }
    if (auto v = reader.opt("user_agent")) opts.user_agent = v->str();
    if (auto v = reader.opt("playlist_item")) opts.playlist_item = v->u32();
    return opts;
}

json::Value to_json(const Bundle& bundle) {
    json::Value out = json::Value::object();
    out["dir"] = text::lossy_utf8(bundle.dir.string());
    // `recopy` reads "markdown" and "frames" back from the stored result, so both keys and the
    // list of full path strings must stay as they are.
    out["markdown"] = bundle.markdown;
    json::Value frames = json::Value::array();
    for (const auto& f : bundle.frames) frames.push_back(text::lossy_utf8(f.string()));
    out["frames"] = std::move(frames);
    out["asset_id"] = bundle.asset_id;
    out["transcript_source"] = bundle.transcript_source ? json::Value(*bundle.transcript_source) : json::Value(nullptr);
    out["copied"] = bundle.copied;
    return out;
}

std::uint32_t frame_count(std::optional<std::uint64_t> max_frames, std::optional<double> duration) noexcept {
    // Clamped while still 64 bits wide: 4294967301 gives 20, where narrowing first would turn it
    // into 5. A request for 0 gives 1.
    if (max_frames) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*max_frames, 1, 20));
    return ffmpeg::auto_frames(duration);
}

std::string folder_title(std::string_view title) {
    // Cleaned twice: cutting a clean title at 40 characters can leave a new ending, such as a
    // space, that the first pass saw in the middle of the name.
    return util::safe_name(text::first_chars(util::safe_name(title), 40));
}

// Also runs while an error from the wait unwinds the stack, and a destructor that throws ends the
// process, so whatever the cancel raises is swallowed here.
JobGuard::~JobGuard() {
    if (!armed_) return;
    try {
        core_.act(job_, model::JobAction::Cancel);
    } catch (...) {
        // The job may have ended or gone meanwhile: nothing left to stop.
    }
}

std::string paragraphs(const std::vector<subtitle::Cue>& cues) {
    std::string out, text;
    std::optional<double> start;
    for (const auto& cue : cues) {
        // A paragraph takes the start of its first cue as its time stamp and as the zero point of
        // its 30 seconds.
        if (!start) start = cue.start;
        auto piece = text::trim(cue.text);
        if (!text.empty()) text.push_back(' ');
        text.append(piece);
        // Measured to the end of the current cue, and cues are never split. Cues of 0-12, 12-25
        // and 25-31 seconds make one paragraph stamped 0:00, closed by the third since 31 - 0 >=
        // 30; the next cue opens a new one. A single cue of 40 seconds is a paragraph by itself.
        if (cue.end - *start >= 30) {
            out += "[" + stamp(*start) + "] " + text + "\n\n";
            text.clear();
            start.reset();
        }
    }
    // The cues left over when the list ends before 30 seconds are reached. If the last cue has
    // just closed a paragraph, `start` is empty and nothing is added.
    if (start && !text.empty()) out += "[" + stamp(*start) + "] " + text + "\n";
    return out;
}

std::string markdown(std::optional<double> duration, std::string_view site, std::string_view title,
                     std::string_view uploader, std::string_view url, std::string_view description,
                     std::optional<std::string_view> paragraph_text, const std::vector<double>& frame_times) {
    const std::string site_name =
        site.empty() ? i18n::text("网页§context.md 开头「这是一个来自…的视频」里没有站点名时") : i18n::dynamic(site);
    // Uses the clock text directly, not `stamp`: an empty result drops the length from the
    // sentence below, where "0:00" would state a wrong one.
    const std::string dur = duration ? util::clock(*duration) : std::string();
    const auto n = static_cast<std::int64_t>(frame_times.size());
    std::string intro;
    // Each combination of known facts has its own whole sentence, because a translation may need
    // the parts in another order than joined fragments would give.
    if (!dur.empty() && !uploader.empty())
        intro = i18n::fill("这是一个来自 {site} 的视频，时长 {dur}，作者是 {uploader}。下面是它的文字稿和 {n} 张关键帧，你不需要打开视频就能理解内容。",
                           {{"site", site_name}, {"dur", dur}, {"uploader", uploader}, {"n", n}});
    else if (!dur.empty())
        intro = i18n::fill("这是一个来自 {site} 的视频，时长 {dur}。下面是它的文字稿和 {n} 张关键帧，你不需要打开视频就能理解内容。",
                           {{"site", site_name}, {"dur", dur}, {"n", n}});
    else if (!uploader.empty())
        intro = i18n::fill("这是一个来自 {site} 的视频，作者是 {uploader}。下面是它的文字稿和 {n} 张关键帧，你不需要打开视频就能理解内容。",
                           {{"site", site_name}, {"uploader", uploader}, {"n", n}});
    else
        intro = i18n::fill("这是一个来自 {site} 的视频。下面是它的文字稿和 {n} 张关键帧，你不需要打开视频就能理解内容。",
                           {{"site", site_name}, {"n", n}});

    std::string out = intro + "\n\n";
    out += "- " + i18n::fill("标题：{title}", {{"title", title}}) + "\n";
    out += "- " + i18n::fill("链接：{url}", {{"url", url}}) + "\n";
    if (!text::trim(description).empty()) {
        std::string desc(text::first_chars(description, 600));
        // The description is one list item, so its line breaks become spaces; a blank line inside
        // it would end the item and spill the rest into the document.
        std::replace(desc.begin(), desc.end(), '\n', ' ');
        out += "- " + i18n::fill("简介：{text}", {{"text", desc}}) + "\n";
    }
    out += "\n## " + i18n::text("文字稿§context.md 里的小标题") + "\n\n";
    // Missing and blank text are treated alike: the section always has content, so the reader
    // learns that there is no speech rather than finding an empty heading.
    if (paragraph_text && !text::trim(*paragraph_text).empty())
        out += std::string(*paragraph_text);
    else
        out += i18n::text("（这个视频没有可识别的语音）") + "\n";
    if (!frame_times.empty()) {
        std::vector<std::string> times;
        // Listed in the order given. The sentence below says the pictures are in order of time, so
        // the caller must pass the times that way.
        for (double t : frame_times) times.push_back(stamp(t));
        out += "\n## " + i18n::text("关键帧§context.md 里的小标题") + "\n\n";
        out += i18n::fill("附带的图片按时间顺序排列，分别来自 {times}。", {{"times", i18n::join(times)}}) + "\n";
    }
    return out;
}

namespace {

using Report = std::function<void(double, std::string_view)>;

// The library item to share: the one named, the one already downloaded from the link, or the
// link downloaded now at 720p.
std::int64_t item_to_share(const queue::Core& core, const ShareOpts& opts, std::stop_token stop) {
    // Not checked here; `share` looks the id up and throws when the library has no such item.
    if (opts.asset_id) return *opts.asset_id;
    if (!opts.url) throw errors::Error(i18n::text("需要一个链接或素材"));
    std::optional<library::Asset> known;
    // A playlist item picks one video out of those behind a link, and a match on the link alone
    // could be a different one, so the lookup is skipped.
    if (!opts.playlist_item) known = core.library().find_by_url(*opts.url, true);
    // Something other than a video saved from the same link does not count, and the video is
    // downloaded.
    if (known && known->type == "video") return known->id;
    model::AddRequest request;
    request.url = *opts.url;
    request.quality = "720p";
    request.format = "MP4";
    request.page_title = opts.page_title;
    request.headers = opts.headers;
    request.cookies = opts.cookies;
    request.user_agent = opts.user_agent;
    request.origin = "share";
    request.playlist_item = opts.playlist_item;
    auto job = core.add(std::move(request));
    // Armed before the wait, so a stop or an error during it cancels the download.
    JobGuard guard(core, job->id);
    auto ended = core.wait(job->id, stop);
    // The link holds several videos and nobody is here to choose. The guard is still armed at this
    // throw, so the job is cancelled instead of staying in the queue for an answer.
    if (ended->choose)
        throw errors::Error(i18n::fill(
            "这条帖子里有 {n} 个视频，不知道要发给 AI 的是哪一个。在网页上那个视频自己的「发给 AI」再点一次，或者先在 Klipso 里选好下载，再从素材库发给 AI",
            {{"n", static_cast<std::int64_t>(ended->entries.size())}}));
    // The wait is over and no choice is pending, so there is nothing left to cancel, whether or
    // not the download produced an item.
    guard.disarm();
    if (!ended->assetId)
        throw errors::Error(ended->err && !ended->err->empty() ? *ended->err : i18n::text("视频没有下载成功"));
    return *ended->assetId;
}

struct Transcript {
    std::vector<subtitle::Cue> cues;
    std::string language;
    std::optional<std::string> source;  // "platform" or "faster-whisper"; none without a transcript
};

// The site's own subtitles when it has them, else what speech recognition hears; none when
// neither works (the bundle is still made). Stored in the library beside the item.
Transcript transcript_of(const queue::Core& core, const ShareOpts& opts, const library::Asset& item,
                         const std::string& link, const Report& report, std::stop_token stop) {
    const auto& paths = core.paths();
    const auto toolbox = core.toolbox();
    Transcript out;
    std::optional<std::string_view> wanted;
    if (opts.language) wanted = *opts.language;
    // Any failure in this block, even in making the work folder, leads to speech recognition.
    // Cancelling must be caught ahead of the general handler, or a stopped share would go on to
    // transcribe the video.
    try {
        fs::create_directories(paths.work);
        // The track fetch wants a new folder; it gets one inside a folder this share holds alone.
        auto scratch = tasks::Scratch::folder(paths.work, "share-subs-" + std::to_string(item.id) + "-");
        auto [code, got] = subtitle::platform(toolbox, link, wanted, scratch.path() / "track", stop);
        out.cues = std::move(got);
        out.language = std::move(code);
        out.source = "platform";
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        try {
            // Works on the downloaded file, not the link, so it can help where the site has no
            // subtitles. Its fraction is mapped onto 0.45 to 0.75 of the whole share: halfway
            // through reports 0.6, below the 0.8 of the key frame step.
            auto heard = subtitle::whisper(paths, toolbox, item.path, wanted, core.settings().whisper_model,
                                           [&](double f) { report(0.45 + 0.3 * f, i18n::key("正在把语音转成文字")); }, stop);
            out.cues = std::move(heard.cues);
            out.language = std::move(heard.language);
            out.source = "faster-whisper";
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            // Both ways failed: `out` still has no cues and no source, and the share continues
            // with pictures only.
            SPDLOG_WARN("share: no transcript: {}", errors::full_text(e));
        }
    }
    // With no cues, whatever the library already holds for the item is left alone. Where there are
    // cues, `source` has been set with them, so reading it below is valid.
    if (!out.cues.empty()) {
        core.library().set_transcript(item.id, subtitle::to_txt(out.cues));
        // The library's label for recognised speech is "whisper", while the bundle and meta.json
        // say "faster-whisper".
        subtitle::store_cues(core, item.id, out.language, *out.source == "platform" ? "platform" : "whisper", out.cues);
    }
    return out;
}

// meta.json: the item's facts, its key frames and where the transcript came from.
json::Value meta_of(const library::Asset& item, const std::string& link,
                    const std::vector<std::pair<double, fs::path>>& frames, const std::optional<std::string>& source) {
    json::Value meta = json::Value::object();
    meta["title"] = item.title;
    meta["platform"] = item.src;
    meta["uploader"] = item.uploader;
    meta["duration"] = item.dur_s ? json::number(*item.dur_s) : json::Value(nullptr);
    meta["url"] = link;
    json::Value frame_list = json::Value::array();
    for (const auto& [t, p] : frames) {
        json::Value f = json::Value::object();
        f["time"] = json::number(t);
        // Only the file name, unlike the full paths in `to_json`, so the record stays true when
        // the bundle folder is moved.
        f["file"] = p.has_filename() ? json::Value(text::lossy_utf8(p.filename().string())) : json::Value(nullptr);
        frame_list.push_back(std::move(f));
    }
    meta["frames"] = std::move(frame_list);
    meta["transcript_source"] = source ? json::Value(*source) : json::Value(nullptr);
    return meta;
}

}  // namespace

Bundle share(const queue::Core& core, const ShareOpts& opts, const Progress& progress, std::stop_token stop) {
    // Steps pass message keys, translated only when reported. An empty `progress` is allowed. The
    // lambda holds references to this call's arguments, so it must not outlive the call.
    const Report report = [&](double f, std::string_view key) {
        if (progress) progress(f, step_text(key));
    };
    report(0.02, i18n::key("正在下载视频"));
    const auto id = item_to_share(core, opts, stop);
    auto item = core.library().get(id);
    if (!item) throw errors::Error(i18n::text("素材不存在"));
    report(0.45, i18n::key("正在整理文字稿"));
    // One link serves the subtitle fetch, context.md and meta.json; the page address is preferred
    // and the item's own URL stands in when there is none.
    const std::string link = !item->page.empty() ? item->page : item->url;
    const auto told = transcript_of(core, opts, *item, link, report, stop);

    report(0.8, i18n::key("正在提取关键帧"));
    const auto& paths = core.paths();
    fs::create_directories(paths.shares);
    // Reserved by creating it: two shares in one millisecond with one title get two folders.
    auto dir = util::unique_dir(paths.shares / (std::to_string(core.now_ms()) + "-" + folder_title(item->title)));
    auto count = frame_count(opts.max_frames, item->dur_s);
    auto frames = ffmpeg::keyframes(stop, core.toolbox(), item->path, dir / "frames", count, item->dur_s);

    auto para = paragraphs(told.cues);
    // Times and paths are both taken from `frames` in the same order, so the nth time in
    // context.md belongs to the nth picture.
    std::vector<double> times;
    for (const auto& f : frames) times.push_back(f.first);
    Bundle bundle;
    bundle.dir = dir;
    // The paragraph text is passed as a view into `para`, which must stay alive and unchanged
    // during the call.
    bundle.markdown = markdown(item->dur_s, item->src, item->title, item->uploader, link, item->desc,
                               para.empty() ? std::nullopt : std::optional<std::string_view>(para), times);
    platform::write_atomic(dir / "context.md", bundle.markdown);
    // Without cues no transcript.srt is written, so a bundle may lack that file.
    if (!told.cues.empty()) platform::write_atomic(dir / "transcript.srt", subtitle::to_srt(told.cues));
    for (const auto& f : frames) bundle.frames.push_back(f.second);
    platform::write_atomic(dir / "meta.json", json::pretty(meta_of(*item, link, frames, told.source)));

    // The bundle is complete on disk by now, so a clipboard failure is only logged and leaves
    // `copied` false.
    if (opts.copy) {
        try {
            copy_bundle(bundle.markdown, bundle.frames);
            bundle.copied = true;
        } catch (const std::exception& e) {
            SPDLOG_INFO("share: not copied: {}", e.what());
        }
    }
    bundle.asset_id = id;
    bundle.transcript_source = told.source;
    report(1.0, i18n::key("完成§「发给 AI」整理完了，进度上的说法"));
    return bundle;
}

}  // namespace share
