#include "core/api/mcp.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const json::Value ENTRY = mcp::server_entry("/opt/klipso/klipso");

TEST(McpConfig, ClientPathsAndEntry) {
    EXPECT_EQ(mcp::client_config_path("claude", "/h"), fs::path("/h/.config/Claude/claude_desktop_config.json"));
    EXPECT_EQ(mcp::client_config_path("cursor", "/h"), fs::path("/h/.cursor/mcp.json"));
    EXPECT_EQ(mcp::client_config_path("Cursor", "/h"), std::nullopt);
    EXPECT_EQ(mcp::client_config_path("vscode", "/h"), std::nullopt);
    EXPECT_EQ(json::dump(ENTRY), R"({"command":"/opt/klipso/klipso","args":["mcp","--stdio"]})");
}

TEST(McpConfig, MissingFileIsCreatedWithOnlyOurEntry) {
    TempDir tmp;
    const fs::path file = tmp / "deep" / ".cursor" / "mcp.json";
    auto plan = mcp::plan_config(file, ENTRY);
    EXPECT_EQ(json::dump(mcp::to_json(plan)),
              json::dump(json::Value{{"path", file.string()}, {"exists", false},
                                     {"snippet", "{\n  \"mcpServers\": {\n    \"klipso\": {\n      \"command\": "
                                                 "\"/opt/klipso/klipso\",\n      \"args\": [\n        \"mcp\",\n"
                                                 "        \"--stdio\"\n      ]\n    }\n  }\n}"},
                                     {"previous", nullptr}, {"unchanged", false}, {"others", json::Value::array()}}));
    auto written = mcp::write_config(file, ENTRY);
    EXPECT_EQ(json::dump(mcp::to_json(written)),
              json::dump(json::Value{{"path", file.string()}, {"backup", nullptr}, {"unchanged", false}}));
    EXPECT_EQ(read_text(file), plan.snippet + "\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
}

// Each row: the file's text before, and what planning and writing make of it.
TEST(McpConfig, ExistingFiles) {
    LangGuard zh(i18n::Lang::ZhCN);
    const std::string ours = R"({"command": "/opt/klipso/klipso", "args": ["mcp", "--stdio"]})";
    const std::string swapped = R"({"args": ["mcp", "--stdio"], "command": "/opt/klipso/klipso"})";
    struct Case {
        std::string name, before;
        std::string plan_error;             // empty: the plan succeeds
        std::vector<std::string> others;
        bool unchanged;
        std::string write_error;            // empty: the write succeeds
        std::string after;                  // the file's text after a successful write
    } cases[] = {
        {"same entry, members swapped", R"({"mcpServers": {"klipso": )" + swapped + "}}", "", {}, true, "",
         R"({"mcpServers": {"klipso": )" + swapped + "}}"},
        {"others kept in order, old entry replaced in place",
         R"({"theme": 1, "mcpServers": {"a": {}, "klipso": {"command": "old"}, "b": {}}, "z": [1]})", "", {"a", "b"},
         false, "",
         "{\n  \"theme\": 1,\n  \"mcpServers\": {\n    \"a\": {},\n    \"klipso\": {\n      \"command\": "
         "\"/opt/klipso/klipso\",\n      \"args\": [\n        \"mcp\",\n        \"--stdio\"\n      ]\n    },\n"
         "    \"b\": {}\n  },\n  \"z\": [\n    1\n  ]\n}\n"},
        {"white space only", " \n\t ", "", {}, false, "",
         "{\n  \"mcpServers\": {\n    \"klipso\": {\n      \"command\": \"/opt/klipso/klipso\",\n      \"args\": [\n"
         "        \"mcp\",\n        \"--stdio\"\n      ]\n    }\n  }\n}\n"},
        {"an array", "[]", "这个配置文件的内容不是 JSON 对象，Klipso 没有改动它", {}, false, "", ""},
        {"servers not an object", R"({"mcpServers": []})", "", {}, false,
         "配置文件里的 mcpServers 不是对象，Klipso 没有改动它", ""},
        {"not JSON", "{\n  \"a\": 1,\n  oops\n}",
         "这个配置文件不是有效的 JSON（parse error at line 3, column 3: syntax error while parsing object key - invalid "
         "literal; last read: '1,<U+000A>  o'; expected string literal），Klipso 没有改动它。请先手动修好，或者用「复制」自己粘贴",
         {}, false, "", ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path file = tmp / "mcp.json";
        write_text(file, c.before);
        const auto mtime = fs::last_write_time(file);
        if (!c.plan_error.empty()) {
            EXPECT_EQ(error_message([&] { (void)mcp::plan_config(file, ENTRY); }), c.plan_error) << c.name;
            EXPECT_EQ(error_message([&] { (void)mcp::write_config(file, ENTRY); }), c.plan_error) << c.name;
            EXPECT_EQ(read_text(file), c.before) << c.name;
            continue;
        }
        auto plan = mcp::plan_config(file, ENTRY);
        EXPECT_TRUE(plan.exists) << c.name;
        EXPECT_EQ(plan.others, c.others) << c.name;
        EXPECT_EQ(plan.unchanged, c.unchanged) << c.name;
        if (!c.write_error.empty()) {
            EXPECT_EQ(error_message([&] { (void)mcp::write_config(file, ENTRY); }), c.write_error) << c.name;
            EXPECT_EQ(read_text(file), c.before) << c.name;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto written = mcp::write_config(file, ENTRY);
        EXPECT_EQ(written.unchanged, c.unchanged) << c.name;
        EXPECT_EQ(read_text(file), c.after) << c.name;
        if (c.unchanged) {
            EXPECT_EQ(written.backup, std::nullopt) << c.name;
            EXPECT_EQ(fs::last_write_time(file), mtime) << c.name;
        } else {
            ASSERT_TRUE(written.backup) << c.name;
            EXPECT_EQ(*written.backup, tmp / "mcp.json.bak") << c.name;
            EXPECT_EQ(read_text(*written.backup), c.before) << c.name;
        }
    }
    EXPECT_EQ(error_message([] { (void)mcp::write_config("mcp.json", ENTRY); }), "配置文件路径不对");
}

TEST(McpConfig, BackupsAreNumberedAndKeepPermissions) {
    TempDir tmp;
    const fs::path file = tmp / "mcp.json";
    write_text(file, R"({"mcpServers": {"secret": {"env": {"KEY": "x"}}}})");
    fs::permissions(file, fs::perms(0600));
    write_text(tmp / "mcp.json.bak", "an older backup");
    // A link planted where a fixed temporary name would be is never followed.
    fs::create_symlink(tmp / "target", tmp / ".mcp.json.klipso-tmp");

    auto written = mcp::write_config(file, ENTRY);
    ASSERT_TRUE(written.backup);
    EXPECT_EQ(*written.backup, tmp / "mcp.json (2).bak");
    EXPECT_EQ(read_text(tmp / "mcp.json.bak"), "an older backup");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(*written.backup).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_FALSE(fs::exists(tmp / "target"));
    EXPECT_TRUE(fs::is_symlink(tmp / ".mcp.json.klipso-tmp"));
    EXPECT_TRUE(json::parse(read_text(file))["mcpServers"].contains("secret"));
}

// Dotfiles kept in a repository and linked into place: the entry is written into the file the
// link names and the link stays; a link to nothing is refused and left as it is.
TEST(McpConfig, ALinkedFileIsWrittenThroughAndTheLinkStays) {
    TempDir tmp;
    fs::create_directories(tmp / "dotfiles");
    fs::create_directories(tmp / "home/.cursor");
    const fs::path real = tmp / "dotfiles/mcp.json";
    const fs::path file = tmp / "home/.cursor/mcp.json";
    write_text(real, R"({"mcpServers": {"other": {"command": "x"}}})");
    fs::permissions(real, fs::perms(0640));
    fs::create_symlink(real, file);

    (void)mcp::write_config(file, ENTRY);
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), real);
    auto doc = json::parse(read_text(real));
    EXPECT_TRUE(doc["mcpServers"].contains("other"));
    EXPECT_EQ(doc["mcpServers"]["klipso"], ENTRY);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));

    const fs::path dangling = tmp / "home/.cursor/gone.json";
    fs::create_symlink(tmp / "dotfiles/missing.json", dangling);
    EXPECT_EQ(error_message([&] { (void)mcp::write_config(dangling, ENTRY); }),
              "配置文件「" + dangling.string() + "」是个链接，找不到它指向的文件，Klipso 没有改动它");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(tmp / "dotfiles/missing.json"));
}

