// Organising: the cost estimate, the category-design request over a sample of the library,
// and the proposal that the core keeps until the user applies or discards it. The user's own
// categories ("fixed") reach the proposal exactly as they are.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/ai/categorize.hpp"
#include "core/ai/categorize/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/failures.hpp"

namespace categorize {

namespace {

// Designs a set of categories with the model and previews how the library would fall into them.
// propose sends a sample for the design, cleans the answer in read_design, and then runs assign
// over all items not filed by the user. The result goes into a shared pending slot together with
// the decision for each item, and no item is filed here. discard empties that slot under the same
// lock. estimate predicts the cost beforehand with the same selection rules, and the to_json
// overloads shape the results for the outside.
constexpr std::size_t SAMPLE_ALL = 400;
// The newest and spread parts add up to SAMPLE_ALL, so a sample never exceeds that size.
constexpr std::size_t SAMPLE_NEWEST = 250;
constexpr std::size_t SAMPLE_SPREAD = 150;
constexpr std::size_t NAME_CHARS = 24;
constexpr std::size_t DESC_CHARS = 120;
constexpr std::size_t SAMPLES = 4;

// The id of an "e" key: "e" and a decimal integer, one sign allowed.
std::optional<std::int64_t> existing_key(std::string_view key) {
    // Accepts "e7" and "e+7" as 7 and "e-7" as -7, and rejects "e", "e+-7" and "e7x".
    if (key.size() < 2 || key[0] != 'e') return std::nullopt;
    auto digits = key.substr(1);
    // std::from_chars does not accept a leading plus, so it is removed by hand. The check below
    // then stops "+-" from passing as a negative number.
    bool plus = digits[0] == '+';
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits[0] == '-')) return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Text left over after the digits, or a number too large for 64 bits, makes the key invalid.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// A missing field and one that is not a string both come back empty, so read_design needs a single
// check for either.
std::string trimmed_string(const json::Value& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::string cut(std::string_view text, std::size_t chars) { return std::string(text::first_chars(text, chars)); }

// Copies the category's stored name and description and marks the result fixed, so nothing the
// model wrote can reach it.
PCat own(const library::Category& c) {
    return PCat{.key = "e" + std::to_string(c.id), .name = c.name, .desc = c.desc, .id = c.id, .fixed = true};
}

}  // namespace

json::Value to_json(const Estimate& e) {
    json::Value out = json::Value::object();
    out["hasModel"] = e.has_model;
    out["host"] = e.host;
    out["model"] = e.model;
    out["vision"] = e.vision;
    out["items"] = e.items;
    out["covers"] = e.covers;
    out["speech"] = e.speech;
    out["tokens"] = e.tokens;
    out["existing"] = e.existing;
    out["userFiled"] = e.user_filed;
    return out;
}

json::Value to_json(const Sample& s) {
    json::Value out = json::Value::object();
    out["id"] = s.id;
    out["title"] = s.title;
    // Null is written when there is no thumbnail, so the field is always present.
    out["thumb"] = s.thumb ? json::Value(*s.thumb) : json::Value(nullptr);
    return out;
}

json::Value to_json(const PCat& c) {
    json::Value out = json::Value::object();
    out["key"] = c.key;
    out["name"] = c.name;
    out["desc"] = c.desc;
    out["count"] = c.count;
    json::Value samples = json::Value::array();
    for (const auto& s : c.samples) samples.push_back(to_json(s));
    out["samples"] = std::move(samples);
    // A null id marks a category that does not exist in the library yet.
    out["id"] = c.id ? json::Value(*c.id) : json::Value(nullptr);
    out["fixed"] = c.fixed;
    return out;
}

json::Value to_json(const Proposal& p) {
    json::Value out = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& c : p.categories) list.push_back(to_json(c));
    out["categories"] = std::move(list);
    out["total"] = p.total;
    out["none"] = p.none;
    out["usage"] = llm::to_json(p.usage);
    return out;
}

