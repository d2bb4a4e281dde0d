// The library's media commands. The cutting, converting and joining are the core's ffmpeg
// operations; these bodies resolve the items, name the tasks, and keep the preview caches.
#include "desktop/commands/media.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>

#include "core/ai/share.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/subtitle.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tools.hpp"
#include "desktop/commands/library.hpp"
#include "desktop/commands/tasks.hpp"
#include "desktop/error_text.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop {

namespace library_cmds {

namespace {

// A waveform cache holds at most 400 short numbers: anything much larger is not ours.
constexpr std::size_t WAVE_CACHE_MAX = 16 * 1024;
constexpr std::uint64_t WAVE_MAX = 400;

// Reads an argument the door only checked to be an object or list, with the door's text for a
// value of the wrong shape.
template <class Read>
auto read_arg(const shell::Invocation& call, const Args& a, std::string_view key, Read&& read) {
    try {
        return read(json::Reader(*a.get(key)));
    } catch (const json::DataError& error) {
        throw Refusal("invalid args `" + std::string(key) + "` for command `" + call.cmd + "`: " + error.what());
    }
}

std::optional<std::uint64_t> count(const Args& a) {
    auto* n = a.get("n");
    if (!n || n->is_null()) return std::nullopt;
    return n->get<std::uint64_t>();
}

ffmpeg::ProgressFn progress_of(tasks::Reporter& reporter) {
    return [&reporter](double fraction) { reporter.pct(fraction); };
}

// A peak as the single-precision number it is: 0.3, not 0.30000001192092896.
json::Value peak_json(float peak) {
    const auto text = fmt::format("{}", peak);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The cached peaks, when the file holds a JSON array of numbers (at most 400 of them).
std::optional<json::Value> cached_peaks(const fs::path& file) {
    try {
        auto value = json::parse(platform::read_regular(file, WAVE_CACHE_MAX));
        if (!value.is_array() || value.size() > WAVE_MAX) return std::nullopt;
        for (const auto& v : value)
            if (!v.is_number()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::uint64_t stamp(const fs::path& path) noexcept {
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    if (error) return 0;
    try {
        const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    } catch (...) {
        return 0;
    }
}

json::Value task_trim(const shell::Invocation& call, const Args& a) {
    auto opts = read_arg(call, a, "opts", [](const json::Reader& r) { return ffmpeg::read_trim_opts(r); });
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    // The sound to put in comes from the page: only from where the user keeps media.
    if (opts.replace_audio) opts.replace_audio = page_path(core, *opts.replace_audio).string();
    auto toolbox = core.toolbox();
    // Where a cut that copies the picture really begins, for the page to tell the user.
    auto key_start = std::make_shared<std::optional<double>>();
    auto answer = task_cmds::run_media(core, "trim", i18n::fill("{title} 片段", {{"title", item.title}}), item.id,
                                       [toolbox, file, opts, key_start](tasks::Reporter& r) {
                                           auto clip = ffmpeg::trim(r.cancel(), toolbox, file, opts, std::nullopt, {},
                                                                    progress_of(r));
                                           *key_start = ffmpeg::trim_start(r.cancel(), toolbox, file, opts);
                                           return clip;
                                       });
    if (*key_start) answer["keyStart"] = json::number(**key_start);
    return answer;
}

json::Value task_convert(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    auto format = a.text("format");
    ffmpeg::ConvertOpts opts;
    if (auto* height = a.get("height")) opts.height_limit = height->get<std::uint32_t>();
    // Exactly as the page sends them: any other spelling is the format's own quality.
    const auto quality = a.opt_text("quality");
    opts.level = quality == "high" ? ffmpeg::Level::High : quality == "small" ? ffmpeg::Level::Small
                                                                               : ffmpeg::Level::Standard;
    auto toolbox = core.toolbox();
    auto title = item.title + " → " + format;
    return task_cmds::run_media(core, "convert", std::move(title), item.id,
                                [toolbox, file, format, opts](tasks::Reporter& r) {
                                    return ffmpeg::convert_with(r.cancel(), {}, toolbox, file, format, opts,
                                                                progress_of(r));
                                });
}

json::Value task_concat(const shell::Invocation&, const Args& a) {
    const auto ids = a.ids("ids");
    if (ids.size() < 2) throw errors::Error(i18n::text("至少选两段视频"));
    auto core = core_of();
    std::vector<fs::path> files;
    for (auto id : ids) {
        auto [item, file] = asset_path(core, id);
        if (item.type != "video")
            throw errors::Error(i18n::fill("「{title}」不是视频，只能拼接视频", {{"title", item.title}}));
        files.push_back(std::move(file));
    }
    auto toolbox = core.toolbox();
    auto title = i18n::fill("拼接 {n} 段视频", {{"n", ids.size()}});
    return task_cmds::run_media(core, "concat", std::move(title), ids.front(), [toolbox, files](tasks::Reporter& r) {
        return ffmpeg::concat(r.cancel(), toolbox, files, std::nullopt, progress_of(r));
    });
}

json::Value task_cut_lines(const shell::Invocation& call, const Args& a) {
    auto lines = read_arg(call, a, "lines", [](const json::Reader& r) {
        std::vector<subtitle::LineCut> out;
        const auto n = r.size();
        for (std::size_t i = 0; i < n; ++i) out.push_back(subtitle::read_line_cut(r.at(i)));
        return out;
    });
    if (lines.empty()) throw errors::Error(i18n::text("没有选句子"));
    auto core = core_of();
    // The items are looked up inside the task: a line of a removed item still shows as a task.
    auto title = lines.size() == 1 ? i18n::text("剪出这一句") : i18n::fill("拼成一段（{n} 句）", {{"n", lines.size()}});
    const auto first = lines.front().id;
    return task_cmds::run_media(core, "trim", std::move(title), first, [core, lines](tasks::Reporter& r) {
        return subtitle::cut_lines(r.cancel(), core.library(), core.toolbox(), core.paths(), lines, progress_of(r));
    });
}

json::Value library_frames(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    if (!item.dur_s || !(*item.dur_s > 0)) throw errors::Error(i18n::text("不知道这个视频有多长"));
    const auto n = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count(a).value_or(10), 1, 30));
    const auto dir = core.paths().thumbs / "strip" / fmt::format("{}-{}-{}", item.id, stamp(file), n);
    fs::create_directories(dir);  // its own error text: a file in the way, a folder we may not write
    json::Value out = json::Value::array();
    for (const auto& frame : ffmpeg::strip_frames({}, core.toolbox(), file, dir, *item.dur_s, n))
        out.push_back(frame.string());
    return out;
}

json::Value library_waveform(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    const auto n = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count(a).value_or(48), 8, WAVE_MAX));
    const auto cache = core.paths().thumbs / "wave" / fmt::format("{}-{}-{}.json", item.id, stamp(file), n);
    if (auto cached = cached_peaks(cache)) return *cached;
    json::Value out = json::Value::array();
    for (float peak : ffmpeg::waveform({}, core.toolbox(), file, n)) out.push_back(peak_json(peak));
    try {
        fs::create_directories(cache.parent_path());
        platform::write_atomic(cache, json::dump(out));
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("没能写波形缓存 {}：{}", cache.string(), error.what());
    }
    return out;
}

// ---- subtitles ----

namespace {

// The item's web link: its page, else its own link.
std::string web_link(const library::Asset& item) { return item.page.empty() ? item.url : item.page; }

// The first six lines as [clock, text].
json::Value preview(const std::vector<subtitle::Cue>& cues) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < cues.size() && i < 6; ++i) {
        auto at = util::clock(cues[i].start);
        out.push_back(json::Value::array({at.empty() ? std::string("0:00") : at, cues[i].text}));
    }
    return out;
}

// Whether the file holds a video stream; an unreadable file counts as one, and the burn-in's
// own ffmpeg run tells what is wrong with it.
bool has_picture(const tools::Toolbox& toolbox, const fs::path& file, std::stop_token stop) {
    try {
        return ffmpeg::probe_fast(toolbox, file, stop).kind == "video";
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("嵌字幕前读不出 {}：{}", file.string(), error.what());
        return true;
    }
}

}  // namespace

