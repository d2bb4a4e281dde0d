// Item briefs and the cover-captioning pass. A brief is what the model knows of an item; thin
// items get a cover sentence and a speech excerpt on top, because their metadata alone says
// too little to sort them.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/ai/categorize.hpp"
#include "core/ai/categorize/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"

namespace categorize {

namespace {

// Turns a library item into the small JSON object sent to the model and decides which items need
// more than their metadata. captions asks the model about the covers of thin items and stores each
// sentence in the library's cache. caption_of reads that cache later, so captions has to run
// before any brief that should carry a cover sentence. The optional readers swallow their errors
// and return nothing, so a failed read costs a brief one field and not the whole run.
constexpr std::size_t CAPTION_GROUP = 6;
constexpr std::size_t CAPTION_CHARS = 200;
constexpr std::string_view CAPTION_KEY = "ai_caption";

constexpr std::string_view CAPTION_SYSTEM =
    "You describe covers of items in a person's media library. For each item you get its metadata and its cover "
    "image (a video frame, album art or the image itself). Write one short sentence in {} saying what the item is "
    "about: the subject, what is shown, and any visible text that tells the topic. Don't guess beyond what you can "
    "see and read. Reply with JSON only: {\"items\":[{\"id\":0,\"caption\":\"\"}]}";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

namespace detail {

std::string squeeze(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A run of white space is only remembered here and written as one space before the next
    // visible character. That is why nothing is left at the end, and the out.empty() check does
    // the same for the start: "  a \n b " becomes "a b".
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = text::next_char(text, i);
        if (text::is_space(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::int64_t> id_of(const json::Value& value) {
    // Unsigned values are tested first because one above the signed maximum would turn negative in
    // the cast below.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace detail

// Only id, type and title are always present; the other fields are left out when empty, which
// keeps the message short. Both the cover requests and the filing requests use this object, so a
// change here alters what the model sees in each of them.
json::Value brief(const library::Asset& item, const std::optional<std::string>& cover, std::string_view speech) {
    json::Value out = json::Value::object();
    out["id"] = item.id;
    out["type"] = item.type;
    out["title"] = item.title;
    if (!item.src.empty()) out["site"] = item.src;
    if (!item.uploader.empty()) out["uploader"] = item.uploader;
    const std::string& link = item.page.empty() ? item.url : item.page;
    if (!link.empty()) out["page"] = std::string(text::first_chars(link, 120));
    // Rounds to a tenth of a minute: 90 s gives 15 tenths, so 1.5, and 100 s gives 17 tenths, so
    // 1.7.
    if (item.dur_s && *item.dur_s > 0) out["minutes"] = std::round(*item.dur_s / 6) / 10;
    auto desc = detail::squeeze(item.desc);
    if (!desc.empty()) out["desc"] = std::string(text::first_chars(desc, 400));
    // Tags that are also in ai_tags are left out, so the model is not shown its own earlier tags
    // as if they were facts about the item.
    json::Value tags = json::Value::array();
    for (const auto& tag : item.tags)
        if (std::find(item.ai_tags.begin(), item.ai_tags.end(), tag) == item.ai_tags.end()) tags.push_back(tag);
    if (!tags.empty()) out["tags"] = std::move(tags);
    if (cover && !cover->empty()) out["cover"] = *cover;
    if (!speech.empty()) out["speech"] = std::string(speech);
    return out;
}

// An item is thin when its trimmed description has fewer than 40 characters. A title with one of
// the two endings below makes it thin however long the description is.
bool thin(const library::Asset& item) {
    if (text::count_chars(text::trim(item.desc)) < 40) return true;
    auto title = text::trim(item.title);
    return ends_with(title, "/ X") || ends_with(title, "/X");
}

std::optional<std::string> caption_of(const queue::Core& core, std::int64_t item) noexcept {
    try {
        if (auto entry = core.library().cache_get(item, CAPTION_KEY)) return entry->value;
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("reading the cover sentence of {}: {}", item, e.what());
    }
    return std::nullopt;
}

// Squeezing comes before the cut, so the 300 characters are not spent on runs of white space.
// Items that are not thin get no excerpt even if they have a transcript.
std::string speech_of(const queue::Core& core, const library::Asset& item) noexcept {
    if (!item.has_transcript || !thin(item)) return {};
    try {
        return std::string(text::first_chars(detail::squeeze(core.library().transcript(item.id)), 300));
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("reading the transcript of {}: {}", item.id, e.what());
        return {};
    }
}

std::string lang() {
    // Indexed by the language id, so the order must follow the ids in i18n. Too many names would
    // not compile, but a missing one would silently be an empty string.
    static constexpr std::string_view NAMES[i18n::Lang::COUNT] = {
        "Simplified Chinese", "English", "Traditional Chinese (Taiwan)", "Japanese", "Korean", "Spanish", "French",
        "German"};
    return std::string(NAMES[i18n::current().id]);
}

// Only the exact value "no" turns covers off; any other value lets captions try.
bool want_covers(const config::Settings& settings) noexcept {
    return settings.ai_send_covers && settings.llm_vision != "no";
}

bool needs_caption(const queue::Core& core, const library::Asset& item) noexcept {
    if (!thin(item) || !item.thumb) return false;
    std::error_code ec;
    auto status = std::filesystem::status(*item.thumb, ec);
    if (ec || !std::filesystem::exists(status)) return false;
    try {
        return !core.library().cache_get(item.id, CAPTION_KEY);
    } catch (...) {
        // A cache that cannot be read counts as having no caption, so the worst outcome is that a
        // cover is described again.
        return true;
    }
}

void captions(const queue::Core& core, const std::vector<library::Asset>& items, const Progress& progress,
              llm::Usage& usage, std::stop_token stop) {
    // Holds pointers into items, so the caller's vector must stay unchanged until this function
    // returns.
    std::vector<const library::Asset*> todo;
    for (const auto& item : items)
        if (needs_caption(core, item)) todo.push_back(&item);
    const std::size_t total = todo.size();
    if (total == 0) return;
    const auto model = need_model(core);
    // The text holds JSON braces of its own, so its one placeholder is put in by hand.
    std::string system(CAPTION_SYSTEM);
    system.replace(system.find("{}"), 2, lang());
    const auto client = core.http();
    // Captions fill the first 0.3 of the progress bar. The early return above ensures that total
    // is not zero in the division.
    const auto note = [&](std::size_t n) {
        if (progress)
            progress(i18n::fill("正在看封面 {done} / {total}", {{"done", n}, {"total", total}}),
                     0.3 * static_cast<double>(n) / static_cast<double>(total));
    };
    std::size_t done = 0;
    // With 14 covers the groups hold 6, 6 and 2, and progress is noted at 0, 6, 12 and finally 14.
    for (std::size_t start = 0; start < total; start += CAPTION_GROUP) {
        note(done);
        const std::size_t end = std::min(total, start + CAPTION_GROUP);
        llm::Chat chat;
        chat.system = system;
        chat.json = true;
        chat.parts.push_back(llm::Text{"Items follow. Each item's JSON is followed by its cover image."});
        // The ids sent in this request. An answer with any other id is dropped below, so a wrong
        // id cannot overwrite the caption of an item outside the group.
        std::set<std::int64_t> group;
        for (std::size_t i = start; i < end; ++i) {
            chat.parts.push_back(llm::Text{json::dump(brief(*todo[i], std::nullopt, ""))});
            chat.parts.push_back(llm::ImagePath{*todo[i]->thumb});
            group.insert(todo[i]->id);
        }
        llm::Reply reply;
        try {
            reply = llm::chat(*client, model, chat, stop);
        } catch (const llm::HttpError& e) {
            // Status 400 is taken to mean that the model accepts no images; any other HTTP error
            // goes to the caller. Covers are then turned off in the settings and the pass ends
            // without an error, so the caller goes on with text alone. Captions stored by earlier
            // groups stay.
            if (e.code() != 400) throw;
            SPDLOG_INFO("模型不收图片，这次只看文字：{}", e.what());
            try {
                (void)core.patch_settings(json::Value{{"llmVision", "no"}});
            } catch (const std::exception& write) {
                SPDLOG_DEBUG("turning covers off: {}", write.what());
            }
            return;
        }
        auto value = llm::parse_json(reply.text);
        usage.prompt += reply.usage.prompt;
        usage.completion += reply.usage.completion;
        if (const auto* list = json::at(value, {"items"}); list && list->is_array()) {
            for (const auto& element : *list) {
                if (!element.is_object()) continue;
                auto id = element.contains("id") ? detail::id_of(element["id"]) : std::nullopt;
                if (!id || !group.contains(*id) || !element.contains("caption") || !element["caption"].is_string())
                    continue;
                auto caption = text::first_chars(text::trim(element["caption"].get_ref<const std::string&>()),
                                                 CAPTION_CHARS);
                // An empty caption is not stored, so needs_caption still picks the item on a later
                // run.
                if (caption.empty()) continue;
                core.library().cache_set_indexed(*id, CAPTION_KEY, caption);
            }
        }
        // Counts the whole group, including items for which no caption came back.
        done += end - start;
    }
    note(total);
}

}  // namespace categorize
