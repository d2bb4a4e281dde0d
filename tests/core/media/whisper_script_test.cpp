// The speech script itself, run by the system's Python over the stand-in recognition
// packages: its line protocol, exit statuses and download reports.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/media/whisper_setup.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace whisper_script_test {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

class WhisperScriptE2E : public ::testing::Test {
protected:
    void SetUp() override {
        script = whisper_setup::ensure_script(dir.path());
        audio = dir / "a.wav";
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without
        // its audio file.
        ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=1",
                                              "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", audio.string()}),
                  0);
    }
    void plan(const std::string& text) { write_text(dir / "models" / "plan.json", text); }
    testing_support::Ran run(std::vector<std::string> args, const std::filesystem::path& site) {
        // An empty site path removes the variable instead of setting it to an empty value. The
        // guard lasts until the child has finished, then the old environment is back.
        ScopedEnv path("PYTHONPATH", site.empty() ? nullptr : site.c_str());
        std::vector<std::string> all{testing_support::python(), script.string()};
        all.insert(all.end(), args.begin(), args.end());
        return testing_support::run(all);
    }
    testing_support::Ran transcribe(int av = 18) {
        return run({audio.string(), "--model", "small", "--models-dir", (dir / "models").string()},
                   testing_support::stub_site(av));
    }
    static std::vector<json::Value> messages(const std::string& out) {
        std::vector<json::Value> all;
        // Parsing throws on a line that is not JSON, so a stray print in the output makes the test
        // fail.
        for (auto line : text::lines(out)) all.push_back(json::parse(line));
        return all;
    }
    TempDir dir;
    std::filesystem::path script, audio;
};

TEST_F(WhisperScriptE2E, Transcription) {
    plan(R"({"segments":[{"start":0,"end":1,"text":" 你好 "},{"start":1,"end":2.5,"text":"世界"},
             {"start":2.5,"end":4,"text":"再见"}],"language":"zh","duration":5})");
    auto ran = transcribe();
    EXPECT_EQ(ran.status, 0);
    // The output is compared byte for byte: text is trimmed, Chinese is written as it is and not
    // as escapes, and each progress value follows its segment.
    EXPECT_EQ(ran.out,
              "{\"type\": \"segment\", \"start\": 0.0, \"end\": 1.0, \"text\": \"你好\"}\n"
              "{\"type\": \"progress\", \"value\": 0.2}\n"
              "{\"type\": \"segment\", \"start\": 1.0, \"end\": 2.5, \"text\": \"世界\"}\n"
              "{\"type\": \"progress\", \"value\": 0.5}\n"
              "{\"type\": \"segment\", \"start\": 2.5, \"end\": 4.0, \"text\": \"再见\"}\n"
              "{\"type\": \"progress\", \"value\": 0.8}\n"
              "{\"type\": \"done\", \"language\": \"zh\", \"duration\": 5.0}\n");

    // With a duration of 0 there is nothing to divide by, so the progress lines are left out.
    plan(R"({"segments":[{"start":0,"end":1,"text":"a"}],"language":"en","duration":0})");
    ran = transcribe();
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "{\"type\": \"segment\", \"start\": 0.0, \"end\": 1.0, \"text\": \"a\"}\n"
                       "{\"type\": \"done\", \"language\": \"en\", \"duration\": 0.0}\n");

    plan(R"({"segments":[{"end":1,"text":"a"},{"end":2,"text":"b"},{"end":3,"text":"c"}],"raise_after":2,"duration":3})");
    ran = transcribe();
    EXPECT_EQ(ran.status, 1);
    auto all = messages(ran.out);
    // Two segments with a progress line each, then the error: 2 * 2 + 1 = 5. What was recognised
    // before the failure has already been printed.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2]["text"], "b");
    EXPECT_EQ(json::dump(all[4]), R"({"type":"error","message":"CUDA failed with out of memory"})");

    // PyAV 19 refuses a keyword that faster-whisper passes; the script takes it away.
    plan(R"({"segments":[{"start":0,"end":1,"text":"x"}],"duration":2})");
    ran = transcribe(19);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("\"done\""), std::string::npos) << ran.out;
}

