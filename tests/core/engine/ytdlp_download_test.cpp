/*
 * Runs y::download from end to end, either with yt-dlp against a local server and generated media,
 * or with a scripted yt-dlp whose behaviour is picked through environment variables. Each test
 * fills a MemoryJob, wraps it in a context with make_ctx, calls download and then inspects the
 * returned path, the save folder and what the job recorded. Work in progress lives under
 * .klipso-tmp in the save folder, and several tests require that folder to be gone afterwards. The
 * two live tests stop the run from a second thread, through a stop source whose token must be in
 * the context before download starts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace y = engine::ytdlp;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

// Media generated once per test program run.
const fs::path& download_media_dir() {
    return made_once("ytdlp-media", [](const fs::path& dir) {
        // About 20 MB: lossless frames of a busy test picture.
        ff({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=12", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
            (dir / "big.mp4").string()});
        // v.mp4 has no sound and a.m4a no picture, so they can serve as the two halves of a merge.
        // v.mp4 is also the finished recording in the last test.
        ff({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast",
            (dir / "v.mp4").string()});
        ff({"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", (dir / "a.m4a").string()});
    });
}

// Leaves the job an ordinary download; the live tests add rec, live and phase themselves.
model::Job job_for(const std::string& url) {
    model::Job j;
    j.req.url = url;
    j.title = "t";
    return j;
}

}  // namespace

TEST(YtdlpDownloadE2E, ThrottledPageProgressAndSecondRun) {
    TempDir root, save, data;
    fs::copy_file(download_media_dir() / "big.mp4", root / "big.mp4");
    // The /throttle path stretches the download, so that there is time for at least three progress
    // updates and the two-second minimum below holds.
    std::ofstream(root / "page.html") << "<html><head><title>Big clip</title></head><body>"
                                         "<video src=\"/throttle/5000/big.mp4\"></video></body></html>";
    // The same clip under the same title, at full speed: the second run's name is what it shows.
    std::ofstream(root / "again.html") << "<html><head><title>Big clip</title></head><body>"
                                          "<video src=\"/big.mp4\"></video></body></html>";
    TestServer server(root.path());
    auto job = std::make_shared<engine_test::MemoryJob>(job_for(server.url("/page.html")));
    auto ctx = make_ctx(job, data.path());

    auto started = std::chrono::steady_clock::now();
    auto out = y::download(ctx, server.url("/page.html"), save.path(), std::nullopt, false);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // True means that no conversion is left to do; the convert case further down gets false.
    EXPECT_TRUE(out.final_form);
    EXPECT_EQ(out.path.parent_path(), save.path());
    EXPECT_EQ(read_all(out.path), read_all(root / "big.mp4"));
    // The shared parent has to go as well, not just this job's own folder inside it.
    EXPECT_FALSE(fs::exists(save / ".klipso-tmp"));

    auto samples = job->history();
    ASSERT_GE(samples.size(), 3u);
    // Updates come at most every 250 ms, except the "finished" lines (one per format) and
    // the merge line.
    int quick = 0;
    // Starts at 1 because each update is compared with the one before. 240 leaves 10 ms of slack
    // under the 250 ms interval for timer jitter.
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i].at - samples[i - 1].at < std::chrono::milliseconds(240)) ++quick;
    EXPECT_LE(quick, 3) << samples.size() << " updates in " << took << " s";
    // Progress is in units of 1e6 bytes, so a file of 20,000,000 bytes must end at 20.0. The
    // tolerance of 1e-6 is a single byte.
    EXPECT_NEAR(samples.back().got, static_cast<double>(fs::file_size(out.path)) / 1e6, 1e-6);
    EXPECT_GT(took, 2.0);

    // A second run meets the first one's file in the save folder and leaves it be.
    auto again = y::download(ctx, server.url("/again.html"), save.path(), std::nullopt, false);
    EXPECT_NE(again.path, out.path);
    EXPECT_EQ(read_all(again.path), read_all(out.path));
}

// yt-dlp finishes in the job's scratch folder and the result takes a name reserved in the save
// folder: pages whose videos share a title give a file each, and no raw output name overwrites
// a file already there or writes through a linked subfolder to elsewhere.
TEST(YtdlpDownloadE2E, OnlyTheFileTheJobReservedIsWritten) {
    TempDir root, save, data, elsewhere;
    fs::copy_file(download_media_dir() / "v.mp4", root / "v.mp4");
    const auto media = read_all(root / "v.mp4");
    for (int i = 1; i <= 4; ++i)
        std::ofstream(root / ("page" + std::to_string(i) + ".html"))
            << "<html><head><title>Same title</title></head><body><video src=\"/v.mp4\"></video></body></html>";
    TestServer server(root.path());
    // This file and the link below are the bait: neither may be altered or followed by the runs
    // that pass their own -o.
    std::ofstream(save / "keep.mp4") << "mine";
    fs::create_directory_symlink(elsewhere.path(), save / "linked");

    std::set<fs::path> paths;
    // Every call gets a new job and context but shares the save folder and paths. insert().second
    // is false for a path seen before, so two runs that end on one name fail here.
    auto run = [&](int page, std::vector<std::string> raw) {
        auto j = job_for(server.url("/page" + std::to_string(page) + ".html"));
        if (!raw.empty()) j.req.raw_args = raw;
        auto job = std::make_shared<engine_test::MemoryJob>(j);
        auto ctx = make_ctx(job, data.path());
        auto out = y::download(ctx, j.req.url, save.path(), std::nullopt, false);
        EXPECT_EQ(read_all(out.path), media) << out.path;
        EXPECT_TRUE(paths.insert(out.path).second) << out.path;
    };
    for (int page = 1; page <= 4; ++page) run(page, {});
    // The clip's extension is mp4, so this template resolves to the existing keep.mp4. The next
    // run adds --force-overwrites, which would allow yt-dlp to replace it.
    run(1, {"-o", "keep.%(ext)s"});
    run(2, {"-o", "keep.%(ext)s", "--force-overwrites"});
    // Followed literally, this template would put the clip in elsewhere, outside the save folder.
    run(3, {"-o", "linked/%(title)s.%(ext)s"});
    // Four pages and three raw templates, each with a path of its own.
    EXPECT_EQ(paths.size(), 7u);
    EXPECT_EQ(read_all(save / "keep.mp4"), "mine");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(save / ".klipso-tmp"));
}

TEST(YtdlpDownloadE2E, SeparateVideoAndAudioAreSummed) {
    TempDir root, save, data;
    fs::copy_file(download_media_dir() / "v.mp4", root / "v.mp4");
    fs::copy_file(download_media_dir() / "a.m4a", root / "a.m4a");
    TestServer server(root.path());
    // One format has no audio and the other no video, so the selector has to fetch both and merge
    // them. The server's root holds no file for /page; the formats come from this JSON, passed to
    // download as info_path.
    json::Value info{{"id", "merged"},
                     {"title", "Merged"},
                     {"extractor", "generic"},
                     {"extractor_key", "Generic"},
                     {"webpage_url", server.url("/page")},
                     {"formats", json::Value::array({
                                     {{"format_id", "v"}, {"url", server.url("/throttle/400/v.mp4")}, {"ext", "mp4"},
                                      {"vcodec", "avc1.64001e"}, {"acodec", "none"}, {"protocol", "http"}},
                                     {{"format_id", "a"}, {"url", server.url("/throttle/400/a.m4a")}, {"ext", "m4a"},
                                      {"vcodec", "none"}, {"acodec", "mp4a.40.2"}, {"protocol", "http"}},
                                 })}};
    auto info_path = data / "info.json";
    std::ofstream(info_path) << info.dump();
    auto job = std::make_shared<engine_test::MemoryJob>(job_for(server.url("/page")));
    auto ctx = make_ctx(job, data.path());
    auto out = y::download(ctx, server.url("/page"), save.path(), info_path, false);
    EXPECT_TRUE(fs::exists(out.path));
    // Sum of the two source files, not the size of the merged one, which differs because merging
    // writes a new container.
    auto total = static_cast<double>(fs::file_size(root / "v.mp4") + fs::file_size(root / "a.m4a")) / 1e6;
    auto snap = job->snapshot();
    // yt-dlp counts each format from zero, so the first one's bytes must be carried over: with
    // 0.30 and 0.05 the job ends at 0.35, not 0.05.
    EXPECT_NEAR(snap.got, total, 1e-6);
    EXPECT_NEAR(snap.size, total, 1e-6);
}

TEST(YtdlpDownloadE2E, StandInFailures) {
    TempDir save, data, state;
    auto job = std::make_shared<engine_test::MemoryJob>(job_for("https://site.test/v"));
    auto ctx = make_ctx(job, data.path());
    // Puts the scripted tool in place of yt-dlp for every run in this test. The state folder set
    // next stays the same throughout, while each block sets its own mode and drops it at its end.
    ctx.tools.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    testing_support::ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());

    {
        testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "convert");
        auto out = y::download(ctx, "https://site.test/v", save.path(), std::nullopt, false);
        EXPECT_FALSE(out.final_form);
        EXPECT_EQ(out.path, save / "clip.webm");
        auto args = read_all(state / "args");
        // If there was no second run, find gives npos and substr throws, which fails the test. The
        // retry must lack both container options, or it would ask for the same MP4 again.
        auto second = args.substr(args.find("--- run 2"));
        EXPECT_EQ(second.find("--remux-video"), std::string::npos);
        EXPECT_EQ(second.find("--merge-output-format"), std::string::npos);
        // The arguments are written one per line. The bare -- ends the options, so an address that
        // begins with a dash cannot be read as one.
        EXPECT_NE(args.find("\n--\nhttps://site.test/v\n"), std::string::npos);
        auto log = job->log();
        EXPECT_NE(std::ranges::find(log, "这个视频的格式装不进 MP4，先按原格式下完，再转成 MP4"), log.end());
    }
    // A file named outside the job's scratch folder is no result.
    for (const char* where : {"outside"}) {
        testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", where);
        EXPECT_THROW((void)y::download(ctx, "https://site.test/v", save.path(), std::nullopt, false),
                     errors::FailureError) << where;
    }
    {
        testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "cookies");
        testing_support::ScopedEnv cookie("FAKE_COOKIE", "topsecretvalue");
        // The context has to know the same value that the script is given, since that is what the
        // masking looks for. The cookie stays in ctx.auth, which is harmless as this is the last
        // block.
        ctx.auth.cookies.push_back(login::Cookie{.name = "SESSDATA", .value = "topsecretvalue", .domain = ".site.test"});
        try {
            (void)y::download(ctx, "https://site.test/v", save.path(), std::nullopt, false);
            // Reached only if download returns. FAIL leaves the test function, so the catch below
            // sees nothing but download's own error.
            FAIL() << "a failed run answered";
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.raw.find("topsecretvalue"), std::string::npos) << e.failure.raw;
            // Needed beside the check above, which an empty message would also pass.
            EXPECT_NE(e.failure.raw.find("***"), std::string::npos) << e.failure.raw;
        }
    }
}

TEST(YtdlpDownloadE2E, LiveRecordingStopsAndIsTidied) {
    TempDir root, save, data;
    fs::create_directories(root / "cam");
    // One-second segments for a minute of stream.
    ASSERT_EQ(testing_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=60", "-f",
                                    "lavfi", "-i", "sine=d=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                    "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                    "-hls_segment_filename", (root / "cam/seg%d.ts").string(),
                                    (root / "cam/all.m3u8").string()})
                  .status,
              0);
    TestServer server(root.path());
    json::Value info{{"id", "cam"},
                     {"title", "Cam"},
                     {"is_live", true},
                     {"live_status", "is_live"},
                     {"extractor", "generic"},
                     {"extractor_key", "Generic"},
                     {"webpage_url", server.url("/cam")},
                     {"formats", json::Value::array({{{"format_id", "hls"},
                                                      {"url", server.url("/livehls/cam/index.m3u8")},
                                                      {"ext", "mp4"},
                                                      {"protocol", "m3u8"},
                                                      {"vcodec", "avc1.64000d"},
                                                      {"acodec", "mp4a.40.2"}}})}};
    auto info_path = data / "info.json";
    std::ofstream(info_path) << info.dump();
    auto j = job_for(server.url("/cam"));
    j.live = true;
    // rec needs a value before the run, because the checks at the end read through it.
    j.rec = model::Rec{};
    j.req.record_live = true;
    j.title = "Cam";
    j.phase = model::Phase::Dl;
    auto job = std::make_shared<engine_test::MemoryJob>(j);
    auto ctx = make_ctx(job, data.path());
    std::stop_source user_stop;
    // The token shares state with user_stop, so a later request_stop on the source is seen inside
    // download.
    ctx.cancel = user_stop.get_token();
    // The user stops once something was recorded (however slowly the machine starts yt-dlp).
    auto temp = y::temp_dir(save.path(), server.url("/cam"), std::nullopt);
    // temp_dir gives the same folder that download will use, so its size can be watched from
    // outside. The loop ends at 300,000 bytes, after 120 seconds, or when the jthread's destructor
    // asks for a stop, so an early failure does not sit out the two minutes. Declared after
    // everything it captures, the thread is joined before those objects go.
    std::jthread stopper([&](std::stop_token done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done.stop_requested() && std::chrono::steady_clock::now() < until &&
               engine::size_under(temp) < 300'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        user_stop.request_stop();
    });
    engine::Output out;
    try {
        // Short limits keep the test brief: grace is the time to wind up after the stop, reap the
        // wait after that.
        out = y::download(ctx, server.url("/cam"), save.path(), info_path, false, {},
                          y::RunLimits{.grace = std::chrono::milliseconds(1500), .reap = std::chrono::seconds(5)});
    } catch (const std::exception& e) {
        // Lists what is still in the save folder, since the TempDir is gone by the time anyone
        // reads the failure.
        std::string left;
        for (const auto& f : fs::recursive_directory_iterator(save.path())) left += f.path().string() + "\n";
        FAIL() << errors::full_text(e) << "\nlog: " << ::testing::PrintToString(job->log()) << "\nleft:\n" << left;
    }
    EXPECT_EQ(out.path.parent_path(), save.path());
    auto format = testing_support::run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                        "default=nw=1:nk=1", out.path.string()});
    // ffprobe reads the content, so a transport stream merely renamed to .mp4 would fail here.
    EXPECT_NE(format.out.find("mov,mp4"), std::string::npos) << format.out;
    auto snap = job->snapshot();
    EXPECT_TRUE(snap.rec->stopping);
    EXPECT_TRUE(snap.rec->until);
    // The job keeps the scratch folder's path even though the folder itself has been removed by
    // now.
    EXPECT_EQ(snap.rec->raw, y::temp_dir(save.path(), server.url("/cam"), std::nullopt));
    auto log = job->log();
    EXPECT_NE(std::ranges::find(log, "正在把录到的部分整理成能播放的文件"), log.end()) << ::testing::PrintToString(log);
    EXPECT_FALSE(fs::exists(save / ".klipso-tmp"));
}

TEST(YtdlpDownloadE2E, RecordingMovedOutButNotYetNamedIsKept) {
    TempDir save, data, state;
    auto j = job_for("https://site.test/cam");
    j.live = true;
    j.rec = model::Rec{};
    j.req.record_live = true;
    j.phase = model::Phase::Dl;
    auto job = std::make_shared<engine_test::MemoryJob>(j);
    auto ctx = make_ctx(job, data.path());
    ctx.tools.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    testing_support::ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "live-moved");
    // A real clip, so that tidying the recording has something ffmpeg can read.
    testing_support::ScopedEnv media("FAKE_MEDIA", (download_media_dir() / "v.mp4").c_str());
    std::stop_source user_stop;
    ctx.cancel = user_stop.get_token();
    // Stops the run as soon as rec.mp4 shows up in the save folder, which is the moment between
    // the move and the report of the final name. The short 20 ms poll keeps the stop close to it.
    std::jthread stopper([&](std::stop_token done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done.stop_requested() && std::chrono::steady_clock::now() < until && !fs::exists(save / "rec.mp4"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        user_stop.request_stop();
    });
    auto out = y::download(ctx, "https://site.test/cam", save.path(), std::nullopt, false, {},
                           y::RunLimits{.grace = std::chrono::milliseconds(300), .reap = std::chrono::seconds(2)});
    // The file is already in the save folder, so it must be found there and keep its name, neither
    // lost nor copied to a second one.
    EXPECT_EQ(out.path, save / "rec.mp4");
    EXPECT_TRUE(fs::exists(save / "rec.mp4"));
    auto log = job->log();
    // This log line shows that the 300 ms grace ran out and yt-dlp was ended, so the result did
    // not come from a normal finish.
    EXPECT_NE(std::ranges::find(log, "下载引擎没有按时收尾，直接结束它，录到的部分由 Klipso 整理"), log.end());
    EXPECT_NE(std::ranges::find(log, "正在把录到的部分整理成能播放的文件"), log.end());
    // A recording also asks for the path at post_process, before the move; parse_line turns that W
    // line into a ScratchFileLine. The newlines on both sides make this match one whole argument.
    EXPECT_NE(read_all(state / "args").find("\npost_process:KLIPSO|W|%(filepath)s\n"), std::string::npos);
}
