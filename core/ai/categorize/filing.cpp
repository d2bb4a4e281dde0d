// Filing items into the library's existing categories: the batch conversation with the model,
// one filing run stored in one transaction, the new-item worker and the start-up catch-up.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/ai/categorize.hpp"
#include "core/ai/categorize/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"

namespace categorize {

namespace {

// Sorts items into categories that already exist. file_items picks the items, has covers
// captioned, lets assign question the model batch by batch, and hands all answers to the library
// in one call at the end. The two automatic routes, added for a new item and sweep after start-up,
// wait for the shared run lock before calling file_items, which does not take the lock itself.
// Their failures are logged and go no further, while a direct caller of file_items receives the
// exception.
constexpr std::size_t BATCH = 40;
constexpr std::size_t MAX_TAGS = 3;
constexpr std::size_t TAG_CHARS = 24;
// The limit is inclusive: an answer with 0.35 is filed, one with 0.34 is left without a category
// but keeps its tags.
constexpr double MIN_CONF = 0.35;
// Bounds one sweep to 200 / 40 = 5 batches.
constexpr std::size_t NEVER_FILED_LIMIT = 200;

// One batch's reply items, or none when the reply cannot be read or has no "items" array.
std::optional<json::Value> reply_items(const std::string& reply) {
    // Only errors::Error is treated as an unreadable reply that may be asked for again; other
    // exceptions pass through.
    try {
        auto value = llm::parse_json(reply);
        if (auto* items = json::at(value, {"items"}); items && items->is_array()) return *items;
    } catch (const errors::Error&) {
    }
    return std::nullopt;
}

// The decision of one reply element for an item of the batch; `named` is the name of the
// category its key names, for the tag rule.
library::Filing decision(const json::Value& element, const std::vector<Listed>& categories) {
    std::string key;
    if (auto it = element.find("cat"); it != element.end() && it->is_string())
        key = std::string(text::trim(it->get_ref<const std::string&>()));
    // A missing or non-numeric confidence counts as full confidence, so such an answer is still
    // filed.
    double conf = 1.0;
    if (auto it = element.find("conf"); it != element.end() && it->is_number()) conf = it->get<double>();
    const Listed* named = nullptr;
    for (const auto& c : categories)
        if (c.key == key) named = &c;
    // The category stays unset when the key matches none of the offered ones or the confidence is
    // too low. Tags are read in either case.
    library::Filing out;
    if (named && conf >= MIN_CONF) out.category = key;
    if (auto it = element.find("tags"); it != element.end() && it->is_array()) {
        for (const auto& t : *it) {
            // The limit counts accepted tags, so rejected entries do not use up a place.
            if (out.tags.size() == MAX_TAGS) break;
            if (!t.is_string()) continue;
            auto tag = text::trim(t.get_ref<const std::string&>());
            while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
            // Trimmed a second time because removing the marks can expose a space: "# Rome"
            // becomes " Rome" and then "Rome". Length is checked after this, and a tag that is too
            // long is dropped, not cut.
            tag = text::trim(tag);
            if (tag.empty() || text::count_chars(tag) > TAG_CHARS) continue;
            if (named && text::iequals(tag, named->name)) continue;
            // Tags that differ only in case count as one, and the first spelling is kept.
            bool seen = false;
            for (const auto& taken : out.tags) seen = seen || text::iequals(taken, tag);
            if (!seen) out.tags.emplace_back(tag);
        }
    }
    return out;
}

// Waits for the categorisation lock; false when stop was requested first.
bool lock_run(std::timed_mutex& run, std::stop_token stop) {
    // Waits in steps of 200 ms because a plain lock() could not notice a stop request. When this
    // returns true the caller owns the mutex and must release it.
    while (!run.try_lock_for(std::chrono::milliseconds(200)))
        if (stop.stop_requested()) return false;
    return true;
}

void log_failure(std::string_view line, const std::exception& e) { SPDLOG_INFO("{}{}", line, e.what()); }

// The new-item worker's work for one item.
void added(const queue::Core& core, std::int64_t id, std::stop_token stop) {
    std::optional<library::Asset> item;
    try {
        item = core.library().get(id);
    } catch (...) {
        return;
    }
    if (!item) return;
    // An item with a parent takes over the parent's category without a model request. If the
    // parent has not been filed, the item is left unfiled too. Only when the parent cannot be read
    // or no longer exists does the item go on to be filed by itself.
    if (item->parent_id) {
        std::optional<library::Asset> parent;
        try {
            parent = core.library().get(*item->parent_id);
        } catch (...) {
        }
        if (parent) {
            if (!parent->category_by.empty()) {
                try {
                    // Passes on who filed the parent as well, so a child of an item the user filed
                    // is also marked as the user's.
                    core.library().set_category({id}, parent->category_id, parent->category_by);
                    core.emit_library();
                } catch (const std::exception& e) {
                    SPDLOG_DEBUG("giving item {} its parent's category: {}", id, e.what());
                }
            }
            return;
        }
    }
    if (!auto_ready(core)) return;
    auto& run = queue::categorizing(core).run;
    if (!lock_run(run, stop)) return;
    // lock_run already holds the mutex, so the guard adopts it; locking it again on this thread
    // would be undefined behaviour.
    std::lock_guard held(run, std::adopt_lock);
    try {
        (void)file_items(core, library::Pick{library::Pick::Ids, {id}}, {}, stop);
        core.emit_library();
    } catch (const std::exception& e) {
        log_failure("新下载的这条没有自动归类（下次启动时再试）：", e);
    }
}

}  // namespace

// Tells the automatic routes whether file_items has what it needs. Without a model or any category
// it would throw, so those cases are ruled out here, and an error while checking counts as not
// ready.
bool auto_ready(const queue::Core& core) noexcept {
    try {
        auto settings = core.settings();
        if (!settings.ai_auto_categorize || !llm::Llm::from_settings(settings)) return false;
        return !core.library().categories().first.empty();
    } catch (...) {
        return false;
    }
}

// Reads the settings on each call, so a model set up a moment ago is found. The NO_MODEL code lets
// callers tell this case from other errors.
llm::Llm need_model(const queue::Core& core) {
    if (auto model = llm::Llm::from_settings(core.settings())) return *model;
    throw errors::Coded("NO_MODEL",
                        "NO_MODEL: " + i18n::text("还没有设置 AI 模型：在设置 › AI 模型里填上地址和模型名"));
}

// Lists each category as a line such as "- c3: Music (Songs)", leaving out the brackets when there
// is no description. The tag limit of 3 in the text is written by hand and has to be changed
// together with MAX_TAGS.
std::string filing_system(const queue::Core& core, const std::vector<Listed>& categories) {
    std::string out = "You file items of a person's media library into categories.\nCategories:\n";
    for (const auto& c : categories)
        out += fmt::format("- {}: {}{}\n", c.key, c.name, c.desc.empty() ? std::string() : " (" + c.desc + ")");
    out += fmt::format(
        "Put each item into exactly one category by its key. If none fits at all, use \"\" as the key.\nAlso give up "
        "to 3 short tags in {} that help find the item later: specific names of brands, people, products, places or "
        "events. Don't repeat the category name.\nAnd a confidence from 0 to 1.\n",
        lang());
    // The user's own filings are optional guidance: if reading them fails, the prompt is built
    // without that section.
    std::vector<std::pair<library::Asset, std::string>> examples;
    try {
        examples = core.library().user_examples(12);
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("reading the user's filing examples: {}", e.what());
    }
    if (!examples.empty()) {
        out += "How the person filed some items themselves (follow their way of sorting):\n";
        for (const auto& [item, name] : examples)
            out += fmt::format("- \"{}\" → {}\n", text::first_chars(item.title, 80), name);
    }
    // These field names are the ones that assign and decision look up in the reply, so the two
    // sides must change together.
    out += "Reply with JSON only: {\"items\":[{\"id\":0,\"cat\":\"\",\"tags\":[],\"conf\":0.0}]}";
    return out;
}

// Asks about the items in batches and returns decisions by item id. An item the model skipped has
// no entry in the result, so callers must handle a missing id as well as an entry without a
// category.
std::map<std::int64_t, library::Filing> assign(const queue::Core& core, const llm::Llm& model,
                                               const std::vector<library::Asset>& items,
                                               const std::vector<Listed>& categories, const Progress& progress,
                                               double from, llm::Usage& usage, std::stop_token stop) {
    const auto system = filing_system(core, categories);
    const auto client = core.http();
    const std::size_t total = items.size();
    // Scales progress from the given start up to 1: with from = 0.4 and 40 of 100 items done it
    // reports 0.4 + 0.6 * 0.4 = 0.64. The max() covers an empty list, for which the final note
    // still runs.
    const auto note = [&](std::size_t done) {
        if (progress)
            progress(i18n::fill("正在归类 {done} / {total}", {{"done", done}, {"total", total}}),
                     from + (1 - from) * static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(total, 1)));
    };
    std::map<std::int64_t, library::Filing> out;
    for (std::size_t start = 0; start < total; start += BATCH) {
        note(start);
        const std::size_t end = std::min(total, start + BATCH);
        std::set<std::int64_t> batch;
        std::string message;
        for (std::size_t i = start; i < end; ++i) {
            batch.insert(items[i].id);
            message += json::dump(brief(items[i], caption_of(core, items[i].id), speech_of(core, items[i])));
            message += '\n';
        }
        llm::Chat chat;
        chat.system = system;
        chat.parts.push_back(llm::Text{std::move(message)});
        chat.json = true;
        std::optional<json::Value> answers;
        // Sends the same request at most twice. The tokens of an unusable reply are added too,
        // since they were spent.
        for (int attempt = 0; attempt < 2 && !answers; ++attempt) {
            if (attempt > 0) SPDLOG_INFO("归类的回复不是要的格式，再问一次");
            auto reply = llm::chat(*client, model, chat, stop);
            usage.prompt += reply.usage.prompt;
            usage.completion += reply.usage.completion;
            answers = reply_items(reply.text);
        }
        // Gives up on the whole run, including the batches already answered, because out is
        // returned only at the end.
        if (!answers) throw errors::Error(i18n::text("AI 模型回的不是要的格式"));
        for (const auto& element : *answers) {
            if (!element.is_object() || !element.contains("id")) continue;
            auto id = detail::id_of(element["id"]);
            if (!id || !batch.contains(*id)) continue;
            // If the model repeats an id, its last answer wins.
            out[*id] = decision(element, categories);
        }
    }
    note(total);
    return out;
}

