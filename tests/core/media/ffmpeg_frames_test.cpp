// Key frames, thumbnails, film strips, speech audio and waveform peaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/media/ffmpeg/frames.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ffmpeg::ScanFrame;

// Checks how stills, speech audio and waveform peaks are taken from media, first through pure
// functions on hand-made input and then by running the real programs on generated clips. The
// picking tests build scan frames on a quarter-second grid, mark cuts or dark frames at exact
// times, and read the rules off the returned times. The waveform tests pack numbers into 16-bit
// PCM and compare the peaks with a direct computation here and with a Python script. Tests that
// run ffmpeg write into a temporary folder of their own and take their input from the shared clip
// cache.
TEST(FfmpegKeyframes, ParseScan) {
    auto frames = ffmpeg::parse_scan(
        "lavfi.scene_score=0.9\n"
        "frame:0    pts:0       pts_time:0\n"
        "lavfi.scene_score=0.000000\n"
        "lavfi.signalstats.YAVG=15.2\r\n"
        "frame:1    pts:1       pts_time:0.25\n"
        "lavfi.signalstats.YAVG=90\n"
        "frame:2    pts:2       pts_time:abc\n"
        "frame:3    pts:3       pts_time:0.5\n"
        "lavfi.signalstats.YAVG=x\n"
        "LAVFI.scene_score=0.7");
    // Four frame lines give three frames, because pts_time:abc is not a number and its frame is
    // dropped. The 0.9 score before the first frame line must not create a frame either.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].t, 0.0);
    EXPECT_EQ(frames[0].scene, 0.0);
    EXPECT_EQ(frames[0].yavg, 15.2);
    EXPECT_EQ(frames[1].t, 0.25);
    EXPECT_EQ(frames[1].yavg, 90.0);
    EXPECT_EQ(frames[2].t, 0.5);
    // The upper-case LAVFI key is not matched, so scene stays 0 instead of 0.7, and the unreadable
    // YAVG=x leaves brightness at its default of 128.
    EXPECT_EQ(frames[2].scene, 0.0);
    EXPECT_EQ(frames[2].yavg, 128.0);
}

std::vector<ScanFrame> steady(double from, double to, double yavg = 100) {
    std::vector<ScanFrame> out;
    // Quarter seconds are exact in binary, so repeated adding gathers no rounding error and set
    // can find a frame with ==. The end is excluded: steady(0, 10) makes 40 frames, the last at
    // 9.75.
    for (double t = from; t < to; t += 0.25) out.push_back({t, 0.0, yavg});
    return out;
}

// A time off the quarter-second grid, or outside the range, matches no frame and silently changes
// nothing.
void set(std::vector<ScanFrame>& frames, double t, double scene, double yavg = 100) {
    for (auto& f : frames)
        if (f.t == t) {
            f.scene = scene;
            f.yavg = yavg;
        }
}

TEST(FfmpegKeyframes, PickTimes) {
    // Without scan frames the picks are the midpoints of equal windows: 40 s in 4 windows of 10 s
    // gives 5, 15, 25 and 35.
    EXPECT_EQ(ffmpeg::pick_times({}, 4, 40), (std::vector<double>{5, 15, 25, 35}));
    EXPECT_TRUE(ffmpeg::pick_times({}, 4, 0).empty());
    EXPECT_TRUE(ffmpeg::pick_times(steady(0, 10), 0, 10).empty());
    auto derived = ffmpeg::pick_times(steady(0, 10), 2, 0);  // last t 9.75, so D = 10
    EXPECT_EQ(derived, (std::vector<double>{2.5, 7.5}));

    auto f = steady(0, 20);
    set(f, 12.0, 0.6);
    set(f, 12.25, 0.3);
    // The second window runs from 10 to 20 and its strongest cut is at 12.0. A pick lands 0.5 s
    // after its cut, but 12.5 would lie beyond the next cut at 12.25, so it is held 0.1 s before
    // that one.
    EXPECT_NEAR(ffmpeg::pick_times(f, 2, 20)[1], 12.15, 1e-9);

    auto late = steady(0, 20);
    set(late, 19.75, 0.6);
    // 19.75 + 0.5 would run past the 20 s clip, so the pick is held 0.05 s before the end.
    EXPECT_NEAR(ffmpeg::pick_times(late, 2, 20)[1], 19.95, 1e-9);

    auto equal = steady(0, 20);
    set(equal, 11.0, 0.5);
    set(equal, 14.0, 0.5);
    EXPECT_NEAR(ffmpeg::pick_times(equal, 2, 20)[1], 14.5, 1e-9);  // the later of equal cuts

    auto dark = steady(0, 20);
    set(dark, 15.0, 0.0, 8);  // nearest to the midpoint 15 is near black
    set(dark, 14.75, 0.0, 8);
    // With 15.0 and 14.75 both too dark, 15.25 is the nearest usable frame to the midpoint.
    EXPECT_EQ(ffmpeg::pick_times(dark, 2, 20)[1], 15.25);
    auto all_dark = steady(10, 20, 250);
    // Brightness 250 is refused as well as near black. The length is derived as 19.75 + 0.25 = 20,
    // which puts the midpoint at 10.
    EXPECT_EQ(ffmpeg::pick_times(all_dark, 1, 0)[0], 10.0);  // no acceptable frame: the pick stays
}

