// The media library: one SQLite file (library.sqlite) holding every downloaded or imported
// item with its tags, categories, subtitle cues, cached AI results, the AI tool-call log and
// the subscription tables. `Library` owns the process's one connection to it and its lock.
// Callers see items and operations only: the connection and its statements stay inside
// core/store (the library's own folder, and for the subscription tables `with_db` below).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/agent.hpp"
#include "core/base/json.hpp"
#include "core/model/subtitle.hpp"

namespace sql {
class Db;
}

namespace library {

// The locked connection to the file, inside the library's own folder.
struct Connection;

// One library item as every front end receives it.
struct Asset {
    std::int64_t id = 0;
    std::string type;  // "video", "audio", "image", "page", "site", "subtitle", "other"
    std::string title;
    std::string desc;
    std::string url;
    std::string page;
    std::string src;  // the site label
    std::string uploader;
    std::filesystem::path path;
    std::string fmt;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> dur_s;
    std::uint64_t bytes = 0;
    std::optional<std::filesystem::path> thumb;
    std::vector<std::string> tags;  // user's and AI's, in the order they were added
    std::int64_t created_at = 0;
    std::optional<std::int64_t> parent_id;
    bool has_transcript = false;
    bool live = false;
    bool clip = false;
    std::optional<std::int64_t> category_id;
    std::string category_by;  // "user", "ai" or ""
    std::vector<std::string> ai_tags;
    std::string res;   // "1920×1080" or "—"
    std::string dur;   // clock text or ""
    std::string size;  // human_size(bytes)
    std::string when;  // relative time of created_at
    std::int64_t day = 0;
    bool exists = false;
};

// The 30 keys, always all present, in their fixed order.
[[nodiscard]] json::Value to_json(const Asset& asset);

// What `Library::add` stores.
struct NewAsset {
    std::string kind;
    std::string title;
    std::string description;
    std::string source_url;
    std::string page_url;
    std::string site;
    std::string uploader;
    std::filesystem::path path;
    std::string format;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> duration;
    std::uint64_t size = 0;
    std::optional<std::filesystem::path> thumb;
    std::optional<std::int64_t> parent_id;
    std::vector<std::string> tags;
    bool live = false;
    bool clip = false;
};

// What `Library::add_many` did with one item: its id, or the error that left nothing of it.
struct Added {
    std::optional<std::int64_t> id;
    std::string error;
};

// One category with its item count.
struct Category {
    std::int64_t id = 0;
    std::string name;
    std::string desc;
    std::int64_t sort = 0;
    std::string by;  // "user" or "ai"
    std::int64_t count = 0;
};

// {"id","name","desc","sort","by","count"}
[[nodiscard]] json::Value to_json(const Category& category);

// Which items `Library::pick` selects for categorisation.
struct Pick {
    enum Kind { NotByUser, Uncategorized, NeverFiled, Ids };
    Kind kind = NotByUser;
    std::vector<std::int64_t> ids;  // for Ids
};

// One language-model filing answer: a category key ("c12") or none, and tags.
struct Filing {
    std::optional<std::string> category;
    std::vector<std::string> tags;
};

// The category id of a key: "c" and a decimal 64-bit integer; none for anything else.
[[nodiscard]] std::optional<std::int64_t> category_key(std::string_view key) noexcept;

// One language of an item's cues.
struct CueLang {
    std::string lang;
    std::string src;
    std::int64_t count = 0;
};

// The line-search hits of one item.
struct CueGroup {
    Asset asset;
    std::vector<subtitle::Cue> lines;
    std::int64_t more = 0;
};

// The answer of a line search.
struct CueSearch {
    std::int64_t total = 0;
    std::int64_t assets = 0;
    std::vector<CueGroup> groups;
};

// {"asset","lines","more"} and {"total","assets","groups"}
[[nodiscard]] json::Value to_json(const CueGroup& group);
[[nodiscard]] json::Value to_json(const CueSearch& search);

// One asset-cache entry.
struct CacheEntry {
    std::string value;
    std::int64_t at = 0;
};

// One list or search request.
struct Query {
    std::optional<std::string> q;
    std::optional<std::string> kind;
    std::optional<std::string> site;
    std::optional<std::string> format;
    std::optional<std::int64_t> days;
    std::optional<std::string> since;
    std::vector<std::string> tags;
    std::optional<std::int64_t> cat;
    std::optional<std::string> category;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;

