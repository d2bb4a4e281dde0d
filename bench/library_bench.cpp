// Library listing, full-text search, cue search, adding many items and importing a folder of
// local files, each compared with the sqlite3 command-line tool on the same file in the same
// run (goal: within 1.2x; adding and importing within 2x).
//
// Reading calls are compared twice: with the bare statements that produce the answer (the
// listing's count and page, the cue search's hits and the items shown), on which the goal is
// judged, and with the full list of statements the library runs for it (the tags of the page
// too). Both sides of a reading comparison take turns within one loop, on one CPU: a few
// library calls, then one sqlite3 process that stays open runs the same statements as many
// times. Adding compares `Library::add_many` with one sqlite3 script that inserts the same rows
// (item, tags, full-text row) in one transaction; importing compares
// `queue::Core::import_paths_max` on a folder of short audio files with one sqlite3 script that
// inserts the rows it stored.
//
// The library file is made once in $KLIPSO_BENCH_DIR (default: library-bench beside this
// program, in the build tree, never in the working folder) and reused.
// $KLIPSO_BENCH_ADD sets the number of items added and files imported per round (default
// 10000).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_setup.hpp"
#include "bench_support.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"

namespace {

constexpr int ITEMS = 100'000;
constexpr int CUES_PER_ITEM = 10;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
    const char* env = std::getenv("KLIPSO_BENCH_DIR");
    if (env && *env) return fs::absolute(env);
    return fs::read_symlink("/proc/self/exe").parent_path() / "library-bench";
}

fs::path db_path() { return bench_dir() / "library.sqlite"; }

// Pseudo-words from syllables, so that trigrams repeat the way real titles do.
std::vector<std::string> vocabulary() {
    static const char* syl[] = {"ka", "lo", "mi", "ten", "sa", "ru", "pon", "vel", "dra", "shi",
                                "qu", "ber", "nox", "ta", "zen", "mor", "li", "gra", "fu", "ne"};
    std::vector<std::string> words;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        int n = 2 + static_cast<int>(rng() % 2);
        for (int k = 0; k < n; ++k) w += syl[rng() % 20];
        words.push_back(w);
    }
    return words;
}

std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += words[rng() % words.size()];
    }
    return out;
}

void generate() {
    fs::create_directories(bench_dir());
    if (fs::exists(db_path())) {
        auto lib = library::Library::open(db_path());
        if (lib.count() == ITEMS) return;
    }
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    std::fprintf(stderr, "generating %d items and %d cues in %s ...\n", ITEMS, ITEMS * CUES_PER_ITEM,
                 db_path().c_str());
    auto lib = library::Library::open(db_path());
    auto words = vocabulary();
    std::mt19937 rng(42);
    library::with_db(lib, [&](library::Db& db) {
        db.exec("BEGIN");
        for (int c = 0; c < 40; ++c)
            db.prepare("INSERT INTO categories(name, sort, by, created_at) VALUES (?1, ?2, 'ai', 0)")
                .bind_all(words[c], c)
                .run();
        auto asset = db.prepare(
            "INSERT INTO assets(kind, title, description, site, path, format, width, height, duration, size, "
            "transcript, created_at, category_id, category_by) VALUES (?1, ?2, ?3, ?4, ?5, 'mp4', 1920, 1080, "
            "?6, ?7, ?8, ?9, ?10, 'ai')");
        auto tag = db.prepare("INSERT OR IGNORE INTO tags(asset_id, tag, by) VALUES (?1, ?2, ?3)");
        auto cue = db.prepare(
            "INSERT INTO cues(asset_id, lang, src, start_ms, end_ms, text) VALUES (?1, 'en', 'whisper', ?2, ?3, ?4)");
        static const char* kinds[] = {"video", "video", "video", "audio", "image", "page"};
        static const char* sites[] = {"YouTube", "bilibili", "Vimeo", "example.com", "TikTok"};
        for (int i = 1; i <= ITEMS; ++i) {
            asset.bind_all(kinds[rng() % 6], sentence(rng, words, 4), sentence(rng, words, 12), sites[rng() % 5],
                           fmt::format("/media/bench/{}.mp4", i), double(rng() % 3600), std::int64_t(rng() % 900'000'000),
                           i % 3 == 0 ? sentence(rng, words, 60) : std::string(), std::int64_t(1'700'000'000'000) + i * 1000,
                           i % 4 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(1 + rng() % 40))
                .run();
            asset.reset();
            for (int t = 0; t < 3; ++t) {
                tag.bind_all(i, words[rng() % 200], t == 2 ? "ai" : "user").run();
                tag.reset();
            }
            for (int k = 0; k < CUES_PER_ITEM; ++k) {
                cue.bind_all(i, k * 4000, k * 4000 + 3500, sentence(rng, words, 6)).run();
                cue.reset();
            }
        }
        db.exec(
            "INSERT INTO assets_fts(rowid, title, description, tags, site, transcript) "
            "SELECT a.id, a.title, a.description, "
            "trim(COALESCE((SELECT group_concat(tag, ' ') FROM tags WHERE asset_id = a.id), '') || ' ' || "
            "COALESCE((SELECT name FROM categories WHERE id = a.category_id), '') || ' ' || "
            "COALESCE((SELECT value FROM asset_cache WHERE asset_id = a.id AND key = 'ai_caption'), '')), "
            "a.site, a.transcript FROM assets a");
        db.exec("COMMIT");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.exec("ANALYZE");
    });
}