// ---- Presence ----

constexpr std::int64_t NOW = 1'800'000'000'000;

std::string record(const std::string& name, std::int64_t seen, std::optional<std::int64_t> last_call, int calls,
                   bool ended) {
    json::Value r{{"pid", 42},      {"name", name},   {"rawName", name}, {"version", "1.0"}, {"protocol", "2025-06-18"},
                  {"started", seen - 1000}, {"seen", seen}, {"lastCall", last_call ? json::Value(*last_call) : json::Value(nullptr)},
                  {"lastTool", last_call ? json::Value("download") : json::Value(nullptr)}, {"calls", calls}, {"ended", ended}};
    return json::dump(r);
}

std::vector<std::string> names_of(const std::vector<mcp::ClientStatus>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name + (s.connected ? "+" : "-"));
    return out;
}

TEST(McpPresence, WhoCountsAsConnectedAndWhatIsDeleted) {
    TempDir tmp;
    EXPECT_TRUE(mcp::client_status(tmp.path(), NOW).empty());
    const fs::path dir = tmp / "mcp_clients";
    struct Case {
        std::string file, text;
        std::string listed;  // "" when not listed
        bool kept;
    } cases[] = {
        {"1.json", record("Fresh", NOW - 64'999, std::nullopt, 0, false), "Fresh+", true},
        {"2.json", record("Quiet", NOW - 65'000, std::nullopt, 0, false), "Quiet-", true},
        {"3.json", record("Future", NOW + 5'000, std::nullopt, 0, false), "Future+", true},
        {"4.json", record("Thirty", NOW - mcp::STALE_MS, std::nullopt, 0, true), "Thirty-", true},
        {"5.json", record("Older", NOW - mcp::STALE_MS - 1, std::nullopt, 0, true), "", false},
        {"6.json", record("OldButCalled", NOW - mcp::STALE_MS - 1, NOW - 1000, 1, true), "OldButCalled-", true},
        {"7.json", record("Lost", NOW - mcp::STALE_MS - 1, std::nullopt, 0, false), "", false},
        {"a.JSON", record("Capitals", NOW, std::nullopt, 0, false), "", true},
        {"a.json.tmp", record("Temporary", NOW, std::nullopt, 0, false), "", true},
        {"8.json", R"({"name": "Twice", "name": "Twice", "seen": 0})", "", true},
        {"9.json", record("Trailing", NOW, std::nullopt, 0, false) + " x", "", true},
        {"10.json", R"({"name": 5})", "", true},
        {"11.json", " " + record("Spaced", NOW - 1, std::nullopt, 0, false) + "\n", "Spaced+", true},
        {"12.json", std::string(300, '[') , "", true},
    };
    for (const auto& c : cases) write_text(dir / c.file, c.text);
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);

    auto list = mcp::client_status(tmp.path(), NOW);
    auto names = names_of(list);
    for (const auto& c : cases) {
        bool listed = std::find(names.begin(), names.end(), c.listed) != names.end();
        if (!c.listed.empty()) {
            EXPECT_TRUE(listed) << c.file;
        }
        EXPECT_EQ(fs::exists(dir / c.file), c.kept) << c.file;
    }
    EXPECT_EQ(names.size(), 6u);
    EXPECT_TRUE(fs::exists(dir / "fifo.json"));
}

TEST(McpPresence, SortedConnectedFirstAndFoldedByName) {
    TempDir tmp;
    const fs::path dir = tmp / "mcp_clients";
    write_text(dir / "1.json", record("Cursor", NOW - 1000, NOW - 50'000, 5, false));
    write_text(dir / "2.json", record("Cursor", NOW - 100'000, NOW - 90'000, 9, false));
    write_text(dir / "3.json", record("Claude", NOW - 100'000, NOW - 10'000, 3, true));
    write_text(dir / "4.json", record("Idle", NOW - 2000, std::nullopt, 0, false));
    write_text(dir / "5.json", record("Old", NOW - 500'000, std::nullopt, 0, true));
    write_text(dir / "6.json", record("Older", NOW - 900'000, std::nullopt, 0, true));

    auto list = mcp::client_status(tmp.path(), NOW);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"Cursor+", "Idle+", "Claude-", "Old-", "Older-"}));
    const auto& cursor = list.front();
    EXPECT_EQ(cursor.calls, 5);
    EXPECT_EQ(cursor.last_call, NOW - 50'000);
    EXPECT_EQ(cursor.last_seen, NOW - 1000);
    EXPECT_EQ(json::dump(mcp::to_json(list[1])),
              R"({"name":"Idle","version":"1.0","lastSeen":1799999998000,"lastCall":null,"lastTool":null,"calls":0,"connected":true})");
}

TEST(McpPresence, LaterCallOfAFoldedEntryWins) {
    TempDir tmp;
    const fs::path dir = tmp / "mcp_clients";
    // Connected with 5 calls; disconnected with 9 calls and a later call.
    write_text(dir / "1.json", record("Cursor", NOW - 1000, std::nullopt, 5, false));
    write_text(dir / "2.json", record("Cursor", NOW - 200'000, NOW - 100'000, 9, true));
    auto list = mcp::client_status(tmp.path(), NOW);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].connected);
    EXPECT_EQ(list[0].calls, 5);
    EXPECT_EQ(list[0].last_call, NOW - 100'000);
}

}  // namespace