TEST(FfmpegKeyframes, PicksStayInsideTheClip) {
    auto f = steady(0, 10);
    set(f, 9.75, 0.9);
    auto picks = ffmpeg::pick_times(f, 3, 10);
    for (double p : picks) {
        EXPECT_GE(p, 0.0);
        // The cut at 9.75 would give 10.25; 9.95 is the 10 s length less the 0.05 s margin.
        EXPECT_LE(p, 9.95);
    }
}

TEST(FfmpegKeyframes, AutoFrames) {
    EXPECT_EQ(ffmpeg::auto_frames(std::nullopt), 8u);
    // A length of zero counts as unknown and gets the same 8 frames as no length at all.
    EXPECT_EQ(ffmpeg::auto_frames(0.0), 8u);
    EXPECT_EQ(ffmpeg::auto_frames(60.0), 6u);
    EXPECT_EQ(ffmpeg::auto_frames(130.0), 7u);
    EXPECT_EQ(ffmpeg::auto_frames(1000.0), 12u);
}

std::vector<std::uint8_t> pcm_of(std::initializer_list<int> samples) {
    std::vector<std::uint8_t> out;
    for (int s : samples) {
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        // Low byte first, as in s16le. Going through uint16_t keeps the sign bits out of the
        // shift: -2000 is 0xF830 and becomes 30 F8.
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

TEST(FfmpegWaveform, BucketPeaks) {
    EXPECT_EQ(ffmpeg::bucket_peaks({}, 5), std::vector<float>(5, 0.0f));
    // The loudest values of the two buckets are 2000 and 500; dividing both by the overall top of
    // 2000 gives 1.0 and 0.25.
    EXPECT_EQ(ffmpeg::bucket_peaks(pcm_of({1000, -2000, 500, 0}), 2), (std::vector<float>{1.0f, 0.25f}));
    std::vector<std::uint8_t> odd = pcm_of({300});
    // Half a sample at the end is ignored and must not disturb the peak.
    odd.push_back(0x7F);
    EXPECT_EQ(ffmpeg::bucket_peaks(odd, 1), std::vector<float>{1.0f});
    EXPECT_EQ(ffmpeg::bucket_peaks(pcm_of({0, 0, 0}), 2), std::vector<float>(2, 0.0f));
    // The magnitude of -32768 does not fit in 16 bits, so it has to be taken in a wider type to
    // come out as full scale.
    EXPECT_EQ(ffmpeg::bucket_peaks(pcm_of({-32768, 16384}), 2), (std::vector<float>{1.0f, 0.5f}));
    // With more buckets than samples, neighbouring buckets share a sample: buckets 0 and 1 read
    // sample 0, buckets 2 and 3 read sample 1.
    EXPECT_EQ(ffmpeg::bucket_peaks(pcm_of({100, 50}), 4), (std::vector<float>{1.0f, 1.0f, 0.5f, 0.5f}));
    EXPECT_TRUE(ffmpeg::bucket_peaks(pcm_of({1}), 0).empty());
}

// The bucket rule written out directly, to compare the streaming computation with.
std::vector<float> naive_peaks(const std::vector<std::int16_t>& samples, std::uint32_t buckets) {
    const std::uint64_t n = samples.size();
    std::vector<float> out(buckets, 0.0f);
    if (n == 0) return out;
    for (std::uint64_t k = 0; k < buckets; ++k) {
        auto start = n * k / buckets;
        // Each bucket covers at least one sample. For n = 2 and 4 buckets, k = 0 has start 0 and a
        // computed end of 0, which start + 1 raises to 1.
        auto end = std::min(std::max(n * (k + 1) / buckets, start + 1), n);
        for (auto i = start; i < end; ++i)
            out[k] = std::max(out[k], static_cast<float>(std::abs(static_cast<int>(samples[i]))) / 32768.0f);
    }
    float top = *std::max_element(out.begin(), out.end());
    // Silence has a top of 0 and skips the division, so the zeros stay zeros instead of becoming
    // NaN.
    if (top > 0)
        for (auto& v : out) v = std::clamp(v / top, 0.0f, 1.0f);
    return out;
}

TEST(FfmpegWaveform, StreamingMatchesTheRuleForAnyShape) {
    std::uint32_t seed = 12345;
    for (std::uint64_t n : {1u, 2u, 3u, 7u, 100u, 999u, 4000u}) {
        for (std::uint32_t buckets : {1u, 2u, 5u, 8u, 333u, 1000u}) {
            std::vector<std::int16_t> samples(n);
            std::vector<std::uint8_t> pcm;
            for (auto& s : samples) {
                // Unsigned arithmetic wraps by definition, so the fixed seed gives the same
                // samples on each run. The seed carries on between shapes, so they do not repeat
                // one another's data.
                seed = seed * 1103515245u + 12345u;
                s = static_cast<std::int16_t>(seed >> 16);
                auto u = static_cast<std::uint16_t>(s);
                pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
                pcm.push_back(static_cast<std::uint8_t>(u >> 8));
            }
            // The floats are compared exactly, so the streaming code must round as naive_peaks
            // does, not merely come close.
            EXPECT_EQ(ffmpeg::bucket_peaks(pcm, buckets), naive_peaks(samples, buckets)) << n << " " << buckets;
        }
    }
}

TEST(FfmpegFramesE2E, KeyframesFollowTheCuts) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto frames = ffmpeg::keyframes({}, tools, ffmpeg_test::Clips::get("colours.mp4"), dir / "frames", 4, 8.0);
    ASSERT_EQ(frames.size(), 4u);
    const double cuts[] = {2.0, 4.0, 6.0};
    // Four colours of 2 s each give three cuts. The first colour starts at 0 without one, so
    // checking begins at the second frame.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(frames[i + 1].first, cuts[i]) << i;
        EXPECT_LE(frames[i + 1].first, cuts[i] + 0.5) << i;
    }
    EXPECT_EQ(frames[0].second, dir / "frames" / "frame-01.jpg");
    EXPECT_EQ(frames[3].second, dir / "frames" / "frame-04.jpg");
    for (const auto& [t, path] : frames) EXPECT_GT(fs::file_size(path), 0u);
}

