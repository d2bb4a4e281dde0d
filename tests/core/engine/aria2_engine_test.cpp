#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/base/text.hpp"
#include "core/engine/aria2.hpp"
#include "core/platform/files.hpp"
#include "support/engine_support.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace aria2 = engine::aria2;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

struct Aria2Rig {
    TempDir root, save, data;
    std::string body = random_bytes(8'000'000);
    std::unique_ptr<TestServer> server;
    std::shared_ptr<engine_test::MemoryJob> job;
    std::stop_source cancel;
    engine::Ctx ctx;
    explicit Aria2Rig(model::Job j = {}) {
        std::ofstream(root / "f.bin", std::ios::binary) << body;
        server = std::make_unique<TestServer>(root.path());
        job = std::make_shared<engine_test::MemoryJob>(std::move(j));
        ctx = make_ctx(job, data.path());
        ctx.cancel = cancel.get_token();
    }
    [[nodiscard]] std::vector<json::Value> requests(std::string_view needle) const { return requests_with(*server, needle); }
};

// Watches, while it lives, for a listening socket (TCP or UDP) of an aria2c that this test
// program started, as `ss -ltnup` lists them.
class ListenWatch {
public:
    ListenWatch()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  auto ran = testing_support::run({"ss", "-ltnupH"});
                  std::istringstream in(ran.out);
                  for (std::string line; std::getline(in, line);)
                      if (line.find("\"aria2c\"") != std::string::npos && ours(line)) {
                          std::lock_guard lock(m_);
                          seen_.push_back(line);
                      }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    [[nodiscard]] std::vector<std::string> seen() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    // Whether the line's process descends from this one.
    static bool ours(const std::string& line) {
        auto at = line.find("pid=");
        if (at == std::string::npos) return false;
        long pid = std::strtol(line.c_str() + at + 4, nullptr, 10);
        for (int depth = 0; pid > 1 && depth < 16; ++depth) {
            if (pid == ::getpid()) return true;
            auto all = testing_support::read_text("/proc/" + std::to_string(pid) + "/stat");
            auto close = all.rfind(')');
            if (close == std::string::npos) return false;
            std::istringstream rest(all.substr(close + 2));
            std::string state;
            rest >> state >> pid;
        }
        return false;
    }
    std::mutex m_;
    std::vector<std::string> seen_;
    std::jthread thread_;
};

}  // namespace

TEST(Aria2Engine, ArgumentsClampConnectionsAndHonourTheUserAgent) {
    auto a = aria2::args("/save", "f.mp4", 0, {}, std::nullopt);
    EXPECT_EQ(a[0], "--max-connection-per-server=1");
    EXPECT_EQ(a[1], "--split=1");
    EXPECT_EQ(std::ranges::count(a, "--user-agent=" + std::string(aria2::BUILTIN_USER_AGENT)), 1);
    auto b = aria2::args("/save", "f.mp4", 32, {{"Referer", "https://x/"}, {"uSer-Agent", "Mine"}},
                         std::vector<std::string>{"--lowest-speed-limit=1K", "-o", "other.mp4"});
    EXPECT_EQ(b[0], "--max-connection-per-server=16");
    EXPECT_TRUE(std::ranges::none_of(b, [](const auto& s) { return s.starts_with("--user-agent="); }));
    // aria2c takes an option's last word: the reserved file and the refusal to follow torrents,
    // metalinks and peers come after the raw arguments, which cannot undo them.
    auto raw = std::ranges::find(b, "--lowest-speed-limit=1K");
    ASSERT_NE(raw, b.end());
    EXPECT_EQ(*(raw - 2), "--header=Referer: https://x/");
    EXPECT_EQ(*(raw - 1), "--header=uSer-Agent: Mine");
    for (const char* fixed : {"--dir=/save", "--out=f.mp4", "--allow-overwrite=false", "--auto-file-renaming=false",
                              "--follow-torrent=false", "--follow-metalink=false", "--enable-dht=false",
                              "--enable-dht6=false"}) {
        auto at = std::ranges::find(b, fixed);
        EXPECT_TRUE(at != b.end() && at > raw + 2) << fixed;
    }
}

TEST(Aria2Engine, ReadoutLines) {
    auto r = aria2::parse_readout("[#2089b0 10MiB/100MiB(10%) CN:8 DL:2.5MiB]");
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->done_bytes / 1e6, 10.48576);
    EXPECT_DOUBLE_EQ(*r->total_bytes / 1e6, 104.8576);
    EXPECT_DOUBLE_EQ(r->rate / 1e6, 2.62144);
    EXPECT_EQ(r->connections, 8u);
    auto live = aria2::parse_readout("[#a1 300KiB CN:1 DL:0B]");
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->total_bytes);
    EXPECT_EQ(live->rate, 0);
    EXPECT_FALSE(aria2::parse_readout("[#a1 300KiB CN:x DL:0B]"));
    EXPECT_FALSE(aria2::parse_readout("Download complete: /x"));
}

