/*
 * Runs the SQL behind subscriptions and their items and turns rows into ids, structs or the JSON
 * view. create, add_new and reconcile work through Library::write and its transaction handle; the
 * other methods borrow the connection through with_db. An item's state column ties the methods
 * together: create stores items as old, add_new as new, take turns new or failed into queued, and
 * job_ended or job_removed settles a queued one. Those three and move name the expected state in
 * their WHERE clause, so a call that arrives in another state matches no row.
 */
#include "core/store/subs.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "core/store/library.hpp"
#include "core/store/sql.hpp"

namespace subs {

namespace {

using library::Db;

constexpr std::string_view INSERT_ITEM =
    "INSERT OR IGNORE INTO sub_items (sub_id, item_key, url, title, dur, thumb, seen_at, state) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Inserts one entry in `state`; whether a row was made.
bool insert_item(Db& db, std::int64_t sub, const Item& item, std::int64_t now, std::string_view state) {
    // The lease ends with this function, so the next call in a loop finds the same statement free
    // in the cache.
    auto stmt = db.cached(INSERT_ITEM);
    stmt->bind_all(sub, item.key, item.url, item.title, item.dur, item.thumb, now, state);
    stmt->run();
    // OR IGNORE makes a duplicate a silent skip, not an error, so the row count is the one sign of
    // whether the entry was stored.
    return db.changes() == 1;
}

json::Value opt_json(const sql::Stmt& stmt, int col, bool integer) {
    // SQLite reads a NULL column as 0 or empty text, so NULL has to be caught first to reach the
    // JSON as null.
    if (stmt.is_null(col)) return nullptr;
    return integer ? json::Value(stmt.i64(col)) : json::Value(stmt.text(col));
}

json::Value subs_json(Db& db) {
    json::Value subs = json::Value::array();
    // Columns are read by position below, so a change to this list must be matched there; column
    // 10 is the subquery's count of new items.
    auto stmt = db.prepare(
        "SELECT s.id, s.title, s.url, s.plat, s.kind, s.thumb, s.mode, s.fmt, s.last_check, s.error, "
        "(SELECT COUNT(*) FROM sub_items i WHERE i.sub_id = s.id AND i.state = 'new') "
        "FROM subs s ORDER BY s.created_at DESC");
    while (stmt.step()) {
        json::Value s = json::Value::object();
        s["id"] = stmt.i64(0);
        s["title"] = stmt.text(1);
        s["url"] = stmt.text(2);
        s["plat"] = stmt.text(3);
        s["kind"] = stmt.text(4);
        s["thumb"] = opt_json(stmt, 5, false);
        s["mode"] = stmt.text(6);
        s["fmt"] = stmt.text(7);
        s["lastCheck"] = stmt.i64(8);
        s["error"] = opt_json(stmt, 9, false);
        s["fresh"] = stmt.i64(10);
        subs.push_back(std::move(s));
    }
    return subs;
}

// Reads the new items and the handled ones separately, because only the second group is capped,
// then merges them into one list by time. Items in state old are left out.
json::Value items_json(Db& db) {
    struct Row {
        std::int64_t id, seen;
        json::Value value;
    };
    std::vector<Row> rows;
    auto read = [&](std::string_view condition, std::int64_t limit) {
        // `condition` is one of the two fixed texts below, never outside text.
        auto stmt = db.prepare(
            "SELECT id, sub_id, title, url, thumb, dur, seen_at, state, job_id, asset_id FROM sub_items WHERE " +
            std::string(condition) + " ORDER BY seen_at DESC, id ASC LIMIT ?1");
        stmt.bind_all(limit);
        while (stmt.step()) {
            json::Value i = json::Value::object();
            i["id"] = stmt.i64(0);
            i["sub"] = stmt.i64(1);
            i["title"] = stmt.text(2);
            i["url"] = stmt.text(3);
            i["thumb"] = opt_json(stmt, 4, false);
            i["dur"] = opt_json(stmt, 5, false);
            i["at"] = stmt.i64(6);
            i["state"] = stmt.text(7);
            i["jobId"] = opt_json(stmt, 8, true);
            i["assetId"] = opt_json(stmt, 9, true);
            rows.push_back({stmt.i64(0), stmt.i64(6), std::move(i)});
        }
    };
    // SQLite takes a negative LIMIT as no limit, so no new item is dropped.
    read("state = 'new'", -1);
    read("state NOT IN ('old', 'new')", 400);
    // Each read is sorted only within itself. Newest comes first and ties go to the lower id:
    // (seen 100, id 9), (90, 3), (100, 7) becomes ids 7, 9, 3.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.seen != b.seen ? a.seen > b.seen : a.id < b.id;
    });
    json::Value items = json::Value::array();
    for (auto& row : rows) items.push_back(std::move(row.value));
    return items;
}

// Collects the first column of each row; `arg`, when given, is bound to ?1. No match gives an
// empty vector.
std::vector<std::int64_t> ids(Db& db, std::string_view sql, std::optional<std::int64_t> arg = std::nullopt) {
    std::vector<std::int64_t> out;
    auto stmt = db.cached(sql);
    if (arg) stmt->bind_all(*arg);
    while (stmt->step()) out.push_back(stmt->i64(0));
    return out;
}

}  // namespace

