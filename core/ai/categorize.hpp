// Categorisation with the language model: the compact item briefs the model reads, the
// cover-captioning pass, the filing of items into the library's categories (new items, the
// start-up catch-up and the user's request), and organising: a proposed set of categories
// that the core keeps until the user applies or discards it. Nothing here ever changes an
// item the user filed by hand, and every model answer is applied only to the items it was
// asked about.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/ai/llm.hpp"
#include "core/base/json.hpp"
#include "core/store/library.hpp"

namespace config {
struct Settings;
}
namespace queue {
class Core;
struct Services;
}

namespace categorize {

// A progress report: a note and a fraction from 0 to 1. Callers that run as a background task
// forward it to their reporter; others pass none.
using Progress = std::function<void(const std::string& note, double fraction)>;

// ---- item briefs ----

// The item as the model sees it: one compact JSON object, keys present only when they say
// something. `cover` and `speech` are left out when empty.
[[nodiscard]] json::Value brief(const library::Asset& item, const std::optional<std::string>& cover,
                                std::string_view speech);
// Whether the item's own metadata says too little: a description under 40 characters, or the
// title shape of a post on X (its text lives in the title).
[[nodiscard]] bool thin(const library::Asset& item);
// The stored cover sentence; a failed lookup counts as none.
[[nodiscard]] std::optional<std::string> caption_of(const queue::Core& core, std::int64_t item) noexcept;
// The first 300 characters of a thin item's transcript, white space squeezed; empty otherwise
// or when it cannot be read.
[[nodiscard]] std::string speech_of(const queue::Core& core, const library::Asset& item) noexcept;
// The interface language's English name, for the prompts.
[[nodiscard]] std::string lang();
// Covers of thin items may go to the model: "aiSendCovers" on and "llmVision" not "no".
[[nodiscard]] bool want_covers(const config::Settings& settings) noexcept;
// Thin, with a thumbnail file that exists, and no cover sentence stored yet.
[[nodiscard]] bool needs_caption(const queue::Core& core, const library::Asset& item) noexcept;
// Writes a cover sentence for every item that needs one, six covers to a request, adding the
// tokens spent to `usage`. A model that refuses images (status 400) turns "llmVision" to "no"
// and ends the pass successfully. Throws the request's, the reply's or the library's error.
void captions(const queue::Core& core, const std::vector<library::Asset>& items, const Progress& progress,
              llm::Usage& usage, std::stop_token stop = {});

// ---- filing ----

// One category as the model is shown it: its key ("c12", "e3", "n1"), name and description.
struct Listed {
    std::string key;
    std::string name;
    std::string desc;
};

// Automatic filing may run: "aiAutoCategorize" on, a model set up and at least one category.
[[nodiscard]] bool auto_ready(const queue::Core& core) noexcept;
// The configured model; else errors::Coded "NO_MODEL" whose text begins "NO_MODEL: ".
[[nodiscard]] llm::Llm need_model(const queue::Core& core);
// The system text of a filing conversation over these categories.
[[nodiscard]] std::string filing_system(const queue::Core& core, const std::vector<Listed>& categories);
// Asks the model to file the items into the listed categories, 40 to a request, and answers one
// decision per item it answered for (category key or none, at most 3 tags). Progress runs from
// `from` to 1. Nothing is stored. Throws the request's error, or "AI 模型回的不是要的格式"
// after a second unreadable reply to one batch.
[[nodiscard]] std::map<std::int64_t, library::Filing> assign(const queue::Core& core, const llm::Llm& model,
                                                           const std::vector<library::Asset>& items,
                                                           const std::vector<Listed>& categories,
                                                           const Progress& progress, double from, llm::Usage& usage,
                                                           std::stop_token stop = {});
// How many items one run gave a category, and how many it did not.
struct Filed {
    std::int64_t filed = 0;
    std::int64_t none = 0;
};
// One filing run over the picked items (never those the user filed), stored in one library
// transaction: all of the run's decisions or none.
Filed file_items(const queue::Core& core, const library::Pick& pick, const Progress& progress = {},
                 std::stop_token stop = {});
// Hands a new library item to the core's one filing worker and returns at once. The worker
// gives an item cut from a filed parent its parent's category, else files it automatically
// when `auto_ready` holds; failures are logged and leave the item for the next catch-up.
void on_added(const queue::Core& core, std::int64_t item);
// The start-up catch-up: after `wait`, files the 200 newest never-filed items when
// `auto_ready` holds. Logs a failure.
void sweep(const queue::Core& core, std::chrono::milliseconds wait = std::chrono::seconds(20),
           std::stop_token stop = {});
// Installs `on_added` as the core's new-item hook.
void install(queue::Services& services);

// ---- organising ----

// What organising would cost, for the confirmation dialog.
struct Estimate {
    bool has_model = false;
    std::string host;
    std::string model;
    std::string vision;
    std::int64_t items = 0;
    std::int64_t covers = 0;
    std::int64_t speech = 0;
    std::int64_t tokens = 0;
    std::int64_t existing = 0;
    std::int64_t user_filed = 0;
};
// {"hasModel","host","model","vision","items","covers","speech","tokens","existing","userFiled"}
[[nodiscard]] json::Value to_json(const Estimate& estimate);

struct Sample {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> thumb;
};
// One proposed category. `key` is "e" and the id for a category that exists.
struct PCat {
    std::string key;
    std::string name;
    std::string desc;
    std::int64_t count = 0;
    std::vector<Sample> samples;
    std::optional<std::int64_t> id;
    bool fixed = false;  // the user's own: reaches the library exactly as it is
};
struct Proposal {
    std::vector<PCat> categories;
    std::int64_t total = 0;
    std::int64_t none = 0;
    llm::Usage usage;
};
// {"id","title","thumb"}, {"key","name","desc","count","samples","id","fixed"},
// {"categories","total","none","usage"}
[[nodiscard]] json::Value to_json(const Sample& sample);
[[nodiscard]] json::Value to_json(const PCat& category);
[[nodiscard]] json::Value to_json(const Proposal& proposal);

// What the core keeps between a proposal and its apply: the proposal and the run's decisions,
// item id → (the proposed category's key or none, tags).
struct Pending {
    std::vector<PCat> categories;
    std::int64_t total = 0;
    std::int64_t none = 0;
    llm::Usage usage;
    std::map<std::int64_t, library::Filing> decisions;
};

[[nodiscard]] Estimate estimate(const queue::Core& core);
// The organising run: designs categories from a sample of the library, files every item not
// filed by the user into them without storing anything, and on success replaces the core's
// pending proposal. A failed run leaves the pending proposal as it was.
Proposal propose(const queue::Core& core, const Progress& progress = {}, std::stop_token stop = {});
// Forgets the pending proposal.
void discard(const queue::Core& core);
// At most 400 of the items (newest first): all of them, else the 250 newest and 150 spread
// over the older ones, never the oldest.
[[nodiscard]] std::vector<library::Asset> sample(const std::vector<library::Asset>& items);
// (fewest, most) categories asked of the model for n items.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> category_range(std::int64_t n) noexcept;
// The user's categories: made by the user, or holding an item the user filed.
[[nodiscard]] std::set<std::int64_t> fixed_ids(const queue::Core& core, const std::vector<library::Category>& categories);
// The system text of the category-design request.
[[nodiscard]] std::string taxonomy(std::int64_t fewest, std::int64_t most, const std::vector<library::Category>& categories,
                                   const std::set<std::int64_t>& fixed);
// The proposed categories of a design reply, with every fixed category kept as it is. Throws
// "AI 模型回的不是要的格式" or "AI 模型没有给出分类，再试一次".
[[nodiscard]] std::vector<PCat> read_design(const json::Value& reply, std::int64_t most,
                                            const std::vector<library::Category>& categories,
                                            const std::set<std::int64_t>& fixed);

// ---- applying ----

// One review change of a proposed category.
struct Edit {
    std::string key;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<std::string> into;
    bool drop = false;

    // Throws json::DataError for a missing "key" or a value of the wrong type.
    [[nodiscard]] static Edit read(const json::Reader& reader);
};
// A list of edits; any bad one rejects the whole list.
[[nodiscard]] std::vector<Edit> read_edits(const json::Reader& reader);

struct Applied {
    std::int64_t categories = 0;
    std::int64_t filed = 0;
    std::int64_t none = 0;
};
// {"categories","filed","none"}
[[nodiscard]] json::Value to_json(const Applied& applied);

// The final key of a proposed category after the edits' merges and drops; none when it is
// dropped, merged into nothing that exists, or in a chain of 16 hops or more.
[[nodiscard]] std::optional<std::string> resolve(const std::vector<Edit>& edits, const std::vector<PCat>& categories,
                                                 std::string key);
// Turns the pending proposal and the edits into the library's categories and files its items,
// in one library transaction; the proposal is consumed only on success.
Applied apply(const queue::Core& core, const std::vector<Edit>& edits);

}  // namespace categorize
