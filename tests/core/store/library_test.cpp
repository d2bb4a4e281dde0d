/*
 * Exercises the media library kept in an SQLite file, from opening and migrating it up to listing,
 * search, categories, cues and the call log. Most tests use a fixture with a scratch folder and
 * one open library; they write through the library's methods and then read the tables directly to
 * see what was really stored. Others fork processes that share one file, to check locking,
 * simultaneous creation and kills in the middle of a write. The last tests cover the thin SQLite
 * layer below: cached statements, binding and reading columns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/base/i18n.hpp"
#include "core/store/library/db.hpp"
#include "support/test_support.hpp"

// Items are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using library::Asset;
using library::Db;
using library::Library;
using library::NewAsset;
using testing_support::error_text;
using testing_support::TempDir;

namespace {

constexpr std::int64_t DAY_MS = 86'400'000;

// Wall-clock milliseconds since 1970, the unit in which created_at is compared in these tests.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every test gets a fresh fixture object, and so its own folder and its own library. Tests may
// therefore rely on ids that start at 1 and on exact row counts.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is a process-wide setting and many expected texts are the Chinese ones.
        // TearDown sets it again because some tests switch to English on the way.
        i18n::set_current(i18n::Lang::ZhCN);
        lib = std::make_unique<Library>(Library::open(dir / "library.sqlite"));
        // Many small commits in these tests: durability is not what they look at.
        library::with_db(*lib, [](Db& db) { db.exec("PRAGMA synchronous = OFF"); });
    }
    void TearDown() override { i18n::set_current(i18n::Lang::ZhCN); }

    // A new item whose file exists in the scratch folder.
    std::int64_t add(const std::string& title, NewAsset base = {}) {
        // Just a missing kind and path are filled in; the title argument always replaces
        // base.title. A path given in base lets a test add a second title for a file that is
        // already known.
        if (base.kind.empty()) base.kind = "video";
        base.title = title;
        if (base.path.empty()) base.path = dir / (title + ".mp4");
        if (!std::filesystem::exists(base.path.parent_path())) std::filesystem::create_directories(base.path.parent_path());
        // The stream is a temporary, so the file is written and closed before the item is added.
        // That is why a new item reads as existing.
        std::ofstream(base.path) << "x";
        return lib->add(base);
    }
    // Goes straight to the table, because add() stamps the present time and tests of order and age
    // need fixed values.
    void set_created(std::int64_t id, std::int64_t ms) {
        library::with_db(*lib, [&](Db& db) { db.prepare("UPDATE assets SET created_at = ?2 WHERE id = ?1").bind_all(id, ms).run(); });
    }
    // Returns the first column of the first row. The statement lives inside the closure, so it is
    // finished before with_db returns.
    std::int64_t scalar(const std::string& sql) {
        return library::with_db(*lib, [&](Db& db) {
            auto s = db.prepare(sql);
            s.step();
            return s.i64(0);
        });
    }
    // Keeps the order of the items, so a comparison with its result checks the sorting as well.
    std::vector<std::int64_t> ids(const std::vector<Asset>& items) {
        std::vector<std::int64_t> out;
        for (const auto& a : items) out.push_back(a.id);
        return out;
    }
    // The argument is full-text query syntax. Several words that must stand together need their
    // own double quotes inside the string, as in "\"gone item\"".
    std::vector<std::int64_t> fts(const std::string& phrase) {
        return library::with_db(*lib, [&](Db& db) {
            auto s = db.prepare("SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1 ORDER BY rowid");
            s.bind(1, phrase);
            std::vector<std::int64_t> out;
            while (s.step()) out.push_back(s.i64(0));
            return out;
        });
    }
    // The folder is declared before the library, so on destruction the library closes its file
    // first and the folder is removed after that.
    TempDir dir;
    std::unique_ptr<Library> lib;
};

// Every table's columns, as PRAGMA table_info reports them, plus the index names.
std::map<std::string, std::vector<std::string>> shape(const std::filesystem::path& file) {
    // Opened read-only, so that looking at the file cannot change what is being compared.
    auto db = Db::open(file, SQLITE_OPEN_READONLY);
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::pair<std::string, std::string>> objects;
    {
        auto s = db.prepare("SELECT type, name FROM sqlite_master ORDER BY name");
        while (s.step()) objects.emplace_back(s.text(0), s.text(1));
    }
    for (auto& [type, name] : objects) {
        if (type != "table") {
            // Indexes and triggers are recorded by name under their type. SQLite makes the
            // sqlite_autoindex ones itself for UNIQUE and PRIMARY KEY, so they are left out.
            if (!name.starts_with("sqlite_autoindex")) out[type].push_back(name);
            continue;
        }
        auto s = db.prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
        s.bind(1, name);
        // Each column becomes one string of position, name, type, not-null flag, default and key
        // position. "21|category_by|TEXT|1|''|0" is column 21, a TEXT that may not be null,
        // defaults to the empty string and is not in the primary key.
        while (s.step())
            out[name].push_back(fmt::format("{}|{}|{}|{}|{}|{}", s.i64(0), s.text(1), s.text(2), s.i64(3),
                                            s.opt_text(4).value_or("NULL"), s.i64(5)));
    }
    return out;
}

// A library file as the first release wrote it: no live, clip, category_id, category_by or
// tags.by columns, and none of the tables that came later.
constexpr const char* OLD_SCHEMA = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE assets (
    id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '', source_url TEXT NOT NULL DEFAULT '',
    page_url TEXT NOT NULL DEFAULT '', site TEXT NOT NULL DEFAULT '', uploader TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL UNIQUE, format TEXT NOT NULL DEFAULT '', width INTEGER, height INTEGER,
    duration REAL, size INTEGER NOT NULL DEFAULT 0, thumb TEXT, transcript TEXT NOT NULL DEFAULT '',
    parent_id INTEGER REFERENCES assets(id) ON DELETE SET NULL, created_at INTEGER NOT NULL);
CREATE INDEX assets_created ON assets(created_at DESC);
CREATE TABLE tags (asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    tag TEXT NOT NULL, PRIMARY KEY (asset_id, tag));
INSERT INTO assets(kind, title, path, created_at) VALUES ('video', 'old one', '/old.mp4', 1000);
INSERT INTO tags(asset_id, tag) VALUES (1, 'kept');
)sql";

}  // namespace

// ---------------------------------------------------------------- schema and opening

TEST_F(LibraryTest, NewAndMigratedFilesEndWithTheSameShape) {
    auto old_file = dir / "old.sqlite";
    // The connection is a temporary and closes at the end of the statement, so the library opens a
    // file that nobody else holds.
    Db::open(old_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec(OLD_SCHEMA);
    auto fresh_file = dir / "fresh.sqlite";
    {
        auto old_lib = Library::open(old_file);
        auto fresh_lib = Library::open(fresh_file);
        // The old row must read with the defaults of the columns added since: not live, not a
        // clip, in no category and filed by nobody.
        auto a = old_lib.get(1);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->live);
        EXPECT_FALSE(a->clip);
        EXPECT_EQ(a->category_id, std::nullopt);
        EXPECT_EQ(a->category_by, "");
        EXPECT_EQ(a->tags, std::vector<std::string>{"kept"});
        auto by = library::with_db(old_lib, [](Db& db) {
            auto s = db.prepare("SELECT by FROM tags");
            s.step();
            return s.text(0);
        });
        // The old file did not record who set a tag. The migration has to count such tags as the
        // user's, otherwise clearing the AI's tags would take them too.
        EXPECT_EQ(by, "user");
    }
    auto fresh = shape(fresh_file);
    // Both libraries were closed at the end of the block above. Column positions are part of the
    // shape, so a migration has to add columns in the same order as a new file declares them.
    EXPECT_EQ(shape(old_file), fresh);
    EXPECT_EQ(fresh["index"], (std::vector<std::string>{"assets_category", "assets_created", "assets_kind",
                                                         "assets_site", "cues_asset", "sub_items_job", "tags_tag"}));
    EXPECT_EQ(fresh["trigger"], (std::vector<std::string>{"cues_ad", "cues_ai", "cues_au"}));
    for (auto table : {"assets", "tags", "categories", "assets_fts", "asset_cache", "cues", "cues_fts", "subs",
                       "sub_items", "agent_calls"})
        EXPECT_TRUE(fresh.contains(table)) << table;
    // Spelled out so that the test still fails if both files should lose the newest column
    // together.
    EXPECT_EQ(fresh["assets"].back(), "21|category_by|TEXT|1|''|0");

    // Opening a current file again changes nothing; the journal mode stays in the file.
    { auto again = Library::open(fresh_file); }
    EXPECT_EQ(shape(fresh_file), fresh);
    auto db = Db::open(fresh_file, SQLITE_OPEN_READONLY);
    auto mode = db.prepare("PRAGMA journal_mode");
    mode.step();
    EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(LibraryTest, OpeningWhereNoFolderIsFailsWithTheLibraryText) {
    // Opening creates a missing file but not a missing folder, so the failure comes from the
    // folder.
    auto path = dir / "missing" / "library.sqlite";
    auto text = error_text([&] { (void)Library::open(path); });
    // rfind with position 0 can match at the start alone, so this checks that the text begins with
    // the message and the path. What SQLite adds after that is left open.
    EXPECT_EQ(text.rfind("打开素材库失败：" + path.string() + ": ", 0), 0u) << text;
    // A file where the folder should be fails the same way.
    std::ofstream(dir / "file") << "x";
    EXPECT_NE(error_text([&] { (void)Library::open(dir / "file" / "library.sqlite"); }).find("打开素材库失败"),
              std::string::npos);
}

TEST_F(LibraryTest, DeletingAnItemCascadesThroughForeignKeys) {
    auto parent = add("parent");
    NewAsset child_base;
    child_base.parent_id = parent;
    auto child = add("child", child_base);
    lib->add_tags(parent, {"t"});
    lib->cache_set(parent, "subtitle_tracks", "[]");
    lib->set_cues(parent, "en", "platform", {{1, 2, "hello there"}});
    // Deletes the row by plain SQL and not through lib->remove(), so what disappears next is the
    // work of foreign keys and triggers alone.
    library::with_db(*lib, [&](Db& db) { db.prepare("DELETE FROM assets WHERE id = ?1").bind(1, parent).run(); });
    EXPECT_EQ(scalar("SELECT count(*) FROM tags"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM asset_cache"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM cues"), 0);
    // The cue rows go by cascade, and their full-text rows must go with them through the delete
    // trigger on cues.
    EXPECT_EQ(scalar("SELECT count(*) FROM cues_fts WHERE cues_fts MATCH 'hello'"), 0);
    EXPECT_EQ(lib->get(child)->parent_id, std::nullopt);
    // The item's own full-text row is the library code's business, not a trigger's.
    EXPECT_EQ(fts("parent"), std::vector<std::int64_t>{parent});
    // Rows naming a missing item are refused.
    EXPECT_THROW(lib->cache_set(999, "k", "v"), library::SqlError);
}

// An item filed under a parent that was removed meanwhile: the removed newest item's id is
// free again, so the new row would take it and be its own parent, or name a parent that is gone.
TEST_F(LibraryTest, AParentRemovedMeanwhileIsNoParent) {
    // An older item keeps the table from being empty. SQLite gives out the highest id plus one
    // here, so after item 2 is removed the next item is number 2 again, while child.parent_id
    // still says 2.
    add("older");
    auto newest = add("newest");
    lib->remove(newest);
    NewAsset child;
    child.parent_id = newest;
    auto id = add("child", child);
    EXPECT_EQ(id, newest) << "the freed id is taken again";
    EXPECT_EQ(lib->get(id)->parent_id, std::nullopt) << "not its own parent";
    child.parent_id = 12345;
    EXPECT_EQ(lib->get(add("orphan", child))->parent_id, std::nullopt) << "no parent that names no item";
    child.parent_id = id;
    EXPECT_EQ(lib->get(add("kept", child))->parent_id, id) << "a parent that is there stays";
}

// Which folders hold items directly: the range of the path index, not a prefix of names.
TEST_F(LibraryTest, FoldersThatHoldItems) {
    // One item lies directly in a, the other in a/b/deep. So a and a/b/deep hold items, but a/b
    // does not, because its item is one level further down. A trailing separator makes no
    // difference, "ab" must not match by sharing its first letter with a, and neither a file's own
    // path nor an empty path is a folder that holds items.
    NewAsset in_a;
    in_a.path = dir / "a" / "one.mp4";
    add("one", in_a);
    NewAsset in_ab;
    in_ab.path = dir / "a" / "b" / "deep" / "two.mp4";
    add("two", in_ab);
    struct Case {
        std::filesystem::path folder;
        bool holds;
    };
    const Case cases[] = {
        {dir / "a", true},         {dir / "a" / "", true},          {dir.path(), false},
        {dir / "a" / "b", false},  {dir / "a" / "b" / "deep", true}, {dir / "a" / "one.mp4", false},
        {dir / "ab", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lib->holds_files_in(c.folder), c.holds) << c.folder;
}

TEST_F(LibraryTest, CueIndexFollowsInsertsAndUpdates) {
    auto id = add("v");
    // Writes to cues directly, past the library's own code, so the index can follow through the
    // triggers alone.
    library::with_db(*lib, [&](Db& db) {
        db.prepare("INSERT INTO cues(asset_id, start_ms, end_ms, text) VALUES (?1, 0, 1, 'first words')").bind(1, id).run();
    });
    EXPECT_EQ(scalar("SELECT count(*) FROM cues_fts WHERE cues_fts MATCH 'first'"), 1);
    library::with_db(*lib, [](Db& db) { db.exec("UPDATE cues SET text = 'second words'"); });
    // After an update the old words have to leave the index as well. An update trigger that merely
    // added the new text would leave "first" findable.
    EXPECT_EQ(scalar("SELECT count(*) FROM cues_fts WHERE cues_fts MATCH 'first'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM cues_fts WHERE cues_fts MATCH 'second'"), 1);
}

TEST_F(LibraryTest, FailedWriteLeavesNothingBehind) {
    EXPECT_THROW(lib->write([](library::Tx& tx) {
        // The category is inserted before the exception, so a zero count below shows that the
        // write was rolled back and not just never begun.
        tx.add_category("kept?", "", "user");
        throw std::runtime_error("late failure");
    }),
                 std::runtime_error);
    EXPECT_EQ(scalar("SELECT count(*) FROM categories"), 0);
    // An open transaction left on the connection would make the next write fail or join it.
    EXPECT_FALSE(library::with_db(*lib, [](Db& db) { return db.in_transaction(); }));
    // A failing statement inside the closure rolls back the earlier ones too.
    EXPECT_THROW(lib->write([](library::Tx& tx) {
        tx.add_category("a", "", "user");
        library::db_of(tx).exec("INSERT INTO no_such_table VALUES (1)");
    }),
                 library::SqlError);
    EXPECT_EQ(scalar("SELECT count(*) FROM categories"), 0);
    // The connection still works after both failures, and the id is 1 because the rolled back rows
    // gave theirs up.
    EXPECT_EQ(lib->write([](library::Tx& tx) { return tx.add_category("b", "", "user"); }), 1);
}

// Two processes add items to one file at once; the write lock and the busy wait let both commit.
TEST(LibraryProcesses, TwoWritersBothCommit) {
    // The file is created and closed before the fork. An SQLite connection must not be carried
    // into a child process, so each child opens its own.
    TempDir dir;
    auto file = dir / "library.sqlite";
    { auto lib = Library::open(file); }
    // The pipe is the starting signal. Each child blocks in read() until the parent writes one
    // byte for it, so both begin at nearly the same time.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    constexpr int PER_PROCESS = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            // The child closed its copy of the write end, so if the parent goes away without
            // writing, read() sees the end of the pipe and the child exits with 3 instead of
            // waiting for ever.
            if (::read(go[0], &c, 1) != 1) ::_exit(3);
            int status = 0;
            try {
                auto lib = errors::with_context("open", [&] { return Library::open(file); });
                for (int i = 0; i < PER_PROCESS; ++i) {
                    // The insert and the category belong to one transaction, so the write lock is
                    // held from the first statement through the pause to the commit.
                    lib.write([&](library::Tx& tx) {
                        library::db_of(tx).prepare("INSERT INTO assets(kind, title, path, created_at) VALUES ('video', 't', ?1, 0)")
                            .bind(1, fmt::format("/p{}/{}", p, i))
                            .run();
                        // Hold the write lock a moment so that the other process must wait for it.
                        ::usleep(2000);
                        tx.add_category(fmt::format("c{}-{}", p, i), "", "user");
                    });
                    // Item 1 is there by now, since this process has already committed at least
                    // one item itself. Each process uses its own language, l0 or l1, so they do
                    // not replace each other's cues.
                    errors::with_context("cues", [&] { lib.set_cues(1, fmt::format("l{}", p), "file", {{0, 1, "line"}}); });
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d: %s\n", p, errors::full_text(std::current_exception()).c_str());
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    // One byte for each child; with fewer, a child would be left waiting.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    for (auto pid : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto lib = Library::open(file);
    // 2 × 40 items and as many categories: every path and name is different, so a lost commit
    // shows as a smaller count.
    EXPECT_EQ(lib.count(), 2 * PER_PROCESS);
    EXPECT_EQ(lib.categories().first.size(), 2u * PER_PROCESS);
}

namespace {

// Runs `work` in a forked child that exits 0 when it returns and 1 (after printing) when it
// throws; the child waits for a byte on `go` first when it is given.
pid_t in_child(const std::function<void()>& work, int go = -1) {
    // The parent gets the child's pid, or -1 when the fork failed. The child never returns from
    // here: it ends through _exit, so it does not go on to run the remaining tests or the exit
    // handlers it inherited.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (go >= 0) {
        char c;
        if (::read(go, &c, 1) != 1) ::_exit(3);
    }
    int status = 0;
    try {
        work();
    } catch (...) {
        std::fprintf(stderr, "child: %s\n", errors::full_text(std::current_exception()).c_str());
        status = 1;
    }
    ::_exit(status);
}

// Puts a normal exit and a death by signal into one number, the way shells do: SIGKILL, which is
// 9, becomes 137. It gives -1 when waiting itself fails.
int exit_status(pid_t pid) {
    int status = -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Builds an item without making a file, so the paths need not exist. The tags are tag0, tag1 and
// so on, which lets later queries tell how many each item must have.
NewAsset item_at(const std::string& path, int tags = 3) {
    NewAsset n;
    n.kind = "video";
    n.title = "t";
    n.path = path;
    for (int i = 0; i < tags; ++i) n.tags.push_back(fmt::format("tag{}", i));
    return n;
}

}  // namespace

// Re-adding a known path while another process commits all the time waits its turn instead of
// failing on a stale read.
TEST(LibraryProcesses, ReaddingWhileAnotherProcessCommits) {
    TempDir dir;
    auto file = dir / "library.sqlite";
    auto lib = Library::open(file);
    (void)lib.add(item_at("/known.mp4"));
    // The end time is taken before the fork, so both processes share it. The steady clock is the
    // same for processes on one machine and does not jump when the wall clock is set.
    auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t writer = in_child([&] {
        // The child opens its own connection and leaves the inherited one alone.
        auto other = Library::open(file);
        for (int i = 0; std::chrono::steady_clock::now() < stop_at; ++i) other.add_category(fmt::format("c{}", i), "", "user");
    });
    ASSERT_GT(writer, 0);
    int failures = 0, rounds = 0;
    std::string first;
    while (std::chrono::steady_clock::now() < stop_at) {
        ++rounds;
        try {
            (void)lib.add(item_at("/known.mp4"));
        } catch (const std::exception& e) {
            // Keeps the first message only, because later failures usually repeat it, while the
            // count goes on.
            if (!failures++) first = e.what();
        }
    }
    EXPECT_EQ(exit_status(writer), 0);
    EXPECT_EQ(failures, 0) << "of " << rounds << ", first: " << first;
    // However many rounds ran, the same path stays one item.
    EXPECT_EQ(lib.count(), 1);
}

// Two processes adding the same new paths at once end with one item each and no error.
TEST(LibraryProcesses, TwoProcessesAddTheSameNewPaths) {
    TempDir dir;
    auto file = dir / "library.sqlite";
    { auto lib = Library::open(file); }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Both children walk the same 60 paths in the same order, so they keep meeting at a path that
    // one of them is just adding.
    constexpr int N = 60;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p)
        children.push_back(in_child(
            [&] {
                auto lib = Library::open(file);
                for (int i = 0; i < N; ++i) (void)lib.add(item_at(fmt::format("/same/{}.mp4", i)));
            },
            go[0]));
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    for (auto pid : children) EXPECT_EQ(exit_status(pid), 0);
    auto lib = Library::open(file);
    EXPECT_EQ(lib.count(), N);
    // 60 items with 3 tags each make 180 rows. More would mean that the second add repeated tags,
    // fewer that one of the two left an item half written.
    EXPECT_EQ(library::with_db(lib, [](Db& db) {
        auto s = db.prepare("SELECT count(*) FROM tags");
        s.step();
        return s.i64(0);
    }), 3 * N);
}

// Processes that all open a library file nobody has made yet each end with it made and ready,
// however their creation batches meet.
TEST(LibraryProcesses, ProcessesCreatingTheFileAtOnceAllSucceed) {
    constexpr int ROUNDS = 20, PROCESSES = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        // A new folder for each round, because the race is in creating the file and can happen
        // just once per file.
        TempDir dir;
        auto file = dir / "library.sqlite";
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < PROCESSES; ++p)
            children.push_back(in_child(
                [&] {
                    auto lib = Library::open(file);
                    (void)lib.add(item_at(fmt::format("/first/{}.mp4", p)));
                },
                go[0]));
        ::close(go[0]);
        // The string must hold as many bytes as PROCESSES says, one for each child, so the two
        // have to be changed together.
        ASSERT_EQ(::write(go[1], "gggg", PROCESSES), PROCESSES);
        ::close(go[1]);
        for (auto pid : children) EXPECT_EQ(exit_status(pid), 0) << "round " << round;
        EXPECT_EQ(Library::open(file).count(), PROCESSES) << "round " << round;
        // Stops at the first bad round, so that its messages are not buried under those of the
        // rounds after it.
        if (HasFailure()) break;
    }
}

// A process killed at any moment while adding leaves every item whole: its tags and its
// full-text row are there, or the item is not.
TEST(LibraryProcesses, KilledWhileAddingLeavesWholeItems) {
    TempDir dir;
    auto file = dir / "library.sqlite";
    { auto lib = Library::open(file); }
    // The queries at the end repeat this number as text: 40 is the full set of tags and tag39 the
    // last one. They have to change with it.
    constexpr int TAGS = 40;
    // The fixed seed repeats the same waiting times on each run. The point where the kill lands
    // still depends on the machine.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = in_child([&] {
            auto lib = Library::open(file);
            // The loop has no end; SIGKILL stops the child, which gives it no chance to clean up.
            // The round is part of the path, so later rounds add new items instead of refreshing
            // old ones.
            for (int i = 0;; ++i) (void)lib.add(item_at(fmt::format("/r{}/{}.mp4", round, i), TAGS));
        });
        ASSERT_GT(pid, 0);
        // Waits 20 to 169 ms, so that some kills come early, around the opening, and others in the
        // middle of the adding.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    auto lib = Library::open(file);
    auto count = [&](const char* sql) {
        return library::with_db(lib, [&](Db& db) {
            auto s = db.prepare(sql);
            s.step();
            return s.i64(0);
        });
    };
    // Without this the three checks below would pass on an empty library.
    EXPECT_GT(lib.count(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id NOT IN (SELECT rowid FROM assets_fts)"), 0);
    // An item's row and its 40 tags must be committed together, so any other number is a
    // half-written item.
    EXPECT_EQ(count("SELECT count(*) FROM assets a WHERE (SELECT count(*) FROM tags t WHERE t.asset_id = a.id) != 40"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE tags NOT LIKE '%tag39%'"), 0);
}

// A process killed at any moment while editing items (tags, transcripts, indexed pieces,
// removals) leaves every full-text row matching its item, and none for an item that is gone.
TEST(LibraryProcesses, KilledWhileEditingLeavesTheIndexWhole) {
    TempDir dir;
    auto file = dir / "library.sqlite";
    // Enough items that the replacing below cannot use them up: a kill between a removal and the
    // following add loses at most one item in each of the 12 rounds.
    constexpr int ITEMS = 64;
    {
        auto lib = Library::open(file);
        for (int i = 0; i < ITEMS; ++i) (void)lib.add(item_at(fmt::format("/e/{}.mp4", i)));
    }
    std::mt19937 random(54321);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = in_child([&] {
            auto lib = Library::open(file);
            for (int i = 0;; ++i) {
                // The ids are read anew on each pass because every fourth pass removes one item
                // and adds another.
                auto items = library::with_db(lib, [](Db& db) {
                    std::vector<std::int64_t> ids;
                    auto s = db.prepare("SELECT id FROM assets ORDER BY id");
                    while (s.step()) ids.push_back(s.i64(0));
                    return ids;
                });
                auto id = items[static_cast<std::size_t>(i) % items.size()];
                // The mark is different for every pass, so a full-text row left over from an
                // earlier edit cannot look like the present one.
                auto n = fmt::format("r{}n{}", round, i);
                (void)lib.add_tags(id, {"x" + n});
                lib.set_transcript(id, "said " + n);
                lib.cache_set_indexed(id, "ai_caption", "caption " + n);
                (void)lib.remove_tag(id, "tag0");
                // Passes 3, 7, 11 and so on remove the item just edited and add a fresh one, so
                // removals are among the writes that a kill may hit while the number of items
                // stays about the same.
                if (i % 4 == 3) {
                    lib.remove(id);
                    (void)lib.add(item_at(fmt::format("/e/{}.mp4", n)));
                }
            }
        });
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    auto lib = Library::open(file);
    auto count = [&](const char* sql) {
        return library::with_db(lib, [&](Db& db) {
            auto s = db.prepare(sql);
            s.step();
            return s.i64(0);
        });
    };
    // This query and the next look in both directions: no item without a full-text row, and no
    // full-text row without an item. The second kind could later be taken for a new item that gets
    // the freed id.
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id NOT IN (SELECT rowid FROM assets_fts)"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE rowid NOT IN (SELECT id FROM assets)"), 0);
    // IS NOT also compares NULLs, so a transcript missing on one side counts as a difference where
    // != would let it pass.
    EXPECT_EQ(count("SELECT count(*) FROM assets a JOIN assets_fts f ON f.rowid = a.id "
                    "WHERE f.transcript IS NOT a.transcript"), 0);
    // Counts rows whose indexed tag text is out of step in one of three ways: a tag of the item is
    // missing from it, tag0 is still in it after being removed, or the caption is missing. An item
    // without a caption gives the empty string, which instr finds in any text, so it is not
    // counted.
    EXPECT_EQ(count("SELECT count(*) FROM assets a JOIN assets_fts f ON f.rowid = a.id "
                    "WHERE EXISTS (SELECT 1 FROM tags t WHERE t.asset_id = a.id AND instr(f.tags, t.tag) = 0) "
                    "OR (f.tags LIKE '%tag0%' AND NOT EXISTS (SELECT 1 FROM tags t WHERE t.asset_id = a.id AND t.tag = 'tag0')) "
                    "OR instr(f.tags, COALESCE((SELECT value FROM asset_cache c WHERE c.asset_id = a.id "
                    "AND c.key = 'ai_caption'), '')) = 0"), 0);
}

// Another process holding the write lock past the 5-second busy wait makes a write fail, and
// the failed write leaves nothing behind.
TEST(LibraryProcessesSlow, WriteGivesUpAfterTheBusyWait) {
    TempDir dir;
    auto file = dir / "library.sqlite";
    { auto lib = Library::open(file); }
    // Two pipes, one for each direction: through `ready` the child says that it holds the lock,
    // and closing `done` tells it to let go.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        auto db = Db::open(file, SQLITE_OPEN_READWRITE);
        // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the
        // first write and block nobody yet.
        db.exec("BEGIN IMMEDIATE");
        (void)!::write(ready[1], "r", 1);
        // The lock is held until the parent has seen its write fail (or is gone), at most 30 s.
        pollfd p{done[0], POLLIN, 0};
        (void)::poll(&p, 1, 30000);
        db.exec("ROLLBACK");
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c;
    // Waits for the child's byte, so the write below cannot slip in before the lock is taken.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The other process holds the lock at this moment, so opening a library that is already up to
    // date has to succeed without it.
    auto lib = Library::open(file);
    auto start = std::chrono::steady_clock::now();
    try {
        lib.add_category("late", "", "user");
        ADD_FAILURE() << "the write went through";
    } catch (const library::SqlError& e) {
        // SQLite may report an extended code that says more about the reason. The low byte is the
        // primary code, so this accepts every variant of "busy".
        EXPECT_EQ(e.code & 0xFF, SQLITE_BUSY) << e.what();
    }
    // 100 ms of slack below the 5 seconds, for timers that are not exact. A much shorter time
    // would mean that the write gave up without waiting.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    ::close(done[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(lib.categories().first.empty());
}

// ---------------------------------------------------------------- items

TEST_F(LibraryTest, ItemJsonHasThirtyKeysInOrderWithNulls) {
    // Sets the kind alone, so each optional field is empty and the JSON shows what an absent value
    // looks like.
    auto id = add("plain", NewAsset{.kind = "audio"});
    auto json = library::to_json(*lib->get(id));
    // Walks the object in the order it was built. Comparing the whole list catches a moved key as
    // well as a missing one.
    std::vector<std::string> keys;
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "desc", "url", "page", "src", "uploader", "path",
                                              "fmt", "width", "height", "durS", "bytes", "thumb", "tags", "created_at",
                                              "parent_id", "has_transcript", "live", "clip", "category_id",
                                              "category_by", "ai_tags", "res", "dur", "size", "when", "day", "exists"}));
    // Unknown numbers and references are written as null and their keys stay, so a reader can rely
    // on all thirty being there.
    for (auto key : {"thumb", "parent_id", "category_id", "width", "height", "durS"})
        EXPECT_TRUE(json[key].is_null()) << key;
    EXPECT_EQ(json["type"], "audio");
    EXPECT_EQ(json["res"], "—");
    EXPECT_EQ(json["size"], "0 B");
    // The text means "just now" in the language set by the fixture; the item was added a moment
    // ago.
    EXPECT_EQ(json["when"], "刚刚");
    EXPECT_EQ(json["exists"], true);
    EXPECT_EQ(json["tags"], json::Value::array());
}

TEST_F(LibraryTest, DerivedTextsOfARow) {
    struct Case {
        std::optional<std::uint32_t> width, height;
        std::optional<double> duration;
        std::int64_t age_ms;
        const char* res;
        const char* dur;
        std::int64_t day;
    };
    // A width without a height gives the dash. 3725.4 s is 1 h, 2 min and 5 s, and 59.6 s rounds
    // to 60 and carries over to "1:00". A length of 0 gives no text. An age of 36 hours is day 1,
    // 3 days and 5 ms is day 3, and an item dated a day ahead counts as day 0 rather than a
    // negative one.
    const Case cases[] = {
        {1280, std::nullopt, std::nullopt, 0, "—", "", 0},
        {1280, 720, 3725.4, 36 * 3'600'000LL, "1280×720", "1:02:05", 1},
        {1920, 1080, 59.6, -DAY_MS, "1920×1080", "1:00", 0},
        {std::nullopt, std::nullopt, 0.0, 3 * DAY_MS + 5, "—", "", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        // n is raised here, so the messages below show the case's position counted from one.
        auto id = add(fmt::format("case{}", n++), NewAsset{.width = c.width, .height = c.height, .duration = c.duration});
        set_created(id, now_ms() - c.age_ms);
        auto a = *lib->get(id);
        EXPECT_EQ(a.res, c.res) << n;
        EXPECT_EQ(a.dur, c.dur) << n;
        EXPECT_EQ(a.day, c.day) << n;
        // The raw length keeps its fraction; just the text made from it is rounded.
        EXPECT_EQ(a.dur_s, c.duration) << n;
    }
}

// Values that a damaged or hand-edited file may hold read as unknown (or zero bytes), never
// wrapped into other numbers.
TEST_F(LibraryTest, DamagedNumbersNeverWrap) {
    struct Case {
        const char* set;
        std::optional<std::uint32_t> width, height;
        std::uint64_t bytes;
    };
    // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits, and -1 would turn into
    // 4294967295. Both must read as unknown instead. 4294967295 itself is the largest width that
    // fits and is kept. A negative size reads as 0 bytes, since the byte count is not optional.
    const Case cases[] = {
        {"width = 4294967297, height = -1, size = -5", std::nullopt, std::nullopt, 0},
        {"width = 4294967295, height = 0, size = 9223372036854775807", 4294967295u, 0u, 9223372036854775807ull},
        {"width = -9223372036854775808, height = 4294967296, size = 7", std::nullopt, std::nullopt, 7},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto id = add(fmt::format("damaged{}", n++));
        library::with_db(*lib, [&](Db& db) { db.exec(fmt::format("UPDATE assets SET {} WHERE id = {}", c.set, id)); });
        auto a = *lib->get(id);
        EXPECT_EQ(a.width, c.width) << c.set;
        EXPECT_EQ(a.height, c.height) << c.set;
        EXPECT_EQ(a.bytes, c.bytes) << c.set;
    }
}

TEST_F(LibraryTest, BlankTagsAreNotStored) {
    // The last entry is the ideographic space U+3000, so trimming has to know more than the ASCII
    // blanks. " kept " is stored without its spaces.
    auto id = add("tagged", NewAsset{.tags = {"", "  ", "\t\n", " kept ", "\u3000"}});
    EXPECT_EQ(lib->get(id)->tags, std::vector<std::string>{"kept"});
    EXPECT_EQ(scalar("SELECT count(*) FROM tags"), 1);
}

// U+0000 in a search is dropped rather than ending the full-text query early.
TEST_F(LibraryTest, SearchHoldingNulAnswersNormally) {
    auto id = add("abcdef");
    lib->set_cues(id, "en", "file", {{0, 1, "abcdef spoken"}});
    // The lengths are given because a C string would end at the first NUL. Without their NULs the
    // queries become "abc", "abcd", nothing at all, and a quoted x.
    for (std::string q : {std::string("abc\0", 4), std::string("a\0bcd", 5), std::string("\0\0\0", 3),
                          std::string("\"\0x\"", 4)}) {
        library::Query query;
        query.q = q;
        std::pair<std::vector<Asset>, std::int64_t> found;
        ASSERT_NO_THROW(found = lib->query(query)) << q.size();
        // Cue search builds a full-text query of its own and has to cope with the same input.
        EXPECT_NO_THROW((void)lib->search_cues(q, 5, 10));
        if (q.starts_with("abc") || q.starts_with("a\0b")) {
            EXPECT_EQ(ids(found.first), std::vector<std::int64_t>{id});
        }
    }
}

TEST(LibrarySizes, HumanSizeInDecimalUnits) {
    i18n::set_current(i18n::Lang::En);
    // The unit is chosen before rounding, so 999,999 bytes are "1000 KB" and not "1 MB". Exact
    // halves go to the even number: 2500 gives 2 KB and 3500 gives 4 KB. Gigabytes keep two
    // decimals.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {512, "512 B"},      {999, "999 B"},         {1000, "1 KB"},
        {1499, "1 KB"},      {2500, "2 KB"},      {3500, "4 KB"},         {999'999, "1000 KB"},
        {1'000'000, "1 MB"}, {2'500'000, "2 MB"}, {1'500'000'000, "1.50 GB"},
    };
    for (auto [bytes, want] : cases) EXPECT_EQ(library::human_size(bytes), want) << bytes;
    i18n::set_current(i18n::Lang::De);
    // The decimal sign follows the language, here a comma.
    EXPECT_EQ(library::human_size(1'500'000'000), "1,50 GB");
    // This test has no fixture to restore the language, so it does so itself for the tests that
    // follow.
    i18n::set_current(i18n::Lang::ZhCN);
}

TEST_F(LibraryTest, AddingTheSamePathTwiceRefreshesOneItem) {
    auto parent = add("parent");
    // The first version gets all that a second add could lose: a parent, tags, and below that a
    // transcript, a category and a tag from the AI.
    NewAsset first{.kind = "video", .site = "Old", .parent_id = parent, .tags = {"one", "two"}};
    auto id = add("first title", first);
    // An old date, so the check for a newer one below can tell that adding again stamps the item
    // anew.
    set_created(id, 5);
    lib->set_transcript(id, "spoken words");
    auto cat = lib->add_category("Films", "", "user");
    lib->set_category({id}, cat, "user");
    lib->write([&](library::Tx& tx) { tx.replace_ai_tags(id, {"three"}); });

    // Names the same file under another title and leaves out parent, category and transcript. What
    // describes the file is replaced; what was filed or worked out for the item must stay.
    NewAsset again{.kind = "audio", .site = "New", .path = dir / "first title.mp4", .width = 10,
                   .tags = {" two ", "three", "four"}};
    EXPECT_EQ(add("second title", again), id);
    // Two items: the parent and the one added twice.
    EXPECT_EQ(lib->count(), 2);
    auto a = *lib->get(id);
    EXPECT_EQ(a.title, "second title");
    EXPECT_EQ(a.type, "audio");
    EXPECT_EQ(a.src, "New");
    EXPECT_EQ(a.width, 10u);
    EXPECT_GT(a.created_at, 5);
    EXPECT_EQ(a.parent_id, parent);
    EXPECT_EQ(a.category_id, cat);
    EXPECT_TRUE(a.has_transcript);
    // The tags of both versions are merged in the order they first came. " two " is trimmed and
    // recognised as the tag that is already there.
    EXPECT_EQ(a.tags, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(a.ai_tags, std::vector<std::string>{"three"});  // an AI tag stays the AI's
    EXPECT_EQ(lib->by_path(dir / "first title.mp4")->id, id);
    EXPECT_EQ(lib->by_path(dir / "nothing.mp4"), std::nullopt);
    // The full-text row has to follow the new title.
    EXPECT_EQ(fts("\"second\""), std::vector<std::int64_t>{id});
}

TEST_F(LibraryTest, UserTagsAreTrimmedAndOutrankAiTags) {
    auto id = add("v");
    lib->write([&](library::Tx& tx) { tx.replace_ai_tags(id, {"dog"}); });
    // "dog" was the AI's tag. When the user adds it too, it keeps its place but becomes the
    // user's, which is why ai_tags is empty afterwards.
    EXPECT_EQ(lib->add_tags(id, {"  cat ", "", " ", "dog"}), (std::vector<std::string>{"dog", "cat"}));
    EXPECT_TRUE(lib->get(id)->ai_tags.empty());
    // Removing takes the name as given, without trimming, so " cat" matches nothing and the list
    // comes back unchanged.
    EXPECT_EQ(lib->remove_tag(id, " cat"), (std::vector<std::string>{"dog", "cat"}));
    EXPECT_EQ(lib->remove_tag(id, "cat"), std::vector<std::string>{"dog"});
    // Adding a tag to a missing item breaks the foreign key and throws. Removing one deletes no
    // row and is no error.
    EXPECT_THROW(lib->add_tags(999, {"x"}), library::SqlError);
    EXPECT_NO_THROW(lib->remove_tag(999, "x"));
}

TEST_F(LibraryTest, FullTextRowCarriesTagsCategoryAndCaption) {
    auto id = add("v");
    auto tags_text = [&] {
        return library::with_db(*lib, [&](Db& db) {
            auto s = db.prepare("SELECT tags FROM assets_fts WHERE rowid = ?1");
            s.bind(1, id);
            s.step();
            return s.text(0);
        });
    };
    EXPECT_EQ(tags_text(), "");
    lib->add_tags(id, {"a", "b"});
    lib->cache_set_indexed(id, "ai_caption", "x");
    // The indexed text is the tags, the category and the caption joined by spaces. With no
    // category its place stays empty, which gives the two spaces between b and x; once the item is
    // filed under "Cats" the gap is filled.
    EXPECT_EQ(tags_text(), "a b  x");
    lib->set_category({id}, lib->add_category("Cats", "", "user"), "user");
    EXPECT_EQ(tags_text(), "a b Cats x");
}

TEST_F(LibraryTest, RemoveTakesTagsCacheCuesAndFullTextRow) {
    auto id = add("gone item");
    // The child must outlive its parent and merely lose the reference to it.
    NewAsset child_base{.parent_id = id};
    auto child = add("child", child_base);
    lib->add_tags(id, {"t"});
    lib->cache_set(id, "k", "v");
    lib->set_cues(id, "en", "platform", {{0, 1, "line"}});
    lib->remove(id);
    EXPECT_EQ(lib->get(id), std::nullopt);
    // Adding up the three counts is enough, since none can be negative: the sum is 0 only if each
    // is.
    EXPECT_EQ(scalar("SELECT count(*) FROM tags") + scalar("SELECT count(*) FROM asset_cache") +
                  scalar("SELECT count(*) FROM cues"),
              0);
    EXPECT_EQ(lib->get(child)->parent_id, std::nullopt);
    EXPECT_TRUE(fts("\"gone item\"").empty());
    // Removing an item that is already gone is quietly accepted.
    EXPECT_NO_THROW(lib->remove(id));
}

TEST_F(LibraryTest, ListingAnswersWhileManyItemsGoIn) {
    // A real file in its usual journal mode, written as an import writes it, so that each of
    // the adding's writes is synced and the log is copied back into the file as it grows.
    library::with_db(*lib, [](Db& db) { db.exec("PRAGMA synchronous = FULL"); });
    std::vector<NewAsset> items;
    // So many items that the adding is still under way when the listing is asked for. The files
    // need not exist for this.
    for (int i = 0; i < 20000; ++i)
        items.push_back(NewAsset{.kind = "video",
                                 .title = fmt::format("imported {}", i),
                                 .path = dir / fmt::format("import/{}.mp4", i),
                                 .tags = {"one", "two"}});
    // A second connection sees each of the adding's writes as it lands.
    auto watcher = Library::open(dir / "library.sqlite");
    // Shared between the threads, hence atomic. It is set after add_many returns, so false means
    // that the adding has not finished.
    std::atomic<bool> added{false};
    // A jthread joins when it is destroyed, so an ASSERT that leaves the test early does not drop
    // a running thread. The items were declared before it and live longer.
    std::jthread adder([&] {
        auto answers = lib->add_many(items);
        added = true;
        EXPECT_TRUE(std::ranges::all_of(answers, [](const auto& a) { return a.id.has_value(); }));
    });
    while (watcher.count() == 0 && !added) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(added) << "the first items landed only with the last";
    // The listing, asked for while the items go in, answers before the adding ends, with the
    // items landed so far.
    auto [page, total] = lib->query({});
    // Read before join(), because after it the flag is always true and would say nothing about
    // which came first.
    const bool answered_first = !added;
    adder.join();
    EXPECT_TRUE(answered_first);
    // A total strictly between 0 and 20,000 shows that the listing saw a part of the items, so it
    // neither came too early nor waited for the end.
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 20000);
    EXPECT_EQ(lib->count(), 20000);
}

TEST_F(LibraryTest, PagesOverItemsOfOneMomentListEachOnce) {
    // Items filed in the same millisecond (one import) come in one order, the order they were
    // filed in, so that paging through them shows each exactly once.
    std::vector<std::int64_t> added;
    for (int i = 0; i < 6; ++i) {
        added.push_back(add("same " + std::to_string(i)));
        set_created(added.back(), 5000);
    }
    std::vector<std::int64_t> paged;
    // Three pages of two. If items with equal times had no fixed order among themselves, one could
    // show up on two pages and another on none.
    for (std::uint32_t offset = 0; offset < 6; offset += 2) {
        library::Query q;
        q.limit = 2;
        q.offset = offset;
        for (auto id : ids(lib->query(q).first)) paged.push_back(id);
    }
    EXPECT_EQ(paged, added);
}

TEST_F(LibraryTest, ListedPagesTellWhichFilesAreThere) {
    std::filesystem::create_directories(dir / "b");
    auto here = add("here");
    auto gone = add("gone");
    auto other = add("other", NewAsset{.path = dir / "b" / "other.mp4"});
    // add() makes the folder and the file; both are deleted below, so this one tests a path whose
    // folder is missing too.
    auto lost = add("lost", NewAsset{.path = dir / "lost-folder" / "lost.mp4"});
    auto link = add("link", NewAsset{.path = dir / "b" / "link.mp4"});
    std::filesystem::remove(dir / "gone.mp4");
    std::filesystem::remove_all(dir / "lost-folder");
    std::filesystem::remove(dir / "b" / "link.mp4");
    // The link is there but leads nowhere, and that counts as a missing file.
    std::filesystem::create_symlink(dir / "nowhere", dir / "b" / "link.mp4");
    auto folder = add("folder");
    lib->set_path(folder, dir / "b");  // a folder is there too
    std::map<std::int64_t, bool> seen;
    // Collected from the listing and not from get(), since a page has to find out about the files
    // of many items.
    for (const auto& a : lib->query({}).first) seen[a.id] = a.exists;
    EXPECT_EQ(seen, (std::map<std::int64_t, bool>{
                        {here, true}, {gone, false}, {other, true}, {lost, false}, {link, false}, {folder, true}}));
}

TEST_F(LibraryTest, MovingAndLosingFiles) {
    auto a = add("a");
    auto b = add("b");
    // The path is unique in the table, so taking over b's path must fail, and the check below
    // makes sure that a keeps its own.
    EXPECT_THROW(lib->set_path(a, dir / "b.mp4"), library::SqlError);
    EXPECT_EQ(lib->get(a)->path, dir / "a.mp4");
    // set_path changes the record and moves no file. Nothing lies at moved.mp4, so the item then
    // reads as missing.
    lib->set_path(a, dir / "moved.mp4");
    EXPECT_FALSE(lib->get(a)->exists);
    std::filesystem::remove(dir / "b.mp4");
    std::filesystem::create_symlink(dir / "nowhere", dir / "b-link.mp4");
    lib->set_path(b, dir / "b-link.mp4");
    EXPECT_FALSE(lib->get(b)->exists);
}

// ---------------------------------------------------------------- listing and search

TEST_F(LibraryTest, QueryRules) {
    auto t0 = Library::open(dir / "unused.sqlite").count();  // a second file does not disturb this one
    EXPECT_EQ(t0, 0);
    auto music = lib->add_category("music", "", "user");
    // Adds an item and fixes its date, because the listing order, newest first, is part of what
    // each case expects.
    auto mk = [&](const std::string& title, NewAsset base, std::int64_t created) {
        auto id = add(title, base);
        set_created(id, created);
        return id;
    };
    // The first item is dated exactly at this midnight and the next one 1 ms before it, so the
    // "since" case shows that the day's first moment is included.
    const std::int64_t march1 = 1'740'787'200'000;  // 2025-03-01T00:00:00Z
    auto plain = mk("Plain one", {.kind = "video", .site = "YouTube", .format = "mp4", .tags = {"a", "b"}}, march1);
    auto spoken = mk("Second", {.kind = "audio", .site = "bilibili", .format = "M4A", .tags = {"a"}}, march1 - 1);
    auto page = mk("Saved page", {.kind = "page", .site = "example.com"}, march1 - 2);
    auto site = mk("Whole site", {.kind = "site"}, march1 - 3);
    // Dated now, so that a case counting back one day finds it. Quote and percent sign are there
    // to test that they are taken as text.
    auto quoted = mk("say \"hi\" there", {.kind = "video", .description = "100% sure"}, now_ms());
    lib->set_transcript(spoken, "the qqzx words");
    // The first category in this library and so number 1, which the request with category_id 1
    // relies on.
    lib->set_category({plain}, music, "user");

    struct Case {
        const char* request;
        std::vector<std::int64_t> want;
        std::int64_t total;
    };
    // The total counts every match, whatever limit and offset leave on the page, so a limit of 0
    // gives no items and a total of 5. A date that cannot be read or does not exist, such as 30
    // February, filters nothing. The largest number of days must not overflow and reaches back
    // past all items, while the smallest puts the start in the future and finds none. Category 0
    // stands for items without a category.
    const std::vector<Case> cases = {
        {R"({})", {quoted, plain, spoken, page, site}, 5},
        {R"({"q":"  "})", {quoted, plain, spoken, page, site}, 5},
        {R"({"q":"qq"})", {}, 0},                  // two characters: LIKE, not the transcript
        {R"({"q":"qqz"})", {spoken}, 1},           // three: the full-text index, transcript included
        {R"({"keyword":"QQZX"})", {spoken}, 1},    // letter case ignored
        {R"({"q":"_"})", {quoted, plain, spoken, page, site}, 5},
        {R"({"q":"0%"})", {quoted}, 1},
        {R"({"q":"y \"hi\" t"})", {quoted}, 1},    // the quote is text, not syntax
        {R"({"q":"hi OR NOT"})", {}, 0},
        {R"({"q":"mus"})", {plain}, 1},            // the category name is in the index
        {R"({"kind":"web"})", {page, site}, 2},
        {R"({"type":"Web"})", {}, 0},
        {R"({"kind":"audio"})", {spoken}, 1},
        {R"({"source":"youtube"})", {plain}, 1},
        {R"({"format":"m4a"})", {spoken}, 1},
        {R"({"tags":["a","b"]})", {plain}, 1},
        {R"({"tags":["A"]})", {}, 0},
        {R"({"cat":0})", {quoted, spoken, page, site}, 4},
        {R"({"category_id":1})", {plain}, 1},
        {R"({"category":" Music "})", {plain}, 1},
        {R"({"since":"2025-03-01"})", {quoted, plain}, 2},
        {R"({"since":"yesterday"})", {quoted, plain, spoken, page, site}, 5},
        {R"({"since":"2025-02-30"})", {quoted, plain, spoken, page, site}, 5},
        {R"({"days":1})", {quoted}, 1},
        {R"({"days":null,"limit":2})", {quoted, plain}, 5},
        {R"({"days":9223372036854775807})", {quoted, plain, spoken, page, site}, 5},
        {R"({"days":-9223372036854775808})", {}, 0},
        {R"({"limit":0})", {}, 5},
        {R"({"offset":4})", {site}, 5},
        {R"({"offset":40})", {}, 5},
        {R"({"kind":"video","q":"plain","limit":1})", {plain}, 1},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.request);
        auto [items, total] = lib->query(library::Query::read(json::Reader(value)));
        EXPECT_EQ(ids(items), c.want) << c.request;
        EXPECT_EQ(total, c.total) << c.request;
    }

    // Two names for one setting may not be given together, even if one is null. Numbers in quotes,
    // fractions, a negative limit and null in place of a list are refused as well, so a mistaken
    // request does not turn into a wider search.
    const char* refused[] = {
        R"({"q":"a","query":"b"})", R"({"kind":"a","type":null})", R"({"days":"3"})", R"({"limit":1.5})",
        R"({"limit":-1})",          R"({"tags":"a"})",             R"({"tags":null})", R"({"cat":"1"})",
        R"([])",
    };
    for (auto text : refused) {
        auto value = json::parse_strict(text);
        EXPECT_THROW((void)library::Query::read(json::Reader(value)), json::DataError) << text;
    }
}

// A page reads the tags of all its items at once; each item must still get exactly its own,
// in the order they were added, with the AI's among them, whatever the order of the rows.
TEST_F(LibraryTest, ListedPagesCarryEachItemsOwnTags) {
    // The tags are deliberately not in alphabetical order, so sorting by name would be noticed.
    auto a = add("a", {.tags = {"zeta", "alpha"}});
    auto b = add("b");
    auto c = add("c", {.tags = {"mid"}});
    lib->write([&](library::Tx& tx) { tx.replace_ai_tags(b, {"robot", "auto"}); });
    lib->add_tags(a, {"beta"});
    lib->write([&](library::Tx& tx) { tx.replace_ai_tags(c, {"later"}); });
    // Deleting one file makes `exists` differ between the items, so a mix-up of rows would show
    // there too.
    std::filesystem::remove(dir / "b.mp4");
    set_created(a, 3);
    set_created(b, 2);
    set_created(c, 1);

    // For each item first all its tags, then those among them that came from the AI.
    const std::map<std::int64_t, std::pair<std::vector<std::string>, std::vector<std::string>>> expected{
        {a, {{"zeta", "alpha", "beta"}, {}}}, {b, {{"robot", "auto"}, {"robot", "auto"}}},
        {c, {{"mid", "later"}, {"later"}}}};
    // Shared by three ways of getting a page: the listing, a pick and the groups of a cue search.
    auto check = [&](const std::vector<Asset>& page, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(page.size(), 3u);
        for (const auto& item : page) {
            EXPECT_EQ(item.tags, expected.at(item.id).first) << item.id;
            EXPECT_EQ(item.ai_tags, expected.at(item.id).second) << item.id;
            EXPECT_EQ(item.exists, item.id != b) << item.id;
            // get() reads one item alone, so a page and a single read have to agree.
            EXPECT_EQ(item.tags, lib->get(item.id)->tags);
        }
    };
    auto listed = lib->query({}).first;
    EXPECT_EQ(ids(listed), (std::vector<std::int64_t>{a, b, c}));
    check(listed, "listing");
    check(lib->pick({.kind = library::Pick::NotByUser}), "pick");
    // The three items get the same words, so the cue search below returns all of them.
    for (auto id : {a, b, c}) lib->set_cues(id, "en", "platform", {{0, 1, "spoken words"}});
    std::vector<Asset> grouped;
    for (auto& g : lib->search_cues("spoken", 1, 10).groups) grouped.push_back(g.asset);
    check(grouped, "cue search");
    EXPECT_EQ(lib->query({.tags = {"nothing"}}).first.size(), 0u);
}

// However the tags of a page's items came to lie in the table (added with their items, filed
// newest first, added one by one much later, between many tags of other items, some removed),
// every page shape gives each item exactly its own tags in the order they were added: no tag
// of an item off the page, none missing, none twice.
TEST_F(LibraryTest, PagesReadTagsRightWhereverTheyLie) {
    std::vector<std::int64_t> items;
    // Both tag names carry the item's number, so a tag that lands on the wrong item is recognised
    // at once. Items 2, 5, 8 and 11 are audio, which gives the last page shape gaps between its
    // ids.
    for (int i = 0; i < 12; ++i) {
        items.push_back(add(fmt::format("t{}", i), {.kind = i % 3 == 2 ? "audio" : "video",
                                                     .tags = {fmt::format("u{}a", i), fmt::format("u{}b", i)}}));
        set_created(items.back(), 1000 + i);
    }
    // Reads the tags of one item by itself. This is the reference that every page is held against.
    auto own = [&](std::int64_t id) {
        return library::with_db(*lib, [&](Db& db) { return std::pair{library::tags_of(db, id), library::ai_tags_of(db, id)}; });
    };
    // The whole list, the first five, five from the middle, and the audio items alone. The ids on
    // these pages are close together in some shapes and spread out in others.
    const std::vector<library::Query> shapes{{}, {.limit = 5}, {.limit = 5, .offset = 4}, {.kind = "audio"}};
    auto check = [&](const char* state) {
        SCOPED_TRACE(state);
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            auto page = lib->query(shapes[k]).first;
            // An empty page would pass the loop below without checking anything.
            ASSERT_FALSE(page.empty()) << k;
            for (const auto& item : page) {
                auto [tags, ai] = own(item.id);
                EXPECT_EQ(item.tags, tags) << "shape " << k << ", item " << item.id;
                EXPECT_EQ(item.ai_tags, ai) << "shape " << k << ", item " << item.id;
            }
        }
    };
    check("added with their items");
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        lib->write([&](library::Tx& tx) { tx.replace_ai_tags(*it, {fmt::format("ai{}", *it)}); });
    check("filed newest first");
    lib->add_tags(items.front(), {"late"});
    lib->add_tags(items[6], {"late"});
    check("added one by one later");
    // 40 items with 5 tags each put 200 foreign rows between the early tags of the twelve and
    // those added next.
    for (int i = 0; i < 40; ++i) {
        auto other = add(fmt::format("other{}", i), {.tags = {"o1", "o2", "o3", "o4", "o5"}});
        set_created(other, i);  // listed after the twelve
    }
    lib->add_tags(items.front(), {"later still"});
    lib->add_tags(items.back(), {"later still"});
    // Replacing the AI's tags deletes a row and writes a new one, which now lies far from the
    // item's other tags.
    lib->write([&](library::Tx& tx) { tx.replace_ai_tags(items[5], {"refiled"}); });
    check("between the tags of other items");
    lib->remove_tag(items.front(), "u0a");
    lib->remove_tag(items[4], "u4b");
    check("some removed");
    auto all = lib->query({.limit = 100}).first;
    // The 12 items and the 40 others on one page.
    EXPECT_EQ(all.size(), 52u);
    for (const auto& item : all) EXPECT_EQ(item.tags, own(item.id).first) << item.id;
}

TEST_F(LibraryTest, AddingManyKeepsEachItemWhole) {
    // A tag that fails mid-item, after the item's row went in.
    library::with_db(*lib, [](Db& db) {
        // A temporary trigger belongs to this connection and vanishes with it. RAISE(ABORT) undoes
        // the failing statement alone and leaves the transaction open, so add_many itself has to
        // take back the item's row and its earlier tag.
        db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tags WHEN new.tag = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused tag'); END");
    });
    auto item = [&](const std::string& title, std::vector<std::string> tags) {
        return NewAsset{.kind = "video", .title = title, .path = dir / (title + ".mp4"), .tags = std::move(tags)};
    };
    // "fine" goes in before "boom" fails, so there is something to undo, and a good item follows
    // the broken one to show that the batch goes on. The last entry has the path of the first.
    auto added = lib->add_many({item("first", {"one"}), item("broken", {"fine", "boom"}), item("third", {"three"}),
                                item("first", {"again"})});
    ASSERT_EQ(added.size(), 4u);
    ASSERT_TRUE(added[0].id && added[2].id && added[3].id);
    EXPECT_FALSE(added[1].id);
    EXPECT_NE(added[1].error.find("refused tag"), std::string::npos);
    EXPECT_EQ(*added[3].id, *added[0].id);  // the same path again refreshes the one item
    // "first" and "third"; the broken one is gone and the repeated one made no second row.
    EXPECT_EQ(scalar("SELECT count(*) FROM assets"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM assets WHERE title = 'broken'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE tag = 'fine'"), 0);
    EXPECT_EQ(lib->get(*added[0].id)->tags, (std::vector<std::string>{"one", "again"}));
    EXPECT_EQ(fts("\"three\""), std::vector<std::int64_t>{*added[2].id});
    EXPECT_TRUE(fts("\"broken\"").empty());
    EXPECT_FALSE(library::with_db(*lib, [](Db& db) { return db.in_transaction(); }));

    // A failure that ends the whole transaction takes the batch with it: nothing of it stays.
    library::with_db(*lib, [](Db& db) {
        // RAISE(ROLLBACK) ends the transaction from within, so the items before the failure are
        // lost as well. Reporting an error for one item would then be untrue, and the call has to
        // throw.
        db.exec("CREATE TEMP TRIGGER fatal BEFORE INSERT ON tags WHEN new.tag = 'fatal' "
                "BEGIN SELECT RAISE(ROLLBACK, 'gave up'); END");
    });
    EXPECT_THROW(lib->add_many({item("fourth", {"four"}), item("fifth", {"fatal"})}), library::SqlError);
    EXPECT_EQ(scalar("SELECT count(*) FROM assets"), 2);
    EXPECT_TRUE(fts("\"fourth\"").empty());
    EXPECT_TRUE(lib->add_many({}).empty());
    // The library takes new items after the failed batch.
    EXPECT_TRUE(lib->add_many({item("sixth", {})}).front().id);
}

TEST_F(LibraryTest, LimitIsCappedAtOneThousand) {
    library::with_db(*lib, [&](Db& db) {
        db.exec("BEGIN");
        auto s = db.prepare("INSERT INTO assets(kind, title, path, created_at) VALUES ('video', 't', ?1, ?2)");
        // 1005 rows, five over the cap, written by one prepared statement in one transaction to
        // keep it fast.
        for (int i = 0; i < 1005; ++i) {
            s.bind_all(fmt::format("/nowhere/{}", i), i).run();
            // A statement that has run must be reset before it takes new bindings.
            s.reset();
        }
        db.exec("COMMIT");
    });
    library::Query q;
    q.limit = 5000;
    auto [items, total] = lib->query(q);
    EXPECT_EQ(items.size(), 1000u);
    EXPECT_EQ(total, 1005);
    // The newest come first, so the cap cuts off the five oldest; the first one shown is row 1004.
    EXPECT_EQ(items.front().created_at, 1004);
    // Without a limit a page holds 200 items.
    EXPECT_EQ(lib->query({}).first.size(), 200u);
}

TEST_F(LibraryTest, FindByUrlTagsAndSites) {
    // Four items share this link. The search should give the newest whose file is there, passing
    // over the one derived from another item and the live recording, although both have later
    // dates.
    auto link = "https://v.example/watch?v=1";
    auto older = add("older", {.source_url = link, .site = "b"});
    set_created(older, 100);
    auto newer = add("newer", {.source_url = link, .site = "b"});
    set_created(newer, 200);
    auto derived = add("derived", {.source_url = link, .parent_id = older});
    set_created(derived, 300);
    add("live", {.source_url = link, .live = true});
    add("by page", {.page_url = "https://page.example/p", .site = "c"});
    lib->add_tags(older, {"c", "b"});
    lib->add_tags(newer, {"c", "b"});

    // The fragment "#t=10" is cut off before comparing.
    EXPECT_EQ(lib->find_by_url(std::string(link) + "#t=10", false)->id, newer);
    std::filesystem::remove(dir / "newer.mp4");
    // With the newer file deleted the older item answers.
    EXPECT_EQ(lib->find_by_url(link, false)->id, older);
    // The last argument says whether the page address counts as well. With false the item known
    // only by its page is not found.
    EXPECT_EQ(lib->find_by_url("https://page.example/p", false), std::nullopt);
    EXPECT_EQ(lib->find_by_url(" https://page.example/p ", true)->title, "by page");
    // Cutting the fragment leaves an empty address, which must not match the items that have no
    // source link.
    EXPECT_EQ(lib->find_by_url("#only", true), std::nullopt);

    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    // Ordered by count and, where that is equal, by name. Items without a site are left out of the
    // second list, so the derived and the live one are not counted there.
    EXPECT_EQ(lib->tags(), (Counts{{"b", 2}, {"c", 2}}));
    EXPECT_EQ(lib->sites(), (Counts{{"b", 2}, {"c", 1}}));
}

// ---------------------------------------------------------------- categories and AI filing

TEST_F(LibraryTest, CategoryNamesPositionsAndRenames) {
    auto travel = lib->add_category("travel", "first", "user");
    // The name is trimmed and compared without regard to ASCII case, so this returns the existing
    // category. Its description and owner stay as they were, which the JSON below confirms.
    EXPECT_EQ(lib->add_category("  Travel  ", "second", "ai"), travel);
    auto food = lib->add_category("Food", " tasty ", "ai");
    auto accented = lib->add_category("ÉTÉ", "", "user");
    EXPECT_NE(lib->add_category("été", "", "user"), accented);  // only ASCII letters fold
    auto [list, none] = lib->categories();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(json::dump(library::to_json(list[0])),
              R"({"id":1,"name":"travel","desc":"first","sort":1,"by":"user","count":0})");
    EXPECT_EQ(list[1].sort, 2);
    EXPECT_EQ(list[1].desc, "tasty");

    EXPECT_EQ(error_text([&] { lib->add_category("   ", "", "user"); }), "分类名不能是空的");
    EXPECT_EQ(error_text([&] { lib->update_category(food, " ", std::nullopt, std::nullopt); }), "分类名不能是空的");
    // A category may take its own name in other letter case; the check for duplicates has to leave
    // out the category itself.
    lib->update_category(food, "FOOD", std::nullopt, std::nullopt);
    EXPECT_EQ(error_text([&] { lib->update_category(food, " TRAVEL ", std::nullopt, std::nullopt); }),
              "已经有叫「TRAVEL」的分类了");
    i18n::set_current(i18n::Lang::En);
    EXPECT_EQ(error_text([&] { lib->update_category(food, "Travel", std::nullopt, std::nullopt); }),
              "There is already a category called “Travel”");
    // Fields given as nullopt stay unchanged, so here the name is kept while description and owner
    // change.
    lib->update_category(food, std::nullopt, " d ", "user");
    lib->update_category(999, "ghost", "x", "ai");  // no such category: nothing happens
    list = lib->categories().first;
    EXPECT_EQ(list[1].name, "FOOD");
    EXPECT_EQ(list[1].desc, "d");
    EXPECT_EQ(list[1].by, "user");

    // The list is numbered from 1, and categories not named in it keep their positions: food
    // becomes 1, travel 2, and the two others stay at 3 and 4.
    lib->reorder_categories({food, travel});
    list = lib->categories().first;
    // Positions may repeat; equal positions list by id.
    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    for (auto& c : list) order.emplace_back(c.id, c.sort);
    EXPECT_EQ(order, (decltype(order){{food, 1}, {travel, 2}, {accented, 3}, {accented + 1, 4}}));
}

TEST_F(LibraryTest, FilingMergingAndDeletingKeepOwners) {
    auto a = add("a"), b = add("b"), c = add("c");
    auto x = lib->add_category("x", "", "ai");
    auto y = lib->add_category("y", "", "ai");
    lib->set_category({a}, x, "user");
    lib->write([&](library::Tx& tx) { EXPECT_TRUE(tx.file_ai(b, x, {})); });
    // Putting an item into no category is a decision of the user as well and is recorded as one,
    // so that the AI does not file it later.
    lib->set_category({c}, std::nullopt, "user");
    EXPECT_EQ(lib->get(c)->category_by, "user");

    auto gone = lib->add_category("gone", "", "user");
    lib->delete_category(gone);
    // The whole call is refused, and b must not end up with the user as its owner although it
    // stood in the list.
    EXPECT_EQ(error_text([&] { lib->set_category({a, b}, gone, "user"); }), "这个分类已经不在了");
    EXPECT_EQ(lib->get(b)->category_by, "ai");

    EXPECT_EQ(error_text([&] { lib->merge_category(x, x); }), "same category");
    EXPECT_EQ(error_text([&] { lib->merge_category(x, gone); }), "这个分类已经不在了");
    // Items of x move to y and x disappears. Who filed each item is kept, so a stays the user's
    // and b the AI's.
    lib->merge_category(x, y);
    EXPECT_EQ(lib->get(a)->category_id, y);
    EXPECT_EQ(lib->get(a)->category_by, "user");
    EXPECT_EQ(lib->get(b)->category_by, "ai");
    EXPECT_EQ(lib->categories().first.size(), 1u);
    EXPECT_EQ(lib->categories().first[0].count, 2);
    // Lists the categories that hold something the user filed; y qualifies through a.
    EXPECT_EQ(lib->write([&](library::Tx& tx) { return tx.user_held(); }), std::set<std::int64_t>{y});

    // The items survive and lose their category, while the owner stays recorded. That is why a is
    // still the user's with no category, and a third item joins the count of those without one.
    lib->delete_category(y);
    EXPECT_EQ(lib->get(a)->category_id, std::nullopt);
    EXPECT_EQ(lib->get(a)->category_by, "user");
    EXPECT_EQ(lib->categories().second, 3);
    // Of the three items without a category only b is picked, because the user decided on a and c.
    EXPECT_EQ(ids(lib->pick({library::Pick::Uncategorized})), std::vector<std::int64_t>{b});
    EXPECT_TRUE(lib->pick({library::Pick::NeverFiled}).empty());
    EXPECT_EQ(ids(lib->pick({library::Pick::NotByUser})), std::vector<std::int64_t>{b});
    // Explicit ids come back in the order asked, a missing one is skipped and a repeated one is
    // returned twice.
    EXPECT_EQ(ids(lib->pick({library::Pick::Ids, {a, 999, a}})), (std::vector<std::int64_t>{a, a}));
    using Filed = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;
    EXPECT_EQ(lib->user_filed(), (Filed{{a, std::nullopt}, {c, std::nullopt}}));
}

TEST_F(LibraryTest, AiFilingNeverOverridesTheUser) {
    auto mine = add("mine"), theirs = add("theirs");
    auto cat = lib->add_category("cat", "", "user");
    auto other = lib->add_category("other", "", "ai");
    lib->set_category({mine}, cat, "user");
    lib->add_tags(theirs, {"news"});
    lib->write([&](library::Tx& tx) {
        // The user filed this item, so filing by the AI is refused as a whole, tags included. The
        // return value tells the caller so, and a missing item gives the same answer.
        EXPECT_FALSE(tx.file_ai(mine, other, {"t"}));
        EXPECT_FALSE(tx.file_ai(999, other, {}));
        // "news" is already the user's tag and stays theirs. Trimming turns " news " into the same
        // tag, the blank one is dropped, and "old" alone becomes the AI's.
        EXPECT_TRUE(tx.file_ai(theirs, cat, {"news", " news ", "", "old"}));
        // Filing again replaces what the AI gave before: "old" goes and "fresh" comes, while the
        // user's "news" stays.
        EXPECT_TRUE(tx.file_ai(theirs, other, {"fresh"}));
    });
    EXPECT_EQ(lib->get(mine)->category_id, cat);
    EXPECT_TRUE(lib->get(mine)->tags.empty());
    auto t = *lib->get(theirs);
    EXPECT_EQ(t.category_id, other);
    EXPECT_EQ(t.tags, (std::vector<std::string>{"news", "fresh"}));
    EXPECT_EQ(t.ai_tags, std::vector<std::string>{"fresh"});
    EXPECT_EQ(fts("\"other\""), std::vector<std::int64_t>{theirs});

    // Examples come from what the user filed. The second item is filed by the AI and is left out.
    auto examples = lib->user_examples(10);
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_EQ(examples[0].first.id, mine);
    EXPECT_EQ(examples[0].second, "cat");

    EXPECT_EQ(lib->clear_ai_tags(), 1);
    EXPECT_EQ(lib->get(theirs)->tags, std::vector<std::string>{"news"});
}

TEST_F(LibraryTest, FilingBatchAppliesAllOrNothing) {
    auto a = add("a"), b = add("b"), c = add("c"), d = add("d");
    auto keep = lib->add_category("keep", "", "ai");
    // Deleted again at once, so its number is a well-formed key that leads nowhere, as when a
    // category is removed while the AI is still thinking.
    auto deleted = lib->add_category("deleted", "", "ai");
    lib->delete_category(deleted);
    auto batch = lib->pick({library::Pick::Ids, {a, b, c, d}});
    // Four outcomes: a gets a real category, b one that is gone, c a key that names no category,
    // and d has no answer at all.
    std::map<std::int64_t, library::Filing> answers{
        {a, {fmt::format("c{}", keep), {"t1"}}},
        {b, {fmt::format("c{}", deleted), {"t2"}}},
        {c, {"x5", {"t3"}}},
    };
    // One item filed and three not. Of those three c is still marked as seen by the AI, while b
    // and d stay untouched.
    EXPECT_EQ(lib->file_batch(batch, answers), (std::pair<std::int64_t, std::int64_t>{1, 3}));
    EXPECT_EQ(lib->get(a)->category_id, keep);
    EXPECT_EQ(lib->get(b)->category_by, "");  // its category was gone: nothing changed
    EXPECT_EQ(lib->get(c)->category_by, "ai");
    EXPECT_EQ(lib->get(c)->category_id, std::nullopt);
    EXPECT_EQ(lib->get(d)->category_by, "");

    // A database failure on the third item undoes the first two.
    library::with_db(*lib, [](Db& db) {
        // A temporary trigger that fails on one particular tag stands in for a database error in
        // the middle of the batch.
        db.exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON tags WHEN new.tag = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    });
    // Takes the items as JSON, so the comparison covers every field that is written out.
    auto snapshot = [&] {
        auto out = json::Value::array();
        for (const auto& item : lib->pick({library::Pick::Ids, {a, b, c, d}})) out.push_back(library::to_json(item));
        return out;
    };
    auto before = snapshot();
    std::map<std::int64_t, library::Filing> failing{
        {a, {"c" + std::to_string(keep), {"n1"}}},
        {b, {"c" + std::to_string(keep), {"n2"}}},
        {c, {"c" + std::to_string(keep), {"boom"}}},
    };
    EXPECT_THROW(lib->file_batch(batch, failing), library::SqlError);
    auto after = snapshot();
    // The "when" text depends on the present time and could change between the two snapshots.
    for (auto& item : before) item.erase("when");
    for (auto& item : after) item.erase("when");
    EXPECT_EQ(after, before);
}

TEST(LibraryCategoryKey, ReadsTheLetterCAndANumber) {
    // After a small c the rest must be one whole number that fits in 64 bits, with at most one
    // sign. Trailing letters, two signs, a capital C and a bare c give no key.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"c12", 12},  {"c+7", 7},           {"c-3", -3},          {"c", std::nullopt},
        {"x5", std::nullopt}, {"c1a", std::nullopt}, {"c+-1", std::nullopt},
        {"c99999999999999999999", std::nullopt}, {"C5", std::nullopt}, {"", std::nullopt},
    };
    for (auto [key, want] : cases) EXPECT_EQ(library::category_key(key), want) << key;
}

// ---------------------------------------------------------------- cues and transcripts

TEST_F(LibraryTest, StoringAndReadingCues) {
    auto id = add("v");
    // Times are stored as whole milliseconds: 1.0625 s is 1062.5 ms and is stored as 1063. Text is
    // trimmed, and a line that is blank after that is left out.
    lib->set_cues(id, "en", "platform", {{1.0625, 2.5, " hello "}, {1.03125, 1.5, "  "}, {3, 4, "there"}});
    auto [lang, lines] = lib->cues(id, "en");
    EXPECT_EQ(lang, "en");
    EXPECT_EQ(lines, (std::vector<subtitle::Cue>{{1.063, 2.5, "hello"}, {3, 4, "there"}}));
    lib->set_cues(id, "en", "platform", {{1.03125, 2, "x"}});
    EXPECT_EQ(scalar("SELECT start_ms FROM cues"), 1031);
    // There is one track per language, so lines from another source replace the earlier ones and
    // do not stand beside them.
    lib->set_cues(id, "en", "whisper", {{5, 6, "new"}});
    EXPECT_EQ(lib->cue_langs(id).size(), 1u);
    EXPECT_EQ(lib->cue_langs(id)[0].src, "whisper");
    // Times no clock holds are stored at the ends of the range, never as a wrapped number.
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is stored as 0, and infinities and numbers too large are held at the ends of the range.
    // -0.0005 s is -0.5 ms, and halves round away from zero, which gives -1.
    lib->set_cues(id, "xx", "file", {{std::nan(""), inf, "a"}, {-inf, 1e300, "b"}, {-0.0005, 2.0, "c"}});
    EXPECT_EQ(library::with_db(*lib, [&](Db& db) {
        auto s = db.prepare("SELECT start_ms, end_ms FROM cues WHERE lang = 'xx' ORDER BY id");
        std::vector<std::int64_t> out;
        while (s.step()) out.insert(out.end(), {s.i64(0), s.i64(1)});
        return out;
    }),
              (std::vector<std::int64_t>{0, INT64_MAX, INT64_MIN, INT64_MAX, -1, 2000}));
    // An empty list removes the language. With both gone, asking for the default one gives an
    // empty name and no lines.
    lib->set_cues(id, "en", "whisper", {});
    lib->set_cues(id, "xx", "file", {});
    EXPECT_EQ(lib->cues(id, std::nullopt), (std::pair<std::string, std::vector<subtitle::Cue>>{}));
    EXPECT_THROW(lib->set_cues(999, "en", "file", {{0, 1, "x"}}), library::SqlError);
    // The refused cues must not leave a transaction open.
    EXPECT_FALSE(library::with_db(*lib, [](Db& db) { return db.in_transaction(); }));
    // A whole number of seconds is written with a decimal point, so the field is a fraction in
    // each line.
    EXPECT_EQ(json::dump(subtitle::to_json({1.5, 2, "a"})), R"({"start":1.5,"end":2.0,"text":"a"})");
}

TEST_F(LibraryTest, DefaultCueLanguagePrefersUntranslatedThenLonger) {
    auto id = add("v");
    auto lines = [](int n) {
        std::vector<subtitle::Cue> out;
        for (int i = 0; i < n; ++i) out.push_back({double(i), i + 0.5, "l" + std::to_string(i)});
        return out;
    };
    lib->set_cues(id, "zh", "whisper", lines(120));
    lib->set_cues(id, "en", "translated", lines(300));
    // The translated track is longer, 300 lines against 120, but loses because the lines of the
    // other one are not a translation.
    EXPECT_EQ(lib->cues(id, std::nullopt).first, "zh");
    // Now English comes from the platform itself. Both tracks are untranslated, so the longer one
    // wins.
    lib->set_cues(id, "en", "platform", lines(300));
    auto [lang, cues] = lib->cues(id, std::nullopt);
    EXPECT_EQ(lang, "en");
    EXPECT_EQ(cues.size(), 300u);
}

TEST_F(LibraryTest, SearchingSpokenLines) {
    auto old_video = add("old");
    set_created(old_video, 1);
    // Five hits in the oldest item, which puts it last in the results and gives it more lines than
    // a group may show.
    lib->set_cues(old_video, "en", "platform",
                  {{0, 1, "match one"}, {1, 2, "match two"}, {2, 3, "match three"}, {3, 4, "match four"},
                   {4, 5, "match five"}});
    std::vector<std::int64_t> newer;
    for (int i = 0; i < 3; ++i) {
        newer.push_back(add(fmt::format("n{}", i), {.kind = i == 0 ? "audio" : "video"}));
        set_created(newer.back(), 10 + i);
        lib->set_cues(newer.back(), "en", "platform", {{0, 1, "a match here"}, {7, 8, "50% off, 5 stars"}});
        // The same moment in a second language, to check that one spoken line is not counted
        // twice.
        lib->set_cues(newer.back(), "zh", "translated", {{0, 1, "translated match"}});
    }
    lib->set_cues(newer[0], "xx", "platform", {{9, 10, "say \"yes\" now"}, {10, 11, "a OR b * NEAR"}});

    auto s = lib->search_cues("match", 3, 10);
    // Five from the old item and one from each of the three newer ones.
    EXPECT_EQ(s.total, 8);  // the translated lines at the same moments count once
    EXPECT_EQ(s.assets, 4);
    ASSERT_EQ(s.groups.size(), 4u);
    EXPECT_EQ(s.groups[0].asset.id, newer[2]);
    EXPECT_EQ(s.groups[0].lines, (std::vector<subtitle::Cue>{{0, 1, "a match here"}}));
    EXPECT_EQ(s.groups[3].lines.size(), 3u);
    // Three of the five lines are shown, and `more` tells how many were left out.
    EXPECT_EQ(s.groups[3].more, 2);
    // With no lines allowed the group is still there, and `more` counts all five.
    auto zero = lib->search_cues("match", 0, 10);
    EXPECT_TRUE(zero.groups[3].lines.empty());
    EXPECT_EQ(zero.groups[3].more, 5);

    // The last argument limits the groups on the page, while the totals still cover all four
    // items.
    auto two = lib->search_cues("match", 3, 2);
    EXPECT_EQ(two.assets, 4);
    ASSERT_EQ(two.groups.size(), 2u);
    EXPECT_EQ(two.groups[1].asset.id, newer[1]);

    // Short queries are literal LIKE patterns; longer ones one quoted phrase.
    EXPECT_EQ(lib->search_cues("0%", 5, 10).total, 3);
    EXPECT_EQ(lib->search_cues("5%", 5, 10).total, 0);
    EXPECT_EQ(lib->search_cues("\"yes\"", 5, 10).total, 1);
    EXPECT_EQ(lib->search_cues("OR b *", 5, 10).total, 1);
    // The query holds a lone quote. It must be escaped inside the phrase, where it matches the
    // text around "yes" and does not break the query syntax.
    EXPECT_EQ(lib->search_cues("y \"y", 5, 10).total, 1);
    EXPECT_EQ(lib->search_cues("y \"z", 5, 10).total, 0);
    EXPECT_EQ(lib->search_cues("  ", 5, 10).total, 0);
    // Only the first of the newer items is audio, so one of the four is left.
    EXPECT_EQ(lib->search_cues_in("match", "audio", 5, 10).assets, 1);

    auto json = library::to_json(two);
    EXPECT_EQ(json["groups"][0]["lines"][0]["text"], "a match here");
    std::vector<std::string> keys;
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "assets", "groups"}));
}

TEST_F(LibraryTest, ItemsWaitingForCuesAndTranscripts) {
    auto audio = add("a", {.kind = "audio"});
    auto image = add("i", {.kind = "image"});
    auto marked = add("m", {.kind = "video"});
    for (auto id : {audio, image, marked}) lib->set_transcript(id, "some speech");
    // This entry marks an item whose cues were already looked for, which takes it off the waiting
    // list. The image is not on it either, so the audio item alone remains.
    lib->cache_set(marked, "cues_backfill", "1");
    EXPECT_EQ(ids(lib->without_cues(10)), std::vector<std::int64_t>{audio});
    lib->set_cues(audio, "en", "file", {{0, 1, "x"}});
    EXPECT_TRUE(lib->without_cues(10).empty());
    EXPECT_EQ(lib->transcript(audio), "some speech");
    // Reading the transcript of a missing item is an error, but writing one changes nothing and is
    // accepted.
    EXPECT_THROW((void)lib->transcript(999), errors::Error);
    EXPECT_NO_THROW(lib->set_transcript(999, "x"));
    // Three full-text rows and not four: the write to the missing item made none.
    EXPECT_EQ(fts("\"speech\"").size(), 3u);
}

// ---------------------------------------------------------------- asset cache and call log

TEST_F(LibraryTest, AssetCacheKeepsOneEntryPerKey) {
    auto id = add("v");
    EXPECT_EQ(lib->cache_get(id, "subtitle_tracks"), std::nullopt);
    lib->cache_set(id, "subtitle_tracks", "first");
    auto first = lib->cache_get(id, "subtitle_tracks")->at;
    ::usleep(2000);
    lib->cache_set(id, "subtitle_tracks", "second");
    // The sleep above lets the clock move on, so a later time in this entry proves that the second
    // write renewed it.
    auto entry = *lib->cache_get(id, "subtitle_tracks");
    EXPECT_EQ(entry.value, "second");
    EXPECT_GT(entry.at, first);
    EXPECT_EQ(scalar("SELECT count(*) FROM asset_cache"), 1);
    library::Query q;
    // No text holds this word yet. It becomes findable through cache_set_indexed below, which puts
    // the caption into the full-text row as well.
    q.q = "sunset";
    EXPECT_TRUE(lib->query(q).first.empty());
    lib->cache_set_indexed(id, "ai_caption", "A red sunset over water");
    EXPECT_EQ(ids(lib->query(q).first), std::vector<std::int64_t>{id});
}

TEST_F(LibraryTest, CallLogKeepsTheNewestFiveHundred) {
    for (int i = 0; i < 1000; ++i) lib->call_start("claude", "下载", json::Value::object());
    // 1000 calls were logged and 500 are kept, so the ids left are 501 to 1000. Old ones are
    // dropped as new ones start.
    EXPECT_EQ(scalar("SELECT min(id) FROM agent_calls"), 501);
    EXPECT_EQ(scalar("SELECT max(id) FROM agent_calls"), 1000);
    // Call 400 has already been dropped. Ending it must neither fail nor touch another row, so
    // every call left is still marked as running.
    lib->call_end(400, true, {{"ok", 1}}, 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_calls WHERE status != 'run'"), 0);
    EXPECT_EQ(library::with_db(*lib, [](Db& db) {
        auto s = db.prepare("SELECT args FROM agent_calls WHERE id = 1000");
        s.step();
        return s.text(0);
    }),
              "{}");
}

TEST_F(LibraryTest, CallRecordsAndInterruptedCalls) {
    // Ids start at 1, so call number i + 1 carries n = i. The list comes newest first, which puts
    // id 30 at index 0 and id 27, with n = 26, at index 3.
    for (int i = 0; i < 30; ++i) lib->call_start("cursor", "tool" + std::to_string(i), {{"n", i}});
    lib->call_end(30, false, {{"error", "X"}}, 12);
    lib->call_end(29, true, {{"fine", true}}, 3);
    // Text that is no JSON must not spoil the whole list: the arguments read as null and the
    // result as absent.
    library::with_db(*lib, [](Db& db) { db.exec("UPDATE agent_calls SET args = 'not json', result = '{' WHERE id = 28"); });
    auto calls = lib->calls(100);
    ASSERT_EQ(calls.size(), 30u);
    EXPECT_EQ(calls[0].id, 30);
    EXPECT_EQ(calls[0].st, "err");
    EXPECT_EQ(calls[0].ms, 12);
    EXPECT_EQ(calls[1].res, json::Value({{"fine", true}}));
    EXPECT_TRUE(calls[2].args.is_null());
    EXPECT_EQ(calls[2].res, std::nullopt);
    auto running = agent::to_json(calls[3]);
    EXPECT_TRUE(running["res"].is_null());
    EXPECT_TRUE(running["ms"].is_null());
    EXPECT_EQ(running["args"], json::Value({{"n", 26}}));
    EXPECT_EQ(running["who"], "cursor");

    i18n::set_current(i18n::Lang::En);
    // Ends each call still marked as running, as after a crash, with a message in the present
    // language. The run time stays unknown, because nobody measured it.
    lib->interrupt_running_calls();
    calls = lib->calls(100);
    EXPECT_EQ(calls[3].st, "err");
    EXPECT_EQ(json::dump(*calls[3].res),
              R"({"error":"INTERRUPTED","message":"This call hadn't finished when Klipso closed"})");
    EXPECT_EQ(calls[3].ms, std::nullopt);
    EXPECT_EQ(calls[0].res, json::Value({{"error", "X"}}));  // finished calls stay as they were
    EXPECT_EQ(lib->calls(5).size(), 5u);
}

// ---------------------------------------------------------------- the SQLite layer

TEST(LibrarySql, StatementCacheLendsResetsAndMakesRoom) {
    TempDir dir;
    auto db = Db::open(dir / "t.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3);");
    // Just the address is carried out of the lambda, to compare with the next loan. The lease
    // itself ends here and gives the statement back.
    auto* first = [&] {
        auto lease = db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
        lease->bind(1, 2);
        EXPECT_TRUE(lease->step());
        return lease->handle();
    }();
    {
        // Given back reset with its bindings cleared: NULL matches nothing.
        auto again = db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
        EXPECT_EQ(again->handle(), first);
        // No value was bound this time. A comparison with NULL is never true, so a row here would
        // mean that the old binding, 2, was still in place.
        EXPECT_FALSE(again->step());
        // The same statement asked for while lent out is a separate one.
        again->reset();
        again->bind(1, 1);
        ASSERT_TRUE(again->step());
        // `again` is still in the middle of its rows. Sharing its statement would reset it, so a
        // second one is prepared, and both then read their own values.
        auto nested = db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
        EXPECT_NE(nested->handle(), first);
        nested->bind(1, 3);
        ASSERT_TRUE(nested->step());
        EXPECT_EQ(nested->i64(0), 3);
        EXPECT_EQ(again->i64(0), 1);
    }
    // 40 different texts are more than the cache keeps, so the earlier ones have to make way.
    for (int i = 0; i < 40; ++i) {
        auto lease = db.cached(fmt::format("SELECT {} + ?1", i));
        lease->bind(1, 1);
        ASSERT_TRUE(lease->step());
        EXPECT_EQ(lease->i64(0), i + 1);
    }
    // The first statement fell out of the 16 kept and is prepared afresh.
    EXPECT_NO_THROW((void)db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v"));
    // A statement that cannot be compiled fails when it is prepared, before any step.
    EXPECT_THROW((void)db.prepare("SELECT nothing FROM nowhere"), library::SqlError);
    auto bad = db.prepare("INSERT INTO t VALUES (?1)");
    // The statement has one parameter, so position 5 is out of range and must throw instead of
    // being ignored.
    EXPECT_THROW(bad.bind(5, 1), library::SqlError);
}

// Text, numbers and NULL read through the statement's accessors exactly as SQLite's own column
// calls convert them, whatever each value is stored as.
TEST(SqlValues, EachStorageClassReadsAsSQLiteConvertsIt) {
    TempDir dir;
    auto db = Db::open(dir.path() / "values.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // One value of each kind, with awkward ones among them: text with a NUL inside, raw bytes,
    // text that begins with a number, the largest integer, and a real far beyond the integer
    // range.
    auto s = db.prepare(
        "SELECT 'héllo', '', CAST(x'610062' AS TEXT), 42, -7.25, NULL, x'00ff41', '12abc', 9223372036854775807, 1e300");
    ASSERT_TRUE(s.step());
    for (int col = 0; col < s.columns(); ++col) {
        SCOPED_TRACE(col);
        // The type is asked for first, because SQLite leaves it undefined once a value has been
        // converted.
        const bool null = sqlite3_column_type(s.handle(), col) == SQLITE_NULL;
        const auto number = null ? std::nullopt : std::optional<std::int64_t>(sqlite3_column_int64(s.handle(), col));
        const auto real = null ? std::nullopt : std::optional<double>(sqlite3_column_double(s.handle(), col));
        EXPECT_EQ(s.opt_i64(col), number);
        EXPECT_EQ(s.opt_real(col), real);
        // Asked as text last: a number asked for as text is converted in place.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), col));
        // The length comes from sqlite3_column_bytes after the text call, so a NUL inside the
        // value does not cut it short.
        const std::string text = p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), col))) : "";
        EXPECT_EQ(s.text_view(col), text);
        EXPECT_EQ(s.opt_text(col), null ? std::nullopt : std::optional<std::string>(text));
    }
    // These three are spelled out, so they hold even if both sides of the comparison above should
    // go wrong in the same way.
    EXPECT_EQ(s.text_view(2), std::string_view("a\0b", 3));
    EXPECT_EQ(s.text_view(3), "42");
    // The literal is split before A, since A is a hexadecimal digit and would otherwise be read as
    // part of the \xff escape.
    EXPECT_EQ(s.text_view(6), std::string_view("\0\xff" "A", 3));
}
