// The speech set-up's rules: pip's version and progress lines, failure texts, size texts, the
// remaining-time estimate, the models folder, the package stage's progress over several
// files, the script file, and model downloads against a stand-in interpreter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace whisper_setup_test {

using namespace std::chrono_literals;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::TempDir;
using testing_support::write_text;


// The version is the number after "pip", and the answer turns true at 24.1. Extra spaces and a
// plus sign before the number are accepted, while text without a readable number, such as "pip
// x.y", gives false.
TEST(WhisperSetup, PipHasRaw) {
    struct Case {
        std::string_view text;
        bool raw;
    } cases[] = {
        {"pip 24.0 from /v/lib/python3.11/site-packages/pip (python 3.11)", false},
        {"pip 24.1 from /x (python 3.12)", true},
        {"pip 25.0.1 from /x (python 3.13)", true},
        {"pip  +24.2", true},
        {"pip 23.0.1 from /x", false},
        {"", false},
        {"pip", false},
        {"pip x.y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(whisper_setup::pip_has_raw(c.text), c.raw) << c.text;
}

// A line counts only if its first word is exactly "Progress" and a number stands on each side of
// "of"; the pair is then done and total. Blanks around it and a CRLF ending are ignored, and
// anything else yields nullopt.
TEST(WhisperSetup, ParsePipProgress) {
    using P = std::optional<std::pair<double, double>>;
    struct Case {
        std::string_view line;
        P want;
    } cases[] = {
        {"Progress 1024 of 4096", P({1024, 4096})},
        {"  Progress 0 of 12.5\r\n", P({0, 12.5})},
        {"Progress", std::nullopt},
        {"Progress 1", std::nullopt},
        {"Progress 10 from 20", std::nullopt},
        {"Progress x of 20", std::nullopt},
        {"Progressive 1 of 2", std::nullopt},
        {"Collecting faster-whisper", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(whisper_setup::parse_pip_progress(c.line), c.want) << c.line;
}

// The reason shown is the last useful line of the error output, trimmed. Warnings and the source
// line below them are no reason, so the second row falls back to the exit code. With neither a
// reason nor a code, only the bare sentence is left.
TEST(WhisperSetup, WhisperFailure) {
    LangGuard zh(i18n::Lang::ZhCN);
    struct Case {
        std::optional<int> code;
        std::string_view err;
        std::string_view want;
    } cases[] = {
        {1, "Traceback (most recent call last):\n  ...\nRuntimeError: CUDA failed  \n\n", "语音识别没有完成：RuntimeError: CUDA failed"},
        {1, "UserWarning: slow\n  warnings.warn(x)\nFutureWarning: y\n", "语音识别没有完成（退出码 1）"},
        {std::nullopt, "  \n", "语音识别没有完成"},
        {std::nullopt, "", "语音识别没有完成"},
    };
    for (const auto& c : cases) EXPECT_EQ(whisper_setup::whisper_failure(c.code, c.err), c.want) << c.err;
}

TEST(WhisperSetup, MbAndEstimates) {
    LangGuard zh(i18n::Lang::ZhCN);
    // The unit is picked from the byte count before rounding: 999,999,999 is still under a
    // billion, so it reads 1000 MB and not 1.0 GB.
    EXPECT_EQ(whisper_setup::mb(999'999'999), "1000 MB");
    EXPECT_EQ(whisper_setup::mb(1'000'000'000), "1.0 GB");
    EXPECT_EQ(whisper_setup::mb(484'000'000), "484 MB");
    EXPECT_EQ(whisper_setup::mb(0), "0 MB");
    {
        // The decimal sign follows the current language: 1.53 billion bytes round to one decimal
        // and take a German comma.
        LangGuard de(i18n::Lang::De);
        EXPECT_EQ(whisper_setup::mb(1'530'000'000), "1,5 GB");
    }
    struct Case {
        std::string_view name;
        double bytes;
    } cases[] = {{"tiny", 78e6}, {"base", 145e6}, {"small", 484e6}, {"medium", 1530e6}, {"large-v3", 3100e6}, {"Small", 3100e6}};
    // Names match by exact case: "Small" is not "small" and gets the same 3100 MB as large-v3.
    for (const auto& c : cases) EXPECT_EQ(whisper_setup::model_estimate(c.name), c.bytes) << c.name;
}

TEST(WhisperSetup, EtaFromTheLastTenSeconds) {
    auto t0 = std::chrono::steady_clock::time_point{};
    auto now = t0;
    // The clock is passed in and reads this variable by reference, so assigning to it moves time
    // without any sleeping.
    whisper_setup::Eta slow([&] { return now; });
    EXPECT_EQ(slow.push(0, 1e6), std::nullopt) << "the first sample gives nothing";
    // The samples span 20 s, long enough for an estimate, so the low speed alone is what withholds
    // it.
    for (int s = 1; s <= 20; ++s) {
        now = t0 + std::chrono::seconds(s);
        EXPECT_EQ(slow.push(10'000.0 * s, 1e6), std::nullopt) << "10 kB/s is below the floor";
    }

    now = t0;
    whisper_setup::Eta steady([&] { return now; });
    EXPECT_EQ(steady.push(0, 10e6), std::nullopt);
    now = t0 + 2s;
    EXPECT_EQ(steady.push(2e6, 10e6), std::nullopt) << "under 3 s of samples";
    now = t0 + 5s;
    // 5 MB in 5 s is 1 MB/s, and the 5 MB still to come take 5 s.
    EXPECT_EQ(steady.push(5e6, 10e6), std::optional<std::uint64_t>(5));
    // Old samples fall out: a burst long ago no longer counts once 10 s have passed.
    for (int s = 6; s <= 30; ++s) {
        now = t0 + std::chrono::seconds(s);
        (void)steady.push(5e6 + (s - 5) * 100'000.0, 20e6);
    }
    now = t0 + 31s;
    auto left = steady.push(5e6 + 26 * 100'000.0, 20e6);
    ASSERT_TRUE(left);
    // 7.6 MB are done after 31 s, so 12.4 MB at 100 kB/s need 124 s. An average over the whole run
    // would be about 245 kB/s and give some 51 s, far outside the tolerance of 2.
    EXPECT_NEAR(static_cast<double>(*left), (20e6 - 7.6e6) / 100'000.0, 2);
}

TEST(WhisperSetup, ModelsFolderListing) {
    TempDir dir;
    auto models = dir / "models";
    EXPECT_TRUE(whisper_setup::models(models).empty()) << "no folder";
    testing_support::put_model(models, "small");
    testing_support::put_model(models, "base");
    testing_support::put_model(models, "large-v3");
    testing_support::put_model(models, "");  // the bare prefix
    std::filesystem::create_directories(models / "models--Systran--faster-whisper-tiny");  // no snapshots
    std::filesystem::create_directories(models / "models--Systran--faster-whisper-medium/snapshots/r1");  // no model.bin
    write_text(models / "models--Other--faster-whisper-huge/snapshots/r/model.bin", "x");
    write_text(models / "models--Systran--faster-whisper-file", "not a folder");
    // The result is sorted, whatever order the folders were made in. A folder whose name ends at
    // the prefix is listed as an empty name, which sorts first.
    EXPECT_EQ(whisper_setup::models(models), (std::vector<std::string>{"", "base", "large-v3", "small"}));
    EXPECT_TRUE(whisper_setup::model_ready(models, "small"));
    EXPECT_FALSE(whisper_setup::model_ready(models, "medium"));
    EXPECT_FALSE(whisper_setup::model_ready(models, "Small"));
}

// A recorded pip run over three files: every report keeps done rising, shows a total of at
// least the components estimate and a fraction of at most 0.99.
TEST(WhisperSetup, PackageProgressOverSeveralFiles) {
    LangGuard zh(i18n::Lang::ZhCN);
    std::vector<std::string> lines{"Collecting faster-whisper", "Downloading faster_whisper-1.2.1-py3-none-any.whl"};
    for (double d : {0.0, 400e3, 1.1e6}) lines.push_back("Progress " + std::to_string(static_cast<long>(d)) + " of 1100000");
    lines.push_back("Downloading ctranslate2-4.5.0.whl (38.6 MB)");
    for (double d : {0.0, 10e6, 38e6, 38.6e6}) lines.push_back("Progress " + std::to_string(static_cast<long>(d)) + " of 38600000");
    // The third file is as large as the second: a restart of the count marks it.
    for (double d : {5e6, 38.6e6}) lines.push_back("Progress " + std::to_string(static_cast<long>(d)) + " of 38600000");
    lines.push_back("Installing collected packages: tqdm, av, ctranslate2, faster-whisper");

    // The model name matters because its estimated size, 145 MB for base, is part of the whole
    // that the fraction is measured against.
    whisper_setup::PipProgress progress("base");
    std::vector<std::pair<double, std::string>> reports;
    for (const auto& line : lines)
        progress.line(line, [&](double f, std::optional<tasks::Note> note) { reports.emplace_back(f, note ? note->text : ""); });

    // Nine "Progress" lines and the "Installing" line make ten reports; the "Collecting" and
    // "Downloading" lines produce none.
    ASSERT_EQ(reports.size(), 10u);
    double last_done = -1;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        const auto& [fraction, note] = reports[i];
        EXPECT_LE(fraction, 0.99);
        ASSERT_TRUE(note.starts_with("下载组件（1/2）· ")) << note;
        // The offset counts bytes: the middle dot takes two in UTF-8 and the space one. std::stod
        // then stops at the blank before "MB".
        auto done = std::stod(note.substr(note.find("· ") + 3));
        EXPECT_GE(done, last_done) << note;
        last_done = done;
        auto total = std::stod(note.substr(note.find("约 ") + 4));
        EXPECT_GE(total, 60) << note;
    }
    EXPECT_EQ(reports.back().second, "安装组件（1/2）");
    // 78.3 MB of 223.3 MB is about 0.35, because the model's 145 MB are still to come.
    EXPECT_NEAR(reports.back().first, 78.3e6 / (78.3e6 + 145e6), 1e-9) << "the total estimate grew with the bytes";
    // Each file adds its full size, so the restart of the third count does not lose the second
    // file's 38.6 MB.
    EXPECT_EQ(progress.base(), 1.1e6 + 38.6e6 + 38.6e6);
    EXPECT_EQ(reports[8].second, "下载组件（1/2）· 78 MB / 约 78 MB") << "the total follows a larger done";
}

TEST(WhisperSetup, ScriptFileKeptWhenEqualRewrittenWhenNot) {
    TempDir dir;
    auto path = whisper_setup::ensure_script(dir.path());
    EXPECT_EQ(testing_support::read_text(path), whisper_setup::script_text());
    EXPECT_TRUE(whisper_setup::script_text().starts_with("#!/usr/bin/env python3\n"));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    (void)whisper_setup::ensure_script(dir.path());
    struct stat same {};
    ASSERT_EQ(::stat(path.c_str(), &same), 0);
    // Replacing the file would put a new inode under the name, so the same number shows that no
    // replacement took place.
    EXPECT_EQ(same.st_ino, before.st_ino) << "an identical file is left alone";

    write_text(path, "print('changed')\n");
    (void)whisper_setup::ensure_script(dir.path());
    EXPECT_EQ(testing_support::read_text(path), whisper_setup::script_text());
}

// Model downloads against a stand-in interpreter that prints what the script would.
class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir / "data"); }
    tools::Toolbox box(const std::string& out, const std::string& err = {}, int status = 0) {
        tools::Toolbox toolbox;
        toolbox.overrides = {{"python3", testing_support::fake_python(dir / "py", out, err, status)}};
        return toolbox;
    }
    TempDir dir;
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(ModelDownload, ProgressTable) {
    // A run starts with 0 of the model's estimate. A reported total of 0 or 100 leaves that
    // estimate standing, while 300 MB replaces the 484 MB. If done passes the total, the total is
    // raised to it: 90 MB of 80 MB becomes 90 of 90. Lines that are no JSON object or have no
    // usable type are skipped, and a last line without a newline is still read.
    struct Case {
        std::string model;
        std::string lines;
        std::vector<std::pair<double, double>> want;
    } cases[] = {
        {"small", "", {{0, 484e6}}},
        {"small", R"({"type":"download","done":0,"total":0})" "\n" R"({"type":"download","done":5,"total":100})",
         {{0, 484e6}, {0, 484e6}, {5, 484e6}}},
        {"small", R"({"type":"download","done":100,"total":300000000})" "\n", {{0, 484e6}, {100, 300e6}}},
        {"tiny", R"({"type":"download","done":90000000,"total":80000000})", {{0, 78e6}, {90e6, 90e6}}},
        {"large-v3", "noise\n[1,2]\n{\"type\":7}\n" R"({"type":"download","done":1.5e3})" "\n{\"type\":\"done\"}",
         {{0, 3.1e9}, {1500, 3.1e9}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<double, double>> got;
        whisper_setup::download_model(box(c.lines), dir.path() / "data", c.model,
                                      [&](double d, double t) { got.emplace_back(d, t); });
        EXPECT_EQ(got, c.want) << c.lines;
    }
    EXPECT_EQ(testing_support::read_text(dir / "data" / "klipso_whisper.py"), whisper_setup::script_text());
}

TEST_F(ModelDownload, Failures) {
    // An error line from the script counts even with status 0, as "disk full" shows. Connection
    // troubles, in upper or lower case, become the advice to try later. Without an error line the
    // last non-empty line of the error output is used, and with no output the message ends after
    // the colon. Missing components are recognised by the error code or by ModuleNotFoundError.
    struct Case {
        std::string out, err;
        int status;
        std::string want;
    } cases[] = {
        {R"j({"type":"error","message":"HTTPSConnectionPool: Max retries exceeded (Caused by NewConnectionError)"})j", "", 1,
         "下载识别模型失败：连不上模型网站（huggingface.co），过一会儿再试；第一次识别时也会自己再下载"},
        {R"({"type":"error","message":"Read CONNECTION reset"})", "", 1,
         "下载识别模型失败：连不上模型网站（huggingface.co），过一会儿再试；第一次识别时也会自己再下载"},
        {"", "", -9, "下载识别模型失败："},
        {R"({"type":"error","message":"disk full"})", "", 0, "下载识别模型失败：disk full"},
        {"", "Traceback\nOSError: no space left  \n\n", 1, "下载识别模型失败：OSError: no space left"},
        // The speech components are missing: no download was tried, so none failed.
        {R"({"type":"error","code":"MISSING_FASTER_WHISPER","message":"没有安装语音识别组件"})", "", 2,
         "还没有装好语音识别组件：先在设置的「语音转文字」里点「安装」"},
        {"", "Traceback\nModuleNotFoundError: No module named 'huggingface_hub'\n", 1,
         "还没有装好语音识别组件：先在设置的「语音转文字」里点「安装」"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { whisper_setup::download_model(box(c.out, c.err, c.status), dir.path() / "data", "small", {}); }),
                  c.want)
            << c.out << c.err;
}

TEST_F(ModelDownload, FetchWritesTheModelOnlyAfterSuccess) {
    std::vector<json::Value> patches;
    // Records each settings change instead of saving it, so the test can tell whether the model
    // name would be stored, and which one.
    auto patch = [&](const json::Value& p) {
        patches.push_back(p);
        return tools::Toolbox{};
    };
    std::vector<std::pair<double, std::string>> reports;
    auto report = [&](double f, std::optional<tasks::Note> n) { reports.emplace_back(f, n ? n->text : ""); };

    auto failing = box(R"({"type":"error","message":"boom"})", "", 1);
    EXPECT_EQ(error_text([&] { whisper_setup::fetch_model(failing, dir.path() / "data", "base", report, patch); }),
              "下载识别模型失败：boom");
    EXPECT_TRUE(patches.empty());

    reports.clear();
    auto ok = box(R"({"type":"download","done":290000000,"total":145000000})" "\n" R"({"type":"done"})");
    whisper_setup::fetch_model(ok, dir.path() / "data", "base", report, patch);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(json::dump(patches[0]), R"({"whisperModel":"base"})");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], (std::pair<double, std::string>{0, "下载模型 · 0 MB / 145 MB"}));
    // 290 MB exceed the announced 145 MB, so the total grows to 290 and the fraction would be 1;
    // it is held at 0.99 until the download has ended.
    EXPECT_EQ(reports[1], (std::pair<double, std::string>{0.99, "下载模型 · 290 MB / 290 MB"}));
    EXPECT_EQ(reports[2], (std::pair<double, std::string>{1.0, "识别模型下载好了"}));
}

}  // namespace whisper_setup_test
