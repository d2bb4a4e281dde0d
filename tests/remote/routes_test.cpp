/*
 * Sends requests to the phone server and checks the answers, then checks the functions that shape
 * those answers. Two tests start a listening server from the fixture and drive it with curl over
 * TLS, going through a table of requests. The others need no network: one looks a device up by
 * token while it moves the fixture's clock, one turns exceptions into answers with routes::fail,
 * and one feeds bodies to routes::parse. Where a test needs a paired device, pair() writes
 * state.json before make() builds the server.
 */
#include "core/base/errors.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

namespace routes = srv::routes;
using testing_support::read_text;

json::Value body_of(const httpd::Response& r) { return json::parse(r.body.bytes()); }

// One fixture under two suite names, so that a gtest filter can separate the tests that go through
// curl and TLS from the one that calls the shared state directly.
class RemoteRoutes : public RemoteTest {};
class RemoteRoutesE2E : public RemoteTest {};

// An unknown path, or a method the path does not take, gets 403 with or without a token, so
// /v1/nothing looks the same to a stranger and to a paired phone. The token counts once the route
// is known: GET /v1/me gives 401 without it and 200 with it, while GET /v1/info answers without
// one.
TEST_F(RemoteRoutesE2E, TheRouterAnswersEveryRequestInItsShape) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    const auto port = *r.status().port;
    const std::string token = "Authorization: Bearer T0KEN";
    struct Case {
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string body;
    };
    const std::string not_allowed = R"({"error":"手机上不能做这件事","code":"NOT_ALLOWED"})";
    const std::string unauthorized = R"({"error":"这台手机还没配对，或者已经在电脑上撤销了","code":"UNAUTHORIZED"})";
    const Case cases[] = {
        {{}, "/v1/nothing", 403, not_allowed},
        {{"-H", token}, "/v1/nothing", 403, not_allowed},
        {{"-X", "DELETE"}, "/v1/jobs", 403, not_allowed},
        {{"-X", "POST"}, "/v1/me", 403, not_allowed},
        {{"-X", "DELETE", "-H", token}, "/v1/info", 403, not_allowed},
        {{}, "/v1/me", 401, unauthorized},
        {{"-H", token}, "/v1/me", 200, R"({"device":"dev1","name":"Pixel","computer":"Box","version":"0.5.0"})"},
        {{}, "/v1/info", 200, R"({"app":"klipso","v":1,"version":"0.5.0","name":"Box"})"},
        {{"-I", "-H", token}, "/v1/me", 200, "HEAD"},
        {{"-I"}, "/v1/me", 401, "HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.path);
        auto got = fetch(port, c.path, c.args);
        EXPECT_EQ(got.status, c.status);
        // curl writes the headers of a HEAD request where the body would go: there is no JSON.
        if (c.body == "HEAD") {
            EXPECT_EQ(got.body.find('{'), std::string::npos) << got.body;
        } else {
            EXPECT_EQ(got.body, c.body);
        }
        EXPECT_EQ(got.header("content-type"), "application/json");
    }

    // The HTTP layer refuses an oversized body before any route runs.
    testing_support::write_text(dir / "big.bin", std::string(2 * 1024 * 1024 + 1, 'x'));
    // The body is 2097153 bytes, one more than 2 MiB. The table above got 403 for this path, so a
    // 413 proves that the size check comes first.
    auto big = fetch(port, "/v1/nothing", {"-X", "POST", "--data-binary", "@" + (dir / "big.bin").string()});
    EXPECT_EQ(big.status, 413);
    EXPECT_TRUE(big.header("content-type").value_or("").starts_with("text/plain"));
    r.stop();
}

TEST_F(RemoteRoutesE2E, TheTokenCheck) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    const auto port = *r.status().port;
    struct Case {
        std::string header;
        int status;
    };
    // The scheme is matched with its case and needs a space after it, so "bearer" and
    // "BearerT0KEN" are refused. Extra spaces before or after the token are ignored. A stray byte
    // after the right token makes it a wrong one.
    const Case cases[] = {
        {"", 401},
        {"bearer T0KEN", 401},
        {"Basic T0KEN", 401},
        {"Bearer T0KEN\x80", 401},
        {"Bearer UNKNOWN", 401},
        {"BearerT0KEN", 401},
        {"Bearer  T0KEN", 200},
        {"Bearer T0KEN  ", 200},
        {"Bearer T0KEN", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::vector<std::string> args;
        // The empty entry means a request with no Authorization header at all, not a header with
        // an empty value.
        if (!c.header.empty()) args = {"-H", "Authorization: " + c.header};
        EXPECT_EQ(fetch(port, "/v1/me", args).status, c.status);
    }
    r.stop();
}

