// Categories and AI filing. The user's decisions outrank the AI's: an item the user filed is
// never refiled by the AI, and a user tag is never replaced by an AI tag.
#include <charconv>

#include "core/base/i18n.hpp"
#include "core/store/library/db.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace library {

namespace {

[[noreturn]] void category_gone() { throw errors::Error(i18n::text("这个分类已经不在了")); }

// Reads the whole list before returning, so callers can change the same rows without a read still
// open on them. `sql` takes one parameter and gives the id as its first column.
std::vector<std::int64_t> ids_of(Db& db, std::string_view sql, std::int64_t arg) {
    auto stmt = db.prepare(sql);
    stmt.bind(1, arg);
    std::vector<std::int64_t> ids;
    while (stmt.step()) ids.push_back(stmt.i64(0));
    return ids;
}

}  // namespace

json::Value to_json(const Category& c) {
    json::Value out = json::Value::object();
    out["id"] = c.id;
    out["name"] = c.name;
    out["desc"] = c.desc;
    out["sort"] = c.sort;
    out["by"] = c.by;
    out["count"] = c.count;
    return out;
}

// Turns a key such as "c12" into 12. "12", "c" and "c1x" give nullopt, while "c-5" gives -5:
// whether such a category exists is for the caller to check.
std::optional<std::int64_t> category_key(std::string_view key) noexcept {
    if (key.size() < 2 || key[0] != 'c') return std::nullopt;
    auto digits = key.substr(1);
    // The number reader takes one leading sign, "+" as well as "-".
    bool plus = digits[0] == '+';
    if (plus) digits.remove_prefix(1);
    // `from_chars` takes "-" but no "+", so the plus was cut off above. A digit must follow it, or
    // "c+-5" would pass as -5; a bare "c+" leaves nothing and is caught by the empty check, which
    // has to come first.
    if (digits.empty() || (plus && (digits[0] < '0' || digits[0] > '9'))) return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // A number too large for 64 bits sets `ec`; trailing characters leave `end` short of the last
    // one.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// ---- Tx ----

std::pair<std::vector<Category>, std::int64_t> Tx::categories() {
    Db& db = conn_.db;
    auto stmt = db.prepare(
        "SELECT c.id, c.name, c.description, c.sort, c.by, "
        "(SELECT count(*) FROM assets a WHERE a.category_id = c.id) "
        "FROM categories c ORDER BY c.sort, c.id");
    std::vector<Category> list;
    while (stmt.step())
        list.push_back({stmt.i64(0), stmt.text(1), stmt.text(2), stmt.i64(3), stmt.text(4), stmt.i64(5)});
    // The second half of the result: items in no category, which none of the counts in the list
    // include.
    auto none = db.prepare("SELECT count(*) FROM assets WHERE category_id IS NULL");
    none.step();
    return {std::move(list), none.i64(0)};
}

// Finds or creates: when the name is taken, the id of the existing category is returned and its
// description, order and owner stay as they were.
std::int64_t Tx::add_category(std::string_view name, std::string_view description, std::string_view owner) {
    Db& db = conn_.db;
    auto trimmed = text::trim(name);
    if (trimmed.empty()) throw errors::Error(i18n::text("分类名不能是空的"));
    auto found = db.prepare("SELECT id FROM categories WHERE lower(name) = lower(?1)");
    found.bind(1, trimmed);
    if (found.step()) return found.i64(0);
    // A new category goes last; the first one in an empty table gets 1.
    auto sort = db.prepare("SELECT COALESCE(max(sort), 0) + 1 FROM categories");
    sort.step();
    db.prepare("INSERT INTO categories(name, description, sort, by, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(trimmed, text::trim(description), sort.i64(0), owner, util::now_ms())
        .run();
    return db.last_id();
}

bool Tx::category_exists(std::int64_t category) {
    Db& db = conn_.db;
    auto stmt = db.prepare("SELECT 1 FROM categories WHERE id = ?1");
    stmt.bind(1, category);
    return stmt.step();
}

// Without a category the items are taken out of theirs, but `owner` is still recorded: an item the
// user left unfiled counts as the user's decision, and `file_ai` leaves it alone.
void Tx::set_category(const std::vector<std::int64_t>& items, std::optional<std::int64_t> category,
                      std::string_view owner) {
    Db& db = conn_.db;
    // Checked before the first update, so a missing category changes no item.
    if (category && !category_exists(*category)) category_gone();
    auto update = db.prepare("UPDATE assets SET category_id = ?2, category_by = ?3 WHERE id = ?1");
    for (auto item : items) {
        update.bind_all(item, category, owner).run();
        update.reset();
        // The full-text row holds the category's name, so it is rebuilt after the item has its new
        // category.
        reindex(db, item);
    }
}

// `category_by` is left alone, so an item the user filed under `from` still counts as filed by the
// user under `into`.
void Tx::merge_category(std::int64_t from, std::int64_t into) {
    Db& db = conn_.db;
    if (from == into) throw errors::Error("same category");
    if (!category_exists(into)) category_gone();
    db.prepare("UPDATE assets SET category_id = ?2 WHERE category_id = ?1").bind_all(from, into).run();
    db.prepare("DELETE FROM categories WHERE id = ?1").bind(1, from).run();
    // Once moved, the items cannot be told from those already in `into`, so all of them are
    // reindexed.
    reindex_category(into);
}

void Tx::delete_category(std::int64_t category) {
    Db& db = conn_.db;
    // Noted before the update clears `category_id`; afterwards nothing would tell which items need
    // reindexing.
    auto items = ids_of(db, "SELECT id FROM assets WHERE category_id = ?1", category);
    // Only the category is cleared. `category_by` stays, so the AI still does not refile an item
    // the user had put here.
    db.prepare("UPDATE assets SET category_id = NULL WHERE category_id = ?1").bind(1, category).run();
    db.prepare("DELETE FROM categories WHERE id = ?1").bind(1, category).run();
    for (auto item : items) reindex(db, item);
}

// A field passed as nullopt keeps its value. The name is checked before anything is written, so a
// refused name leaves the description and owner unchanged too.
void Tx::update_category(std::int64_t category, std::optional<std::string_view> name,
                         std::optional<std::string_view> description, std::optional<std::string_view> owner) {
    Db& db = conn_.db;
    if (name) {
        auto trimmed = text::trim(*name);
        if (trimmed.empty()) throw errors::Error(i18n::text("分类名不能是空的"));
        // The category itself is left out of the search, so that "music" can be renamed to
        // "Music".
        auto clash = db.prepare("SELECT id FROM categories WHERE lower(name) = lower(?1) AND id != ?2");
        clash.bind_all(trimmed, category);
        if (clash.step()) throw errors::Error(i18n::fill("已经有叫「{name}」的分类了", {{"name", trimmed}}));
        db.prepare("UPDATE categories SET name = ?2 WHERE id = ?1").bind_all(category, trimmed).run();
    }
    if (description)
        db.prepare("UPDATE categories SET description = ?2 WHERE id = ?1")
            .bind_all(category, text::trim(*description))
            .run();
    if (owner) db.prepare("UPDATE categories SET by = ?2 WHERE id = ?1").bind_all(category, *owner).run();
    // Of the three fields only the name is part of the items' full-text rows.
    if (name) reindex_category(category);
}

void Tx::reindex_category(std::int64_t category) {
    Db& db = conn_.db;
    for (auto item : ids_of(db, "SELECT id FROM assets WHERE category_id = ?1", category))
        reindex(db, item);
}

// Numbers the categories from 1 in the order given: {7, 3} gives 7 the place 1 and 3 the place 2.
// Categories not in the list keep their old number, and `categories` settles equal numbers by id.
void Tx::reorder_categories(const std::vector<std::int64_t>& categories) {
    Db& db = conn_.db;
    auto update = db.prepare("UPDATE categories SET sort = ?2 WHERE id = ?1");
    std::int64_t position = 0;
    for (auto category : categories) {
        update.bind_all(category, ++position).run();
        update.reset();
    }
}

// Does not touch the full-text row; the caller reindexes afterwards, as `file_ai` does.
void Tx::replace_ai_tags(std::int64_t item, const std::vector<std::string>& tags) {
    Db& db = conn_.db;
    db.prepare("DELETE FROM tags WHERE asset_id = ?1 AND by = 'ai'").bind(1, item).run();
    // A tag the item still has after the delete is not the AI's, and IGNORE keeps it with its
    // present owner.
    auto insert = db.prepare("INSERT OR IGNORE INTO tags(asset_id, tag, by) VALUES (?1, ?2, 'ai')");
    for (const auto& tag : tags) {
        auto text = text::trim(tag);
        if (text.empty()) continue;
        insert.bind_all(item, text).run();
        insert.reset();
    }
}

// Answers false, with nothing changed, when the item is gone, the user filed it or the category no
// longer exists. Without a category it still succeeds: the item ends up in none, marked as the
// AI's, with the new tags.
bool Tx::file_ai(std::int64_t item, std::optional<std::int64_t> category, const std::vector<std::string>& tags) {
    Db& db = conn_.db;
    auto owner = db.prepare("SELECT category_by FROM assets WHERE id = ?1");
    owner.bind(1, item);
    if (!owner.step() || owner.text_view(0) == "user") return false;
    if (category && !category_exists(*category)) return false;
    db.prepare("UPDATE assets SET category_id = ?2, category_by = 'ai' WHERE id = ?1").bind_all(item, category).run();
    replace_ai_tags(item, tags);
    reindex(db, item);
    return true;
}

std::set<std::int64_t> Tx::user_held() {
    Db& db = conn_.db;
    auto stmt =
        db.prepare("SELECT DISTINCT category_id FROM assets WHERE category_by = 'user' AND category_id IS NOT NULL");
    std::set<std::int64_t> held;
    while (stmt.step()) held.insert(stmt.i64(0));
    return held;
}

// ---- Library ----

std::pair<std::vector<Category>, std::int64_t> Library::categories() {
    return with_db(*this, [&](Db&) { return Connection::tx(*conn_).categories(); });
}

std::int64_t Library::add_category(std::string_view name, std::string_view description, std::string_view owner) {
    return write([&](Tx& tx) { return tx.add_category(name, description, owner); });
}

void Library::set_category(const std::vector<std::int64_t>& items, std::optional<std::int64_t> category,
                           std::string_view owner) {
    write([&](Tx& tx) { tx.set_category(items, category, owner); });
}

void Library::merge_category(std::int64_t from, std::int64_t into) {
    write([&](Tx& tx) { tx.merge_category(from, into); });
}

void Library::delete_category(std::int64_t category) {
    write([&](Tx& tx) { tx.delete_category(category); });
}

void Library::update_category(std::int64_t category, std::optional<std::string_view> name,
                              std::optional<std::string_view> description, std::optional<std::string_view> owner) {
    write([&](Tx& tx) { tx.update_category(category, name, description, owner); });
}

void Library::reorder_categories(const std::vector<std::int64_t>& categories) {
    write([&](Tx& tx) { tx.reorder_categories(categories); });
}

std::int64_t Library::clear_ai_tags() {
    return with_db(*this, [](Db& db) {
        std::vector<std::int64_t> items;
        {
            // The items are noted before their tags go, and the block ends the read before the
            // delete starts.
            auto stmt = db.prepare("SELECT DISTINCT asset_id FROM tags WHERE by = 'ai'");
            while (stmt.step()) items.push_back(stmt.i64(0));
        }
        db.prepare("DELETE FROM tags WHERE by = 'ai'").run();
        // Read before the reindexing, whose own writes would replace the count. It counts tags,
        // not items: three AI tags on one item make 3.
        auto removed = db.changes();
        for (auto item : items) reindex(db, item);
        return removed;
    });
}

// An empty second value is an item the user chose to keep out of every category.
std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> Library::user_filed() {
    return with_db(*this, [](Db& db) {
        auto stmt = db.prepare("SELECT id, category_id FROM assets WHERE category_by = 'user'");
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> out;
        while (stmt.step()) out.emplace_back(stmt.i64(0), stmt.opt_i64(1));
        return out;
    });
}

// The join leaves out items the user holds in no category, as they show no example of filing.
std::vector<std::pair<Asset, std::string>> Library::user_examples(std::uint32_t limit) {
    return with_db(*this, [&](Db& db) {
        auto stmt = db.prepare(
            "SELECT a.*, c.name AS cat_name FROM assets a JOIN categories c ON c.id = a.category_id "
            "WHERE a.category_by = 'user' ORDER BY a.created_at DESC LIMIT ?1");
        stmt.bind(1, limit);
        std::vector<std::pair<Asset, std::string>> out;
        // The alias keeps the category's name apart from the columns of `a.*`, which `row` looks
        // up by name.
        int name = stmt.column("cat_name");
        while (stmt.step()) out.emplace_back(row(db, stmt), stmt.text(name));
        return out;
    });
}

// Picked by id, the items come in the order asked for, and ids that no longer exist are skipped.
// The other kinds list the newest first.
std::vector<Asset> Library::pick(const Pick& pick) {
    return with_db(*this, [&](Db& db) {
        std::vector<Asset> out;
        if (pick.kind == Pick::Ids) {
            for (auto id : pick.ids) {
                auto stmt = db.cached("SELECT * FROM assets WHERE id = ?1");
                stmt->bind(1, id);
                if (stmt->step()) out.push_back(row(db, *stmt));
            }
            return out;
        }
        // NotByUser takes in what the AI has filed, Uncategorized only items without a category
        // that the user has not decided on, and the last one items that nobody has filed.
        std::string_view condition = pick.kind == Pick::NotByUser       ? "category_by != 'user'"
                                     : pick.kind == Pick::Uncategorized ? "category_id IS NULL AND category_by != 'user'"
                                                                        : "category_by = ''";
        // The condition is one of the three fixed texts above.
        auto stmt = db.prepare("SELECT * FROM assets WHERE " + std::string(condition) + " ORDER BY created_at DESC");
        return rows(db, stmt);
    });
}

// The whole batch is one write, so an exception undoes all of it. The two counts add up to the
// size of the batch.
std::pair<std::int64_t, std::int64_t> Library::file_batch(const std::vector<Asset>& batch,
                                                          const std::map<std::int64_t, Filing>& answers) {
    return write([&](Tx& tx) {
        std::int64_t filed = 0, not_filed = 0;
        for (const auto& item : batch) {
            auto answer = answers.find(item.id);
            if (answer == answers.end()) {
                ++not_filed;
                continue;
            }
            std::optional<std::int64_t> category;
            // A key that cannot be read leaves `category` empty, so the item gets its AI tags but
            // no category.
            if (answer->second.category) category = category_key(*answer->second.category);
            bool done = tx.file_ai(item.id, category, answer->second.tags);
            // Filed means put into a category. With answers "c3" (existing), "x" and one for an
            // item the user filed, plus an item without an answer, the result is {1, 3}.
            if (done && category) ++filed;
            else ++not_filed;
        }
        return std::pair{filed, not_filed};
    });
}

}  // namespace library
