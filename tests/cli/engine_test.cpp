// `update`, `engine` and `status`: the engine commands called in this process against a
// loopback release feed signed with a test key (stand-in engines hand their work to Debian's
// yt-dlp), and `status` run as a user would.
#include <gtest/gtest.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "cli/cli.hpp"
#include "cli/updates.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "tests/cli/program.hpp"
#include "tests/core/tools/updater_support.hpp"

using namespace updater_test;
using cli_test::Program;

namespace {

// A data folder named by KLIPSO_HOME for the commands called here, and a release feed.
class EngineE2E : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test's body from running. The language is fixed because the
    // expected messages are Chinese, and proxyMode "none" keeps a proxy from the environment out
    // of the loopback traffic.
    void SetUp() override {
        if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
        i18n::set_current(i18n::Lang::ZhCN);
        // As in the program: only errors are logged, and never among the results.
        spdlog::set_level(spdlog::level::err);
        ::setenv("KLIPSO_HOME", home_.path().c_str(), 1);
        write(root() / "media" / "silence.wav", updater::tiny_wav());
        settings(R"({"proxyMode":"none"})");
    }
    // The variable belongs to the whole test process, so it is removed lest later tests find a
    // folder that is gone.
    void TearDown() override { ::unsetenv("KLIPSO_HOME"); }

    [[nodiscard]] fs::path root() const { return feed_root_.path(); }
    [[nodiscard]] config::Paths paths() const { return config::Paths::portable(home_.path()); }
    // The text is the entire settings document, which is why a test that adds a setting repeats
    // proxyMode.
    void settings(const std::string& text) const { write(paths().settings(), text); }

    // A release is three files under the path that GitHub uses for downloads: the program, the
    // list of checksums and the signature. The order is fixed, since the checksum is taken from
    // the written program and the signature covers exactly the bytes of the list.
    void release(const std::string& tag, const std::string& program) {
        auto dir = root() / "yt-dlp" / "yt-dlp" / "releases" / "download" / tag;
        write(dir / "yt-dlp_linux", program);
        // sha256sum prints 64 hex digits and then the path it was given. Only the digits are kept,
        // and the bare file name is added, as the list must name the file as published and not its
        // place in the temporary folder.
        auto sums = testing_support::run({"sha256sum", (dir / "yt-dlp_linux").string()}).out.substr(0, 64) +
                    " *yt-dlp_linux\n";
        write(dir / "SHA2-256SUMS", sums);
        write(dir / "SHA2-256SUMS.sig", key_.sign(sums, key_.primary()));
    }
    void latest(const std::string& tag, int status = 200) const {
        // The outer object tells the server what to answer, and its body is the answer as text, so
        // the inner JSON is dumped twice: {"status":200,"body":"{\"tag_name\":\"2099.01.01\"}"}. A
        // status of 500 makes the check itself fail while the release files stay in place.
        write(root() / "api.json", json::dump({{"status", status}, {"body", json::dump({{"tag_name", tag}})}}));
    }
    [[nodiscard]] updater::Options options() const { return loopback_feed(server_.url(""), key_); }

    struct Ran {
        int status;
        std::string out, err;
    };
    // One command of this process with both streams captured.
    Ran call(int (*command)(klipso::Args, const updater::Options&), std::vector<std::string> args,
             std::optional<updater::Options> o = std::nullopt) {
        // The commands write to this process's own streams, so both are captured around the call.
        // gtest allows one capture per stream at a time, and each must be ended before the next
        // call starts one.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = command(args, o.value_or(options()));
        // Text still in the stdio buffer has to reach the capture before it is read, or it would
        // be missing here and turn up in later output.
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        return {status, out, testing::internal::GetCapturedStderr()};
    }
    [[nodiscard]] fs::path active_program() const {
        // The path is empty when no managed engine is active. The flavor is dereferenced without a
        // check, so the name has to be one that the updater knows.
        auto found = updater::active_engine_as(paths().root, *updater::flavor(std::string_view("desktop")));
        return found ? found->second : fs::path();
    }