// A successful lookup updates last_seen in memory, but the file is rewritten only after a minute.
// Starting at 1000000, the first lookup is stored; at 1030000 the returned device says 1030000
// while the file still says 1000000; at 1061000 the file is written again.
TEST_F(RemoteRoutes, LastSeenIsWrittenAtMostOnceAMinute) {
    pair("T0KEN");
    auto r = make();
    auto& shared = *r.shared();
    auto stored_seen = [&] {
        auto v = json::parse(read_text(state_dir() / "state.json"));
        return v["devices"][0]["lastSeen"];
    };
    const std::int64_t t0 = clock.load();
    ASSERT_TRUE(shared.device_by_token("T0KEN"));
    EXPECT_EQ(stored_seen(), t0);
    clock = t0 + 30'000;
    auto second = shared.device_by_token("T0KEN");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->last_seen, t0 + 30'000);
    EXPECT_EQ(stored_seen(), t0);
    clock = t0 + 61'000;
    ASSERT_TRUE(shared.device_by_token("T0KEN"));
    EXPECT_EQ(stored_seen(), t0 + 61'000);
    EXPECT_FALSE(shared.device_by_token("OTHER"));
    // Nothing called listen here, so there is no cancel token, yet looking devices up works
    // without a running server.
    EXPECT_FALSE(shared.cancel_token());
}

TEST(RemoteFail, ErrorsBecomeAnswers) {
    i18n::set_current(i18n::Lang::ZhCN);
    auto coded = [](const char* code, const char* message) { return errors::coded(code, message); };
    // A failure wrapped in a coded error. The inner failure decides the answer: the code becomes
    // FAILED with status 400, not the 409 that PAIR_CLOSED gives alone, while the message is still
    // the outer one.
    auto with_failure = [] {
        try {
            try {
                throw errors::FailureError(errors::Failure{.code = errors::ErrorCode::Network, .message = "断网了"});
            } catch (...) {
                std::throw_with_nested(errors::Coded("PAIR_CLOSED", "外层"));
            }
        } catch (...) {
            return std::current_exception();
        }
    };
    // A plain error wrapped around a coded one. The code is found by walking down to the cause, so
    // the answer is 404 NOT_FOUND, but the text shown is that of the outermost error.
    auto with_context = [] {
        try {
            try {
                std::rethrow_exception(errors::coded("NOT_FOUND", "里面"));
            } catch (...) {
                std::throw_with_nested(errors::Error("读取任务"));
            }
        } catch (...) {
            return std::current_exception();
        }
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        int status;
        std::string code;
        std::string message;
    };
    // NOT_FOUNDX guards against matching codes by prefix: it keeps its own code and gets the
    // general 400, not the 404 of NOT_FOUND.
    const Case cases[] = {
        {"NOT_FOUND", coded("NOT_FOUND", "找不到了"), 404, "NOT_FOUND", "找不到了"},
        {"PAIR_VOID", coded("PAIR_VOID", "作废"), 410, "PAIR_VOID", "作废"},
        {"PAIR_EXPIRED", coded("PAIR_EXPIRED", "过期"), 410, "PAIR_EXPIRED", "过期"},
        {"PAIR_CLOSED", coded("PAIR_CLOSED", "没开"), 409, "PAIR_CLOSED", "没开"},
        {"NOT_RECORDING", coded("NOT_RECORDING", "不在录"), 400, "NOT_RECORDING", "不在录"},
        {"NOT_FOUNDX", coded("NOT_FOUNDX", "像而不是"), 400, "NOT_FOUNDX", "像而不是"},
        {"no code", std::make_exception_ptr(errors::Error("坏了")), 400, "FAILED", "坏了"},
        {"context over cause", with_context(), 404, "NOT_FOUND", "读取任务"},
        {"coded and failure", with_failure(), 400, "FAILED", "外层"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = routes::fail(c.error);
        EXPECT_EQ(res.status, c.status);
        auto body = body_of(res);
        EXPECT_EQ(body["code"], c.code);
        EXPECT_EQ(body["error"], c.message);
        // The keys are compared as a list, so their order is part of the contract: error, then
        // code, then fail when a failure was in the chain.
        std::vector<std::string> keys;
        for (auto& [k, _] : body.items()) keys.push_back(k);
        if (std::string(c.name) == "coded and failure") {
            EXPECT_EQ(keys, (std::vector<std::string>{"error", "code", "fail"}));
            EXPECT_EQ(body["fail"]["code"], "network");
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"error", "code"}));
        }
    }
}

TEST(RemoteParse, RefusesBadBodiesWithoutLoggingThem) {
    i18n::set_current(i18n::Lang::ZhCN);
    LogCapture log;
    // The reader refuses by itself: unknown keys through only(), a missing key through fail(), and
    // a wrong type through u32(). parse has to turn each of these into the same 400 answer.
    auto read_code = [](const json::Reader& r) {
        r.object("struct Code").only({"code"});
        auto code = r.get("code");
        if (!code) r.fail("missing field `code`");
        return code->u32();
    };
    // In order: cut-off syntax, a string that never ends, a string where a number belongs, a
    // repeated key, an unknown key, an empty body, and an array instead of an object.
    const char* refused[] = {"{", R"({"code":"S3CRET)", R"({"code":"S3CRET"})", R"({"code":1,"code":2})",
                             R"({"code":1,"extra":2})", "", "[1]"};
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        auto got = routes::parse(body, read_code);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 400);
        EXPECT_EQ(got.error().body.bytes(), R"({"error":"请求的格式不对","code":"BAD_REQUEST"})");
    }
    auto ok = routes::parse(R"({"code":7})", read_code);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7u);
    auto text = log.text();
    EXPECT_NE(text.find("手机发来的请求不对：syntax error"), std::string::npos) << text;
    EXPECT_NE(text.find("line 1 column"), std::string::npos) << text;
    // Two of the refused bodies carry S3CRET, one in broken syntax and one as a value of the wrong
    // type. The log may give the kind and position of the error but must not quote the input.
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace remote_test
