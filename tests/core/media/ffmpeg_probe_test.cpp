// Probe records from captured ffprobe replies, frame rates, displayed sizes, the filter
// listing, and real ffprobe runs.
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

using ffmpeg::Probe;

// Checks how ffprobe's JSON becomes a Probe record, and how the real tool's answers and failures
// are reported. Most cases go through this helper, which needs no media file: the name supplies
// only the extension, which decides the format label and, at times, the kind. Rates, rotation and
// the filter listing are tested on literal text. The end-to-end tests then run the real ffprobe,
// the last of them through a script that logs which files reached it.
Probe parse_reply(const char* reply, const char* name) { return ffmpeg::parse_probe(json::parse(reply), name); }

TEST(FfmpegProbe, CoverArtSongIsAudio) {
    auto p = parse_reply(R"({"streams":[
        {"index":0,"codec_name":"mjpeg","codec_type":"video","width":600,"height":600,"avg_frame_rate":"0/0",
         "r_frame_rate":"90000/1","disposition":{"default":0,"attached_pic":1},"tags":{"encoder":"x"}},
        {"index":1,"codec_name":"mp3","codec_type":"audio","sample_rate":"44100","channels":2}],
        "format":{"duration":"215.300000","size":"5123456"}})",
                   "song.mp3");
    EXPECT_EQ(p.kind, "audio");
    EXPECT_TRUE(p.has_audio);
    // The cover is marked attached_pic, so its stream adds nothing to the record, neither size and
    // codec nor its encoder tag.
    EXPECT_FALSE(p.width || p.height || p.video_codec || p.fps || p.encoder);
    EXPECT_EQ(p.audio_codec, "mp3");
    EXPECT_EQ(p.sample_rate, 44100u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(p.duration, 215.3);
    EXPECT_EQ(p.size, 5123456u);
    EXPECT_EQ(p.format, "MP3");
}

TEST(FfmpegProbe, KindTable) {
    struct Case {
        const char* name;
        const char* reply;
        const char* file;
        const char* kind;
        // Left empty when no duration should be reported, which includes images even if the reply
        // states one.
        std::optional<double> duration;
    };
    const char* still = R"({"streams":[{"codec_type":"video","codec_name":"png","width":64,"height":48}],
                            "format":{"duration":"0.040000"}})";
    // The cases show the order of the rules. An image extension wins outright; then a picture
    // counts as video only above 0.5 s, so 0.50 with sound is audio and 0.51 is video. Without
    // usable streams the extension decides, ignoring case. A duration counts only as a JSON
    // string, so the bare number 12.5 is dropped.
    const Case cases[] = {
        {"a 0.04 s still is an image", still, "frame.mkv", "image", std::nullopt},
        {"image extension decides first",
         R"({"streams":[{"codec_type":"video","codec_name":"webp","width":64,"height":48}],"format":{"duration":"3.0"}})",
         "photo.webp", "image", std::nullopt},
        {"0.50 s with sound is audio",
         R"({"streams":[{"codec_type":"video","width":8,"height":8},{"codec_type":"audio"}],"format":{"duration":"0.500000"}})",
         "a.mp4", "audio", 0.5},
        {"0.51 s with sound is video",
         R"({"streams":[{"codec_type":"video","width":8,"height":8},{"codec_type":"audio"}],"format":{"duration":"0.510000"}})",
         "a.mp4", "video", 0.51},
        {"no streams, subtitle extension", R"({"format":{}})", "notes.srt", "subtitle", std::nullopt},
        {"no streams, unknown extension", R"({})", "data.bin", "other", std::nullopt},
        {"no streams, video extension", R"({"streams":"nope"})", "clip.MP4", "video", std::nullopt},
        {"duration as a number is ignored",
         R"({"streams":[{"codec_type":"audio"}],"format":{"duration":12.5}})", "a.m4a", "audio", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = parse_reply(c.reply, c.file);
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.duration, c.duration) << c.name;
    }
    auto s = parse_reply(still, "frame.mkv");
    EXPECT_EQ(s.width, 64u);
    EXPECT_EQ(s.height, 48u);
    auto mp4 = parse_reply(R"({})", "clip.MP4");
    EXPECT_EQ(mp4.format, "MP4");
    EXPECT_FALSE(mp4.has_audio);
    // The filesystem library treats a leading dot as part of the name, so .hidden has no extension
    // and no format.
    EXPECT_EQ(parse_reply(R"({})", ".hidden").format, "");
}

