// Opening library.sqlite: the file format, the creation batch, migration of older files and
// the transaction behind `Library::write`.
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/store/library/db.hpp"
#include "core/base/logging.hpp"
#include "core/platform/lock.hpp"

namespace library {

namespace {

// Everything is IF NOT EXISTS so that the batch runs on every open. The tables are created as
// the first release had them; the columns that came later are added by `migrate`, for new and
// old files alike, so every file ends with the same columns in the same order.
constexpr std::string_view SCHEMA = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS assets (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    source_url TEXT NOT NULL DEFAULT '',
    page_url TEXT NOT NULL DEFAULT '',
    site TEXT NOT NULL DEFAULT '',
    uploader TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL UNIQUE,
    format TEXT NOT NULL DEFAULT '',
    width INTEGER,
    height INTEGER,
    duration REAL,
    size INTEGER NOT NULL DEFAULT 0,
    thumb TEXT,
    transcript TEXT NOT NULL DEFAULT '',
    parent_id INTEGER REFERENCES assets(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assets_created ON assets(created_at DESC);
CREATE INDEX IF NOT EXISTS assets_kind ON assets(kind);
CREATE INDEX IF NOT EXISTS assets_site ON assets(site);
CREATE TABLE IF NOT EXISTS tags (
    asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (asset_id, tag)
);
CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    sort INTEGER NOT NULL DEFAULT 0,
    by TEXT NOT NULL DEFAULT 'user',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tags_tag ON tags(tag);
CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts USING fts5(
    title, description, tags, site, transcript, tokenize = 'trigram'
);
CREATE TABLE IF NOT EXISTS asset_cache (
    asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (asset_id, key)
);
CREATE TABLE IF NOT EXISTS cues (
    id INTEGER PRIMARY KEY,
    asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    lang TEXT NOT NULL DEFAULT '',
    src TEXT NOT NULL DEFAULT '',
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS cues_asset ON cues(asset_id, lang, start_ms);
CREATE TABLE IF NOT EXISTS subs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL UNIQUE,
    list_key TEXT UNIQUE,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    plat TEXT NOT NULL DEFAULT '',
    thumb TEXT,
    mode TEXT NOT NULL DEFAULT 'notify',
    fmt TEXT NOT NULL DEFAULT 'best',
    created_at INTEGER NOT NULL,
    last_check INTEGER NOT NULL DEFAULT 0,
    fails INTEGER NOT NULL DEFAULT 0,
    error TEXT
);
CREATE TABLE IF NOT EXISTS sub_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sub_id INTEGER NOT NULL REFERENCES subs(id) ON DELETE CASCADE,
    item_key TEXT NOT NULL,
    url TEXT NOT NULL,
    title TEXT NOT NULL,
    dur TEXT,
    thumb TEXT,
    seen_at INTEGER NOT NULL,
    state TEXT NOT NULL,
    job_id INTEGER,
    asset_id INTEGER,
    UNIQUE (sub_id, item_key)
);
CREATE INDEX IF NOT EXISTS sub_items_job ON sub_items(job_id);
CREATE VIRTUAL TABLE IF NOT EXISTS cues_fts USING fts5(
    text, content = 'cues', content_rowid = 'id', tokenize = 'trigram'
);
CREATE TRIGGER IF NOT EXISTS cues_ai AFTER INSERT ON cues BEGIN
    INSERT INTO cues_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS cues_ad AFTER DELETE ON cues BEGIN
    INSERT INTO cues_fts(cues_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS cues_au AFTER UPDATE ON cues BEGIN
    INSERT INTO cues_fts(cues_fts, rowid, text) VALUES ('delete', old.id, old.text);
    INSERT INTO cues_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS agent_calls (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    client TEXT NOT NULL,
    tool TEXT NOT NULL,
    args TEXT NOT NULL,
    status TEXT NOT NULL,
    result TEXT,
    ms INTEGER
);
)sql";

struct Added {
    std::string_view table, column, definition;
};

// Columns added after the first release, in the order they came.
constexpr Added ADDED[] = {
    {"assets", "live", "live INTEGER NOT NULL DEFAULT 0"},
    {"assets", "clip", "clip INTEGER NOT NULL DEFAULT 0"},
    {"assets", "category_id", "category_id INTEGER"},
    {"assets", "category_by", "category_by TEXT NOT NULL DEFAULT ''"},
    {"tags", "by", "by TEXT NOT NULL DEFAULT 'user'"},
};

bool has_column(Db& db, std::string_view table, std::string_view column) {
    // The table name comes from the fixed list above, never from outside.
    auto stmt = db.prepare(fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table));
    stmt.bind(1, column);
    return stmt.step();
}

}  // namespace

Library Library::open(const std::filesystem::path& path) {
    auto state = std::make_unique<Connection>();
    try {
        state->db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX);
    } catch (const SqlError&) {
        std::throw_with_nested(errors::Context(i18n::fill("打开素材库失败：{path}", {{"path", path.string()}})));
    }
    state->db.busy_timeout(5000);
    {
        // Openers that meet on a file nobody has made yet can hit SQLite's lock where it does
        // not wait (the switch to WAL, a schema read gone stale by another's table): one
        // opener at a time runs the creation batch, in every process that shares the file.
        auto turn = platform::FileLock::acquire(std::filesystem::path(path.string() + ".lock"));
        state->db.exec(SCHEMA);
        migrate(state->db);
    }
    state->path = path;
    // In place of SQLite's own checkpoint at commit, which would run under the lock.
    sqlite3_wal_hook(
        state->db.handle(),
        [](void* arg, sqlite3*, const char*, int pages) {
            static_cast<Connection*>(arg)->wal_pages.store(pages, std::memory_order_relaxed);
            return SQLITE_OK;
        },
        state.get());
    SPDLOG_DEBUG("library opened: {}", path.string());
    return Connection::make(std::move(state));
}

