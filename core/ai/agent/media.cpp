// The tools that make a new media file with ffmpeg: convert, trim and concat, and the subtitle
// tool. Each result goes into the library as a child of its source item.
#include "core/ai/agent.hpp"

#include <algorithm>

#include "core/ai/agent/inner.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/mp4.hpp"
#include "core/media/subtitle.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace agent {

using detail::missing;
using detail::prop;

namespace {

// Carries over only the type and the description. A property with other keys, such as an enum,
// would lose them here, which is why enum_of sets its default itself.
json::Value with_default(json::Value property, json::Value value) {
    // "default" stands between "type" and "description".
    json::Value out = json::Value::object();
    out["type"] = property["type"];
    out["default"] = std::move(value);
    if (property.contains("description")) out["description"] = property["description"];
    return out;
}

// Takes a JSON value so that one type name and a list of names both work: typed("string") and
// typed({"integer", "string"}).
json::Value typed(json::Value type) {
    json::Value p = json::Value::object();
    p["type"] = std::move(type);
    return p;
}

// The fallback is not checked against the list, so the caller has to pass one of the values.
json::Value enum_of(std::initializer_list<std::string_view> values, std::string_view fallback) {
    json::Value p = json::Value::object();
    p["type"] = "string";
    p["enum"] = json::Value::array();
    for (auto v : values) p["enum"].push_back(v);
    p["default"] = fallback;
    return p;
}

// One input named by an item id or a file path, as the argument object `target` reads. A number
// is an id (a fraction then names nothing); a text is an id when it reads as a whole number and
// no file of that name exists, else a path. None for any other JSON type.
std::optional<json::Value> input_ref(const json::Value& value) {
    json::Value ref = json::Value::object();
    if (value.is_number()) {
        ref["asset_id"] = value;
        return ref;
    }
    if (!value.is_string()) return std::nullopt;
    const auto& raw = value.get_ref<const std::string&>();
    // "42" becomes {"asset_id": 42} unless the working folder holds a file named 42, in which case
    // the file wins. The blanks are trimmed for reading the number only; the file check and the
    // path use the text as given.
    if (auto id = json::parse_integer(text::trim(raw))) {
        std::error_code ec;
        // A status that cannot be read counts as no file, so the id is taken.
        if (fs::status(raw, ec).type() == fs::file_type::not_found || ec) {
            ref["asset_id"] = *id;
            return ref;
        }
    }
    ref["path"] = raw;
    return ref;
}

// A task's body answers JSON, so the made file's path travels as a string and is turned back into
// a path here. Any other JSON type throws.
fs::path from_value(const json::Value& value) { return fs::path(value.get<std::string>()); }

// A conversion that only copies the streams keeps every frame where it was, so the result's
// thumbnail is the source item's own when that still fits its file, else taken from the input
// while the copy is written. None for anything else, or when the plan cannot be made here (the
// task reports why).
std::optional<queue::EarlyThumb> thumb_during_copy(const queue::Core& core, std::int64_t item, const fs::path& input,
                                                   std::string_view format, bool extra, std::stop_token stop) {
    try {
        auto facts = mp4::exact_info(input);
        if (!facts || facts->kind != "video") return std::nullopt;
        // The plan is made here only to be inspected; nothing is run from it. It is told just
        // whether extra ffmpeg arguments exist, not what they are.
        auto plan = ffmpeg::convert_plan(*facts, format, {}, extra);
        // The size is tested first so that both indexes exist. Only a plan that opens with "-c",
        // "copy" passes; one that sets a codec per stream is turned down.
        if (plan.options.size() < 2 || plan.options[0] != "-c" || plan.options[1] != "copy") return std::nullopt;
        std::optional<library::Asset> source;
        // A failed library read is swallowed separately, so it costs only the reuse of the item's
        // own thumbnail; one can still be taken from the input below.
        try {
            source = core.library().get(item);
        } catch (const std::exception&) {
        }
        // The paths are compared as written. An input given under another spelling than the item's
        // therefore takes the second form below, which is handed no ready thumbnail.
        if (source && source->type == "video" && source->thumb && source->path == input)
            return std::optional<queue::EarlyThumb>(std::in_place, core, input, facts->duration,
                                                    queue::EarlyThumb::Made{*source->thumb, source->dur_s}, stop);
        return std::optional<queue::EarlyThumb>(std::in_place, core, input, facts->duration, stop);
    } catch (const std::exception&) {
        // The early thumbnail is an extra, so no failure while preparing it may stop the
        // conversion.
        return std::nullopt;
    }
}

}  // namespace

