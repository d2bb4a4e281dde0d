// The tools that read and file the library: listing and search, the subtitle lines, the
// categories and tags; and the item record every one of them answers.
#include "core/ai/agent.hpp"

#include <algorithm>

#include "core/ai/agent/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"

namespace agent {

using detail::missing;
using detail::prop;

namespace {

// Does not return, so a caller can dereference the optional right after its check, as search_cues
// does with `*q`.
[[noreturn]] void missing_arg(std::string_view name) {
    detail::coded("BAD_ARGS", i18n::fill("需要 {name}", {{"name", name}}));
}

// The default and maximum here only tell the assistant what to send. The handlers enforce the same
// numbers themselves (20 and 200 in library_query, the count_arg calls in search_cues), so change
// both places together.
json::Value capped(std::int64_t fallback, std::int64_t cap, std::string_view description) {
    json::Value p = json::Value::object();
    p["type"] = "integer";
    p["default"] = fallback;
    p["maximum"] = cap;
    if (!description.empty()) p["description"] = description;
    return p;
}

// A count argument: a JSON integer of 0 or more (0 counts as 1, more than `cap` as `cap`), else
// the default.
std::uint32_t count_arg(const json::Value& args, std::string_view key, std::uint32_t cap, std::uint32_t fallback) {
    // With cap 20 and fallback 3, an argument of 0 gives 1, 500 gives 20 and -4 gives 3. The clamp
    // runs in 64 bits before the cast, so a number above the 32-bit range becomes the cap instead
    // of wrapping.
    auto n = detail::int64_of(json::at(args, {key}));
    if (!n || *n < 0) return fallback;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 1, cap));
}

// Starts from an explicit array so that no cues answer as [] and not as null.
json::Value cues_json(const std::vector<subtitle::Cue>& cues) {
    json::Value out = json::Value::array();
    for (const auto& cue : cues) out.push_back(subtitle::to_json(cue));
    return out;
}

}  // namespace

// ---- Schemas ----

json::Value empty_schema() { return schema_frame(json::Value::object()); }

// Apart from the limit, these keys are read by library::Query::read and not in this file, so a key
// added here has an effect only if that reader knows it. No filter is marked as required.
json::Value library_query_schema() {
    json::Value p = json::Value::object();
    p["q"] = prop("string", "Keywords");
    json::Value kind = json::Value::object();
    kind["type"] = "string";
    kind["enum"] = {"video", "audio", "image", "page", "site", "web"};
    kind["description"] =
        "page: a web page saved from the browser extension (one self-contained HTML file); site: a site cloned by "
        "the browser extension (a folder); web: page and site together";
    p["type"] = std::move(kind);
    p["source"] = prop("string", "Source site as shown in the library, such as YouTube, 哔哩哔哩 (Bilibili) or example.com");
    p["format"] = prop("string", "Such as MP4, MP3 or JPG");
    p["days"] = prop("integer", "Downloaded within the last N days");
    p["since"] = prop("string", "Downloaded on or after this date (YYYY-MM-DD)");
    p["tags"] = detail::string_array();
    p["category"] = prop("string", "Only items in this category (the name from library_categories)");
    // The empty description makes capped leave that key out.
    p["limit"] = capped(20, 200, {});
    return schema_frame(std::move(p));
}

json::Value search_cues_schema() {
    json::Value p = json::Value::object();
    p["q"] = prop("string", "Words to look for in the subtitles");
    p["per"] = capped(3, 20, "Matching lines to return per item");
    p["limit"] = capped(10, 50, "Items to return");
    return schema_frame(std::move(p), {"q"});
}

// Takes an id only, with no path alternative: get_cues looks the id up itself and does not go
// through target, which would import a file the library does not know.
json::Value get_cues_schema() {
    json::Value p = json::Value::object();
    p["asset_id"] = {{"type", "integer"}};
    p["lang"] = prop("string", "Language code, such as en or zh");
    return schema_frame(std::move(p), {"asset_id"});
}

json::Value set_category_schema() {
    json::Value own = json::Value::object();
    own["category"] = prop("string", "Category name; empty to remove the item from its category");
    // Only the category is required, since the item may be named in more than one way and target
    // checks that. The empty string is a meaningful value here, so leaving the key out cannot
    // stand for "remove".
    return schema_frame(merge(target_props(), std::move(own)), {"category"});
}

json::Value add_tag_schema() {
    json::Value own = json::Value::object();
    own["tags"] = detail::string_array();
    return schema_frame(merge(target_props(), std::move(own)), {"tags"});
}

// ---- The item record ----

json::Value asset_json(const library::Asset& asset, std::span<const library::Category> categories) {
    json::Value out = json::Value::object();
    // The caller reads the category list once and passes it for every item, which saves a store
    // read per item. An item without a category, or with an id that is not in the list, ends at
    // end() and so answers null.
    auto category = asset.category_id
                        ? std::ranges::find(categories, *asset.category_id, &library::Category::id)
                        : categories.end();
    out["category"] = category != categories.end() ? json::Value(category->name) : json::Value();
    out["asset_id"] = asset.id;
    out["title"] = text::lossy_utf8(asset.title);
    out["type"] = asset.type;
    // A name that is not UTF-8 (left by another program) is shown repaired, as the title is:
    // one odd item never makes a listing of the whole library fail.
    out["path"] = text::lossy_utf8(asset.path.native());
    // The page address wins over the media address when both are known; subtitle picks its page by
    // the same rule.
    out["url"] = asset.page.empty() ? asset.url : asset.page;
    out["source"] = asset.src;
    out["format"] = asset.fmt;
    out["resolution"] = asset.res;
    // An unknown length answers null, so it cannot be taken for a length of 0.
    out["duration"] = asset.dur_s ? json::number(*asset.dur_s) : json::Value();
    out["size"] = asset.size;
    out["tags"] = asset.tags;
    out["downloaded"] = asset.when;
    out["has_transcript"] = asset.has_transcript;
    return out;
}

