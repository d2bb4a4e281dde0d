// Trim options, time labels, the argument plans of worked examples and real cuts.
#include <gtest/gtest.h>

#include "core/media/ffmpeg/trim.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

using ffmpeg::Args;
namespace fs = std::filesystem;

// The time is rounded to tenths before it is split, so 59.96 becomes 60.0 and carries over to
// 1:00, and 3599.96 becomes 1:00:00. A tenth of zero is not shown. Negative times and NaN give
// 0:00. The ceiling is 10000000000 s: 2777777 hours are 9999997200 s, and 46:40 adds the remaining
// 2800.
TEST(FfmpegTrim, Labels) {
    struct Case {
        double secs;
        const char* label;
    };
    const Case cases[] = {{0, "0:00"},        {0.25, "0:00.3"},       {10, "0:10"},      {59.96, "1:00"},
                          {65.25, "1:05.3"},  {600, "10:00"},         {3599.96, "1:00:00"}, {3725, "1:02:05"},
                          {36000, "10:00:00"}, {-3, "0:00"},          {NAN, "0:00"},
                          // Beyond any media: held at the largest time, never an overflow.
                          {1e19, "2777777:46:40"}, {1e300, "2777777:46:40"}, {INFINITY, "2777777:46:40"},
                          {-INFINITY, "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::trim_label(c.secs), c.label) << c.secs;
}

// Time arguments stay numbers ffmpeg can read, whatever the caller asked for.
TEST(FfmpegTrim, TimeArgumentsAreBounded) {
    EXPECT_EQ(ffmpeg::fixed(1e19, 3), "10000000000.000");
    EXPECT_EQ(ffmpeg::fixed(1e300, 3), "10000000000.000");
    EXPECT_EQ(ffmpeg::fixed(INFINITY, 2), "10000000000.00");
    EXPECT_EQ(ffmpeg::fixed(-INFINITY, 2), "-10000000000.00");
    // NaN has no side to be held at, so it becomes zero; infinities go to the bound of their own
    // sign.
    EXPECT_EQ(ffmpeg::fixed(NAN, 1), "0.0");
    EXPECT_EQ(ffmpeg::fixed(65.25, 3), "65.250");
    ffmpeg::TrimOpts o;
    o.start = 1e19;
    o.end = INFINITY;
    ffmpeg::Probe p;
    p.kind = "audio";
    // Planning does not refuse such a range, it only keeps the numbers bounded; the refusal is
    // made by trim.
    auto plan = ffmpeg::trim_plan(p, o, "/in/a.m4a");
    // Index 1 is the value after -ss and index 3 the one after -to.
    EXPECT_EQ(plan.input[1], "10000000000.000");
    EXPECT_EQ(plan.input[3], "10000000000.000");
    EXPECT_EQ(plan.suffix, " 2777777:46:40–2777777:46:40");
}

// Options may come as an object or as an array in field order. Unknown keys are ignored, null and
// missing optional values stay empty, and wrong types, repeated keys and numbers out of range are
// errors.
TEST(FfmpegTrim, ReadOptions) {
    auto read = [](const char* text) { return ffmpeg::read_trim_opts(json::Reader(json::parse_strict(text))); };
    auto o = read(R"({"start":1,"end":2.5,"mute":true,"precise":false,"scale_height":720,"bitrate_kbps":null,
                      "replace_audio":"/a.mp3","unknown":1})");
    EXPECT_EQ(o.start, 1.0);
    EXPECT_EQ(o.end, 2.5);
    EXPECT_TRUE(o.mute);
    EXPECT_EQ(o.scale_height, 720u);
    EXPECT_FALSE(o.bitrate_kbps);
    EXPECT_EQ(o.replace_audio, "/a.mp3");
    // By position: start 5, end 20, mute false, precise true. The fields after that may be left
    // out.
    auto a = read(R"([5, 20, false, true])");
    EXPECT_EQ(a.end, 20.0);
    EXPECT_TRUE(a.precise);
    EXPECT_FALSE(a.scale_height);
    auto empty = read("{}");
    EXPECT_EQ(empty.end, 0.0);
    // A repeated key is refused rather than letting one of the two values win unnoticed.
    EXPECT_THROW(read(R"({"start":1,"start":2})"), json::DataError);
    EXPECT_THROW(read(R"({"mute":1})"), json::DataError);
    EXPECT_THROW(read(R"({"scale_height":-1})"), json::DataError);
    // 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit number can hold.
    EXPECT_THROW(read(R"({"scale_height":4294967296})"), json::DataError);
    // Eight elements for seven fields: unlike an unknown key, a surplus element is an error.
    EXPECT_THROW(read(R"([0,1,false,false,null,null,null,1])"), json::DataError);
    try {
        // A bare number is neither of the two accepted forms, and the error has to name the type
        // that was expected.
        read("3");
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_NE(std::string(e.what()).find("struct TrimOpts"), std::string::npos);
    }
}

// Leaves scaling, bit rate and replacement sound unset, so a case shows only the options it is
// about.
ffmpeg::TrimOpts cut(double start, double end, bool mute = false, bool precise = false) {
    ffmpeg::TrimOpts o;
    o.start = start;
    o.end = end;
    o.mute = mute;
    o.precise = precise;
    return o;
}

// A made-up probe result, so plans can be checked without a media file or ffprobe.
ffmpeg::Probe video() {
    ffmpeg::Probe p;
    p.kind = "video";
    p.width = 1920;
    p.height = 1080;
    return p;
}

ffmpeg::Probe audio() {
    ffmpeg::Probe p;
    p.kind = "audio";
    return p;
}

// The seek options stand before the first -i, so they apply to that input and not to a replacement
// sound. Output for mp4, mov and m4a gets +faststart, while mkv and flac do not. Only copied
// streams get make_zero.
TEST(FfmpegTrim, PlansOfTheExamples) {
    struct Case {
        ffmpeg::Probe probe;
        const char* input;
        ffmpeg::TrimOpts opts;
        const char* name;
        Args input_args, output_args;
    };
    // Re-encoding moves the .webm to .mp4. Mute turns into -an, the height into a scale filter
    // whose width of -2 keeps the proportions and an even number, and 2500 into the bit rate.
    ffmpeg::TrimOpts precise{0, 10, true, true, 720, 2500, std::nullopt};
    // The picture is copied while the new sound is encoded. apad lengthens that sound with endless
    // silence and -shortest then ends the file with the picture, so music shorter than the range
    // does not cut the picture off.
    ffmpeg::TrimOpts replace{5, 20, false, false, std::nullopt, std::nullopt, "/m/music.mp3"};
    // For an audio file neither precise nor the replacement has an effect: the plan is a plain
    // copy with a single input.
    ffmpeg::TrimOpts song{30, 90, false, true, std::nullopt, std::nullopt, "/m/music.mp3"};
    // Mute gives way to a replacement: the expected plan is the same as without it.
    ffmpeg::TrimOpts mute_replace{5, 20, true, false, std::nullopt, std::nullopt, "/m/music.mp3"};
    const Case cases[] = {
        {video(), "/v/talk.MP4", cut(65.25, 3725), "talk 1:05.3–1:02:05.mp4",
         {"-ss", "65.250", "-to", "3725.000", "-i", "/v/talk.MP4"},
         {"-c:v", "copy", "-c:a", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart"}},
        {video(), "/v/clip.webm", precise, "clip 0:00–0:10.mp4",
         {"-ss", "0.000", "-to", "10.000", "-i", "/v/clip.webm"},
         {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-vf", "scale=-2:720", "-b:v",
          "2500k", "-an", "-movflags", "+faststart"}},
        {video(), "/v/v.mkv", replace, "v 0:05–0:20.mkv",
         {"-ss", "5.000", "-to", "20.000", "-i", "/v/v.mkv", "-i", "/m/music.mp3"},
         {"-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-shortest", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
          "-avoid_negative_ts", "make_zero"}},
        {video(), "/v/v.mkv", mute_replace, "v 0:05–0:20.mkv",
         {"-ss", "5.000", "-to", "20.000", "-i", "/v/v.mkv", "-i", "/m/music.mp3"},
         {"-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-shortest", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
          "-avoid_negative_ts", "make_zero"}},
        {audio(), "/a/song.flac", song, "song 0:30–1:30.flac",
         {"-ss", "30.000", "-to", "90.000", "-i", "/a/song.flac"},
         {"-c:a", "copy", "-avoid_negative_ts", "make_zero"}},
        {audio(), "/a/a.m4a", cut(0, 1), "a 0:00–0:01.m4a",
         {"-ss", "0.000", "-to", "1.000", "-i", "/a/a.m4a"},
         {"-c:a", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart"}},
        {video(), "/v/talk.MOV", cut(0, 10), "talk 0:00–0:10.mov",
         {"-ss", "0.000", "-to", "10.000", "-i", "/v/talk.MOV"},
         {"-c:v", "copy", "-c:a", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart"}},
        {video(), "/v/noext", cut(0, 10), "noext 0:00–0:10.mp4",
         {"-ss", "0.000", "-to", "10.000", "-i", "/v/noext"},
         {"-c:v", "copy", "-c:a", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart"}},
        {video(), "/v/m.mkv", cut(0, 1, false, true), "m 0:00–0:01.mkv",
         {"-ss", "0.000", "-to", "1.000", "-i", "/v/m.mkv"},
         {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"}},
    };
    for (const auto& c : cases) {
        auto plan = ffmpeg::trim_plan(c.probe, c.opts, c.input);
        // Puts the name together from stem, suffix and extension. The extension comes out in lower
        // case, .MP4 as mp4, and a video without one gets mp4.
        EXPECT_EQ(fs::path(c.input).stem().string() + plan.suffix + "." + plan.ext, c.name) << c.input;
        EXPECT_EQ(plan.input, c.input_args) << c.input;
        EXPECT_EQ(plan.output, c.output_args) << c.input;
    }
}

// Joins the plan to out_path, which supplies the real name. The input need not exist, since only
// its path is used.
TEST(FfmpegTrim, CutOfATalkGetsItsExactName) {
    testing_support::TempDir dir;
    auto input = dir / "talk.mp4";
    auto plan = ffmpeg::trim_plan(video(), cut(65.25, 3725), input);
    EXPECT_EQ(ffmpeg::out_path(input, std::nullopt, plan.suffix, plan.ext), dir / "talk 1:05.3–1:02:05.mp4");
}

TEST(FfmpegTrimE2E, RangeAndReplacementChecksRunNothing) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    // Neither program exists, so a check that came after a start would fail with another message
    // than the expected one.
    auto tools = ffmpeg_test::stand_in(dir / "no-ffmpeg");
    tools.overrides.emplace_back("ffprobe", dir / "no-ffprobe");
    struct Case {
        ffmpeg::TrimOpts opts;
        Args extra;
        const char* message;
    };
    const Case cases[] = {
        {cut(5, 5), {}, "结束时间要晚于开始时间"},
        // Beyond any media: refused before the name would carry the largest time.
        {cut(0, 1e19), {}, "剪辑的时间超出了任何媒体的长度"},
        {cut(1e19, INFINITY), {}, "剪辑的时间超出了任何媒体的长度"},
    };
    for (const auto& c : cases) {
        try {
            (void)ffmpeg::trim({}, tools, dir / "a.mp4", c.opts, std::nullopt, c.extra, [](double) {});
            ADD_FAILURE() << c.message;
        } catch (const errors::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Real tools and a real clip, so that the missing sound file is the one thing left to fail on.
    auto real = ffmpeg_test::real_tools();
    try {
        (void)ffmpeg::trim({}, real, ffmpeg_test::Clips::get("h264_aac_3s.mp4"),
                           {0, 1, false, false, std::nullopt, std::nullopt, (dir / "gone.mp3").string()}, dir.path(), {},
                           [](double) {});
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_EQ(std::string(e.what()), "找不到要换上的声音文件：" + (dir / "gone.mp3").string());
    }
    // Not even a reserved empty output may remain after the refusals.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FfmpegTrimE2E, PreciseCutLastsThreeSeconds) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto input = ffmpeg_test::Clips::get("h264_aac_10s.mp4");
    double last = 0;
    auto out = ffmpeg::trim({}, tools, input, cut(2, 5, false, true), dir.path(), {}, [&](double f) { last = f; });
    EXPECT_EQ(out, dir / "h264_aac_10s 0:02–0:05.mp4");
    EXPECT_EQ(last, 1.0);
    auto p = ffmpeg::probe(tools, out);
    // 0.04 s of play, one frame at 25 frames per second, plus a little for rounding.
    EXPECT_NEAR(*p.duration, 3.0, 1.0 / 25 + 1e-6);
    // A second cut of the same range gets the next free name.
    auto again = ffmpeg::trim({}, tools, input, cut(2, 5), dir.path(), {}, [](double) {});
    // The name depends on the range and not on how it was cut, so a copying cut meets the name of
    // the precise one.
    EXPECT_EQ(again, dir / "h264_aac_10s 0:02–0:05 (2).mp4");
}

// A range that begins at or after the file's end is refused before ffmpeg runs; one that only
// ends past it is cut up to the end.
TEST(FfmpegTrimE2E, ARangePastTheEndIsRefused) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto input = ffmpeg_test::Clips::get("h264_aac_10s.mp4");
    // 10.0 is exactly the clip's end, where nothing is left to cut, and 30.0 lies well past it.
    for (double start : {10.0, 30.0}) {
        try {
            (void)ffmpeg::trim({}, tools, input, cut(start, start + 2), dir.path(), {}, [](double) {});
            ADD_FAILURE() << start;
        } catch (const errors::Error& e) {
            EXPECT_EQ(std::string(e.what()), "选的这一段在文件结尾之后：文件只有 0:10") << start;
        }
    }
    // The refusals come before any output name is reserved.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Of 9 to 12 only 9 to 10 exists, so about one second is expected. The cut is precise because
    // a copied one could begin at an earlier key frame and last longer.
    auto tail = ffmpeg::trim({}, tools, input, cut(9, 12, false, true), dir.path(), {}, [](double) {});
    EXPECT_NEAR(*ffmpeg::probe(tools, tail).duration, 1.0, 0.2);
}

// A cut that copies the picture begins at the key frame before its start; `trim_start` tells
// where, when that is noticeably earlier.
TEST(FfmpegTrimE2E, WhereACopiedCutReallyBegins) {
    auto tools = ffmpeg_test::real_tools();
    // A key frame every 5 s.
    auto input = ffmpeg_test::Clips::make("gop5.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=12 -c:v libx264 -preset "
                                                      "ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p");
    struct Case {
        ffmpeg::TrimOpts opts;
        // Empty means that the cut begins where it was asked to, or too close to tell.
        std::optional<double> from;
    };
    // A start at 7 falls back to the key frame at 5, and one at 11 to that at 10. For 5.05 the cut
    // begins 0.05 s early, less than one frame of 0.1 s, which is not worth telling.
    const Case cases[] = {
        {cut(7, 9), 5.0},
        {cut(11, 12), 10.0},
        {cut(5, 9), std::nullopt},               // on a key frame
        {cut(5.05, 9), std::nullopt},            // a frame away
        {cut(7, 9, false, true), std::nullopt},  // re-encoded: exact
    };
    for (const auto& c : cases) {
        auto got = ffmpeg::trim_start({}, tools, input, c.opts);
        // An assertion, so the values are compared only when both sides agree on whether there is
        // one.
        ASSERT_EQ(got.has_value(), c.from.has_value()) << c.opts.start;
        if (got) {
            EXPECT_NEAR(*got, *c.from, 0.01) << c.opts.start;
        }
    }
}

}  // namespace
