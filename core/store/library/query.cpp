// Listing and searching the library. Statements are assembled from fixed pieces only; every
// value of a request is bound as a parameter.
#include <chrono>
#include <limits>
#include <variant>

#include "core/store/library/db.hpp"
#include "core/store/library/fts.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace library {

namespace {

using util::DAY_MS;
constexpr std::uint32_t DEFAULT_LIMIT = 200;
constexpr std::uint32_t MAX_LIMIT = 1000;

// The member under the main key or one accepted alias; two of them present is an error.
std::optional<json::Reader> field(const json::Reader& reader, std::initializer_list<std::string_view> keys) {
    std::optional<json::Reader> found;
    for (auto key : keys) {
        auto member = reader.get(key);
        if (!member) continue;
        if (found) reader.fail("duplicate field `" + std::string(*keys.begin()) + "`");
        found = member;
    }
    if (found && found->is_null()) return std::nullopt;
    return found;
}

std::optional<std::string> text_field(const json::Reader& reader, std::initializer_list<std::string_view> keys) {
    if (auto member = field(reader, keys)) return member->str();
    return std::nullopt;
}

// Milliseconds since the epoch of 00:00 UTC on a "YYYY-MM-DD" date; none for anything else.
std::optional<std::int64_t> date_ms(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (!y || !m || !d) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                     std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * DAY_MS;
}

// A value bound to one `?` of the assembled statement.
using Param = std::variant<std::string, std::int64_t>;

void bind_params(Stmt& stmt, const std::vector<Param>& params) {
    int index = 0;
    for (const auto& p : params) std::visit([&](const auto& v) { stmt.bind(++index, v); }, p);
}

}  // namespace

Query Query::read(const json::Reader& reader) {
    reader.object("struct Query");
    Query q;
    q.q = text_field(reader, {"q", "query", "keyword"});
    q.kind = text_field(reader, {"kind", "type"});
    q.site = text_field(reader, {"site", "source"});
    q.format = text_field(reader, {"format"});
    if (auto v = field(reader, {"days"})) q.days = v->i64();
    q.since = text_field(reader, {"since"});
    if (auto v = reader.get("tags")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) q.tags.push_back(v->at(i).str());
    }
    if (auto v = field(reader, {"cat", "category_id"})) q.cat = v->i64();
    q.category = text_field(reader, {"category"});
    if (auto v = field(reader, {"limit"})) q.limit = v->u32();
    if (auto v = field(reader, {"offset"})) q.offset = v->u32();
    return q;
}

