// Checking a downloaded file and filing it: the media check, the member-preview check, the
// library item with its thumbnail, the end of a job with its completion texts and events, the
// pictures of an image post, and giving up a time section.
#include "core/queue/queue/filing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/mp4.hpp"
#include "core/model/detect.hpp"
#include "core/model/gallery.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/sites/detect.hpp"
#include "core/store/library.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace filing {

namespace {

// Writes a new thumbnail in the thumbnails folder under a name reserved on disk first, so two
// items made in the same millisecond never share one; none (and nothing left) when `write`
// throws or leaves the file empty.
template <class Write>
std::optional<fs::path> new_thumb(const fs::path& dir, Write&& write, std::string_view prefix = {}) noexcept {
    // Declared outside the try so that the reserved file can be removed after a failure. A
    // cancellation thrown by `write` ends here too, as no thumbnail.
    fs::path out;
    try {
        std::error_code ec;
        fs::create_directories(dir, ec);
        out = util::unique_path(dir / fmt::format("{}{}.jpg", prefix, std::max<std::int64_t>(util::now_ms(), 0)));
        write(out);
        if (fs::file_size(out, ec) > 0 && !ec) return out;
    } catch (...) {
    }
    if (!out.empty()) {
        std::error_code ec;
        fs::remove(out, ec);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> make_thumb(const Core& core, const fs::path& file, std::string_view kind,
                                   std::optional<double> duration, std::stop_token stop) noexcept {
    return make_thumb_in(core, core.paths().thumbs, {}, file, kind, duration, stop);
}

std::optional<fs::path> make_thumb_in(const Core& core, const fs::path& dir, std::string_view prefix,
                                      const fs::path& file, std::string_view kind, std::optional<double> duration,
                                      std::stop_token stop) noexcept {
    if (kind != "video" && kind != "image") return std::nullopt;
    return new_thumb(dir, [&](const fs::path& out) { ffmpeg::thumbnail(stop, core.toolbox(), file, out, kind, duration); },
                     prefix);
}

std::optional<fs::path> thumb_for(const Core& core, const fs::path& file, std::string_view kind,
                                  std::optional<double> duration, std::stop_token stop, EarlyThumb* early) {
    // take() answers with two levels. No outer value means the early thumbnail does not apply, and
    // one is made now. An outer value that holds none means it was tried for the same position and
    // failed, so it is not tried again and the item goes without.
    if (early)
        if (auto made = early->take(kind, duration)) return *made;
    return make_thumb(core, file, kind, duration, stop);
}

std::uint64_t file_len(const fs::path& file) noexcept {
    std::error_code ec;
    auto len = fs::file_size(file, ec);
    return ec ? 0 : len;
}

}  // namespace filing

namespace {

using errors::ErrorCode;

std::string ext_of(const fs::path& file) { return ffmpeg::ext_lower(file); }

std::string stem_text(const fs::path& file) { return text::lossy_utf8(file.stem().string()); }

std::string kind_for(const ffmpeg::Probe& probe, const fs::path& file) {
    if (!probe.kind.empty()) return probe.kind;
    return std::string(detect::media_kind_of_ext(ext_of(file)));
}

std::string no_media_message() { return i18n::text("下载到的文件不是视频或音频（可能是网页），没有保存"); }

[[noreturn]] void fail_no_media(const fs::path& file, std::string_view raw) {
    remove_quietly(file);
    throw errors::FailureError(errors::Failure::make(ErrorCode::NoMedia, no_media_message(), raw));
}

template <class T>
std::string some_or_none(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_floating_point_v<T>) {
        // Keeps a whole number recognisable as a floating one in the failure's detail: 12.0 prints
        // as Some(12.0) and 12.5 as Some(12.5). Text with an exponent, infinity and NaN get no
        // ".0" added.
        auto text = fmt::format("{}", *value);
        if (std::isfinite(*value) && text.find_first_of(".e") == std::string::npos) text += ".0";
        return fmt::format("Some({})", text);
    } else {
        return fmt::format("Some({})", *value);
    }
}

bool media_ok(const ffmpeg::Probe& probe) {
    // A missing size counts as 0, so a video or picture whose width or height is unknown is
    // refused. An empty or other kind falls through to false.
    if (probe.kind == "video" || probe.kind == "image")
        return probe.width.value_or(0) != 0 && probe.height.value_or(0) != 0;
    if (probe.kind == "audio") return probe.has_audio;
    return false;
}

// Without ffprobe the file's first bytes decide: only a recognised media format is filed, so a
// web page saved under a video name never enters the library.
void sniff_without_probe(const fs::path& file) {
    std::string head(64, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 64 bytes makes the read fail, and gcount tells how much came: 20 bytes
    // give a head of 20. A file that cannot be opened gives an empty head.
    head.resize(in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    auto kind = engine::ytdlp::magic(head);
    // A playlist is refused even if the format check calls it media: it is a text that lists
    // media, not the media.
    if (kind.kind == engine::ytdlp::FileKind::Kind::Media && !head.starts_with("#EXTM3U")) return;
    auto label = kind.label.empty() ? std::string("unknown") : std::string(kind.label);
    fail_no_media(file, fmt::format("no ffprobe; first bytes of {} are not media ({})", file.string(), label));
}

// Files a checked file (see `Core::ingest_probed`), with a thumbnail begun early when there is one.
std::int64_t file_item(const Core& core, const model::Job& job, const fs::path& file,
                       const std::optional<ffmpeg::Probe>& probe, std::stop_token stop, EarlyThumb* early);

bool on_desktop(const Core& core) {
    const auto& runner = queue::inner(core).runner;
    return runner && runner->kind() == "desktop";
}

}  // namespace

// ---- the checks ----

std::optional<errors::Failure> preview_after(const model::Job& job, const ffmpeg::Probe& probe) {
    const auto& req = job.req;
    // These downloads may rightly be shorter than the page says: a live recording, a time section
    // or, below, whatever the raw arguments asked for.
    if (job.eng != model::Engine::YtDlp || req.record_live || req.section) return std::nullopt;
    if (req.raw_args && !req.raw_args->empty()) return std::nullopt;
    if (!job.info) return std::nullopt;
    const auto& info = *job.info;
    if (info.live_status && *info.live_status != "not_live") return std::nullopt;
    if (!info.duration || !(*info.duration >= 60)) return std::nullopt;
    const double page = *info.duration;
    if (!probe.duration) return std::nullopt;
    const double got = *probe.duration;
    // A finding needs a length above 0, under 60% of the page's and at least 30 seconds short. For
    // a page of 60 seconds, 35 is under the limit of 36 but only 25 short and passes, while 30 is
    // reported. For a page of 100 seconds, 55 is reported. With NaN the negated comparisons end in
    // no finding.
    if (!(got > 0) || !(got < page * 0.6) || !(page - got >= 30)) return std::nullopt;
    return engine::ytdlp::preview_failure(job.url, true, probe.kind == "audio",
                                          fmt::format("downloaded file is {:.1f}s, the page says {:.0f}s", got, page),
                                          got);
}

std::string site_label(std::string_view link, std::optional<std::string_view> page,
                       std::optional<std::string_view> extractor) {
    // The page, when given, is classified in place of the link, and the link is not tried after
    // it. When that fails the extractor's name is the last resort, and without one the label is
    // empty.
    auto detected = detect::detect(page ? *page : link);
    if (!detected) return extractor ? std::string(*extractor) : std::string();
    if (detected->site) {
        auto key = *detected->site;
        if (key == "x") return "X";
        if (key == "tiktok" && detected->host.find("douyin") != std::string::npos)
            return std::string(i18n::key("抖音"));  // front ends show it translated
        if (key == "tiktok") return "TikTok";
        if (key == "youtube") return "YouTube";
        if (key == "bilibili") return std::string(i18n::key("哔哩哔哩"));  // front ends show it translated
        if (key == "instagram") return "Instagram";
        return std::string(key);
    }
    std::string host = detected->host;
    bool ip = host.find(':') != std::string::npos ||
              std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    auto last = host.rfind('.');
    if (ip || last == std::string::npos) return host;
    auto before = host.rfind('.', last == 0 ? 0 : last - 1);
    return before == std::string::npos || last == 0 ? host : host.substr(before + 1);
}

// ---- filing a download ----

Ingested check_and_ingest(const Core& core, engine::JobHandle& handle, const fs::path& file, std::stop_token stop) {
    auto job = handle.snapshot();
    std::optional<ffmpeg::Probe> facts;
    std::optional<EarlyThumb> early;
    try {
        if (auto exact = mp4::exact_info(file)) {
            facts = std::move(*exact);
        } else {
            // ffprobe's start-up, most of its time, then overlaps the thumbnail's, seeked by
            // the length the MP4 reader finds.
            if (auto known = mp4::info(file); known && known->kind == "video") early.emplace(core, file, known->duration, stop);
            facts = ffmpeg::probe(core.toolbox(), file, stop);
        }
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        auto error = std::current_exception();
        // A stopped ffprobe can surface as an ordinary failure. This is asked first because the
        // branch below deletes the file, which a cancelled job must not lose to a probe that was
        // cut short.
        if (stop.stop_requested()) throw errors::Cancelled();
        // The code Tool is taken as ffprobe being unusable, which says nothing about the file, so
        // its first bytes decide below. Any other code is held against the file, which is deleted.
        if (errors::from_error(error, job.url).code != ErrorCode::Tool)
            fail_no_media(file, i18n::fill("ffprobe 读不了 {path}：{error}",
                                           {{"path", file.string()}, {"error", errors::full_text(error)}}));
        sniff_without_probe(file);
    }
    if (facts) {
        const auto& p = *facts;
        // Nothing is in the library until file_item runs, so a refusal here has only the file to
        // remove. A thumbnail begun early is deleted by the destructor of `early` as the exception
        // leaves.
        if (!media_ok(p))
            fail_no_media(file, fmt::format("ffprobe: kind={} format={} size={}x{} duration={} ({})", p.kind, p.format,
                                            some_or_none(p.width), some_or_none(p.height), some_or_none(p.duration),
                                            file.string()));
        if (auto failure = preview_after(job, p)) {
            remove_quietly(file);
            throw errors::FailureError(std::move(*failure));
        }
    }
    auto id = file_item(core, job, file, facts, stop, early ? &*early : nullptr);
    std::optional<std::string> thumb;
    try {
        // Read back from the library because file_item returns only the id. The item is stored by
        // now, so a failed read costs the job its thumbnail and not the download.
        if (auto item = core.library().get(id); item && item->thumb) thumb = item->thumb->string();
    } catch (...) {
    }
    // A thumbnail the job already has is kept. When the job was removed meanwhile, the update does
    // nothing and the item stays in the library.
    handle.update([&](model::Job& j) {
        j.path = file;
        j.assetId = id;
        if (!j.thumb && thumb) j.thumb = thumb;
    });
    return Ingested{.id = id, .probe = std::move(facts)};
}

std::int64_t ingest_probed(const Core& core, const model::Job& job, const fs::path& file, const std::optional<ffmpeg::Probe>& probe,
                                 std::stop_token stop) {
    return file_item(core, job, file, probe, stop, nullptr);
}

namespace {

std::int64_t file_item(const Core& core, const model::Job& job, const fs::path& file,
                       const std::optional<ffmpeg::Probe>& probe, std::stop_token stop, EarlyThumb* early) {
    const bool ffprobe = core.toolbox().has(tools::Tool::Ffprobe);
    ffmpeg::Probe facts;
    // Three cases: the facts handed in; without ffprobe, what the MP4 reader finds; with ffprobe
    // present but no facts, empty ones, so that the kind comes from the extension and the size and
    // length from the page's info.
    if (probe) facts = *probe;
    else if (!ffprobe) {
        if (auto read = mp4::info(file)) facts = *read;
    }
    const auto& info = job.info;
    library::NewAsset item;
    item.kind = kind_for(facts, file);
    if (job.untitled) item.title = stem_text(file);
    else {
        item.title = job.title;
        if (job.section) item.title += " " + job.section->label();
    }
    if (info && info->description) item.description = std::string(text::first_chars(*info->description, 4000));
    item.source_url = job.url;
    if (job.req.page_url) item.page_url = *job.req.page_url;
    else if (info && info->webpage_url) item.page_url = *info->webpage_url;
    std::optional<std::string_view> extractor;
    if (info && info->extractor) extractor = *info->extractor;
    std::optional<std::string_view> page;
    // Only the page of the request goes to site_label, though page_url may come from the
    // extractor's info; without a requested page the job's own link gives the label.
    if (job.req.page_url) page = *job.req.page_url;
    item.site = site_label(job.url, page, extractor);
    if (info && info->uploader) item.uploader = *info->uploader;
    item.path = file;
    item.format = facts.format;
    if (item.format.empty() && !ffprobe) {
        item.format = text::ascii_upper(ext_of(file));
    }
    item.width = facts.width ? facts.width : (info ? info->width : std::nullopt);
    item.height = facts.height ? facts.height : (info ? info->height : std::nullopt);
    item.duration = facts.duration ? facts.duration : (info ? info->duration : std::nullopt);
    // Given the measured length and not item.duration, which may be the page's: that figure never
    // decides where the frame is taken.
    item.thumb = filing::thumb_for(core, file, item.kind, facts.duration, stop, early);
    item.size = filing::file_len(file);
    item.live = job.rec.has_value();
    item.clip = job.section.has_value();
    auto id = core.library().add(item);
    core.services().categorize(core, id);
    return id;
}

}  // namespace

std::int64_t ingest_gallery_item(const Core& core, const model::Job& job, const engine::gallery::Gallery& post, std::size_t index,
                                       const fs::path& file, std::optional<std::int64_t> parent,
                                       std::stop_token stop) {
    try {
        // Lets a run be repeated: a picture already filed keeps its item. A failed lookup is
        // ignored and the picture is filed; errors of the store then come from add(), which is not
        // caught.
        if (auto existing = core.library().by_path(file)) return existing->id;
    } catch (...) {
    }
    ffmpeg::Probe facts;
    try {
        facts = ffmpeg::probe_fast(core.toolbox(), file, stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        // A picture that cannot be probed is still filed, with its kind taken from the extension
        // and without dimensions or length.
        facts = {};
    }
    library::NewAsset item;
    item.kind = kind_for(facts, file);
    // Counted from 1 for people: index 0 of 9 reads "1/9". An item with a parent gets a further
    // mark after that and is not categorised below.
    item.title = fmt::format("{} · {}/{}", job.title, index + 1, post.items.size());
    if (parent) item.title = i18n::fill("{title} · 实况", {{"title", item.title}});
    item.source_url = job.url;
    item.page_url = post.page;
    item.site = post.site;
    item.uploader = post.author.value_or("");
    item.path = file;
    item.format = facts.format;
    item.width = facts.width;
    item.height = facts.height;
    item.duration = facts.duration;
    item.thumb = filing::make_thumb(core, file, item.kind, facts.duration, stop);
    item.size = filing::file_len(file);
    item.parent_id = parent;
    auto id = core.library().add(item);
    if (!parent) core.services().categorize(core, id);
    return id;
}

// ---- the end of a job ----

void finish_done(const Core& core, engine::JobHandle& handle, const fs::path& file, std::int64_t item,
                       const std::optional<ffmpeg::Probe>& probe) noexcept {
    try {
        const auto dir = core.paths().human_dir(file);
        const bool desktop = on_desktop(core);
        std::uint64_t bytes = 0;
        std::error_code ec;
        // Stays 0 for a folder or a file that cannot be read, and then the job keeps the size it
        // had.
        if (fs::is_regular_file(file, ec)) bytes = filing::file_len(file);
        const auto now = core.now_ms();
        const std::optional<double> secs = probe ? probe->duration : std::nullopt;
        // An unknown length gets sentences of its own: no word for "some time" fits every
        // language's sentence where the length stands.
        const auto dur = secs ? long_dur(*secs) : std::string();
        bool recording = false;
        bool interrupted = false;

        bool found = handle.update([&](model::Job& j) {
            j.state = model::JobState::Done;
            j.phase = model::Phase::Done;
            j.boost = false;
            j.speed = 0;
            // First brought level with the expected size, so the job reads as complete, then
            // replaced by the real length when that is known: 12,500,000 bytes become 12.5.
            j.got = std::max(j.size, j.got);
            if (bytes != 0) j.size = j.got = static_cast<double>(bytes) / 1e6;
            j.when = i18n::text("刚刚");
            j.doneAt = now;
            if (!j.rec) {
                log_at(j, now,
                       desktop ? i18n::fill("完成，已保存到 {dir}", {{"dir", dir}}) : i18n::text("完成，已存进素材库"));
                return;
            }
            recording = true;
            auto& rec = *j.rec;
            if (!rec.until) rec.until = now;
            rec.stopping = false;
            rec.secs = secs;
            if (secs) j.dur = util::clock(*secs);
            interrupted = rec.interrupted;
            std::string_view key;
            // The sentence depends on three things: on the desktop it names the folder and
            // elsewhere the library, an interrupted recording says so, and a known length is
            // stated. fill gets both values although some sentences use only one or neither.
            if (desktop && interrupted)
                key = secs ? i18n::key("录制被中断（Klipso 退出时还在录），录到的 {dur} 已经整理好，保存到 {dir}")
                           : i18n::key("录制被中断（Klipso 退出时还在录），录到的部分已经整理好，保存到 {dir}");
            else if (desktop)
                key = secs ? i18n::key("录了 {dur}，已保存到 {dir}") : i18n::key("录制完成，已保存到 {dir}");
            else if (interrupted)
                key = secs ? i18n::key("录制被中断（Klipso 退出时还在录），录到的 {dur} 已经整理好，存进了素材库")
                           : i18n::key("录制被中断（Klipso 退出时还在录），录到的部分已经整理好，存进了素材库");
            else
                key = secs ? i18n::key("录了 {dur}，已存进素材库") : i18n::key("录制完成，已存进素材库");
            log_at(j, now, i18n::fill(key, {{"dur", dur}, {"dir", dir}}));
        });
        // The job was removed while its file was being filed, so no event speaks of it. A removal
        // after this point makes snapshot() throw, which ends in the catch below with the same
        // result.
        if (!found) return;
        auto job = handle.snapshot();
        if (recording && interrupted) {
            std::string_view key;
            if (desktop)
                key = secs ? i18n::key("「{title}」录到的 {dur} 整理好了，放在 {dir}，素材库里也有")
                           : i18n::key("「{title}」录到的部分整理好了，放在 {dir}，素材库里也有");
            else
                key = secs ? i18n::key("「{title}」录到的 {dur} 整理好了，在素材库里")
                           : i18n::key("「{title}」录到的部分整理好了，在素材库里");
            auto text = i18n::fill(key, {{"title", job.title}, {"dur", dur}, {"dir", dir}});
            core.emit(model::Event{model::event::Notice{.key = fmt::format("rec_interrupted_{}", job.id),
                                                   .title = i18n::text("上次退出时还在录的直播已经保存好了"),
                                                   .text = std::move(text)}});
        }
        core.emit(model::Event{model::event::Finished{.id = job.id, .title = job.title, .path = file, .asset_id = item}});
        core.emit_library();
    } catch (...) {
        // The job is filed; a lost event must not turn the download into a failure.
    }
}

void drop_section(const Core& core, engine::JobHandle& handle, const model::Section& section, std::string_view reason) {
    const auto suffix = " · " + i18n::fill("只下 {range}", {{"range", section.label()}});
    const auto now = core.now_ms();
    handle.update([&](model::Job& j) {
        // The ending is removed only when it matches the text built above exactly; otherwise `fmt`
        // is left alone.
        if (j.fmt.ends_with(suffix)) j.fmt.resize(j.fmt.size() - suffix.size());
        // Both copies go: file_item reads job.section for the title and the clip mark,
        // preview_after reads req.section, and the file now counts as whole for both.
        j.section.reset();
        j.req.section.reset();
        log_at(j, now, std::string(reason), "warn");
    });
}

// ---- thumbnails begun early ----

namespace {

std::string seek_text(std::optional<double> duration) { return ffmpeg::fixed(ffmpeg::thumbnail_seek(duration), 2); }

// Whether `before` lies in the thumbnails folder, was written after `frames` last changed and
// shows the frame that a file of length `duration` gets: then it is the very thumbnail filing
// would make of `frames` now.
bool still_fits(const fs::path& thumbs, const fs::path& frames, std::optional<double> duration,
                const EarlyThumb::Made& before) {
    if (before.file.parent_path().lexically_normal() != thumbs.lexically_normal()) return false;
    // Compared as the two-decimal seek position, not as a length: lengths that differ slightly but
    // lead to the same position show the same frame. An unknown length fits nothing.
    if (!duration || seek_text(before.duration) != seek_text(duration)) return false;
    std::error_code ec;
    if (!fs::is_regular_file(before.file, ec) || ec || fs::file_size(before.file, ec) == 0 || ec) return false;
    const auto made = fs::last_write_time(before.file, ec);
    if (ec) return false;
    const auto changed = fs::last_write_time(frames, ec);
    return !ec && made >= changed;
}

}  // namespace

EarlyThumb::EarlyThumb(const Core& core, const fs::path& frames, std::optional<double> duration,
                       std::stop_token stop) noexcept {
    begin(core, frames, duration, stop);
}

EarlyThumb::EarlyThumb(const Core& core, const fs::path& frames, std::optional<double> duration, const Made& before,
                       std::stop_token stop) noexcept {
    try {
        if (still_fits(core.paths().thumbs, frames, duration, before)) {
            seek_ = seek_text(duration);
            thumbs_ = core.paths().thumbs;
            reuse_ = before.file;
            return;
        }
    } catch (...) {
        reuse_.reset();
    }
    // Not known to fit: decoded anew, as without a thumbnail made before.
    begin(core, frames, duration, stop);
}

void EarlyThumb::begin(const Core& core, const fs::path& frames, std::optional<double> duration,
                       std::stop_token stop) noexcept {
    // Without a length there is no thread; take() then finds nothing begun and filing makes the
    // thumbnail itself.
    if (!duration) return;
    try {
        seek_ = seek_text(duration);
        // The thread writes `made_` without a lock, so it is read only after a join. It captures
        // `this`, so the object has to stay where it is while the thread runs.
        worker_ = std::jthread([this, core, frames, duration](std::stop_token own) {
            made_ = filing::make_thumb(core, frames, "video", duration, own);
        });
        // Set up after the thread: when `stop` has already been requested, the callback runs right
        // here and needs a `worker_` to pass the stop on to.
        on_stop_.emplace(stop, [this] { worker_.request_stop(); });
    } catch (...) {
        // No thread to be had: filing makes the thumbnail itself, as without this.
        drop();
    }
}

EarlyThumb::~EarlyThumb() { drop(); }

std::optional<std::optional<fs::path>> EarlyThumb::take(std::string_view kind, std::optional<double> duration) {
    if (!worker_.joinable() && !reuse_) return std::nullopt;
    // A thumbnail for another kind or position would show the wrong frame; it is given up and the
    // caller makes its own.
    if (kind != "video" || seek_text(duration) != seek_) {
        drop();
        return std::nullopt;
    }
    if (reuse_) {
        // A copy of its own: removing either item later removes only its own thumbnail. When
        // the copy fails, filing makes the thumbnail itself.
        auto from = *std::exchange(reuse_, std::nullopt);
        auto copied = filing::new_thumb(thumbs_, [&](const fs::path& out) {
            // The copy is written beside its place and renamed onto the reserved name, so no
            // half-written picture stands there. `from` stays untouched for the item that owns it.
            auto temp = tasks::Partial::create(thumbs_, "." + out.stem().string() + "-", ".jpg");
            fs::copy_file(from, *temp.path(), fs::copy_options::overwrite_existing);
            fs::rename(*temp.path(), out);
            temp.keep();
        });
        if (!copied) return std::nullopt;
        return std::optional<std::optional<fs::path>>(std::move(copied));
    }
    worker_.join();
    // Taken out of `made_`, so drop() no longer deletes the file now handed over. The outer value
    // is set even when `made_` was empty, which tells thumb_for that the attempt failed.
    return std::exchange(made_, std::nullopt);
}

void EarlyThumb::drop() noexcept {
    reuse_.reset();
    // Comes before the join because destroying the callback waits for one running on another
    // thread; after that no stop reaches `worker_` from outside. The join in turn comes before
    // `made_` is looked at, and a thumbnail that nobody took is deleted. A file in `reuse_` is
    // merely forgotten, as it was made elsewhere.
    on_stop_.reset();
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    if (made_) remove_quietly(*made_);
    made_.reset();
}

}  // namespace queue
