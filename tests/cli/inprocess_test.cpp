// `download` on an in-process core (no desktop application): the loopback test server, the
// real tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using cli_test::Program;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Media made once per build: a five-second MP4 and a minute of one-second HLS segments.
fs::path media() {
    // At 25 frames per second, "-g 25" puts a key frame at each second, which lets the HLS output
    // be cut into one-second segments. "-hls_list_size 0" keeps all segments in the playlist
    // instead of only the latest ones.
    return testing_support::shared_fixture("cli-media", [](const fs::path& into) {
        auto ok = testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc2=s=320x240:r=25:d=5", "-f", "lavfi", "-i", "sine=d=5", "-c:v",
                                              "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                                              "-c:a", "aac", "-shortest", (into / "clip.mp4").string()}) == 0;
        // ffmpeg does not create missing folders, so cam must exist before the second run writes
        // its segments there.
        fs::create_directories(into / "cam");
        ok = ok && testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc2=s=320x240:r=25:d=90", "-f", "lavfi", "-i", "sine=d=90",
                                               "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                                               "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                               "-hls_segment_filename", (into / "cam/seg%d.ts").string(),
                                               (into / "cam/all.m3u8").string()}) == 0;
        // Throwing here turns a failed ffmpeg run into a clear message, rather than leaving later
        // tests to fail on missing files.
        if (!ok) throw std::runtime_error("ffmpeg could not make the media");
    });
}

// Each test gets its own copy of the media, so it can add playlists or extra clips without
// changing the shared fixture. root is declared before server and therefore destroyed after it:
// the folder exists for as long as the server does.
struct Site {
    TempDir root;
    std::unique_ptr<testing_support::TestServer> server;
    Site() {
        fs::copy(media(), root.path(), fs::copy_options::recursive);
        server = std::make_unique<testing_support::TestServer>(root.path());
    }
    [[nodiscard]] std::string url(const std::string& path) const { return server->url(path); }
};

// dir must stay the first member, because paths is computed from it during construction. The
// folder starts out empty, so a test without settings also covers a first run.
struct Home {
    TempDir dir;
    config::Paths paths = config::Paths::portable(dir.path());
    // The Chinese language is fixed because the tests compare printed texts. The map is public and
    // handed over at each start, so a test can add variables up to the moment it starts a program.
    std::map<std::string, std::optional<std::string>> env{{"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                                                          {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                                          {"all_proxy", std::nullopt}};
    Home() { env["KLIPSO_HOME"] = dir.path().string(); }
    void settings(const std::string& json) const {
        // Nothing has created the data folder when a test writes its settings before the first
        // run.
        fs::create_directories(paths.root);
        testing_support::write_text(paths.settings(), json);
    }
    std::unique_ptr<Program> start(std::vector<std::string> args) const {
        // The program's own path goes in front as argument 0; callers give only what follows it.
        args.insert(args.begin(), cli_test::klipso_bin());
        return std::make_unique<Program>(std::move(args), env);
    }
};

// The "nw=1:nk=1" options reduce the output to the bare number. If ffprobe prints nothing,
// std::stod throws and the test fails there instead of comparing a made-up length.
double duration_of(const std::string& path) {
    auto ran = testing_support::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=nw=1:nk=1", path});
    return std::stod(ran.out);
}


}  // namespace

TEST(CliDownloadE2E, DirectFileInProcess) {
    Site site;
    Home home;
    auto link = site.url("/clip.mp4");
    auto ran = home.start({"download", link});
    ASSERT_EQ(ran->wait(), 0) << ran->err();
    auto result = json::parse(ran->out());
    // Parsing the output and printing it again must give the same bytes, so stdout holds exactly
    // one indented JSON value and a newline. Progress goes to stderr, and with --json stderr stays
    // empty.
    EXPECT_EQ(ran->out(), json::pretty(result) + "\n");
    auto path = fs::path(result.at("path").get<std::string>());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(path.string().starts_with(home.paths.videos.string())) << path;
    EXPECT_EQ(ran->err(), "正在下载…\n");
    // The desktop application's queue file is not touched by a terminal's download.
    EXPECT_FALSE(fs::exists(home.paths.root / "queue.json"));

    // The same link is downloaded a second time into the same home, so a file that is already
    // there must not make the command fail.
    auto as_json = home.start({"download", link, "--json"});
    ASSERT_EQ(as_json->wait(), 0) << as_json->err();
    auto value = json::parse(as_json->out());
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 5u);
    // The check is on position, not just presence: ok, url and ms have to lead the object.
    EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 3)), (std::vector<std::string>{"ok", "url", "ms"}));
    EXPECT_EQ(value["ok"], true);
    EXPECT_TRUE(value.contains("asset_id"));
    EXPECT_EQ(as_json->err(), "");
}

