// The tool table, its lookup, and the pieces every tool's schema and arm share.
#include "core/ai/agent.hpp"

#include <algorithm>

#include "core/ai/agent/inner.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"

namespace agent {

using detail::prop;

// Defines the fixed list of tools and the helpers that read tool arguments and assemble their JSON
// schemas. A row pairs a canonical underscore name with a translatable label, the description
// given to the model, the function that builds its schema, and a flag that is true on the querying
// and listing rows. Names from outside go through tool(), which maps the accepted spellings onto a
// row, and tool_off relies on the same mapping. Schemas are put together from property objects
// joined by merge and wrapped by schema_frame. The array size is part of the type, so it must
// change with the number of rows.
const std::array<Tool, 14> TOOLS{{
    {"download", i18n::key("下载视频、音乐或图片"),
     "Download a video, audio or image from a web page to the user's computer and add it to the Klipso library. "
     "YouTube, Bilibili and 1500+ other sites go through yt-dlp, direct media links through aria2 with multiple "
     "connections, and M3U8 streams are merged into an MP4 automatically. By default it waits for the download to "
     "finish and returns the file path.",
     download_schema, false},
    {"convert", i18n::key("转换文件格式"),
     "Convert a local video, audio or image file to another format with ffmpeg. Video: MP4 / WebM / MOV / ProRes "
     "422; audio: MP3 / AAC / FLAC / WAV; images: PNG / JPG / WebP / AVIF. When only the container needs to change, "
     "it doesn't re-encode. The result is added to the library.",
     convert_schema, false},
    {"subtitle", i18n::key("下载字幕或自动生成字幕"),
     "Get subtitles for a video: it downloads the site's own subtitles first, and if there are none, transcribes "
     "the speech locally with faster-whisper. It can export SRT / VTT / TXT, translate, and burn the subtitles into "
     "the video. The recognized text is saved to the library for search.",
     subtitle_schema, false},
    {"trim", i18n::key("截取视频片段"),
     "Cut a clip from a video by start and end time, optionally removing the audio or changing the resolution. By "
     "default it cuts quickly at keyframes; with precise=true it's frame-accurate (re-encodes).",
     trim_schema, false},
    {"concat", i18n::key("把几段视频拼成一个"),
     "Join several videos into one, in order. If codec, resolution and frame rate all match, they're joined "
     "losslessly; otherwise the frame size and frame rate are matched to the first video and the result is "
     "re-encoded to MP4. The result is added to the library.",
     concat_schema, false},
    {"library_query", i18n::key("在素材库里找东西"),
     "Search the user's local Klipso library. Keywords match titles, descriptions, tags, sources and subtitle "
     "text; results can be filtered by type, source site, format, date and tags.",
     library_query_schema, true},
    {"search_cues", i18n::key("搜字幕里说的话"),
     "Search what is said in the subtitles of the user's library. Returns the items that say it, newest first, and "
     "for each one up to `per` matching lines with start and end times in seconds. Only items that already have "
     "subtitles in Klipso are searched (generate them with the subtitle tool). Use get_cues for all lines of one "
     "item, and trim to cut a clip around a line.",
     search_cues_schema, true},
    {"get_cues", i18n::key("读一条素材的逐句字幕"),
     "Get the timed subtitles of one library item: one entry per line with start and end in seconds. Without "
     "`lang`, returns the original language (not a translation). `langs` lists the languages Klipso has for it. "
     "Empty when the item has no subtitles yet (generate them with the subtitle tool).",
     get_cues_schema, true},
    {"library_categories", i18n::key("查看素材库的分类"),
     "List the categories of the user's library (like folders: each item is in at most one), with how many items "
     "each has and how many are uncategorized.",
     empty_schema, true},
    {"library_set_category", i18n::key("把素材放进分类"),
     "Put an item of the library into a category by name. A category that doesn't exist yet is created. Use an "
     "empty name to make the item uncategorized. Klipso's automatic sorting won't move items you place this way.",
     set_category_schema, false},
    {"library_add_tag", i18n::key("给素材加标签"), "Add tags to an item in the library.", add_tag_schema, false},
    {"preset_run", i18n::key("使用你的预设"),
     "Run one of the user's presets (a saved workflow) by name. With url, it runs the whole workflow starting with "
     "the download; with path or asset_id, it runs the steps after the download on an existing file.",
     preset_run_schema, false},
    {"preset_list", i18n::key("查看有哪些预设"), "List the presets the user allows AI to use, with their steps.",
     empty_schema, true},
    {"share_video", i18n::key("把视频整理成文字稿和关键帧"),
     "Turn a video into material an AI can read directly: the full transcript (with timestamps), several key frame "
     "images and metadata. Use it to understand what a video is about without processing the video yourself.",
     share_video_schema, false},
}};

// Finds a row by any accepted spelling: "klipso.library.query" loses its prefix, becomes
// "library_query" and matches. The comparison is case-sensitive, and an unknown name gives null.
// The pointer refers to the static table, so nobody has to free it.
const Tool* tool(std::string_view name) noexcept {
    // "klipso." first, then "klipso_": a "klipso." behind a removed "klipso_" stays.
    while (name.starts_with("klipso.")) name.remove_prefix(7);
    while (name.starts_with("klipso_")) name.remove_prefix(7);
    // A name made only of prefixes, such as "klipso.", is empty by now and matches no tool.
    if (name.empty()) return nullptr;
    std::string canonical(name);
    // The dots are replaced only after the prefixes are gone. Done earlier, "klipso." would turn
    // into "klipso_" and the two prefix loops could no longer tell the spellings apart.
    std::ranges::replace(canonical, '.', '_');
    auto it = std::ranges::find(TOOLS, std::string_view(canonical), &Tool::name);
    return it == TOOLS.end() ? nullptr : &*it;
}

// Builds the dotted form by changing only the first underscore: "library_set_category" becomes
// "klipso.library.set_category", and "trim" becomes "klipso.trim". The prefix has no underscore of
// its own, so the search lands in the name. tool() turns the result back into the same row.
std::string display_name(std::string_view name) {
    std::string out = "klipso.";
    out += name;
    if (auto us = out.find('_'); us != std::string::npos) out[us] = '.';
    return out;
}

// Settings entries are normalised through tool(), so "trim" and "klipso.trim" both switch the same
// tool off. The name argument is compared as it is and must already be the canonical table name.
bool tool_off(const config::Settings& settings, std::string_view name) {
    return std::ranges::any_of(settings.tools_off, [&](const std::string& entry) {
        const Tool* found = tool(entry);
        // Entries that match no tool are passed over, so an unknown name in the settings switches
        // nothing off.
        return found && found->name == name;
    });
}

// Reads a string argument, giving none when the key is missing, the value is not a string, or it
// is only white space. Trimming serves the test alone: " a " comes back with its spaces, so
// callers that need a trimmed value must do it themselves.
std::optional<std::string> s(const json::Value& args, std::string_view key) {
    const json::Value* v = json::at(args, {key});
    if (!v || !v->is_string()) return std::nullopt;
    const auto& text = v->get_ref<const std::string&>();
    if (text::trim(text).empty()) return std::nullopt;
    return text;
}

// When no boolean can be read under the key, the answer is false, so callers cannot tell an absent
// flag from one set to false.
bool flag(const json::Value& args, std::string_view key) noexcept {
    return json::boolean_at(args, {key}).value_or(false);
}

// None means the key is missing or not an array, while an empty array gives an empty list; callers
// can tell the two apart. Items that are not strings are dropped, so ["a", 3, "b"] gives "a" and
// "b". Unlike s, it keeps blank strings.
std::optional<std::vector<std::string>> strs(const json::Value& args, std::string_view key) {
    const json::Value* v = json::at(args, {key});
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The two ways to name an existing file or item. Neither is marked required here; a tool that
// needs one must list it in schema_frame or check it when it runs.
json::Value target_props() {
    json::Value p = json::Value::object();
    p["path"] = prop("string", "Local file path");
    p["asset_id"] = prop("integer", "Id of an item in the Klipso library (from library_query)");
    return p;
}

// The noun is placed into the description, so "clip" gives "Full path of the clip, including the
// file name". The returned object holds bare properties, meant to be merged with a tool's own and
// then framed.
json::Value output_props(std::string_view noun) {
    json::Value p = json::Value::object();
    p["output"] = prop("string", "Full path of the " + std::string(noun) +
                                     ", including the file name. If left out, it's named automatically and saved "
                                     "next to the original file or in output_dir. If this file already exists, the "
                                     "call fails with OUTPUT_EXISTS; in normal mode Klipso never overwrites files");
    json::Value overwrite = json::Value::object();
    overwrite["type"] = "boolean";
    overwrite["default"] = false;
    overwrite["description"] =
        "[Advanced mode] Overwrite the file given in output if it already exists (the original file itself can "
        "never be overwritten)";
    p["overwrite"] = std::move(overwrite);
    return p;
}

// Returns a property object with the single key "ffmpeg_args", not the array schema itself, so it
// can be passed straight to merge.
json::Value adv_ffmpeg() {
    json::Value items = json::Value::object();
    items["type"] = "string";
    json::Value p = json::Value::object();
    p["type"] = "array";
    p["items"] = std::move(items);
    p["description"] = "[Advanced mode] Extra ffmpeg arguments, added before the output file";
    json::Value out = json::Value::object();
    out["ffmpeg_args"] = std::move(p);
    return out;
}

// Joins two property objects, with extra winning on a shared key: {path: A} and {path: B, url: C}
// give {path: B, url: C}. If either one is not an object, base is returned unchanged.
json::Value merge(json::Value base, json::Value extra) {
    if (!base.is_object() || !extra.is_object()) return base;
    // extra is this function's own copy, so moving its values out does not touch the caller's
    // data.
    for (auto& [key, value] : extra.items()) base[key] = std::move(value);
    return base;
}

// Wraps properties as an object schema. The required names are not checked against the properties,
// so a misspelled one would demand a key the schema does not describe.
json::Value schema_frame(json::Value properties, std::vector<std::string_view> required) {
    json::Value out = json::Value::object();
    out["type"] = "object";
    out["properties"] = std::move(properties);
    // With nothing required the key is left out altogether, because JSON Schema draft 4 does not
    // accept an empty "required" array.
    if (!required.empty()) {
        json::Value list = json::Value::array();
        for (auto name : required) list.push_back(name);
        out["required"] = std::move(list);
    }
    return out;
}

}  // namespace agent