// Needs a model and at least one category and throws without them, before any item is picked. An
// empty selection returns zero counts without contacting the model.
Filed file_items(const queue::Core& core, const library::Pick& pick, const Progress& progress, std::stop_token stop) {
    const auto model = need_model(core);
    auto [categories, uncategorized] = core.library().categories();
    if (categories.empty()) throw errors::Error(i18n::text("还没有分类，先用 AI 整理一次"));
    auto picked = core.library().pick(pick);
    // Items the user filed are never sent for filing, even when the pick names them directly.
    std::erase_if(picked, [](const library::Asset& a) { return a.category_by == "user"; });
    if (pick.kind == library::Pick::NeverFiled && picked.size() > NEVER_FILED_LIMIT) picked.resize(NEVER_FILED_LIMIT);
    if (picked.empty()) return {};

    llm::Usage usage;
    if (want_covers(core.settings())) captions(core, picked, progress, usage, stop);

    // Captioning can take a while, so the items are read again by id, and the briefs use their
    // current data.
    library::Pick again{library::Pick::Ids, {}};
    for (const auto& item : picked) again.ids.push_back(item.id);
    auto items = core.library().pick(again);

    std::vector<Listed> listed;
    // The key is built from the category id, so id 12 becomes "c12"; decision accepts nothing but
    // an exact match.
    for (const auto& c : categories) listed.push_back({"c" + std::to_string(c.id), c.name, c.desc});
    // Starts at 0.3 because captions uses the part of the progress bar below that.
    auto answers = assign(core, model, items, listed, progress, 0.3, usage, stop);

    auto [filed, none] = core.library().file_batch(items, answers);
    SPDLOG_INFO("归类了 {} 条（{} 条没分成），用了 {} + {} token", filed + none, none, usage.prompt, usage.completion);
    return {filed, none};
}

void on_added(const queue::Core& core, std::int64_t item) {
    // Captures a copy of core, so the job does not depend on the caller's reference still being
    // valid when it runs.
    core.serial([core, item](std::stop_token stop) { added(core, item, stop); });
}

void sweep(const queue::Core& core, std::chrono::milliseconds wait, std::stop_token stop) {
    // The wait comes before auto_ready, so settings changed during it are taken into account.
    if (!util::pause(stop, wait)) return;
    if (!auto_ready(core)) return;
    auto& run = queue::categorizing(core).run;
    if (!lock_run(run, stop)) return;
    std::lock_guard held(run, std::adopt_lock);
    try {
        auto done = file_items(core, library::Pick{library::Pick::NeverFiled, {}}, {}, stop);
        // Signals a library change only if the run handled at least one item.
        if (done.filed + done.none > 0) core.emit_library();
    } catch (const std::exception& e) {
        log_failure("启动时补归类没有完成：", e);
    }
}

void install(queue::Services& services) { services.categorize = on_added; }

}  // namespace categorize