// Gives the smallest and largest number of categories to ask for. 13 items give 2 to 3, 14 give 3
// to 3, 35 give 3 to 5, and from 56 on it is 3 to 8. The upper bound is at least 3, so it cannot
// fall below the lower one.
std::pair<std::int64_t, std::int64_t> category_range(std::int64_t n) noexcept {
    const std::int64_t most = std::clamp<std::int64_t>(n / 7, 3, 8);
    return {n >= 14 ? 3 : 2, most};
}

// Up to 400 items are returned as they are. Beyond that the first 250 are kept and 150 more are
// taken at even steps from the rest: with 1000 items the step is 750 / 150 = 5, which picks
// positions 250, 255 and so on up to 995. The step is always above 1 here, so no item is picked
// twice.
std::vector<library::Asset> sample(const std::vector<library::Asset>& items) {
    const std::size_t n = items.size();
    if (n <= SAMPLE_ALL) return items;
    std::vector<library::Asset> out(items.begin(), items.begin() + SAMPLE_NEWEST);
    const double step = static_cast<double>(n - SAMPLE_NEWEST) / static_cast<double>(SAMPLE_SPREAD);
    for (std::size_t i = 0; i < SAMPLE_SPREAD; ++i) {
        // The min keeps the index within the list whatever the floating-point rounding does.
        auto index = std::min(static_cast<std::size_t>(std::floor(step * static_cast<double>(i))), n - SAMPLE_NEWEST - 1);
        out.push_back(items[SAMPLE_NEWEST + index]);
    }
    return out;
}

// A category is fixed when the user made it or filed at least one item in it. If the filings
// cannot be read, only the first rule applies.
std::set<std::int64_t> fixed_ids(const queue::Core& core, const std::vector<library::Category>& categories) {
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;
    try {
        rows = core.library().user_filed();
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("reading the user's filings: {}", e.what());
    }
    std::set<std::int64_t> named;
    for (const auto& [item, category] : rows)
        if (category) named.insert(*category);
    std::set<std::int64_t> out;
    // Going through the given categories also drops ids from the filings that are not among them.
    for (const auto& c : categories)
        if (c.by == "user" || named.contains(c.id)) out.insert(c.id);
    return out;
}

// The limits and the "fixed" remarks are only requests to the model. read_design enforces the
// upper limit and the fixed categories afterwards, but not the lower limit.
std::string taxonomy(std::int64_t fewest, std::int64_t most, const std::vector<library::Category>& categories,
                     const std::set<std::int64_t>& fixed) {
    const auto language = lang();
    std::string out = fmt::format(
        "You organize a person's media library: videos, audio and images they downloaded from websites.\n"
        "Design a small set of categories ({} to {} in total) that this person would use like folders to browse the "
        "library.\nRules:\n"
        "- Prefer fewer, broader categories. Each category should hold several items; don't make a category for just "
        "one or two items.\n"
        "- Categories describe what the content is (topic, genre or purpose). Don't make categories by website, file "
        "type or language: the app already filters by those.\n"
        "- Name each category in {}, short (at most 6 Chinese characters, or 3 words in other languages). Give each a "
        "one-sentence description in {}.\n"
        "- Avoid a catch-all category such as \"Other\": items that fit nowhere can stay uncategorized.\n"
        "- New categories get the keys n1, n2, n3 and so on.\n",
        fewest, most, language, language);
    if (!categories.empty()) {
        out += "The person already has these categories:\n";
        for (const auto& c : categories)
            out += fmt::format("- key e{}: {} ({}) [{}]\n", c.id, c.name, c.desc,
                               fixed.contains(c.id) ? "fixed: keep it exactly as it is"
                                                    : "replaceable: keep it (same key, you may improve the name or "
                                                      "description) or drop it");
    }
    out += "Reply with JSON only: {\"categories\":[{\"key\":\"\",\"name\":\"\",\"desc\":\"\"}]}";
    return out;
}