library::Library& lib() {
    static library::Library instance = [] {
        generate();
        return library::Library::open(db_path());
    }();
    return instance;
}

// The statements one library call runs, with its bound values written in.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The statements that read the tags of a whole page. Ids that lie close together (the newest
// items) are read as one stretch of the table that the index bounds: from its first row to the
// last tag of the range, where the library stops; ids spread out are looked up one by one.
std::string tag_read(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    const auto [lo, hi] = std::ranges::minmax(ids);
    if (static_cast<std::uint64_t>(hi - lo) < ids.size() * 3 / 2 + 1) {
        const auto [first, last] = library::with_db(lib(), [&](library::Db& db) {
            auto s = db.prepare("SELECT min(rowid), max(rowid) FROM tags WHERE asset_id BETWEEN ?1 AND ?2");
            s.bind_all(lo, hi);
            s.step();
            return std::pair{s.i64(0), s.i64(1)};
        });
        return fmt::format(
            "SELECT (SELECT count(*) FROM tags WHERE asset_id BETWEEN {0} AND {1}), min(rowid), max(rowid) FROM tags "
            "WHERE asset_id IN ((SELECT min(asset_id) FROM tags WHERE asset_id BETWEEN {0} AND {1}), "
            "(SELECT max(asset_id) FROM tags WHERE asset_id BETWEEN {0} AND {1}));\n"
            "SELECT asset_id, tag, by = 'ai' FROM tags WHERE rowid BETWEEN {2} AND {3};\n",
            lo, hi, first, last);
    }
    std::string list;
    for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return "SELECT asset_id, rowid, tag, by = 'ai' FROM tags WHERE asset_id IN (SELECT value FROM json_each('[" + list +
           "]'));\n";
}

std::string assets_read(const std::vector<std::int64_t>& ids) {
    std::string list;
    for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return "SELECT * FROM assets WHERE id IN (SELECT value FROM json_each('[" + list + "]'));\n";
}

struct Workload {
    std::string name;
    std::function<std::vector<std::int64_t>()> call;                   // runs the library call, answers the shown ids
    std::function<std::string(const std::vector<std::int64_t>&)> bare;  // the statements that make the answer
    std::function<std::string(const std::vector<std::int64_t>&)> full;  // every statement the call runs
};

std::string listing_sql(const std::string& filter) {
    return "SELECT count(*)" + filter + ";\nSELECT a.*" + filter + " ORDER BY a.created_at DESC LIMIT 200 OFFSET 0;\n";
}

