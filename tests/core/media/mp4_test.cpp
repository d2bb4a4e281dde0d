// The MP4 reader: the same facts as ffprobe for a table of files, and none for every problem.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/mp4.hpp"
#include "ffmpeg_fixtures.hpp"
#include "remux_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ffmpeg_test::Clips;
using remux_test::read_file;
using remux_test::write_file;

void expect_like_ffprobe(const fs::path& file) {
    SCOPED_TRACE(file.filename().string());
    const auto mine = mp4::info(file);
    ASSERT_TRUE(mine);
    const auto theirs = ffmpeg::probe(ffmpeg_test::real_tools(), file);
    ASSERT_TRUE(mine->duration && theirs.duration);
    EXPECT_NEAR(*mine->duration, *theirs.duration, 0.05);
    EXPECT_EQ(mine->video_codec, theirs.video_codec);
    EXPECT_EQ(mine->audio_codec, theirs.audio_codec);
    EXPECT_EQ(mine->width, theirs.width);
    EXPECT_EQ(mine->height, theirs.height);
    EXPECT_EQ(mine->kind, theirs.kind);
    EXPECT_EQ(mine->has_audio, theirs.has_audio);
    EXPECT_EQ(mine->format, theirs.format);
    EXPECT_EQ(mine->size, fs::file_size(file));
}

const std::string TINY_V = "-f lavfi -i testsrc=s=320x240:r=10:d=1 ";
const std::string TINY_A = "-f lavfi -i sine=d=1 ";

TEST(Mp4ReaderE2E, AgreesWithFfprobe) {
    expect_like_ffprobe(Clips::get("h264_aac_3s.mp4"));
    expect_like_ffprobe(Clips::get("720_silent.mp4"));
    expect_like_ffprobe(Clips::get("tone_60s.m4a"));
    expect_like_ffprobe(Clips::make("avc3.mp4", TINY_V + TINY_A + "-c:v libx264 -preset ultrafast -tag:v avc3 -c:a aac"));
    expect_like_ffprobe(Clips::make("hev1.mp4", TINY_V + "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hev1"));
    expect_like_ffprobe(Clips::make("hvc1.mov", TINY_V + TINY_A + "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 -c:a aac"));
}