TEST(Aria2Engine, ServerFileNamesStayInTheFolder) {
    for (const auto* bad : {"", ".", "..", "../../etc/passwd", "a/b.mp4"}) {
        auto name = aria2::safe_file(bad);
        EXPECT_EQ(fs::path(name).filename().string(), name) << bad;
        EXPECT_NE(name, "..");
        EXPECT_NE(name, ".");
        EXPECT_FALSE(name.empty());
    }
    errors::Failure f;
    f.raw = "errorCode=22 ... status=403";
    EXPECT_TRUE(aria2::parallel_refused(f));
    f.raw = "status=404";
    EXPECT_FALSE(aria2::parallel_refused(f));
}

TEST(Aria2EngineE2E, SixteenConnectionsWithProgressAndChecksum) {
    Aria2Rig rig;
    // 16 connections of 250 kB/s: about two seconds, long enough for aria2c's readouts.
    auto out = aria2::download(rig.ctx, rig.server->url("/rate/250/f.bin"), rig.save.path(), "f.bin", false);
    EXPECT_FALSE(out.final_form);
    EXPECT_EQ(out.path, rig.save / "f.bin");
    EXPECT_EQ(read_all(out.path), rig.body);
    EXPECT_GE(rig.requests("/rate/250/f.bin").size(), 8u);  // one connection per 1 MB piece
    auto job = rig.job->snapshot();
    EXPECT_EQ(job.path, out.path);
    EXPECT_GE(rig.job->persisted(), 1);
    EXPECT_GT(job.got, 0);
    EXPECT_NEAR(job.size, 8.0, 0.1);  // the readout's total ("7.6MiB")

    // A second run of the finished file without its control file takes a new name.
    auto again = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "f.bin", true);
    EXPECT_NE(again.path, out.path);
    EXPECT_EQ(read_all(again.path), rig.body);
}

// aria2c's own write cache only copies each block once more on its way to the page cache: a
// download is written straight through, unless the user's raw arguments set a cache.
TEST(Aria2EngineE2E, WritesStraightThroughUnlessTheUserSetsACache) {
    for (const bool own_cache : {false, true}) {
        SCOPED_TRACE(own_cache);
        model::Job j;
        if (own_cache) j.req.raw_args = std::vector<std::string>{"--disk-cache=32M"};
        Aria2Rig rig(j);
        TempDir log;
        testing_support::ScopedEnv noted("FAKE_TOOL_LOG", (log / "args").c_str());
        rig.ctx.tools.overrides.emplace_back("aria2c", testing_support::fake_tool("aria2c-noted"));
        auto out = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "f.bin", false);
        EXPECT_EQ(read_all(out.path), rig.body);
        std::vector<std::string> caches;
        std::istringstream in(read_all(log / "args"));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("--disk-cache")) caches.push_back(line);
        EXPECT_EQ(caches, own_cache ? std::vector<std::string>{"--disk-cache=32M"}
                                    : std::vector<std::string>{"--disk-cache=0"});
    }
}

TEST(Aria2EngineE2E, RefusedParallelRangesRetryWithOneConnection) {
    Aria2Rig rig;
    // aria2c 1.36 finishes on its first connection when the others are refused, so the stand-in
    // shows the refusal that newer servers and versions end in.
    rig.ctx.tools.overrides.emplace_back("aria2c", testing_support::support_dir() / "fake/aria2c-parallel-refused");
    auto out = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "f.bin", false);
    EXPECT_EQ(read_all(out.path), rig.body);
    int warnings = 0;
    for (const auto& l : rig.job->snapshot().log)
        if (l.level == "warn" && l.text == "网站不让同时开多个连接下载，改成一个连接接着下") ++warnings;
    EXPECT_EQ(warnings, 1);

    // With one connection asked for there is nothing to fall back from.
    rig.ctx.settings.threads = 1;
    auto single = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "g.bin", false);
    EXPECT_EQ(read_all(single.path), rig.body);
    EXPECT_EQ(std::ranges::count_if(rig.job->snapshot().log, [](const auto& l) { return l.level == "warn"; }), 1);
}

