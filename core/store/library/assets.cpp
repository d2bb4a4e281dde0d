// Library items: the row mapping, the item JSON, adding, reading, moving and removing items,
// their tags and their full-text rows.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/store/library/db.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"

namespace library {

namespace {

using util::DAY_MS;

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
    // The rounded counts are whole numbers of at most four digits, written as integers.
    auto whole = [](double v) { return std::to_string(static_cast<std::uint64_t>(v)); };
    if (bytes <= 999) return std::to_string(bytes) + " B";
    if (bytes <= 999'999) return whole(std::nearbyint(static_cast<double>(bytes) / 1000.0)) + " KB";
    if (bytes <= 999'999'999) return whole(std::nearbyint(static_cast<double>(bytes) / 1e6)) + " MB";
    return i18n::decimal(2, static_cast<double>(bytes) / 1e9) + " GB";
}

std::vector<std::string> tags_of(Db& db, std::int64_t item) {
    return read_tags(db, "SELECT tag FROM tags WHERE asset_id = ?1 ORDER BY rowid", item);
}

std::vector<std::string> ai_tags_of(Db& db, std::int64_t item) {
    return read_tags(db, "SELECT tag FROM tags WHERE asset_id = ?1 AND by = 'ai' ORDER BY rowid", item);
}

namespace {

// Where each `assets` column sits in a statement's result, looked up once per statement
// rather than by name for every row.
struct Columns {
    explicit Columns(const Stmt& s)
        : id(s.column("id")), path(s.column("path")), width(s.column("width")), height(s.column("height")),
          duration(s.column("duration")), size(s.column("size")), created_at(s.column("created_at")),
          transcript(s.column("transcript")), kind(s.column("kind")), title(s.column("title")),
          description(s.column("description")), source_url(s.column("source_url")), page_url(s.column("page_url")),
          site(s.column("site")), uploader(s.column("uploader")), format(s.column("format")), thumb(s.column("thumb")),
          parent_id(s.column("parent_id")) {
        // Columns that migration adds read softly: a row from a query that lacks them still maps.
        live = s.find_column("live");
        clip = s.find_column("clip");
        category_id = s.find_column("category_id");
        category_by = s.find_column("category_by");
    }
    int id, path, width, height, duration, size, created_at, transcript, kind, title, description, source_url,
        page_url, site, uploader, format, thumb, parent_id;
    std::optional<int> live, clip, category_id, category_by;
};

// "1920×1080", put together by hand: a listing writes one per item shown.
std::string resolution(std::uint32_t width, std::uint32_t height) {
    static constexpr std::string_view TIMES = "×";
    std::array<char, 2 * 10 + TIMES.size()> text{};
    auto* end = std::to_chars(text.data(), text.data() + 10, width).ptr;
    end = std::copy(TIMES.begin(), TIMES.end(), end);
    end = std::to_chars(end, end + 10, height).ptr;
    return {text.data(), end};
}

// Fills a new item from the statement's current row, without its tags; `whens` holds the
// clock the relative times and day counts are taken against.
void fields(const Stmt& s, const Columns& c, util::Whens& whens, Asset& a) {
    a.id = s.i64(c.id);
    a.path = std::filesystem::path(s.text_view(c.path));
    // A damaged row (a value outside the field's range) reads as unknown, never wrapped.
    auto narrow = [](std::optional<std::int64_t> v) -> std::optional<std::uint32_t> {
        if (!v || *v < 0 || *v > std::int64_t{UINT32_MAX}) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    };
    a.width = narrow(s.opt_i64(c.width));
    a.height = narrow(s.opt_i64(c.height));
    a.dur_s = s.opt_real(c.duration);
    a.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(s.i64(c.size), 0));
    a.created_at = s.i64(c.created_at);
    a.has_transcript = !s.text_view(c.transcript).empty();
    a.type = s.text_view(c.kind);
    a.title = s.text_view(c.title);
    a.desc = s.text_view(c.description);
    a.url = s.text_view(c.source_url);
    a.page = s.text_view(c.page_url);
    a.src = s.text_view(c.site);
    a.uploader = s.text_view(c.uploader);
    a.fmt = s.text_view(c.format);
    if (!s.is_null(c.thumb)) a.thumb.emplace(s.text_view(c.thumb));
    a.parent_id = s.opt_i64(c.parent_id);
    // NULL reads as 0 here.
    if (c.live) a.live = s.i64(*c.live) != 0;
    if (c.clip) a.clip = s.i64(*c.clip) != 0;
    if (c.category_id) a.category_id = s.opt_i64(*c.category_id);
    if (c.category_by) a.category_by = s.text_view(*c.category_by);  // NULL reads as ""
    a.res = (a.width && a.height) ? resolution(*a.width, *a.height) : "—";
    a.dur = a.dur_s ? util::clock(*a.dur_s) : "";
    a.size = human_size(a.bytes);
    a.when = whens(a.created_at);
    a.day = std::max<std::int64_t>(whens.now() - a.created_at, 0) / DAY_MS;
}

// Whether each item's file is there, as the page is read.
void fill_exists(std::vector<Asset>& page) {
    std::vector<const std::filesystem::path*> paths;
    paths.reserve(page.size());
    for (const auto& a : page) paths.push_back(&a.path);
    auto found = platform::exist_each(paths);
    for (std::size_t i = 0; i < page.size(); ++i) page[i].exists = found[i];
}

// Where each item of a page sits in it, found by id: through a table over the id range when
// the ids lie close together (the newest items, as a listing mostly shows), else by hashing.
class PageIndex {
public:
    explicit PageIndex(const std::vector<Asset>& page) {
        lo = hi = page.front().id;
        for (const auto& a : page) {
            lo = std::min(lo, a.id);
            hi = std::max(hi, a.id);
        }
        close = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) < page.size() * 3 / 2 + 1;
        if (close) {
            // `first_` holds the first item of each id, `next_` the next item of the same id.
            first_.assign(static_cast<std::size_t>(hi - lo) + 1, NONE);
            next_.assign(page.size(), NONE);
            for (std::size_t i = page.size(); i-- > 0;) {
                auto& slot = first_[static_cast<std::size_t>(page[i].id - lo)];
                next_[i] = slot;
                slot = i;
            }
        } else {
            at_.reserve(page.size());
            for (std::size_t i = 0; i < page.size(); ++i) at_.emplace(page[i].id, i);
        }
    }

