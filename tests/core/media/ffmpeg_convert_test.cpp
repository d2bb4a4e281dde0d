// The target-format table, quality levels, the stream-copy test and real conversions.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/media/ffmpeg/convert.hpp"
#include "core/media/ffmpeg/trim.hpp"
#include "core/tools/args.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

using ffmpeg::Args;
using ffmpeg::Level;

const Args X264{"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};

// Case, spaces and underscores in a name do not matter, but a hyphen does: "m p_4" is MP4 and
// "mp-4" is refused.
TEST(FfmpegTarget, NamesAndAliases) {
    for (const char* name : {"MP4", "mp4", "h264", "m p_4", "H 2 6 4"}) {
        auto t = ffmpeg::target(name);
        EXPECT_EQ(t.ext, "mp4") << name;
        EXPECT_EQ(t.options, X264) << name;
    }
    // The fourth argument is what tells the two variants apart, "2" for plain 422 and "3" for HQ.
    EXPECT_EQ(ffmpeg::target("ProRes 422").options[3], "2");
    EXPECT_EQ(ffmpeg::target("ProRes 422 HQ").options[3], "3");
    EXPECT_EQ(ffmpeg::target("prores_422_hq").ext, "mov");
    EXPECT_EQ(ffmpeg::target("AAC").ext, "m4a");
    EXPECT_EQ(ffmpeg::target("JPEG").ext, "jpg");
    i18n::set_current(i18n::Lang::ZhCN);
    for (const char* bad : {"mpeg4", "mp-4", "ogg", "", "Ogg Vorbis"}) {
        try {
            (void)ffmpeg::target(bad);
            FAIL() << bad;
        } catch (const errors::Error& e) {
            // The message repeats the name just as it was given, so an empty name leaves nothing
            // after the colon.
            EXPECT_EQ(std::string(e.what()), std::string("不支持的目标格式：") + bad);
        }
    }
}

TEST(FfmpegTarget, Levels) {
    // Returns the argument that follows -crf. Use it only on options that contain -crf, because
    // without one it would read past the end of the list.
    auto crf = [](const Args& a) { return *(std::find(a.begin(), a.end(), "-crf") + 1); };
    EXPECT_EQ(crf(ffmpeg::target_with("mov", Level::High).options), "16");
    EXPECT_EQ(crf(ffmpeg::target_with("MP4", Level::Small).options), "28");
    // A level outside the enum must still give a complete set of options.
    EXPECT_EQ(crf(ffmpeg::target_with("webm", static_cast<Level>(7)).options), "40");
    // The small level turns HQ into the plain 422 setting, while the high level keeps it at "3".
    EXPECT_EQ(ffmpeg::target_with("proreshq", Level::Small).options[3], "2");
    EXPECT_EQ(ffmpeg::target_with("proreshq", Level::High).options[3], "3");
    EXPECT_EQ(ffmpeg::target_with("m4a", Level::High).options.back(), "320k");
    // These formats have no quality setting to vary, so the level must leave their options as they
    // are.
    for (const char* same : {"wav", "flac", "png", "gif"})
        for (auto level : {Level::High, Level::Small})
            EXPECT_EQ(ffmpeg::target_with(same, level).options, ffmpeg::target(same).options) << same;
    // Matroska is a plain stream copy at the standard level, and a copy cannot change quality. Any
    // other level therefore needs real encoder options, here the MP4 ones without -movflags.
    auto mkv = ffmpeg::target_with("mkv", Level::High);
    EXPECT_EQ(mkv.ext, "mkv");
    EXPECT_EQ(mkv.options, (Args{"-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt", "yuv420p", "-c:a",
                                 "aac", "-b:a", "192k"}));
    EXPECT_EQ(ffmpeg::target_with("mkv", Level::Standard).options, (Args{"-c", "copy"}));
}

// Builds a probe result by hand, with has_audio kept in step with the audio codec. The height
// stays unset, which the plan tests use as "unknown height".
ffmpeg::Probe streams(std::optional<std::string> v, std::optional<std::string> a) {
    ffmpeg::Probe p;
    p.video_codec = std::move(v);
    p.audio_codec = std::move(a);
    p.has_audio = p.audio_codec.has_value();
    return p;
}

TEST(FfmpegTarget, CanRemux) {
    struct Case {
        ffmpeg::Probe probe;
        const char* format;
        bool ok;
    };
    // The container and all present streams have to fit: h264 alone may go into mp4, but opus
    // beside it rules the copy out. WebM wants both streams here, so vp9 without sound is not
    // copied. Only case is ignored in the format name; the alias "h264" and the spaced "web m"
    // give false even where the codecs would fit.
    const Case cases[] = {
        {streams({}, {}), "MKV", true},
        {streams("h264", {}), "mp4", true},
        {streams("h264", {}), "mov", true},
        {streams("vp9", {}), "webm", false},
        {streams("h264", "opus"), "mp4", false},
        {streams("hevc", "alac"), "mov", true},
        {streams("vp9", "opus"), "WebM", true},
        {streams("h264", "aac"), "h264", false},
        {streams({}, "aac"), "m4a", false},
        {streams("vp9", "opus"), "web m", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::can_remux(c.probe, c.format), c.ok) << c.format;
}

TEST(FfmpegConvertPlan, CopyScaleAndExtras) {
    auto h264 = streams("h264", "aac");
    h264.height = 1080;
    EXPECT_EQ(ffmpeg::convert_plan(h264, "MP4", {}, false).options, (Args{"-c", "copy", "-movflags", "+faststart"}));
    EXPECT_EQ(ffmpeg::convert_plan(h264, "MP4", {}, true).options, X264);  // extra arguments switch copy off
    // Asking for another level also rules out the copy, although the codecs already fit.
    auto high = ffmpeg::convert_plan(h264, "mp4", {std::nullopt, Level::High}, false).options;
    EXPECT_EQ(*(std::find(high.begin(), high.end(), "-crf") + 1), "16");
    // The source is 1080 high, so a limit of 720 adds a scale filter at the end. The -2 lets
    // ffmpeg work out the width in proportion and keep it even, as yuv420p needs.
    auto limited = ffmpeg::convert_plan(h264, "MP4", {720, Level::Standard}, false).options;
    EXPECT_EQ(Args(limited.end() - 2, limited.end()), (Args{"-vf", "scale=-2:720"}));
    // A limit equal to the height adds no filter, yet for MP4 its mere presence switches the copy
    // off. The mkv case further down differs: there the same limit still copies.
    EXPECT_EQ(ffmpeg::convert_plan(h264, "MP4", {1080, Level::Standard}, false).options, X264);
    auto unknown = streams("h264", "aac");
    // With no known height the picture might be too tall, so the filter goes in to be sure.
    EXPECT_EQ(ffmpeg::convert_plan(unknown, "MP4", {1080, Level::Standard}, false).options.back(), "scale=-2:1080");
    for (const char* ignored : {"gif", "mp3", "png"})
        EXPECT_EQ(ffmpeg::convert_plan(h264, ignored, {480, Level::Standard}, false).options, ffmpeg::target(ignored).options);
    // Matroska copies at the standard level; a limit that must shrink the picture re-encodes
    auto mkv = ffmpeg::convert_plan(h264, "mkv", {720, Level::Standard}, false).options;
    EXPECT_EQ(mkv.front(), "-c:v");
    EXPECT_EQ(mkv.back(), "scale=-2:720");
    EXPECT_EQ(ffmpeg::convert_plan(h264, "mkv", {1080, Level::Standard}, false).options, (Args{"-c", "copy"}));
    auto mov = streams("h264", {});
    EXPECT_EQ(ffmpeg::convert_plan(mov, "MOV", {}, false).options, (Args{"-c", "copy", "-movflags", "+faststart"}));
    EXPECT_EQ(ffmpeg::convert_plan(streams({}, "flac"), "WAV", {}, false).options, (Args{"-vn", "-c:a", "pcm_s16le"}));
}

TEST(FfmpegConvertPlan, OutputNames) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    // The suffix appears when the source already has the target extension, compared without case.
    // The order of these calls matters: the name returned by the first counts as taken, although
    // the test creates no file, so the second gets "(2)".
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "clip.mp4", "MP4", std::nullopt), dir / "clip (转换).mp4");
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "clip.MP4", "mp4", std::nullopt), dir / "clip (转换) (2).mp4");
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "clip.mkv", "MP4", std::nullopt), dir / "clip.mp4");
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "song.flac", "WAV", std::nullopt), dir / "song.wav");
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "noext", "MP4", std::nullopt), dir / "noext.mp4");
    EXPECT_EQ(ffmpeg::convert_out_path(dir / "clip.mkv", "MP4", dir / "out"), dir / "out" / "clip.mp4");
    EXPECT_THROW((void)ffmpeg::convert_out_path(dir / "clip.mkv", "ogg", std::nullopt), errors::Error);
}

