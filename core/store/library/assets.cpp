// Library items: the row mapping, the item JSON, adding, reading, moving and removing items,
// their tags and their full-text rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/store/library.hpp"
#include "core/base/util.hpp"

namespace library {

namespace {

constexpr std::int64_t DAY_MS = 86'400'000;

json::Value opt_json(const auto& value) {
    if (!value) return nullptr;
    return json::Value(*value);
}

std::vector<std::string> read_tags(Db& db, std::string_view sql, std::int64_t item) {
    auto stmt = db.cached(sql);
    stmt->bind(1, item);
    std::vector<std::string> tags;
    while (stmt->step()) tags.push_back(stmt->text(0));
    return tags;
}

}  // namespace

json::Value to_json(const Asset& a) {
    json::Value out = json::Value::object();
    out["id"] = a.id;
    out["type"] = a.type;
    out["title"] = a.title;
    out["desc"] = a.desc;
    out["url"] = a.url;
    out["page"] = a.page;
    out["src"] = a.src;
    out["uploader"] = a.uploader;
    out["path"] = a.path.string();
    out["fmt"] = a.fmt;
    out["width"] = opt_json(a.width);
    out["height"] = opt_json(a.height);
    out["durS"] = a.dur_s ? json::number(*a.dur_s) : json::Value(nullptr);
    out["bytes"] = a.bytes;
    out["thumb"] = a.thumb ? json::Value(a.thumb->string()) : json::Value(nullptr);
    out["tags"] = a.tags;
    out["created_at"] = a.created_at;
    out["parent_id"] = opt_json(a.parent_id);
    out["has_transcript"] = a.has_transcript;
    out["live"] = a.live;
    out["clip"] = a.clip;
    out["category_id"] = opt_json(a.category_id);
    out["category_by"] = a.category_by;
    out["ai_tags"] = a.ai_tags;
    out["res"] = a.res;
    out["dur"] = a.dur;
    out["size"] = a.size;
    out["when"] = a.when;
    out["day"] = a.day;
    out["exists"] = a.exists;
    return out;
}

std::string human_size(std::uint64_t bytes) {
    // nearbyint rounds an exact half to the even neighbour (the default rounding mode).
    if (bytes <= 999) return fmt::format("{} B", bytes);
    if (bytes <= 999'999) return fmt::format("{} KB", std::nearbyint(static_cast<double>(bytes) / 1000.0));
    if (bytes <= 999'999'999) return fmt::format("{} MB", std::nearbyint(static_cast<double>(bytes) / 1e6));
    return i18n::decimal(2, static_cast<double>(bytes) / 1e9) + " GB";
}

std::vector<std::string> Library::tags_of(Db& db, std::int64_t item) {
    return read_tags(db, "SELECT tag FROM tags WHERE asset_id = ?1 ORDER BY rowid", item);
}

std::vector<std::string> Library::ai_tags_of(Db& db, std::int64_t item) {
    return read_tags(db, "SELECT tag FROM tags WHERE asset_id = ?1 AND by = 'ai' ORDER BY rowid", item);
}

Asset Library::row(Db& db, const Stmt& s) {
    Asset a;
    a.id = s.i64(s.column("id"));
    a.path = s.text(s.column("path"));
    // A damaged row (a value outside the field's range) reads as unknown, never wrapped.
    auto narrow = [](std::optional<std::int64_t> v) -> std::optional<std::uint32_t> {
        if (!v || *v < 0 || *v > std::int64_t{UINT32_MAX}) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    };
    a.width = narrow(s.opt_i64(s.column("width")));
    a.height = narrow(s.opt_i64(s.column("height")));
    a.dur_s = s.opt_real(s.column("duration"));
    a.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(s.i64(s.column("size")), 0));
    a.created_at = s.i64(s.column("created_at"));
    a.has_transcript = !s.text_view(s.column("transcript")).empty();
    auto now = util::now_ms();
    a.type = s.text(s.column("kind"));
    a.title = s.text(s.column("title"));
    a.desc = s.text(s.column("description"));
    a.url = s.text(s.column("source_url"));
    a.page = s.text(s.column("page_url"));
    a.src = s.text(s.column("site"));
    a.uploader = s.text(s.column("uploader"));
    a.fmt = s.text(s.column("format"));
    if (auto thumb = s.opt_text(s.column("thumb"))) a.thumb = std::filesystem::path(*thumb);
    try {
        a.tags = tags_of(db, a.id);
    } catch (const SqlError&) {
    }
    a.parent_id = s.opt_i64(s.column("parent_id"));
    // Columns that migration adds read softly: a row from a query that lacks them still maps.
    auto soft = [&](std::string_view name) -> std::optional<int> {
        try {
            return s.column(name);
        } catch (const SqlError&) {
            return std::nullopt;
        }
    };
    if (auto c = soft("live")) a.live = s.opt_i64(*c).value_or(0) != 0;
    if (auto c = soft("clip")) a.clip = s.opt_i64(*c).value_or(0) != 0;
    if (auto c = soft("category_id")) a.category_id = s.opt_i64(*c);
    if (auto c = soft("category_by")) a.category_by = s.opt_text(*c).value_or("");
    try {
        a.ai_tags = ai_tags_of(db, a.id);
    } catch (const SqlError&) {
    }
    a.res = (a.width && a.height) ? fmt::format("{}×{}", *a.width, *a.height) : "—";
    a.dur = a.dur_s ? util::clock(*a.dur_s) : "";
    a.size = human_size(a.bytes);
    a.when = util::when(a.created_at);
    a.day = std::max<std::int64_t>(now - a.created_at, 0) / DAY_MS;
    std::error_code ec;
    a.exists = std::filesystem::exists(a.path, ec);
    return a;
}

void Library::reindex(Db& db, std::int64_t item) {
    db.prepare("DELETE FROM assets_fts WHERE rowid = ?1").bind(1, item).run();
    db.prepare(
          "INSERT INTO assets_fts(rowid, title, description, tags, site, transcript) "
          "SELECT a.id, a.title, a.description, "
          "trim(COALESCE((SELECT group_concat(tag, ' ') FROM tags WHERE asset_id = a.id), '') || ' ' || "
          "COALESCE((SELECT name FROM categories WHERE id = a.category_id), '') || ' ' || "
          "COALESCE((SELECT value FROM asset_cache WHERE asset_id = a.id AND key = 'ai_caption'), '')), "
          "a.site, a.transcript "
          "FROM assets a WHERE a.id = ?1")
        .bind(1, item)
        .run();
}

std::int64_t Library::add(const NewAsset& n) {
    auto now = util::now_ms();
    std::optional<std::string> thumb;
    if (n.thumb) thumb = n.thumb->string();
    // One write: the row, its tags and its full-text row land together or not at all, and the
    // write lock taken first makes a second process adding the same new path wait and then
    // find the row (instead of failing on the unique path).
    return write([&](Tx& tx) {
        Db& db = tx.db;
        std::optional<std::int64_t> existing;
        {
            auto found = db.prepare("SELECT id FROM assets WHERE path = ?1");
            found.bind(1, n.path);
            if (found.step()) existing = found.i64(0);
        }  // finished before the UPDATE, so no read stays open under the write
        std::int64_t id = 0;
        if (existing) {
            id = *existing;
            db.prepare(
                  "UPDATE assets SET kind=?2, title=?3, description=?4, source_url=?5, page_url=?6, site=?7, "
                  "uploader=?8, format=?9, "
                  "width=?10, height=?11, duration=?12, size=?13, thumb=?14, created_at=?15, live=?16, clip=?17 "
                  "WHERE id=?1")
                .bind_all(id, n.kind, n.title, n.description, n.source_url, n.page_url, n.site, n.uploader,
                          n.format, n.width, n.height, n.duration, static_cast<std::int64_t>(n.size), thumb, now,
                          n.live, n.clip)
                .run();
        } else {
            db.prepare(
                  "INSERT INTO assets(kind,title,description,source_url,page_url,site,uploader,path,format,width,"
                  "height,duration,size,thumb,parent_id,created_at,live,clip) "
                  "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)")
                .bind_all(n.kind, n.title, n.description, n.source_url, n.page_url, n.site, n.uploader, n.path,
                          n.format, n.width, n.height, n.duration, static_cast<std::int64_t>(n.size), thumb,
                          n.parent_id, now, n.live, n.clip)
                .run();
            id = db.last_id();
        }
        auto insert = db.prepare("INSERT OR IGNORE INTO tags(asset_id, tag) VALUES (?1, ?2)");
        for (const auto& tag : n.tags) {
            auto text = util::trim_space(tag);
            if (text.empty()) continue;
            insert.bind_all(id, text).run();
            insert.reset();
        }
        reindex(db, id);
        return id;
    });
}

std::optional<Asset> Library::get(std::int64_t item) {
    std::lock_guard lock(state_->mutex);
    Db& db = state_->db;
    auto stmt = db.cached("SELECT * FROM assets WHERE id = ?1");
    stmt->bind(1, item);
    if (!stmt->step()) return std::nullopt;
    return row(db, *stmt);
}

std::optional<Asset> Library::by_path(const std::filesystem::path& path) {
    std::lock_guard lock(state_->mutex);
    Db& db = state_->db;
    auto stmt = db.cached("SELECT * FROM assets WHERE path = ?1");
    stmt->bind(1, path);
    if (!stmt->step()) return std::nullopt;
    return row(db, *stmt);
}

void Library::set_path(std::int64_t item, const std::filesystem::path& path) {
    std::lock_guard lock(state_->mutex);
    state_->db.prepare("UPDATE assets SET path = ?2 WHERE id = ?1").bind_all(item, path).run();
}

void Library::remove(std::int64_t item) {
    std::lock_guard lock(state_->mutex);
    Db& db = state_->db;
    db.prepare("DELETE FROM assets WHERE id = ?1").bind(1, item).run();
    db.prepare("DELETE FROM assets_fts WHERE rowid = ?1").bind(1, item).run();
}

std::vector<std::string> Library::add_tags(std::int64_t item, const std::vector<std::string>& tags) {
    std::lock_guard lock(state_->mutex);
    Db& db = state_->db;
    auto insert = db.prepare(
        "INSERT INTO tags(asset_id, tag, by) VALUES (?1, ?2, 'user') "
        "ON CONFLICT(asset_id, tag) DO UPDATE SET by = 'user'");
    for (const auto& tag : tags) {
        auto text = util::trim_space(tag);
        if (text.empty()) continue;
        insert.bind_all(item, text).run();
        insert.reset();
    }
    reindex(db, item);
    return tags_of(db, item);
}

std::vector<std::string> Library::remove_tag(std::int64_t item, std::string_view tag) {
    std::lock_guard lock(state_->mutex);
    Db& db = state_->db;
    db.prepare("DELETE FROM tags WHERE asset_id = ?1 AND tag = ?2").bind_all(item, tag).run();
    reindex(db, item);
    return tags_of(db, item);
}

}  // namespace library
