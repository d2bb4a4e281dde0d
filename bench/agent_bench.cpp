// One AI tool call's own cost around an arm that does nothing (it refuses a blank link at once):
// re-reading the settings, the gates, the call log's two writes with its 500-row window, and
// the two "agent_call" events. Compared with the bare SQLite statements that write the same
// row (insert, prune, update) on the same library file in the same run.
// Goal: under 2 ms a call, and within 3x of the bare statements.
//
// The convert tool on a container change (a 30-second 1080p H.264/AAC MP4 to MOV) through the
// same entry: the call, its task, the stream copy and the filing of the result in the library,
// against a bare "ffmpeg -c copy" plus one ffprobe of the same file. Goal: within 1.2x. The
// input is a library item, as the assistant names media it found with library_query; its
// thumbnail shows the copy's frame and is reused. A second comparison touches the input first,
// so its thumbnail no longer counts and the frame is decoded again during the copy.
//
// The library file is made in a new folder under the working folder. On a disk, both sides
// wait for its sync at each of the three commits; run it from a folder on tmpfs (/dev/shm) to
// see the call's own cost.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/ai/agent.hpp"
#include "core/base/util.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"

namespace {

namespace fs = std::filesystem;

class Raw {
public:
    explicit Raw(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the library file");
        sqlite3_busy_timeout(db_, 5000);
        prepare(insert_, "INSERT INTO agent_calls(at, client, tool, args, status) VALUES (?1, ?2, ?3, ?4, 'run')");
        prepare(prune_, "DELETE FROM agent_calls WHERE id <= ?1 - 500");
        prepare(update_, "UPDATE agent_calls SET status = ?2, result = ?3, ms = ?4 WHERE id = ?1");
    }
    ~Raw() {
        for (auto* s : {insert_, prune_, update_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void call() {
        sqlite3_bind_int64(insert_, 1, util::now_ms());
        sqlite3_bind_text(insert_, 2, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, "klipso.download", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 4, R"({"url":" "})", -1, SQLITE_STATIC);
        step(insert_);
        auto id = sqlite3_last_insert_rowid(db_);
        sqlite3_bind_int64(prune_, 1, id);
        step(prune_);
        sqlite3_bind_int64(update_, 1, id);
        sqlite3_bind_text(update_, 2, "err", -1, SQLITE_STATIC);
        sqlite3_bind_text(update_, 3, R"({"error":"FAILED","message":"需要 url"})", -1, SQLITE_STATIC);
        sqlite3_bind_int64(update_, 4, 0);
        step(update_);
    }

private:
    void prepare(sqlite3_stmt*& stmt, const char* sql) {
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    static void step(sqlite3_stmt* stmt) {
        if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("statement failed");
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *prune_ = nullptr, *update_ = nullptr;
};

void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A folder emptied for one round.
fs::path fresh(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    std::string tmpl = (fs::current_path() / "agent-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    int status = 0;
    {
        queue::Options o;
        o.paths = config::Paths::portable(dir);
        o.scheduler = false;
        o.sweep_leftovers = false;
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
        auto core = queue::Core::open(std::move(o));
        auto receiver = core.subscribe();  // the events have a reader, as in the application
        const json::Value args = {{"url", " "}};
        Raw raw(core.paths().db());
        // Fill the window first, so every call also prunes a row.
        for (int i = 0; i < 600; ++i) raw.call();

        auto ours = [&] {
            try {
                (void)agent::call(core, "bench", "download", args);
            } catch (const std::exception&) {
            }
            while (receiver.try_recv()) {
            }
        };
        bench::run(options, {{.name = "one tool call around an empty arm",
                              .ours = "agent::call",
                              .theirs = "sqlite3 insert+prune+update",
                              .run_ours = [&] { return bench::seconds_per_call(ours); },
                              .run_theirs = [&] { return bench::seconds_per_call([&] { raw.call(); }); },
                              .goal = "<= 3x, ours < 2 ms"}});

        auto s = core.settings();
        s.hw_encode = false;
        core.set_settings(s);
        const auto video = dir / "hd.mp4";
        sh("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=30 -f lavfi -i "
           "sine=d=30 -c:v libx264 -preset ultrafast -b:v 8M -pix_fmt yuv420p -c:a aac -shortest '" +
           video.string() + "'");
        const auto source = core.import_file(video);
        auto convert_with = [&](bool touched) {
            auto out = fresh(dir / "convert");
            // Every round starts from the same library: the source item alone.
            for (const auto& item : core.library().query({}).first)
                if (item.id != source) core.library().remove(item.id);
            if (touched) fs::last_write_time(video, fs::file_time_type::clock::now());
            return bench::seconds([&] {
                (void)agent::call(core, "bench", "convert",
                                  {{"asset_id", source}, {"format", "MOV"}, {"output_dir", out.string()}});
            });
        };
        auto convert_bare = [&] {
            auto out = fresh(dir / "convert-bare");
            return bench::seconds([&] {
                sh("ffprobe -v error -print_format json -show_format -show_streams '" + video.string() +
                   "' > /dev/null");
                sh("ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + video.string() +
                   "' -c copy -movflags +faststart '" + (out / "o.mov").string() + "'");
            });
        };
        bench::run(options, {{.name = "convert tool, container change",
                              .ours = "agent::call convert",
                              .theirs = "ffmpeg -c copy + ffprobe",
                              .run_ours = [&] { return convert_with(false); },
                              .run_theirs = convert_bare,
                              .goal = "<= 1.2x"},
                             {.name = "convert tool, container change, thumbnail decoded again",
                              .ours = "agent::call convert",
                              .theirs = "ffmpeg -c copy + ffprobe",
                              .run_ours = [&] { return convert_with(true); },
                              .run_theirs = convert_bare,
                              .goal = "<= 1.2x"}});
        core.shutdown();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