TEST(FfmpegProbe, FieldsAndNumbers) {
    auto p = parse_reply(R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":-2,
        "avg_frame_rate":"0/0","r_frame_rate":"25/1","tags":{"encoder":"Lavc60 libx264"}},
        {"codec_type":"audio","codec_name":"aac","sample_rate":"44.1k","channels":-1}],
        "format":{"size":"12.5","duration":"N/A"}})",
                   "v.mkv");
    EXPECT_EQ(p.fps, 25.0);  // 0/0 falls back to r_frame_rate
    EXPECT_EQ(p.width, 1920u);
    // Negative numbers and text that is not a whole number, such as -2, 44.1k or -1, leave the
    // field unset instead of being cut down to something plausible.
    EXPECT_FALSE(p.height);
    EXPECT_FALSE(p.sample_rate);
    EXPECT_FALSE(p.channels);
    // Size has no unset state here: unreadable or negative text such as 12.5 or -1 gives 0.
    EXPECT_EQ(p.size, 0u);
    EXPECT_FALSE(p.duration);
    EXPECT_EQ(p.kind, "audio");  // a picture without a known duration, and sound
    EXPECT_EQ(p.encoder, "Lavc60 libx264");
    EXPECT_EQ(parse_reply(R"({"format":{"size":"-1"}})", "x").size, 0u);
    EXPECT_EQ(parse_reply(R"({"format":{"size":"12345"}})", "x").size, 12345u);
    auto ntsc = parse_reply(R"({"streams":[{"codec_type":"video","avg_frame_rate":"30000/1001"}]})", "x.mp4");
    EXPECT_NEAR(*ntsc.fps, 29.97, 0.001);
}

TEST(FfmpegProbe, ParseRate) {
    EXPECT_EQ(ffmpeg::parse_rate("25"), 25.0);
    // Spaces around the numbers and the slash are allowed, and a plain number needs no
    // denominator.
    EXPECT_EQ(ffmpeg::parse_rate(" 24 / 1 "), 24.0);
    // Zero on either side and negative rates are refused, so callers never receive a rate of 0 or
    // infinity.
    for (const char* bad : {"0/1", "1/0", "-25/1", "abc", "", "0/0"}) EXPECT_FALSE(ffmpeg::parse_rate(bad)) << bad;
}

