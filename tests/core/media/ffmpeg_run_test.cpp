// ffmpeg runs: progress lines, failure wording, output naming, cancellation and the
// software retry after a failed hardware encode.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/i18n.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Both out_time_us and out_time_ms are read as microseconds, so 2500000 gives 2.5 under either
// key. Blanks around the number are allowed and a negative time passes through, -500000 giving
// -0.5. N/A, the clock form out_time, other keys and a key without "=" give an empty optional,
// which callers must keep apart from time zero.
TEST(FfmpegProgress, ParseProgressTime) {
    struct Case {
        const char* line;
        std::optional<double> secs;
    };
    const Case cases[] = {
        {"out_time_us=2500000", 2.5},  {"out_time_ms=2500000", 2.5},   {"out_time_us= 1000000 ", 1.0},
        {"out_time_us=N/A", {}},       {"out_time=00:00:02.500000", {}}, {"frame=12", {}},
        {"progress=continue", {}},     {"out_time_us", {}},            {"out_time_us=-500000", -0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::parse_progress_time(c.line), c.secs) << c.line;
}

// Known phrases are looked for anywhere in the text, whatever their case; without one, the last
// line becomes the message. The read-only case shows that a phrase in an earlier line still counts
// and comes before the encoder wording. Just one line end is dropped, so "first\n\n" ends in an
// empty line and gives "", while an entirely empty text gives the general failure message.
TEST(FfmpegProgress, Humanize) {
    // The expected messages are the Chinese ones, so the language is fixed before humanize is
    // called.
    i18n::set_current(i18n::Lang::ZhCN);
    struct Case {
        const char* text;
        const char* msg;
    };
    const Case cases[] = {
        {"x: No space left on device\n", "磁盘空间不够了"},
        {"out.mp4: PERMISSION DENIED\n", "没有权限写入保存位置"},
        {"Read-only file system\nUnknown encoder 'x'\n", "没有权限写入保存位置"},
        {"Unknown encoder 'h264_foo'\n", "当前的 ffmpeg 不包含这个编码器"},
        {"", "处理失败"},
        {"first\nsecond\n", "second"},
        {"first\r\nsecond\r\n", "second"},
        {"first\n\n", ""},
        {"only", "only"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::humanize(c.text), c.msg) << c.text;
}

// This answer decides whether a failed hardware encode is worth repeating in software: a fault of
// the input would come back with any encoder.
TEST(FfmpegProgress, NotEncoderFault) {
    // The function takes an exception_ptr, so each sample is wrapped as a RunFail with a fixed
    // message; the raw text is the part that varies.
    auto fail = [](std::string raw) { return std::make_exception_ptr(ffmpeg::RunFail("m", std::move(raw))); };
    EXPECT_TRUE(ffmpeg::not_encoder_fault(fail("a.mp4: No such file or directory")));
    EXPECT_TRUE(ffmpeg::not_encoder_fault(fail("Invalid data found when processing input")));
    EXPECT_TRUE(ffmpeg::not_encoder_fault(fail("x: End of file")));
    EXPECT_FALSE(ffmpeg::not_encoder_fault(fail("Error while opening encoder")));
    EXPECT_FALSE(ffmpeg::not_encoder_fault(fail("")));
    // An error that is not a RunFail counts as no input fault, even when its text speaks of a
    // missing file.
    EXPECT_FALSE(ffmpeg::not_encoder_fault(std::make_exception_ptr(errors::Error("No such file"))));
}

TEST(FfmpegOutPath, NamesAndReservesFreeNames) {
    testing_support::TempDir dir;
    auto input = dir / "clip.mov";
    // No folder is given, so the name is built beside the input from its stem, the suffix and the
    // extension.
    auto first = ffmpeg::out_path(input, std::nullopt, "-x", "mp4");
    EXPECT_EQ(first, dir / "clip-x.mp4");
    EXPECT_TRUE(fs::exists(first));  // reserved, so the next caller gets another name
    // The second call differs in nothing from the first; the file made by the first call is what
    // pushes it on to " (2)".
    EXPECT_EQ(ffmpeg::out_path(input, std::nullopt, "-x", "mp4"), dir / "clip-x (2).mp4");
    // A path that ends in a separator has no file name and so no stem, and the name falls back to
    // "output". The given folder takes the place of the input's own.
    EXPECT_EQ(ffmpeg::out_path(dir.path() / "", dir.path() / "sub", "", "mp4"), dir / "sub" / "output.mp4");
}

// ffmpeg reads a leading "concat:" as a protocol. Putting the current folder in front makes the
// argument start with a slash, so it can only be a file name; a path that is already absolute
// stays unchanged.
TEST(FfmpegOutPath, FileArgIsAbsolute) {
    EXPECT_EQ(ffmpeg::file_arg("concat:x"), (fs::current_path() / "concat:x").string());
    EXPECT_EQ(ffmpeg::file_arg("/a/b"), "/a/b");
}

// Looks through the command lines of the running processes in Linux's /proc for the output path.
// The arguments there are separated by NUL bytes, but the path lies within one argument, so a
// plain substring search finds it. The temporary folder in the path keeps other ffmpeg runs from
// matching.
bool ffmpeg_running_for(const fs::path& out) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto cmd = testing_support::read_text(entry.path() / "cmdline");
        if (cmd.find(out.string()) != std::string::npos) return true;
    }
    return false;
}