    // Calls `use(i)` for each item of the page with that id.
    template <class Use>
    void each(std::int64_t id, Use&& use) const {
        if (close) {
            if (id < lo || id > hi) return;
            for (auto i = first_[static_cast<std::size_t>(id - lo)]; i != NONE; i = next_[i]) use(i);
        } else {
            auto [from, to] = at_.equal_range(id);
            for (auto it = from; it != to; ++it) use(it->second);
        }
    }

    std::int64_t lo = 0, hi = 0;
    bool close = false;

private:
    static constexpr std::size_t NONE = SIZE_MAX;
    std::vector<std::size_t> first_, next_;
    std::unordered_multimap<std::int64_t, std::size_t> at_;
};

// One tag read for an item of a page: `order` is its place among the item's tags.
struct Tag {
    std::size_t item;
    std::int64_t order;
    std::string text;
    bool ai;
};

// Gives each item its tags in the order they come in `found`, each list allocated once.
void hand_out(std::vector<Asset>& page, std::vector<Tag>& found) {
    std::vector<std::uint32_t> tags(page.size()), ai(page.size());
    for (const auto& tag : found) {
        ++tags[tag.item];
        ai[tag.item] += tag.ai;
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
        page[i].tags.reserve(tags[i]);
        page[i].ai_tags.reserve(ai[i]);
    }
    for (auto& tag : found) {
        auto& item = page[tag.item];
        if (tag.ai) item.ai_tags.push_back(tag.text);
        item.tags.push_back(std::move(tag.text));
    }
}

// The tags of the items whose ids lie in the page's range, read in the order they were added,
// when they lie together in the table: the tags of a run of items mostly went in together
// (added with their items, or filed for the AI one item after another). Reading them through
// the index instead would look up the table once per tag for its `by` column. The stretch
// starts at the first tag of the lowest or of the highest item in the range and is read until
// every tag the index counts in the range has come; tags of items in the range but not on the
// page are passed over. Answers false, with nothing filled, when they do not lie together.
bool fill_tags_in_order(Db& db, std::vector<Asset>& page, const PageIndex& index) {
    std::int64_t count = 0, low = 0, high = 0;
    {
        auto span = db.cached(
            "SELECT (SELECT count(*) FROM tags WHERE asset_id BETWEEN ?1 AND ?2), min(rowid), max(rowid) FROM tags "
            "WHERE asset_id IN ((SELECT min(asset_id) FROM tags WHERE asset_id BETWEEN ?1 AND ?2), "
            "(SELECT max(asset_id) FROM tags WHERE asset_id BETWEEN ?1 AND ?2))");
        span->bind_all(index.lo, index.hi);
        span->step();
        count = span->i64(0);
        low = span->i64(1);
        high = span->i64(2);
    }
    if (count == 0) return true;
    // Rows passed over cost far less than a look-up each: a stretch of up to twice the tags
    // wanted is still cheaper read straight through.
    const auto stretch = static_cast<std::uint64_t>(count) * 2 + 32;
    if (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) >= stretch) return false;
    std::int64_t seen = 0;
    std::vector<Tag> found;
    found.reserve(static_cast<std::size_t>(count));
    {
        auto rows = db.cached("SELECT asset_id, tag, by = 'ai' FROM tags WHERE rowid BETWEEN ?1 AND ?2");
        rows->bind_all(low, static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + stretch - 1));
        while (seen < count && rows->step()) {
            const auto id = rows->i64(0);
            if (id < index.lo || id > index.hi) continue;
            ++seen;
            index.each(id, [&](std::size_t i) { found.push_back({i, 0, rows->text(1), rows->i64(2) != 0}); });
        }
    }
    if (seen < count) return false;
    hand_out(page, found);
    return true;
}

