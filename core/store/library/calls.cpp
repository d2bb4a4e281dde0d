// The asset cache (named pieces of text per item) and the AI tool-call log.
#include "core/base/i18n.hpp"
#include "core/store/library/db.hpp"
#include "core/base/util.hpp"

namespace library {

namespace {

// A row that clashes with the new one is deleted and written afresh, so a stored piece gets a new
// `at` together with its new value.
void put(Db& db, std::int64_t item, std::string_view key, std::string_view value) {
    db.prepare("INSERT OR REPLACE INTO asset_cache(asset_id, key, value, at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(item, key, value, util::now_ms())
        .run();
}

// Text that does not parse comes back as nullopt rather than as an exception, so one damaged log
// row cannot make a whole listing fail.
std::optional<json::Value> read_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<CacheEntry> Library::cache_get(std::int64_t item, std::string_view key) {
    return with_db(*this, [&](Db& db) -> std::optional<CacheEntry> {
        auto stmt = db.prepare("SELECT value, at FROM asset_cache WHERE asset_id = ?1 AND key = ?2");
        stmt.bind_all(item, key);
        if (!stmt.step()) return std::nullopt;
        return CacheEntry{stmt.text(0), stmt.i64(1)};
    });
}

// Leaves the full-text row as it is. `reindex` reads the 'ai_caption' piece, so a caption stored
// through here stays out of search until the item is next reindexed.
void Library::cache_set(std::int64_t item, std::string_view key, std::string_view value) {
    with_db(*this, [&](Db& db) { put(db, item, key, value); });
}

void Library::cache_set_indexed(std::int64_t item, std::string_view key, std::string_view value) {
    // The piece and the full-text row built from it land together.
    write([&](Tx& tx) {
        put(db_of(tx), item, key, value);
        // Has to follow `put`: `reindex` reads the piece back from `asset_cache`, and in the other
        // order it would index the previous text.
        reindex(db_of(tx), item);
    });
}

// Logs the call as 'run' and returns the row's id, which `call_end` needs to close it.
std::int64_t Library::call_start(std::string_view client, std::string_view tool, const json::Value& args) {
    auto at = util::now_ms();
    auto text = json::dump(args);
    return with_db(*this, [&](Db& db) {
        db.prepare("INSERT INTO agent_calls(at, client, tool, args, status) VALUES (?1, ?2, ?3, ?4, 'run')")
            .bind_all(at, client, tool, text)
            .run();
        // The delete below counts back from this id: after call 1200 it drops ids up to 700,
        // leaving at most 701 to 1200.
        auto id = db.last_id();
        // The log keeps the newest 500 calls only.
        db.prepare("DELETE FROM agent_calls WHERE id <= ?1 - 500").bind(1, id).run();
        return id;
    });
}

// A call already dropped from the log matches no row, and the update then passes silently.
void Library::call_end(std::int64_t call, bool ok, const json::Value& result, std::int64_t ms) {
    auto text = json::dump(result);
    with_db(*this, [&](Db& db) {
        db.prepare("UPDATE agent_calls SET status = ?2, result = ?3, ms = ?4 WHERE id = ?1")
            .bind_all(call, ok ? "ok" : "err", text, ms)
            .run();
    });
}

std::vector<agent::CallRecord> Library::calls(std::uint32_t limit) {
    return with_db(*this, [&](Db& db) {
        auto stmt = db.prepare(
            "SELECT id, at, client, tool, args, status, result, ms FROM agent_calls ORDER BY id DESC LIMIT ?1");
        stmt.bind(1, limit);
        std::vector<agent::CallRecord> out;
        while (stmt.step()) {
            agent::CallRecord call;
            call.id = stmt.i64(0);
            call.at = stmt.i64(1);
            call.who = stmt.text(2);
            call.tool = stmt.text(3);
            // Unreadable arguments show as JSON null, and the call stays listed.
            call.args = read_json(stmt.text_view(4)).value_or(nullptr);
            call.st = stmt.text(5);
            // `res` stays unset while there is no result; one that cannot be parsed looks the
            // same.
            if (!stmt.is_null(6)) call.res = read_json(stmt.text_view(6));
            call.ms = stmt.opt_i64(7);
            out.push_back(std::move(call));
        }
        return out;
    });
}

// Closes every row still marked 'run', whoever started it, so it must run before this session logs
// calls of its own.
void Library::interrupt_running_calls() {
    json::Value result = json::Value::object();
    result["error"] = "INTERRUPTED";
    result["message"] = i18n::text("Klipso 关闭时这次调用还没做完");
    auto text = json::dump(result);
    with_db(*this, [&](Db& db) {
        db.prepare("UPDATE agent_calls SET status = 'err', result = ?1 WHERE status = 'run'").bind(1, text).run();
    });
}

}  // namespace library
