// Burning cues into a video: the bilingual ASS document and its styles, escaping, and real
// burns of a generated clip with ffmpeg (a failing ffprobe stand-in for an unreadable size).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/subtitle.hpp"
#include "core/model/config.hpp"
#include "core/platform/fonts.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"

namespace subtitle_burn_test {

namespace fs = std::filesystem;
using subtitle::Cue;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::TempDir;


// Keeps the lines of `doc` that begin with `prefix`, in document order, so a test can compare one
// kind of ASS line and ignore the rest. The matches are copied into strings, which matters because
// callers also pass a temporary document that is gone once the call's expression ends.
std::vector<std::string> lines_starting(const std::string& doc, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto line : text::lines(doc))
        if (line.starts_with(prefix)) out.emplace_back(line);
    return out;
}

TEST(SubtitleBurn, BilingualAssGolden) {
    // The second cue starts at 3725.456 s, which is 1 h 2 min 5.456 s, so the golden file covers a
    // non-zero hour field and a fraction finer than the centiseconds ASS stores. Its padded text
    // covers trimming.
    std::vector<Cue> orig{{1, 2, "Hello"}, {3725.456, 3726, " World "}};
    std::vector<Cue> trans{{1, 2, "你好"}, {3725.456, 3726, "世界"}};
    EXPECT_EQ(subtitle::bilingual_ass(orig, trans, 1920, 1080),
              testing_support::read_text(testing_support::source_dir() / "tests/core/data/subtitle.bilingual_1080.golden.ass"));
}

// The expected font sizes follow the shorter side: 720 gives 40 and 1080 gives 60, both one
// eighteenth, whichever way the frame is turned. Side margins follow the width instead: 1280/16 is
// 80, and 1080/16 is 67.5, written as 68. A 0x0 frame must still give font size 1 and bottom
// margin 1, while the outline, shadow and side margins may drop to zero.
TEST(SubtitleBurn, StylesBySize) {
    struct Case {
        std::uint32_t w, h;
        std::string trans, orig;
    } cases[] = {
        {1280, 720, "Style: Trans,Helvetica,40,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,1.7,0.5,2,80,80,43,1",
         "Style: Orig,Helvetica,28,&H00E6E6E6,&H00E6E6E6,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,1.5,0.5,2,80,80,43,1"},
        {1080, 1920, "Style: Trans,Helvetica,60,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,2.6,0.8,2,68,68,65,1",
         "Style: Orig,Helvetica,42,&H00E6E6E6,&H00E6E6E6,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,2.2,0.8,2,68,68,65,1"},
        {0, 0, "Style: Trans,Helvetica,1,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,0.0,0.0,2,0,0,1,1",
         "Style: Orig,Helvetica,1,&H00E6E6E6,&H00E6E6E6,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,0.0,0.0,2,0,0,1,1"},
    };
    for (const auto& c : cases) {
        auto doc = subtitle::bilingual_ass({{0, 1, "a"}}, {{0, 1, "b"}}, c.w, c.h);
        EXPECT_EQ(lines_starting(doc, "Style: "), (std::vector<std::string>{c.trans, c.orig})) << c.w << "x" << c.h;
    }
}

TEST(SubtitleBurn, EventsAndEscaping) {
    // Braces open override blocks in ASS and a backslash starts codes such as `\N`, so both become
    // full-width look-alikes and cue text can't inject styling. CRLF and LF each become one `\N`,
    // a lone CR stays as it is, and outer spaces go.
    EXPECT_EQ(subtitle::ass_text(" {\\b1}a\\b\r\nc\nd\re "), "｛＼b1｝a＼b\\Nc\\Nd\re");
    auto events = [](std::vector<Cue> o, std::vector<Cue> t) {
        return lines_starting(subtitle::bilingual_ass(o, t, 640, 360), "Dialogue: ");
    };
    // A pair whose texts match after trimming is shown once, and an empty original adds no second
    // line; both leave a single Trans line.
    EXPECT_EQ(events({{0, 1, " same "}, {1, 2, ""}}, {{0, 1, "same"}, {1, 2, "t"}}),
              (std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:01.00,Trans,,0,0,0,,same",
                                        "Dialogue: 0,0:00:01.00,0:00:02.00,Trans,,0,0,0,,t"}));
    // Three originals against two translations give two events: the original without a partner is
    // dropped.
    EXPECT_EQ(events({{0, 1, "a"}, {1, 2, "b"}, {2, 3, "c"}}, {{0, 1, "A"}, {1, 2, "B"}}).size(), 2u);
    // A negative start is clamped to zero. Both languages share one event, where `{\rOrig}`
    // switches to the smaller style after the line break.
    EXPECT_EQ(events({{-5, 1, "a"}}, {{-5, 1, "A"}})[0], "Dialogue: 0,0:00:00.00,0:00:01.00,Trans,,0,0,0,,A\\N{\\rOrig}a");

    // The font is picked per style from its own text: kana in the translation changes Trans only,
    // and the English original keeps Helvetica.
    auto doc = subtitle::bilingual_ass({{0, 1, "Good morning"}}, {{0, 1, "おはようございます"}}, 640, 360);
    auto styles = lines_starting(doc, "Style: ");
    EXPECT_TRUE(styles[0].starts_with("Style: Trans," + std::string(platform::FONT_JAPANESE) + ",")) << styles[0];
    EXPECT_TRUE(styles[1].starts_with("Style: Orig,Helvetica,")) << styles[1];
}

