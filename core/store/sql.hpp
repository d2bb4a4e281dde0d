// The thin SQLite layer under the media library: one owned connection, owned prepared
// statements, and a small per-connection cache of statements that are run often. Values only
// ever reach SQL as bound parameters.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

// An error reported by SQLite; the text is SQLite's own message.
class SqlError : public errors::Error {
public:
    SqlError(int code, const std::string& message);
    int code;  // the extended result code
};

// Binds SQL NULL.
struct Null {};

// One prepared statement. Binding and reading never copy the statement's text.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    ~Stmt();
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Binds one value at a 1-based index: integers (bool as 0/1), floating point, text,
    // Null, std::nullopt, or an optional of those (empty binds NULL).
    template <class T>
    Stmt& bind(int index, const T& value) {
        using V = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<V, Null> || std::is_same_v<V, std::nullopt_t>) {
            bind_null(index);
        } else if constexpr (requires { value.has_value(); *value; }) {
            if (value) bind(index, *value);
            else bind_null(index);
        } else if constexpr (std::is_same_v<V, bool>) {
            bind_i64(index, value ? 1 : 0);
        } else if constexpr (std::is_integral_v<V>) {
            bind_i64(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_floating_point_v<V>) {
            bind_real(index, static_cast<double>(value));
        } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
            bind_text(index, value.string());
        } else {
            bind_text(index, std::string_view(value));
        }
        return *this;
    }
    // Binds the values to ?1, ?2, … in order.
    template <class... Values>
    Stmt& bind_all(const Values&... values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }

    // Advances to the next row: true when there is one.
    bool step();
    // Steps until the statement is done.
    void run();
    // Makes the statement ready to run again and clears its bindings.
    void reset() noexcept;

    // The 0-based index of a result column by name.
    [[nodiscard]] int column(std::string_view name) const;
    // The same, none when the result has no such column.
    [[nodiscard]] std::optional<int> find_column(std::string_view name) const noexcept;
    [[nodiscard]] int columns() const noexcept;
    [[nodiscard]] bool is_null(int col) const noexcept;
    [[nodiscard]] std::int64_t i64(int col) const noexcept;
    [[nodiscard]] double real(int col) const noexcept;
    [[nodiscard]] std::string text(int col) const;
    [[nodiscard]] std::string_view text_view(int col) const noexcept;
    [[nodiscard]] std::optional<std::int64_t> opt_i64(int col) const noexcept;
    [[nodiscard]] std::optional<double> opt_real(int col) const noexcept;
    [[nodiscard]] std::optional<std::string> opt_text(int col) const;

    [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
    void bind_null(int index);
    void bind_i64(int index, std::int64_t value);
    void bind_real(int index, double value);
    void bind_text(int index, std::string_view value);
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection with its statement cache.
class Db {
public:
    static constexpr std::size_t CACHE_SIZE = 16;

    Db() = default;
    // Opens with the given sqlite3_open_v2 flags; throws SqlError.
    static Db open(const std::filesystem::path& path, int flags);
    ~Db();
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs one or more statements that take no parameters.
    void exec(std::string_view sql);
    // Prepares a statement owned by the caller.
    [[nodiscard]] Stmt prepare(std::string_view sql);

    // A cached statement lent to the caller; it is reset and given back when the lease ends.
    class Lease {
    public:
        Lease(Stmt* stmt, bool* busy) noexcept : stmt_(stmt), busy_(busy) {}
        explicit Lease(Stmt owned) noexcept : owned_(std::move(owned)), stmt_(&owned_) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Stmt* operator->() const noexcept { return stmt_; }
        Stmt& operator*() const noexcept { return *stmt_; }

    private:
        Stmt owned_;
        Stmt* stmt_;
        bool* busy_ = nullptr;
    };
    // The statement from the cache (prepared on first use; the least recently used of the
    // CACHE_SIZE entries makes room). A statement already lent out is prepared afresh.
    [[nodiscard]] Lease cached(std::string_view sql);

    [[nodiscard]] std::int64_t last_id() const noexcept;
    [[nodiscard]] std::int64_t changes() const noexcept;
    [[nodiscard]] bool in_transaction() const noexcept;
    void busy_timeout(int ms);
    [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

    // Throws the connection's current error as SqlError.
    [[noreturn]] void fail() const;

private:
    struct Entry {
        std::string sql;
        Stmt stmt;
        bool busy = false;
    };
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::list<Entry> cache_;  // most recently used first
};

}  // namespace sql