// Turns the model's answer into the final category list. Entries without a key or name and
// repeated ones are skipped, and the first of several equal entries wins.
std::vector<PCat> read_design(const json::Value& reply, std::int64_t most,
                              const std::vector<library::Category>& categories, const std::set<std::int64_t>& fixed) {
    const auto* list = json::at(reply, {"categories"});
    if (!list || !list->is_array()) throw errors::Error(i18n::text("AI 模型回的不是要的格式"));
    std::vector<PCat> out;
    std::set<std::string> names, keys;
    std::set<std::int64_t> taken_ids;
    std::int64_t counted = 0;
    // Records name, key and id together, so that the checks on later entries see everything
    // already accepted.
    const auto take = [&](PCat c) {
        names.insert(errors::lower(c.name));
        keys.insert(c.key);
        if (c.id) taken_ids.insert(*c.id);
        out.push_back(std::move(c));
    };
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        auto key = trimmed_string(element, "key");
        // Cut before the duplicate check, so two long names that share their first 24 characters
        // count as the same.
        auto name = cut(trimmed_string(element, "name"), NAME_CHARS);
        if (key.empty() || name.empty()) continue;
        if (names.contains(errors::lower(name)) || keys.contains(key)) continue;
        const library::Category* existing = nullptr;
        if (auto id = existing_key(key))
            for (const auto& c : categories)
                if (c.id == *id) existing = &c;
        if (existing && taken_ids.contains(existing->id)) continue;  // "e7" and "e+7" are one category
        // The model's wording for a fixed category is ignored. It is taken before the limit is
        // checked and is not counted: with most = 3 and two fixed categories the list can reach
        // five.
        if (existing && fixed.contains(existing->id)) {
            take(own(*existing));
            continue;
        }
        // Skips the entry without ending the loop, so a fixed category further down still keeps
        // its place in the model's order.
        if (counted >= most) continue;
        ++counted;
        auto desc = cut(trimmed_string(element, "desc"), DESC_CHARS);
        // The key is rebuilt from the id, so "e+7" is stored as "e7" like any other existing
        // category.
        if (existing)
            take(PCat{.key = "e" + std::to_string(existing->id), .name = name, .desc = desc, .id = existing->id});
        else
            take(PCat{.key = key, .name = name, .desc = desc});
    }
    // Checked before the missing fixed categories are added, since they would otherwise hide an
    // answer with nothing usable in it.
    if (out.empty()) throw errors::Error(i18n::text("AI 模型没有给出分类，再试一次"));
    // Fixed categories that the model left out are put back at the end of the list.
    for (const auto& c : categories)
        if (fixed.contains(c.id) && !taken_ids.contains(c.id)) out.push_back(own(c));
    return out;
}

// Works from the settings and the library alone and sends nothing to the model.
Estimate estimate(const queue::Core& core) {
    Estimate e;
    const auto settings = core.settings();
    if (auto model = llm::Llm::from_settings(settings)) {
        e.has_model = true;
        e.host = model->host();
        e.model = model->model;
    }
    e.vision = settings.llm_vision;
    const auto items = core.library().pick(library::Pick{library::Pick::NotByUser, {}});
    e.items = static_cast<std::int64_t>(items.size());
    const bool covers = want_covers(settings);
    for (const auto& item : items) {
        if (covers && needs_caption(core, item)) ++e.covers;
        // The same condition that speech_of uses, so this counts the items whose transcript would
        // be read for an excerpt.
        if (item.has_transcript && thin(item)) ++e.speech;
    }
    e.existing = static_cast<std::int64_t>(core.library().categories().first.size());
    e.user_filed = static_cast<std::int64_t>(core.library().user_filed().size());
    // With 100 items, 10 covers and 5 transcripts this is 15000 + 20000 + 3500 + 2000 + 2000 =
    // 42500. The 400 repeats the value of SAMPLE_ALL and has to follow it.
    e.tokens = std::min<std::int64_t>(e.items, 400) * 150 + e.items * 200 + e.covers * 350 + e.speech * 400 + 2000;
    return e;
}

