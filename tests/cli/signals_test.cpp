// The signals a terminal sends while `klipso download` runs on an in-process core: a live HLS
// stream with a sliding window and a throttled file on the loopback test server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/cli.hpp"
#include "core/base/text.hpp"
#include "core/queue/recordings.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using cli_test::Program;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A minute and a half of one-second segments and a five-second MP4, made once per build.
fs::path media() {
    return testing_support::shared_fixture("cli-signals-media", [](const fs::path& into) {
        fs::create_directories(into / "cam");
        bool ok = testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc2=s=320x240:r=25:d=90", "-f", "lavfi", "-i", "sine=d=90",
                                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                                              "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                              "-hls_segment_filename", (into / "cam/seg%d.ts").string(),
                                              (into / "cam/all.m3u8").string()}) == 0;
        ok = ok && testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc2=s=320x240:r=25:d=5", "-c:v", "libx264", "-preset",
                                               "ultrafast", (into / "clip.mp4").string()}) == 0;
        if (!ok) throw std::runtime_error("ffmpeg could not make the media");
    });
}

// The processes of a process group other than its leader, read from /proc: klipso's tools
// stay in the group the terminal signals.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = testing_support::read_text(entry.path() / "stat");  // empty once the process ended
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        pid_t pid = std::stoi(name);
        if (pgrp == group && pid != group && state != "Z") found.push_back(pid);
    }
    return found;
}

// The blocked-signal mask of a process as /proc shows it ("0000000000000000" for none).
std::string blocked_mask(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigBlk:")) return std::string(text::trim(line.substr(7)));
    return "";
}

struct Session {
    TempDir site, home;
    config::Paths paths = config::Paths::portable(home.path());
    std::unique_ptr<testing_support::TestServer> server;
    std::unique_ptr<Program> program;

    // Starts `klipso download <path on the server> <options>`; every live stream gets the
    // segments under its own name, so each starts its window afresh.
    Session(const std::string& name, std::vector<std::string> options) {
        fs::copy(media() / "cam", site / name, fs::copy_options::recursive);
        fs::copy_file(media() / "clip.mp4", site / "clip.mp4");
        server = std::make_unique<testing_support::TestServer>(site.path());
        auto link = name == "file" ? server->url("/throttle/64/clip.mp4") : server->url("/livehls/" + name + "/index.m3u8");
        std::vector<std::string> args{cli_test::klipso_bin(), "download", link};
        args.insert(args.end(), options.begin(), options.end());
        program = std::make_unique<Program>(
            std::move(args), std::map<std::string, std::optional<std::string>>{
                                 {"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"},
                                 {"KLIPSO_LOG", std::nullopt}, {"http_proxy", std::nullopt},
                                 {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}});
    }
    // True once the server has been asked for media: three segments (so that a stop has
    // something to keep), or the throttled file.
    bool fetching() const {
        return cli_test::eventually(
            [&] {
                int segments = 0;
                for (const auto& line : server->requests()) {
                    if (line.find("/throttle/") != std::string::npos) return true;
                    if (line.find("/seg") != std::string::npos) ++segments;
                }
                return segments >= 3;
            },
            std::chrono::seconds(120));
    }
};

}  // namespace

