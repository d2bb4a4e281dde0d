/*
 * Turns yt-dlp's info JSON into a sorted list of the subtitle tracks worth offering. The
 * "subtitles" object is gathered first, because the pass over the automatic captions checks that
 * result and drops a generated track whose language is already covered. Languages are compared by
 * their lower-case base code, and input of the wrong JSON shape yields fewer tracks, not an error.
 */
#include "core/model/subtitle.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"

namespace subtitle {
namespace {

// Chat and comment streams that yt-dlp lists beside the tracks.
constexpr std::array<std::string_view, 4> NOT_TRACKS{"rechat", "danmaku", "comments", "live_chat"};
// Without an "-orig" track, only a short list of generated tracks is worth offering.
constexpr std::size_t MAX_GENERATED = 6;

bool chat(std::string_view key) { return std::ranges::find(NOT_TRACKS, key) != NOT_TRACKS.end(); }

// At least one character must follow the prefix, so cutting three characters never leaves an empty
// code: "ai-zh" passes, a bare "ai-" does not.
bool ai_prefix(std::string_view code) { return code.size() > 3 && text::iequals(code.substr(0, 3), "ai-"); }

// The first string "name" of the entries, trimmed, else the key.
std::string name_of(std::string_view key, const json::Value& entries) {
    if (entries.is_array())
        for (const auto& entry : entries) {
            if (!entry.is_object()) continue;
            auto it = entry.find("name");
            if (it == entry.end() || !it->is_string()) continue;
            auto name = text::trim(it->get_ref<const std::string&>());
            if (!name.empty()) return std::string(name);
            // A blank first name ends the search too, and the key is used.
            break;
        }
    return std::string(key);
}

// The suffix must not be empty: every text ends with an empty one, so the loop would never stop.
void strip_suffixes(std::string& name, std::string_view suffix) {
    while (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
}

// Hands out a reference, so the fallback is a static object that outlives the call.
const json::Value& object_at(const json::Value& info, std::string_view key) {
    static const json::Value empty = json::Value::object();
    if (!info.is_object()) return empty;
    auto it = info.find(std::string(key));
    return it != info.end() && it->is_object() ? *it : empty;
}

}  // namespace

// "ai-zh-Hans" gives "zh" and "en_US" gives "en"; a code without a separator is kept whole.
std::string lang_base(std::string_view code) {
    if (ai_prefix(code)) code.remove_prefix(3);
    code = code.substr(0, code.find_first_of("-_"));
    return text::ascii_lower(code);
}

std::vector<Track> tracks_from_info(const json::Value& info) noexcept {
    std::vector<Track> out;
    try {
        for (const auto& [key, entries] : object_at(info, "subtitles").items()) {
            if (chat(key)) continue;
            bool ai = ai_prefix(key);
            auto name = name_of(key, entries);
            if (ai && name == key) name = key.substr(3);
            out.push_back({key, std::move(name), ai});
        }
        const auto& generated = object_at(info, "automatic_captions");
        std::vector<std::string> chosen;
        for (const auto& [key, _] : generated.items())
            if (key.ends_with("-orig")) chosen.push_back(key);
        // The limit counts every key, chat streams included: seven keys without an "-orig" among
        // them offer nothing.
        if (chosen.empty() && generated.size() <= MAX_GENERATED)
            for (const auto& [key, _] : generated.items()) chosen.push_back(key);
        for (const auto& key : chosen) {
            if (chat(key)) continue;
            auto base = lang_base(key);
            // Only tracks not marked automatic block a generated one: a plain "en-US" drops
            // "en-orig", while "ai-en" leaves it in.
            if (std::ranges::any_of(out, [&](const Track& t) { return !t.auto_ && lang_base(t.code) == base; }))
                continue;
            auto name = name_of(key, generated[key]);
            strip_suffixes(name, " (Original)");
            strip_suffixes(name, "（原始）");
            out.push_back({key, std::move(name), true});
        }
        std::ranges::stable_sort(out, [](const Track& a, const Track& b) {
            if (a.auto_ != b.auto_) return !a.auto_;
            return a.code < b.code;
        });
    } catch (...) {
        // Only memory can run out here; an answer without tracks is still an answer.
        out.clear();
    }
    return out;
}

}  // namespace subtitle