class SubtitleBurnE2E : public ::testing::Test {
protected:
    // Directories must exist before the work directory is set and the clip is made. The clip is
    // five seconds of plain black with a tone, so any brightness found later comes from burned
    // text. A failed ffmpeg run here is fatal and the test body is skipped.
    void SetUp() override {
        paths = config::Paths::portable(data.path());
        paths.ensure();
        tasks::set_work_dir(paths.work);
        toolbox.data_dir = paths.root;
        clip = media / "clip.mp4";
        ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "color=c=black:size=320x240:rate=10:duration=5", "-f", "lavfi", "-i",
                                              "sine=d=5", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                              "aac", clip.string()}),
                  0);
    }
    // Looks only at the top level of the work directory for names starting with `burn-`.
    [[nodiscard]] bool burn_left() const {
        for (const auto& e : fs::directory_iterator(paths.work))
            if (e.path().filename().string().starts_with("burn-")) return true;
        return false;
    }
    // The mean luma of the frame at `t` seconds.
    static double luma_at(const fs::path& video, double t) {
        // The frame is shrunk to 32x24 grey pixels at one byte each, so a full read is 768 bytes.
        auto ran = testing_support::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-ss", std::to_string(t), "-i",
                                         video.string(), "-frames:v", "1", "-vf", "format=gray,scale=32:24", "-f", "rawvideo",
                                         "-"});
        double sum = 0;
        // Reading as `unsigned char` keeps values above 127 from turning negative. No output gives
        // -1, which can't be mistaken for a black frame's 0.
        for (unsigned char c : ran.out) sum += c;
        return ran.out.empty() ? -1 : sum / static_cast<double>(ran.out.size());
    }
    TempDir data, media;
    config::Paths paths;
    fs::path clip;
    tools::Toolbox toolbox;
    // The error and log texts compared in these tests are Chinese, so the language is pinned for
    // the fixture's lifetime.
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(SubtitleBurnE2E, BurnsAPlainListAndLeavesNoScratch) {
    const auto before = testing_support::read_text(clip);
    auto out = subtitle::burn(paths, toolbox, clip, {{1, 4, "ABCDEFGHIJKLMNOP"}}, {});
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(testing_support::read_text(clip), before);
    // Second 2 lies inside the cue's 1 to 4 s span. The margin of 1 keeps small encoding
    // differences from passing as text.
    EXPECT_GT(luma_at(out, 2), luma_at(clip, 2) + 1) << "white letters on black";
    EXPECT_FALSE(burn_left());

    EXPECT_EQ(error_text([&] { (void)subtitle::burn(paths, toolbox, clip, {}, {}); }), "没有字幕内容，没法嵌进画面");
    // Originals alone are not enough: an empty translation list is refused with the same message
    // as an empty cue list.
    EXPECT_EQ(error_text([&] { (void)subtitle::burn_pair(paths, toolbox, clip, {{0, 1, "a"}}, {}, {}); }),
              "没有字幕内容，没法嵌进画面");
    EXPECT_FALSE(burn_left());

    // A failed burn (no such video) and a cancelled one leave nothing either.
    EXPECT_NE(error_text([&] { (void)subtitle::burn(paths, toolbox, media / "missing.mp4", {{0, 1, "a"}}, {}); }), "no error");
    EXPECT_FALSE(burn_left());
    // Stop is requested before the call, so the result doesn't depend on timing.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(error_text([&] { (void)subtitle::burn(paths, toolbox, clip, {{0, 1, "a"}}, {}, stop.get_token()); }), "CANCELLED");
    EXPECT_FALSE(burn_left());
}

TEST_F(SubtitleBurnE2E, UnreadableSizeBurnsTwoLineSrt) {
    // An ffprobe that fails only the size question.
    auto fake = media / "ffprobe";
    // The script exits with 1 when an argument is exactly `v:0`; other calls are handed unchanged
    // to the real ffprobe found on PATH.
    testing_support::write_text(fake, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = v:0 ] && exit 1; done\nexec ffprobe \"$@\"\n");
    ::chmod(fake.c_str(), 0755);
    tools::Toolbox box;
    box.overrides = {{"ffprobe", fake}};
    box.data_dir = paths.root;
    // The sink keeps a reference to this stream, so it has to come off the default logger before
    // `log` goes out of scope. `pop_back` removes the right one because it was pushed last.
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    spdlog::default_logger()->sinks().push_back(sink);
    auto out = subtitle::burn_pair(paths, box, clip, {{1, 4, "Hello"}}, {{1, 4, "ABCDEFGH"}}, {});
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_TRUE(fs::exists(out));
    auto text = log.str();
    auto at = text.find("的画面大小，双语字幕照一句两行烧");
    // This has to be fatal: with `npos`, the `at + 1` below would wrap to 0 and search from the
    // start again. Starting one past the first hit finds only a second warning.
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("的画面大小", at + 1), std::string::npos) << "logged once";
    EXPECT_FALSE(burn_left());
}

}  // namespace subtitle_burn_test