// ---- Schemas ----

json::Value convert_schema() {
    json::Value own = json::Value::object();
    own["format"] = prop("string", "Target format, such as MP4, ProRes 422, MP3 or WebP");
    own["output_dir"] = typed("string");
    auto props = merge(merge(merge(target_props(), std::move(own)), output_props("output file")), adv_ffmpeg());
    return schema_frame(std::move(props), {"format"});
}

json::Value trim_schema() {
    json::Value own = json::Value::object();
    // prop takes a single type name, so an empty one is passed and the next line replaces it with
    // the list of accepted types. "end" and "replace_audio" are built the same way.
    own["start"] = prop("", "Start time: seconds, or mm:ss / hh:mm:ss");
    own["start"]["type"] = {"number", "string"};
    own["end"] = prop("", "End time");
    own["end"]["type"] = {"number", "string"};
    own["mute"] = with_default(typed("boolean"), false);
    own["precise"] = with_default(typed("boolean"), false);
    own["height"] = prop("integer", "Output height, such as 720");
    own["replace_audio"] = prop("",
                                "Replace the audio with another sound: an audio item id or a local audio file path. "
                                "If it's shorter than the clip, silence is added at the end");
    own["replace_audio"]["type"] = {"integer", "string"};
    own["output_dir"] = typed("string");
    auto props = merge(merge(merge(target_props(), std::move(own)), output_props("output file")), adv_ffmpeg());
    return schema_frame(std::move(props), {"start", "end"});
}

json::Value subtitle_schema() {
    json::Value own = json::Value::object();
    // subtitle compares these names exactly, so a renamed value here would silently fall back to
    // auto there.
    own["source"] = enum_of({"auto", "platform", "whisper"}, "auto");
    own["language"] = prop("string", "Language code, such as zh or en. Leave it out to detect it automatically");
    own["format"] = enum_of({"srt", "vtt", "txt"}, "srt");
    own["translate_to"] =
        prop("string", "Language to translate into. Requires the user to set up a translation service in Klipso's "
                       "settings");
    own["bilingual"] = with_default(
        prop("boolean", "With translate_to: keep the original under each translated line (two lines per subtitle; "
                        "when burned in, the original is smaller)"),
        false);
    own["burn"] = with_default(prop("boolean", "Also make a copy of the video with the subtitles burned in"), false);
    return schema_frame(merge(merge(target_props(), std::move(own)), output_props("subtitle file")));
}

json::Value concat_schema() {
    json::Value inputs = json::Value::object();
    inputs["type"] = "array";
    // concat checks this minimum again itself, so the rule holds even when the caller ignores the
    // schema.
    inputs["minItems"] = 2;
    inputs["items"] = typed({"integer", "string"});
    inputs["description"] =
        "Videos to join, in playback order. Each item is a library item id (an integer, from library_query) or a "
        "local file path";
    json::Value props = json::Value::object();
    props["inputs"] = std::move(inputs);
    props["output_dir"] = typed("string");
    return schema_frame(std::move(props), {"inputs"});
}

// ---- Times ----

