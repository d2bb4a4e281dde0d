// The download tool: its schema, its arguments, and the arm that hands the queue one request,
// waits for the job and answers what the job became.
#include "core/ai/agent.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/ai/agent/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/queue/queue.hpp"
#include "core/sites/detect.hpp"
#include "core/store/library.hpp"
#include "core/tools/args.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace agent {

namespace {

// The prefix is what split_error later cuts off again, so callers see BAD_ARGS as the code and the
// message without it.
[[noreturn]] void bad_args(std::string message) { detail::coded("BAD_ARGS", std::move(message)); }

json::Value string_list(std::string_view description) {
    json::Value p = json::Value::object();
    p["type"] = "array";
    p["items"] = {{"type", "string"}};
    p["description"] = description;
    return p;
}


// The job's stored failure, else its error text (or a plain "download failed") classified.
errors::Failure failure_of(const model::Job& job) {
    if (job.fail) return *job.fail;
    return errors::classify(job.err ? *job.err : i18n::text("下载失败"), job.url);
}

// The gallery folder's items that stand for themselves: a live photo's video half is left out.
json::Value gallery_ids(const queue::Core& core, const model::Job& job) {
    json::Value ids = json::Value::array();
    // A job without a folder gives an empty array, not null, so asset_ids is a list in either
    // case.
    if (!job.path) return ids;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends,
    // and the ids found so far are returned.
    for (auto it = fs::directory_iterator(*job.path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        try {
            // A lookup that throws skips only that one file, and files the library does not know
            // are passed over. The ids come in directory order, which is unspecified.
            if (auto asset = core.library().by_path(it->path()); asset && !asset->parent_id) ids.push_back(asset->id);
        } catch (const std::exception&) {
        }
    }
    return ids;
}

// The order of the tests matters. Reaching the limit is told first, and only if a limit is
// recorded; then an interruption; then a stop without any limit. The last text is thus left for a
// recording that ended before its limit, which makes reading max there valid.
std::string recording_note(const model::Rec& rec) {
    if (rec.full && rec.max)
        return i18n::fill("录满设定的 {limit}，自动停止", {{"limit", queue::limit_label(*rec.max)}});
    if (rec.interrupted) return i18n::text("录制被中断（Klipso 退出时还在录），录到的部分已经整理好");
    if (!rec.max)
        return i18n::text("录制已经停了：有人点了「停止并保存」（或者在命令行里按了 Ctrl-C），或者直播结束了");
    return i18n::fill("录制在设定的 {limit} 以前停了：有人点了「停止并保存」，或者直播结束了",
                      {{"limit", queue::limit_label(*rec.max)}});
}

// Extra engine arguments reach the queue only through the one raw-arguments check, whatever
// the mode: the refusal names the option.
void check_raw_args(const std::vector<std::string>& raw) {
    if (auto word = args::engine_refusal(raw))
        bad_args(i18n::fill("这个下载请求带了不安全的设置：{what}", {{"what", *word}}));
}

}  // namespace

// Describes the arguments that download() and its readers accept. The schema is only a
// description: the readers below check the values again themselves, so a change to a type, range
// or default has to be made in both places.
json::Value download_schema() {
    json::Value p = json::Value::object();
    p["url"] = detail::prop("string", "Video page URL, direct media link or m3u8 URL");
    p["resolution"] = detail::prop("string", "Maximum resolution, such as 1080p or 720p. Leave it out for the best available");
    p["format"] = detail::prop("string", "MP4 / WebM / MKV; for audio only, MP3 / AAC / FLAC");
    p["format"]["default"] = "MP4";
    p["audio_only"] = {{"type", "boolean"}, {"default", false}};
    p["output_dir"] =
        detail::prop("string", "Folder to save to. Leave it out to save by type to Movies / Music / Pictures \u203a Klipso");
    p["preset"] = detail::prop("string", "Process the file with one of the user's presets (see preset_list)");
    p["wait"] = {{"type", "boolean"},
                 {"default", true},
                 {"description",
                  "Wait for the download to finish before returning. With false, the job id is returned right away"}};
    p["items"] = string_list(
        "Entries to download from a playlist or a post with several videos: the entries[].id or the number n "
        "returned earlier, or [\"all\"] for all of them. If left out and the link is a list, the call first returns "
        "status=choose with entries, so you (or the user) can choose");
    p["record_live"] = {
        {"type", "boolean"},
        {"default", false},
        {"description",
         "If the link is a live stream in progress, record it from now on. Recording stops automatically after "
         "max_minutes, the recorded part is saved as a playable file in the library, and its path is returned (it "
         "also returns early if the stream ends or the user clicks \u201cStop and save\u201d in Klipso). Without it, "
         "a live stream stops the download with error code live"}};
    // Both types are listed because section_arg takes a number as seconds and a string through
    // parse_time.
    p["start"] = {{"type", {"number", "string"}},
                  {"description",
                   "Download only part of the video, starting here: seconds (90) or a time (\"1:30\", \"1:02:03\"). "
                   "Web pages download just that part; direct links and m3u8 are downloaded whole and then cut, "
                   "keeping only the part. Leave out start and end for the whole video"}};
    p["end"] = {{"type", {"number", "string"}},
                {"description",
                 "Download only part of the video, ending here (same formats as start). Leave it out to go to the "
                 "end"}};
    p["precise"] = {{"type", "boolean"},
                    {"default", false},
                    {"description",
                     "With start/end: cut at the exact frame (re-encodes, slower). By default it cuts at keyframes, "
                     "so the part may start a little early"}};
    // These bounds mirror live_limit, which refuses 0 and anything over 180 and falls back to 10.
    // The command line is exempt there from the upper bound and from the default.
    p["max_minutes"] = {{"type", "number"},
                        {"exclusiveMinimum", 0},
                        {"maximum", 180},
                        {"default", 10},
                        {"description",
                         "Maximum length in minutes when recording a live stream (record_live: true). Decimals are "
                         "allowed. Defaults to 10 minutes, at most 180; more than 180 fails with BAD_ARGS"}};
    p["ytdlp_args"] = string_list("[Advanced mode] Extra yt-dlp arguments");
    p["aria2_args"] = string_list("[Advanced mode] Extra aria2c arguments");
    p["aria2_threads"] = {{"type", "integer"},
                          {"minimum", 1},
                          {"maximum", 16},
                          {"description", "[Advanced mode] Number of aria2 threads"}};
    return schema_frame(std::move(p), {"url"});
}

// Picks the one argument list that suits the engine for this kind of link. A list for the wrong
// engine is an error when it comes alone; when both are given, the unsuitable one is dropped
// without a word. For a File link with both lists, aria2 is returned and ytdlp is ignored.
std::optional<std::vector<std::string>> raw_args_for(LinkKind kind, const std::optional<std::vector<std::string>>& ytdlp,
                                                     const std::optional<std::vector<std::string>>& aria2) {
    switch (kind) {
    case LinkKind::Hls:
        // This engine takes neither list, so even one of them is refused instead of being ignored.
        if (ytdlp || aria2) bad_args(i18n::text("M3U8 由 Klipso 自己的引擎下载，不接受 yt-dlp / aria2 参数"));
        return std::nullopt;
    case LinkKind::File:
        if (ytdlp && !aria2)
            bad_args(i18n::text("这是媒体直链，由 aria2 下载，ytdlp_args 用不上，请改用 aria2_args"));
        return aria2;
    case LinkKind::Page:
    // A link that detection could not place is treated as a page, so it takes yt-dlp arguments.
    case LinkKind::Undetected:
        break;
    }
    if (aria2 && !ytdlp) bad_args(i18n::text("这个链接由 yt-dlp 下载，aria2_args 用不上，请改用 ytdlp_args"));
    return ytdlp;
}

// Turns max_minutes into whole seconds for the queue. No value means recording without a limit,
// which only the command line gets, by leaving the argument out; other callers then get 10
// minutes, or 600 seconds. The command line may also go above 180 minutes.
std::optional<std::uint64_t> live_limit(std::string_view who, const json::Value& args) {
    const bool cli = who == "命令行";
    const json::Value* v = json::at(args, {"max_minutes"});
    double x = 10;
    if (!v || v->is_null()) {
        if (cli) return std::nullopt;
    } else if (v->is_number()) {
        x = v->get<double>();
    } else if (v->is_string()) {
        // Numbers written as text are accepted, so "30" and " 2.5 " work like 30 and 2.5.
        auto read = detail::decimal(v->get_ref<const std::string&>());
        if (!read) bad_args(i18n::text("max_minutes 要写分钟数，比如 30"));
        x = *read;
    } else {
        bad_args(i18n::text("max_minutes 要写分钟数，比如 30"));
    }
    // The text form can yield infinity or NaN, since from_chars reads "inf" and "nan"; both stop
    // here, before the rounding and the cast.
    if (!std::isfinite(x) || !(x > 0)) bad_args(i18n::text("max_minutes 要大于 0（单位是分钟）"));
    if (x > 180 && !cli)
        bad_args(i18n::fill("录直播最多录 {max} 分钟，max_minutes 请写 {max} 以内", {{"max", 180}}));
    double secs = std::round(x * 60);
    // Casting a double beyond the integer's range is undefined, so huge values are pinned to the
    // maximum first. The literal rounds to 2^64 as a double, which makes >= the right test.
    if (secs >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    // Very small values would round to 0 seconds, so they are raised to 1: 0.001 minutes is 0.06
    // seconds, rounds to 0 and becomes 1, while 0.5 minutes gives 30.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(secs));
}

// Reads start, end and precise into one section, or gives none when the whole video is wanted. One
// bound is enough: {"end": 30} becomes 0 to 30, and {"start": 90} runs from 90 with an open end.
std::optional<model::Section> section_arg(const json::Value& args) {
    auto read = [&](std::string_view name) -> std::optional<double> {
        const json::Value* v = json::at(args, {name});
        // A null counts as left out, so only a value that is present but unusable is an error.
        if (!v || v->is_null()) return std::nullopt;
        std::optional<double> value;
        if (v->is_number()) value = v->get<double>();
        else if (v->is_string()) value = model::Section::parse_time(v->get_ref<const std::string&>());
        // One test covers text that does not parse, a wrong JSON type, infinite values and
        // negative ones, so they all get the same message naming the argument.
        if (!value || !std::isfinite(*value) || *value < 0)
            bad_args(i18n::fill("{name} 要写秒数或时间，比如 90 或 \"1:30\"", {{"name", name}}));
        return value;
    };
    auto start = read("start");
    auto end = read("end");
    if (start || end) {
        model::Section section{start.value_or(0), end, flag(args, "precise")};
        // The rules that concern the section as a whole belong to check(); its text is passed on
        // as a BAD_ARGS error.
        if (auto ok = section.check(); !ok) bad_args(ok.error());
        return section;
    }
    // Refused instead of ignored, so that the caller does not believe an exact cut was made when
    // the whole video was downloaded.
    if (flag(args, "precise")) bad_args(i18n::text("precise 要和 start、end 一起用（只下一段时精确剪切）"));
    return std::nullopt;
}

// Accepts several spellings of the same choice and turns them all into strings: "1, 3,,a" gives 1,
// 3 and a; [2, "x", -1, 1.5] gives 2 and x; a bare 3 gives 3.
std::optional<std::vector<std::string>> item_list(const json::Value& args) {
    const json::Value* v = json::at(args, {"items"});
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    if (v->is_string()) {
        std::string_view rest = v->get_ref<const std::string&>();
        for (;;) {
            // Without a further comma, find returns npos and substr takes the whole rest, so the
            // last piece is handled before the loop breaks.
            auto comma = rest.find(',');
            auto piece = text::trim(rest.substr(0, comma));
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (v->is_array()) {
        for (const auto& item : *v) {
            // Array items of other kinds, such as negative numbers, fractions or null, are passed
            // over without an error.
            if (item.is_string()) out.push_back(item.get<std::string>());
            else if (item.is_number_unsigned()) out.push_back(std::to_string(item.get<std::uint64_t>()));
            else if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
                out.push_back(std::to_string(item.get<std::int64_t>()));
        }
    } else if (v->is_number()) {
        out.push_back(json::dump(*v));
    }
    // A list with nothing usable in it counts as not given, so download() answers with the entries
    // to choose from instead of choosing nothing.
    if (out.empty()) return std::nullopt;
    return out;
}

// Describes one ended job. A job that is not Done becomes an object with ok false and its error,
// not an exception, so that one failed entry does not cost the caller the results of the others in
// a list.
json::Value job_result(const queue::Core& core, const model::Job& job) {
    json::Value out = json::Value::object();
    if (job.state != model::JobState::Done) {
        out["job_id"] = job.id;
        out["title"] = job.title;
        out["url"] = job.url;
        out["ok"] = false;
        out["error"] = errors::to_json(failure_of(job));
        return out;
    }
    std::optional<library::Asset> asset;
    // The asset only adds details. If the lookup throws, type, duration, resolution and size
    // become null, and the finished download is still reported.
    if (job.assetId) try {
            asset = core.library().get(*job.assetId);
        } catch (const std::exception&) {
        }
    // path_text throws for a path that is not UTF-8, in which case the call ends with that error
    // although the job is Done.
    out["path"] = job.path ? json::Value(detail::path_text(*job.path)) : json::Value(nullptr);
    out["asset_id"] = job.assetId ? json::Value(*job.assetId) : json::Value(nullptr);
    out["title"] = job.title;
    out["engine"] = model::to_str(job.eng);
    out["type"] = asset ? json::Value(asset->type) : json::Value(nullptr);
    out["duration"] = asset && asset->dur_s ? json::number(*asset->dur_s) : json::Value(nullptr);
    out["resolution"] = asset ? json::Value(asset->res) : json::Value(nullptr);
    out["size"] = asset ? json::Value(asset->size) : json::Value(nullptr);
    // The gallery, section and recording objects appear only for jobs that have them; a missing
    // key means that it does not apply.
    if (job.gallery) {
        json::Value g = json::Value::object();
        g["images"] = job.gallery->n;
        g["downloaded"] = job.gallery->done;
        g["live_photos"] = job.gallery->live;
        g["failed"] = job.gallery->failed;
        // The ids are read from the folder and the library rather than from the job's counters, so
        // their number may differ from downloaded.
        g["asset_ids"] = gallery_ids(core, job);
        out["gallery"] = std::move(g);
    }
    if (job.section) {
        json::Value sec = json::Value::object();
        sec["start"] = json::number(job.section->start);
        sec["end"] = job.section->end ? json::number(*job.section->end) : json::Value(nullptr);
        sec["precise"] = job.section->precise;
        out["section"] = std::move(sec);
    }
    if (job.rec) {
        json::Value rec = json::Value::object();
        rec["seconds"] = job.rec->secs ? json::number(*job.rec->secs) : json::Value(nullptr);
        rec["max_seconds"] = job.rec->max ? json::Value(*job.rec->max) : json::Value(nullptr);
        // Reported as full only if there was a limit to reach, the same condition recording_note
        // uses for its first text.
        rec["full"] = job.rec->full && job.rec->max.has_value();
        rec["note"] = recording_note(*job.rec);
        out["recording"] = std::move(rec);
    }
    return out;
}

// Checks all arguments, queues one request, waits, and answers by what the job became. The answer
// is a queued notice, a list of entries to choose from, the results of the chosen entries, or the
// result of a single video. The argument checks come before core.add, so a call with bad arguments
// leaves no job behind.
json::Value download(const queue::Core& core, std::string_view who, const json::Value& args, std::stop_token stop) {
    auto url = s(args, "url");
    if (!url) throw errors::Error(i18n::fill("需要 {name}", {{"name", "url"}}));

    auto detected = detect::detect(*url);
    LinkKind kind = LinkKind::Undetected;
    if (detected) {
        switch (detected->kind) {
        case detect::LinkKind::Page: kind = LinkKind::Page; break;
        case detect::LinkKind::Hls: kind = LinkKind::Hls; break;
        case detect::LinkKind::File: kind = LinkKind::File; break;
        }
    }
    // The kind decides which list survives, and only that list is then checked and handed to the
    // queue.
    auto raw = raw_args_for(kind, strs(args, "ytdlp_args"), strs(args, "aria2_args"));
    if (raw) check_raw_args(*raw);

    std::optional<std::uint64_t> limit;
    bool record_live = flag(args, "record_live");
    // max_minutes is read only together with record_live; otherwise it is not even validated.
    if (record_live) limit = live_limit(who, args);

    model::AddRequest req;
    req.url = *url;
    req.quality = s(args, "resolution");
    req.format = s(args, "format");
    req.audio_only = flag(args, "audio_only");
    req.preset = s(args, "preset");
    req.output_dir = check_dir(s(args, "output_dir"), core.paths().root);
    req.origin = "agent:" + std::string(who);
    if (const json::Value* t = json::at(args, {"aria2_threads"})) {
        // Any non-negative integer is passed on; the queue bounds what the engine gets.
        if (t->is_number_unsigned())
            req.threads = static_cast<std::uint32_t>(std::min<std::uint64_t>(t->get<std::uint64_t>(), UINT32_MAX));
        else if (t->is_number_integer() && t->get<std::int64_t>() >= 0)
            req.threads = static_cast<std::uint32_t>(std::min<std::int64_t>(t->get<std::int64_t>(), UINT32_MAX));
    }
    req.section = section_arg(args);
    req.raw_args = std::move(raw);
    req.record_live = record_live;
    req.record_max_secs = limit;

    auto items = item_list(args);
    const json::Value* wait_arg = json::at(args, {"wait"});
    // Only a real JSON false turns waiting off. A missing wait, a null or the text "false" all
    // mean waiting.
    const bool no_wait = wait_arg && wait_arg->is_boolean() && !wait_arg->get<bool>();
    // A choice needs the list's entries, so a call with items waits for them in any case.
    const bool waits = !no_wait || items.has_value();

    queue::JobRef job;
    // The second call of a choice reuses the job that is already holding the entries for this url,
    // so the list need not be fetched again. In that case the request built above is not queued.
    if (items)
        for (const auto& j : core.jobs())
            if (j->choose && j->url == *url) {
                job = j;
                break;
            }
    if (!job) {
        // req is moved away here, so the code below works from url, items and the job alone.
        auto added = core.add(std::move(req));
        if (!waits) return {{"job_id", added->id}, {"status", "queued"}};
        job = core.wait(added->id, stop);
    }

    if (job->choose) {
        // Nothing is downloaded yet: the answer carries the entries and tells the caller to repeat
        // the call with items. The job stays in place for the search above to find.
        if (!items) {
            json::Value entries = json::Value::array();
            for (const auto& e : job->entries) entries.push_back(model::to_json(e));
            json::Value out = json::Value::object();
            out["job_id"] = job->id;
            out["status"] = "choose";
            out["title"] = job->title;
            out["entries"] = std::move(entries);
            // clang-format off
            out["message"] = i18n::fill("这里有 {n} 个视频。用同一个 url 再调用一次 download，在 items 里写要下载的条目（entries 里的 id 或序号 n），全部下载写 [\"all\"]", {{"n", job->entries.size()}});
            // clang-format on
            return out;
        }
        // Choosing yields separate jobs, whose ids differ from the one of the list itself.
        auto chosen = core.choose(job->id, *items);
        if (no_wait) {
            json::Value ids = json::Value::array();
            for (const auto& j : chosen) ids.push_back(j->id);
            return {{"status", "queued"}, {"job_ids", std::move(ids)}};
        }
        json::Value results = json::Value::array();
        std::uint64_t failed = 0;
        // The jobs are waited for one after another, which keeps the results in the order of
        // chosen. A failed one is counted and the loop goes on, so three jobs with one failure
        // give count 3, failed 1 and three items.
        for (const auto& j : chosen) {
            auto end = core.wait(j->id, stop);
            if (end->state != model::JobState::Done) ++failed;
            results.push_back(job_result(core, *end));
        }
        json::Value out = json::Value::object();
        out["items"] = std::move(results);
        out["count"] = chosen.size();
        out["failed"] = failed;
        return out;
    }
    // A link that turned out to be a single video ends here even if items was given; items then
    // has no effect.
    if (job->state == model::JobState::Done) return job_result(core, *job);
    // For a single video a failure is the outcome of the whole call, so it is thrown, with the
    // classified failure attached, instead of being returned with ok false.
    throw errors::Tagged(failure_of(*job), "DOWNLOAD_FAILED");
}

}  // namespace agent