// A listing as the library runs it: count, page and tags in one read transaction.
std::string listing_full(const std::string& filter, const std::vector<std::int64_t>& ids) {
    return "BEGIN;\n" + listing_sql(filter) + tag_read(ids) + "COMMIT;\n";
}

std::vector<Workload> workloads() {
    auto ids_of = [](const std::vector<library::Asset>& items) {
        std::vector<std::int64_t> out;
        for (auto& a : items) out.push_back(a.id);
        return out;
    };
    auto cue_word = vocabulary()[11];
    const std::string fts_filter = " FROM assets a WHERE a.id IN (SELECT rowid FROM assets_fts WHERE assets_fts "
                                   "MATCH " + quote("\"" + vocabulary()[5] + "\"") + ")";
    const std::string hits =
        "SELECT c.asset_id, c.start_ms, c.end_ms, c.text FROM cues c JOIN assets a ON a.id = c.asset_id "
        "WHERE c.id IN (SELECT rowid FROM cues_fts WHERE cues_fts MATCH " +
        quote("\"" + cue_word + "\"") + ") ORDER BY a.created_at DESC, c.asset_id, c.start_ms, c.src = 'translated' LIMIT 5000;\n";
    return {
        {"listing",
         [=] { return ids_of(lib().query({}).first); },
         [](const auto&) { return listing_sql(" FROM assets a"); },
         [](const auto& ids) { return listing_full(" FROM assets a", ids); }},
        {"full-text search",
         [=] {
             library::Query q;
             q.q = vocabulary()[5];
             return ids_of(lib().query(q).first);
         },
         [=](const auto&) { return listing_sql(fts_filter); },
         [=](const auto& ids) { return listing_full(fts_filter, ids); }},
        {"cue search",
         [=] {
             std::vector<std::int64_t> out;
             for (auto& g : lib().search_cues(cue_word, 3, 20).groups) out.push_back(g.asset.id);
             return out;
         },
         [=](const auto& ids) { return hits + assets_read(ids); },
         [=](const auto& ids) { return hits + assets_read(ids) + tag_read(ids); }},
    };
}

