/*
 * Wraps an SQLite connection and its statements in owners that can be moved but not copied, and
 * turns failing result codes into `SqlError`. `Db::open` yields the connection; `prepare` gives a
 * statement of the caller's own, while `cached` lends one from a bounded list kept in order of
 * last use. A statement is bound, stepped until `step` returns false and read column by column
 * between steps. Leases point into the connection's cache, so they must end before the connection
 * is closed.
 */
#include "core/store/sql.hpp"

#include <sqlite3.h>

namespace sql {

SqlError::SqlError(int code, const std::string& message) : errors::Error(message), code(code) {}

namespace {

// The connection holds only its latest error, so call this before anything else uses it. `rc`
// counts only when there is no connection.
[[noreturn]] void throw_of(sqlite3* db, int rc) {
    if (db) throw SqlError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    throw SqlError(rc, sqlite3_errstr(rc));
}

}  // namespace

// ---- Stmt ----

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source is emptied so that its destructor does not finalize the same statement again.
Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

void Stmt::check(int rc) const {
    if (rc != SQLITE_OK) throw_of(db_, rc);
}

// Parameter indexes start at 1, while the column indexes further down start at 0.
void Stmt::bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }
void Stmt::bind_i64(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
void Stmt::bind_real(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
void Stmt::bind_text(int index, std::string_view value) {
    // `SQLITE_TRANSIENT` makes SQLite copy the bytes, so the caller's text may go away before
    // `step`. A view whose data pointer is null binds NULL, not an empty string.
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement's own error is the connection's latest one; reset so that it can run again.
    SqlError error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    // The message was copied into `error` first, because later SQLite calls may overwrite it.
    sqlite3_reset(stmt_);
    throw error;
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() noexcept {
    sqlite3_reset(stmt_);
    // `sqlite3_reset` keeps the bound values; without this call, a parameter left unbound in the
    // next use would still carry the old one.
    sqlite3_clear_bindings(stmt_);
}

// Names are compared byte for byte, and the first of several equal names wins.
std::optional<int> Stmt::find_column(std::string_view name) const noexcept {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
        if (const char* c = sqlite3_column_name(stmt_, i); c && name == c) return i;
    return std::nullopt;
}

int Stmt::column(std::string_view name) const {
    if (auto at = find_column(name)) return *at;
    throw SqlError(SQLITE_RANGE, "no column named " + std::string(name));
}

int Stmt::columns() const noexcept { return sqlite3_column_count(stmt_); }
bool Stmt::is_null(int col) const noexcept { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// NULL reads as 0 here and in `real`; `opt_i64` and `opt_real` tell the two apart.
std::int64_t Stmt::i64(int col) const noexcept { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const noexcept { return sqlite3_column_double(stmt_, col); }

// Every sqlite3_column_* call takes the connection's lock and checks for an allocation failure
// on its way out, and a listing reads a few dozen columns per row: a value is looked at through
// one such call and then read directly. Text read as text (the files are UTF-8) and numbers or
// NULL read as numbers need no conversion, the one step that can allocate; text asked of any
// other value goes through the column calls as before.
std::string_view Stmt::text_view(int col) const noexcept {
    // The view points into SQLite's memory and ends with the next step, reset or finalize; `text`
    // makes a copy that lasts.
    auto* value = sqlite3_column_value(stmt_, col);
    if (value && sqlite3_value_type(value) == SQLITE_TEXT) {
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        if (p) return {p, static_cast<std::size_t>(sqlite3_value_bytes(value))};
    }
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its size.
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

std::optional<std::int64_t> Stmt::opt_i64(int col) const noexcept {
    auto* value = sqlite3_column_value(stmt_, col);
    if (!value || sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
    return sqlite3_value_int64(value);
}
std::optional<double> Stmt::opt_real(int col) const noexcept {
    auto* value = sqlite3_column_value(stmt_, col);
    if (!value || sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
    return sqlite3_value_double(value);
}
std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

// ---- Db ----

Db Db::open(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db;
    db.db_ = raw;  // closed by the destructor whatever happens next
    if (rc != SQLITE_OK) {
        // SQLite leaves no handle when it cannot allocate one, so the message comes from the code
        // alone. Otherwise the failed handle still holds the details, and `db` closes it as the
        // exception leaves.
        if (!raw) throw SqlError(rc, sqlite3_errstr(rc));
        db.fail();
    }
    // From here on results carry the extended code; its low byte is the basic one, which
    // `database_reason` masks out with 0xff.
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

void Db::close() noexcept {
    // Cached statements are finalized before their connection closes. `sqlite3_close_v2` puts off
    // the real closing while statements held elsewhere remain.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Db::~Db() { close(); }

Db::Db(Db&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

void Db::fail() const { throw_of(db_, SQLITE_ERROR); }

void Db::exec(std::string_view sql) {
    // `sqlite3_exec` needs a terminated string, which a view does not promise. It runs several
    // statements in turn and stops at the first error; outside a transaction the earlier ones stay
    // done.
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

Stmt Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in `sql` is compiled; text after it is ignored.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        fail();
    }
    return Stmt(db_, stmt);
}

Db::Lease::~Lease() {
    // Reset comes before the entry is marked free, so the next borrower finds it rewound and
    // unbound, and an unfinished read does not stay open.
    if (stmt_ && stmt_->handle()) stmt_->reset();
    if (busy_) *busy_ = false;
}

Db::Lease Db::cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->sql != sql) continue;
        // A lookup nested inside a walk of the same statement gets its own copy.
        if (it->busy) return Lease(prepare(sql));
        // Moves the entry to the front as the latest used. Splicing relinks it without moving it
        // in memory, so pointers held by other leases stay valid.
        cache_.splice(cache_.begin(), cache_, it);
        cache_.front().busy = true;
        return Lease(&cache_.front().stmt, &cache_.front().busy);
    }
    // Prepared before anything is evicted, so SQL that fails to compile costs no cached entry.
    Stmt stmt = prepare(sql);
    if (cache_.size() >= CACHE_SIZE) {
        // Searches from the least recently used end for one idle entry. With A, B, C in a full
        // cache and C busy, B goes and the new statement makes it new, A, C.
        for (auto it = cache_.end(); it != cache_.begin();) {
            --it;
            if (!it->busy) {
                cache_.erase(it);
                break;
            }
        }
    }
    // Still full means that every entry is lent out, so the lease owns this statement and it is
    // not cached.
    if (cache_.size() >= CACHE_SIZE) return Lease(std::move(stmt));
    cache_.push_front(Entry{std::string(sql), std::move(stmt), true});
    return Lease(&cache_.front().stmt, &cache_.front().busy);
}

std::int64_t Db::last_id() const noexcept { return sqlite3_last_insert_rowid(db_); }
std::int64_t Db::changes() const noexcept { return sqlite3_changes64(db_); }
// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK. Some errors make
// it roll back by itself, so `rollback` asks here first.
bool Db::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

void Db::busy_timeout(int ms) {
    if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) fail();
}

}  // namespace sql