// Asks ffprobe for the length of one stream, such as "v:0". The buffer starts zeroed and atof
// turns text that is no number into 0, so a stream without a duration reads as 0.
double stream_duration(const std::filesystem::path& file, const char* sel) {
    auto out = ffmpeg_test::fs::path(file).string();
    std::string cmd = std::string("ffprobe -v error -select_streams ") + sel +
                      " -show_entries stream=duration -of csv=p=0 '" + out + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    (void)std::fgets(buf, sizeof buf, p);
    ::pclose(p);
    return std::atof(buf);
}

TEST(FfmpegConvertE2E, SameContainerIsAStreamCopyWithTheSuffix) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto input = dir / "clip.mp4";
    // With no output folder given the result lands beside the input, so the clip is copied out of
    // the shared folder first.
    std::filesystem::copy_file(ffmpeg_test::Clips::get("h264_aac_10s.mp4"), input);
    double last = -1;
    auto out = ffmpeg::convert({}, {}, tools, input, "MP4", [&](double f) { last = f; });
    EXPECT_EQ(out, dir / "clip (转换).mp4");
    EXPECT_EQ(last, 1.0);
    // Copied packets keep their timing, so each stream must match its source to within a
    // millisecond.
    EXPECT_NEAR(stream_duration(out, "v:0"), stream_duration(input, "v:0"), 1e-3);
    EXPECT_NEAR(stream_duration(out, "a:0"), stream_duration(input, "a:0"), 1e-3);
    auto p = ffmpeg::probe(tools, out);
    EXPECT_EQ(p.video_codec, "h264");
}