// The tags and AI tags of every item of a page, read with one or two statements however long
// the page.
void fill_tags(Db& db, std::vector<Asset>& page) {
    if (page.empty()) return;
    const PageIndex index(page);
    try {
        if (index.close && fill_tags_in_order(db, page, index)) return;
        std::vector<Tag> found;
        found.reserve(page.size() * 4);
        {
            // Ids that lie close together are read as one range of the key, which costs less
            // than looking up each id.
            auto stmt = db.cached(
                index.close
                    ? "SELECT asset_id, rowid, tag, by = 'ai' FROM tags WHERE asset_id BETWEEN ?1 AND ?2"
                    : "SELECT asset_id, rowid, tag, by = 'ai' FROM tags WHERE asset_id IN (SELECT value FROM json_each(?1))");
            if (index.close) {
                stmt->bind_all(index.lo, index.hi);
            } else {
                std::string ids = "[";
                for (std::size_t i = 0; i < page.size(); ++i) {
                    if (i) ids += ',';
                    ids += std::to_string(page[i].id);
                }
                ids += ']';
                stmt->bind(1, ids);
            }
            auto& rows = *stmt;
            while (rows.step())
                index.each(rows.i64(0), [&](std::size_t i) { found.push_back({i, rows.i64(1), rows.text(2), rows.i64(3) != 0}); });
        }
        // Put in order here: an ORDER BY would make SQLite sort through a temporary tree,
        // which costs more than reading the tags.
        std::sort(found.begin(), found.end(),
                  [](const Tag& a, const Tag& b) { return std::tie(a.item, a.order) < std::tie(b.item, b.order); });
        hand_out(page, found);
    } catch (const SqlError&) {
        // Tags that cannot be read show as none rather than hiding the items: none is handed
        // out before every statement has run.
    }
}

}  // namespace