std::optional<std::int64_t> Store::create(const Sub& sub, const std::vector<Item>& items, std::int64_t at) {
    try {
        return library_.write([&](library::Tx& tx) {
            auto& db = library::db_of(tx);
            // ?9 fills both created_at and last_check, so a new subscription counts as checked at
            // `at` and due() does not return it until its limit reaches that time.
            db.cached("INSERT INTO subs (url, list_key, kind, title, plat, thumb, mode, fmt, created_at, "
                      "last_check) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
                ->bind_all(sub.url, sub.list_key, sub.kind, sub.title, sub.plat, sub.thumb, sub.mode, sub.fmt, at)
                .run();
            // Must be read before the items go in, since each of their inserts changes the
            // connection's last row id.
            auto id = db.last_id();
            for (const auto& item : items) (void)insert_item(db, id, item, at, "old");
            return id;
        });
    } catch (const sql::SqlError& e) {
        // The low byte of an extended code is the primary one: a unique violation, 2067, gives
        // 2067 & 0xFF = 19, SQLITE_CONSTRAINT. Other errors go on to the caller.
        if ((e.code & 0xFF) == SQLITE_CONSTRAINT) return std::nullopt;
        throw;
    }
}

std::vector<std::int64_t> Store::add_new(std::int64_t sub, const std::vector<Item>& items, std::int64_t at) {
    return library_.write([&](library::Tx& tx) {
        auto& db = library::db_of(tx);
        std::vector<std::int64_t> added;
        // The id is read only after a real insert; an ignored one leaves the last row id at an
        // earlier row.
        for (const auto& item : items)
            if (insert_item(db, sub, item, at, "new")) added.push_back(db.last_id());
        // Clearing fails here is what makes failed() count failures in a row. It happens even when
        // no entry was new.
        db.cached("UPDATE subs SET last_check = ?2, fails = 0, error = NULL WHERE id = ?1")->bind_all(sub, at).run();
        return added;
    });
}

void Store::failed(std::int64_t sub, std::int64_t at, std::int64_t keep, std::string_view error) {
    // Expressions in SET see the row as it was, so fails + 1 is the new count in both places. With
    // keep = 3, going from 1 to 2 leaves the error as it is, and going from 2 to 3 stores it.
    // last_check moves too, so a failing subscription also waits its turn in due().
    library::with_db(library_, [&](Db& db) {
        db.cached("UPDATE subs SET last_check = ?2, fails = fails + 1, "
                  "error = CASE WHEN fails + 1 >= ?3 THEN ?4 ELSE error END WHERE id = ?1")
            ->bind_all(sub, at, keep, error)
            .run();
    });
}

bool Store::has_url(std::string_view url) {
    return library::with_db(library_, [&](Db& db) {
        auto stmt = db.cached("SELECT id FROM subs WHERE url = ?1");
        stmt->bind_all(url);
        return stmt->step();
    });
}

std::optional<Stored> Store::get(std::int64_t sub) {
    return library::with_db(library_, [&](Db& db) -> std::optional<Stored> {
        auto stmt = db.cached("SELECT url, mode, fmt, title FROM subs WHERE id = ?1");
        stmt->bind_all(sub);
        if (!stmt->step()) return std::nullopt;
        // The SELECT order follows the member order of Stored; three of the four could be swapped
        // unnoticed, as all are strings.
        return Stored{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3)};
    });
}

std::vector<std::int64_t> Store::all() {
    return library::with_db(library_, [](Db& db) { return ids(db, "SELECT id FROM subs ORDER BY created_at DESC"); });
}

std::vector<std::int64_t> Store::due(std::int64_t limit) {
    return library::with_db(library_, [&](Db& db) {
        return ids(db, "SELECT id FROM subs WHERE last_check <= ?1 ORDER BY last_check ASC", limit);
    });
}

std::int64_t Store::unread() {
    return library::with_db(library_, [](Db& db) {
        auto stmt = db.cached("SELECT COUNT(*) FROM sub_items WHERE state = 'new'");
        return stmt->step() ? stmt->i64(0) : std::int64_t(0);
    });
}

json::Value Store::view() {
    return library::with_db(library_, [](Db& db) {
        json::Value out = json::Value::object();
        out["subs"] = subs_json(db);
        out["items"] = items_json(db);
        out["every"] = 6;
        return out;
    });
}

void Store::remove(std::int64_t sub) {
    library::with_db(library_, [&](Db& db) {
        // Items go first, so no item is left pointing at a subscription already deleted.
        db.cached("DELETE FROM sub_items WHERE sub_id = ?1")->bind_all(sub).run();
        db.cached("DELETE FROM subs WHERE id = ?1")->bind_all(sub).run();
    });
}

