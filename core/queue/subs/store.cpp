// The subscription tables of the library: every statement on `subs` and `sub_items`.
#include <algorithm>
#include <map>

#include <sqlite3.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/net/net.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/sites/login.hpp"
#include "core/store/library.hpp"

namespace subs {

namespace {

constexpr std::string_view INSERT_ITEM =
    "INSERT OR IGNORE INTO sub_items (sub_id, item_key, url, title, dur, thumb, seen_at, state) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Feeds are outside data: only web links are kept as entry links and pictures, so nothing
// else (file:, javascript:, data:) is ever offered to the queue or shown as an image.
bool web_link(std::string_view link) {
    auto lower = text::ascii_lower(link.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    return net::Url::try_parse(link).has_value();
}

std::optional<std::string> web_thumb(const std::optional<std::string>& thumb) {
    if (thumb && web_link(*thumb)) return thumb;
    return std::nullopt;
}

// An entry is stored when its link is empty (nothing to follow) or a web link.
bool storable(const model::Entry& entry) { return entry.url.empty() || web_link(entry.url); }

// Inserts one entry in `state`; whether a row was made.
bool insert_item(library::Db& db, std::int64_t sub, const model::Entry& entry, std::int64_t now,
                 std::string_view state) {
    auto stmt = db.cached(INSERT_ITEM);
    stmt->bind_all(sub, entry_key(entry), entry.url, entry.title, dur_text(entry.dur), web_thumb(entry.thumb), now,
                   state);
    stmt->run();
    return db.changes() == 1;
}

std::int64_t unread(library::Db& db) {
    auto stmt = db.cached("SELECT COUNT(*) FROM sub_items WHERE state = 'new'");
    return stmt->step() ? stmt->i64(0) : 0;
}

void send(const queue::Core& core, std::int64_t fresh, json::Value news) noexcept {
    try {
        core.emit(model::Event{model::event::Subs{fresh, std::move(news)}});
    } catch (...) {
    }
}

// The "subs" event with no news after a write-back changed an item.
void tell_changed(const queue::Core& core) noexcept {
    std::int64_t fresh = 0;
    try {
        fresh = core.library().with_db([](library::Db& db) { return unread(db); });
    } catch (...) {
    }
    send(core, fresh, json::Value::array());
}

json::Value opt_json(const library::Stmt& stmt, int col, bool integer) {
    if (stmt.is_null(col)) return nullptr;
    return integer ? json::Value(stmt.i64(col)) : json::Value(stmt.text(col));
}

}  // namespace

std::int64_t now(const queue::Core& core) { return std::max<std::int64_t>(0, core.now_ms()); }

std::int64_t insert_sub(const queue::Core& core, std::string_view url, std::optional<std::string> list_key,
                        std::optional<std::string_view> listing_title, const std::vector<model::Entry>& entries,
                        std::string_view mode, std::string_view fmt) {
    auto kind = list_kind(url);
    if (kind == "post") kind = "playlist";
    auto plat = login::site_key(url).value_or("");

    // The probe titles a channel page "<name> · 频道里最新的视频"; the subscription shows the name.
    std::string title(listing_title.value_or(""));
    auto suffix = i18n::fill("{channel} · 频道里最新的视频", {{"channel", ""}});
    if (!suffix.empty() && title.ends_with(suffix)) title.resize(title.size() - suffix.size());
    if (text::trim(title).empty()) {
        auto parsed = net::Url::try_parse(url);
        title = parsed && !parsed->host().empty() ? parsed->host() : std::string(url);
    }

    std::optional<std::string> thumb;
    for (const auto& entry : entries)
        if (storable(entry))
            if (auto t = web_thumb(entry.thumb)) {
                thumb = t;
                break;
            }
    const std::string stored_mode = mode == "auto" ? "auto" : "notify";
    const auto at = now(core);

    try {
        return core.library().write([&](library::Tx& tx) {
            auto& db = tx.db;
            {
                db.cached("INSERT INTO subs (url, list_key, kind, title, plat, thumb, mode, fmt, created_at, "
                          "last_check) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
                    ->bind_all(url, list_key, kind, title, plat, thumb, stored_mode, fmt, at)
                    .run();
                auto id = db.last_id();
                for (const auto& entry : entries)
                    if (storable(entry)) (void)insert_item(db, id, entry, at, "old");
                return id;
            }
        });
    } catch (const library::SqlError& e) {
        if ((e.code & 0xFF) == SQLITE_CONSTRAINT) throw errors::Error(i18n::text("已经订阅过了"));
        throw;
    }
}

std::vector<std::int64_t> insert_new(const queue::Core& core, std::int64_t sub,
                                     const std::vector<model::Entry>& entries) {
    const auto at = now(core);
    return core.library().write([&](library::Tx& tx) {
        auto& db = tx.db;
        {
            std::vector<std::int64_t> ids;
            for (const auto& entry : entries)
                if (storable(entry) && insert_item(db, sub, entry, at, "new")) ids.push_back(db.last_id());
            db.cached("UPDATE subs SET last_check = ?2, fails = 0, error = NULL WHERE id = ?1")->bind_all(sub, at).run();
            return ids;
        }
    });
}

std::vector<std::int64_t> due(const queue::Core& core) {
    const auto limit = now(core) - DUE_MS;
    return core.library().with_db([&](library::Db& db) {
        std::vector<std::int64_t> ids;
        auto stmt = db.cached("SELECT id FROM subs WHERE last_check <= ?1 ORDER BY last_check ASC");
        stmt->bind_all(limit);
        while (stmt->step()) ids.push_back(stmt->i64(0));
        return ids;
    });
}

json::Value view(const queue::Core& core) {
    return core.library().with_db([](library::Db& db) {
        json::Value subs = json::Value::array();
        {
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
        }
        struct Row {
            std::int64_t id, seen;
            json::Value value;
        };
        std::vector<Row> rows;
        auto read = [&](std::string_view condition, std::int64_t limit) {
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
        read("state = 'new'", -1);
        read("state NOT IN ('old', 'new')", 400);
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return a.seen != b.seen ? a.seen > b.seen : a.id < b.id;
        });
        json::Value items = json::Value::array();
        for (auto& row : rows) items.push_back(std::move(row.value));
        json::Value out = json::Value::object();
        out["subs"] = std::move(subs);
        out["items"] = std::move(items);
        out["every"] = 6;
        return out;
    });
}

void remove(const queue::Core& core, std::int64_t sub) {
    core.library().with_db([&](library::Db& db) {
        db.cached("DELETE FROM sub_items WHERE sub_id = ?1")->bind_all(sub).run();
        db.cached("DELETE FROM subs WHERE id = ?1")->bind_all(sub).run();
    });
}

void update(const queue::Core& core, std::int64_t sub, std::optional<std::string_view> mode,
            std::optional<std::string_view> fmt) {
    if (fmt) check_fmt(*fmt);
    core.library().with_db([&](library::Db& db) {
        if (mode)
            db.cached("UPDATE subs SET mode = ?2 WHERE id = ?1")
                ->bind_all(sub, *mode == "auto" ? std::string_view("auto") : std::string_view("notify"))
                .run();
        if (fmt) db.cached("UPDATE subs SET fmt = ?2 WHERE id = ?1")->bind_all(sub, *fmt).run();
    });
}

void on_job_end(const queue::Core& core, std::int64_t item, std::optional<std::int64_t> asset, bool done) noexcept {
    try {
        auto changed = core.library().with_db([&](library::Db& db) {
            if (done)
                db.cached("UPDATE sub_items SET state = 'done', asset_id = COALESCE(?2, asset_id) "
                          "WHERE id = ?1 AND state IN ('queued', 'failed', 'done')")
                    ->bind_all(item, asset)
                    .run();
            else
                db.cached("UPDATE sub_items SET state = 'failed' WHERE id = ?1 AND state = 'queued'")
                    ->bind_all(item)
                    .run();
            return db.changes() > 0;
        });
        if (changed) tell_changed(core);
    } catch (const std::exception& e) {
        SPDLOG_WARN("订阅的条目没回写（条目 {}）：{}", item, errors::full_text(e));
    }
}

void on_job_removed(const queue::Core& core, std::int64_t item) noexcept {
    try {
        for (const auto& job : core.jobs())
            if (job->req.sub_item == item) return;
        auto changed = core.library().with_db([&](library::Db& db) {
            db.cached("UPDATE sub_items SET state = 'new', job_id = NULL WHERE id = ?1 AND state = 'queued'")
                ->bind_all(item)
                .run();
            return db.changes() > 0;
        });
        if (changed) tell_changed(core);
    } catch (...) {
    }
}

void reconcile(const queue::Core& core) noexcept {
    try {
        std::map<std::int64_t, std::int64_t> jobs;  // item → the latest job naming it
        for (const auto& job : core.jobs())
            if (job->req.sub_item) jobs[*job->req.sub_item] = static_cast<std::int64_t>(job->id);
        core.library().write([&](library::Tx& tx) {
            auto& db = tx.db;
            {
                std::vector<std::pair<std::int64_t, std::string>> rows;
                {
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
            }
        });
    } catch (const std::exception& e) {
        SPDLOG_WARN("订阅的条目对账没做成：{}", errors::full_text(e));
    }
}

void tell(const queue::Core& core, const std::vector<News>& news) noexcept {
    std::int64_t fresh = 0;
    try {
        fresh = core.library().with_db([](library::Db& db) { return unread(db); });
    } catch (...) {
    }
    json::Value list = json::Value::array();
    try {
        for (const auto& n : news) list.push_back(to_json(n));
    } catch (...) {
    }
    send(core, fresh, std::move(list));
}

json::Value to_json(const News& news) {
    json::Value out = json::Value::object();
    out["id"] = news.id;
    out["title"] = news.title;
    out["n"] = news.n;
    out["held"] = news.held;
    return out;
}

json::Value to_json(const Checked& checked) {
    json::Value out = json::Value::object();
    out["n"] = checked.n;
    out["fresh"] = checked.fresh;
    out["failed"] = checked.failed;
    out["error"] = checked.error ? json::Value(*checked.error) : json::Value(nullptr);
    return out;
}

}  // namespace subs