double run_cli(const fs::path& db, const fs::path& script) {
    auto start = Clock::now();
    auto command = fmt::format("sqlite3 -batch '{}' < '{}' > /dev/null", db.string(), script.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 failed: " + command);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One sqlite3 process on the library file that runs statements on request: their output goes
// to /dev/null and a marker line, flushed by closing its output, says they are done.
class CliSession {
public:
    explicit CliSession(const fs::path& db) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        send(".output /dev/null\n");
        (void)run("");
    }
    ~CliSession() {
        ::close(to_);
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    CliSession(const CliSession&) = delete;
    CliSession& operator=(const CliSession&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Seconds from sending the statements to reading the marker after them.
    double run(const std::string& statements) {
        static const std::string MARK = "klipso-bench-end";
        auto start = Clock::now();
        send(statements + "\n.output /dev/stdout\nSELECT '" + MARK + "';\n.output /dev/null\n");
        std::string got;
        char buf[256];
        while (got.find(MARK + "\n") == std::string::npos) {
            auto n = ::read(from_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("sqlite3 ended");
            got.append(buf, static_cast<std::size_t>(n));
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    void send(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            auto n = ::write(to_, text.data() + at, text.size() - at);
            if (n <= 0) throw std::runtime_error("sqlite3 write");
            at += static_cast<std::size_t>(n);
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Both sides of a reading comparison, timed in alternation within one loop on one CPU: a turn
// of ours (CALLS library calls), a turn of sqlite3 running the same statements CALLS times, and
// a turn of sqlite3 running nothing (the round trip, taken off), until a round has gone on for
// about ROUND_SECONDS. A round's figure for each side is the median of its turns, so that a
// turn cut into by another program on the machine counts no more than the other turns; the
// round trip taken off is the median of the empty turns. `ours` runs the loop and keeps
// sqlite3's figure for `theirs`.
struct Paired {
    static constexpr double ROUND_SECONDS = 0.6;
    const Workload* w;
    bool full;
    std::shared_ptr<bench::OneCpu> cpu;
    std::shared_ptr<CliSession> cli;
    int calls = 0;
    std::string script;
    double theirs_figure = -1;

    double ours() {
        if (!cli) {
            cpu = std::make_shared<bench::OneCpu>();
            cli = std::make_shared<CliSession>(db_path());
            cpu->pin(cli->pid());
            auto ids = w->call();
            auto one = full ? w->full(ids) : w->bare(ids);
            // As many calls a turn as take about 10 ms, so that the round trip is small beside them.
            double once = bench::seconds_per_call([&] { bench::keep(w->call()); }, 0.05);
            calls = std::clamp(static_cast<int>(0.01 / once), 1, 1000);
            script.clear();
            for (int i = 0; i < calls; ++i) script += one;
        }
        cpu->pin(0);
        std::vector<double> mine, theirs, empty;
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < ROUND_SECONDS || mine.size() < 5) {
            mine.push_back(bench::seconds([&] {
                for (int i = 0; i < calls; ++i) bench::keep(w->call());
            }));
            theirs.push_back(cli->run(script));
            empty.push_back(cli->run(""));
        }
        cpu->release();
        theirs_figure = std::max(bench::median(theirs) - bench::median(empty), 0.0) / calls;
        return bench::median(mine) / calls;
    }
    double theirs() const { return theirs_figure; }
};

// ---- adding many items ----

int add_count() {
    const char* env = std::getenv("KLIPSO_BENCH_ADD");
    return env && *env ? std::max(1, std::atoi(env)) : 10'000;
}

const std::vector<library::NewAsset>& new_items() {
    static const auto items = [] {
        auto words = vocabulary();
        std::mt19937 rng(11);
        static const char* kinds[] = {"video", "video", "video", "audio", "image", "page"};
        static const char* sites[] = {"YouTube", "bilibili", "Vimeo", "example.com", "TikTok"};
        std::vector<library::NewAsset> out;
        for (int i = 1, n = add_count(); i <= n; ++i) {
            library::NewAsset a;
            a.kind = kinds[rng() % 6];
            a.title = sentence(rng, words, 4);
            a.description = sentence(rng, words, 12);
            a.source_url = fmt::format("https://example.test/watch/{}", i);
            a.site = sites[rng() % 5];
            a.path = fmt::format("/media/import/{}.mp4", i);
            a.format = "MP4";
            a.width = 1920;
            a.height = 1080;
            a.duration = double(rng() % 3600);
            a.size = rng() % 900'000'000;
            for (int t = 0; t < 3; ++t) a.tags.push_back(words[rng() % 200]);
            out.push_back(std::move(a));
        }
        return out;
    }();
    return items;
}

// A new, empty library file (schema only) at `path`.
fs::path fresh_library(const std::string& name) {
    auto path = bench_dir() / name;
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    (void)library::Library::open(path);
    return path;
}

double add_ours() {
    auto path = fresh_library("add-ours.sqlite");
    auto lib = library::Library::open(path);
    return bench::seconds([&] {
        auto added = lib.add_many(new_items());
        for (const auto& a : added)
            if (!a.id) throw std::runtime_error("add_many failed: " + a.error);
    });
}

// The same rows (item, tags, full-text row) as one sqlite3 script in one transaction.
double add_cli() {
    static const fs::path script = [] {
        auto path = bench_dir() / "add.sql";
        std::ofstream out(path);
        out << "BEGIN IMMEDIATE;\n";
        std::int64_t id = 0;
        const auto now = 1'700'000'000'000LL;
        for (const auto& a : new_items()) {
            ++id;
            out << fmt::format(
                "INSERT INTO assets(id,kind,title,description,source_url,page_url,site,uploader,path,format,width,"
                "height,duration,size,thumb,parent_id,created_at,live,clip) VALUES ({},{},{},{},{},'',{},'',{},{},{},{},"
                "{},{},NULL,NULL,{},0,0);\n",
                id, quote(a.kind), quote(a.title), quote(a.description), quote(a.source_url), quote(a.site),
                quote(a.path.string()), quote(a.format), *a.width, *a.height, *a.duration, a.size, now);
            std::string tags;
            for (const auto& t : a.tags) {
                out << fmt::format("INSERT OR IGNORE INTO tags(asset_id, tag) VALUES ({}, {});\n", id, quote(t));
                tags += (tags.empty() ? "" : " ") + t;
            }
            out << fmt::format(
                "INSERT INTO assets_fts(rowid, title, description, tags, site, transcript) VALUES ({},{},{},{},{},'');\n",
                id, quote(a.title), quote(a.description), quote(tags), quote(a.site));
        }
        out << "COMMIT;\n";
        return path;
    }();
    auto path = fresh_library("add-cli.sqlite");
    return run_cli(path, script);
}

// ---- importing local files ----

// A folder of add_count() short audio files, made once with ffmpeg: files the MP4 reader
// answers for and that need no thumbnail, so the import's own work is what is timed.
fs::path import_folder() {
    static const fs::path folder = [] {
        auto dir = bench_dir() / fmt::format("import-{}", add_count());
        auto one = bench_dir() / "one.m4a";
        if (!fs::exists(one)) {
            auto command = fmt::format("ffmpeg -v error -y -f lavfi -i sine=d=1 -c:a aac '{}'", one.string());
            if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
        }
        std::error_code ec;
        if (!fs::exists(dir / fmt::format("{:05}.m4a", add_count() - 1))) {
            fs::create_directories(dir);
            for (int i = 0; i < add_count(); ++i)
                fs::copy_file(one, dir / fmt::format("{:05}.m4a", i), fs::copy_options::overwrite_existing);
        }
        return dir;
    }();
    return folder;
}

fs::path import_root() { return bench_dir() / "import-core"; }

// The product's import of a dropped folder into a new, empty library.
double import_ours() {
    fs::remove_all(import_root());
    queue::Options o;
    o.paths = config::Paths::portable(import_root());
    o.scheduler = false;
    o.sweep_leftovers = false;
    o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    auto core = queue::Core::open(std::move(o));
    queue::ImportReport report;
    auto took = bench::seconds([&] {
        report = core.import_paths_max({import_folder()}, static_cast<std::size_t>(add_count()), {});
    });
    core.shutdown();
    if (report.added.size() != static_cast<std::size_t>(add_count()))
        throw std::runtime_error(fmt::format("imported {} of {}", report.added.size(), add_count()));
    return took;
}

// The rows that import stored (item and full-text row), as one sqlite3 script in one
// transaction, run on a new library file.
double import_cli() {
    static const fs::path script = [] {
        auto path = bench_dir() / "import.sql";
        std::ofstream out(path);
        out << "BEGIN IMMEDIATE;\n";
        auto lib = library::Library::open(config::Paths::portable(import_root()).db());
        library::with_db(lib, [&](library::Db& db) {
            auto rows = db.prepare(
                "SELECT id, kind, title, site, path, format, duration, size, created_at FROM assets ORDER BY id");
            while (rows.step())
                out << fmt::format(
                    "INSERT INTO assets(id,kind,title,description,source_url,page_url,site,uploader,path,format,width,"
                    "height,duration,size,thumb,parent_id,created_at,live,clip) VALUES ({},{},{},'','','',{},'',{},{},"
                    "NULL,NULL,{},{},NULL,NULL,{},0,0);\n",
                    rows.i64(0), quote(rows.text(1)), quote(rows.text(2)), quote(rows.text(3)), quote(rows.text(4)),
                    quote(rows.text(5)), rows.real(6), rows.i64(7), rows.i64(8));
            auto fts = db.prepare("SELECT rowid, title, description, tags, site FROM assets_fts ORDER BY rowid");
            while (fts.step())
                out << fmt::format(
                    "INSERT INTO assets_fts(rowid, title, description, tags, site, transcript) VALUES "
                    "({},{},{},{},{},'');\n",
                    fts.i64(0), quote(fts.text(1)), quote(fts.text(2)), quote(fts.text(3)), quote(fts.text(4)));
        });
        out << "COMMIT;\n";
        return path;
    }();
    return run_cli(fresh_library("import-cli.sqlite"), script);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    if (options.filter.empty() || std::string("listing full-text search cue search").find(options.filter) != std::string::npos)
        (void)lib();
    static const auto loads = workloads();
    std::vector<bench::Comparison> comparisons;
    for (const auto& w : loads) {
        for (bool full : {false, true}) {
            auto pair = std::make_shared<Paired>(Paired{.w = &w, .full = full});
            comparisons.push_back({.name = w.name + (full ? ", against the full statement list" : ", against the bare statements"),
                                   .ours = "klipso library",
                                   .theirs = "sqlite3 command-line tool",
                                   .run_ours = [pair] { return pair->ours(); },
                                   .run_theirs = [pair] { return pair->theirs(); },
                                   .goal = full ? "" : "<= 1.2x"});
        }
    }
    comparisons.push_back({.name = fmt::format("adding {} items", add_count()),
                           .ours = "klipso Library::add_many",
                           .theirs = "sqlite3, one-transaction script",
                           .run_ours = add_ours,
                           .run_theirs = add_cli,
                           .goal = "<= 2x"});
    comparisons.push_back({.name = fmt::format("importing {} local files", add_count()),
                           .ours = "klipso import of the folder",
                           .theirs = "sqlite3, one-transaction script",
                           .run_ours = import_ours,
                           .run_theirs = import_cli,
                           .goal = "<= 2x"});
    std::printf("goals are judged on the comparisons against the bare statements, on adding and on importing\n"
                "both sides of a reading comparison take turns on one CPU; a round's figure is the median of its turns\n");
    bench::run(options, comparisons);
    // What the listing spends on telling whether each item's file is still there (one stat per
    // item shown, which no statement can do).
    if (options.filter.empty() || std::string("listing").find(options.filter) != std::string::npos) {
        auto page = lib().query({}).first;
        std::vector<double> checks;
        for (int i = 0; i < options.rounds; ++i)
            checks.push_back(bench::seconds_per_call([&] {
                for (const auto& a : page) {
                    std::error_code ec;
                    bench::keep(fs::exists(a.path, ec));
                }
            }));
        std::printf("file checks of one listed page (%zu items): median %.3f ms\n", page.size(),
                    bench::median(checks) * 1e3);
        // Whether a cheaper form of the same check exists: the page's files made real in one
        // folder, looked up by their whole path and by name relative to the open folder.
        const fs::path folder = bench_dir() / "page-files";
        fs::create_directories(folder);
        std::vector<std::string> names, paths;
        for (const auto& a : page) {
            names.push_back(fs::path(a.path).filename().string());
            paths.push_back((folder / names.back()).string());
            std::ofstream(paths.back()).put('x');
        }
        std::vector<double> whole, relative;
        for (int i = 0; i < options.rounds; ++i) {
            whole.push_back(bench::seconds_per_call([&] {
                struct stat st{};
                for (const auto& p : paths) bench::keep(::stat(p.c_str(), &st));
            }));
            relative.push_back(bench::seconds_per_call([&] {
                struct stat st{};
                const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                for (const auto& n : names) bench::keep(::fstatat(dir, n.c_str(), &st, 0));
                ::close(dir);
            }));
        }
        std::printf("checks of %zu existing files: whole path %.3f ms, by name in the open folder %.3f ms\n",
                    paths.size(), bench::median(whole) * 1e3, bench::median(relative) * 1e3);
    }
    return 0;
}