    // server_ is built from feed_root_ and must stay below it; destruction in reverse order then
    // ends the server before its folder is removed.
    TempDir home_, feed_root_;
    testing_support::TestServer server_{feed_root_.path()};
    TestKey key_;
};

const std::string OPENING = "正在检查下载引擎（yt-dlp）的新版…\n";

}  // namespace

TEST_F(EngineE2E, UpdateReportsAndInstalls) {
    // A version that failed its self-test before is installed when a user asks.
    write(updater::state_file(paths().root), R"({"bad":["2099.01.01"]})");
    latest("2099.01.01");
    release("2099.01.01", engine_script("2099.01.01"));
    auto as_json = call(klipso::update, {"update", "--json"});
    EXPECT_EQ(as_json.status, 0);
    EXPECT_EQ(as_json.err, "");
    auto report = json::parse(as_json.out);
    // Parsing and dumping again gives the same text, so the report is one compact line with a
    // newline at its end and nothing else around it.
    EXPECT_EQ(as_json.out, json::dump(report) + "\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    // The keys are compared as a list, so their order is part of what is promised, not just their
    // presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "message", "current", "latest", "active", "steps"}));
    EXPECT_EQ(report["result"], "updated") << report;
    EXPECT_EQ(report["active"], "2099.01.01");

    // The version on offer is already active after the first call, so it is --force that has it
    // installed again, and the message says so instead of naming an update.
    auto forced = call(klipso::update, {"update", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "下载引擎已重新安装 2099.01.01\n");
    EXPECT_TRUE(forced.err.starts_with(OPENING + "· ")) << forced.err;

    latest("2099.01.01", 500);
    auto refused = call(klipso::update, {"update"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.starts_with("检查更新失败：")) << refused.out;
    // Two line ends mean the opening line and one step: the run stops at the failed check and goes
    // on to no download.
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 2) << refused.err;
    auto refused_json = json::parse(call(klipso::update, {"update", "--json"}).out);
    EXPECT_EQ(refused_json["result"], "failed");
}

TEST_F(EngineE2E, UpdateLeavesAChosenProgramAlone) {
    settings(R"({"proxyMode":"none","ytdlpPath":"/usr/bin/yt-dlp"})");
    // A version newer than the chosen program is on offer, so leaving it alone is a decision and
    // not a lack of updates.
    latest("2099.01.01");
    auto ran = call(klipso::update, {"update"});
    EXPECT_EQ(ran.status, 0);
    // Nothing follows the opening line, so no step was taken; the JSON form says the same with an
    // empty list of steps and a null current version.
    EXPECT_EQ(ran.err, OPENING);
    EXPECT_EQ(ran.out, "设置里指定了 yt-dlp 的路径，不自动更新\n");
    auto as_json = json::parse(call(klipso::update, {"update", "--json"}).out);
    EXPECT_EQ(as_json["current"], nullptr);
    EXPECT_EQ(as_json["steps"], json::Value::array());
}

TEST_F(EngineE2E, HealthCheckAndTheStatusLines) {
    // No managed engine: nothing to check, and the state file is not made.
    auto plain = call(klipso::engine, {"engine", "--health"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "体检完成，不用退回\n");
    EXPECT_FALSE(fs::exists(updater::state_file(paths().root)));
    // With no managed engine the program shown is the one installed on the system, and the line
    // about a result is absent because no update check has run yet.
    EXPECT_TRUE(plain.out.starts_with("yt-dlp 2023.")) << plain.out;
    EXPECT_NE(plain.out.find("\n上次检查：还没检查过\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("结果："), std::string::npos);

    // Two updates in a row are needed here: the first gives an active engine, and the second moves
    // it to "previous", which the rollback further down depends on.
    latest("2099.01.01");
    release("2099.01.01", engine_script("2099.01.01"));
    ASSERT_EQ(call(klipso::update, {"update"}).status, 0);
    latest("2099.02.01");
    release("2099.02.01", engine_script("2099.02.01"));
    // The check runs in English; what it came to is shown later in the language of that moment.
    i18n::set_current(i18n::Lang::En);
    ASSERT_EQ(call(klipso::update, {"update"}).status, 0);
    i18n::set_current(i18n::Lang::ZhCN);
    auto shown = call(klipso::engine, {"engine"});
    EXPECT_NE(shown.out.find("\n结果：下载引擎已从 2099.01.01 更新到 2099.02.01\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("（managed）"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("正在用的自动更新版本：2099.02.01  上一个：2099.01.01\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\n结果："), std::string::npos) << shown.out;

    // The test video cannot be read by either engine: the network is doubted, nothing moves.
    auto offline = options();
    // Only this copy of the options gets a test page that answers 404. Since the older engine
    // fails on it as well, the failure says nothing against the active one: it stays in place and
    // no fault is counted.
    offline.test_page = server_.url("/status/404/gone.wav");
    auto doubted = call(klipso::engine, {"engine", "--health", "--json"}, offline);
    EXPECT_EQ(doubted.err, "体检完成，不用退回\n");
    auto state = json::parse(doubted.out);
    EXPECT_EQ(state["active"], "2099.02.01");
    EXPECT_NE(json::dump(state["log"][0]).find("多半是网络问题"), std::string::npos) << state["log"];
    EXPECT_EQ(updater::load(paths().root).faults, 0u);

    // The active engine breaks while the previous one still works: back to the previous.
    program(active_program(), "#!/bin/sh\n[ \"$1\" = --version ] && { echo 2099.02.01; exit 0; }\nexit 1\n");
    // The script just written still answers --version with 2099.02.01 but fails at any other work,
    // so asking for the version alone would not expose it. This call uses the ordinary options,
    // whose test page can be read, so the previous engine passes where the active one fails.
    auto rolled = call(klipso::engine, {"engine", "--health"});
    // A rollback counts as a completed health check, so the status is 0 and the news is given on
    // standard error.
    EXPECT_EQ(rolled.status, 0);
    EXPECT_EQ(rolled.err, "正在用的新版有问题，已经退回上一个版本\n");
    EXPECT_EQ(updater::load(paths().root).active, "2099.01.01");
}

// A 10 GB sparse settings.json is refused from its size: the status comes at once on the
// defaults, and the file is left for the desktop application to keep aside.
TEST(CliStatusE2E, AHugeSettingsFileIsNotRead) {
    TempDir home;
    const auto settings = config::Paths::portable(home.path()).settings();
    // The file is created empty and then extended, so it has the length without using the disk
    // space. The ull suffix matters: 10 << 30 is 10737418240, too large for a 32-bit int.
    write(settings, "");
    fs::resize_file(settings, 10ull << 30);
    const auto started = std::chrono::steady_clock::now();
    // timeout kills a program that is still busy after 30 seconds, so a slow run ends as a failed
    // status and not as a hanging test. The check of 10 seconds below is the actual limit.
    Program ran({"/usr/bin/timeout", "-s", "KILL", "30", cli_test::klipso_bin(), "status"},
                {{"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                 {"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}});
    ASSERT_EQ(ran.wait(), 0) << ran.err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(ran.out().starts_with("桌面端：没有运行\n")) << ran.out();
    // An unchanged size shows that status neither cut the file short nor replaced it with
    // defaults.
    EXPECT_EQ(fs::file_size(settings), 10ull << 30);
}

// A release host that cannot be reached (here: the proxy refuses every connection) is said so
// in the chosen language, with no transport text of the HTTP library inside the sentence.
TEST(CliUpdateE2E, AnUnreachableReleaseHostIsSaidInTheChosenLanguage) {
    // The expected text may be part of a longer message, as in the German row, because it is
    // searched for and not compared as a whole.
    const std::pair<const char*, std::string> cases[] = {
        {"zh-CN", "检查更新失败：连不上发布新版的网站 github.com，检查网络和代理设置后再试"},
        {"en", "Update check failed: Couldn't reach github.com, where new versions are published. Check your network and "
               "proxy settings, then try again"},
        {"de", "github.com, wo neue Versionen erscheinen, ist nicht erreichbar."},
    };
    for (const auto& [lang, said] : cases) {
        TempDir home;
        // Each language starts with an empty data folder, so nothing from an earlier round can
        // answer for the check. Both lower-case proxy variables name the refusing address; the
        // other spellings and the exceptions list carry no value, so the machine's own settings
        // can't open another way out.
        Program ran({cli_test::klipso_bin(), "update"},
                    {{"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", lang}, {"KLIPSO_LOG", std::nullopt},
                     {"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"}, {"all_proxy", std::nullopt},
                     {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                     {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt}});
        EXPECT_EQ(ran.wait(), 1) << lang;
        // Both streams are joined, so the raw transport text is ruled out wherever it might be
        // printed.
        const auto all = ran.out() + ran.err();
        EXPECT_NE(all.find(said), std::string::npos) << all;
        for (const char* raw : {"error sending request", "Couldn't connect", "api.github.com/repos"})
            EXPECT_EQ(all.find(raw), std::string::npos) << lang << ": " << all;
    }
}

TEST(CliStatusE2E, LinesInTheirOrder) {
    TempDir home, tools;
    program(tools / "ffmpeg", "#!/bin/sh\nprintf 'ffmpeg version 9.9\\r\\nbuilt with gcc\\n'\n");
    // Nothing is created under the name given for aria2, so its row reads "not found", while the
    // ffmpeg row has a program at a known path to ask.
    write(config::Paths::portable(home.path()).settings(),
          R"({"mcpOn":true,"adv":false,"autoUpdate":true,"ffmpegPath":")" + (tools / "ffmpeg").string() +
              R"(","aria2Path":")" + (tools / "none").string() + R"("})");
    Program ran({cli_test::klipso_bin(), "status", "ignored"},
                {{"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                 {"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt}});
    ASSERT_EQ(ran.wait(), 0) << ran.err();
    const auto out = ran.out();
    auto lines = text::lines(out);
    // ASSERT, because the checks below index up to lines[9]. Rows that depend on what the machine
    // has installed are compared only by their start; tool names fill a column nine characters
    // wide, so "deno" is followed by five spaces.
    ASSERT_EQ(lines.size(), 10u) << ran.out();
    EXPECT_EQ(lines[0], "桌面端：没有运行");
    EXPECT_EQ(lines[1], "数据目录：" + config::Paths::portable(home.path()).root.string());
    EXPECT_EQ(lines[2], "AI 助手访问：开  高级模式：关  自动更新下载引擎：开");
    EXPECT_TRUE(lines[3].starts_with("yt-dlp   ")) << lines[3];
    EXPECT_EQ(lines[4], "ffmpeg   ffmpeg version 9.9");
    EXPECT_EQ(lines[5], "aria2c   未找到");
    EXPECT_TRUE(lines[6].starts_with("deno     ")) << lines[6];
    EXPECT_EQ(lines[7], "yt-dlp 来自：system");
    EXPECT_TRUE(lines[8].starts_with("JS 运行时：")) << lines[8];
    // The settings name no proxy, so the one from the environment is used and marked as coming
    // from the system.
    EXPECT_EQ(lines[9], "代理：http://127.0.0.1:9（system）");
    EXPECT_EQ(ran.out().find("ffprobe"), std::string::npos);
    EXPECT_EQ(ran.out().find("python"), std::string::npos);
}
