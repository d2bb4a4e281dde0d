// POST "/v1/call" on loopback: the body is read before the token, the token is checked
// exactly, and tool results and errors come back as the API answers them.
#include <gtest/gtest.h>

#include "core/ai/agent.hpp"
#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"

using json::Value;
using testing_support::curl;
using testing_support::Fetched;
using testing_support::TempDir;

namespace {

class ApiCall : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        auto o = testing_support::core_options(data.path());
        o.owner = true;
        state = std::make_shared<api::AppState>(api::AppState{"s3cret-token", queue::Core::open(std::move(o)), {}});
        httpd::Router router;
        router.post("/v1/call", [s = state](httpd::Request& r) { return api::call(*s, r); });
        server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router));
    }
    void TearDown() override {
        server->stop();
        state->core.shutdown();
    }

    Fetched post(const std::string& body, std::vector<std::string> headers = {"Authorization: Bearer s3cret-token"},
                 const std::string& type = "application/json") {
        std::vector<std::string> args{"-X", "POST", "--data-binary", body, "-H", "Content-Type: " + type};
        for (auto& h : headers) {
            args.push_back("-H");
            args.push_back(h);
        }
        return curl(scratch.path(), "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/call", args);
    }

    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir data, scratch;
    std::shared_ptr<api::AppState> state;
    std::unique_ptr<httpd::Server> server;
};

}  // namespace

TEST_F(ApiCall, BodyFirstThenTheToken) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> headers;
        std::string type;
        int status;
    };
    const Case cases[] = {
        {"no client, no token", R"({"tool": "download"})", {}, "application/json", 422},
        {"no tool", R"({"client": "x"})", {"Authorization: Bearer s3cret-token"}, "application/json", 422},
        {"client not a text", R"({"client": 1, "tool": "download"})", {}, "application/json", 422},
        {"not JSON", "{", {}, "application/json", 400},
        {"arguments nested too deep", R"({"client": "x", "tool": "download", "args": )" + std::string(300, '[') +
                                          std::string(300, ']') + "}",
         {"Authorization: Bearer s3cret-token"}, "application/json", 400},
        {"not declared JSON", R"({"client": "x", "tool": "download"})", {}, "text/plain", 415},
        {"no token", R"({"client": "x", "tool": "download"})", {}, "application/json", 401},
        {"wrong token", R"({"client": "x", "tool": "download"})", {"Authorization: Bearer s3cret-tokeN"}, "application/json", 401},
        {"lower-case scheme", R"({"client": "x", "tool": "download"})", {"Authorization: bearer s3cret-token"}, "application/json", 401},
        {"the token twice", R"({"client": "x", "tool": "download"})", {"Authorization: Bearer s3cret-tokens3cret-token"}, "application/json", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = post(c.body, c.headers, c.type);
        EXPECT_EQ(got.status, c.status) << got.body;
        if (c.status == 401) {
            EXPECT_EQ(got.body, "");
        } else {
            EXPECT_NE(got.body, "");
        }
    }
    EXPECT_TRUE(state->core.library().calls(10).empty());
}

TEST_F(ApiCall, ResultsAndErrors) {
    auto queued = post(R"({"client": "cursor", "tool": "klipso.download", "args": {"url": "https://a.test/v.mp4", "wait": false}, "extra": 1})");
    ASSERT_EQ(queued.status, 200) << queued.body;
    auto answer = Value::parse(queued.body);
    EXPECT_EQ(answer["status"], "queued");
    EXPECT_EQ(state->core.jobs().at(0)->req.origin, "agent:cursor");
    EXPECT_EQ(state->core.library().calls(1).at(0).who, "cursor");

    struct Case {
        const char* what;
        std::string body;
        std::string error;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"unknown tool", R"({"client": "c", "tool": "nope"})", "没有这个工具：nope", std::nullopt},
        {"arguments missing", R"({"client": "c", "tool": "download"})", "需要 url", std::nullopt},
        {"a coded refusal from the queue",
         R"({"client": "c", "tool": "download", "args": {"url": "https://a.test/v.mp4", "output_dir": ")" +
             (data.path() / "a/../b").string() + R"("}})",
         "保存位置「" + (data.path() / "a/../b").string() + "」里有「..」，文件会存到别的文件夹去；请写出完整的路径",
         "BAD_REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = post(c.body);
        EXPECT_EQ(got.status, 400);
        auto body = Value::parse(got.body);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_FALSE(body.contains("fail"));
        EXPECT_EQ(body.contains("code"), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(body["code"], *c.code);
        }
    }

    auto s = state->core.settings();
    s.mcp_on = false;
    state->core.set_settings(s);
    auto off = Value::parse(post(R"({"client": "c", "tool": "klipso.download", "args": {}})").body);
    EXPECT_EQ(off["error"], "ACCESS_OFF: 用户在 Klipso 里关闭了 AI 助手访问");  // the code prefix kept
}

TEST_F(ApiCall, TokenCheck) {
    struct Case {
        httpd::Headers headers;
        bool ok;
    };
    const Case cases[] = {
        {{{"authorization", "Bearer s3cret-token"}}, true},
        {{{"x-other", "1"}, {"authorization", "Bearer s3cret-token"}}, true},
        {{}, false},
        {{{"authorization", "Bearer s3cret-token "}}, false},
        {{{"authorization", "Bearer s3cret-token\t"}}, false},
        {{{"authorization", "bearer s3cret-token"}}, false},
        {{{"authorization", "Bearer  s3cret-token"}}, false},
        {{{"authorization", "Bearer s3cret-tok"}}, false},
        {{{"authorization", "Bearer s3cret-token\x7f"}}, false},
        {{{"authorization", "Bearer"}}, false},
    };
    for (const auto& c : cases) {
        auto refused = api::authed(*state, c.headers);
        EXPECT_EQ(refused, c.ok ? std::nullopt : std::optional<int>(401)) << ::testing::PrintToString(c.headers);
    }
}

TEST_F(ApiCall, ErrorAnswerCarriesTheFailure) {
    auto failure = errors::Failure::make(errors::ErrorCode::Live, "这是直播", "ERROR: live");
    auto answer = api::ApiError{std::make_exception_ptr(errors::Tagged(failure, "DOWNLOAD_FAILED"))}.response();
    EXPECT_EQ(answer.status, 400);
    auto body = Value::parse(answer.body.bytes());
    EXPECT_EQ(body["error"], "DOWNLOAD_FAILED: 这是直播");
    EXPECT_EQ(body["fail"], errors::to_json(failure));
    EXPECT_FALSE(body.contains("code"));
}