json::Value task_subtitle(const shell::Invocation& call, const Args& a) {
    auto opts = read_arg(call, a, "opts", [](const json::Reader& r) { return subtitle::read_sub_opts(r); });
    const bool burn = a.flag("burn");
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    auto page = web_link(item);
    const auto id = item.id;
    return task_cmds::run(
        core, "subtitle", i18n::fill("{title} 的字幕", {{"title", item.title}}), id,
        [core, id, file, page, opts, burn, began = std::optional<fs::path>(item.path)](tasks::Reporter& r) {
            const auto stop = r.cancel();
            // A burn-in needs a picture: found out before any line is made or stored, so that a
            // sound file fails at once and leaves nothing behind.
            if (burn && !has_picture(core.toolbox(), file, stop))
                throw errors::Error(i18n::text("这个文件没有画面，没法把字幕嵌进画面"));
            // Recognition fills the bar to 60 % before a burn-in, which takes it on to 100 %.
            auto result = subtitle::run(core, id, file, page, opts, [&r, burn](double f) { r.pct(burn ? f * 0.6 : f); }, stop);
            auto out = subtitle::to_json(result);
            out["preview"] = preview(result.output);
            if (!burn) return out;
            auto burned = subtitle::burn_result(
                core, file, result, [&r](double f) { r.pct(0.6 + 0.4 * std::clamp(f, 0.0, 1.0)); }, stop);
            // Filed only when no cancel came first; a cancel after this point answers false.
            if (!r.claim()) {
                std::error_code ec;
                fs::remove(burned, ec);
                throw errors::Cancelled();
            }
            const auto burned_id = core.import_file(burned, std::nullopt, task_cmds::filed_parent(core, id, began), stop);
            out["burnedId"] = burned_id;
            out["burned"] = burned.string();
            return out;
        });
}