TEST(FfmpegJobE2E, ProgressRisesToExactlyOneFinalOne) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto input = ffmpeg_test::Clips::get("h264_aac_10s.mp4");
    auto out = dir / "out.mp4";
    std::vector<double> seen;
    ffmpeg::Job job{10.0, {}, &tools, std::nullopt};
    job.run({}, {"-i", input.string()},
            {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", "-c:a", "aac"}, out,
            [&](double f) { seen.push_back(f); });
    // At least two reports are needed, or the comparison of neighbours below would pass without
    // comparing anything.
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), 1.0);
    // The comparison is exact: a report just before the end has to stay below 1.0, and the final
    // one must not be sent twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 1);
    EXPECT_GT(fs::file_size(out), 0u);
}

TEST(FfmpegJobE2E, BadOptionFailsWordedAndLeavesNoFile) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto out = dir / "bad.mp4";
    ffmpeg::Job job{3.0, {}, &tools, std::nullopt};
    // Remembers whether the callback ever saw 1.0, since a failed run must not report itself as
    // finished.
    bool got_one = false;
    try {
        job.run({}, {"-i", ffmpeg_test::Clips::get("h264_aac_3s.mp4").string()}, {"-no_such_option", "1"}, out,
                [&](double f) { got_one = got_one || f == 1.0; });
        FAIL() << "the run succeeded";
    } catch (const ffmpeg::RunFail& e) {
        // The raw text keeps ffmpeg's own words, here the name of the rejected option, while msg
        // is what humanize makes of that same text.
        EXPECT_NE(e.raw.find("no_such_option"), std::string::npos) << e.raw;
        EXPECT_EQ(e.msg, ffmpeg::humanize(e.raw));
        EXPECT_FALSE(e.msg.empty());
    }
    EXPECT_FALSE(got_one);
    EXPECT_FALSE(fs::exists(out));
}

// A program that cannot be started has printed nothing to word, so the failure comes as a
// FailureError with the Tool code instead of a RunFail. The expected text goes through i18n::text,
// which keeps the check independent of the language an earlier test has set.
TEST(FfmpegJobE2E, MissingProgramIsAToolFailure) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::stand_in(dir / "no-such-ffmpeg", false);
    ffmpeg::Job job{1.0, {}, &tools, std::nullopt};
    try {
        job.run({}, {}, {}, dir / "x.mp4", [](double) {});
        FAIL();
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Tool);
        EXPECT_EQ(e.failure.message, i18n::text("启动 ffmpeg 失败"));
    }
}

