// The MCP request router over a back end that records what it is handed and runs the tool
// entry on a core of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "core/ai/agent.hpp"
#include "core/api/mcp.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Seen {
    std::string client, tool;
    json::Value args;
};

class TestBackend final : public mcp::Backend {
public:
    explicit TestBackend(queue::Core core) : core_(std::move(core)) {}
    json::Value call(std::string_view client, std::string_view tool, const json::Value& args) override {
        {
            std::lock_guard guard(lock_);
            seen.push_back({std::string(client), std::string(tool), args});
        }
        if (answer) return answer();
        return agent::call(core_, client, tool, args);
    }
    config::Settings settings() override {
        ++settings_reads;
        core_.reload_settings();
        return core_.settings();
    }
    std::optional<config::Paths> paths() override { return core_.paths(); }

    std::mutex lock_;
    std::vector<Seen> seen;
    std::function<json::Value()> answer;  // instead of the real call, when set
    int settings_reads = 0;

private:
    queue::Core core_;
};

class McpRouter : public ::testing::Test {
protected:
    void SetUp() override {
        queue::Options o;
        o.paths = config::Paths::portable(dir.path());
        o.scheduler = false;
        o.sweep_leftovers = false;
        core.emplace(queue::Core::open(std::move(o)));
        backend = std::make_unique<TestBackend>(*core);
        session = std::make_unique<mcp::Session>(core->paths().root);
    }
    void TearDown() override { core->shutdown(); }

    std::string answer(const std::string& message) {
        auto a = mcp::handle(json::parse(message), *backend, *session);
        return a ? json::dump(*a) : "";
    }
    void switch_off(std::vector<std::string> off) {
        auto s = core->settings();
        s.tools_off = std::move(off);
        core->set_settings(s);
    }
    fs::path record_file() const {
        return core->paths().root / "mcp_clients" / (std::to_string(::getpid()) + ".json");
    }

    LangGuard zh{i18n::Lang::ZhCN};
    TempDir dir;
    std::optional<queue::Core> core;
    std::unique_ptr<TestBackend> backend;
    std::unique_ptr<mcp::Session> session;
};

}  // namespace

TEST_F(McpRouter, MessagesAndAnswers) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: "}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":5})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: "}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"foo"})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: foo"}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":6,"method":"notifications/cancelled"})", ""},
        {"42", ""},
        {R"("x")", ""},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"https://example.com/a"}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32002,"message":"Resource not found: https://example.com/a"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"klipso://asset/x/cues"}})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32002,"message":"Resource not found: klipso://asset/x/cues"}})"},
        {R"({"jsonrpc":"2.0","id":10,"method":"resources/read"})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32002,"message":"Resource not found: "}})"},
    };
    for (auto [message, expected] : cases) EXPECT_EQ(answer(message), expected) << message;
    EXPECT_TRUE(backend->seen.empty());
}

TEST_F(McpRouter, InitializeAgreesOnAVersionAndStartsTheRecord) {
    // Before initialize: the default label, no record.
    (void)answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"no_such_tool"}})");
    ASSERT_EQ(backend->seen.size(), 1u);
    EXPECT_EQ(backend->seen[0].client, "AI 助手");
    EXPECT_FALSE(fs::exists(record_file()));

    const std::pair<std::string, std::string> versions[] = {
        {R"("2025-03-26")", "2025-03-26"}, {R"("2024-11-05")", "2024-11-05"}, {R"("2025-06-18")", "2025-06-18"},
        {R"("1999-01-01")", "2025-06-18"}, {"5", "2025-06-18"},
    };
    for (const auto& [given, agreed] : versions) {
        auto a = json::parse(answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":)" + given +
                                    R"(,"clientInfo":{"name":"claude-ai","version":"0.1.0"}}})"));
        EXPECT_EQ(a["result"]["protocolVersion"], agreed) << given;
        EXPECT_EQ(json::parse(read_text(record_file()))["protocol"], agreed);
    }
    auto bare = json::parse(answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"));
    EXPECT_EQ(bare["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(json::parse(read_text(record_file()))["name"], "AI 助手");

    auto full = answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":"cursor-vscode","version":"1.0"}}})");
    EXPECT_EQ(full, read_text(support_dir() / "golden" / "mcp_initialize.json"));
    (void)answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"no_such_tool"}})");
    EXPECT_EQ(backend->seen.back().client, "Cursor");
}

