// Cutting chosen subtitle lines out of library items into one clip.
#include <gtest/gtest.h>

#include "core/model/config.hpp"
#include "core/media/ffmpeg/cut_lines.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/base/i18n.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using subtitle::LineCut;

// A line is either an object, whose unknown keys are ignored, or an array of exactly three
// numbers. The id must be a whole number that fits 64 signed bits: 9223372036854775808 is one too
// many.
TEST(FfmpegCutLines, ReadLineCut) {
    auto read = [](const char* text) { return subtitle::read_line_cut(json::Reader(json::parse_strict(text))); };
    auto c = read(R"({"id":7,"start":1,"end":2.5,"x":0})");
    EXPECT_EQ(c.id, 7);
    EXPECT_EQ(c.start, 1.0);
    EXPECT_EQ(c.end, 2.5);
    EXPECT_EQ(read("[3, 0.5, 1]").id, 3);
    for (const char* bad : {R"({"id":7,"start":1})", R"({"id":1.5,"start":1,"end":2})",
                            R"({"id":9223372036854775808,"start":1,"end":2})", "[1,2]", "[1,2,3,4]", "true"})
        EXPECT_THROW(read(bad), json::DataError) << bad;
}

// The order of the members matters: the folder comes first because the paths and the library are
// built from it, and it is destroyed last, after the library.
struct CutRig {
    testing_support::TempDir dir;
    config::Paths paths = config::Paths::portable(dir.path());
    library::Library lib = library::Library::open(dir / "library.sqlite");
    tools::Toolbox tools = ffmpeg_test::real_tools();

    CutRig() {
        tools.data_dir = paths.root;
        tasks::set_work_dir(paths.work);
    }

    // Each item gets its own copy of the clip, so a test may delete it without harming the shared
    // one. Names must differ within a rig, since copy_file throws if the target exists.
    std::int64_t add(const std::string& kind, const fs::path& clip, const std::string& name) {
        auto media = dir / "media";
        fs::create_directories(media);
        fs::copy_file(clip, media / name);
        library::NewAsset a;
        a.kind = kind;
        a.title = name;
        a.path = media / name;
        return lib.add(a);
    }
};

TEST(FfmpegCutLinesE2E, RefusalsComeBeforeAnyCut) {
    i18n::set_current(i18n::Lang::ZhCN);
    CutRig f;
    auto video = f.add("video", ffmpeg_test::Clips::get("h264_aac_3s.mp4"), "v.mp4");
    auto song = f.add("audio", ffmpeg_test::Clips::get("mp3_only.ts"), "song.ts");
    auto gone = f.add("video", ffmpeg_test::Clips::get("h264_aac_3s.mp4"), "gone.mp4");
    // The item stays in the library while its file is gone.
    fs::remove(f.dir / "media" / "gone.mp4");
    auto noop = [](double) {};
    struct Case {
        std::vector<LineCut> lines;
        const char* message;
    };
    // Lines are checked in order and the first bad one decides: the removed file is reported
    // before the unknown id 99999.
    const Case cases[] = {
        {{}, "没有选句子"},
        {{{video, 0, 1}, {99999, 0, 1}}, "找不到这个素材，可能已经从素材库里移除了"},
        {{{gone, 0, 1}, {99999, 0, 1}}, "「gone.mp4」的文件已经不在了"},
        {{{video, 2, 2}}, "结束时间要晚于开始时间"},
        {{{song, 0, 1}, {song, 2, 3}}, "拼成一段只支持视频；声音可以一句一句剪"},
    };
    for (const auto& c : cases) {
        try {
            (void)subtitle::cut_lines({}, f.lib, f.tools, f.paths, c.lines, noop);
            FAIL() << c.message;
        } catch (const errors::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Only v.mp4 and song.ts may be left; a third file would be output from a refused call.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "media"), fs::directory_iterator()), 2);
    // one line of a sound item is cut on its own
    auto piece = subtitle::cut_lines({}, f.lib, f.tools, f.paths, {{song, 1.5, 2}}, noop);
    // Each line gets one second of margin on both sides, so 1.5 to 2 becomes 0.5 to 3.
    EXPECT_EQ(piece, f.dir / "media" / "song 0:00.5–0:03.ts");
}

TEST(FfmpegCutLinesE2E, LinesOfTwoItemsBecomeOneClip) {
    i18n::set_current(i18n::Lang::ZhCN);
    CutRig f;
    auto a = f.add("video", ffmpeg_test::Clips::get("h264_aac_10s.mp4"), "talk.mp4");
    auto b = f.add("video", ffmpeg_test::Clips::get("h264_aac_3s.mp4"), "other.mp4");
    std::vector<double> seen;
    auto out = subtitle::cut_lines({}, f.lib, f.tools, f.paths, {{a, 5.25, 6.1}, {b, 0.4, 1}},
                                   [&](double p) { seen.push_back(p); });
    EXPECT_EQ(out, f.dir / "media" / "talk 0:04.3–0:07.1 (拼接).mp4");
    auto p = ffmpeg::probe(f.tools, out);
    // The first line runs from 5.25 - 1 = 4.25 to 7.1, shown as 0:04.3 in the name. The second
    // would start at -0.6, is held at 0 and ends at 2, which adds 2.0 seconds.
    EXPECT_NEAR(*p.duration, (7.1 - 4.25) + 2.0, 0.2);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1.0);
    // Progress covers both pieces and the joining as one run, so it may pause but not fall back.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    for (const auto& entry : fs::directory_iterator(f.paths.work))
        EXPECT_FALSE(entry.path().filename().string().starts_with("cut-lines-")) << entry.path();
}

}  // namespace
