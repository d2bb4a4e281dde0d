// `klipso mcp --stdio` driven by a real MCP client: the MCP TypeScript SDK on node, standing in
// for the assistants with their reported names.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

namespace fs = std::filesystem;
using cli_test::Program;
using testing_support::TempDir;

namespace {

fs::path sdk_dir() { return testing_support::support_dir() / "mcp_sdk"; }

// Three seconds of 320x240 test picture at 25 frames a second, 75 frames in all, with a sine tone
// as sound, written as clip.mp4 in the folder the cache hands over. A non-zero exit from ffmpeg
// throws, so no test goes on without its clip.
fs::path clip() {
    return testing_support::shared_fixture("mcp-sdk-media", [](const fs::path& into) {
        if (testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=3", "-f",
                                        "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p", "-c:a", "aac", "-shortest", (into / "clip.mp4").string()}) != 0)
            throw std::runtime_error("ffmpeg could not make the clip");
    });
}

// The clip served over loopback and a data folder of its own, for klipso mcp run by the SDK.
struct SdkRig {
    TempDir site;
    // The comma expression copies the clip into `site` before the server gets the folder. It
    // relies on `site` being declared above, as members are initialised in that order.
    testing_support::TestServer server{(fs::copy(clip(), site.path(), fs::copy_options::recursive), site.path())};
    TempDir home;
    // Run at once during construction, so the data folders are made before a test starts a program
    // on them. `home` has to stay above it.
    config::Paths paths = [&] {
        auto p = config::Paths::portable(home.path());
        p.ensure();
        return p;
    }();
    // KLIPSO_HOME names the same folder `paths` was built from; the tests look there for what the
    // program saved.
    std::map<std::string, std::optional<std::string>> env{
        {"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
        {"http_proxy", std::nullopt},          {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
};

}  // namespace

TEST(McpSdkE2E, ARealClientUsesToolsPromptsAndResources) {
    // scripts/setup installs the SDK or fails; without it here, set-up has not run in this tree.
    if (!fs::exists(sdk_dir() / "node_modules")) GTEST_SKIP() << "scripts/setup installs the MCP SDK";
    ASSERT_EQ(testing_support::read_text(sdk_dir() / "node_modules/.klipso-lock"),
              testing_support::read_text(sdk_dir() / "package-lock.json"))
        << "the installed MCP SDK is not the one of the lock file: run scripts/setup";
    SdkRig rig;
    // Names are bound by position, and all five members must be listed. `site` and `home` have the
    // same type, so swapping those two in SdkRig would still compile and mix up the folders.
    auto& [site, server, home, paths, env] = rig;

    // Two assistants at once: two servers, two records.
    TempDir meeting;
    auto start = [&](const std::string& name) {
        return std::make_unique<Program>(
            std::vector<std::string>{"/usr/bin/node", (sdk_dir() / "client.mjs").string(), cli_test::klipso_bin(), name,
                                     server.url("/clip.mp4"), paths.settings().string(), meeting.path().string(), "2"},
            env);
    };
    // Both are started before the first wait; waiting in between would run them one after the
    // other, and the servers would never share the data folder at the same time.
    auto claude = start("claude-ai");
    auto cursor = start("cursor-vscode");
    ASSERT_EQ(claude->wait(), 0) << claude->err();
    ASSERT_EQ(cursor->wait(), 0) << cursor->err();

    for (auto* program : {claude.get(), cursor.get()}) {
        auto report = json::parse(program->out());
        EXPECT_EQ(report["server"]["name"], "klipso");
        EXPECT_EQ(report["tools"].size(), 14u);
        EXPECT_EQ(report["downloadError"], false) << report;
        const fs::path saved = report["download"]["path"].get<std::string>();
        EXPECT_TRUE(saved.string().starts_with(paths.videos.string())) << saved;
        EXPECT_TRUE(fs::exists(saved));
        EXPECT_NE(report["prompt"].get<std::string>().find("The video is item "), std::string::npos);
        // The bundle share_video made is listed and read; the new item's cues are read.
        EXPECT_EQ(report["shareError"], false) << report;
        ASSERT_TRUE(report["resources"].is_array()) << report;
        // With an empty list the loop below would check nothing and pass.
        ASSERT_FALSE(report["resources"].empty()) << report;
        for (const auto& uri : report["resources"])
            EXPECT_TRUE(uri.get<std::string>().starts_with("klipso://share/")) << report;
        // A report without "read" counts as 0 and fails here too.
        EXPECT_GT(report.value("read", 0), 0) << report;
        EXPECT_FALSE(report.contains("cuesError")) << report;
        ASSERT_TRUE(report["cues"].is_string()) << report;
        // The cues are JSON text inside the JSON report, hence the second parse.
        EXPECT_TRUE(json::parse(report["cues"].get<std::string>()).is_object()) << report;
        EXPECT_EQ(report["changed"], true) << report;
        // One fewer than the 14 listed at first: a single tool is gone after the change.
        EXPECT_EQ(report["after"], 13);
    }

    std::set<std::string> names;
    // Read after both clients have exited, since a record says ended only once its server's input
    // has closed.
    for (const auto& entry : fs::directory_iterator(paths.root / "mcp_clients")) {
        auto record = json::parse(testing_support::read_text(entry.path()));
        names.insert(record["name"]);
        EXPECT_EQ(record["ended"], true);
        EXPECT_GE(record["calls"], 2);
    }
    // Records hold display names, not the reported ones: "claude-ai" becomes "Claude Desktop". A
    // set hides duplicates, so a further record under either name would go unnoticed.
    EXPECT_EQ(names, (std::set<std::string>{"Claude Desktop", "Cursor"}));
}

// With the stand-in desktop application running, --local serves every call in this process and
// never asks it; --remote hands the calls to it.
TEST(McpSdkE2E, TheBackEndFlagDecidesWhoServesTheCalls) {
    if (!fs::exists(sdk_dir() / "node_modules")) GTEST_SKIP() << "scripts/setup installs the MCP SDK";
    SdkRig rig;
    auto& [site, server, home, paths, env] = rig;
    Program desktop({cli_test::desktop_bin(), paths.root.string(), "ok"});
    // A client started before the control file exists could find no desktop application to hand
    // its calls to.
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(paths.control()); }));
    const fs::path log = paths.root / "requests.jsonl";

    // The std::string copy makes `flag == "--local"` below compare text, not pointers.
    for (const std::string flag : {"--local", "--remote"}) {
        SCOPED_TRACE(flag);
        std::error_code ec;
        // Requests logged in one pass must not count in the next; the error code keeps a failed
        // removal from throwing.
        fs::remove(log, ec);
        Program client({"/usr/bin/node", (sdk_dir() / "client.mjs").string(), cli_test::klipso_bin(), "claude-ai",
                        server.url("/clip.mp4"), "--back-end", flag},
                       env);
        ASSERT_EQ(client.wait(), 0) << client.err();
        auto report = json::parse(client.out());
        EXPECT_EQ(report["tools"].size(), 14u);
        EXPECT_EQ(report["downloadError"], false) << report;
        const std::string saved = report["download"]["path"].get<std::string>();
        if (flag == "--local") {
            // No log and an empty log both mean that nothing was asked.
            EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << testing_support::read_text(log);
            EXPECT_TRUE(saved.starts_with(paths.videos.string())) << saved;
            EXPECT_TRUE(fs::exists(saved)) << saved;
        } else {
            const std::string requests = testing_support::read_text(log);
            EXPECT_NE(requests.find("\"/v1/call\""), std::string::npos) << requests;
            EXPECT_EQ(report["download"], json::parse(R"({"path":"/saved/clip.mp4","asset_id":5})")) << report;
        }
    }
}