TEST(FfmpegFramesE2E, ThumbnailIs960Wide) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto out = dir / "thumb.jpg";
    ffmpeg::thumbnail({}, tools, ffmpeg_test::Clips::get("long_120s.mp4"), out, "video", 120.0);
    auto p = ffmpeg::probe(tools, out);
    EXPECT_EQ(p.width, 960u);
    EXPECT_EQ(p.height, 540u);
    // The seek is a tenth of the length, capped at 30 s (600 s would give 60), and 1 s when the
    // length is unknown.
    EXPECT_EQ(ffmpeg::thumbnail_seek(120.0), 12.0);
    EXPECT_EQ(ffmpeg::thumbnail_seek(600.0), 30.0);
    EXPECT_EQ(ffmpeg::thumbnail_seek(std::nullopt), 1.0);
    // a seek past the end makes no frame: that is a failure, not an empty thumbnail
    auto past = dir / "past.jpg";
    EXPECT_THROW(ffmpeg::thumbnail({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), past, "video", 300.0),
                 errors::Error);
    EXPECT_FALSE(fs::exists(past));
    // One entry means that only thumb.jpg is left: the failed run leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FfmpegFramesE2E, FilmStripFrames) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto strip = dir / "strip";
    fs::create_directories(strip);
    // A frame already on disk is reused, not made again; the size check below would notice if it
    // were overwritten.
    std::ofstream(strip / "03.jpg") << "made before";
    auto frames = ffmpeg::strip_frames({}, tools, ffmpeg_test::Clips::get("long_120s.mp4"), strip, 120.0, 6);
    ASSERT_EQ(frames.size(), 6u);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(frames[i], strip / fmt::format("{:02}.jpg", i));
    EXPECT_EQ(fs::file_size(strip / "03.jpg"), std::string("made before").size());
    auto p = ffmpeg::probe(tools, frames[0]);
    EXPECT_EQ(p.height, 120u);
    // 120 * 1280 / 720 is 213.3, and the width comes out as the even number 214.
    EXPECT_EQ(p.width, 214u);
    EXPECT_EQ(std::distance(fs::directory_iterator(strip), fs::directory_iterator()), 6);  // no temporary left
    // n = 0 makes one frame; frames past the end are left out
    auto one = ffmpeg::strip_frames({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), dir / "one", 3.0, 0);
    EXPECT_EQ(one, std::vector<fs::path>{dir / "one" / "00.jpg"});
    i18n::set_current(i18n::Lang::ZhCN);
    try {
        (void)ffmpeg::strip_frames({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), dir / "none", 1000.0, 2);
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "没能从视频里取出画面");
    }

    // A link loop where a frame goes, or a file where the folder goes, never ends the process.
    auto looped = dir / "looped";
    fs::create_directories(looped);
    // The link points at itself, so following it fails with an error instead of reporting a
    // missing file.
    fs::create_symlink("01.jpg", looped / "01.jpg");
    auto kept = ffmpeg::strip_frames({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), looped, 3.0, 2);
    EXPECT_EQ(kept.size(), 2u);
    std::ofstream(dir / "plain") << "x";
    // The first path is a plain file and the second lies below one, so neither can become a
    // folder. Another exception type would miss the catch and fail the test.
    for (const auto& bad : {dir / "plain", dir / "plain" / "below"}) {
        try {
            (void)ffmpeg::strip_frames({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), bad, 3.0, 2);
            ADD_FAILURE() << bad;
        } catch (const errors::Error& e) {
            EXPECT_STREQ(e.what(), "没能从视频里取出画面");
        }
    }
}