TEST_F(McpRouter, ToolCalls) {
    (void)answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Zed"}}})");
    (void)answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_cues"}})");
    (void)answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_cues","arguments":null}})");
    (void)answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":["get_cues"]})");
    (void)answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_cues","arguments":{"asset_id":1}}})");
    ASSERT_EQ(backend->seen.size(), 4u);
    EXPECT_EQ(backend->seen[0].args, json::Value::object());
    EXPECT_TRUE(backend->seen[1].args.is_null());
    EXPECT_EQ(backend->seen[2].tool, "");
    EXPECT_EQ(backend->seen[3].args, json::parse(R"({"asset_id":1})"));  // run without an id, answered with nothing
    EXPECT_EQ(json::parse(read_text(record_file()))["calls"], 4);

    // A switched-off tool: a result marked as an error, and the call still counted.
    switch_off({"get_cues"});
    auto a = json::parse(answer(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_cues","arguments":{"asset_id":1}}})"));
    EXPECT_EQ(a["result"]["isError"], true);
    EXPECT_EQ(a["result"]["structuredContent"]["error"], "TOOL_OFF");
    EXPECT_FALSE(a.contains("error"));
    auto record = json::parse(read_text(record_file()));
    EXPECT_EQ(record["calls"], 5);
    EXPECT_EQ(record["lastTool"], "klipso.get.cues");

    backend->answer = [] { return json::parse(R"({"items":[]})"); };
    auto ok = json::parse(answer(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"library_query","arguments":{}}})"));
    EXPECT_EQ(ok["result"], mcp::to_content("library_query", json::parse(R"({"items":[]})")));
}

TEST_F(McpRouter, ListsFollowTheSettingsOfEachRequest) {
    auto tools = json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_EQ(tools["result"], mcp::tools_list(core->settings()));
    EXPECT_FALSE(session->tools_changed(core->settings()));
    switch_off({"download"});
    EXPECT_EQ(json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))["result"]["tools"].size(), 13u);
    const int before = backend->settings_reads;
    (void)answer(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})");
    (void)answer(R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})");
    EXPECT_EQ(backend->settings_reads, before + 2);
    auto prompt = json::parse(answer(R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"structure"}})"));
    EXPECT_EQ(json::dump(prompt["error"]), R"({"code":-32602,"message":"Give asset_id or url"})");
}

TEST_F(McpRouter, CueReadsRunGetCuesThroughTheBackEnd) {
    (void)answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"cursor"}}})");
    const auto record = read_text(record_file());
    backend->answer = [] { return json::parse(R"({"asset_id":12,"cues":[{"start":0.5,"end":1.25,"text":"你好"}]})"); };
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"klipso://asset/12/cues"}})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"contents":[{"uri":"klipso://asset/12/cues","mimeType":"application/json","text":"{\"asset_id\":12,\"cues\":[{\"start\":0.5,\"end\":1.25,\"text\":\"你好\"}]}"}]}})");
    ASSERT_EQ(backend->seen.size(), 1u);
    EXPECT_EQ(backend->seen[0].client, "Cursor");
    EXPECT_EQ(backend->seen[0].tool, "get_cues");
    EXPECT_EQ(json::dump(backend->seen[0].args), R"({"asset_id":12})");
    EXPECT_EQ(read_text(record_file()), record);  // a read is no call

    backend->answer = [] () -> json::Value {
        try {
            throw errors::Error("cause");
        } catch (...) {
            std::throw_with_nested(errors::Error("outer"));
        }
    };
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"klipso://asset/+12/cues"}})"),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"outer: cause"}})");

    backend->answer = nullptr;
    switch_off({"get_cues"});
    auto off = json::parse(answer(R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"klipso://asset/12/cues"}})"));
    EXPECT_EQ(off["error"]["code"], -32603);
    EXPECT_TRUE(off["error"]["message"].get<std::string>().starts_with("TOOL_OFF: ")) << off;
}