void Store::update(std::int64_t sub, std::optional<std::string_view> mode, std::optional<std::string_view> fmt) {
    library::with_db(library_, [&](Db& db) {
        // An absent value leaves its column alone; with both absent nothing is run.
        if (mode) db.cached("UPDATE subs SET mode = ?2 WHERE id = ?1")->bind_all(sub, *mode).run();
        if (fmt) db.cached("UPDATE subs SET fmt = ?2 WHERE id = ?1")->bind_all(sub, *fmt).run();
    });
}

std::string Store::item_url(std::int64_t item) {
    return library::with_db(library_, [&](Db& db) {
        auto stmt = db.cached("SELECT url FROM sub_items WHERE id = ?1");
        stmt->bind_all(item);
        return stmt->step() ? stmt->text(0) : std::string();
    });
}

std::optional<std::string> Store::item_fmt(std::int64_t item) {
    return library::with_db(library_, [&](Db& db) -> std::optional<std::string> {
        // The inner join also yields no row when the item exists but its subscription does not.
        auto stmt = db.cached("SELECT s.fmt FROM sub_items i JOIN subs s ON s.id = i.sub_id WHERE i.id = ?1");
        stmt->bind_all(item);
        if (!stmt->step()) return std::nullopt;
        return stmt->text(0);
    });
}

std::optional<std::string> Store::take(std::int64_t item) {
    return library::with_db(library_, [&](Db& db) -> std::optional<std::string> {
        // Test and change are one statement, so a second take of the same item finds it queued,
        // changes nothing and returns none.
        db.cached("UPDATE sub_items SET state = 'queued' WHERE id = ?1 AND state IN ('new', 'failed')")
            ->bind_all(item)
            .run();
        if (db.changes() == 0) return std::nullopt;
        auto stmt = db.cached("SELECT url FROM sub_items WHERE id = ?1");
        stmt->bind_all(item);
        if (!stmt->step()) return std::nullopt;
        return stmt->text(0);
    });
}

void Store::move(std::int64_t item, std::string_view from, std::string_view to) {
    library::with_db(library_, [&](Db& db) {
        db.cached("UPDATE sub_items SET state = ?3 WHERE id = ?1 AND state = ?2")->bind_all(item, from, to).run();
    });
}

void Store::fail(std::int64_t item) {
    library::with_db(library_, [&](Db& db) {
        // Unlike the failure branch of job_ended, this has no state condition; take accepts the
        // item again afterwards.
        db.cached("UPDATE sub_items SET state = 'failed' WHERE id = ?1")->bind_all(item).run();
    });
}

void Store::link_job(std::int64_t item, std::int64_t job) {
    library::with_db(library_, [&](Db& db) {
        db.cached("UPDATE sub_items SET job_id = ?2 WHERE id = ?1")->bind_all(item, job).run();
    });
}

// Success is accepted from failed and done as well as queued, so a late success overrides a
// failure, while COALESCE keeps the earlier asset if none is given. Failure applies only to a
// queued item and cannot undo a done one.
bool Store::job_ended(std::int64_t item, std::optional<std::int64_t> asset, bool done) {
    return library::with_db(library_, [&](Db& db) {
        if (done)
            db.cached("UPDATE sub_items SET state = 'done', asset_id = COALESCE(?2, asset_id) "
                      "WHERE id = ?1 AND state IN ('queued', 'failed', 'done')")
                ->bind_all(item, asset)
                .run();
        else
            db.cached("UPDATE sub_items SET state = 'failed' WHERE id = ?1 AND state = 'queued'")->bind_all(item).run();
        // SQLite counts matched rows even if their values stay the same, so repeating a success
        // still returns true.
        return db.changes() > 0;
    });
}

bool Store::job_removed(std::int64_t item) {
    return library::with_db(library_, [&](Db& db) {
        db.cached("UPDATE sub_items SET state = 'new', job_id = NULL WHERE id = ?1 AND state = 'queued'")
            ->bind_all(item)
            .run();
        return db.changes() > 0;
    });
}

// Example with jobs {5: 40}: selected item 5 gets job 40 and keeps its state; item 6, queued but
// not in the map, returns to new without a job; item 7, done with an old job id, loses only that
// id.
void Store::reconcile(const std::map<std::int64_t, std::int64_t>& jobs) {
    library_.write([&](library::Tx& tx) {
        auto& db = library::db_of(tx);
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            // The rows are gathered and the statement closed before the updates, so the SELECT is
            // not still stepping through a table being changed.
            auto stmt = db.prepare("SELECT id, state FROM sub_items WHERE state = 'queued' OR job_id IS NOT NULL");
            while (stmt.step()) rows.emplace_back(stmt.i64(0), stmt.text(1));
        }
        for (const auto& [id, state] : rows) {
            if (auto it = jobs.find(id); it != jobs.end())
                db.cached("UPDATE sub_items SET job_id = ?2 WHERE id = ?1")->bind_all(id, it->second).run();
            else if (state == "queued")
                db.cached("UPDATE sub_items SET state = 'new', job_id = NULL WHERE id = ?1")->bind_all(id).run();
            else
                db.cached("UPDATE sub_items SET job_id = NULL WHERE id = ?1")->bind_all(id).run();
        }
    });
}

}  // namespace subs