    // Reads a request object; throws json::DataError naming the bad field.
    [[nodiscard]] static Query read(const json::Reader& reader);
};

// Bytes in decimal units: "512 B", "2 KB", "1 MB", "1.50 GB".
[[nodiscard]] std::string human_size(std::uint64_t bytes);

// What an error of the library's database file means, in the reader's language (a full disk, a
// busy or damaged file); none for an error that is not the database's. SQLite's own words stay
// in the error's text, for the log.
[[nodiscard]] std::optional<std::string> database_reason(const std::exception& error);

// The locked connection seen by category, filing and tag operations. It never begins or ends
// a transaction: inside `Library::write` its statements belong to the write's transaction.
class Tx {
public:

    // Every category by position, then id, with its item count; and the uncategorised count.
    [[nodiscard]] std::pair<std::vector<Category>, std::int64_t> categories();
    // The id of the category of that name (letter case ignored), created when missing.
    std::int64_t add_category(std::string_view name, std::string_view description, std::string_view owner);
    void set_category(const std::vector<std::int64_t>& items, std::optional<std::int64_t> category,
                      std::string_view owner);
    void merge_category(std::int64_t from, std::int64_t into);
    [[nodiscard]] bool category_exists(std::int64_t category);
    void delete_category(std::int64_t category);
    void replace_ai_tags(std::int64_t item, const std::vector<std::string>& tags);
    void update_category(std::int64_t category, std::optional<std::string_view> name,
                         std::optional<std::string_view> description, std::optional<std::string_view> owner);
    void reindex_category(std::int64_t category);
    void reorder_categories(const std::vector<std::int64_t>& categories);
    // Files an item for the AI; false when the item or category is gone or the user filed it.
    bool file_ai(std::int64_t item, std::optional<std::int64_t> category, const std::vector<std::string>& tags);
    [[nodiscard]] std::set<std::int64_t> user_held();

private:
    friend struct Connection;
    explicit Tx(Connection& conn) noexcept : conn_(conn) {}

    Connection& conn_;
};

class Library {
public:
    // Opens or creates the file and brings it up to date.
    [[nodiscard]] static Library open(const std::filesystem::path& path);
    Library(Library&&) noexcept;
    Library& operator=(Library&&) noexcept;
    ~Library();

    // Runs `work(Tx&)` inside BEGIN IMMEDIATE … COMMIT; any failure rolls everything back.
    template <class Work>
    auto write(Work&& work) -> std::invoke_result_t<Work&, Tx&> {
        using Result = std::invoke_result_t<Work&, Tx&>;
        if constexpr (std::is_void_v<Result>) {
            write_each([&](Tx& tx) { work(tx); });
        } else {
            std::optional<Result> result;
            write_each([&](Tx& tx) { result.emplace(work(tx)); });
            return std::move(*result);
        }
    }

    // ---- categories and AI filing ----
    [[nodiscard]] std::pair<std::vector<Category>, std::int64_t> categories();
    std::int64_t add_category(std::string_view name, std::string_view description, std::string_view owner);
    void set_category(const std::vector<std::int64_t>& items, std::optional<std::int64_t> category,
                      std::string_view owner);
    void merge_category(std::int64_t from, std::int64_t into);
    void delete_category(std::int64_t category);
    void update_category(std::int64_t category, std::optional<std::string_view> name,
                         std::optional<std::string_view> description, std::optional<std::string_view> owner);
    void reorder_categories(const std::vector<std::int64_t>& categories);
    // Removes every AI tag; answers the number of tag rows removed.
    std::int64_t clear_ai_tags();
    [[nodiscard]] std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> user_filed();
    [[nodiscard]] std::vector<std::pair<Asset, std::string>> user_examples(std::uint32_t limit);
    [[nodiscard]] std::vector<Asset> pick(const Pick& pick);
    // Applies one batch of filing answers in one write, all or nothing: (filed, not filed).
    std::pair<std::int64_t, std::int64_t> file_batch(const std::vector<Asset>& batch,
                                                     const std::map<std::int64_t, Filing>& answers);