// Conversion and joining decide on the exact reader's facts instead of ffprobe's: where it
// answers, every fact must be ffprobe's own; where it cannot be sure, it must not answer.
TEST(Mp4ReaderE2E, ExactFactsAreFfprobesOrNone) {
    const std::string av = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac ";
    const std::vector<std::pair<fs::path, bool>> files{
        {Clips::get("h264_aac_3s.mp4"), true},
        {Clips::get("720_silent.mp4"), true},
        {Clips::get("tone_60s.m4a"), true},
        {Clips::make("ntsc_mono.mp4", "-f lavfi -i testsrc2=s=640x360:r=30000/1001:d=5.3 -f lavfi -i sine=d=5 " + av +
                                          "-ar 44100 -ac 1 -movflags +faststart"),
         true},
        {Clips::make("fhd_48k.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=50:d=2 -f lavfi -i sine=d=2 " + av + "-ar 48000 -ac 2"),
         true},
        {Clips::make("silent.mov", TINY_V + "-c:v libx264 -preset ultrafast"), true},
        // QuickTime's sound description of the first later version, its decoder configuration in a "wave" box
        {Clips::make("sound.mov", TINY_V + TINY_A + av), true},
        {Clips::make("fhd_48k.mov", "-f lavfi -i testsrc2=s=1920x1080:r=30000/1001:d=2 -f lavfi -i sine=d=2 " + av +
                                        "-ar 48000 -ac 2 -movflags +faststart"),
         true},
        {Clips::make("six.mov", TINY_V + TINY_A + av + "-ac 6"), true},
        {Clips::make("copied.mov", "-i '" + Clips::get("h264_aac_3s.mp4").string() + "' -c copy -movflags +faststart"),
         true},
        {Clips::make("low_rate.mov", TINY_V + "-f lavfi -i sine=d=1:sample_rate=22050 " + av), false},
        {Clips::make("hvc1_aac.mp4", TINY_V + TINY_A + "-c:v libx265 -preset ultrafast -x265-params log-level=none "
                                                      "-tag:v hvc1 -c:a aac -ar 48000"),
         true},
        {Clips::make("low_rate.mp4", TINY_V + "-f lavfi -i sine=d=1:sample_rate=22050 " + av), false},
        {Clips::make("mp3_in.mp4", TINY_V + TINY_A + "-c:v libx264 -preset ultrafast -c:a libmp3lame"), false},
        {Clips::make("frag.mp4", TINY_V + TINY_A + av + "-movflags frag_keyframe+empty_moov"), false},
        {Clips::make("mpeg4.mp4", TINY_V + "-c:v mpeg4"), true},
        // B-frames, an odd size and sound
        {Clips::make("mpeg4_bf.mp4", "-f lavfi -i testsrc2=s=322x182:r=25:d=2 -f lavfi -i sine=d=2 "
                                     "-c:v mpeg4 -bf 2 -q:v 4 -c:a aac"),
         true},
        // a stated pixel shape: the track's size is the shown one, not the coded one
        {Clips::make("mpeg4_sar.mp4", TINY_V + "-vf setsar=4/3 -c:v mpeg4"), false},
        // an mp4v entry of another object type is another codec
        {Clips::make("mpeg2.mp4", TINY_V + "-c:v mpeg2video"), false},
        {Clips::make("two_tones.mp4", TINY_V + TINY_A + "-f lavfi -i sine=f=880:d=1 -map 0 -map 1 -map 2 " + av), false},
        {Clips::get("h264_aac_3s.mp4").parent_path() / "missing.mp4", false},
    };
    for (const auto& [file, answers] : files) {
        SCOPED_TRACE(file.filename().string());
        const auto mine = mp4::exact_info(file);
        EXPECT_EQ(mine.has_value(), answers);
        if (!mine) continue;
        const auto theirs = ffmpeg::probe(ffmpeg_test::real_tools(), file);
        EXPECT_EQ(mine->duration, theirs.duration);
        EXPECT_EQ(mine->kind, theirs.kind);
        EXPECT_EQ(mine->format, theirs.format);
        EXPECT_EQ(mine->width, theirs.width);
        EXPECT_EQ(mine->height, theirs.height);
        EXPECT_EQ(mine->video_codec, theirs.video_codec);
        EXPECT_EQ(mine->audio_codec, theirs.audio_codec);
        EXPECT_EQ(mine->fps, theirs.fps);
        EXPECT_EQ(mine->sample_rate, theirs.sample_rate);
        EXPECT_EQ(mine->channels, theirs.channels);
        EXPECT_EQ(mine->size, theirs.size);
        EXPECT_EQ(mine->encoder, theirs.encoder);
        EXPECT_EQ(mine->has_audio, theirs.has_audio);
    }
    // A file the reader leaves alone is probed by ffprobe.
    const auto frag = Clips::make("frag.mp4", TINY_V + TINY_A + av + "-movflags frag_keyframe+empty_moov");
    EXPECT_EQ(ffmpeg::probe_fast(ffmpeg_test::real_tools(), frag).duration,
              ffmpeg::probe(ffmpeg_test::real_tools(), frag).duration);
}

// An MPEG-4 visual track is told by its layer header: without one the reader leaves the file
// to ffprobe.
TEST(Mp4ReaderE2E, Mpeg4WithoutItsLayerHeaderIsLeftToFfprobe) {
    testing_support::TempDir dir;
    const auto clip = Clips::make("mpeg4.mp4", TINY_V + "-c:v mpeg4");
    ASSERT_TRUE(mp4::exact_info(clip));
    auto bytes = read_file(clip);
    const auto layer = bytes.find(std::string("\0\0\1\x20", 4), bytes.find("esds"));
    ASSERT_NE(layer, std::string::npos);
    bytes[layer + 3] = 0x30;
    write_file(dir / "no_layer.mp4", bytes);
    EXPECT_FALSE(mp4::exact_info(dir / "no_layer.mp4"));
    EXPECT_TRUE(mp4::info(dir / "no_layer.mp4"));
}

// ftyp, an mdat of `gap` bytes (a hole in a sparse file) with a 64-bit size, then the moov of `from`.
fs::path moov_after_gap(const fs::path& from, const fs::path& to, std::uint64_t gap) {
    const auto bytes = read_file(from);
    std::string moov;
    for (const auto& box : remux::children(bytes))
        if (box.type == "moov") moov = bytes.substr(box.start, static_cast<std::size_t>(box.size));
    std::string head = bytes.substr(0, 32);  // the ftyp of ffmpeg's files is 32 bytes
    std::string mdat(16, '\0');
    const std::uint64_t size = gap + 16;
    mdat[3] = 1;
    mdat.replace(4, 4, "mdat");
    for (int i = 0; i < 8; ++i) mdat[8 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
    write_file(to, head + mdat);
    {
        const int fd = ::open(to.c_str(), O_WRONLY);
        ::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(head.size() + size));
        ::close(fd);
    }
    return to;
}

