// The library's connection itself, with its lock and checkpoints, for the library's own files
// and tests. The subscription tables reach the same connection through `with_db` of
// core/store/library.hpp, and everything else sees the library through that header alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/store/library.hpp"
#include "core/store/sql.hpp"

namespace library {

// The SQLite layer's names as the store knows them (`Db` is in core/store/library.hpp).
using sql::Null;
using sql::SqlError;
using sql::Stmt;

// The connection's lock. It counts those waiting for it, so that a long series of writes can
// step aside between two of them: a plain mutex lets the thread that just let go take it again
// at once, however long others have waited.
class Gate {
public:
    void lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
    }
    void unlock() noexcept { mutex_.unlock(); }
    // Waits, at most `limit`, until no one is waiting for the lock.
    void let_waiters_in(std::chrono::milliseconds limit) const noexcept;

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};

// The process's one connection to the file with its lock.
struct Connection {
    Gate mutex;  // serialises every statement of the process on `db`
    Db db;
    std::filesystem::path path;
    // Pages in the write-ahead log after the last commit. The log is copied back into the file
    // (a checkpoint) by the caller that finds it long, after it has let go of `mutex` and on a
    // connection of its own, so that a listing never waits for a checkpoint.
    std::atomic<int> wal_pages{0};
    std::mutex checkpoint_mutex;  // one checkpoint at a time, on `checkpointer`
    Db checkpointer;              // opened at the first checkpoint

    static Connection& of(Library& library) noexcept { return *library.conn_; }
    static Db& of(Tx& tx) noexcept { return tx.conn_.db; }
    static Tx tx(Connection& conn) noexcept { return Tx(conn); }
    static Library make(std::unique_ptr<Connection> conn) noexcept { return Library(std::move(conn)); }
};

// Runs a checkpoint when due as it goes out of scope (after the lock declared after it).
struct Checkpoint {
    Connection& conn;
    ~Checkpoint();
};

// Undoes the open transaction, if any; logs a failure.
void rollback(Db& db) noexcept;
// Adds what an older file lacks.
void migrate(Db& db);

// Runs `work(Db&)` on the locked connection inside one read transaction: every statement of it
// sees the file as it was at the first, and the file's locks are taken once for all.
template <class Work>
auto read(Library& library, Work&& work) -> std::invoke_result_t<Work&, Db&> {
    return with_db(library, [&](Db& db) {
        db.cached("BEGIN")->run();
        try {
            auto result = work(db);
            db.cached("COMMIT")->run();
            return result;
        } catch (...) {
            rollback(db);
            throw;
        }
    });
}

// On a connection the caller holds: map a row of every `assets` column, read tags, and rebuild
// an item's full-text row.
[[nodiscard]] Asset row(Db& db, const Stmt& stmt);
// Steps the statement to its end and maps every row, with the tags of all of them read at once;
// `expected` is the number of rows likely to come.
[[nodiscard]] std::vector<Asset> rows(Db& db, Stmt& stmt, std::size_t expected = 0);
[[nodiscard]] std::vector<std::string> tags_of(Db& db, std::int64_t item);
[[nodiscard]] std::vector<std::string> ai_tags_of(Db& db, std::int64_t item);
void reindex(Db& db, std::int64_t item);

}  // namespace library