// ---- subtitle tracks ----

Caps CAPS;

namespace {

std::mutex CLOCKS_LOCK;
TrackClocks CLOCKS;  // under CLOCKS_LOCK

TrackClocks clocks() {
    std::lock_guard guard(CLOCKS_LOCK);
    return CLOCKS;
}

constexpr std::int64_t TRACKS_FRESH_MS = 604'800'000;  // a week
constexpr std::int64_t TRACKS_ERR_FRESH_MS = 3'600'000;  // an hour, for a probe that failed
constexpr auto CAPS_FRESH = std::chrono::seconds(59);

// Only web pages are probed; yt-dlp would take anything else for a file or an extractor name.
bool web_page(std::string_view link) {
    const auto lower = text::ascii_lower(link);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

json::Value probe_tracks(const tools::Toolbox& toolbox, const std::string& link, std::chrono::milliseconds listing) {
    json::Value out = {{"tracks", json::Value::array()}, {"err", nullptr}};
    if (!web_page(link)) return out;
    try {
        subtitle::Limits limits;
        limits.listing = listing;
        for (const auto& track : subtitle::tracks(toolbox, link, {}, limits)) out["tracks"].push_back(subtitle::to_json(track));
    } catch (...) {
        out["tracks"] = json::Value::array();
        out["err"] = error_text(std::current_exception());
    }
    return out;
}

// The cached object when it is still fresh.
std::optional<json::Value> fresh_tracks(const std::optional<library::CacheEntry>& entry, std::int64_t now) {
    if (!entry) return std::nullopt;
    json::Value value;
    try {
        value = json::parse(entry->value);
    } catch (...) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const auto* err = json::at(value, {"err"});
    const bool failed = err && !err->is_null();
    if (now - entry->at >= (failed ? TRACKS_ERR_FRESH_MS : TRACKS_FRESH_MS)) return std::nullopt;
    return value;
}

bool has_audio(const tools::Toolbox& toolbox, const library::Asset& item) {
    if (!item.exists) return false;
    try {
        return ffmpeg::probe_fast(toolbox, item.path).has_audio;
    } catch (...) {
        return true;  // unreadable here is no reason to hide the recogniser
    }
}

std::pair<bool, bool> capabilities(const tools::Toolbox& toolbox, const TrackClocks& c) {
    const auto now = c.steady ? c.steady() : std::chrono::steady_clock::now();
    {
        std::lock_guard guard(CAPS.lock);
        if (CAPS.at && std::chrono::duration_cast<std::chrono::seconds>(now - *CAPS.at) <= CAPS_FRESH)
            return {CAPS.whisper, CAPS.burn};
    }
    auto whisper = std::async(std::launch::async, [&] {
        try {
            return subtitle::whisper_available(toolbox);
        } catch (...) {
            return false;
        }
    });
    bool burn = false;
    try {
        burn = ffmpeg::has_filter(toolbox, "subtitles");
    } catch (...) {
    }
    const bool speech = whisper.get();
    std::lock_guard guard(CAPS.lock);
    CAPS.at = c.steady ? c.steady() : std::chrono::steady_clock::now();
    CAPS.whisper = speech;
    CAPS.burn = burn;
    return {speech, burn};
}

}  // namespace

void set_track_clocks(TrackClocks c) {
    std::lock_guard guard(CLOCKS_LOCK);
    CLOCKS = std::move(c);
}

json::Value subtitle_tracks(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    const auto c = clocks();
    auto item = core.library().get(a.i64("id"));
    if (!item) throw errors::Error(i18n::text("素材不存在"));
    auto toolbox = core.toolbox();
    const auto now = c.now_ms ? c.now_ms() : util::now_ms();
    std::optional<json::Value> tracks;
    if (!a.flag("refresh")) tracks = fresh_tracks(core.library().cache_get(item->id, "subtitle_tracks"), now);
    if (!tracks) {
        tracks = probe_tracks(toolbox, web_link(*item), c.listing);
        core.library().cache_set(item->id, "subtitle_tracks", json::dump(*tracks));
    }
    const auto [whisper, burn] = capabilities(toolbox, c);
    json::Value out = json::Value::object();
    const auto* list = json::at(*tracks, {"tracks"});
    out["tracks"] = list ? *list : json::Value(nullptr);
    const auto* err = json::at(*tracks, {"err"});
    out["err"] = err ? *err : json::Value(nullptr);
    out["hasAudio"] = has_audio(toolbox, *item);
    out["whisper"] = whisper;
    out["canBurn"] = burn;
    return out;
}

// ---- sending to AI and copying files ----

json::Value library_share(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto [item, file] = asset_path(core, a.i64("id"));
    share::ShareOpts opts;
    opts.asset_id = item.id;
    opts.copy = true;
    auto value = task_cmds::run(core, "share", i18n::fill("把「{title}」发给 AI", {{"title", item.title}}), item.id,
                                [core, opts](tasks::Reporter& r) {
                                    // Only the fraction is shown; a later stage's first value is never
                                    // lost to the throttle (the first starts with the task's own 0).
                                    std::optional<std::string> stage;
                                    auto bundle = share::share(
                                        core, opts,
                                        [&r, &stage](double f, const std::string& text) {
                                            const bool next = stage && *stage != text;
                                            stage = text;
                                            next ? r.mark(f) : r.pct(f);
                                        },
                                        r.cancel());
                                    json::Value out = json::Value::object();
                                    out["copied"] = bundle.copied;
                                    out["dir"] = bundle.dir.string();
                                    out["frames"] = bundle.frames.size();
                                    out["transcript"] = bundle.transcript_source ? json::Value(*bundle.transcript_source)
                                                                                 : json::Value(nullptr);
                                    return out;
                                });
    if (!value["copied"].get<bool>()) throw errors::Error(i18n::text("整理好了，但没能放进剪贴板"));
    return value;
}

json::Value copy_files(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    std::vector<fs::path> files;
    for (auto id : a.ids("ids")) {
        try {
            auto item = core.library().get(id);
            // Only files a file manager can paste: a folder, a FIFO or a device in an item's
            // place is no file of it.
            std::error_code ec;
            if (item && item->exists && fs::is_regular_file(item->path, ec)) files.push_back(item->path);
        } catch (const std::exception& error) {
            SPDLOG_DEBUG("复制文件时读不到素材 {}：{}", id, error.what());
        }
    }
    if (files.empty()) throw errors::Error(i18n::text("文件已经不在了"));
    share::copy_files(files);
    return files.size();
}

}  // namespace library_cmds

const Group& media_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"task_trim", Async, "id:i64 opts:TrimOpts", library_cmds::task_trim},
        {"task_convert", Async, "id:i64 format:text height:height? quality:text?", library_cmds::task_convert},
        {"task_subtitle", Async, "id:i64 opts:SubOpts burn:flag", library_cmds::task_subtitle},
        {"task_concat", Async, "ids:[i64]", library_cmds::task_concat},
        {"task_cut_lines", Async, "lines:[CutLine]", library_cmds::task_cut_lines},
        {"library_frames", Async, "id:i64 n:count?", library_cmds::library_frames},
        {"library_waveform", Async, "id:i64 n:count?", library_cmds::library_waveform},
        {"subtitle_tracks", Async, "id:i64 refresh:flag?", library_cmds::subtitle_tracks},
        {"library_share", Async, "id:i64", library_cmds::library_share},
        {"copy_files", Async, "ids:[i64]", library_cmds::copy_files},
    };
    return ROWS;
}

}  // namespace klipso_desktop