Asset row(Db& db, const Stmt& s) {
    util::Whens whens;
    std::vector<Asset> one(1);
    fields(s, Columns(s), whens, one.front());
    fill_exists(one);
    fill_tags(db, one);
    return std::move(one.front());
}

std::vector<Asset> rows(Db& db, Stmt& stmt, std::size_t expected) {
    std::vector<Asset> page;
    page.reserve(expected);
    std::optional<Columns> columns;
    util::Whens whens;
    while (stmt.step()) {
        if (!columns) columns.emplace(stmt);
        fields(stmt, *columns, whens, page.emplace_back());
    }
    fill_exists(page);
    fill_tags(db, page);
    return page;
}

void reindex(Db& db, std::int64_t item) {
    db.cached("DELETE FROM assets_fts WHERE rowid = ?1")->bind(1, item).run();
    // Read, then insert one row by its values: an INSERT … SELECT into the full-text table runs
    // under a statement savepoint, and FTS5 writes its pending terms out at every savepoint,
    // so a write of many items would leave one small index segment (and its merging) per item.
    std::array<std::string, 5> values;
    {
        auto source = db.cached(
            "SELECT a.title, a.description, "
            "trim(COALESCE((SELECT group_concat(tag, ' ') FROM tags WHERE asset_id = a.id), '') || ' ' || "
            "COALESCE((SELECT name FROM categories WHERE id = a.category_id), '') || ' ' || "
            "COALESCE((SELECT value FROM asset_cache WHERE asset_id = a.id AND key = 'ai_caption'), '')), "
            "a.site, a.transcript "
            "FROM assets a WHERE a.id = ?1");
        source->bind(1, item);
        if (!source->step()) return;
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = source->text(static_cast<int>(i));
    }  // finished before the INSERT, so no read stays open under the write
    db.cached("INSERT INTO assets_fts(rowid, title, description, tags, site, transcript) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        ->bind_all(item, values[0], values[1], values[2], values[3], values[4])
        .run();
}

namespace {

// The row, tags and full-text row of one item, on a connection inside a write.
std::int64_t put(Db& db, const NewAsset& n, std::int64_t now) {
    std::optional<std::string> thumb;
    if (n.thumb) thumb = n.thumb->string();
    std::optional<std::int64_t> existing;
    {
        auto found = db.cached("SELECT id FROM assets WHERE path = ?1");
        found->bind(1, n.path);
        if (found->step()) existing = found->i64(0);
    }  // finished before the UPDATE, so no read stays open under the write
    std::int64_t id = 0;
    if (existing) {
        id = *existing;
        db.cached(
              "UPDATE assets SET kind=?2, title=?3, description=?4, source_url=?5, page_url=?6, site=?7, "
              "uploader=?8, format=?9, "
              "width=?10, height=?11, duration=?12, size=?13, thumb=?14, created_at=?15, live=?16, clip=?17 "
              "WHERE id=?1")
            ->bind_all(id, n.kind, n.title, n.description, n.source_url, n.page_url, n.site, n.uploader, n.format,
                       n.width, n.height, n.duration, static_cast<std::int64_t>(n.size), thumb, now, n.live, n.clip)
            .run();
    } else {
        // A parent removed meanwhile is no parent: its id is free again, and the new row would
        // take it and name itself as its own parent.
        db.cached(
              "INSERT INTO assets(kind,title,description,source_url,page_url,site,uploader,path,format,width,"
              "height,duration,size,thumb,parent_id,created_at,live,clip) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,(SELECT id FROM assets WHERE id = ?15),?16,?17,?18)")
            ->bind_all(n.kind, n.title, n.description, n.source_url, n.page_url, n.site, n.uploader, n.path, n.format,
                       n.width, n.height, n.duration, static_cast<std::int64_t>(n.size), thumb, n.parent_id, now,
                       n.live, n.clip)
            .run();
        id = db.last_id();
    }
    auto insert = db.cached("INSERT OR IGNORE INTO tags(asset_id, tag) VALUES (?1, ?2)");
    for (const auto& tag : n.tags) {
        auto text = text::trim(tag);
        if (text.empty()) continue;
        insert->bind_all(id, text).run();
        insert->reset();
    }
    reindex(db, id);
    return id;
}

}  // namespace

std::int64_t Library::add(const NewAsset& n) {
    const auto now = util::now_ms();
    // One write: the row, its tags and its full-text row land together or not at all, and the
    // write lock taken first makes a second process adding the same new path wait and then
    // find the row (instead of failing on the unique path).
    return write([&](Tx& tx) { return put(db_of(tx), n, now); });
}

std::vector<Added> Library::add_many(const std::vector<NewAsset>& items) {
    // A write holds the connection's lock, so a long one would make a listing asked for
    // meanwhile wait for all of it: the items go in writes of at most BATCH_ITEMS items or
    // BATCH_TIME, whichever comes first, each synced once. Items almost never fail, so a
    // batch first goes in without a savepoint per item (a savepoint makes SQLite keep a
    // journal of every page the item touches); when one does fail, that batch alone is undone
    // and goes in again, each item under its own savepoint, so that the one that fails leaves
    // nothing behind and the others land.
    constexpr std::size_t BATCH_ITEMS = 1000;
    constexpr auto BATCH_TIME = std::chrono::milliseconds(25);
    const auto now = util::now_ms();
    std::vector<Added> out;
    out.reserve(items.size());
    while (out.size() < items.size()) {
        if (!out.empty()) conn_->mutex.let_waiters_in(BATCH_TIME * 2);
        const std::size_t from = out.size();
        std::size_t at = from;  // the item being put
        try {
            write([&](Tx& tx) {
                const auto started = std::chrono::steady_clock::now();
                for (; at < items.size() && at - from < BATCH_ITEMS; ++at) {
                    out.push_back({put(db_of(tx), items[at], now), {}});
                    if (std::chrono::steady_clock::now() - started >= BATCH_TIME) {
                        ++at;
                        break;
                    }
                }
            });
            continue;
        } catch (const SqlError&) {
            out.resize(from);
        }
        // The batch up to the item that failed, again.
        const std::size_t last = std::min(at, items.size() - 1);
        write([&](Tx& tx) {
            Db& db = db_of(tx);
            for (std::size_t i = from; i <= last; ++i) {
                db.cached("SAVEPOINT item")->run();
                try {
                    out.push_back({put(db, items[i], now), {}});
                    db.cached("RELEASE item")->run();
                } catch (const SqlError& e) {
                    // A failure that ended the whole transaction (a full disk, a broken file)
                    // took the items before it along: the write fails as a whole.
                    if (!db.in_transaction()) throw;
                    db.cached("ROLLBACK TO item")->run();
                    db.cached("RELEASE item")->run();
                    out.push_back({std::nullopt, e.what()});
                }
            }
        });
    }
    return out;
}

void Gate::let_waiters_in(std::chrono::milliseconds limit) const noexcept {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waiting_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

std::optional<Asset> Library::get(std::int64_t item) {
    std::lock_guard lock(conn_->mutex);
    Db& db = conn_->db;
    auto stmt = db.cached("SELECT * FROM assets WHERE id = ?1");
    stmt->bind(1, item);
    if (!stmt->step()) return std::nullopt;
    return row(db, *stmt);
}

std::optional<Asset> Library::by_path(const std::filesystem::path& path) {
    std::lock_guard lock(conn_->mutex);
    Db& db = conn_->db;
    auto stmt = db.cached("SELECT * FROM assets WHERE path = ?1");
    stmt->bind(1, path);
    if (!stmt->step()) return std::nullopt;
    return row(db, *stmt);
}

std::vector<std::optional<std::int64_t>> Library::ids_by_path(const std::vector<std::filesystem::path>& paths) {
    // One read transaction, so that the file's locks are taken once for all the lookups.
    return read(*this, [&](Db& db) {
        std::vector<std::optional<std::int64_t>> ids;
        ids.reserve(paths.size());
        auto stmt = db.cached("SELECT id FROM assets WHERE path = ?1");
        for (const auto& path : paths) {
            stmt->bind(1, path);
            ids.push_back(stmt->step() ? std::optional(stmt->i64(0)) : std::nullopt);
            stmt->reset();
        }
        return ids;
    });
}

std::vector<bool> Library::thumbs_in_use(const std::vector<std::filesystem::path>& thumbs) {
    if (thumbs.empty()) return {};
    // Asked only of the thumbnails a killed import left, whose names share its prefix: no index
    // is kept for it, and one pass over the items between the least and the greatest name
    // answers all of them.
    const auto [least, most] = std::ranges::minmax(thumbs, {}, &std::filesystem::path::native);
    std::set<std::string> named;
    read(*this, [&](Db& db) {
        auto stmt = db.prepare("SELECT thumb FROM assets WHERE thumb BETWEEN ?1 AND ?2");
        stmt.bind(1, least);
        stmt.bind(2, most);
        while (stmt.step()) named.insert(stmt.text(0));
        return 0;
    });
    std::vector<bool> used;
    used.reserve(thumbs.size());
    for (const auto& thumb : thumbs) used.push_back(named.contains(thumb.native()));
    return used;
}

bool Library::holds_files_in(const std::filesystem::path& folder) {
    auto prefix = folder.string();
    if (prefix.empty()) return false;
    if (prefix.back() != '/') prefix.push_back('/');
    // A range of the path index: every path that begins with the prefix sorts below the prefix
    // with its last "/" raised to "0".
    auto above = prefix;
    above.back() = '0';
    return read(*this, [&](Db& db) {
        auto stmt = db.cached(
            "SELECT 1 FROM assets WHERE path >= ?1 AND path < ?2 AND instr(substr(path, length(?1) + 1), '/') = 0 LIMIT 1");
        stmt->bind_all(prefix, above);
        return stmt->step();
    });
}

void Library::set_path(std::int64_t item, const std::filesystem::path& path) {
    std::lock_guard lock(conn_->mutex);
    conn_->db.prepare("UPDATE assets SET path = ?2 WHERE id = ?1").bind_all(item, path).run();
}

// Each change below and its full-text row land in one write: a process killed between the two
// would leave an item that search cannot find, or a search row for an item that is gone.
void Library::remove(std::int64_t item) {
    write([&](Tx& tx) {
        db_of(tx).prepare("DELETE FROM assets WHERE id = ?1").bind(1, item).run();
        db_of(tx).prepare("DELETE FROM assets_fts WHERE rowid = ?1").bind(1, item).run();
    });
}

std::vector<std::string> Library::add_tags(std::int64_t item, const std::vector<std::string>& tags) {
    return write([&](Tx& tx) {
        Db& db = db_of(tx);
        auto insert = db.prepare(
            "INSERT INTO tags(asset_id, tag, by) VALUES (?1, ?2, 'user') "
            "ON CONFLICT(asset_id, tag) DO UPDATE SET by = 'user'");
        for (const auto& tag : tags) {
            auto text = text::trim(tag);
            if (text.empty()) continue;
            insert.bind_all(item, text).run();
            insert.reset();
        }
        reindex(db, item);
        return tags_of(db, item);
    });
}

std::vector<std::string> Library::remove_tag(std::int64_t item, std::string_view tag) {
    return write([&](Tx& tx) {
        db_of(tx).prepare("DELETE FROM tags WHERE asset_id = ?1 AND tag = ?2").bind_all(item, tag).run();
        reindex(db_of(tx), item);
        return tags_of(db_of(tx), item);
    });
}

}  // namespace library