TEST(CliSignalsE2E, CtrlCDuringAPlainDownloadEndsAtOnce) {
    Session run("file", {});
    ASSERT_TRUE(run.fetching()) << run.program->err();
    // The half file is told of only once it exists: the server's first answer can trail the
    // request on a loaded machine.
    ASSERT_TRUE(cli_test::eventually([&] {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(run.paths.videos, ec))
            if (entry.is_regular_file()) return true;
        return false;
    }, std::chrono::seconds(60)));
    // klipso blocks the signals for its watcher; the tools it starts must get them as usual.
    // A child still running klipso's own image may not have reset its mask yet: only the
    // tools it became are read.
    const auto own = fs::canonical(cli_test::klipso_bin());
    for (auto pid : group_members(run.program->pid())) {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec || exe == own) continue;
        auto mask = blocked_mask(pid);
        if (!mask.empty()) {  // empty: it has ended
            EXPECT_EQ(mask, "0000000000000000") << pid << " " << exe;
        }
    }
    run.program->signal_group(SIGINT);
    EXPECT_EQ(run.program->wait(), 130);
    EXPECT_TRUE(group_members(run.program->pid()).empty());
    EXPECT_FALSE(fs::exists(run.paths.work / "recordings-left.json"));
    // Nothing half-fetched keeps the name of a finished file, and the user is told so.
    const auto partial = run.paths.videos / "clip.mp4";
    EXPECT_EQ(run.program->err(), "正在下载…\n\n没下完就退出了，下了一半的文件已经删掉：" + partial.string() + "\n");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(run.paths.videos, ec))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST(CliSignalsE2E, TermAndHangUpDoNotStopTheRecordingFirst) {
    for (auto [sig, status] : {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        Session run("live" + std::to_string(sig), {"--record-live"});
        ASSERT_TRUE(run.fetching()) << run.program->err();
        run.program->signal_group(sig);
        EXPECT_EQ(run.program->wait(), status);
        EXPECT_TRUE(group_members(run.program->pid()).empty());
        EXPECT_EQ(run.program->err().find("正在保存"), std::string::npos) << run.program->err();
    }
}

TEST(CliSignalsE2E, FirstCtrlCSavesTheRecording) {
    Session run("save", {"--record-live", "--json"});
    ASSERT_TRUE(run.fetching()) << run.program->err();
    run.program->signal_group(SIGINT);
    ASSERT_EQ(run.program->wait(), 0) << run.program->err();
    EXPECT_TRUE(group_members(run.program->pid()).empty());
    EXPECT_EQ(run.program->err(), "\n正在保存录到的部分，再按一次 Ctrl-C 直接退出\n");
    auto value = json::parse(run.program->out());
    EXPECT_EQ(value["ok"], true);
    EXPECT_TRUE(value["recording"].is_object()) << run.program->out();
    EXPECT_TRUE(fs::exists(value["path"].get<std::string>()));

    Session plain("plain", {"--record-live"});
    ASSERT_TRUE(plain.fetching()) << plain.program->err();
    plain.program->signal_group(SIGINT);
    ASSERT_EQ(plain.program->wait(), 0) << plain.program->err();
    EXPECT_NE(plain.program->err().find("（按了 Ctrl-C 停止"), std::string::npos) << plain.program->err();
}

TEST(CliSignalsE2E, SecondCtrlCLeavesTheRawRecordingListed) {
    Session run("twice", {"--record-live"});
    ASSERT_TRUE(run.fetching()) << run.program->err();
    run.program->signal_group(SIGINT);
    ASSERT_TRUE(cli_test::eventually([&] { return run.program->err().find("正在保存") != std::string::npos; }));
    run.program->signal_group(SIGINT);
    EXPECT_EQ(run.program->wait(), 130);
    EXPECT_TRUE(group_members(run.program->pid()).empty());
    auto left = recordings::load(run.paths.work);
    ASSERT_EQ(left.size(), 1u) << run.program->err();
    EXPECT_TRUE(recordings::is_hls_rec(run.paths.work, left[0])) << left[0];
    EXPECT_NE(run.program->err().find("没整理完就退出了，录到的原始数据留在：" + left[0].string() + "，7 天后会自动删掉"),
              std::string::npos)
        << run.program->err();
}

TEST(CliSignalsE2E, TimeLimitStopsByItself) {
    Session run("full", {"--record-live", "--max-minutes", "0.05", "--json"});
    ASSERT_EQ(run.program->wait(), 0) << run.program->err();
    EXPECT_TRUE(group_members(run.program->pid()).empty());
    auto value = json::parse(run.program->out());
    EXPECT_EQ(value["recording"]["full"], true) << run.program->out();
}

namespace {

// The first byte of each ranged request for `name` that the server saw ("bytes=N-" gives N).
std::vector<std::uint64_t> range_starts(const testing_support::TestServer& server, std::string_view name) {
    std::vector<std::uint64_t> starts;
    for (const auto& line : server.requests()) {
        auto request = json::parse(line);
        const auto* range = json::at(request, {"headers", "Range"});
        if (request["path"].get<std::string>().find(name) == std::string::npos || !range) continue;
        auto text = range->get<std::string>();
        if (text.starts_with("bytes=") && text.find('-') > 6) starts.push_back(std::stoull(text.substr(6)));
    }
    return starts;
}

}  // namespace

// After kill -9 in the middle of a download, the next run of the same download continues the
// half file the killed run left (the server sees a Range request from where it stopped) and
// leaves one file, the whole source, never a half file beside a "(2)" copy; the killed run's
// working folder is swept.
TEST(CliSignalsE2E, AKilledDownloadIsContinuedUnderItsOwnNameNextTime) {
    struct Case {
        std::string engine;
        std::string path;  // what is downloaded
        std::string kept;  // the file it is saved as (yt-dlp numbers a page's one video)
        std::string half;  // the file that holds the bytes written so far, below the save folder
    };
    const Case cases[] = {
        {"aria2c", "/throttle/48/clip.mp4", "clip.mp4", "clip.mp4"},
        {"yt-dlp", "/page.html", "Big clip (1).mp4", "Big clip (1).mp4.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        TempDir site, home;
        const auto paths = config::Paths::portable(home.path());
        fs::copy_file(media() / "clip.mp4", site / "clip.mp4");
        std::ofstream(site / "page.html") << "<html><head><title>Big clip</title></head><body>"
                                             "<video src=\"/throttle/48/clip.mp4\"></video></body></html>";
        testing_support::TestServer server(site.path());
        const std::map<std::string, std::optional<std::string>> env{
            {"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
            {"http_proxy", std::nullopt},          {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
        const auto link = server.url(c.path);
        auto half_size = [&]() -> std::uint64_t {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(paths.videos, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename() == c.half) return fs::file_size(it->path(), ec);
            return 0;
        };
        auto control_saved = [&] {
            std::error_code ec;
            return fs::last_write_time(paths.videos / "clip.mp4.aria2", ec);
        };
        std::string killed;
        {
            Program first({cli_test::klipso_bin(), "download", link}, env);
            // Two of the server's pieces are on disk; aria2c has saved its control file once more
            // after that, so that it knows of them.
            ASSERT_TRUE(cli_test::eventually([&] { return half_size() >= 2 * 65536; }, std::chrono::seconds(90)))
                << first.err();
            if (c.engine == "aria2c") {
                const auto seen = control_saved();
                ASSERT_TRUE(cli_test::eventually([&] { return control_saved() != seen; })) << first.err();
            }
            killed = std::to_string(first.pid());
            first.signal_group(SIGKILL);
            EXPECT_EQ(first.wait(), 128 + SIGKILL);
        }
        ASSERT_GT(half_size(), 0u);
        const auto before = range_starts(server, "clip.mp4").size();
        // The killed run's tools' working folder is left behind, and swept by the next start.
        auto runs_of_killed = [&] {
            std::size_t n = 0;
            for (const auto& entry : fs::directory_iterator(paths.work))
                if (entry.path().filename().string().starts_with("run-" + killed + "-")) ++n;
            return n;
        };
        const auto left = runs_of_killed();
        Program again({cli_test::klipso_bin(), "download", link}, env);
        ASSERT_EQ(again.wait(), 0) << again.err();
        if (c.engine == "aria2c") {
            EXPECT_EQ(left, 1u);
        }
        EXPECT_EQ(runs_of_killed(), 0u);
        auto starts = range_starts(server, "clip.mp4");
        starts.erase(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_TRUE(std::ranges::any_of(starts, [](std::uint64_t at) { return at > 0; }))
            << "the second run fetched the file from its start";
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(paths.videos))
            if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{c.kept});
        EXPECT_TRUE(testing_support::read_text(paths.videos / c.kept) == testing_support::read_text(site / "clip.mp4"))
            << "the file differs from the source";
    }
}