TEST(Aria2EngineE2E, WithoutAria2cTheOwnClientDownloads) {
    Aria2Rig rig;
    rig.ctx.tools = rig.ctx.tools.with_runner(std::make_shared<Without>(tools::Tool::Aria2c));
    auto out = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "../f.bin", false);
    EXPECT_EQ(out.path.parent_path(), rig.save.path());
    EXPECT_EQ(read_all(out.path), rig.body);
}

namespace {

// A live job recording the loopback radio until it holds some 40 kB, then stopped; answers
// the engine's output and when the stop came.
std::pair<engine::Output, std::chrono::steady_clock::time_point> record_radio(Aria2Rig& rig, aria2::RunLimits limits,
                                                                               const std::string& raw_name = "radio.mp3") {
    ff({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "libmp3lame", (rig.root / "radio.mp3").string()});
    auto raw = rig.save / raw_name;
    std::chrono::steady_clock::time_point stopped_at;
    std::jthread stopper([&] {
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            if (fs::file_size(raw, ec) > 40000 && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stopped_at = std::chrono::steady_clock::now();
        rig.cancel.request_stop();
    });
    auto out = aria2::download(rig.ctx, rig.server->url("/icy/radio.mp3"), rig.save.path(), "radio.mp3", false, {},
                               limits);
    stopper.join();
    return {out, stopped_at};
}

model::Job live_job() {
    model::Job j;
    j.live = true;
    j.rec = model::Rec{};
    return j;
}

// The recording was tidied into a playable file and the job shows the stop.
void expect_tidied(const Aria2Rig& rig, const engine::Output& out) {
    auto raw = rig.save / "radio.mp3";
    EXPECT_TRUE(out.final_form);
    EXPECT_TRUE(fs::exists(out.path));
    EXPECT_FALSE(fs::exists(raw.string() + ".aria2"));
    EXPECT_FALSE(fs::exists(rig.save / ".klipso-tmp"));
    auto snap = rig.job->snapshot();
    ASSERT_TRUE(snap.rec);
    EXPECT_TRUE(snap.rec->stopping);
    EXPECT_EQ(snap.rec->raw, raw);
    auto dur = testing_support::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     out.path.string()});
    EXPECT_GT(std::stod(dur.out.empty() ? "0" : dur.out), 0.5);
}

}  // namespace

TEST(Aria2EngineE2E, IcyStreamIsRecordedUntilStoppedAndTidied) {
    Aria2Rig rig(live_job());
    auto [out, stopped_at] =
        record_radio(rig, {.grace = std::chrono::milliseconds(15000), .reap = std::chrono::milliseconds(15000)});
    // aria2c ends on the signal, well within its grace.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(14));
    expect_tidied(rig, out);
}

TEST(Aria2EngineE2E, Aria2cIgnoringTheStopIsKilledAfterTheGraceAndTidied) {
    Aria2Rig rig(live_job());
    TempDir pid_dir;
    testing_support::ScopedEnv pid_file("KLIPSO_FAKE_PID_FILE", (pid_dir / "pid").c_str());
    rig.ctx.tools.overrides.emplace_back("aria2c", testing_support::support_dir() / "fake/aria2c-ignores-int");
    const auto grace = std::chrono::milliseconds(1500);
    auto [out, stopped_at] = record_radio(rig, {.grace = grace, .reap = std::chrono::milliseconds(5000)});
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, grace);
    auto pid = std::stoi(read_all(pid_dir / "pid"));
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
    expect_tidied(rig, out);
}

// A recording killed mid-way cannot be fetched again: the next recording of the stream takes
// another name and leaves the killed one's file as it was.
TEST(Aria2EngineE2E, AKilledRecordingIsKeptByTheNextOne) {
    Aria2Rig rig(live_job());
    write_file(rig.save / "radio.mp3", "what the killed recording got");
    write_file(rig.save / "radio.mp3.aria2", "its control file");
    auto [out, stopped_at] = record_radio(rig, {}, "radio (2).mp3");
    EXPECT_TRUE(out.final_form);
    EXPECT_EQ(read_all(rig.save / "radio.mp3"), "what the killed recording got");
    EXPECT_EQ(rig.job->snapshot().rec->raw, rig.save / "radio (2).mp3");
}