TEST_F(WhisperScriptE2E, MissingPackagesAndWrongCommandLines) {
    const std::string missing =
        R"({"type": "error", "code": "MISSING_FASTER_WHISPER", "message": "没有安装语音识别组件（faster-whisper），在设置里点「安装语音识别」"})"
        "\n";
    TempDir empty;
    auto ran = run({audio.string(), "--models-dir", (dir / "models").string()}, empty.path());
    // Status 2 is shared with wrong command lines; only the message on standard output tells the
    // two apart, which is why the output must stay empty in the loop below.
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, missing);
    ran = run({"--download", "--model", "small", "--models-dir", (dir / "models").string()}, empty.path());
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, missing);

    for (auto args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--model"},
                      std::vector<std::string>{"a.wav", "b.wav"}}) {
        ran = run(args, testing_support::stub_site());
        EXPECT_EQ(ran.status, 2) << args[0];
        EXPECT_EQ(ran.out, "") << args[0];
    }
}

TEST_F(WhisperScriptE2E, HubTransferSwitchSetBeforeImport) {
    auto log = dir / "env.txt";
    ScopedEnv record("STUB_ENV_LOG", log.c_str());
    plan(R"({"duration":1})");
    {
        ScopedEnv unset("HF_HUB_DISABLE_XET", nullptr);
        EXPECT_EQ(transcribe().status, 0);
        // With the variable unset the script chooses "1" itself; a value that is already there, as
        // in the second half, is left alone.
        EXPECT_EQ(testing_support::read_text(log), "1");
    }
    ScopedEnv set("HF_HUB_DISABLE_XET", "0");
    EXPECT_EQ(transcribe().status, 0);
    EXPECT_EQ(testing_support::read_text(log), "0");
}

TEST_F(WhisperScriptE2E, DownloadReportsTheLargestBarThinned) {
    // 30 steps 50 ms apart: about 1.5 s of updates, so at most about 6 thinned reports.
    plan(R"({"bars":[{"total":500000000,"steps":30},{"total":2000000,"steps":10}],"step_sleep":0.05})");
    auto started = std::chrono::steady_clock::now();
    auto ran = run({"--download", "--model", "small", "--models-dir", (dir / "models").string()}, testing_support::stub_site());
    // The real time is measured because a slow machine gets more reports through; a fixed count
    // would fail there.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(ran.status, 0);
    auto all = messages(ran.out);
    ASSERT_GE(all.size(), 3u) << ran.out;
    EXPECT_EQ(json::dump(all.back()), R"({"type":"done"})");
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i]["type"], "download");
        // The smaller bar must not show up in the totals, or the reported share would jump between
        // two files.
        EXPECT_EQ(all[i]["total"], 500000000) << "every report carries the largest bar";
    }
    // A step is 500000000 / 30 cut to 16666666 bytes, and 30 of them make 499999980. The last
    // report passes the thinning, so the final count is not lost.
    EXPECT_EQ(all[all.size() - 2]["done"], 499999980) << "the forced last report";
    // The forced report and "done" are not subject to the thinning and are taken off before the
    // comparison.
    auto thinned = static_cast<double>(all.size() - 2);
    // At most one report per 0.3 seconds, plus the one at the start: 1.5 seconds allow 1.5 / 0.3 +
    // 1 = 6.
    EXPECT_LE(thinned, took / 0.3 + 1) << ran.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "models/models--Systran--faster-whisper-small/snapshots/0123abc/model.bin"));

    // A model already complete still ends with one report and "done".
    plan(R"({})");
    // The full repository name finds the model that the short name "small" stored above.
    ran = run({"--download", "--model", "Systran/faster-whisper-small", "--models-dir", (dir / "models").string()},
              testing_support::stub_site());
    EXPECT_EQ(ran.status, 0);
    // No bar ever moved, so both numbers are 0, and a reader of these lines must not divide by the
    // total.
    EXPECT_EQ(ran.out, "{\"type\": \"download\", \"done\": 0, \"total\": 0}\n{\"type\": \"done\"}\n");
}

}  // namespace whisper_script_test