TEST(CliDownloadE2E, ProxyModeNoneNeverReachesTheEnvironmentsProxy) {
    Site site;
    Home home;
    TempDir trap_root;
    // This server stands in for a proxy. It needs no files, because the test only looks at its
    // request log: a single entry would mean that the environment's proxy was used despite the
    // setting.
    testing_support::TestServer trap(trap_root.path());
    home.settings(R"({"proxyMode":"none"})");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) home.env[name] = trap.url();
    auto ran = home.start({"download", site.url("/clip.mp4"), "--json"});
    ASSERT_EQ(ran->wait(), 0) << ran->err();
    EXPECT_EQ(json::parse(ran->out())["ok"], true);
    EXPECT_TRUE(trap.requests().empty());
}

TEST(CliDownloadE2E, SectionFailureAndAccess) {
    Site site;
    Home home;
    auto part = home.start({"download", site.url("/clip.mp4"), "--section", "0:02-0:05", "--precise", "--json"});
    ASSERT_EQ(part->wait(), 0) << part->err();
    auto value = json::parse(part->out());
    // From 0:02 to 0:05 is 3 seconds of the five-second clip. The tolerance of 0.1 allows for
    // frame and audio packet boundaries.
    EXPECT_NEAR(duration_of(value["path"]), 3.0, 0.1);

    // Both forms of the same failure exit with 1, but the plain one explains itself on stderr,
    // while --json puts the whole answer on stdout.
    auto failed = home.start({"download", site.url("/status/404/gone.mp4")});
    EXPECT_EQ(failed->wait(), 1);
    EXPECT_NE(failed->err().find("失败（"), std::string::npos) << failed->err();
    auto failed_json = home.start({"download", site.url("/status/404/gone.mp4"), "--json"});
    EXPECT_EQ(failed_json->wait(), 1);
    auto f = json::parse(failed_json->out());
    EXPECT_EQ(f["ok"], false);
    // "error" carries the general tag of the failed tool; the finer reason is in "code", next to
    // the readable message.
    EXPECT_EQ(f["error"], "DOWNLOAD_FAILED");
    EXPECT_TRUE(f.contains("message") && f.contains("code"));

    // The settings are written between two runs: each start is a new process, so the next one sees
    // them. With mcpOn false the download is refused, although the same link worked above.
    home.settings(R"({"mcpOn":false})");
    auto off = home.start({"download", site.url("/clip.mp4"), "--json"});
    EXPECT_EQ(off->wait(), 1);
    EXPECT_EQ(json::parse(off->out())["error"], "ACCESS_OFF");
}

TEST(CliDownloadE2E, ListsAskForItems) {
    Home home;
    TempDir state;
    json::Value settings = json::Value::object();
    settings["ytdlpPath"] = testing_support::fake_tool("yt-dlp-signin");
    home.settings(json::dump(settings));
    home.env["FAKE_SIGNIN_MODE"] = "list";
    home.env["FAKE_YTDLP_STATE"] = state.path().string();
    auto ran = home.start({"download", "https://site.test/list/1"});
    // Exit code 3 sets "choose items first" apart from 1, the code of a failed download. In JSON,
    // ok is still false, since nothing was downloaded.
    EXPECT_EQ(ran->wait(), 3) << ran->err();
    EXPECT_NE(ran->out().find("    1. A  1:01\n"), std::string::npos) << ran->out();
    EXPECT_TRUE(ran->out().ends_with(
        "再运行一次并加上 --items，比如：klipso download https://site.test/list/1 --items 1,2（或 --items all）\n"));
    auto as_json = home.start({"download", "https://site.test/list/1", "--json"});
    EXPECT_EQ(as_json->wait(), 3);
    EXPECT_EQ(json::parse(as_json->out())["ok"], false);
}

TEST(CliDownloadE2E, ChosenItemsDownloadOnlyThose) {
    Site site;
    // The list tool is a fake that gets the test server's address through FAKE_LIST_BASE, so the
    // three names are put on that server as copies of the one clip.
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) fs::copy_file(site.root.path() / "clip.mp4", site.root.path() / name);
    Home home;
    json::Value settings = json::Value::object();
    settings["ytdlpPath"] = testing_support::fake_tool("yt-dlp-list");
    home.settings(json::dump(settings));
    home.env["FAKE_LIST_BASE"] = site.url("");
    auto ran = home.start({"download", "https://site.test/list/1", "--items", "1,3", "--json"});
    ASSERT_EQ(ran->wait(), 0) << ran->err() << ran->out();
    auto value = json::parse(ran->out());
    EXPECT_EQ(value["ok"], true);
    // Items 1 and 3 are two of the three, so a count of 3 would mean that the choice was ignored.
    EXPECT_EQ(value["count"], 2) << value;
}

