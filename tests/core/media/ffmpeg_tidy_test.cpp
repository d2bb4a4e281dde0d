// The tidy-up of recordings: attempt order and real recordings.
#include <gtest/gtest.h>

#include <fstream>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/tidy.hpp"
#include "core/media/remux.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// Flattens the plan into one string, a word and a blank per attempt, with "+bsf" marking those
// that use the AAC filter. The trailing blank is part of the expected values.
std::string attempts(bool picture, std::optional<std::string> codec) {
    std::string out;
    for (const auto& a : ffmpeg::tidy_attempts(picture, codec)) out += a.ext + (a.aac_filter ? "+bsf " : " ");
    return out;
}

// AAC sound gets an extra first attempt with the filter, followed by the same container without
// it. With a picture the last resort is mkv, without one it is mka. A picture whose sound is
// unknown is still tried, but with neither picture nor known sound the list is empty.
TEST(FfmpegTidy, AttemptOrder) {
    EXPECT_EQ(attempts(true, "aac"), "mp4+bsf mp4 mkv ");
    EXPECT_EQ(attempts(true, "opus"), "mp4 mkv ");
    EXPECT_EQ(attempts(true, std::nullopt), "mp4 mkv ");
    EXPECT_EQ(attempts(false, "aac"), "m4a+bsf m4a mka ");
    EXPECT_EQ(attempts(false, "mp3"), "mp3 mka ");
    // Opus alone has no container of its own to begin with, so mka is both the first choice and
    // the fallback.
    EXPECT_EQ(attempts(false, "opus"), "mka mka ");
    EXPECT_EQ(attempts(false, std::nullopt), "");
}

TEST(FfmpegTidyE2E, DamagedTsBecomesAnMp4WithADuration) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto rec = dir / "rec.ts";
    fs::copy_file(ffmpeg_test::Clips::get("rec.ts"), rec);
    {
        // zero out a stretch of bytes in the middle, as a dropped connection would leave
        const auto size = fs::file_size(rec);
        // Opening for reading and writing keeps the existing contents; opening for writing alone
        // would truncate the recording.
        std::fstream f(rec, std::ios::in | std::ios::out | std::ios::binary);
        // Starts at the midpoint, so the head of the stream stays intact and 64 KiB after it are
        // lost.
        f.seekp(static_cast<std::streamoff>(size / 2));
        std::string zeros(64 * 1024, '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    auto out = ffmpeg::tidy_recording({}, tools, rec, std::nullopt, dir / "out", "concert");
    EXPECT_EQ(out, dir / "out" / "concert.mp4");
    auto p = ffmpeg::probe(tools, out);
    // An assertion, because the next line dereferences the optional. The duration must be present
    // and still exceed 3 s despite the damage.
    ASSERT_TRUE(p.duration);
    EXPECT_GT(*p.duration, 3.0);
    EXPECT_TRUE(p.has_audio);
    // an empty title gets the default name, and a taken name a counter
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, dir / "out", " .. "), dir / "out" / "录制.mp4");
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, dir / "out", "concert"),
              dir / "out" / "concert (2).mp4");
}

TEST(FfmpegTidyE2E, RecordingOfHalfASecondIsKept) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    // 0.4 s at 25 frames per second is 10 frames: short, but still a recording that must not be
    // thrown away.
    auto rec = ffmpeg_test::Clips::make(
        "short.ts", "-f lavfi -i testsrc=s=320x240:r=25:d=0.4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mpegts");
    auto out = ffmpeg::tidy_recording({}, tools, rec, std::nullopt, dir.path(), "blink");
    EXPECT_EQ(out, dir / "blink.mp4");
    // The picture has to be in the result; an .mp4 of the right name would not be enough.
    EXPECT_EQ(ffmpeg::probe(tools, out).video_codec, "h264");
}

TEST(FfmpegTidyE2E, AudioOnlyRecordingsKeepTheirSound) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto mp3 = ffmpeg::tidy_recording({}, tools, ffmpeg_test::Clips::get("mp3_only.ts"), std::nullopt, dir.path(), "a");
    // MP3 sound goes into a plain .mp3, the first attempt listed for it.
    EXPECT_EQ(mp3, dir / "a.mp3");
    auto opus = ffmpeg::tidy_recording({}, tools, ffmpeg_test::Clips::get("opus_only.ogg"), std::nullopt, dir.path(), "b");
    EXPECT_EQ(opus, dir / "b.mka");
    // The codec is still opus, so the sound was not turned into another format to fit the
    // container.
    EXPECT_EQ(ffmpeg::probe(tools, opus).audio_codec, "opus");
}

// Picture and sound arrive as two files. The first clip is silent, so the mp3 track found in the
// result can only have come from the second.
TEST(FfmpegTidyE2E, SeparateAudioTrackIsMapped) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto out = ffmpeg::tidy_recording({}, tools, ffmpeg_test::Clips::get("720_silent.mp4"),
                                      ffmpeg_test::Clips::get("mp3_only.ts"), dir.path(), "both");
    auto p = ffmpeg::probe(tools, out);
    EXPECT_EQ(out, dir / "both.mp4");
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "mp3");
}