// Runs the whole design and trial filing. If a step throws, the pending slot is not touched, so an
// earlier proposal stays in place.
Proposal propose(const queue::Core& core, const Progress& progress, std::stop_token stop) {
    const auto model = need_model(core);
    const library::Pick not_by_user{library::Pick::NotByUser, {}};
    auto items = core.library().pick(not_by_user);
    if (items.empty()) throw errors::Error(i18n::text("没有要整理的素材"));
    const auto categories = core.library().categories().first;
    const auto fixed = fixed_ids(core, categories);

    llm::Usage usage;
    if (want_covers(core.settings())) captions(core, items, progress, usage, stop);
    // Picked again because the library may have changed during captioning. The total and all
    // counts below refer to this second list.
    items = core.library().pick(not_by_user);
    const auto n = static_cast<std::int64_t>(items.size());
    if (progress) progress(i18n::text("正在想怎么分"), 0.3);

    const auto [fewest, most] = category_range(n);
    llm::Chat chat;
    chat.system = taxonomy(fewest, most, categories, fixed);
    std::string message;
    // Only the sample shapes the categories, but assign later goes through all items.
    for (const auto& item : sample(items)) {
        message += json::dump(brief(item, caption_of(core, item.id), speech_of(core, item)));
        message += '\n';
    }
    chat.parts.push_back(llm::Text{std::move(message)});
    chat.json = true;
    chat.reasoning = true;
    auto [reply, spent] = llm::chat_json(*core.http(), model, chat, stop);
    usage.prompt += spent.prompt;
    usage.completion += spent.completion;
    auto proposed = read_design(reply, most, categories, fixed);

    std::vector<Listed> listed;
    // The decisions refer to these keys, so they must be the ones from read_design and not those
    // in the raw reply.
    for (const auto& c : proposed) listed.push_back({c.key, c.name, c.desc});
    auto decisions = assign(core, model, items, listed, progress, 0.4, usage, stop);

    // Items the user filed are not in the list sent to the model, so they are counted separately
    // and added to their category further down.
    std::map<std::int64_t, std::int64_t> user_rows;  // category id → items the user filed there
    try {
        for (const auto& [item, category] : core.library().user_filed())
            if (category) ++user_rows[*category];
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("reading the user's filings: {}", e.what());
    }
    Proposal proposal;
    for (auto& c : proposed) {
        for (const auto& item : items) {
            auto d = decisions.find(item.id);
            // An unset category compares unequal to any key, so undecided items are passed over
            // here and counted as none later.
            if (d == decisions.end() || d->second.category != c.key) continue;
            ++c.count;
            // Keeps the first four items as samples while the count goes on.
            if (c.samples.size() < SAMPLES) {
                std::optional<std::string> thumb;
                if (item.thumb) thumb = item.thumb->string();
                c.samples.push_back(Sample{item.id, item.title, std::move(thumb)});
            }
        }
        // With 12 items from the model and 3 from the user the count is 15, so the counts together
        // can exceed proposal.total. A category without user filings adds 0.
        if (c.id) c.count += user_rows[*c.id];
    }
    for (const auto& item : items) {
        auto d = decisions.find(item.id);
        // Counts both the items missing from the reply and those without an accepted category.
        if (d == decisions.end() || !d->second.category) ++proposal.none;
    }
    proposal.categories = std::move(proposed);
    proposal.total = n;
    proposal.usage = usage;

    // The decisions are moved away here, so this has to come after the loops that read them.
    Pending pending{proposal.categories, proposal.total, proposal.none, usage, std::move(decisions)};
    auto& slot = queue::categorizing(core);
    {
        // The lock is taken only for the swap and not during the model requests. A new proposal
        // replaces the previous one.
        std::lock_guard lock(slot.pending_lock);
        slot.pending = std::move(pending);
    }
    return proposal;
}

// Has no effect when nothing is pending.
void discard(const queue::Core& core) {
    auto& slot = queue::categorizing(core);
    std::lock_guard lock(slot.pending_lock);
    slot.pending.reset();
}

}  // namespace categorize