double parse_time(const json::Value& value) {
    // A JSON number is taken as seconds unchanged, negative values included.
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) throw errors::Error(i18n::text("时间格式不对"));
    const auto& whole = value.get_ref<const std::string&>();
    std::string_view rest = text::trim(whole);
    double total = 0;
    // Reads the parts from left to right, multiplying the sum so far by 60 before each one.
    // "1:02:03.5" goes 1, then 62, then 3723.5. A part may exceed 59, so "1:90" is 150, and a text
    // without a colon is plain seconds.
    for (;;) {
        auto colon = rest.find(':');
        // On the last part colon is npos, and substr then takes all that is left.
        auto part = detail::decimal(rest.substr(0, colon));
        if (!part) throw errors::Error(i18n::fill("时间格式不对：{time}", {{"time", whole}}));
        total = total * 60 + *part;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return total;
}

// ---- Arms ----

json::Value convert(const queue::Core& core, const json::Value& args, bool adv, std::stop_token stop) {
    auto [item, input] = target(core, args, stop);
    auto format = s(args, "format");
    if (!format) missing("format");
    // The flag as given goes to resolve_output, which needs it apart from `adv` to choose between
    // its two refusals of an existing file. Only the combination of both, made further down,
    // allows replacing one.
    const bool overwrite_arg = flag(args, "overwrite");
    std::optional<fs::path> output;
    if (auto raw = s(args, "output"))
        output = resolve_output(input, *raw, ffmpeg::target(*format).ext, adv, overwrite_arg, core.paths().root);
    // Checked, and the folder created, even when an exact output is given, although produce_at
    // then ignores it.
    auto dir = check_dir(s(args, "output_dir"), core.paths().root);
    auto extra = strs(args, "ffmpeg_args").value_or(std::vector<std::string>{});
    // Checked before wait_task, so arguments that are refused fail the call without a task being
    // started.
    detail::check_ffmpeg_args(extra);
    auto box = core.toolbox();
    const bool overwrite = overwrite_arg && adv;
    auto title = text::lossy_utf8(input.filename().native()) + " → " + *format;

    // The body holds copies of what it uses, so it does not depend on this call's locals if the
    // wait below ends early with an exception.
    auto body = [=, input = input, format = *format](tasks::Reporter& reporter) {
        auto cancel = reporter.cancel();
        // With an exact output, `folder` is a scratch folder beside it and the finished file is
        // moved into place afterwards; without one it is `dir`, and the file stays where
        // ffmpeg::convert put it.
        auto made = produce_at(
            output, dir, overwrite,
            [&](const std::optional<fs::path>& folder) {
                return ffmpeg::convert(cancel, extra, box, input, format,
                                       [&reporter](double f) { reporter.pct(f); }, folder);
            },
            cancel);
        return json::Value(detail::result_text(made));
    };
    // Has to be made before the wait, since its purpose is to work while the copy is being
    // written, and has to live until the import below, which gets a pointer to it.
    auto early = thumb_during_copy(core, item, input, *format, !extra.empty(), stop);
    auto path = from_value(detail::wait_task(core, "convert", std::move(title), item, std::move(body), stop));
    // The source item is passed as the parent. A null pointer tells the import that no early
    // thumbnail exists.
    auto id = queue::import_file_early(core, path, std::nullopt, item, true, stop, early ? &*early : nullptr);
    json::Value out = json::Value::object();
    out["path"] = detail::path_text(path);
    out["asset_id"] = id;
    return out;
}