namespace {

// A master playlist of two qualities over the first three segments of the test stream, each
// quality a media playlist of its own.
std::string two_qualities(const Site& site) {
    std::string media = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 3; ++i) media += "#EXTINF:1.0,\nseg" + std::to_string(i) + ".ts\n";
    media += "#EXT-X-ENDLIST\n";
    testing_support::write_text(site.root.path() / "cam" / "high.m3u8", media);
    testing_support::write_text(site.root.path() / "cam" / "low.m3u8", media);
    testing_support::write_text(site.root.path() / "cam" / "master.m3u8",
                                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=320x240\nhigh.m3u8\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120\nlow.m3u8\n");
    return site.url("/cam/master.m3u8");
}

// The streams of a media file by type ("video", "audio").
std::vector<std::string> stream_types(const fs::path& path) {
    // The output has one type per line. For "video\naudio\n" the loop takes characters 0 to 4,
    // then 6 to 10, and stops at 12, the end. A last line without a newline is still taken, and
    // empty lines are skipped.
    auto ran = testing_support::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                     "default=nw=1:nk=1", path.string()});
    std::vector<std::string> types;
    std::size_t from = 0;
    while (from < ran.out.size()) {
        auto nl = ran.out.find('\n', from);
        if (nl == std::string::npos) nl = ran.out.size();
        if (nl > from) types.push_back(ran.out.substr(from, nl - from));
        from = nl + 1;
    }
    return types;
}

}  // namespace

// Downloads started at once in a data folder nobody has used yet all make it, and so does an
// MCP server started beside them.
TEST(CliDownloadE2E, FirstRunsAtOnceAllSucceed) {
    Site site;
    auto link = site.url("/clip.mp4");
    // Only the first use of a data folder is of interest, so each round needs a new Home; twenty
    // rounds give a clash of timing more chances to show.
    for (int round = 0; round < 20; ++round) {
        Home home;
        std::vector<std::unique_ptr<Program>> runs;
        // All programs are started before the first wait, otherwise they would run one after
        // another and never meet in the new folder.
        for (int i = 0; i < 3; ++i) runs.push_back(home.start({"download", link, "--json"}));
        runs.push_back(home.start({"mcp", "--local"}));
        for (auto& run : runs) EXPECT_EQ(run->wait(), 0) << "round " << round << ": " << run->err() << run->out();
        // Stopping after the first bad round keeps the output to the one that matters.
        if (HasFailure()) break;
    }
}

// Nobody can choose a quality in a terminal: a stream of two qualities starts fetching at once
// with the automatic choice, however long the settings' pick window is.
TEST(CliDownloadE2E, TwoQualitiesStartWithoutThePickWait) {
    Site site;
    Home home;
    // The window of 600 seconds is far longer than the 90 seconds allowed below, so a download
    // that waited for a choice could not pass.
    home.settings(R"({"pickSeconds":600})");
    auto ran = home.start({"download", two_qualities(site), "--json"});
    ASSERT_TRUE(cli_test::eventually(
        [&] {
            // A request for a segment is the proof that fetching has begun; the playlists are no
            // sign of it, as they have to be read before the qualities are even known.
            for (const auto& line : site.server->requests())
                if (line.find("/seg") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(90)))
        << ran->err();
    ASSERT_EQ(ran->wait(), 0) << ran->err();
    EXPECT_EQ(json::parse(ran->out())["ok"], true);
}

// --audio keeps the sound of a direct file and of a stream, in the audio save folder.
TEST(CliDownloadE2E, AudioGivesAnAudioFile) {
    Site site;
    Home home;
    // Both links use the same home, so the second pass also looks at what the first one left
    // behind.
    for (const auto& link : {site.url("/clip.mp4"), two_qualities(site)}) {
        SCOPED_TRACE(link);
        auto ran = home.start({"download", link, "--audio", "--json"});
        ASSERT_EQ(ran->wait(), 0) << ran->err() << ran->out();
        auto value = json::parse(ran->out());
        auto path = fs::path(value.at("path").get<std::string>());
        EXPECT_TRUE(path.string().starts_with(home.paths.music.string())) << path;
        // The list must be exactly one audio stream: a file with video beside the sound fails, and
        // so does one where ffprobe finds nothing.
        EXPECT_EQ(stream_types(path), std::vector<std::string>{"audio"}) << path;
        // Nothing of the video is left in either save folder.
        std::error_code ec;
        // With the error code given, a save folder that does not exist makes an empty loop instead
        // of an exception. A file without any stream counts as zero videos, so other small files
        // in these folders do no harm.
        for (const auto& folder : {home.paths.videos, home.paths.music})
            for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
                if (entry.is_regular_file()) {
                    EXPECT_EQ(std::ranges::count(stream_types(entry.path()), "video"), 0) << entry.path();
                }
    }
}
