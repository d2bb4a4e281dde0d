/*
 * End-to-end and unit checks of the HLS download engine, run against streams that ffmpeg generates
 * and a local test server hands out. A typical test builds a job and a context, calls
 * hls::download with shortened limits, then compares three things: the output file, the job's
 * recorded states and the server's request log. TraceJob links engine and test, since the engine's
 * updates go through it and leave a history to read afterwards. The request log grows for as long
 * as a server lives, so tests that download twice from one server note its length between runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/hls.hpp"
#include "core/media/remux.hpp"
#include "core/tools/failures.hpp"
#include "support/engine_support.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace hls = engine::hls;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

// HLS fixtures, generated once per test program run.
const fs::path& hls_media_dir() {
    return made_once("hls-media", [](const fs::path& dir) {
        const auto& d = dir;
        // 200 segments encrypted with one key and no IV (the IV is the sequence number), from 7.
        fs::create_directories(d / "aes");
        // AES-128 needs a key of exactly 16 bytes. In the keyinfo file the first line is the URI
        // written into the playlist and the second the path ffmpeg reads. An optional third line
        // would set an IV, so leaving it out makes the sequence number count.
        std::string key = "0123456789abcdef";
        std::ofstream(d / "aes/key.bin", std::ios::binary) << key;
        std::ofstream(d / "aes.keyinfo") << "key.bin\n" << (d / "aes/key.bin").string() << "\n";
        // 40 s at 10 frames a second is 400 frames, and a keyframe every 2 frames lets ffmpeg cut
        // each 0.2 s, which gives 200 segments, seg7 to seg206. The tests rely on these counts.
        ff({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=40", "-c:v", "libx264", "-preset", "ultrafast", "-g", "2",
            "-sc_threshold", "0", "-f", "hls", "-hls_time", "0.2", "-hls_list_size", "0", "-start_number", "7",
            "-hls_key_info_file", (d / "aes.keyinfo").string(), "-hls_segment_filename", (d / "aes/seg%d.ts").string(),
            (d / "aes/index.m3u8").string()});
        // Twelve plain segments of picture and AAC sound.
        fs::create_directories(d / "plain");
        // 60 frames with a keyframe every 5 make twelve segments of five frames. Scene-cut
        // keyframes are switched off so that the cuts stay regular.
        ff({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=6", "-f", "lavfi", "-i", "sine=d=6", "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "5", "-sc_threshold", "0", "-c:a", "aac", "-f", "hls", "-hls_time", "0.5",
            "-hls_list_size", "0", "-hls_segment_filename", (d / "plain/seg%d.ts").string(),
            (d / "plain/index.m3u8").string()});
        // Picture with MP3 sound, which the AAC bitstream filter refuses.
        fs::create_directories(d / "mp3");
        ff({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "5", "-c:a", "libmp3lame", "-f", "hls", "-hls_time", "0.5",
            "-hls_list_size", "0", "-hls_segment_filename", (d / "mp3/seg%d.ts").string(), (d / "mp3/index.m3u8").string()});
        // Forty short segments, enough for the largest worker pool.
        fs::create_directories(d / "many");
        // 80 frames cut every 2 frames give the forty segments.
        ff({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "2",
            "-sc_threshold", "0", "-f", "hls", "-hls_time", "0.2", "-hls_list_size", "0", "-hls_segment_filename",
            (d / "many/seg%d.ts").string(), (d / "many/index.m3u8").string()});
        // Separate video and audio renditions.
        fs::create_directories(d / "split");
        // One keyframe a second allows three one-second video segments. The sound comes from a run
        // of its own, so neither playlist mentions the other and a test has to pass both URLs.
        ff({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
            "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
            (d / "split/v%d.ts").string(), (d / "split/video.m3u8").string()});
        ff({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
            "-hls_segment_filename", (d / "split/a%d.ts").string(), (d / "split/audio.m3u8").string()});
    });
}

// A job that keeps every state it passed through.
class TraceJob : public engine::JobHandle {
public:
    explicit TraceJob(model::Job job = {}) : job_(std::move(job)) {}
    // The change and the copy of its result happen under one lock, so the history has the same
    // order as the changes even when several workers report at once.
    bool update(const Change& change) override {
        std::lock_guard lock(m_);
        change(job_);
        states_.push_back({job_.segs, job_.merge, job_.phase});
        return true;
    }
    // Returns a copy, so a test can poll it from another thread while a download is running.
    [[nodiscard]] model::Job snapshot() const override {
        std::lock_guard lock(m_);
        return job_;
    }
    void persist_queue() override {}
    // Unlike update, this adds nothing to the history, so the states a test sets up by hand do not
    // show as steps of the engine.
    void edit(const Change& change) {
        std::lock_guard lock(m_);
        change(job_);
    }
    struct State {
        std::vector<std::uint8_t> segs;
        double merge;
        model::Phase phase;
    };
    [[nodiscard]] std::vector<State> states() const {
        std::lock_guard lock(m_);
        return states_;
    }
    // The states segment `p` went through, repeats folded.
    [[nodiscard]] std::vector<int> path_of(std::size_t p) const {
        // Works on the copy from states() and must not hold the mutex itself, because states()
        // locks it and std::mutex is not recursive. States recorded before the segment map reaches
        // `p` are skipped. A segment seen as 0, 0, 1, 1, 2 comes out as 0, 1, 2.
        std::vector<int> out;
        for (const auto& s : states())
            if (p < s.segs.size() && (out.empty() || out.back() != s.segs[p])) out.push_back(s.segs[p]);
        return out;
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> log() const {
        std::lock_guard lock(m_);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& l : job_.log) out.emplace_back(l.text, l.level);
        return out;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_;
    model::Job job_;
    std::vector<State> states_;
};

// The longest answer delay a test here asks for is 800 ms, which stays well below the 3000 ms
// stall limit.
const hls::Limits FAST_HLS{.stall = std::chrono::milliseconds(3000),
                       .key = std::chrono::milliseconds(3000),
                       .retry_step = std::chrono::milliseconds(50),
                       .sample = std::chrono::milliseconds(100),
                       .min_interval = std::chrono::milliseconds(200),
                       .max_interval = std::chrono::milliseconds(1000)};

// The MD5 of every decoded video frame, in order.
std::vector<std::string> hls_frame_hashes(const std::string& input) {
    // Maps the video streams alone, so sound has no part in the comparison. A run that prints
    // nothing gives an empty list, which is why the caller checks the count before comparing two
    // lists.
    auto ran = testing_support::run({"ffmpeg", "-v", "error", "-i", input, "-map", "0:v", "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated field. Padding after the comma stays in, which does
        // no harm because both sides of a comparison are cut the same way.
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

}  // namespace

TEST(HlsSegments, RangesIvsAndDecryption) {
    // Both ends of an HTTP byte range are inclusive, so 1000 bytes from 0 end at 999.
    EXPECT_EQ(hls::range_header({.length = 1000, .offset = 0}), "bytes=0-999");
    // A length of 0 still asks for one byte, as an end of 499 would lie before the start.
    EXPECT_EQ(hls::range_header({.length = 0, .offset = 500}), "bytes=500-500");
    // The sequence number sits big-endian at the end of the 16 bytes: 7 lands in byte 15, and
    // 0x0102 puts its 1 in byte 14 and its 2 in byte 15.
    auto iv = hls::sequence_iv(7);
    EXPECT_EQ(iv[15], 7);
    EXPECT_TRUE(std::all_of(iv.begin(), iv.end() - 1, [](auto b) { return b == 0; }));
    EXPECT_EQ(hls::sequence_iv(0x0102)[14], 1);

    std::array<std::uint8_t, 16> key{};
    for (const auto* bad : {"", "0123456789abcdefX", "0123456789abcdef"}) {
        // Empty, not a multiple of 16, and (for 16 bytes of zeros key) padding that does not check out.
        EXPECT_THROW((void)hls::decrypt(bad, key, iv), errors::Error) << bad;
    }
    // The requested number is held between 2 and 16, so 0 and 1 are raised to 2, 8 passes
    // unchanged and 32 drops to 16.
    for (auto [n, want] : std::initializer_list<std::pair<unsigned, unsigned>>{{0, 2}, {1, 2}, {2, 2}, {8, 8}, {32, 16}})
        EXPECT_EQ(hls::worker_count(n), want) << n;
    // Five digits with leading zeros. The resume test below depends on this form when it matches
    // file names with segment numbers.
    EXPECT_EQ(hls::segment_file("/x", 42), fs::path("/x/00042.seg"));
    EXPECT_EQ(hls::clock_text(65), "1:05");
    EXPECT_EQ(hls::clock_text(3725), "1:02:05");
    // Seconds are rounded before they are split into fields: 3599.4 becomes 3599 and prints as
    // 59:59, while 3599.5 becomes 3600 and moves on to the hour form.
    EXPECT_EQ(hls::clock_text(3599.4), "59:59");
    EXPECT_EQ(hls::clock_text(3599.5), "1:00:00");
}

TEST(HlsSegments, SegFailureNamesTheStatusOrAsksForARetry) {
    auto f = hls::seg_failure("https://a/s.ts \u2192 HTTP 404", "https://a/i.m3u8");
    EXPECT_EQ(f.raw, "https://a/s.ts \u2192 HTTP 404");
    EXPECT_NE(f.code, errors::ErrorCode::Network);
    // Without an HTTP status in the text the failure falls back to Network, with a message that
    // suggests another try.
    auto g = hls::seg_failure("https://a/s.ts \u2192 something odd", "https://a/i.m3u8");
    EXPECT_EQ(g.code, errors::ErrorCode::Network);
    EXPECT_EQ(g.message, "有一小部分一直没下载成功，可以再试一次");
}

TEST(HlsDownloadE2E, EncryptedStreamWithSixteenWorkersMatchesFfmpeg) {
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path(), 16);
    // The "-" stands where other tests put their script of failures, so this stream is served
    // without any.
    auto url = server.url("/hlsplan/aes/-/aes/index.m3u8");
    auto out = hls::download(ctx, url, std::nullopt, save / "out.mp4", {}, FAST_HLS);
    EXPECT_TRUE(out.final_form);
    auto snap = job->snapshot();
    ASSERT_EQ(snap.segs.size(), 200u);
    // State 2 marks a segment that has arrived.
    EXPECT_TRUE(std::ranges::all_of(snap.segs, [](auto s) { return s == 2; }));
    EXPECT_EQ(snap.merge, 100);
    EXPECT_EQ(snap.dur, "0:40");
    // All 200 segments share one key, yet it is requested once. This count has to come before
    // ffmpeg reads the same URL below, because that read fetches the key as well.
    EXPECT_EQ(paths_requested(server, "key.bin").size(), 1u);
    // The scratch folder is named after the playlist URL and is gone once the join has succeeded.
    EXPECT_FALSE(fs::exists(data / ("work/hls-" + util::url_key(url))));

    auto ours = hls_frame_hashes(out.path.string());
    // ffmpeg reads and decrypts the stream from the server by itself, so equal hashes show that
    // our segments were decrypted with the right IVs and joined in order. 200 segments of 2 frames
    // make the 400.
    auto theirs = hls_frame_hashes(url);
    ASSERT_EQ(ours.size(), 400u);
    EXPECT_EQ(ours, theirs);
}

// A key answer that can never be used is asked for once per download, however many segments
// and attempts need it, and the failure says what it is.
TEST(HlsDownloadE2E, UnusableKeysAreFetchedOnceAndFailAsThemselves) {
    // The expected messages are Chinese text, so the language is fixed first.
    i18n::set_current(i18n::Lang::ZhCN);
    TempDir data, save, keys;
    TestServer media(hls_media_dir());
    // Keys and playlists have a server of their own, which keeps their requests apart from those
    // for segments.
    TestServer key_server(keys.path());
    // One byte short, far too long, and of the right length but with the wrong bytes. The last
    // passes the length check and fails when a segment is decrypted. missing.key is never written,
    // so the server answers 404.
    std::ofstream(keys / "short.key", std::ios::binary) << std::string(15, 'k');
    std::ofstream(keys / "huge.key", std::ios::binary) << std::string(1 << 20, 'k');
    std::ofstream(keys / "wrong.key", std::ios::binary) << "fedcba9876543210";
    struct Case {
        const char* name;
        errors::ErrorCode code;
        const char* message;  // or, when empty, the failure's own text names the key
    };
    const Case cases[] = {{"short.key", errors::ErrorCode::Unsupported, "密钥长度不对"},
                          {"huge.key", errors::ErrorCode::Unsupported, "密钥长度不对"},
                          {"wrong.key", errors::ErrorCode::Unsupported, "分片解密失败"},
                          {"missing.key", errors::http_status(404, "x").code, ""}};
    for (const auto& [name, code, message] : cases) {
        // The media sequence has to start at 7 to match the encrypted fixture, because without an
        // IV in the key line each segment's number is its IV. The segment URLs are absolute since
        // they live on the other server.
        std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                           key_server.url(std::string("/") + name) + "\"\n";
        for (int i = 7; i < 17; ++i) list += "#EXTINF:0.2,\n" + media.url("/aes/seg" + std::to_string(i) + ".ts") + "\n";
        std::ofstream(keys / (std::string(name) + ".m3u8")) << list << "#EXT-X-ENDLIST\n";
        auto job = std::make_shared<TraceJob>();
        auto ctx = make_ctx(job, data.path(), 4);
        try {
            (void)hls::download(ctx, key_server.url(std::string("/") + name + ".m3u8"), std::nullopt, save / "out.mp4",
                                {}, FAST_HLS);
            // Reached when the download returns normally, which would mean that an unusable key
            // went unnoticed.
            ADD_FAILURE() << name << ": no failure";
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.code, code) << name;
            if (*message) EXPECT_EQ(e.failure.message, message) << name;
            else EXPECT_NE(e.failure.raw.find(key_server.url(std::string("/") + name)), std::string::npos) << e.failure.raw;
        }
        // The search text "/short.key" also matches "/short.key.m3u8", so one playlist read and
        // one key read add up to 2, although four workers share ten segments.
        EXPECT_EQ(paths_requested(key_server, std::string("/") + name).size(), 2u) << name;  // the list and the key
        EXPECT_FALSE(fs::exists(save / "out.mp4")) << name;
    }
}

TEST(HlsDownloadE2E, SegmentStatesRetriesAndFailedSegmentsStay) {
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path(), 4);
    // seg1 fails once; seg5 fails three times (for good in the first run); seg2 fails once but
    // arrives with two attempts already spent, so that one failure is its last.
    auto url = server.url("/hlsplan/states/seg1.ts:1:503,seg5.ts:3:404,seg2.ts:1:500/plain/index.m3u8");
    // Sets the job up as an earlier run would have left it: segment 2 waits for a retry with two
    // of its three attempts used, but has no file on disk.
    job->edit([](model::Job& j) {
        j.segs.assign(12, 0);
        j.tries.assign(12, 0);
        j.segs[2] = 3;
        j.tries[2] = 2;
    });
    try {
        (void)hls::download(ctx, url, std::nullopt, save / "out.mp4", {}, FAST_HLS);
        ADD_FAILURE() << "a segment failed for good";
    } catch (const errors::FailureError& e) {
        EXPECT_NE(e.failure.raw.find("HTTP 404"), std::string::npos) << e.failure.raw;
    }
    // Read as waiting (0), fetching (1), waiting for a retry (3), fetching again (1) and arrived
    // (2).
    EXPECT_EQ(job->path_of(1), (std::vector<int>{0, 1, 3, 1, 2}));
    // Three attempts are the limit, so the third 404 leads to 4, failed for good, and not back to
    // 3.
    EXPECT_EQ(job->path_of(5), (std::vector<int>{0, 1, 3, 1, 3, 1, 4}));
    EXPECT_EQ(job->path_of(2), (std::vector<int>{3, 0, 1, 4}));  // a missing file restarts at 0
    auto snap = job->snapshot();
    EXPECT_EQ(snap.tries[5], 3);
    // The two attempts carried over plus one new failure make 3, so going back to state 0 did not
    // clear the counter.
    EXPECT_EQ(snap.tries[2], 3);
    EXPECT_EQ(snap.phase, model::Phase::Probe);  // the join never started
    auto scratch = data / ("work/hls-" + util::url_key(url));
    // Segments that arrived stay in the scratch folder after a failed run, which lets the last run
    // below finish from them.
    EXPECT_TRUE(fs::exists(scratch / "v/00000.seg"));
    bool retried = false, failed = false;
    for (const auto& [text, level] : job->log()) {
        retried |= text == "重新下载成功";
        // The log counts segments from 1, so index 5 appears as segment 6.
        failed |= level == "err" && text.starts_with("第 6 段一直下载失败");
    }
    EXPECT_TRUE(retried);
    EXPECT_TRUE(failed);

    // A re-run leaves the failed segments alone...
    auto before = paths_requested(server, "/hlsplan/states/").size();
    // Both failed segments are still in state 4 and the others are on disk, so this run has
    // nothing to fetch and fails again.
    EXPECT_THROW((void)hls::download(ctx, url, std::nullopt, save / "out.mp4", {}, FAST_HLS), errors::FailureError);
    auto second = paths_requested(server, "/hlsplan/states/");
    EXPECT_EQ(second.size(), before + 1);  // the playlist only
    // ...until a retry resets them.
    job->edit([](model::Job& j) {
        // State and attempt count are cleared together, because a segment with its attempts still
        // used up would fail for good at the next error. The server's scripted failures are spent
        // by now, so both segments arrive this time.
        for (std::size_t p = 0; p < j.segs.size(); ++p)
            if (j.segs[p] == 4) j.segs[p] = j.tries[p] = 0;
    });
    auto out = hls::download(ctx, url, std::nullopt, save / "out.mp4", {}, FAST_HLS);
    // Twelve segments of five frames, so neither of the late ones is missing from the join.
    EXPECT_EQ(video_frames(out.path), 60);
    EXPECT_FALSE(fs::exists(scratch));
}

TEST(HlsDownloadE2E, WorkersInFlightAreClampedTo2Through16) {
    TestServer server(hls_media_dir());
    struct Case {
        std::uint32_t threads;
        int least, most;  // requests in flight at once
        int ms;           // how long each segment answer takes
    };
    // The answers are slow, so the pool's workers overlap; slowest for the largest pool, whose
    // requests the loopback server may only accept one by one on a loaded machine.
    for (auto [threads, least, most, ms] : {Case{1, 2, 2, 100}, Case{4, 4, 4, 100}, Case{64, 9, 16, 800}}) {
        TempDir data, save;
        auto job = std::make_shared<TraceJob>();
        auto ctx = make_ctx(job, data.path(), threads);
        // A separate key for each case keeps the server's in-flight counts from mixing.
        auto key = fmt::format("clamp{}", threads);
        auto out = hls::download(ctx, server.url(fmt::format("/counted/{}/{}/many/index.m3u8", key, ms)), std::nullopt,
                                 save / "out.mp4", {}, FAST_HLS);
        EXPECT_EQ(video_frames(out.path), 80) << threads;
        auto seen = most_in_flight(server, key);
        // For 1 and 4 threads both bounds are equal, so the peak must be exactly 2 and 4. For 64
        // threads a peak from 9 to 16 passes, which shows a pool larger than 8 that still keeps to
        // the cap.
        EXPECT_GE(seen, least) << threads;
        EXPECT_LE(seen, most) << threads;
    }
}

TEST(HlsDownloadE2E, KilledDownloadFetchesOnlyTheMissingSegments) {
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path(), 2);
    auto url = server.url("/hlsplan/kill/d150/plain/index.m3u8");
    auto scratch = data / ("work/hls-" + util::url_key(url));
    std::stop_source drop;
    // Stops the download once four segments have arrived. It gives up waiting after 600 rounds of
    // 10 ms and then stops it anyway, so the test cannot hang here.
    std::jthread killer([&] {
        for (int i = 0; i < 600; ++i) {
            auto s = job->snapshot().segs;
            if (std::ranges::count(s, 2) >= 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        drop.request_stop();
    });
    EXPECT_THROW((void)hls::download(ctx, url, std::nullopt, save / "out.mp4", drop.get_token(), FAST_HLS),
                 errors::Cancelled);
    // The thread reads the job and the stop source, so it is done before the results are examined.
    killer.join();
    std::set<std::string> had;
    // Counts finished files by their .seg extension. Whatever else the stopped workers left in the
    // folder is ignored.
    for (const auto& e : fs::directory_iterator(scratch / "v"))
        if (e.path().extension() == ".seg") had.insert(e.path().stem().string());
    // At least 4 and fewer than 12, so that the second run has something to reuse and something to
    // fetch.
    ASSERT_GE(had.size(), 4u);
    ASSERT_LT(had.size(), 12u);
    // Requests from here on belong to the second run.
    auto before = paths_requested(server, ".ts").size();

    // The same job and URL lead back to the same scratch folder, and the empty stop token lets
    // this run go to its end.
    auto out = hls::download(ctx, url, std::nullopt, save / "out.mp4", {}, FAST_HLS);
    auto after = paths_requested(server, ".ts");
    std::set<std::string> fetched;
    for (auto i = before; i < after.size(); ++i) {
        // "seg11.ts" is cut to "11.ts", stoi stops at the dot, and 11 is formatted as "00011", the
        // form of the file stems in `had`.
        auto name = after[i].substr(after[i].rfind("seg") + 3);
        fetched.insert(fmt::format("{:05}", std::stoi(name)));
    }
    EXPECT_EQ(fetched.size(), 12 - had.size());
    for (const auto& h : had) EXPECT_FALSE(fetched.contains(h)) << h;
    EXPECT_EQ(video_frames(out.path), 60);
}

TEST(HlsDownloadE2E, JoinFallsBackWithoutTheAacFilter) {
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path());
    auto out = hls::download(ctx, server.url("/mp3/index.m3u8"), std::nullopt, save / "out.mp4", {}, FAST_HLS);
    auto codec = testing_support::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=codec_name", "-of", "csv=p=0", out.path.string()});
    // The sound is still MP3, so the fallback join carried it over without converting it. trim
    // removes the newline that ffprobe prints.
    EXPECT_EQ(text::trim(codec.out), "mp3");
    EXPECT_EQ(job->snapshot().merge, 100);
}

TEST(HlsDownloadE2E, WithoutFfmpegWhatTheRemuxerLeavesOutIsLogged) {
    i18n::set_current(i18n::Lang::ZhCN);
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path());
    // The context gets a runner that lacks ffmpeg, which leaves the join to the engine's own
    // remuxer.
    ctx.tools = ctx.tools.with_runner(std::make_shared<Without>(tools::Tool::Ffmpeg));
    (void)hls::download(ctx, server.url("/mp3/index.m3u8"), std::nullopt, save / "out.mp4", {}, FAST_HLS);
    auto log = job->log();
    // The expected line is built by the function under test, so its wording may change freely. The
    // next check makes sure that it names the format at all.
    EXPECT_NE(std::ranges::find(log, std::pair<std::string, std::string>{remux::dropped_line({"MP3"}), "warn"}), log.end());
    EXPECT_NE(remux::dropped_line({"MP3"}).find("MP3"), std::string::npos);
}

TEST(HlsDownloadE2E, WithoutFfmpegTheOwnRemuxerJoinsSeparateAudio) {
    TempDir data, save;
    TestServer server(hls_media_dir());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path());
    ctx.tools = ctx.tools.with_runner(std::make_shared<Without>(tools::Tool::Ffmpeg));
    auto out = hls::download(ctx, server.url("/split/video.m3u8"), server.url("/split/audio.m3u8"),
                             save / "out.mp4", {}, FAST_HLS);
    auto streams = testing_support::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                         "csv=p=0", out.path.string()});
    EXPECT_NE(streams.out.find("video"), std::string::npos);
    EXPECT_NE(streams.out.find("audio"), std::string::npos);
    auto snap = job->snapshot();
    EXPECT_GE(snap.segs.size(), 6u);  // the video segments, then the audio ones, in one map
    // `merging` tells whether the previous merge state had reached 30. From then on progress must
    // stay within 30 to 100 and never fall. For 0, 30, 65, 100 the checks begin at 65, and a drop
    // from 65 to 10 would fail.
    double last = 0;
    bool merging = false;
    for (const auto& s : job->states()) {
        if (s.phase != model::Phase::Merge) continue;
        if (merging) {
            EXPECT_GE(s.merge, 30);
            EXPECT_LE(s.merge, 100);
            EXPECT_GE(s.merge, last);
        }
        merging = s.merge >= 30;
        last = s.merge;
    }
    EXPECT_EQ(last, 100);
}

TEST(HlsDownloadE2E, RefusesPlaylistsThatNameLocalFiles) {
    TempDir data, save, root;
    // The first list names a local file as a segment, the second as a key while its segment is an
    // ordinary relative URL.
    std::ofstream(root / "local.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
    std::ofstream(root / "keyfile.m3u8") << "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/hostname\"\n"
                                            "#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n";
    TestServer server(root.path());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path());
    for (const auto* name : {"/local.m3u8", "/keyfile.m3u8"}) {
        try {
            (void)hls::download(ctx, server.url(name), std::nullopt, save / "out.mp4", {}, FAST_HLS);
            ADD_FAILURE() << name;
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.code, errors::ErrorCode::Unsupported) << name;
        }
    }
    // The segment in the second list could have been requested over HTTP, so an empty result shows
    // that the playlist was refused before any segment was fetched.
    EXPECT_TRUE(paths_requested(server, "seg.ts").empty());
}

// A download held to some hosts (a public feed's entry is held to public ones) never sends a
// segment, key or initialisation request to another, whatever its playlist names. "localhost"
// stands in for the refused addresses; the playlist itself is read at 127.0.0.1.
TEST(HlsDownloadE2E, SegmentsKeysAndInitsAtRefusedHostsAreNeverFetched) {
    TempDir data, save, lists, keys;
    TestServer media(hls_media_dir());
    TestServer refused(keys.path());
    // The refused server does hold a key of valid length, so a request that got through would be
    // answered and would show in its log.
    std::ofstream(keys / "key.bin", std::ios::binary) << "0123456789abcdef";
    auto at_localhost = [](const TestServer& server, const std::string& path) {
        auto url = server.url(path);
        return "http://localhost" + url.substr(url.rfind(':'));
    };
    auto list = [&](const std::string& head, bool local_segments) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n" + head;
        for (int i = 7; i < 12; ++i) {
            auto path = "/aes/seg" + std::to_string(i) + ".ts";
            text += "#EXTINF:0.2,\n" + (local_segments ? at_localhost(media, path) : media.url(path)) + "\n";
        }
        return text + "#EXT-X-ENDLIST\n";
    };
    const std::string key = "#EXT-X-KEY:METHOD=AES-128,URI=\"" + media.url("/aes/key.bin") + "\"\n";
    // Each list names localhost in one place only, the segments, the key or the initialisation
    // section, so a failure points at that kind of request.
    std::ofstream(lists / "segments.m3u8") << list(key, true);
    std::ofstream(lists / "key.m3u8") << list("#EXT-X-KEY:METHOD=AES-128,URI=\"" + at_localhost(refused, "/key.bin") + "\"\n", false);
    std::ofstream(lists / "init.m3u8") << list(key + "#EXT-X-MAP:URI=\"" + at_localhost(refused, "/key.bin") + "\"\n", false);
    TestServer server(lists.path());
    for (const char* name : {"/segments.m3u8", "/key.m3u8", "/init.m3u8"}) {
        SCOPED_TRACE(name);
        auto ctx = make_ctx(std::make_shared<TraceJob>(), data.path(), 4);
        // The refusal is a setting of the HTTP client, so the context needs its own client in
        // place of the one it came with.
        ctx.client = std::make_shared<http::Client>(
            http::Options{.refuse_host = [](std::string_view host) { return host == "localhost"; }});
        // The media server is shared by the three cases, so the count is taken anew in each.
        const auto media_before = paths_requested(media, "/aes/seg").size();
        EXPECT_ANY_THROW((void)hls::download(ctx, server.url(name), std::nullopt, save / "out.mp4", {}, FAST_HLS));
        EXPECT_FALSE(fs::exists(save / "out.mp4"));
        EXPECT_TRUE(refused.requests().empty());
        // Here the refused segments point at the media server under its other name, so a request
        // would show in that log and not in that of `refused`. The other two lists name segments
        // at an allowed address, so their segment count is left open.
        if (std::string_view(name) == "/segments.m3u8") {
            EXPECT_EQ(paths_requested(media, "/aes/seg").size(), media_before);
        }
    }
}

TEST(HlsDownloadE2E, EmptyPlaylistFailsBeforeAnyChange) {
    TempDir data, save, root;
    std::ofstream(root / "empty.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-ENDLIST\n";
    TestServer server(root.path());
    auto job = std::make_shared<TraceJob>();
    auto ctx = make_ctx(job, data.path());
    try {
        (void)hls::download(ctx, server.url("/empty.m3u8"), std::nullopt, save / "out.mp4", {}, FAST_HLS);
        ADD_FAILURE();
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::NoMedia);
        EXPECT_EQ(e.failure.message, "分片列表是空的");
    }
    // No update reached the job and no work folder was created, so the list is found empty before
    // the engine touches either.
    EXPECT_TRUE(job->states().empty());
    EXPECT_FALSE(fs::exists(data / "work"));
}
