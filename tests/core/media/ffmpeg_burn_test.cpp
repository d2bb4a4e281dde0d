// Burnt-in subtitles: the font choice, the filter text and real burns.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/media/ffmpeg/burn.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/fonts.hpp"
#include "core/tools/tasks.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::repeat;

// The choice goes by the share of each script among the CJK characters. Hangul wins with 3 of 6
// but not with 2 of 5; kana wins with 2 of 12 but not with 1 of 7. What is left goes to Chinese,
// even a lone middle dot, while full-width brackets alone or broken bytes ask for no font.
TEST(FfmpegBurn, CjkFont) {
    const auto KO = platform::FONT_KOREAN, JA = platform::FONT_JAPANESE, ZH = platform::FONT_CHINESE;
    struct Case {
        std::string text;
        std::optional<std::string_view> font;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"Hello, world 00:00:01,000 --> 00:00:02,000", std::nullopt},
        {"・", ZH},
        {"｛｝＼", std::nullopt},
        {repeat("한", 3) + repeat("中", 2) + "か", KO},
        {repeat("か", 2) + repeat("中", 10), JA},
        {"か" + repeat("中", 6), ZH},
        {repeat("한", 2) + repeat("中", 3), ZH},
        {repeat("한", 2) + repeat("中", 2) + "か", JA},
        {"\xF0\xB1\x8D\x90", std::nullopt},  // U+31350, past the Han ranges
        {"你好，世界", ZH},
        {"\xFF\xFE broken", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::cjk_font(c.text), c.font) << c.text;
}

TEST(FfmpegBurn, FilterText) {
    EXPECT_EQ(ffmpeg::subtitles_filter("sub.srt", std::nullopt), "subtitles='sub.srt'");
    EXPECT_EQ(ffmpeg::subtitles_filter("sub.srt", "Noto Sans CJK SC"),
              "subtitles='sub.srt':force_style='FontName=Noto Sans CJK SC'");
}

TEST(FfmpegBurnE2E, RefusedFormatsRunNoTool) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto log = dir / "calls.log";
    // The script takes the place of both programs and writes a line per call, so the log file
    // exists as soon as either one is started.
    auto script = ffmpeg_test::write_script(dir / "ffmpeg", "echo \"$*\" >> '" + log.string() + "'\nexit 1\n");
    auto tools = ffmpeg_test::stand_in(script);
    tools.overrides.emplace_back("ffprobe", script);
    for (const char* name : {"notes.txt", "lyrics.lrc", "noext"}) {
        std::ofstream(dir / name) << "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
        try {
            (void)ffmpeg::burn_subtitles({}, tools, dir / "v.mp4", dir / name, [](double) {});
            FAIL() << name;
        } catch (const errors::Error& e) {
            EXPECT_STREQ(e.what(), "TXT 字幕没有时间轴，没法嵌进画面，换成 SRT 或 VTT");
        }
    }
    // This must stand before the .srt case, which gets past the format check and may start the
    // script.
    EXPECT_FALSE(fs::exists(log));
    // without the filter (here: an ffmpeg that lists nothing) the libass message comes first
    std::ofstream(dir / "a.srt") << "x";
    try {
        (void)ffmpeg::burn_subtitles({}, tools, dir / "v.mp4", dir / "a.srt", [](double) {});
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "当前的 ffmpeg 不支持把字幕嵌进画面（缺少 libass），换一个完整版的 ffmpeg 后再试");
    }
}

// How many pixels of the lower third differ clearly between two frames taken at `t`, as
// 320x240 grey pictures (where subtitles are drawn).
double frame_difference(const fs::path& a, const fs::path& b, double t) {
    // Decodes one frame to raw grey, one byte per pixel, so a complete picture is exactly 320 *
    // 240 = 76800 bytes.
    auto grab = [&](const fs::path& file) {
        std::string cmd = "ffmpeg -hide_banner -loglevel error -ss " + std::to_string(t) + " -i '" + file.string() +
                          "' -frames:v 1 -s 320x240 -pix_fmt gray -f rawvideo -";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string bytes;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) bytes.append(buf, n);
        ::pclose(p);
        return bytes;
    };
    auto x = grab(a), y = grab(b);
    // A missing or cut-off frame gives -1, which no real count can be.
    if (x.size() != 320 * 240 || y.size() != x.size()) return -1;
    int count = 0;
    // Starts at row 160 of 240, leaving 25600 pixels to compare. The bytes go through unsigned
    // char because a plain char may be signed and would turn 200 into -56. The threshold of 60
    // keeps small encoding differences out of the count.
    for (std::size_t i = 320 * 160; i < x.size(); ++i)
        count += std::abs(static_cast<int>(static_cast<unsigned char>(x[i])) - static_cast<unsigned char>(y[i])) > 60;
    return count;
}

TEST(FfmpegBurnE2E, ChineseSrtIsDrawnIntoThePicture) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    tools.data_dir = dir / "data";
    tasks::set_work_dir(dir / "data" / "work");
    auto video = dir / "clip.mp4";
    fs::copy_file(ffmpeg_test::Clips::get("colours.mp4"), video);
    // a quote and a colon in the subtitle's own path must not reach the filter parser
    auto srt = dir / "it's: 字幕.SRT";
    std::ofstream(srt) << "1\n00:00:00,300 --> 00:00:01,700\n这是一行很长的中文字幕，用来检查画面\n";
    double last = 0;
    auto out = ffmpeg::burn_subtitles({}, tools, video, srt, [&](double f) { last = f; });
    EXPECT_EQ(out, dir / "clip (字幕).mp4");
    EXPECT_EQ(last, 1.0);
    // The subtitle shows from 0.3 to 1.7 seconds, so the frame at 1.0 has it and the one at 5.0,
    // in the blue part, does not. Comparing with the source at the same moment leaves only what
    // the burn changed.
    const double with_text = frame_difference(video, out, 1.0);
    const double without = frame_difference(video, out, 5.0);
    EXPECT_GT(with_text, 100);
    EXPECT_LT(without, 5);
    EXPECT_TRUE(fs::is_empty(dir / "data" / "work"));  // the private copy is gone
}

}  // namespace
