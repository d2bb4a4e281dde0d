// The built program as a user runs it: exit statuses and streams, usage errors, the browsers'
// registration, probe.
#include <gtest/gtest.h>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/api/native_host.hpp"
#include "core/base/i18n.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using cli_test::Program;
using testing_support::TempDir;

namespace {

// A two-second MP4, made once per build.
std::filesystem::path clip() {
    auto dir = testing_support::shared_fixture("cli-clip", [](const std::filesystem::path& into) {
        auto rc = testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc=duration=2:size=160x120:rate=25", "-f", "lavfi", "-i",
                                              "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                              "aac", "-shortest", (into / "clip.mp4").string()});
        if (rc != 0) throw std::runtime_error("ffmpeg could not make the clip");
    });
    return dir / "clip.mp4";
}

// Gives a test its own data folder and the environment for the klipso processes it starts.
// KLIPSO_LANG is pinned because the tests compare the program's Chinese messages word for word.
// Tests may change env between runs: run() hands over the map as it stands at that call.
struct Home {
    TempDir dir;
    std::map<std::string, std::optional<std::string>> env{{"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                                                          {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                                          {"all_proxy", std::nullopt}};
    Home() { env["KLIPSO_HOME"] = dir.path().string(); }
    // Built from dir, not from env: after a test points KLIPSO_HOME elsewhere, these paths no
    // longer describe the folder the program uses.
    [[nodiscard]] config::Paths paths() const { return config::Paths::portable(dir.path()); }
    // Runs klipso to its end.
    std::unique_ptr<Program> run(std::vector<std::string> args) const {
        // The binary goes in front as the program name, so an empty list runs klipso with no
        // arguments at all.
        args.insert(args.begin(), cli_test::klipso_bin());
        auto program = std::make_unique<Program>(std::move(args), env);
        // Waiting here means the output is complete when a test reads it. Tests call wait() again
        // for the exit status, so a repeated wait() has to return the same status.
        program->wait();
        return program;
    }
};

// Splits at newlines and drops them. A final newline adds no empty element, but blank lines inside
// the text count: "a\n\nb\n" gives "a", "", "b", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        auto nl = text.find('\n', from);
        // A last line without a newline ends at the end of the text; from then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

}  // namespace

TEST(CliProgramE2E, ExitStatusesAndStreams) {
    Home home;
    const std::string usage_head = "Klipso 0.5.0\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts;
        std::string err;
    };
    // The first argument alone decides: "help" followed by "__ctrl-c" prints the usage, the
    // reverse order exits with 1 and prints nothing. "HELP" shows that command names are
    // case-sensitive, and an unknown command is status 2 with its message on stderr only.
    const Case cases[] = {
        {{}, 0, usage_head, ""},
        {{"help"}, 0, usage_head, ""},
        {{"-h"}, 0, usage_head, ""},
        {{"--help"}, 0, usage_head, ""},
        {{"help", "__ctrl-c"}, 0, usage_head, ""},
        {{"HELP"}, 2, "", "不认识的命令「HELP」，运行 klipso help 看用法\n"},
        {{"chrome-extension:/abc"}, 2, "", "不认识的命令「chrome-extension:/abc」，运行 klipso help 看用法\n"},
        {{"__ctrl-c"}, 1, "", ""},
        {{"__ctrl-c", "help"}, 1, "", ""},
    };
    for (const auto& c : cases) {
        auto ran = home.run(c.args);
        auto label = c.args.empty() ? std::string("(none)") : c.args[0];
        EXPECT_EQ(ran->wait(), c.status) << label;
        EXPECT_TRUE(ran->out().starts_with(c.out_starts)) << label << ": " << ran->out();
        // starts_with("") is true of any text, so the cases that must print nothing need this
        // separate comparison.
        if (c.out_starts.empty()) {
            EXPECT_EQ(ran->out(), "") << label;
        }
        EXPECT_EQ(ran->err(), c.err) << label;
    }
    auto usage = home.run({"help"})->out();
    EXPECT_TRUE(usage.ends_with("退出码：0 成功，1 失败，2 用法不对，3 要选条目（播放列表、多视频帖子）\n")) << usage;
    // Blank lines are counted too, so adding or removing any line of the usage text means changing
    // this number.
    EXPECT_EQ(lines(usage).size(), 18u);
}

// The updater's signature checker and unpacker, with the crypto library under the former, are
// loaded when an update needs them, not by every start of the program.
TEST(CliProgramE2E, StartsWithoutTheLibrariesItOpensOnFirstUse) {
    Home home;
    // Makes the glibc loader write its library searches and initialisations to stderr, which is
    // where err() picks them up. It stays set for the probe runs below as well.
    home.env["LD_DEBUG"] = "libs";
    auto ran = home.run({"help"});
    ASSERT_EQ(ran->wait(), 0);
    // Without this check the searches below would pass on an empty trace, having proved nothing.
    ASSERT_NE(ran->err().find("calling init:"), std::string::npos) << "the loader told nothing";
    for (const char* library : {"librnp", "libarchive", "libbotan", "libgio", "libglib"})
        EXPECT_EQ(ran->err().find(library), std::string::npos) << library;

    // A command that goes to the network reads the desktop's proxy settings through GIO only
    // where they can hold something: here, once the user has a dconf database.
    home.env["HOME"] = home.dir.path().string();
    // With HOME and the XDG folders inside the temporary folder, the dconf database of whoever
    // runs the tests cannot be found, so the first probe starts without one.
    home.env["XDG_CONFIG_HOME"] = (home.dir.path() / "config").string();
    home.env["XDG_DATA_HOME"] = (home.dir.path() / "data").string();
    // These could steer the settings lookup or the use of a proxy from outside, which would blur
    // what the two probes compare.
    for (const char* name : {"GSETTINGS_BACKEND", "DCONF_PROFILE", "GSETTINGS_SCHEMA_DIR", "no_proxy"})
        home.env[name] = std::nullopt;
    // The probe is expected to fail, so only a nonzero status is asked for; what matters is which
    // libraries the loader names on the way.
    const std::vector<std::string> probe{"probe", "http://127.0.0.1:9/clip.mp4"};
    ran = home.run(probe);
    EXPECT_NE(ran->wait(), 0);
    EXPECT_EQ(ran->err().find("libgio"), std::string::npos);
    // This file is the only thing that differs between the two probes, so libgio in the second
    // trace is due to it. Its content plays no part: an empty file is enough.
    testing_support::write_text(home.dir.path() / "config" / "dconf" / "user", "");
    ran = home.run(probe);
    EXPECT_NE(ran->wait(), 0);
    EXPECT_NE(ran->err().find("libgio"), std::string::npos) << "the desktop's settings were not read";
}

TEST(CliProgramE2E, UnmakeableDataFolderIsAFailureNotWrongUsage) {
    Home home;
    testing_support::write_text(home.dir / "file", "x");
    // "file" is a regular file, so no folder can be created below it. Unlike a folder closed by
    // permissions, this also fails when the tests run as root.
    home.env["KLIPSO_HOME"] = (home.dir / "file" / "below").string();
    // Should the registration get past the data folder, it writes into the test's own home.
    home.env["HOME"] = (home.dir / "user").string();
    home.env["XDG_CONFIG_HOME"] = (home.dir / "config").string();
    for (auto args : {std::vector<std::string>{"mcp"}, std::vector<std::string>{"mcp", "--local"},
                      std::vector<std::string>{"install-native-host"}}) {
        auto ran = home.run(args);
        EXPECT_EQ(ran->wait(), 1) << args.size();
        EXPECT_EQ(ran->out(), "");
        // Exactly one line: the message must not be followed by a usage text or a second report of
        // the same failure.
        EXPECT_EQ(lines(ran->err()).size(), 1u) << ran->err();
        // In the catalogue's words, not the system's English ones.
        EXPECT_NE(ran->err().find("路径上有一个文件，占了文件夹的位置"), std::string::npos) << ran->err();
        EXPECT_EQ(ran->err().find("filesystem error"), std::string::npos) << ran->err();
    }
}

// Every browser of the table is registered, installed or not, and each written file is named
// on its own line; an identifier given names the extension, "--extension-id" last the built-in one.
TEST(CliProgramE2E, InstallNativeHostRegistersEveryBrowser) {
    Home home;
    const auto user = home.dir / "user";
    const auto config = home.dir / "config";
    home.env["HOME"] = user.string();
    home.env["XDG_CONFIG_HOME"] = config.string();
    // home.env reaches only the child processes. native_host::status() below runs in this process,
    // so the variable has to be set here too for both to look in the same config folder.
    testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    std::filesystem::create_directories(user);
    testing_support::write_text(config / "google-chrome" / "Local State", "{}");  // Chrome is installed
    const auto data = home.paths().root;
    const auto wrapper = data / "klipso-native-host";
    // The order counts as well as the names, because the program's output is compared with the
    // whole list. A browser added to the program's table needs its folder here at the same
    // position.
    const char* folders[] = {"google-chrome", "google-chrome-beta", "google-chrome-unstable",
                             "google-chrome-canary", "google-chrome-for-testing", "chromium",
                             "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",
                             "microsoft-edge-canary", "BraveSoftware/Brave-Browser", "vivaldi",
                             "opera", "opera-gx", "arc", "aside"};
    // The wrapper script is reported first, then the 16 manifests, which makes 17 lines.
    std::vector<std::string> expected{"已写入 " + wrapper.string()};
    for (const char* folder : folders)
        expected.push_back("已写入 " + (config / folder / "NativeMessagingHosts" / "app.klipso.bridge.json").string());

    // The wrapper holds the program's resolved path, so symbolic links in the path of the test
    // binary have to be resolved before comparing.
    const std::string exe = std::filesystem::canonical(cli_test::klipso_bin()).string();
    // 32 letters from a to p, the form of a Chrome extension identifier.
    const std::string own_id = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::vector<std::string> args;
        std::string id;
    };
    // Both cases use the same home, so the second run finds the first one's manifests and must
    // replace the identifier in them with the built-in one.
    const Case cases[] = {
        {{"install-native-host", "--extension-id", own_id}, own_id},
        {{"install-native-host", "--extension-id"}, std::string(native_host::DEFAULT_EXTENSION_ID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        auto ran = home.run(c.args);
        ASSERT_EQ(ran->wait(), 0) << ran->err();
        EXPECT_EQ(ran->err(), "");
        EXPECT_EQ(lines(ran->out()), expected);
        EXPECT_EQ(testing_support::read_text(wrapper), "#!/bin/sh\nexec \"" + exe + "\" native-host \"$@\"\n");
        // Starts at 1 because entry 0 is the wrapper, which is a shell script and not JSON.
        for (std::size_t i = 1; i < expected.size(); ++i) {
            // The path is everything after the first space of the line, so a path that itself
            // contains spaces stays whole.
            auto manifest = json::parse(testing_support::read_text(expected[i].substr(expected[i].find(' ') + 1)));
            EXPECT_EQ(manifest["path"], wrapper.string()) << expected[i];
            EXPECT_EQ(manifest["allowed_origins"], json::Value::array({"chrome-extension://" + c.id + "/"}))
                << expected[i];
        }
        // What the desktop application's check of the registration then sees.
        native_host::Install install(exe, data);
        // Home and identifier must match what the child process was given; otherwise the check
        // would look for a different registration from the one just written.
        install.home = user;
        install.extension_id = c.id;
        install.apps.clear();  // this machine's own browsers do not count
        auto state = native_host::status(install);
        EXPECT_TRUE(state.ok);
        for (const auto& b : state.browsers) {
            EXPECT_TRUE(b.registered) << b.id;
            // Only google-chrome was given a "Local State" file above, so only "chrome" counts as
            // installed. The others are registered all the same, and the state as a whole is still
            // ok.
            EXPECT_EQ(b.installed, b.id == "chrome") << b.id;
        }
    }
}

TEST(CliProgram, ErrorsReachTheEntryAsOneLineOfTheirChain) {
    std::exception_ptr error;
    try {
        // Each std::throw_with_nested has to run inside a catch block, since it attaches the
        // exception being handled at that moment. That is why the tries are nested, building the
        // chain from the inside outwards.
        try {
            try {
                throw errors::Error("最里面");
            } catch (...) {
                std::throw_with_nested(errors::Context("中间"));
            }
        } catch (...) {
            std::throw_with_nested(errors::Context("外面"));
        }
    } catch (...) {
        // The exception_ptr keeps the exception alive after the handler ends, so chain_text can
        // walk it outside. It prints the outermost text first.
        error = std::current_exception();
    }
    EXPECT_EQ(klipso::chain_text(error), "外面: 中间: 最里面");
}

TEST(CliProgramE2E, UsageErrorsFetchNothing) {
    Home home;
    TempDir site;
    testing_support::TestServer server(site.path());
    auto link = server.url("/clip.mp4");
    // Only the scheme is missing; host and port are those of the running server. Had the program
    // accepted the link, its request would appear in server.requests().
    auto bad_link = "127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4";
    const std::string download_usage = "用法：klipso download <链接> [--audio]";
    const std::string above_zero = "--max-minutes 后面写大于 0 的分钟数，比如 --max-minutes 30（可以写小数）\n";
    const std::string sample = "--sample 后面写要下多少 MB，比如 --sample 5\n";
    const std::string header = "--header 的格式是「名字: 值」\n";
    struct Case {
        std::vector<std::string> args;
        std::string err_starts;
    };
    // Messages ending in a newline pin the whole first line, the others only its beginning. The
    // case with "--sample 5" and a bad header has a valid sample size, so it is the header that
    // gets refused.
    const Case cases[] = {
        {{"download", "--audio", link}, download_usage},
        {{"download", bad_link}, "「" + bad_link + "」不像一个完整的链接（要以 http:// 或 https:// 开头）\n" + download_usage},
        {{"download", link, "--section"}, "--section 后面写要下的一段，比如 --section 1:23-4:56\n"},
        {{"download", link, "--section", "0-"}, "从头下到尾就是整个视频，不用选一段\n"},
        {{"download", link, "--section", "x"}, "--section 后面写「开始-结束」"},
        {{"download", link, "--precise"}, "--precise 要和 --section 一起用（只下一段时精确剪切）\n"},
        {{"download", link, "--max-minutes", "5"}, "--max-minutes 要和 --record-live 一起用（录直播时最多录几分钟）\n"},
        {{"download", link, "--record-live", "--max-minutes"}, "--max-minutes 后面写分钟数，比如 --max-minutes 30\n"},
        {{"download", link, "--record-live", "--max-minutes", "0"}, above_zero},
        {{"download", link, "--record-live", "--max-minutes", "-1"}, above_zero},
        {{"download", link, "--record-live", "--max-minutes", "abc"}, above_zero},
        {{"download", link, "--sample", "0"}, sample},
        {{"download", link, "--sample", "-5"}, sample},
        {{"download", link, "--sample", "x"}, sample},
        {{"download", link, "--sample"}, sample},
        {{"download", link, "--sample", "5", "--header", "nocolon"}, header},
        {{"probe", link, "--header", "nocolon"}, header},
        {{"probe"}, "用法：klipso probe <链接> [--json] [--header '名字: 值']\n"},
    };
    for (const auto& c : cases) {
        auto ran = home.run(c.args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(ran->wait(), 2) << label;
        EXPECT_TRUE(ran->err().starts_with(c.err_starts)) << label << "\n" << ran->err();
        EXPECT_EQ(ran->out(), "") << label;
    }
    // Checked once after all the cases: a single request from any of them fails the test.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CliProbeE2E, DirectFile) {
    Home home;
    TempDir site;
    std::filesystem::copy_file(clip(), site / "clip.mp4");
    auto size = std::filesystem::file_size(site / "clip.mp4");
    testing_support::TestServer server(site.path());
    auto link = server.url("/clip.mp4");

    auto ran = home.run({"probe", link});
    ASSERT_EQ(ran->wait(), 0) << ran->err();
    auto out = lines(ran->out());
    ASSERT_EQ(out.size(), 3u) << ran->out();
    EXPECT_EQ(out[0], "clip.mp4");
    EXPECT_EQ(out[1], "类型：file  时长：?  来源：-");
    // klipso::mb() formats in this process, so its language has to be the one KLIPSO_LANG gives
    // the child.
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(out[2], "  文件大小 " + klipso::mb(size));
    // The elapsed time varies, so only the text around it is compared. It goes to stderr, which
    // leaves stdout to the facts about the link.
    EXPECT_TRUE(ran->err().starts_with("用了 ") && ran->err().ends_with(" 秒\n")) << ran->err();

    auto json_ran = home.run({"probe", link, "--json"});
    ASSERT_EQ(json_ran->wait(), 0);
    auto json_lines = lines(json_ran->out());
    ASSERT_EQ(json_lines.size(), 1u) << json_ran->out();
    auto value = json::parse(json_lines[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    // Guards the four index accesses below. The keys are compared in the order they were printed,
    // which is not alphabetical.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{keys[0], keys[1], keys[2], keys[3]}),
              (std::vector<std::string>{"ok", "url", "ms", "kind"}));
    EXPECT_EQ(value["ok"], true);
    EXPECT_EQ(value["url"], link);
    EXPECT_EQ(value["size"], size);
    EXPECT_EQ(json_ran->err(), "");
}

// A command-line download starts aria2c to learn its version only in the first process: the
// answer is kept in the data folder, and every later run reads it there.
TEST(CliDownloadE2E, Aria2cIsAskedItsVersionOncePerDataFolder) {
    Home home;
    TempDir site, saved, log;
    std::filesystem::copy_file(clip(), site / "clip.mp4");
    testing_support::TestServer server(site.path());
    testing_support::write_text(home.paths().settings(),
                                R"({"aria2Path":")" + testing_support::fake_tool("aria2c-noted") + R"("})");
    home.env["FAKE_TOOL_LOG"] = (log / "runs").string();
    for (int i = 0; i < 2; ++i) {
        auto ran = home.run({"download", server.url("/clip.mp4"), "--out", saved.path().string(), "--json"});
        ASSERT_EQ(ran->wait(), 0) << ran->err();
    }
    int versions = 0, runs = 0;
    for (const auto& line : lines(testing_support::read_text(log / "runs"))) {
        versions += line == "--version";
        runs += line == "--- run";
    }
    EXPECT_EQ(versions, 1);
    // One start for the version and one for each of the two downloads: 1 + 2 = 3. If the version
    // were not kept, there would be 4 starts and 2 version questions.
    EXPECT_EQ(runs, 3);
}

TEST(CliProbeE2E, ListAndFailure) {
    Home home;
    TempDir state;
    std::filesystem::create_directories(home.paths().root);
    json::Value settings = json::Value::object();
    settings["ytdlpPath"] = testing_support::fake_tool("yt-dlp-mask");
    testing_support::write_text(home.paths().settings(), json::dump(settings));
    home.env["FAKE_SIGNIN_MODE"] = "list";
    home.env["FAKE_YTDLP_STATE"] = state.path().string();
    home.env["FAKE_MASK_FILE"] = (state / "masks").string();

    auto list = home.run({"probe", "https://site.test/list/1"});
    ASSERT_EQ(list->wait(), 0) << list->err();
    auto out = lines(list->out());
    // Title, count, three entries and the hint on how to download some of them. An entry of
    // unknown length shows "?" in place of a time such as 1:01.
    ASSERT_EQ(out.size(), 6u) << list->out();
    EXPECT_EQ(out[0], "Three Songs");
    EXPECT_EQ(out[1], "这里有 3 个视频：");
    EXPECT_EQ(out[2], "    1. A  1:01");
    EXPECT_EQ(out[3], "    2. B  ?");
    EXPECT_EQ(out[5], "下载其中几个：klipso download https://site.test/list/1 --items 1,2（或 --items all）");
    EXPECT_EQ(list->err(), "");
    // The program blocks its signals for the watcher; its tools must not inherit that.
    auto masks = lines(testing_support::read_text(state / "masks"));
    ASSERT_FALSE(masks.empty());
    // SigBlk is the blocked-signal mask from Linux's /proc status file; all zeros means that the
    // tool started with no signal blocked.
    for (const auto& mask : masks) EXPECT_EQ(mask, "SigBlk:\t0000000000000000");

    TempDir site;
    testing_support::TestServer server(site.path());
    auto missing = server.url("/status/404/gone.mp4");
    auto failed = home.run({"probe", missing});
    EXPECT_EQ(failed->wait(), 1);
    EXPECT_EQ(failed->out(), "");
    EXPECT_TRUE(failed->err().starts_with("失败（")) << failed->err();
    EXPECT_NE(failed->err().find("\n下一步："), std::string::npos) << failed->err();

    auto failed_json = home.run({"probe", missing, "--json"});
    EXPECT_EQ(failed_json->wait(), 1);
    // With --json a failure is reported as JSON on stdout, while the exit status stays 1. Here the
    // complete key list is compared, so a new field in the failure output has to be added to it.
    auto value = json::parse(failed_json->out());
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "url", "ms", "code", "fail"}));
    EXPECT_EQ(value["ok"], false);
    EXPECT_EQ(value["url"], missing);
}
