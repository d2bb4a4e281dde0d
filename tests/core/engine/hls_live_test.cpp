/*
 * Checks how the engine records live HLS streams whose playlist window moves between reads. A test
 * gives the server a script of windows, runs hls::record on it, and then looks at which segments
 * were requested, what was logged and how many frames the result holds. LiveRig bundles the
 * server, job, context and stop source that these tests share. Its request filter depends on the
 * stream key, so url() has to be called before fetched().
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/engine_support.hpp"
#include "core/engine/hls.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace hls = engine::hls;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

// Half-second segments of five frames each, numbered like the live windows ask.
const fs::path& live_dir() {
    return made_once("hls-live", [](const fs::path& dir) {
        fs::create_directories(dir / "live");
        // 63 s at 10 frames a second with a keyframe every 5 frames give segments 0 to 125.
        // Windows up to 124 can be served, while numbers from 130 on do not exist, which one test
        // relies on.
        ff({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=63", "-c:v", "libx264", "-preset", "ultrafast", "-g", "5",
            "-sc_threshold", "0", "-f", "hls", "-hls_time", "0.5", "-hls_list_size", "0", "-hls_segment_filename",
            (dir / "live/seg%d.ts").string(), (dir / "live/index.m3u8").string()});
        // Its sound as a separate rendition, numbered alike.
        fs::create_directories(dir / "liveaudio");
        ff({"-f", "lavfi", "-i", "sine=d=63", "-c:a", "aac", "-f", "hls", "-hls_time", "0.5", "-hls_list_size", "0",
            "-hls_segment_filename", (dir / "liveaudio/seg%d.ts").string(), (dir / "liveaudio/index.m3u8").string()});
    });
}

const hls::Limits FAST_LIVE{.stall = std::chrono::milliseconds(3000),
                       .key = std::chrono::milliseconds(3000),
                       .retry_step = std::chrono::milliseconds(50),
                       .sample = std::chrono::milliseconds(100),
                       .min_interval = std::chrono::milliseconds(200),
                       .max_interval = std::chrono::milliseconds(1000)};

// Each test gets its own server and folders, so request logs and leftovers do not mix. The job is
// marked live and given a recording entry before the context is built around it.
struct LiveRig {
    TempDir data, save;
    TestServer server{live_dir()};
    std::stop_source cancel;
    std::shared_ptr<engine_test::MemoryJob> job;
    engine::Ctx ctx;
    LiveRig() {
        model::Job j;
        j.live = true;
        j.rec = model::Rec{};
        job = std::make_shared<engine_test::MemoryJob>(j);
        ctx = make_ctx(job, data.path());
        ctx.cancel = cancel.get_token();
    }
    std::string key;  // the requests of this rig's stream carry it
    // The script lists the windows for successive playlist reads, separated by commas. A trailing
    // "e" ends the stream, "x" makes the read fail, and the last entry goes on serving later
    // reads.
    std::string url(const std::string& k, const std::string& script) {
        key = "/livewin/" + k + "/";
        return server.url("/livewin/" + k + "/" + script + "/live/index.m3u8");
    }
    // The segment numbers fetched, in order.
    [[nodiscard]] std::vector<int> fetched() const {
        // The slash at the end of the key matters: "/livewin/av/" does not match
        // "/livewin/av-audio/", so segments of a separate sound stream are left out.
        std::vector<int> out;
        for (const auto& line : server.requests()) {
            auto p = json::parse(line)["path"].get<std::string>();
            if (p.starts_with(key) && p.ends_with(".ts")) out.push_back(std::stoi(p.substr(p.rfind("seg") + 3)));
        }
        return out;
    }
    [[nodiscard]] std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : job->snapshot().log)
            if (l.level == "warn") out.push_back(l.text);
        return out;
    }
    [[nodiscard]] bool work_left() const {
        // A work folder that was never created counts as nothing left over.
        std::error_code ec;
        if (!fs::exists(data / "work", ec)) return false;
        for (const auto& e : fs::directory_iterator(data / "work"))
            if (e.path().filename().string().starts_with("hls-rec-")) return true;
        return false;
    }
};

}  // namespace

TEST(HlsLiveE2E, FollowsTheWindowReportsGapsAndResyncsAfterARestart) {
    LiveRig rig;
    auto out = hls::record(rig.ctx, rig.url("win", "100-109,115-124,3-12,3-12e"), std::nullopt, rig.save / "Show.mp4",
                           {}, FAST_LIVE);
    // Recording starts with the last three segments of the first window, 107 to 109. The next
    // window begins at 115, so 110 to 114 are lost. Numbers falling back to 3-12 mean a restart,
    // which again starts from the last three. The final window brings nothing new and ends the
    // stream.
    EXPECT_EQ(rig.fetched(), (std::vector<int>{107, 108, 109, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 10, 11, 12}));
    auto warns = rig.warnings();
    ASSERT_EQ(warns.size(), 1u);
    // The one warning gives the size of the gap, five segments.
    EXPECT_NE(warns[0].find("5"), std::string::npos) << warns[0];
    auto log = rig.job->log();
    EXPECT_NE(std::ranges::find(log, "直播结束了"), log.end());
    EXPECT_EQ(out.path.parent_path(), rig.save.path());
    EXPECT_TRUE(out.path.filename().string().starts_with("Show"));
    EXPECT_TRUE(fs::exists(out.path));
    EXPECT_FALSE(rig.work_left());
    EXPECT_TRUE(rig.job->snapshot().rec->stopping);
}

TEST(HlsLiveE2E, StopKeepsExactlyWhatWasFetched) {
    LiveRig rig;
    std::jthread stopper([&] {
        // Waits up to 5 s for the first bytes, then another 600 ms so that all three segments can
        // arrive before the stop.
        for (int i = 0; i < 500 && rig.job->snapshot().got == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        rig.cancel.request_stop();
    });
    auto out = hls::record(rig.ctx, rig.url("stop", "100-109"), std::nullopt, rig.save / "Stop.mp4", {}, FAST_LIVE);
    EXPECT_EQ(rig.fetched(), (std::vector<int>{107, 108, 109}));
    // Three segments of five frames. A stop ends a recording with a finished file, whereas a
    // stopped download throws.
    EXPECT_EQ(video_frames(out.path), 15);
    EXPECT_FALSE(rig.work_left());
}

TEST(HlsLiveE2E, FiveFailedCyclesEndWithWhatWasRecorded) {
    LiveRig rig;
    auto out = hls::record(rig.ctx, rig.url("fail", "100-109,x"), std::nullopt, rig.save / "Cut.mp4", {}, FAST_LIVE);
    EXPECT_EQ(video_frames(out.path), 15);
    auto warns = rig.warnings();
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("录制中断了")) << warns[0];
    // Five playlist reads failed after the first one.
    int reads = 0;
    for (const auto& line : rig.server.requests())
        if (auto p = json::parse(line)["path"].get<std::string>(); p.starts_with(rig.key) && p.ends_with(".m3u8")) ++reads;
    // One good read and the five failed ones.
    EXPECT_EQ(reads, 6);
}

TEST(HlsLiveE2E, TenSkippedSegmentsInARowFailTheCycle) {
    LiveRig rig;
    // The second window names segments the server does not have; the third, a restart, picks
    // up where the first left off.
    auto out = hls::record(rig.ctx, rig.url("skip", "10-19,130-142,20-22e"), std::nullopt, rig.save / "Skip.mp4", {},
                           FAST_LIVE);
    std::vector<int> wanted{17, 18, 19};
    // Ten missing segments in a row, 130 to 139, make 30 requests before the cycle is given up.
    for (int n = 130; n < 140; ++n) wanted.insert(wanted.end(), 3, n);  // three attempts each
    wanted.insert(wanted.end(), {20, 21, 22});  // 140..142 were given up with the cycle
    EXPECT_EQ(rig.fetched(), wanted);
    auto warns = rig.warnings();
    EXPECT_EQ(std::ranges::count_if(warns, [](const auto& w) { return w.starts_with("直播的一段一直没下到"); }), 10);
    // Three segments from the first window and three after the restart, five frames each.
    EXPECT_EQ(video_frames(out.path), 30);
}

TEST(HlsLiveE2E, SeparateAudioRenditionIsRecordedAlongside) {
    LiveRig rig;
    // Built on the server directly, because rig.url would replace the key that fetched() filters
    // by.
    auto audio = rig.server.url("/livewin/av-audio/100-104,105-109e/liveaudio/index.m3u8");
    auto out = hls::record(rig.ctx, rig.url("av", "100-104,105-109e"), audio, rig.save / "Both.mp4", {}, FAST_LIVE);
    // The last three of the first window and then all five of the next, eight segments and so 40
    // frames.
    EXPECT_EQ(rig.fetched(), (std::vector<int>{102, 103, 104, 105, 106, 107, 108, 109}));
    EXPECT_EQ(video_frames(out.path), 40);
    auto sound = testing_support::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=codec_name,duration", "-of", "csv=p=0", out.path.string()});
    // ffprobe prints "aac," and then the duration, so the number starts at character 4.
    ASSERT_TRUE(sound.out.starts_with("aac,")) << sound.out;
    EXPECT_NEAR(std::stod(sound.out.substr(4)), 4.0, 0.5);  // its eight half-second segments
    EXPECT_FALSE(rig.work_left());
}

TEST(HlsLiveE2E, NothingRecordedFailsAndLeavesNoWorkFolder) {
    LiveRig rig;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        rig.cancel.request_stop();
    });
    try {
        (void)hls::record(rig.ctx, rig.url("none", "empty"), std::nullopt, rig.save / "None.mp4", {}, FAST_LIVE);
        ADD_FAILURE();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "还没有录到内容");
    }
    EXPECT_FALSE(rig.work_left());
    // A recording without content must not leave an empty output file behind either.
    EXPECT_TRUE(fs::is_empty(rig.save.path()));
}

TEST(HlsLive, RecordedTracksPreferAFilledFile) {
    TempDir dir;
    EXPECT_EQ(hls::recorded_tracks(dir.path()), std::make_pair(std::optional<fs::path>(), std::optional<fs::path>()));
    // Creates an empty video.mp4. The filled video.ts has to win over it, while audio.mp4 has
    // content and is taken as it is.
    std::ofstream(dir / "video.mp4").flush();
    std::ofstream(dir / "video.ts") << "x";
    std::ofstream(dir / "audio.mp4") << "y";
    auto [v, a] = hls::recorded_tracks(dir.path());
    EXPECT_EQ(v, dir / "video.ts");
    EXPECT_EQ(a, dir / "audio.mp4");
}