TEST(FfmpegJobE2E, CancelKillsFfmpegAndDeletesTheOutput) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto out = dir / "cancelled.mp4";
    // Set from the progress callback and polled by the test's thread, hence atomic. The error
    // pointer needs no such care, because it is read only after the join.
    std::atomic<bool> started{false};
    std::exception_ptr error;
    // Declared after everything it captures, so it is destroyed first. If the assertion on started
    // returns early, the jthread's destructor still requests the stop and joins while dir, tools
    // and error exist.
    std::jthread worker([&](std::stop_token stop) {
        ffmpeg::Job job{600.0, {}, &tools, std::nullopt};
        try {
            // The generated source lasts 600 s, which leaves the encode far from its end when the
            // stop arrives.
            job.run(stop, {"-f", "lavfi", "-i", "testsrc=s=1280x720:r=25:d=600"},
                    {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"}, out,
                    [&](double f) { started = started || f > 0; });
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Generous: on a loaded machine the first progress line of a 720p encode can take long.
    for (int i = 0; i < 1200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 1200 waits of 50 ms, that is 60 s.
    ASSERT_TRUE(started);
    // Shows that the search does find a live ffmpeg; without this, the same search coming back
    // empty at the end would prove nothing.
    EXPECT_TRUE(ffmpeg_running_for(out));
    worker.request_stop();
    worker.join();
    EXPECT_TRUE(error);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(ffmpeg_running_for(out));
}

// A stand-in ffmpeg whose hardware encodes fail through the encoder; everything else runs
// the real ffmpeg.
fs::path failing_hw_ffmpeg(const fs::path& dir) {
    // The order of the cases matters: a trial encode to the null output may name h264_nvenc too,
    // so it has to be answered with success before the pattern that fails. The closing exec looks
    // ffmpeg up on PATH, so the script's folder must not be on PATH, or the script would call
    // itself.
    return ffmpeg_test::write_script(dir / "ffmpeg",
                                     "case \"$*\" in\n"
                                     "  *-encoders*) echo ' V....D h264_nvenc'; exit 0;;\n"
                                     "  *-f\\ null*) exit 0;;\n"
                                     "  *h264_nvenc*) echo 'Cannot load libcuda.so.1' >&2;"
                                     " echo 'Error while opening encoder' >&2; exit 1;;\n"
                                     "esac\nexec ffmpeg \"$@\"\n");
}

TEST(FfmpegJobE2E, FailedHardwareEncodeIsRepeatedInSoftware) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::stand_in(failing_hw_ffmpeg(dir.path()));
    auto input = ffmpeg_test::Clips::get("h264_aac_3s.mp4");
    std::vector<double> seen;
    ffmpeg::Job job{3.0, {}, &tools, std::nullopt};
    // The caller asks for libx264; putting the hardware encoder in its place, and going back after
    // the failure, is the job's own doing.
    const ffmpeg::Args output{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p"};
    job.run({}, {"-i", input.string()}, output, dir / "a.mp4", [&](double f) { seen.push_back(f); });
    ASSERT_FALSE(seen.empty());
    // The failing script prints no progress, so the first report to arrive is the one that sets
    // the bar back to zero.
    EXPECT_EQ(seen.front(), 0.0);  // the restart in software
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_GT(fs::file_size(dir / "a.mp4"), 0u);
    // One failure is not enough to give up on the hardware encoder, so it is still offered here.
    EXPECT_TRUE(ffmpeg::video_encoder(tools).has_value());
    // the second failure in a row turns hardware off for this ffmpeg
    job.run({}, {"-i", input.string()}, output, dir / "b.mp4", [](double) {});
    EXPECT_FALSE(ffmpeg::video_encoder(tools).has_value());
}

// While a failed hardware encode is repeated in software, the output's name stays taken: the
// software run finds the file there, so no other job can have been handed the same name.
TEST(FfmpegJobE2E, OutputNameStaysReservedDuringTheSoftwareRetry) {
    testing_support::TempDir dir;
    auto log = dir / "retry.log";
    // The empty loop over the arguments leaves the last one, the output path, in $last. Calls that
    // list encoders, try one out or name h264_nvenc exit inside the case, so the software run
    // alone gets as far as writing "reserved" or "free" to the log.
    auto tools = ffmpeg_test::stand_in(ffmpeg_test::write_script(
        dir / "ffmpeg",
        "for last; do :; done\n"
        "case \"$*\" in\n"
        "  *-encoders*) echo ' V....D h264_nvenc'; exit 0;;\n"
        "  *-f\\ null*) exit 0;;\n"
        "  *h264_nvenc*) echo 'Error while opening encoder' >&2; exit 1;;\n"
        "esac\n"
        "if [ -e \"$last\" ]; then echo reserved >> '" + log.string() + "'; else echo free >> '" + log.string() + "'; fi\n"
        "exec ffmpeg \"$@\"\n"));
    auto out = ffmpeg::out_path(dir / "clip.mp4", std::nullopt, "", "mp4");  // reserved by creating it
    ffmpeg::Job job{3.0, {}, &tools, std::nullopt};
    job.run({}, {"-i", ffmpeg_test::Clips::get("h264_aac_3s.mp4").string()},
            {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p"}, out, [](double) {});
    std::ifstream f(log);
    std::string seen;
    // The log is appended to, so its first line comes from the first software run.
    std::getline(f, seen);
    EXPECT_EQ(seen, "reserved");
    EXPECT_GT(fs::file_size(out), 0u);
}

// Whatever the output path holds when a job starts (nothing, the empty file that reserved the
// name, or a longer leftover of a failed attempt), the job leaves exactly ffmpeg's output there.
TEST(FfmpegJobE2E, OutputReplacesWhateverThePathHeld) {
    testing_support::TempDir dir;
    auto tools = ffmpeg_test::real_tools();
    auto input = ffmpeg_test::Clips::get("h264_aac_3s.mp4");
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    auto copy = [&](const fs::path& out) {
        ffmpeg::Job job{3.0, {}, &tools, std::nullopt};
        // run_once makes a single attempt, and with "-c copy" nothing is encoded, so the same
        // input is expected to give the same bytes each time and whole files can be compared.
        job.run_once({}, {"-i", input.string()}, {"-c", "copy", "-movflags", "+faststart"}, out, [](double) {});
        return read(out);
    };
    const auto fresh = copy(dir / "fresh.mp4");
    ASSERT_FALSE(fresh.empty());
    auto reserved = ffmpeg::out_path(dir / "clip.mp4", std::nullopt, "", "mp4");
    // Confirms the starting point: the reservation is a file of zero bytes.
    ASSERT_EQ(fs::file_size(reserved), 0u);
    // Compared inside EXPECT_TRUE, which keeps the bytes of two videos out of a failure message.
    EXPECT_TRUE(copy(reserved) == fresh);
    auto leftover = dir / "leftover.mp4";
    // Twice the length of the real output: writing over it without truncating would leave a tail
    // of x behind, and the comparison would fail.
    std::ofstream(leftover, std::ios::binary) << std::string(fresh.size() * 2, 'x');
    EXPECT_TRUE(copy(leftover) == fresh);
}

// Whatever bytes a failing ffmpeg prints, the failure's texts are valid UTF-8 and can be
// written as JSON.
TEST(FfmpegJobE2E, FailureTextsAreValidUtf8) {
    testing_support::TempDir dir;
    // The doubled backslashes reach printf as octal escapes for the bytes FF and FE, which can
    // never occur in UTF-8.
    auto tools = ffmpeg_test::stand_in(
        ffmpeg_test::write_script(dir / "ffmpeg", "printf 'bad \\377\\376 bytes\\n' >&2; exit 1\n"), false);
    ffmpeg::Job job{1.0, {}, &tools, std::nullopt};
    try {
        job.run({}, {}, {}, dir / "x.mp4", [](double) {});
        FAIL() << "no failure";
    } catch (const ffmpeg::RunFail& e) {
        // Each bad byte becomes its own replacement character, EF BF BD, so two bytes give two of
        // them.
        EXPECT_EQ(e.msg, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
        // lossy_utf8 leaves valid text as it is, so an unchanged result shows that the raw text
        // was already valid.
        EXPECT_EQ(text::lossy_utf8(e.raw), e.raw);
        EXPECT_NO_THROW((void)json::Value(e.msg).dump());
        EXPECT_NO_THROW((void)json::Value(std::string(e.what())).dump());
    }
}

TEST(FfmpegJobE2E, InputFaultIsNotRetried) {
    testing_support::TempDir dir;
    // Every call is logged before it is answered. The script offers a hardware encoder that passes
    // its trial, so a software retry would be open to the job; the missing input named in the
    // error is what rules it out.
    auto tools = ffmpeg_test::stand_in(ffmpeg_test::write_script(
        dir / "ffmpeg",
        "echo \"$*\" >> '" + (dir / "calls.log").string() + "'\n"
        "case \"$*\" in\n"
        "  *-encoders*) echo ' V....D h264_nvenc'; exit 0;;\n"
        "  *-f\\ null*) exit 0;;\n"
        "esac\necho 'x.mp4: No such file or directory' >&2; exit 1\n"));
    ffmpeg::Job job{3.0, {}, &tools, std::nullopt};
    EXPECT_THROW(job.run({}, {"-i", "x.mp4"}, {"-c:v", "libx264"}, dir / "o.mp4", [](double) {}), ffmpeg::RunFail);
    std::ifstream f(dir / "calls.log");
    int runs = 0;
    // The log also holds the calls that look for encoders. Only a job's run carries -progress, so
    // only those lines are counted.
    for (std::string line; std::getline(f, line);) runs += line.find("-progress") != std::string::npos;
    EXPECT_EQ(runs, 1);
}

}  // namespace
