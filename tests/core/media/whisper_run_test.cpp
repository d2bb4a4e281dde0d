// One speech run over a generated clip: the real script with the stand-in recognition
// packages (system Python, PYTHONPATH), and a stand-in recogniser program for output the
// script never prints itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/subtitle.hpp"
#include "core/model/config.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace whisper_run_test {

using subtitle::Cue;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;


class WhisperRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        paths = config::Paths::portable(data.path());
        // The folders have to exist before a run, and work_is_empty needs the work folder to be
        // there too.
        paths.ensure();
        clip = testing_support::tone_clip(media.path());
        real.overrides = {{"python3", std::filesystem::path(testing_support::python())}};
    }
    void plan(const std::string& text) { write_text(paths.root / "models" / "plan.json", text); }
    [[nodiscard]] bool work_is_empty() const {
        // is_empty throws when the folder is missing, so a run may clear the work folder but not
        // remove it.
        return std::filesystem::is_empty(paths.work);
    }
    TempDir data, media;
    config::Paths paths;
    std::filesystem::path clip;
    tools::Toolbox real;
    ScopedEnv site{"PYTHONPATH", testing_support::stub_site().c_str()};
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(WhisperRunE2E, ModelPresentOrDownloaded) {
    // With the model in place there is no download phase, and progress covers recognition alone.
    testing_support::put_model(paths.root / "models", "small");
    plan(R"({"segments":[{"start":0,"end":1,"text":"你好"},{"start":1,"end":2.5,"text":"世界"},
             {"start":2.5,"end":4,"text":"再见"}],"language":"zh","duration":5})");
    std::vector<double> seen;
    auto heard = subtitle::whisper(paths, real, clip, std::nullopt, "small", [&](double f) { seen.push_back(f); });
    EXPECT_EQ(heard.language, "zh");
    EXPECT_EQ(heard.cues, (std::vector<Cue>{{0, 1, "你好"}, {1, 2.5, "世界"}, {2.5, 4, "再见"}}));
    // Each value is a segment's end over the duration, 1/5, 2.5/5 and 4/5; the closing 1.0 comes
    // from the end of the run.
    EXPECT_EQ(seen, (std::vector<double>{0.2, 0.5, 0.8, 1.0}));
    EXPECT_TRUE(work_is_empty());

    seen.clear();
    plan(R"({"segments":[{"start":0,"end":2,"text":"hi"}],"duration":4,
             "bars":[{"total":300000000,"steps":4}],"step_sleep":0.01})");
    heard = subtitle::whisper(paths, real, clip, "en", "base", [&](double f) { seen.push_back(f); });
    EXPECT_EQ(heard.language, "en");
    ASSERT_GE(seen.size(), 4u);
    // With a download, the first 0.4 of the progress belongs to it and recognition fills the other
    // 0.6. The segment ends at 2 of 4 seconds, so the value is 0.4 + 0.5 * 0.6 = 0.7. The sum is
    // spelled out because the search compares doubles exactly.
    auto first_after = std::find(seen.begin(), seen.end(), 0.4 + 0.5 * 0.6);
    ASSERT_NE(first_after, seen.end()) << "recognition continues from 0.4";
    // No download report may go past its share, or the bar would jump back when recognition
    // starts.
    for (auto it = seen.begin(); it != first_after; ++it) EXPECT_LE(*it, 0.4);
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(std::filesystem::exists(paths.root / "models/models--Systran--faster-whisper-base/snapshots/0123abc/model.bin"));
}