TEST(FfmpegConvertE2E, Vp9OpusIsReencodedToMp4) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    // An output folder is passed here, which allows reading the shared clip in place without
    // leaving files next to it.
    auto out = ffmpeg::convert({}, {}, tools, ffmpeg_test::Clips::get("vp9_opus.webm"), "MP4", [](double) {}, dir.path());
    EXPECT_EQ(out, dir / "vp9_opus.mp4");
    auto p = ffmpeg::probe(tools, out);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "aac");
}

// Extra arguments that would write another file, read another input or reach for a protocol
// are refused before ffprobe or ffmpeg start, for conversion and trimming alike.
TEST(FfmpegConvertE2E, UnsafeExtrasAreRefusedBeforeAnyProcess) {
    testing_support::TempDir dir;
    auto log = dir / "started.log";
    auto script = ffmpeg_test::write_script(dir / "tool", "echo \"$*\" >> '" + log.string() + "'\nexit 1\n");
    auto tools = ffmpeg_test::stand_in(script);
    tools.overrides.emplace_back("ffprobe", script);
    auto input = dir / "in.mp4";
    // The input has to exist, or a missing file could be the reason for the error instead of the
    // arguments.
    std::ofstream(input) << "x";
    auto elsewhere = dir / "elsewhere";
    const ffmpeg::Args extras[] = {
        {"-t", "1", "-f", "mp4", (elsewhere / "x.mp4").string()},
        {"-i", "/etc/hosts"},
        {"-metadata", "http://127.0.0.1:9/"},
        // Filters that open files: one truncates what it names, one burns a file into the picture.
        {"-vf", "metadata=mode=print:file=" + (elsewhere / "x").string()},
        {"-af", "ametadata=mode=print:file=" + (elsewhere / "x").string()},
        {"-lavfi", "drawtext=textfile=/etc/hostname"},
        {"-vf", "sendcmd=f=" + (elsewhere / "cmds").string()},
    };
    for (const auto& extra : extras) {
        // Reduces a call to a comparable string: the code of its error, "(none)" for an error
        // without a code, or "(no error)" if it returned. A failed check then shows which of these
        // happened.
        auto code_of = [](const std::function<void()>& work) -> std::string {
            try {
                work();
            } catch (...) {
                return errors::code_in(std::current_exception()).value_or("(none)");
            }
            return "(no error)";
        };
        EXPECT_EQ(code_of([&] { (void)ffmpeg::convert({}, extra, tools, input, "mkv", [](double) {}, dir.path()); }),
                  args::REFUSED);
        ffmpeg::TrimOpts cut;
        cut.end = 1;
        EXPECT_EQ(code_of([&] { (void)ffmpeg::trim({}, tools, input, cut, dir.path(), extra, [](double) {}); }),
                  args::REFUSED);
    }
    // Neither path is created by the test itself, so finding one means a tool ran or a file was
    // written.
    EXPECT_FALSE(std::filesystem::exists(log)) << "a tool was started";
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST(FfmpegConvertE2E, UnknownFormatRunsNothingAndLeavesNothing) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    // The clip and the tools are good, which leaves the format name as the only cause. The folder
    // must stay empty, with no temporary or half-written output.
    EXPECT_THROW((void)ffmpeg::convert({}, {}, tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"), "ogg",
                                       [](double) {}, dir.path()),
                 errors::Error);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