json::Value trim(const queue::Core& core, const json::Value& args, bool adv, std::stop_token stop) {
    auto [item, input] = target(core, args, stop);
    ffmpeg::TrimOpts opts;
    const json::Value* start = json::at(args, {"start"});
    if (!start) missing("start");
    opts.start = parse_time(*start);
    const json::Value* end = json::at(args, {"end"});
    if (!end) missing("end");
    opts.end = parse_time(*end);
    opts.mute = flag(args, "mute");
    opts.precise = flag(args, "precise");
    // A height that is no integer, is negative or does not fit 32 bits is ignored rather than
    // refused, and the option stays unset. The range is tested before the narrowing cast, which
    // would otherwise wrap.
    if (auto height = detail::int64_of(json::at(args, {"height"})); height && *height >= 0 && *height <= UINT32_MAX)
        opts.scale_height = static_cast<std::uint32_t>(*height);
    // An explicit null counts as not given, so the clip keeps its own sound.
    if (const json::Value* sound = json::at(args, {"replace_audio"}); sound && !sound->is_null()) {
        auto ref = input_ref(*sound);
        if (!ref) throw errors::Error(i18n::text("replace_audio 要是素材 id 或文件路径"));
        // The sound is resolved like any other input, so a file the library does not know yet is
        // imported as an item too.
        opts.replace_audio = target(core, *ref, stop).second.native();
    }

    // The result keeps the input's extension, so an exact output has to match it: ".MOV" gives
    // "MOV", and an input without one gives "mp4". The dot is dropped because resolve_output
    // expects the bare name.
    auto ext = text::lossy_utf8(input.extension().native());
    ext = ext.empty() ? "mp4" : ext.substr(1);
    const bool overwrite_arg = flag(args, "overwrite");
    std::optional<fs::path> output;
    if (auto raw = s(args, "output")) output = resolve_output(input, *raw, ext, adv, overwrite_arg, core.paths().root);
    auto dir = check_dir(s(args, "output_dir"), core.paths().root);
    auto extra = strs(args, "ffmpeg_args").value_or(std::vector<std::string>{});
    detail::check_ffmpeg_args(extra);
    auto box = core.toolbox();

    // The cut runs inside this call and not as a task, so the caller's stop token goes straight to
    // ffmpeg::trim and the progress is thrown away.
    auto make = [&](const std::optional<fs::path>& folder) {
        return ffmpeg::trim(stop, box, input, opts, folder, extra, [](double) {});
    };
    auto path = output ? produce_at(output, dir, overwrite_arg && adv, make, stop) : make(dir);
    auto text = detail::result_text(path);
    auto id = core.import_file(path, std::nullopt, item, stop);
    json::Value out = json::Value::object();
    out["path"] = std::move(text);
    out["asset_id"] = id;
    // Worked out from the arguments and not read from the file: a start of 10 and an end of "1:05"
    // answer 55.
    out["duration"] = json::number(opts.end - opts.start);
    return out;
}

json::Value concat(const queue::Core& core, const json::Value& args, std::stop_token stop) {
    const json::Value* list = json::at(args, {"inputs"});
    if (!list || !list->is_array()) throw errors::Error(i18n::text("需要 inputs：两个以上的素材 id 或文件路径"));
    if (list->size() < 2) throw errors::Error(i18n::text("至少需要两段视频"));
    std::vector<std::int64_t> items;
    std::vector<fs::path> files;
    // Resolved in playback order into two lists that stay parallel. A clip named twice is kept
    // twice, and a file unknown to the library is imported on the way, even if a later entry is
    // then refused.
    for (const auto& entry : *list) {
        auto ref = input_ref(entry);
        if (!ref) throw errors::Error(i18n::text("inputs 里的每一项要是素材 id 或文件路径"));
        auto [id, path] = target(core, *ref, stop);
        items.push_back(id);
        files.push_back(std::move(path));
    }
    auto dir = check_dir(s(args, "output_dir"), core.paths().root);
    auto box = core.toolbox();

    auto body = [=](tasks::Reporter& reporter) {
        auto made = ffmpeg::concat(reporter.cancel(), box, files, dir, [&reporter](double f) { reporter.pct(f); });
        return json::Value(detail::result_text(made));
    };
    auto title = i18n::fill("拼接 {n} 段视频", {{"n", files.size()}});
    // Task and result both belong to the first input's item; the other inputs get no link to the
    // result here.
    auto path = from_value(detail::wait_task(core, "concat", std::move(title), items.front(), std::move(body), stop));
    auto id = core.import_file(path, std::nullopt, items.front(), stop);
    // The joined length does not follow from the arguments, so it is read back from the new item,
    // and answers null when the library has none.
    auto joined = core.library().get(id);

    json::Value out = json::Value::object();
    out["path"] = detail::path_text(path);
    out["asset_id"] = id;
    out["duration"] = joined && joined->dur_s ? json::number(*joined->dur_s) : json::Value();
    // These are the resolved ids, so an input given as a path comes back as the id of its item.
    out["inputs"] = items;
    return out;
}