std::pair<std::vector<Asset>, std::int64_t> Library::query(const Query& request) {
    // Conditions, each starting with " AND ".
    std::string filter;
    std::vector<Param> params;
    if (request.q) {
        const auto cleaned = detail::without_nul(*request.q);
        auto text = text::trim(cleaned);
        if (!text.empty() && text::count_chars(text) < 3) {
            // Kept as LIKE syntax: "%" and "_" typed by the user act as wildcards here.
            filter +=
                " AND (a.title LIKE ? OR a.description LIKE ? OR a.site LIKE ? OR a.id IN (SELECT asset_id FROM "
                "tags WHERE tag LIKE ?) OR a.category_id IN (SELECT id FROM categories WHERE name LIKE ?) OR a.id "
                "IN (SELECT asset_id FROM asset_cache WHERE key = 'ai_caption' AND value LIKE ?))";
            std::string pattern = "%" + std::string(text) + "%";
            for (int i = 0; i < 6; ++i) params.emplace_back(pattern);
        } else if (!text.empty()) {
            filter += " AND a.id IN (SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?)";
            params.emplace_back(detail::fts_phrase(text));
        }
    }
    if (request.kind) {
        if (*request.kind == "web") {
            filter += " AND a.kind IN ('page', 'site')";
        } else {
            filter += " AND a.kind = ?";
            params.emplace_back(*request.kind);
        }
    }
    if (request.site) {
        filter += " AND lower(a.site) = lower(?)";
        params.emplace_back(*request.site);
    }
    if (request.format) {
        filter += " AND upper(a.format) = upper(?)";
        params.emplace_back(*request.format);
    }
    if (request.days) {
        filter += " AND a.created_at >= ?";
        // A day count far outside any calendar would overflow; such bounds saturate instead.
        std::int64_t span = 0, bound = 0;
        if (__builtin_mul_overflow(*request.days, DAY_MS, &span))
            span = *request.days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        if (__builtin_sub_overflow(util::now_ms(), span, &bound))
            bound = span < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        params.emplace_back(bound);
    }
    if (request.since) {
        if (auto ms = date_ms(*request.since)) {
            filter += " AND a.created_at >= ?";
            params.emplace_back(*ms);
        }
    }
    for (const auto& tag : request.tags) {
        filter += " AND a.id IN (SELECT asset_id FROM tags WHERE tag = ?)";
        params.emplace_back(tag);
    }
    if (request.cat) {
        if (*request.cat == 0) {
            filter += " AND a.category_id IS NULL";
        } else {
            filter += " AND a.category_id = ?";
            params.emplace_back(*request.cat);
        }
    }
    if (request.category) {
        auto name = text::trim(*request.category);
        if (!name.empty()) {
            filter += " AND a.category_id IN (SELECT id FROM categories WHERE lower(name) = lower(?))";
            params.emplace_back(std::string(name));
        }
    }
    // Without conditions the count is SQLite's own quick count of the table, which any WHERE
    // clause (even "1=1") turns into a walk over every row.
    filter = " FROM assets a" + (filter.empty() ? std::string() : " WHERE" + filter.substr(4));
    auto limit = std::min(request.limit.value_or(DEFAULT_LIMIT), MAX_LIMIT);
    auto offset = request.offset.value_or(0);

    // Both statements come from the connection's cache: a listing asked for again (the same
    // filters, other values) is not prepared again. One read transaction holds the count, the
    // page and its tags to the same state of the file.
    return read(*this, [&](Db& db) {
        std::int64_t total = 0;
        {
            auto total_stmt = db.cached("SELECT count(*)" + filter);
            bind_params(*total_stmt, params);
            total_stmt->step();
            total = total_stmt->i64(0);
        }
        // Items of one moment (one import) keep the order they were filed in, so that pages
        // through them show each once; the time index holds them in that order already.
        auto stmt = db.cached("SELECT a.*" + filter + " ORDER BY a.created_at DESC, a.id LIMIT ? OFFSET ?");
        bind_params(*stmt, params);
        auto n = static_cast<int>(params.size());
        stmt->bind(n + 1, limit).bind(n + 2, offset);
        return std::pair{rows(db, *stmt, limit), total};
    });
}

std::int64_t Library::count() {
    return with_db(*this, [](Db& db) {
        auto stmt = db.prepare("SELECT count(*) FROM assets");
        stmt.step();
        return stmt.i64(0);
    });
}

namespace {

std::vector<std::pair<std::string, std::int64_t>> counted(Db& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (stmt.step()) out.emplace_back(stmt.text(0), stmt.i64(1));
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> Library::tags() {
    return with_db(*this, [](Db& db) {
        return counted(db, "SELECT tag, count(*) FROM tags GROUP BY tag ORDER BY count(*) DESC, tag");
    });
}

std::vector<std::pair<std::string, std::int64_t>> Library::sites() {
    return with_db(*this, [](Db& db) {
        return counted(db, "SELECT site, count(*) FROM assets WHERE site != '' GROUP BY site ORDER BY count(*) DESC");
    });
}

std::optional<Asset> Library::find_by_url(std::string_view link, bool video_page) {
    auto cut = link.substr(0, link.find('#'));
    auto text = text::trim(cut);
    if (text.empty()) return std::nullopt;
    return with_db(*this, [&](Db& db) -> std::optional<Asset> {
        auto stmt = db.cached(
            "SELECT * FROM assets WHERE (source_url = ?1 OR (?2 AND page_url = ?1 AND kind = 'video')) "
            "AND live = 0 AND clip = 0 AND kind NOT IN ('page', 'site') "
            "ORDER BY parent_id IS NOT NULL, created_at DESC LIMIT 20");
        stmt->bind_all(text, video_page);
        while (stmt->step()) {
            auto asset = row(db, *stmt);
            if (asset.exists) return asset;
        }
        return std::nullopt;
    });
}

}  // namespace library