TEST_F(WhisperRunE2E, StandInOutputs) {
    testing_support::put_model(paths.root / "models", "small");
    std::string warnings;
    // 45 lines against a window of 40: the five "reason" lines fall out of it, and the warnings
    // that remain are not taken as a reason. That leaves the general message with the exit code.
    for (int i = 1; i <= 45; ++i) warnings += (i <= 5 ? "reason " : "UserWarning: ") + std::to_string(i) + "\n";
    // Lines that are no JSON object or have an unusable type are skipped, and a segment without
    // text still gives a cue. An error message counts even when the status is 0, and the cues
    // heard before it are not returned. A line that is not UTF-8 fails the whole run instead of
    // losing one cue. Without a final "done" the requested language is kept, or stays empty if
    // none was given.
    struct Case {
        std::string name, out, err;
        int status;
        std::optional<std::string> language;
        std::string want_error;  // empty: success
        std::vector<Cue> want_cues;
        std::string want_language;
    } cases[] = {
        {"skipped lines, no text, no done", "Loading model...\n{\"type\":\"segment\",\"start\":1,\"end\":2}\n[]\n{\"type\":3}\n",
         "", 0, std::nullopt, "", {{1, 2, ""}}, ""},
        {"error then status 0", "{\"type\":\"segment\",\"start\":0,\"end\":1,\"text\":\"a\"}\n{\"type\":\"error\",\"message\":\"bad audio\"}\n",
         "", 0, std::nullopt, "bad audio", {}, ""},
        {"error without text", "{\"type\":\"error\",\"message\":5}\n", "", 1, std::nullopt, "识别失败", {}, ""},
        {"exit after segments, last 40 error lines", "{\"type\":\"segment\",\"start\":0,\"end\":1,\"text\":\"a\"}\n", warnings, 3,
         std::nullopt, "语音识别没有完成（退出码 3）", {}, ""},
        {"a line that is not UTF-8",
         "{\"type\":\"segment\",\"start\":0,\"end\":1,\"text\":\"a\"}\n{\"type\":\"segment\",\"start\":1,\"end\":2,\"text\":\"\xff\"}\n"
         "{\"type\":\"done\",\"language\":\"en\"}\n",
         "", 0, std::nullopt, "读语音识别的输出失败：有一行不是 UTF-8 文字", {}, ""},
        {"language kept without done", "{\"type\":\"segment\",\"start\":0.5,\"end\":1.25,\"text\":\" x \"}\n", "", 0, "ja", "",
         {{0.5, 1.25, " x "}}, "ja"},
    };
    for (const auto& c : cases) {
        tools::Toolbox box;
        box.overrides = {{"python3", testing_support::fake_python(media / c.name, c.out, c.err, c.status)}};
        subtitle::Heard heard;
        auto error = error_text([&] { heard = subtitle::whisper(paths, box, clip, c.language, "small", {}); });
        // error_text answers "no error" when nothing was thrown, so successful rows are checked by
        // the same line.
        EXPECT_EQ(error, c.want_error.empty() ? "no error" : c.want_error) << c.name;
        if (c.want_error.empty()) {
            EXPECT_EQ(heard.cues, c.want_cues) << c.name;
            EXPECT_EQ(heard.language, c.want_language) << c.name;
        }
        EXPECT_TRUE(work_is_empty()) << c.name;
    }

    // A code that the script would read as an option never reaches it.
    tools::Toolbox box;
    box.overrides = {{"python3", testing_support::fake_python(media / "never", "", "", 0)}};
    // The code becomes an argument of the script, where a leading hyphen would make it an option.
    // Lists and the empty code are refused with the same message.
    for (std::string code : {"-x", "--help", "en,fr", ""})
        EXPECT_EQ(error_text([&] { (void)subtitle::whisper(paths, box, clip, code, "small", {}); }), "不认识的字幕语言 " + code);
}

// A video without sound is said to be one, without the path of the scratch file ffmpeg could
// not make.
TEST_F(WhisperRunE2E, AVideoWithoutSound) {
    testing_support::put_model(paths.root / "models", "small");
    auto silent = media / "silent.mp4";
    // The test pattern source has a picture and no audio stream, which is the case wanted here.
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p",
                                          silent.string()}),
              0);
    EXPECT_EQ(error_text([&] { (void)subtitle::whisper(paths, real, silent, std::nullopt, "small", {}); }),
              "这个文件里没有声音，没法识别说的话");
    EXPECT_TRUE(work_is_empty());
}

TEST_F(WhisperRunE2E, CancelKillsTheScriptsTreeAndRemovesTheScratch) {
    testing_support::put_model(paths.root / "models", "small");
    auto pids = media / "pids.txt";
    // The long sleep keeps the script busy until it is stopped, and the file named last tells the
    // test which processes belong to the run.
    plan(R"({"segments":[{"end":1,"text":"a"},{"end":2,"text":"b"}],"sleep":60,"duration":2,"child_pid_file":")" +
         pids.string() + "\"}");
    std::stop_source stop;
    std::string error;
    // The run needs a thread of its own because the call blocks; its error text is read only after
    // the join, so the two threads never touch it at once.
    std::thread run([&] {
        error = error_text([&] { (void)subtitle::whisper(paths, real, clip, std::nullopt, "small", {}, stop.get_token()); });
    });
    // Waits up to 30 seconds (3000 turns of 10 ms) for the blank between the two process numbers.
    for (int i = 0; i < 3000 && testing_support::read_text(pids).find(' ') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = testing_support::read_text(pids);
    ASSERT_NE(text.find(' '), std::string::npos) << "the script never started recognising";
    EXPECT_FALSE(work_is_empty()) << "the scratch folder lives while the run does";
    stop.request_stop();
    run.join();
    // Cancelling gives this fixed word, not a translated sentence, although the interface is
    // Chinese.
    EXPECT_EQ(error, "CANCELLED");
    // stoi stops at the blank, so the first call reads the first number and the second call the
    // one after it.
    for (auto pid : {std::stoi(text), std::stoi(text.substr(text.find(' ') + 1))}) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            // A killed process whose parent has not collected it yet still has a /proc entry. In
            // its stat line the state letter follows the bracketed program name, so ") Z" marks a
            // zombie, which counts as gone.
            gone = !std::filesystem::exists("/proc/" + std::to_string(pid)) ||
                   testing_support::read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << pid;
    }
    EXPECT_TRUE(work_is_empty());
}

TEST_F(WhisperRunE2E, Available) {
    EXPECT_TRUE(subtitle::whisper_available(real));
    {
        TempDir empty;
        ScopedEnv none("PYTHONPATH", empty.path().c_str());
        EXPECT_FALSE(subtitle::whisper_available(real)) << "a Python without faster_whisper";
    }
    tools::Toolbox missing;
    missing.overrides = {{"python3", media / "no-such-python"}};
    // PATH and HOME both lead to a folder without Python, so no other interpreter can be found
    // there in place of the missing override.
    ScopedEnv path("PATH", media.path().c_str());
    ScopedEnv home("HOME", media.path().c_str());
    EXPECT_FALSE(subtitle::whisper_available(missing));
}

}  // namespace whisper_run_test
