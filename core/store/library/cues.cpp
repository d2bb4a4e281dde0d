// Subtitle cues (timed lines, one set per item and language), transcripts, and the search of
// spoken lines across the library.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/store/library/db.hpp"
#include "core/store/library/fts.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace library {

namespace {

subtitle::Cue cue_of(std::int64_t start_ms, std::int64_t end_ms, std::string text) {
    return {static_cast<double>(start_ms) / 1000.0, static_cast<double>(end_ms) / 1000.0, std::move(text)};
}

std::vector<CueLang> langs_of(Db& db, std::int64_t item) {
    auto stmt = db.cached(
        "SELECT lang, MIN(src), COUNT(*) FROM cues WHERE asset_id = ?1 GROUP BY lang "
        "ORDER BY MIN(src) = 'translated', COUNT(*) DESC");
    stmt->bind(1, item);
    std::vector<CueLang> out;
    while (stmt->step()) out.push_back({stmt->text(0), stmt->text(1), stmt->i64(2)});
    return out;
}

// A LIKE pattern that finds the text literally anywhere in a line.
std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Seconds as whole milliseconds, halves away from zero. Times that no clock can hold (not a
// number, infinite, beyond the 64-bit range) must not reach the integer conversion: NaN
// becomes 0 and the rest the nearest end of the range.
std::int64_t to_ms(double seconds) noexcept {
    double ms = std::round(seconds * 1000.0);
    if (std::isnan(ms)) return 0;
    if (ms >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

struct Hit {
    std::int64_t item = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;
};

}  // namespace

json::Value to_json(const CueGroup& group) {
    json::Value out = json::Value::object();
    out["asset"] = to_json(group.asset);
    json::Value lines = json::Value::array();
    for (const auto& cue : group.lines) lines.push_back(subtitle::to_json(cue));
    out["lines"] = std::move(lines);
    out["more"] = group.more;
    return out;
}

json::Value to_json(const CueSearch& search) {
    json::Value out = json::Value::object();
    out["total"] = search.total;
    out["assets"] = search.assets;
    json::Value groups = json::Value::array();
    for (const auto& group : search.groups) groups.push_back(to_json(group));
    out["groups"] = std::move(groups);
    return out;
}

void Library::set_cues(std::int64_t item, std::string_view lang, std::string_view src,
                       const std::vector<subtitle::Cue>& cues) {
    with_db(*this, [&](Db& db) {
        // IMMEDIATE, not DEFERRED: a deferred transaction that has read (even just the schema)
        // and must then write gets "database is locked" at once, without the busy wait, when
        // another process is writing; this one always writes, so it takes the lock up front.
        db.exec("BEGIN IMMEDIATE");
        try {
            db.prepare("DELETE FROM cues WHERE asset_id = ?1 AND lang = ?2").bind_all(item, lang).run();
            auto insert = db.prepare(
                "INSERT INTO cues(asset_id, lang, src, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            for (const auto& cue : cues) {
                auto text = text::trim(cue.text);
                if (text.empty()) continue;
                insert.bind_all(item, lang, src, to_ms(cue.start), to_ms(cue.end), text).run();
                insert.reset();
            }
            db.exec("COMMIT");
        } catch (...) {
            rollback(db);
            throw;
        }
    });
}

std::vector<CueLang> Library::cue_langs(std::int64_t item) {
    return with_db(*this, [&](Db& db) { return langs_of(db, item); });
}

std::pair<std::string, std::vector<subtitle::Cue>> Library::cues(std::int64_t item,
                                                                 std::optional<std::string_view> lang) {
    return with_db(*this, [&](Db& db) -> std::pair<std::string, std::vector<subtitle::Cue>> {
        std::string code;
        if (lang) {
            code = *lang;
        } else {
            auto langs = langs_of(db, item);
            if (langs.empty()) return {};
            code = langs.front().lang;
        }
        auto stmt = db.cached("SELECT start_ms, end_ms, text FROM cues WHERE asset_id = ?1 AND lang = ?2 ORDER BY start_ms");
        stmt->bind_all(item, code);
        std::vector<subtitle::Cue> out;
        while (stmt->step()) out.push_back(cue_of(stmt->i64(0), stmt->i64(1), stmt->text(2)));
        return {std::move(code), std::move(out)};
    });
}

CueSearch Library::search_cues_in(std::string_view query, std::optional<std::string_view> kind,
                                  std::uint32_t lines_per_item, std::uint32_t item_limit) {
    const auto cleaned = detail::without_nul(query);
    auto text = text::trim(cleaned);
    if (text.empty()) return {};
    // Short texts cannot use the trigram index; either way the user's text is matched literally.
    bool like = text::count_chars(text) < 3;
    std::string value = like ? like_pattern(text) : detail::fts_phrase(text);
    std::string sql = "SELECT c.asset_id, c.start_ms, c.end_ms, c.text FROM cues c JOIN assets a ON a.id = c.asset_id";
    sql += like ? " WHERE c.text LIKE ?1 ESCAPE '\\'" : " WHERE c.id IN (SELECT rowid FROM cues_fts WHERE cues_fts MATCH ?1)";
    if (kind) sql += " AND a.kind = ?2";
    sql += " ORDER BY a.created_at DESC, c.asset_id, c.start_ms, c.src = 'translated' LIMIT 5000";

    return with_db(*this, [&](Db& db) {
        std::vector<Hit> hits;
        {
            auto stmt = db.cached(sql);
            stmt->bind(1, value);
            if (kind) stmt->bind(2, *kind);
            while (stmt->step()) {
                auto item = stmt->i64(0), start = stmt->i64(1);
                // Lines of other languages at the same moment repeat what the first one says.
                if (!hits.empty() && hits.back().item == item && hits.back().start == start) continue;
                hits.push_back({item, start, stmt->i64(2), stmt->text(3)});
            }
        }

        // The hits of one item lie together: [first, end) of each.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t i = 0; i < hits.size();) {
            std::size_t j = i;
            while (j < hits.size() && hits[j].item == hits[i].item) ++j;
            runs.emplace_back(i, j);
            i = j;
        }
        CueSearch out;
        out.total = static_cast<std::int64_t>(hits.size());
        out.assets = static_cast<std::int64_t>(runs.size());
        // The items of the shown groups are read together; an item removed meanwhile is passed
        // over and the next one takes its place.
        for (std::size_t next = 0; next < runs.size() && out.groups.size() < item_limit;) {
            const auto wanted = std::min<std::size_t>(item_limit - out.groups.size(), runs.size() - next);
            std::string ids = "[";
            for (std::size_t r = next; r < next + wanted; ++r)
                ids += (r == next ? "" : ",") + std::to_string(hits[runs[r].first].item);
            ids += ']';
            auto stmt = db.cached("SELECT * FROM assets WHERE id IN (SELECT value FROM json_each(?1))");
            stmt->bind(1, ids);
            auto found = rows(db, *stmt);
            for (std::size_t r = next; r < next + wanted; ++r) {
                auto [first, last] = runs[r];
                auto asset = std::find_if(found.begin(), found.end(),
                                          [&](const Asset& a) { return a.id == hits[first].item; });
                if (asset == found.end()) continue;
                CueGroup group{std::move(*asset), {}, 0};
                for (std::size_t k = first; k < last && k - first < lines_per_item; ++k)
                    group.lines.push_back(cue_of(hits[k].start, hits[k].end, std::move(hits[k].text)));
                const auto run = last - first;
                group.more = run > lines_per_item ? static_cast<std::int64_t>(run - lines_per_item) : 0;
                out.groups.push_back(std::move(group));
            }
            next += wanted;
        }
        return out;
    });
}

CueSearch Library::search_cues(std::string_view query, std::uint32_t lines_per_item, std::uint32_t item_limit) {
    return search_cues_in(query, std::nullopt, lines_per_item, item_limit);
}

std::vector<Asset> Library::without_cues(std::uint32_t limit) {
    return with_db(*this, [&](Db& db) {
        auto stmt = db.cached(
            "SELECT a.* FROM assets a WHERE a.transcript != '' AND a.kind IN ('video', 'audio') "
            "AND NOT EXISTS (SELECT 1 FROM cues c WHERE c.asset_id = a.id) "
            "AND NOT EXISTS (SELECT 1 FROM asset_cache k WHERE k.asset_id = a.id AND k.key = 'cues_backfill') "
            "ORDER BY a.created_at DESC LIMIT ?1");
        stmt->bind(1, limit);
        return rows(db, *stmt);
    });
}

std::string Library::transcript(std::int64_t item) {
    return with_db(*this, [&](Db& db) {
        auto stmt = db.prepare("SELECT transcript FROM assets WHERE id = ?1");
        stmt.bind(1, item);
        if (!stmt.step()) throw SqlError(0, "Query returned no rows");
        return stmt.text(0);
    });
}

void Library::set_transcript(std::int64_t item, std::string_view text) {
    // The text and the full-text row built from it land together.
    write([&](Tx& tx) {
        db_of(tx).prepare("UPDATE assets SET transcript = ?2 WHERE id = ?1").bind_all(item, text).run();
        reindex(db_of(tx), item);
    });
}

}  // namespace library