    // ---- subtitle cues and transcripts ----
    void set_cues(std::int64_t item, std::string_view lang, std::string_view src,
                  const std::vector<subtitle::Cue>& cues);
    [[nodiscard]] std::pair<std::string, std::vector<subtitle::Cue>> cues(std::int64_t item,
                                                                          std::optional<std::string_view> lang);
    [[nodiscard]] std::vector<CueLang> cue_langs(std::int64_t item);
    [[nodiscard]] CueSearch search_cues_in(std::string_view query, std::optional<std::string_view> kind,
                                           std::uint32_t lines_per_item, std::uint32_t item_limit);
    [[nodiscard]] CueSearch search_cues(std::string_view query, std::uint32_t lines_per_item,
                                        std::uint32_t item_limit);
    [[nodiscard]] std::vector<Asset> without_cues(std::uint32_t limit);
    [[nodiscard]] std::string transcript(std::int64_t item);
    void set_transcript(std::int64_t item, std::string_view text);

    // ---- asset cache and AI call log ----
    [[nodiscard]] std::optional<CacheEntry> cache_get(std::int64_t item, std::string_view key);
    void cache_set(std::int64_t item, std::string_view key, std::string_view value);
    // The same, for keys that feed the item's full-text row.
    void cache_set_indexed(std::int64_t item, std::string_view key, std::string_view value);
    std::int64_t call_start(std::string_view client, std::string_view tool, const json::Value& args);
    void call_end(std::int64_t call, bool ok, const json::Value& result, std::int64_t ms);
    [[nodiscard]] std::vector<agent::CallRecord> calls(std::uint32_t limit);
    void interrupt_running_calls();

    // ---- items ----
    std::int64_t add(const NewAsset& item);
    // Adds many items, each as `add` would and each whole or not at all, in writes of a bounded
    // size and time, so that other calls get the connection between them; answers one entry
    // per item, in order. Throws when a write as a whole fails: the items of the writes before
    // it have landed, none after.
    std::vector<Added> add_many(const std::vector<NewAsset>& items);
    [[nodiscard]] std::optional<Asset> get(std::int64_t item);
    [[nodiscard]] std::optional<Asset> by_path(const std::filesystem::path& path);
    // The id of the item at each path, or none, looked up in one read transaction.
    [[nodiscard]] std::vector<std::optional<std::int64_t>> ids_by_path(const std::vector<std::filesystem::path>& paths);
    // Which of `thumbs` some item shows as its thumbnail (compared as written), in their order.
    [[nodiscard]] std::vector<bool> thumbs_in_use(const std::vector<std::filesystem::path>& thumbs);
    // Whether the file of some item lies directly in `folder` (compared as written).
    [[nodiscard]] bool holds_files_in(const std::filesystem::path& folder);
    void set_path(std::int64_t item, const std::filesystem::path& path);
    void remove(std::int64_t item);
    std::vector<std::string> add_tags(std::int64_t item, const std::vector<std::string>& tags);
    std::vector<std::string> remove_tag(std::int64_t item, std::string_view tag);

    // ---- listing and search ----
    [[nodiscard]] std::pair<std::vector<Asset>, std::int64_t> query(const Query& query);
    [[nodiscard]] std::int64_t count();
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> tags();
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> sites();
    [[nodiscard]] std::optional<Asset> find_by_url(std::string_view link, bool video_page);

private:
    friend struct Connection;
    explicit Library(std::unique_ptr<Connection> conn) noexcept;
    // The transaction behind `write`.
    void write_each(const std::function<void(Tx&)>& work);

    std::unique_ptr<Connection> conn_;
};

// ---- The file's other tables ----
// The subscription tables (core/store/subs.hpp) share the file, its connection and its lock.
// What runs on the connection is the SQLite layer's (core/store/sql.hpp), which only the store
// includes, so the later areas and the front ends still see items and operations alone.

using Db = sql::Db;

// The connection inside `Library::write`.
[[nodiscard]] Db& db_of(Tx& tx) noexcept;

namespace detail {
void with_db(Library& library, const std::function<void(Db&)>& work);
}

// Runs `work(Db&)` on the locked connection, in autocommit mode; a checkpoint that came due
// runs after the lock is let go.
template <class Work>
auto with_db(Library& library, Work&& work) -> std::invoke_result_t<Work&, Db&> {
    using Result = std::invoke_result_t<Work&, Db&>;
    if constexpr (std::is_void_v<Result>) {
        detail::with_db(library, [&](Db& db) { work(db); });
    } else {
        std::optional<Result> result;
        detail::with_db(library, [&](Db& db) { result.emplace(work(db)); });
        return std::move(*result);
    }
}

}  // namespace library
