// The join decision, the concat list, the re-encoding graph and real joins.
#include <gtest/gtest.h>

#include "core/media/ffmpeg/join.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

using ffmpeg::Probe;
namespace fs = std::filesystem;

// Checks when clips can be joined without re-encoding, what is handed to ffmpeg in either case,
// and what real joins produce. The pure tests start from the 1920x1080 H.264 record made here and
// change one property at a time, so a changed answer points at that property. The end-to-end tests
// call concat on generated clips, then probe the result and look for leftovers. Those that compare
// Chinese messages or output names set the language first, because the wording follows the current
// language.
Probe probed_clip(double fps, bool sound) {
    Probe p;
    p.kind = "video";
    p.video_codec = "h264";
    p.width = 1920;
    p.height = 1080;
    p.fps = fps;
    p.has_audio = sound;
    if (sound) {
        p.audio_codec = "aac";
        p.sample_rate = 48000;
        p.channels = 2;
    }
    return p;
}

TEST(FfmpegJoin, Compatibility) {
    EXPECT_TRUE(ffmpeg::concat_compatible({}));
    // Rates may differ a little: 0.005 passes here, while the 0.01 on the next line does not.
    EXPECT_TRUE(ffmpeg::concat_compatible({probed_clip(29.97, true), probed_clip(29.975, true)}));
    EXPECT_FALSE(ffmpeg::concat_compatible({probed_clip(29.97, true), probed_clip(29.98, true)}));
    // Neighbours differ by 0.008 but the first and last by 0.016, so each clip is compared with
    // the one before it, not with the first.
    EXPECT_TRUE(ffmpeg::concat_compatible({probed_clip(25.000, true), probed_clip(25.008, true), probed_clip(25.016, true)}));
    EXPECT_FALSE(ffmpeg::concat_compatible({probed_clip(25, true), probed_clip(25, false)}));
    auto no_rate = probed_clip(25, true);
    no_rate.fps.reset();
    EXPECT_FALSE(ffmpeg::concat_compatible({probed_clip(25, true), no_rate}));
    // Two missing rates count as equal; only a missing rate beside a known one blocks the copy.
    EXPECT_TRUE(ffmpeg::concat_compatible({no_rate, no_rate}));
    auto tagged = probed_clip(25, true);
    // A different encoder tag alone forces re-encoding, even though codec, size, rate and sound
    // all match.
    tagged.encoder = "Lavc libx264";
    EXPECT_FALSE(ffmpeg::concat_compatible({probed_clip(25, true), tagged}));
}

TEST(FfmpegJoin, ListQuotesAndRefusesLineBreaks) {
    // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote is
    // added and the text is opened again.
    EXPECT_EQ(ffmpeg::concat_list({"/tmp/it's.mp4", "/b.mp4"}), "file '/tmp/it'\\''s.mp4'\nfile '/b.mp4'\n");
    // The list holds one directive per line, so a line break in a name would start a second file
    // entry.
    EXPECT_THROW((void)ffmpeg::concat_list({"/a.mp4", "/b\nfile '/etc/passwd'.mp4"}), errors::Error);
    EXPECT_THROW((void)ffmpeg::concat_list({"/a\r.mp4"}), errors::Error);
}