// ---- Arms ----

json::Value library_query(const queue::Core& core, const json::Value& args) {
    library::Query query;
    bool readable = true;
    try {
        query = library::Query::read(json::Reader(args));
    } catch (const json::DataError&) {
        // Arguments of the wrong shape list the newest items rather than fail the assistant.
        query = {};
        readable = false;
    }
    // A limit of 500 becomes 200 and an absent one 20. After a failed read the flag makes 20 apply
    // whatever limit a default Query holds.
    query.limit = readable && query.limit ? std::min<std::uint32_t>(*query.limit, 200) : 20;
    auto [items, count] = core.library().query(query);
    auto categories = core.library().categories().first;
    json::Value list = json::Value::array();
    for (const auto& item : items) list.push_back(asset_json(item, categories));
    json::Value out = json::Value::object();
    out["count"] = count;
    out["items"] = std::move(list);
    return out;
}

json::Value search_cues(const queue::Core& core, const json::Value& args) {
    auto q = s(args, "q");
    if (!q) missing_arg("q");
    // count_arg takes the cap before the fallback, the reverse of capped in the schema: capped(3,
    // 20) there matches (20, 3) here. Swapping them would still compile.
    auto per = count_arg(args, "per", 20, 3);
    auto limit = count_arg(args, "limit", 50, 10);
    auto found = core.library().search_cues(*q, per, limit);
    auto categories = core.library().categories().first;
    json::Value results = json::Value::array();
    for (const auto& group : found.groups) {
        json::Value one = json::Value::object();
        one["item"] = asset_json(group.asset, categories);
        one["lines"] = cues_json(group.lines);
        one["more_lines"] = group.more;
        results.push_back(std::move(one));
    }
    json::Value out = json::Value::object();
    // At this level "lines" is a number, the total the search reports; inside each result "lines"
    // is the array of matching cues.
    out["lines"] = found.total;
    out["items"] = found.assets;
    out["results"] = std::move(results);
    return out;
}

json::Value get_cues(const queue::Core& core, const json::Value& args) {
    const auto* given = json::at(args, {"asset_id"});
    auto id = detail::int64_of(given);
    // Tested before the plain absence check so that an id of the wrong type gets its own message.
    // An absent or null asset_id falls through to the next line and is reported as needed.
    if (!id && given && !given->is_null())
        detail::coded("BAD_ARGS", i18n::fill("{name} 要写成数字（素材的编号）", {{"name", "asset_id"}}));
    if (!id) missing_arg("asset_id");
    // Looked up first so that an unknown id is an error of its own and does not depend on what the
    // cue reads answer for it.
    if (!core.library().get(*id)) throw errors::Error(i18n::fill("素材库里没有 id 为 {id} 的素材", {{"id", *id}}));
    auto lang = s(args, "lang");
    // The answer's "lang" is the language the store says it used, not a copy of the argument,
    // which may be absent. "langs" below lists what else can be asked for.
    auto [used, cues] = core.library().cues(*id, lang ? std::optional<std::string_view>(*lang) : std::nullopt);
    json::Value langs = json::Value::array();
    for (const auto& one : core.library().cue_langs(*id)) langs.push_back(one.lang);
    json::Value out = json::Value::object();
    out["asset_id"] = *id;
    out["lang"] = used;
    out["langs"] = std::move(langs);
    out["cues"] = cues_json(cues);
    return out;
}

json::Value library_categories(const queue::Core& core) {
    auto [categories, uncategorized] = core.library().categories();
    json::Value list = json::Value::array();
    for (const auto& category : categories) {
        json::Value one = json::Value::object();
        one["name"] = category.name;
        one["description"] = category.desc;
        one["count"] = category.count;
        list.push_back(std::move(one));
    }
    json::Value out = json::Value::object();
    out["categories"] = std::move(list);
    out["uncategorized"] = uncategorized;
    return out;
}

json::Value library_set_category(const queue::Core& core, const json::Value& args, std::stop_token stop) {
    // target imports a file given by path that the library does not know yet, so this call can add
    // an item as well as file one.
    auto item = target(core, args, stop).first;
    const json::Value* given = json::at(args, {"category"});
    if (!given || !given->is_string()) missing("category");
    // Blanks around the name are dropped: "  Work " files under "Work", and a name of blanks alone
    // counts as empty and clears the category.
    std::string name(text::trim(given->get_ref<const std::string&>()));
    std::optional<std::int64_t> category;
    // set_category takes an id, so the name goes through add_category first. For an empty name the
    // optional stays unset, which is what takes the item out of its category.
    if (!name.empty()) category = core.library().add_category(name, "", "user");
    core.library().set_category({item}, category, "user");
    // Comes after the write, so a listener that reloads on it finds the new category; a call that
    // throws earlier announces nothing.
    core.emit_library();
    json::Value out = json::Value::object();
    out["asset_id"] = item;
    out["category"] = name.empty() ? json::Value() : json::Value(name);
    return out;
}

json::Value library_add_tag(const queue::Core& core, const json::Value& args, std::stop_token stop) {
    auto item = target(core, args, stop).first;
    auto tags = strs(args, "tags");
    if (!tags) missing("tags");
    // The answer carries the tags the store returns, not the ones passed in.
    auto all = core.library().add_tags(item, *tags);
    core.emit_library();
    json::Value out = json::Value::object();
    out["asset_id"] = item;
    out["tags"] = std::move(all);
    return out;
}

}  // namespace agent