Library::Library(std::unique_ptr<Connection> conn) noexcept : conn_(std::move(conn)) {}
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;
Library::~Library() = default;

void Library::write_each(const std::function<void(Tx&)>& work) {
    Checkpoint after{*conn_};
    std::lock_guard lock(conn_->mutex);
    Db& db = conn_->db;
    db.exec("BEGIN IMMEDIATE");
    try {
        Tx tx = Connection::tx(*conn_);
        work(tx);
        db.exec("COMMIT");
    } catch (...) {
        rollback(db);
        throw;
    }
}

Db& db_of(Tx& tx) noexcept { return Connection::of(tx); }

void detail::with_db(Library& library, const std::function<void(Db&)>& work) {
    Connection& conn = Connection::of(library);
    Checkpoint after{conn};
    std::lock_guard lock(conn.mutex);
    work(conn.db);
}

void migrate(Db& db) {
    for (const auto& added : ADDED) {
        if (has_column(db, added.table, added.column)) continue;
        try {
            db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", added.table, added.definition));
        } catch (const SqlError&) {
            // Another process opening the same file may have added it a moment ago.
            if (has_column(db, added.table, added.column)) continue;
            if (added.column == "live") std::throw_with_nested(errors::Context(i18n::text("素材库补上 live 列失败")));
            std::throw_with_nested(
                errors::Context(fmt::format("ALTER TABLE {} ADD COLUMN {}", added.table, added.column)));
        }
    }
    db.exec("CREATE INDEX IF NOT EXISTS assets_category ON assets(category_id)");
}

Checkpoint::~Checkpoint() {
    Connection& state = conn;
    // SQLite's own threshold for its automatic checkpoint.
    constexpr int DUE_PAGES = 1000;
    if (state.wal_pages.load(std::memory_order_relaxed) < DUE_PAGES) return;
    std::unique_lock lock(state.checkpoint_mutex, std::try_to_lock);
    if (!lock) return;  // another caller is at it
    state.wal_pages.store(0, std::memory_order_relaxed);
    try {
        if (!state.checkpointer.handle())
            state.checkpointer = Db::open(state.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        // Passive: copies what no reader still needs and waits for nobody; the rest is copied
        // by a later one.
        sqlite3_wal_checkpoint_v2(state.checkpointer.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("library checkpoint: {}", e.what());
    }
}

void rollback(Db& db) noexcept {
    if (!db.in_transaction()) return;
    try {
        db.exec("ROLLBACK");
    } catch (const std::exception& e) {
        SPDLOG_WARN("library rollback failed: {}", e.what());
    }
}

std::optional<std::string> database_reason(const std::exception& error) {
    const auto* sql = dynamic_cast<const sql::SqlError*>(&error);
    if (!sql) return std::nullopt;
    switch (sql->code & 0xff) {
    case SQLITE_FULL: return i18n::text("磁盘满了，素材库写不进去");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return i18n::text("素材库正忙，过一会儿再试");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return i18n::text("素材库的文件损坏了");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return i18n::text("素材库的文件读写不了");
    default: return i18n::text("素材库出了问题，这次没有完成");
    }
}

}  // namespace library