// A hostile server answers a direct link with a torrent or a metalink that names a file of its
// own: aria2c saves the answer as the job's one reserved file and follows nothing, so no peer
// port or DHT socket is opened and no other file appears in the save folder.
TEST(Aria2EngineE2E, TorrentAndMetalinkAnswersAreSavedAsPlainFiles) {
    struct Case {
        const char* type;
        const char* file;
        std::string body;
    };
    const Case cases[] = {
        {"application%2Fx-bittorrent", "a.torrent",
         "d8:announce20:http://127.0.0.1:9/a4:infod6:lengthi5e4:name8:evil.txt12:piece lengthi16384e6:pieces20:" +
             std::string(20, 'x') + "ee"},
        {"application%2Fmetalink4%2Bxml", "a.meta4",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
         "<file name=\"evil.bin\"><url>http://127.0.0.1:9/f.bin</url></file></metalink>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Aria2Rig rig;
        std::ofstream(rig.root / c.file, std::ios::binary) << c.body;
        // Before, aria2c joined the swarm and never ended: the watchdog ends the run then.
        std::stop_source stop;
        std::jthread watchdog([&](std::stop_token done) {
            for (int i = 0; i < 600 && !done.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        std::optional<engine::Output> out;
        ListenWatch listening;
        try {
            out = aria2::download(rig.ctx, rig.server->url(std::string("/as/") + c.type + "/" + c.file), rig.save.path(),
                                  c.file, false, stop.get_token());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        watchdog.request_stop();
        EXPECT_EQ(listening.seen(), std::vector<std::string>{});
        ASSERT_TRUE(out);
        EXPECT_EQ(read_all(out->path), c.body);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(rig.save.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.file});
    }
}

// Raw arguments naming a file already in the save folder, with overwriting allowed, still
// write only the file the job reserved.
TEST(Aria2EngineE2E, RawOutputNamesNeverReachAnotherFile) {
    const std::vector<std::string> raws[] = {
        {"-o", "keep.bin", "--allow-overwrite=true"},
        {"--auto-file-renaming=false", "--allow-overwrite=true", "-okeep.bin"},
    };
    for (const auto& raw : raws) {
        SCOPED_TRACE(::testing::PrintToString(raw));
        model::Job j;
        j.req.raw_args = raw;
        Aria2Rig rig(j);
        std::ofstream(rig.save / "keep.bin") << "mine";
        auto out = aria2::download(rig.ctx, rig.server->url("/f.bin"), rig.save.path(), "f.bin", false);
        EXPECT_EQ(out.path, rig.save / "f.bin");
        EXPECT_EQ(read_all(out.path), rig.body);
        EXPECT_EQ(read_all(rig.save / "keep.bin"), "mine");
    }
}

// A link whose HEAD answers a file but whose GET is redirected to ftp (or sftp, or a local file)
// is refused as unsupported before aria2c starts, which would follow it; nothing is reserved.
TEST(Aria2EngineE2E, RedirectsOnGetAwayFromTheWebAreRefusedFirst) {
    for (const char* target : {"ftp%3A%2F%2F127.0.0.1%3A9%2Fx.mp4", "sftp%3A%2F%2F127.0.0.1%3A9%2Fx.mp4",
                               "file%3A%2F%2F%2Fetc%2Fhostname"}) {
        SCOPED_TRACE(target);
        Aria2Rig rig;
        const auto link = rig.server->url(std::string("/login/get-redirect?to=") + target);
        try {
            (void)aria2::download(rig.ctx, link, rig.save.path(), "x.mp4", false);
            ADD_FAILURE() << "no failure";
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.code, errors::ErrorCode::Unsupported) << e.failure.raw;
        }
        EXPECT_TRUE(fs::is_empty(rig.save.path()));
        EXPECT_EQ(rig.requests("/login/get-redirect").size(), 1u);
    }
}

namespace {

// What the killed process of the test below downloads: the engine ("aria2c" or "own"), the
// link, and the save and data folders.
constexpr const char* KILLED_RUN = "KLIPSO_TEST_KILLED_RUN";

// Waits for a condition rather than for a time: the machine may be loaded.
template <class Ready>
bool soon(Ready ready, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !ready();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

engine::Ctx killed_ctx(const std::string& engine, const fs::path& data, std::shared_ptr<engine::JobHandle> job) {
    // One connection, so that aria2c is caught in the middle of a throttled file.
    auto ctx = make_ctx(std::move(job), data, 1);
    if (engine == "own") ctx.tools = ctx.tools.with_runner(std::make_shared<Without>(tools::Tool::Aria2c));
    return ctx;
}

}  // namespace

// The download that the test below kills with SIGKILL: it runs only in the process that test starts.
TEST(Aria2EngineE2E, KilledRun) {
    const char* given = std::getenv(KILLED_RUN);
    if (!given) GTEST_SKIP() << "run by AKilledDownloadIsContinuedOnlyWhereItIsTheSameFile";
    auto run = json::parse(given);
    auto job = std::make_shared<MemoryJob>();
    auto ctx = killed_ctx(run["engine"], run["data"].get<std::string>(), job);
    (void)aria2::download(ctx, run["link"].get<std::string>(), run["save"].get<std::string>(), "f.bin", false);
}

// After kill -9 in the middle of a download, a new job of the same link continues the half
// file (aria2c through its control file, the own engine with Range and If-Range from the
// mark), but only while it is the same file: a source that changed since, or another link
// whose server gives the same name, starts over under the name. Either way one file stays,
// byte for byte the source, never a half file beside a "(2)" copy.
TEST(Aria2EngineE2E, AKilledDownloadIsContinuedOnlyWhereItIsTheSameFile) {
    struct Case {
        std::string engine;
        std::string again;  // the second run: "same", "changed" (the source), "other" (link)
    };
    const Case cases[] = {{"aria2c", "same"}, {"aria2c", "changed"}, {"aria2c", "other"},
                          {"own", "same"},    {"own", "changed"},    {"own", "other"}};
    constexpr std::uint64_t SIZE = 3'000'000, WRITTEN = 1 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine + ", " + c.again);
        TempDir root, save, data;
        fs::create_directories(root / "other");
        write_file(root / "f.bin", random_bytes(SIZE));
        write_file(root / "other" / "f.bin", random_bytes(SIZE + 1));
        TestServer server(root.path());
        const auto link = server.url("/throttle/768/f.bin");
        const auto half = save / "f.bin", control = save / "f.bin.aria2";
        {
            tools::Command child(fs::read_symlink("/proc/self/exe"));
            child.arg("--gtest_filter=Aria2EngineE2E.KilledRun");
            child.set_env(KILLED_RUN, json::Value{{"engine", c.engine}, {"link", link}, {"save", save.path().string()},
                                                  {"data", data.path().string()}}.dump());
            child.cwd = data.path();
            child.out = tools::Stdio::Null;
            auto proc = tools::spawn(child);
            auto size = [&] {
                std::error_code ec;
                auto n = fs::file_size(half, ec);
                return ec || !fs::exists(control, ec) ? 0 : n;
            };
            ASSERT_TRUE(soon([&] { return size() >= WRITTEN; }, std::chrono::seconds(60)));
            if (c.engine == "aria2c") {
                // aria2c saves its control file every second: once more, so that it knows of those bytes.
                std::error_code ec;
                const auto seen = fs::last_write_time(control, ec);
                ASSERT_TRUE(soon([&] { return fs::last_write_time(control, ec) != seen; }, std::chrono::seconds(30)));
            }
            tools::kill_tree(*proc.pid());
            (void)proc.wait({});
        }
        ASSERT_LT(fs::file_size(half), SIZE) << "the killed run had finished";
        auto source = root / "f.bin";
        if (c.again == "changed") {
            write_file(source, random_bytes(SIZE - 1));
            fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
        }
        if (c.again == "other") source = root / "other" / "f.bin";
        const auto before = requests_with(server, "/f.bin").size();

        auto job = std::make_shared<MemoryJob>();
        auto ctx = killed_ctx(c.engine, data.path(), job);
        const auto again = c.again == "other" ? server.url("/other/f.bin") : link;
        auto out = aria2::download(ctx, again, save.path(), "f.bin", false);
        EXPECT_EQ(out.path, half);
        EXPECT_TRUE(read_all(half) == read_all(source)) << "the file differs from the source";
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(save.path())) files.push_back(entry.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{"f.bin"});
        // A finished file keeps no trace of the link it came from.
        EXPECT_FALSE(platform::note(platform::open_file(half, O_RDONLY), "klipso.source", 1 << 16));

        std::vector<std::string> ranges;
        auto sent = requests_with(server, "/f.bin");
        for (auto it = sent.begin() + static_cast<std::ptrdiff_t>(before); it != sent.end(); ++it)
            for (const auto& [name, value] : (*it)["headers"].items())
                if (text::iequals(name, "range") && value != "bytes=0-0") ranges.push_back(value.get<std::string>());
        const bool continued = std::ranges::any_of(ranges, [](const std::string& r) { return !r.starts_with("bytes=0-"); });
        // The own engine asks from its half file's size even for a changed source: the If-Range
        // makes the server send the whole new file.
        EXPECT_EQ(continued, c.again == "same" || (c.engine == "own" && c.again == "changed"))
            << testing::PrintToString(ranges);
        const auto log = job->log();
        const bool cleared = std::ranges::any_of(log, [](const std::string& l) { return l.starts_with("删掉上次没下完的文件"); });
        EXPECT_EQ(cleared, c.again == "other" || (c.engine == "aria2c" && c.again == "changed")) << testing::PrintToString(log);
    }
}