TEST(FfmpegProbe, DisplaySizeTurnsWithRotation) {
    struct Case {
        const char* stream;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // A quarter turn either way swaps width and height, and a half turn does not. The angle is
    // rounded, so 89.6 counts as 90. Side data outranks the rotate tag even when it says 0, an
    // unreadable tag means no turn, and a missing height gives no size.
    const Case cases[] = {
        {R"({"width":1920,"height":1080,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]})", P{1080, 1920}},
        {R"({"width":1920,"height":1080,"side_data_list":[{"rotation":180}]})", P{1920, 1080}},
        {R"({"width":1920,"height":1080,"tags":{"rotate":"270"}})", P{1080, 1920}},
        {R"({"width":1920,"height":1080,"side_data_list":[{"rotation":89.6}]})", P{1080, 1920}},
        {R"({"width":1920,"height":1080,"side_data_list":[{"rotation":0}],"tags":{"rotate":"90"}})", P{1920, 1080}},
        {R"({"width":1920,"height":1080,"tags":{"rotate":"abc"}})", P{1920, 1080}},
        {R"({"width":1920})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::display_size_of(json::parse(c.stream)), c.size) << c.stream;
}

TEST(FfmpegProbe, FilterListing) {
    const char* listing =
        "Filters:\n  T.. = Timeline support\n ... ass               V->V       Render ASS subtitles\r\n"
        " ... subtitles         V->V       Render text subtitles onto input video using the libass library.\n";
    EXPECT_TRUE(ffmpeg::filter_listed(listing, "subtitles"));
    // The name must match as a whole: subtitle is only the start of a listed filter, and Render
    // occurs only in the descriptions.
    EXPECT_FALSE(ffmpeg::filter_listed(listing, "subtitle"));
    EXPECT_FALSE(ffmpeg::filter_listed(listing, "Render"));
    EXPECT_TRUE(ffmpeg::filter_listed(listing, "ass"));
}

TEST(FfmpegProbeE2E, ProbesARealFile) {
    auto tools = ffmpeg_test::real_tools();
    auto p = ffmpeg::probe(tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4"));
    EXPECT_EQ(p.kind, "video");
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.width, 320u);
    // Encoded sound comes in whole AAC frames, so the length is only near 3 s.
    EXPECT_NEAR(*p.duration, 3.0, 0.1);
    EXPECT_EQ(ffmpeg::display_size(tools, ffmpeg_test::Clips::get("h264_aac_3s.mp4")),
              (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
    // This holds only where the installed ffmpeg was built with libass, which provides the
    // subtitles filter.
    EXPECT_TRUE(ffmpeg::has_filter(tools, "subtitles"));
    EXPECT_FALSE(ffmpeg::has_filter(tools, "no_such_filter"));
}

TEST(FfmpegProbeE2E, FailureIsWordedWithTheToolsLines) {
    i18n::set_current(i18n::Lang::En);
    testing_support::TempDir dir;
    std::ofstream(dir / "junk.mp4") << "not media";
    auto tools = ffmpeg_test::real_tools();
    try {
        (void)ffmpeg::probe(tools, dir / "junk.mp4");
        FAIL();
    } catch (const std::exception& e) {
        // current_exception gives the caught error only inside the handler. The messages run from
        // the outer one to the inner: first the app's own wording, then the tool's lines.
        auto messages = errors::messages(std::current_exception());
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Couldn't read the file's information");
        EXPECT_NE(messages[1].find("Invalid data"), std::string::npos) << messages[1];
    }
    // The language is shared by the whole process, so it is switched back for tests that compare
    // Chinese text.
    i18n::set_current(i18n::Lang::ZhCN);
    // Unlike probe, display_size answers an unreadable file with an empty value, not an exception.
    EXPECT_FALSE(ffmpeg::display_size(tools, dir / "junk.mp4"));
}

TEST(FfmpegProbeE2E, EachFailsAnEmptyFileWithoutStartingTheTool) {
    // ffprobe is a recorder in front of the real one: which files reached it.
    testing_support::LangGuard en(i18n::Lang::En);
    testing_support::TempDir dir;
    const auto ran = dir / "ran.txt";
    auto tools = ffmpeg_test::real_tools();
    // The loop leaves the last argument, the media file, in f, and the script logs it before
    // handing over. The final exec finds the real ffprobe through PATH, where this temporary
    // folder is not listed, so the script does not call itself.
    tools.overrides.emplace_back(
        "ffprobe", ffmpeg_test::write_script(dir / "ffprobe", "for a; do f=$a; done\necho \"$f\" >> '" + ran.string() +
                                                                  "'\nexec ffprobe \"$@\"\n"));
    // Opening the stream is enough to create the file; nothing is written, so it stays at zero
    // bytes.
    std::ofstream(dir / "empty.mp4").flush();
    std::ofstream(dir / "junk.mp4") << "not media";
    // The empty file is given twice, on both sides of the junk one, to show that results keep the
    // input order and that one failure does not stop the others.
    auto got = ffmpeg::probe_each(tools, {dir / "empty.mp4", dir / "junk.mp4", dir / "empty.mp4"});
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
        ASSERT_TRUE(got[i].error);
        EXPECT_EQ(errors::messages(got[i].error), (std::vector<std::string>{"Couldn't read the file's information",
                                                                            "The file is empty"}));
    }
    ASSERT_TRUE(got[1].error);
    EXPECT_NE(errors::messages(got[1].error).back().find("Invalid data"), std::string::npos);
    std::ifstream in(ran);
    std::string lines((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(lines.find("junk.mp4"), std::string::npos) << lines;
    // The log must name junk.mp4, which proves that the recorder works; only then does the absence
    // of empty.mp4 mean anything.
    EXPECT_EQ(lines.find("empty.mp4"), std::string::npos) << lines;
    // Probed alone, the file says the same, still without the tool.
    try {
        (void)ffmpeg::probe(tools, dir / "empty.mp4");
        ADD_FAILURE();
    } catch (...) {
        EXPECT_EQ(errors::messages(std::current_exception()),
                  (std::vector<std::string>{"Couldn't read the file's information", "The file is empty"}));
    }
    std::ifstream again(ran);
    // The log is opened afresh and must be unchanged, so the single probe did not start the tool
    // either.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), lines);
}

}  // namespace
