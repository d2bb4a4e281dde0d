// Library listing, full-text search and cue search on a generated library of 100,000 items
// and 1,000,000 cues, each compared with the sqlite3 command-line tool running the same
// statements on the same file (goal: within 1.2x).
//
// The library file is made once in $KLIPSO_BENCH_DIR (default ./library-bench) and reused.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include <sys/wait.h>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/store/library.hpp"

namespace {

constexpr int ITEMS = 100'000;
constexpr int CUES_PER_ITEM = 10;
constexpr int CLI_REPEAT = 20;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
    const char* env = std::getenv("KLIPSO_BENCH_DIR");
    return fs::absolute(env && *env ? env : "library-bench");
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
    lib.with_db([&](library::Db& db) {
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

std::string tag_reads(const std::vector<std::int64_t>& ids) {
    std::string sql;
    for (auto id : ids)
        sql += fmt::format(
            "SELECT tag FROM tags WHERE asset_id = {0} ORDER BY rowid;\n"
            "SELECT tag FROM tags WHERE asset_id = {0} AND by = 'ai' ORDER BY rowid;\n",
            id);
    return sql;
}

struct Workload {
    std::string name;
    std::function<std::vector<std::int64_t>()> call;           // runs the library call, answers the shown ids
    std::function<std::string(const std::vector<std::int64_t>&)> sql;  // the same statements for the CLI
};

std::string listing_sql(const std::string& filter, const std::vector<std::int64_t>& ids) {
    return "SELECT count(*)" + filter + ";\nSELECT a.*" + filter + " ORDER BY a.created_at DESC LIMIT 200 OFFSET 0;\n" +
           tag_reads(ids);
}

std::vector<Workload> workloads() {
    auto ids_of = [](const std::vector<library::Asset>& items) {
        std::vector<std::int64_t> out;
        for (auto& a : items) out.push_back(a.id);
        return out;
    };
    auto cue_word = vocabulary()[11];
    return {
        {"listing",
         [=] { return ids_of(lib().query({}).first); },
         [](const auto& ids) { return listing_sql(" FROM assets a WHERE 1=1", ids); }},
        {"full-text search",
         [=] {
             library::Query q;
             q.q = vocabulary()[5];
             return ids_of(lib().query(q).first);
         },
         [](const auto& ids) {
             return listing_sql(" FROM assets a WHERE 1=1 AND a.id IN (SELECT rowid FROM assets_fts WHERE assets_fts "
                                "MATCH " + quote("\"" + vocabulary()[5] + "\"") + ")",
                                ids);
         }},
        {"cue search",
         [=] {
             std::vector<std::int64_t> out;
             for (auto& g : lib().search_cues(cue_word, 3, 20).groups) out.push_back(g.asset.id);
             return out;
         },
         [=](const auto& ids) {
             std::string sql =
                 "SELECT c.asset_id, c.start_ms, c.end_ms, c.text FROM cues c JOIN assets a ON a.id = c.asset_id "
                 "WHERE c.id IN (SELECT rowid FROM cues_fts WHERE cues_fts MATCH " +
                 quote("\"" + cue_word + "\"") +
                 ") ORDER BY a.created_at DESC, c.asset_id, c.start_ms, c.src = 'translated' LIMIT 5000;\n";
             for (auto id : ids) sql += fmt::format("SELECT * FROM assets WHERE id = {};\n", id);
             return sql + tag_reads(ids);
         }},
    };
}

double run_cli(const fs::path& script) {
    auto start = Clock::now();
    auto command = fmt::format("sqlite3 -batch '{}' < '{}' > /dev/null", db_path().string(), script.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 failed: " + command);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A round of the CLI: the statements run CLI_REPEAT times in one sqlite3 process, less the
// tool's own start-up measured with an empty script, per run.
bench::Round cli_side(const Workload& w) {
    return [&w, written = false]() mutable {
        std::string file = w.name;
        std::replace(file.begin(), file.end(), ' ', '-');
        auto path = bench_dir() / (file + ".sql"), empty = bench_dir() / "empty.sql";
        if (!written) {
            auto one = w.sql(w.call());
            std::ofstream out(path);
            out << ".output /dev/null\n";
            for (int i = 0; i < CLI_REPEAT; ++i) out << one;
            std::ofstream(empty) << ".output /dev/null\nSELECT 1;\n";
            written = true;
        }
        double base = run_cli(empty);
        double full = run_cli(path);
        return std::max(full - base, 0.0) / CLI_REPEAT;
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    (void)lib();
    static const auto loads = workloads();
    std::vector<bench::Comparison> comparisons;
    for (const auto& w : loads)
        comparisons.push_back({.name = w.name,
                               .ours = "klipso library",
                               .theirs = "sqlite3 command-line tool",
                               .run_ours = [&w] { return bench::seconds_per_call([&] { bench::keep(w.call()); }); },
                               .run_theirs = cli_side(w),
                               .goal = "<= 1.2x"});
    bench::run(options, comparisons);
    return 0;
}