TEST(FfmpegTidyE2E, UnreadableAndEmptyRecordingsFail) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    // Four bytes of text under a .ts name, so the extension promises a stream that the contents do
    // not hold.
    std::ofstream(dir / "junk.ts") << "junk";
    try {
        (void)ffmpeg::tidy_recording({}, tools, dir / "junk.ts", std::nullopt, dir / "out", "x");
        FAIL();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "录到的部分读不了");
    }
    // The failure comes without the output folder being left behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace

namespace {

// A host whose tool box offers no ffmpeg.
class NoFfmpeg final : public tools::Runner {
public:
    [[nodiscard]] std::string describe() const override { return "NoFfmpeg"; }
    [[nodiscard]] std::string kind() const override { return "test"; }
    // Still finds the programs as on the desktop; the answer of has is what takes ffmpeg away.
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        return tools::DesktopRunner().locate(box, tool);
    }
    // Refuses ffmpeg alone, so every other tool, ffprobe among them, stays on offer.
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool tool) const override {
        return tool != tools::Tool::Ffmpeg;
    }
};

// The steps share one output folder and build on each other: names taken early lead to the
// counters later, and the scratch folder's state is carried from step to step. Moving a step
// changes what the later ones should find.
TEST(FfmpegTidyE2E, WithoutFfmpegTheOwnRemuxerTidiesUp) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    const auto tools = ffmpeg_test::real_tools().with_runner(std::make_shared<NoFfmpeg>());
    const auto rec = ffmpeg_test::Clips::get("rec.ts");
    const auto out = dir / "out";
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, out, "concert"), out / "concert.mp4");
    // sound the remuxer cannot carry is named to the job
    const auto mp3 = ffmpeg_test::Clips::make("h264_mp3.ts", "-f lavfi -i testsrc=s=160x120:r=10:d=2 -f lavfi "
                                                             "-i sine=d=2 -c:v libx264 -c:a libmp3lame -f mpegts");
    std::vector<std::string> notes;
    (void)ffmpeg::tidy_recording({}, tools, mp3, std::nullopt, out, "with mp3",
                                 [&](const std::string& line) { notes.push_back(line); });
    // Exactly one note is expected, worded by the remuxer's own dropped_line, so losing the sound
    // is neither silent nor reported twice.
    EXPECT_EQ(notes, std::vector<std::string>{remux::dropped_line({"MP3"})});
    // The result is read with the ordinary tools, which makes the check independent of the runner
    // under test.
    const auto p = ffmpeg::probe(ffmpeg_test::real_tools(), out / "concert.mp4");
    EXPECT_GT(p.duration.value_or(0), 5.0);
    EXPECT_EQ(p.audio_codec, "aac");
    // the default name for an empty title, and a counter for a taken name
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, out, " .. "), out / "录制.mp4");
    // A tab alone is an empty title too, and the default name was taken by the call just before.
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, out, "\t"), out / "录制 (2).mp4");
    // The scratch folder is removed once nothing is left in it.
    EXPECT_FALSE(fs::exists(out / ".klipso-tmp"));
    // sound alone becomes an .m4a, with no .mp4 left behind; a scratch folder that holds
    // something else stays
    fs::create_directories(out / ".klipso-tmp" / "other");
    const auto sound = ffmpeg_test::Clips::make("aac_only.ts", "-f lavfi -i sine=d=2 -c:a aac -f mpegts");
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, sound, std::nullopt, out, "radio"), out / "radio.m4a");
    EXPECT_FALSE(fs::exists(out / "radio.mp4"));
    EXPECT_TRUE(fs::exists(out / ".klipso-tmp" / "other"));
    // Counts the entries: the foreign folder is the only one, so the job has cleared its own work
    // away.
    EXPECT_EQ(std::distance(fs::directory_iterator(out / ".klipso-tmp"), fs::directory_iterator()), 1);
    // a stop leaves neither output nor work folder
    std::stop_source stop;
    // Requested before the call, so the token is already stopped when the job first looks at it.
    stop.request_stop();
    EXPECT_THROW((void)ffmpeg::tidy_recording(stop.get_token(), tools, rec, std::nullopt, out, "stopped"),
                 errors::Cancelled);
    EXPECT_FALSE(fs::exists(out / "stopped.mp4"));
    // Still one entry, the foreign folder, so the cancelled job has added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(out / ".klipso-tmp"), fs::directory_iterator()), 1);
    // the remuxer writes only the output: nothing lands where a link at the scratch name leads
    testing_support::TempDir other;
    fs::create_directories(dir / "linked");
    // The scratch name is now a link into another temporary folder; a job that wrote scratch
    // through it would leave files there.
    fs::create_directory_symlink(other.path(), dir / "linked" / ".klipso-tmp");
    EXPECT_EQ(ffmpeg::tidy_recording({}, tools, rec, std::nullopt, dir / "linked", "x"), dir / "linked" / "x.mp4");
    EXPECT_TRUE(fs::is_empty(other.path()));
}

}  // namespace