json::Value subtitle(const queue::Core& core, const json::Value& args, bool adv, std::stop_token stop) {
    auto [item, video] = target(core, args, stop);
    // target gives only the id and the path; the record is read for its page address and title.
    // The check covers an item removed between the two reads.
    auto asset = core.library().get(item);
    if (!asset) throw errors::Error(i18n::fill("素材库里没有 id 为 {id} 的素材", {{"id", item}}));
    std::string page = !asset->page.empty() ? asset->page : asset->url;

    ::subtitle::SubOpts opts;
    // Only the exact names choose a source; anything else (another case, blanks) is auto.
    if (const json::Value* source = json::at(args, {"source"}); source && source->is_string()) {
        if (*source == "whisper") opts.source = ::subtitle::Source::Whisper;
        if (*source == "platform") opts.source = ::subtitle::Source::Platform;
    }
    opts.language = s(args, "language");
    opts.format = s(args, "format").value_or("srt");
    opts.translate_to = s(args, "translate_to");
    opts.bilingual = flag(args, "bilingual");

    std::optional<fs::path> output;
    if (auto raw = s(args, "output")) {
        // Rendering no cues at all is a way to ask the renderer which extension the format gets,
        // so the output check and the written file cannot disagree about it.
        auto ext = ::subtitle::render({}, opts.format).ext;
        output = resolve_output(video, *raw, ext, adv, flag(args, "overwrite"), core.paths().root);
    }
    const bool overwrite = flag(args, "overwrite") && adv;
    const bool burn = flag(args, "burn");

    auto body = [=, core = core, item = item, video = video](tasks::Reporter& reporter) {
        auto cancel = reporter.cancel();
        // With a burn to follow, the lines fill the first 60 % and the burn the rest.
        const double share = burn ? 0.6 : 1.0;
        // The subtitle file is first written where ::subtitle::run puts it; an exact output is
        // reached by the move that follows, without the scratch folder produce_at would use.
        auto result = ::subtitle::run(core, item, video, page, opts,
                                      [&reporter, share](double f) { reporter.pct(f * share); }, cancel);
        if (output) {
            // If the move fails, the finished file would be left where nobody asked for it, so it
            // is removed before the error goes on. The removal's own error is ignored to keep the
            // first one.
            try {
                place(result.path, *output, overwrite);
            } catch (...) {
                std::error_code ec;
                fs::remove(result.path, ec);
                throw;
            }
            // Updated before the answer is built and before the burn, since both take the
            // subtitle's place from `result`.
            result.path = *output;
        }
        json::Value out = ::subtitle::to_json(result);
        out["path"] = detail::result_text(result.path);
        if (!burn) return out;

        // Maps the burn's own progress onto the last 40 %: 0.5 shows as 0.8. The min keeps a value
        // above 1 from passing 100 %.
        auto burned = ::subtitle::burn_result(
            core, video, result, [&reporter](double f) { reporter.pct(0.6 + 0.4 * std::min(f, 1.0)); }, cancel);
        reporter.pct(1.0);
        auto burned_text = detail::result_text(burned);
        // Runs inside the task and so uses the task's cancel token. Only the burned video is
        // imported at this point, as a child of the source item.
        auto id = core.import_file(burned, std::nullopt, item, cancel);
        out["burned_path"] = std::move(burned_text);
        out["burned_asset_id"] = id;
        return out;
    };
    auto title = i18n::fill("{title} 的字幕", {{"title", asset->title}});
    // The body's JSON is the whole answer, as its import is already done, whereas convert and
    // concat import after their wait.
    return detail::wait_task(core, "subtitle", std::move(title), item, std::move(body), stop);
}

}  // namespace agent