TEST(FfmpegFramesE2E, SpeechAudioIs16kMonoWav) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    ffmpeg::to_wav16k({}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), dir / "audio.wav");
    auto p = ffmpeg::probe(tools, dir / "audio.wav");
    EXPECT_EQ(p.sample_rate, 16000u);
    EXPECT_EQ(p.channels, 1u);
    EXPECT_EQ(p.audio_codec, "pcm_s16le");
    EXPECT_FALSE(p.width);
}

TEST(FfmpegFramesE2E, WaveformEqualsThePythonReference) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    tools.data_dir = dir / "data";
    auto input = ffmpeg_test::Clips::get("tone_60s.m4a");
    auto pcm = dir / "ref.pcm";
    ffmpeg_test::sh("ffmpeg -hide_banner -nostdin -loglevel error -i '" + input.string() +
                    "' -vn -ac 1 -ar 4000 -f s16le '" + pcm.string() + "'");
    for (std::uint32_t buckets : {3u, 300u, 5000u}) {
        auto peaks = ffmpeg::waveform({}, tools, input, buckets);
        // The function receives the raw count and must clamp it itself: 3 becomes 8, 300 stays and
        // 5000 becomes 1000.
        const std::uint32_t expected = std::clamp(buckets, 8u, 1000u);
        std::string cmd = testing_support::python() + " '" + (testing_support::support_dir() / "waveform_reference.py").string() + "' '" + pcm.string() +
                          "' " + std::to_string(expected);
        FILE* p = ::popen(cmd.c_str(), "r");
        std::vector<double> reference;
        for (double v; std::fscanf(p, "%lf", &v) == 1;) reference.push_back(v);
        ::pclose(p);
        ASSERT_EQ(peaks.size(), expected);
        ASSERT_EQ(reference.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) EXPECT_NEAR(peaks[i], reference[i], 1e-6) << i;
    }
    EXPECT_TRUE(fs::is_empty(dir / "data" / "work"));
}

}  // namespace
