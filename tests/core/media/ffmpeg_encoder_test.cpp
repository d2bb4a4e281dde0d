// The hardware-argument rewrite, the once-per-program encoder probe and the failure rule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/media/ffmpeg/encoder.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

using ffmpeg::Args;
using ffmpeg::Hw;
using K = Hw::Kind;

// One row of the rewrite table. The expected pair holds the new input and output arguments;
// nullopt means the command cannot be moved to this encoder.
struct Case {
    const char* name;
    Hw hw;
    Args input, output;
    std::optional<std::pair<Args, Args>> expected;
};

TEST(FfmpegHwArgs, Table) {
    // The preset belongs to libx264 and must disappear with it, while the audio arguments pass
    // through unchanged.
    const Args x264{"-c:v", "libx264", "-crf", "23", "-preset", "medium", "-c:a", "aac"};
    // Each encoder has its own quality scale. For VideoToolbox, CRF 18 gives 70 and 23 gives 57,
    // about 2.6 less per step; carried on, that line leaves the range at both ends, hence the
    // clamps to 100 and 1. NVENC, QSV and VAAPI add 3, so 20 becomes 23, and AMF turns 18 into 19
    // and 21. A bitrate from the caller replaces the quality options. VAAPI needs its frames
    // uploaded at the end of the -vf chain, which is why a -filter_complex is refused.
    const Case cases[] = {
        {"videotoolbox crf 23", {K::VideoToolbox, {}}, {"-i", "a"}, x264,
         std::pair{Args{"-i", "a"}, Args{"-c:v", "h264_videotoolbox", "-q:v", "57", "-pix_fmt", "yuv420p", "-c:a", "aac"}}},
        {"videotoolbox crf 18", {K::VideoToolbox, {}}, {}, {"-c:v", "libx264", "-crf", "18"},
         std::pair{Args{}, Args{"-c:v", "h264_videotoolbox", "-q:v", "70", "-pix_fmt", "yuv420p"}}},
        {"videotoolbox crf 0 clamps to 100", {K::VideoToolbox, {}}, {}, {"-c:v", "libx264", "-crf", "0"},
         std::pair{Args{}, Args{"-c:v", "h264_videotoolbox", "-q:v", "100", "-pix_fmt", "yuv420p"}}},
        {"videotoolbox crf 51 clamps to 1", {K::VideoToolbox, {}}, {}, {"-c:v", "libx264", "-crf", "51"},
         std::pair{Args{}, Args{"-c:v", "h264_videotoolbox", "-q:v", "1", "-pix_fmt", "yuv420p"}}},
        {"unparsable crf counts as 20", {K::Nvenc, {}}, {}, {"-c:v", "libx264", "-crf", "-5"},
         std::pair{Args{}, Args{"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "23", "-b:v", "0",
                                "-pix_fmt", "yuv420p"}}},
        {"fractional crf counts as 20", {K::Qsv, {}}, {}, {"-c:v", "libx264", "-crf", "18.5"},
         std::pair{Args{}, Args{"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "23", "-pix_fmt", "nv12"}}},
        {"plus sign allowed", {K::Amf, {}}, {}, {"-c:v", "libx264", "-crf", "+18"},
         std::pair{Args{}, Args{"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "19", "-qp_p", "21",
                                "-pix_fmt", "yuv420p"}}},
        {"nvenc keeps the caller's bitrate", {K::Nvenc, {}}, {}, {"-c:v", "libx264", "-b:v", "2500k", "-crf", "20"},
         std::pair{Args{}, Args{"-c:v", "h264_nvenc", "-preset", "p5", "-pix_fmt", "yuv420p", "-b:v", "2500k"}}},
        {"trailing -pix_fmt is copied", {K::Nvenc, {}}, {}, {"-c:v", "libx264", "-pix_fmt"},
         std::pair{Args{}, Args{"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "23", "-b:v", "0",
                                "-pix_fmt", "yuv420p", "-pix_fmt"}}},
        {"no libx264", {K::Nvenc, {}}, {}, {"-c:v", "libx265", "-crf", "20"}, std::nullopt},
        {"libx264 only on the input side", {K::Nvenc, {}}, {"-c:v", "libx264"}, {"-c", "copy"}, std::nullopt},
        {"one argument", {K::Qsv, {}}, {}, {"-c:v"}, std::nullopt},
        {"vaapi refuses a filter graph", {K::Vaapi, "/dev/dri/renderD128"}, {}, {"-filter_complex", "x", "-c:v", "libx264"},
         std::nullopt},
        {"vaapi extends the -vf chain", {K::Vaapi, "/dev/dri/renderD128"}, {"-i", "a"},
         {"-c:v", "libx264", "-crf", "20", "-vf", "scale=-2:720"},
         std::pair{Args{"-vaapi_device", "/dev/dri/renderD128", "-i", "a"},
                   Args{"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "23", "-vf", "scale=-2:720,format=nv12,hwupload"}}},
        {"vaapi adds a -vf", {K::Vaapi, "/dev/dri/renderD129"}, {}, {"-c:v", "libx264", "-b:v", "1M"},
         std::pair{Args{"-vaapi_device", "/dev/dri/renderD129"},
                   Args{"-c:v", "h264_vaapi", "-b:v", "1M", "-vf", "format=nv12,hwupload"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffmpeg::hw_args(c.hw, c.input, c.output), c.expected) << c.name;
    }
    EXPECT_TRUE(ffmpeg::uses_x264({"-c:v", "libx264"}));
    // The name counts only as the value right after -c:v, so the same two words in reverse order
    // do not match.
    EXPECT_FALSE(ffmpeg::uses_x264({"libx264", "-c:v"}));
    EXPECT_FALSE(ffmpeg::uses_x264({}));
}

TEST(FfmpegHwArgs, CandidatesOnThisPlatform) {
    auto list = Hw::candidates();
    // This has to be an assertion that ends the test, because size() - 2 below would wrap around
    // on a shorter list.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2].encoder(), "h264_nvenc");
    EXPECT_EQ(list.back().encoder(), "h264_qsv");
    // How many VAAPI entries there are depends on the machine, so only the form of their device
    // path is checked.
    for (const auto& hw : list) {
        if (hw.kind == K::Vaapi) {
            EXPECT_TRUE(hw.device.starts_with("/dev/dri/renderD"));
        }
    }
}

// A stand-in ffmpeg that lists `listing` slowly, passes or fails trial encodes, and logs
// each call's first arguments.
ffmpeg_test::fs::path stand_in_ffmpeg(const ffmpeg_test::fs::path& dir, const std::string& listing, int trial_exit) {
    auto log = dir / "calls.log";
    std::ostringstream body;
    // The first pattern answers the encoder listing, the second a trial encode, which is known by
    // its null output; other calls just succeed. The delay of 0.3 seconds keeps the listing open
    // long enough for threads to overlap. The listing is placed inside single quotes, so it must
    // not contain one itself.
    body << "echo \"$*\" >> '" << log.string() << "'\n"
         << "case \"$*\" in\n"
         << "  *-encoders*) sleep 0.3; printf '%s\\n' '" << listing << "'; exit 0;;\n"
         << "  *-f\\ null*) echo 'first line' >&2; echo 'trial said no' >&2; exit " << trial_exit << ";;\n"
         << "esac\nexit 0\n";
    return ffmpeg_test::write_script(dir / "ffmpeg", body.str());
}

// Counts calls rather than matches, since the script writes one line per call. A log that was
// never created counts as 0.
int count_lines_with(const ffmpeg_test::fs::path& log, const std::string& needle) {
    std::ifstream f(log);
    int n = 0;
    for (std::string line; std::getline(f, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

TEST(FfmpegEncoderChoiceE2E, ConcurrentChoicesProbeOnce) {
    testing_support::TempDir dir;
    auto script = stand_in_ffmpeg(dir.path(), " V....D h264_nvenc  NVIDIA NVENC", 0);
    auto tools = ffmpeg_test::stand_in(script);
    std::vector<std::optional<Hw>> answers(10);
    {
        // The threads are joined when this vector goes out of scope, so the log and the answers
        // are read only after all ten are done. Each thread writes its own element, which needs no
        // lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { answers[i] = ffmpeg::video_encoder(tools); });
    }
    EXPECT_EQ(count_lines_with(dir / "calls.log", "-encoders"), 1);
    // The listing call does not name an encoder, so a line with h264_nvenc can only come from a
    // trial.
    EXPECT_EQ(count_lines_with(dir / "calls.log", "h264_nvenc"), 1);  // one trial
    for (const auto& a : answers) EXPECT_EQ(a, (Hw{K::Nvenc, {}}));
}

TEST(FfmpegEncoderChoiceE2E, NameMustBeAWholeWordAndFailedTrialsGiveNone) {
    testing_support::TempDir dir;
    // The listing holds the NVENC name only inside a longer word, and the exit code 1 makes every
    // trial fail.
    auto script = stand_in_ffmpeg(dir.path(), " V..... xh264_nvenc_x h264_qsv", 1);
    auto tools = ffmpeg_test::stand_in(script);
    EXPECT_EQ(ffmpeg::video_encoder(tools), std::nullopt);
    // nvenc is not listed as a whole word, so only qsv was tried
    EXPECT_EQ(count_lines_with(dir / "calls.log", "h264_nvenc"), 0);
    // The one listed candidate was tried and failed, so the empty answer comes from a trial and
    // not from skipping the search.
    EXPECT_EQ(count_lines_with(dir / "calls.log", "h264_qsv"), 1);
    // the answer is cached: no second listing
    EXPECT_EQ(ffmpeg::video_encoder(tools), std::nullopt);
    EXPECT_EQ(count_lines_with(dir / "calls.log", "-encoders"), 1);
}

TEST(FfmpegEncoderChoiceE2E, TwoFailuresInARowSwitchHardwareOff) {
    testing_support::TempDir dir;
    auto script = stand_in_ffmpeg(dir.path(), "h264_nvenc", 0);
    auto tools = ffmpeg_test::stand_in(script);
    ASSERT_EQ(ffmpeg::video_encoder(tools), (Hw{K::Nvenc, {}}));
    // The count goes 1, back to 0, then 1 again, so hardware is still in use at the next check.
    // The failure after it makes 2 in a row and switches it off.
    ffmpeg::hw_failed(tools);
    ffmpeg::hw_ok(tools);  // a success in between starts the count again
    ffmpeg::hw_failed(tools);
    EXPECT_EQ(ffmpeg::video_encoder(tools), (Hw{K::Nvenc, {}}));
    ffmpeg::hw_failed(tools);
    EXPECT_EQ(ffmpeg::video_encoder(tools), std::nullopt);
    // Switching off changes the remembered answer and does not start another search.
    EXPECT_EQ(count_lines_with(dir / "calls.log", "-encoders"), 1);  // no new probe
}

TEST(FfmpegEncoderChoiceE2E, StoppedProbeCachesNothing) {
    testing_support::TempDir dir;
    auto script = stand_in_ffmpeg(dir.path(), "h264_nvenc", 0);
    auto tools = ffmpeg_test::stand_in(script);
    std::stop_source stop;
    // The stop is requested before the call, so the search is over before it can reach a result.
    stop.request_stop();
    EXPECT_EQ(ffmpeg::video_encoder(tools, stop.get_token()), std::nullopt);
    // The same tool box now finds NVENC, which it could not if the empty answer of the stopped
    // call had been kept.
    EXPECT_EQ(ffmpeg::video_encoder(tools), (Hw{K::Nvenc, {}}));
}

}  // namespace