TEST(Mp4ReaderE2E, MoovAfterAFiveGigabyteMdat) {
    testing_support::TempDir dir;
    const auto file = moov_after_gap(Clips::get("h264_aac_3s.mp4"), dir / "big.mp4", 5'000'000'000ull);
    const auto p = mp4::info(file);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->duration.value_or(0), 3.0, 0.1);
    EXPECT_EQ(p->video_codec, "h264");
    EXPECT_EQ(p->width, 320u);
    EXPECT_GT(p->size, 5'000'000'000ull);
}

TEST(Mp4Reader, ProblemsAnswerNone) {
    testing_support::TempDir dir;
    const auto good = read_file(Clips::get("h264_aac_3s.mp4"));
    // a moov of 70 MB: its header claims it, the rest of the file is a hole
    {
        std::string head = good.substr(0, 32);
        std::string moov_head("\0\0\0\0moov", 8);
        const std::uint32_t size = 70'000'000;
        for (int i = 0; i < 4; ++i) moov_head[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
        write_file(dir / "huge.mp4", head + moov_head);
        fs::resize_file(dir / "huge.mp4", 32 + size);
        EXPECT_FALSE(mp4::info(dir / "huge.mp4"));
    }
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty.mp4", ""},
        {"garbage.mp4", std::string(1000, 'x')},
        {"past_end.mp4", good.substr(0, 32) + std::string("\x7f\0\0\0free", 8)},
        {"too_small.mp4", good.substr(0, 32) + std::string("\0\0\0\x04" "free", 8)},
        {"cut_moov.mp4", good.substr(0, good.size() - 100)},
        {"no_moov.mp4", good.substr(0, 32)},
    };
    // ffmpeg writes the moov last, so cutting the end cuts the moov
    ASSERT_GT(good.find("moov"), good.find("mdat"));
    for (const auto& [name, bytes] : cases) {
        write_file(dir / name, bytes);
        EXPECT_FALSE(mp4::info(dir / name)) << name;
    }
    EXPECT_FALSE(mp4::info(dir / "missing.mp4"));
    EXPECT_FALSE(mp4::info(dir.path()));
}

TEST(Mp4Reader, DamageInsideMoovIsSkipped) {
    // a moov holding a video track whose stsd lists an unknown entry, a track without hdlr,
    // and a box cut short: the facts that can be read are answered
    auto box = [](std::string_view type, std::string_view payload) {
        std::string b(4, '\0');
        const auto size = static_cast<std::uint32_t>(payload.size() + 8);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
        return b + std::string(type) + std::string(payload);
    };
    std::string tkhd(84, '\0');
    tkhd[76] = 0x02, tkhd[77] = static_cast<char>(0x80);  // width 640
    tkhd[80] = 0x01, tkhd[81] = static_cast<char>(0xE0);  // height 480
    const auto hdlr = box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0'));
    const auto stsd = box("stsd", std::string("\0\0\0\0\0\0\0\x01", 8) + box(" xyz", std::string(8, '\0')));
    const auto trak = box("trak", box("tkhd", tkhd) + box("mdia", hdlr + box("minf", box("stbl", stsd))));
    const auto bare = box("trak", box("tkhd", tkhd));
    std::string mvhd(20, '\0');
    mvhd[15] = static_cast<char>(0xE8), mvhd[14] = 0x03;  // time scale 1000
    mvhd[18] = 0x07, mvhd[19] = static_cast<char>(0xD0);  // duration 2000
    const auto moov = box("mvhd", mvhd) + bare + trak + std::string("\0\0\1\0junk", 8);
    const auto p = mp4::moov_info(moov, "clip.mov", 1234);
    EXPECT_EQ(p.duration, 2.0);
    EXPECT_EQ(p.video_codec, "xyz");
    EXPECT_EQ(p.width, 640u);
    EXPECT_EQ(p.height, 480u);
    EXPECT_EQ(p.kind, "video");
    EXPECT_EQ(p.format, "MOV");
    EXPECT_FALSE(p.has_audio);
    EXPECT_EQ(p.size, 1234u);
}

}  // namespace