TEST(FfmpegJoin, ReencodeGraphScalesPadsAndFillsMissingSound) {
    auto a = probed_clip(30000.0 / 1001, true);
    Probe b;
    b.kind = "video";
    b.width = 1280;
    b.height = 720;
    b.duration = 12.5;
    // The second clip has no sound or frame rate. The concat filter needs matching streams in each
    // segment, so silence is generated, and since anullsrc never ends it is trimmed to that clip's
    // 12.5 s.
    auto args = ffmpeg::concat_reencode_args({a, b});
    const std::string graph =
        "[0:v:0]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
        "fps=29.970,format=yuv420p[v0];[0:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];"
        "[1:v:0]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
        "fps=29.970,format=yuv420p[v1];anullsrc=r=48000:cl=stereo,atrim=duration=12.500,"
        "aformat=sample_fmts=fltp:channel_layouts=stereo[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]";
    EXPECT_EQ(args, (ffmpeg::Args{"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:a", "aac", "-b:a", "192k",
                                  "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p",
                                  "-movflags", "+faststart"}));
    // An odd width is lowered to an even one, 1921 to 1920, as yuv420p with libx264 requires. A
    // rate of 240 gives 30 here, not the second clip's 25.
    auto odd = probed_clip(240, false);
    odd.width = 1921;
    auto silent = ffmpeg::concat_reencode_args({odd, probed_clip(25, false)});
    EXPECT_NE(silent[1].find("scale=1920:1080"), std::string::npos);
    EXPECT_NE(silent[1].find("fps=30.000"), std::string::npos);
    EXPECT_TRUE(silent[1].ends_with("concat=n=2:v=1:a=0[v]"));
    // With no sound in either clip the graph has a=0 and no [a] output, so mapping that label
    // would make ffmpeg fail.
    EXPECT_EQ(std::find(silent.begin(), silent.end(), "[a]"), silent.end());
}

TEST(FfmpegJoinE2E, RefusalsRunNothing) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    try {
        (void)ffmpeg::concat({}, tools, {dir / "a.mp4"}, std::nullopt, [](double) {});
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "至少需要两段视频");
    }
    try {
        (void)ffmpeg::concat({}, tools, {ffmpeg_test::Clips::get("h264_aac_3s.mp4"), ffmpeg_test::Clips::get("mp3_only.ts")},
                             dir.path(), [](double) {});
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "「mp3_only.ts」不是视频，只能拼接视频");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FfmpegJoinE2E, MatchingClipsJoinByStreamCopyEvenWithAQuote) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto data = dir / "data";
    auto tools = ffmpeg_test::real_tools();
    tools.data_dir = data;
    // The quote tests the list's escaping, and the other name begins like ffmpeg's concat:
    // protocol. The clips are copied because, without a target folder, the result is placed beside
    // the first input.
    auto a = dir / "it's here.mp4";
    auto b = dir / "concat:b.mp4";
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), a);
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), b);
    const double each = *ffmpeg::probe(tools, a).duration;
    double last = 0;
    auto out = ffmpeg::concat({}, tools, {a, b}, std::nullopt, [&](double f) { last = f; });
    EXPECT_EQ(out, dir / "it's here (拼接).mp4");
    // Progress must finish at exactly 1.0, whatever steps came before.
    EXPECT_EQ(last, 1.0);
    auto p = ffmpeg::probe(tools, out);
    EXPECT_NEAR(*p.duration, 2 * each, 0.1);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_TRUE(fs::is_empty(data / "work"));  // the list file is gone
    // A second join does not overwrite the first.
    EXPECT_EQ(ffmpeg::concat({}, tools, {a, b}, std::nullopt, [](double) {}), dir / "it's here (拼接) (2).mp4");
}

TEST(FfmpegJoinE2E, MismatchedClipsAreReencodedWithStereoSound) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto hd = ffmpeg_test::Clips::get("hd_2997_sound.mp4");
    auto silent = ffmpeg_test::Clips::get("720_silent.mp4");
    auto out = ffmpeg::concat({}, tools, {hd, silent}, dir.path(), [](double) {});
    EXPECT_EQ(out.extension(), ".mp4");
    auto p = ffmpeg::probe(tools, out);
    EXPECT_EQ(p.width, 1920u);
    EXPECT_EQ(p.height, 1080u);
    // The joined clip keeps the 29.97 rate of the first clip, not the 25 of the second.
    EXPECT_NEAR(*p.fps, 29.97, 0.01);
    EXPECT_EQ(p.sample_rate, 48000u);
    EXPECT_EQ(p.channels, 2u);
    // Each clip lasts 1 s. The silent one still takes up its full time, so the total is about 2 s.
    EXPECT_NEAR(*p.duration, 2.0, 0.2);
}

}  // namespace
