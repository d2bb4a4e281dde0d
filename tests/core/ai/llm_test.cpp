// The language-model client: its pure rules, and whole exchanges with the loopback
// OpenAI-compatible stand-in (tests/support/handlers/llm.py), which records every request.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/ai/llm.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "support/test_support.hpp"

namespace llm_test {

namespace fs = std::filesystem;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::TempDir;
using testing_support::TestServer;

// The result is compared with a request body as an exact string, so key order, spacing and line
// ends in the data file all count.
std::string golden(const std::string& name) {
    return testing_support::read_text(testing_support::source_dir() / "tests/core/data" / name);
}

TEST(LlmRules, AddressesAndSettings) {
    struct Case {
        const char* base;
        const char* endpoint;
        const char* origin;
    };
    const Case cases[] = {
        {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions", "https://api.example.com:443"},
        {" https://API.Example.com:443/v1/chat/completions/ ", "https://API.Example.com:443/v1/chat/completions",
         "https://api.example.com:443"},
        {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1/chat/completions", "http://127.0.0.1:11434"},
        {"http://Localhost", "http://Localhost/chat/completions", "http://localhost:80"},
        {"///", "/chat/completions", ""},
        {"not a link/", "not a link/chat/completions", "not a link"},
    };
    for (const auto& c : cases) {
        // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so
        // the commas inside would split the macro's arguments.
        EXPECT_EQ((llm::Llm{c.base, "m", ""}.endpoint()), c.endpoint) << c.base;
        EXPECT_EQ(llm::origin(c.base), c.origin) << c.base;
    }
    EXPECT_EQ(llm::origin("https://x.com/"), llm::origin("https://X.COM:443"));

    EXPECT_EQ((llm::Llm{"https://api.deepseek.com/v1", "m", ""}.host()), "api.deepseek.com");
    EXPECT_TRUE((llm::Llm{"https://api.deepseek.com", "m", ""}.is_deepseek()));
    // The whole host has to match; a name that merely starts with the DeepSeek host belongs to
    // another domain.
    EXPECT_FALSE((llm::Llm{"https://api.deepseek.com.evil.net", "m", ""}.is_deepseek()));
    EXPECT_EQ((llm::Llm{"no host", "m", ""}.host()), "no host");

    // All three settings are trimmed on the way in, and a model name of blanks alone counts as
    // missing, so no client is built from it.
    config::Settings s;
    s.llm_base_url = " https://h/v1 ";
    s.llm_model = " m ";
    s.llm_api_key = " k ";
    auto built = llm::Llm::from_settings(s);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->base, "https://h/v1");
    EXPECT_EQ(built->model, "m");
    EXPECT_EQ(built->key, "k");
    // The description may show part of the key, but not this run from its middle.
    EXPECT_EQ(llm::describe({"b", "m", "sk-0123456789"}).find("0123"), std::string::npos);
    s.llm_model = "  ";
    EXPECT_FALSE(llm::Llm::from_settings(s));
}

TEST(LlmRules, ContentAndMediaTypes) {
    TempDir dir;
    testing_support::write_text(dir / "a.JPG", "abc");
    testing_support::write_text(dir / "b.WebP", "abc");
    testing_support::write_text(dir / "c.gif", "abc");
    testing_support::write_text(dir / "noext", "abc");
    // Text parts alone collapse into one plain string joined by newlines; as soon as an image is
    // among them, the content becomes an array of typed parts.
    std::vector<llm::Part> texts{llm::Text{"a"}, llm::Text{"b"}};
    EXPECT_EQ(llm::content(texts), "a\nb");
    struct Case {
        const char* file;
        const char* type;
    };
    // Each file holds the same three bytes, so the type can come only from the extension, whatever
    // its case, with image/jpeg when there is none. YWJj is "abc" in base64, three bytes giving
    // four characters without padding.
    for (auto [file, type] : {Case{"a.JPG", "image/jpeg"}, Case{"b.WebP", "image/webp"}, Case{"c.gif", "image/gif"},
                              Case{"noext", "image/jpeg"}}) {
        auto value = llm::content({llm::Text{"t"}, llm::ImagePath{dir / file}});
        EXPECT_EQ(json::dump(value), std::string(R"([{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"data:)") +
                                         type + R"(;base64,YWJj","detail":"low"}}])")
            << file;
    }
    LangGuard zh(i18n::Lang::ZhCN);
    auto missing = (dir / "gone.png").string();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // reason that follows the path is left open.
    EXPECT_EQ(error_text([&] { (void)llm::content({llm::ImagePath{missing}}); }).rfind("读不了图片：" + missing, 0), 0u);
    // A huge (here sparse) file is refused from its size, never read into memory.
    const auto huge = dir / "huge.png";
    // resize_file needs an existing file, so the comma expression first creates it through a
    // temporary stream and then yields the path. The ull suffix keeps 10 << 30, which is 10 GiB,
    // from overflowing a 32-bit int.
    fs::resize_file((std::ofstream(huge), huge), 10ull << 30);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { (void)llm::content({llm::ImagePath{huge}}); }).rfind("读不了图片：" + huge.string(), 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(LlmRules, RepliesAndStatuses) {
    LangGuard zh(i18n::Lang::ZhCN);
    struct JsonCase {
        const char* reply;
        const char* object;  // null: refused
    };
    // The object may sit inside prose or a code fence, but it must be an object: an array is
    // refused. In "} oops {" the closing brace comes before the opening one, so both braces are
    // present yet enclose nothing.
    const JsonCase json_cases[] = {
        {R"(  {"a":1} )", R"({"a":1})"},
        {"Sure! Here it is: {\"a\": {\"b\": 2}} Hope that helps.", R"({"a":{"b":2}})"},
        {"```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"[1, 2]", nullptr},
        {"} oops {", nullptr},
        {"{ not json }", nullptr},
        {"", nullptr},
    };
    for (const auto& c : json_cases) {
        if (c.object) {
            EXPECT_EQ(json::dump(llm::parse_json(c.reply)), c.object) << c.reply;
        } else {
            EXPECT_EQ(error_text([&] { (void)llm::parse_json(c.reply); }), "AI 模型回的不是要的格式") << c.reply;
        }
    }

    // In a JSON reply only a string under "color" counts, so "colour" and an array are both false.
    // In plain text red must stand as a word of its own: "reddish" fails, while the hyphen in
    // "red-ish" ends the word and passes.
    const std::pair<const char*, bool> red[] = {
        {R"({"color": "Red"})", true},     {"The image is RED.", true},     {R"({"color": "crimson red"})", true},
        {R"({"color": "Blue"})", false},   {R"({"colour": "red"})", false}, {"reddish", false},
        {R"({"color": ["red"]})", false}, {"red-ish, mostly", true},
    };
    for (auto [reply, says] : red) EXPECT_EQ(llm::says_red(reply), says) << reply;

    // Each é takes two bytes in UTF-8, so the cut is shown to count characters: 200 of them are
    // 400 bytes. A cut at 200 bytes would leave only 100.
    std::string long_body = testing_support::repeat("é", 1000);
    std::string cut = testing_support::repeat("é", 200);
    const std::pair<std::uint16_t, std::string> statuses[] = {
        {401, "AI 模型返回了错误 401，检查一下设置里的密钥：" + cut},
        {403, "AI 模型返回了错误 403，检查一下设置里的密钥：" + cut},
        {404, "AI 模型返回了错误 404，检查一下设置里的地址和模型名：" + cut},
        {429, "AI 模型返回了错误 429，请求太频繁或额度用完了：" + cut},
        {500, "AI 模型返回了错误 500：" + cut},
    };
    for (const auto& [status, message] : statuses) {
        auto e = llm::http_error(status, long_body);
        EXPECT_EQ(e.code(), status);
        EXPECT_EQ(std::string(e.what()), message);
    }
    // The debug form escapes the quote inside the message, and 400 carries no hint about settings.
    EXPECT_EQ(llm::http_error(400, "x\"y").debug(), R"(HttpError { status: 400, message: "AI 模型返回了错误 400：x\"y" })");
    EXPECT_EQ(json::dump(llm::to_json(llm::Usage{3, 5})), R"({"prompt":3,"completion":5})");
    EXPECT_EQ(json::dump(llm::to_json(llm::TestResult{true, 12})), R"({"vision":true,"ms":12})");
}

TEST(LlmRules, DeepSeekBodies) {
    llm::Llm deepseek{"https://api.deepseek.com", "deepseek-chat", "k"};
    llm::Chat chat{"sys", {llm::Text{"hi"}}};
    EXPECT_EQ(llm::request_body(deepseek, chat, false), golden("llm.deepseek.golden.json"));
    // The same chat is reused with both switches on, so the second golden body covers reasoning
    // and JSON mode together.
    chat.reasoning = true;
    chat.json = true;
    EXPECT_EQ(llm::request_body(deepseek, chat, true), golden("llm.deepseek_reasoning.golden.json"));
}

class LlmE2E : public ::testing::Test {
protected:
    // The script name becomes part of the URL path, which is how a test picks the answer it will
    // get. With the default empty key no Authorization header is sent.
    [[nodiscard]] llm::Llm at(const std::string& script, std::string key = "") const {
        return {server.url("/llm/" + script + "/v1"), "m", std::move(key)};
    }
    // What the stand-in recorded: {"path", "authorization", "body"} per request.
    [[nodiscard]] std::vector<json::Value> recorded() const {
        // The log holds one JSON record per line and is read afresh on each call. It grows through
        // a test, so later checks must allow for earlier requests.
        std::vector<json::Value> out;
        std::istringstream in(testing_support::read_text(root / ".llm.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // The body is stored as a string inside the record, which keeps the exact text sent; looking
    // inside it takes a second parse.
    [[nodiscard]] std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : recorded()) out.push_back(r["body"].get<std::string>());
        return out;
    }
    // The order of these members matters: the server is built from the directory's path, so root
    // must come first, and it is then destroyed after the server.
    TempDir root;
    TestServer server{root.path()};
    http::Client client;
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(LlmE2E, BodiesAndTheKeyHeader) {
    TempDir pics;
    testing_support::write_text(pics / "pic.JPG", "abc");
    llm::Chat text{"sys", {llm::Text{"a"}, llm::Text{"b"}}};
    auto reply = llm::chat(client, at("reply", "k"), text);
    EXPECT_EQ(reply.text, R"({"ok": true})");
    EXPECT_EQ(reply.usage, (llm::Usage{3, 5}));
    // Each variant is a copy of the text chat with one switch changed, so its golden body differs
    // for that reason alone.
    llm::Chat json_mode = text;
    json_mode.json = true;
    EXPECT_EQ(llm::chat_json(client, at("reply"), json_mode).first, json::parse(R"({"ok": true})"));
    llm::Chat reasoning = text;
    reasoning.reasoning = true;
    (void)llm::chat(client, at("reply"), reasoning);
    llm::Chat image{"sys", {llm::Text{"What?"}, llm::ImagePath{pics / "pic.JPG"}}};
    (void)llm::chat(client, at("reply"), image);

    auto got = recorded();
    // The four requests are matched to the golden files by position, so adding or moving a call
    // above means changing the list below. The assertion stops the test before a missing record is
    // indexed.
    ASSERT_EQ(got.size(), 4u);
    const char* files[] = {"llm.text.golden.json", "llm.json_mode.golden.json", "llm.reasoning.golden.json",
                           "llm.image.golden.json"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i]["body"].get<std::string>(), golden(files[i])) << files[i];
    EXPECT_EQ(got[0]["path"], "/llm/reply/v1/chat/completions");
    EXPECT_EQ(got[0]["authorization"], "Bearer k");
    // The second request was made without a key, and the absent header is recorded as null.
    EXPECT_TRUE(got[1]["authorization"].is_null());
}

TEST_F(LlmE2E, KeyIsNeverSentInClear) {
    // This address lies in a block reserved for documentation, so no real server should answer
    // there. An attempt to connect would tend to wait for a timeout, which the five-second limit
    // below would reveal.
    llm::Llm remote{"http://192.0.2.1:9/v1", "m", "k"};
    auto started = std::chrono::steady_clock::now();
    try {
        (void)llm::chat(client, remote, {"sys", {llm::Text{"a"}}});
        ADD_FAILURE() << "a key went out over http";
    } catch (...) {
        EXPECT_EQ(errors::code_in(std::current_exception()), "insecure_key");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no connection was tried";
    // On this machine a key may go over http.
    remote.base = "http://localhost:" + std::to_string(server.port()) + "/llm/reply";
    EXPECT_EQ(llm::chat(client, remote, {"sys", {llm::Text{"a"}}}).text, R"({"ok": true})");
}

TEST_F(LlmE2E, OneResendWithoutJsonModeOn400) {
    llm::Chat chat{"sys", {llm::Text{"a"}}};
    chat.json = true;
    // The caller sees only the success: the first request is answered with 400, and the client
    // repeats it once without response_format.
    EXPECT_EQ(llm::chat(client, at("json400"), chat).text, R"({"ok": true})");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("\"response_format\""), std::string::npos);
    EXPECT_EQ(sent[1].find("\"response_format\""), std::string::npos);

    struct Case {
        const char* script;
        bool json;
        std::uint16_t status;
    };
    // None of these may be resent: the 400 came without JSON mode, so there is nothing to drop;
    // the 500 is not a 400; and the redirect surfaces as an error with status 302.
    for (auto c : {Case{"status-400", false, 400}, Case{"status-500", true, 500}, Case{"redirect", true, 302}}) {
        // The log already holds the two requests from above, so each case is measured by its
        // growth.
        auto before = bodies().size();
        chat.json = c.json;
        try {
            (void)llm::chat(client, at(c.script), chat);
            ADD_FAILURE() << c.script;
        } catch (const llm::HttpError& e) {
            EXPECT_EQ(e.code(), c.status) << c.script;
        }
        EXPECT_EQ(bodies().size(), before + 1) << c.script;
    }
}

TEST_F(LlmE2E, StatusesAndBrokenAnswers) {
    llm::Chat chat{"sys", {llm::Text{"a"}}};
    auto cut = testing_support::repeat("é", 200);
    const std::pair<const char*, std::string> statuses[] = {
        {"status-401", "AI 模型返回了错误 401，检查一下设置里的密钥：" + cut},
        {"status-403", "AI 模型返回了错误 403，检查一下设置里的密钥：" + cut},
        {"status-404", "AI 模型返回了错误 404，检查一下设置里的地址和模型名：" + cut},
        {"status-429", "AI 模型返回了错误 429，请求太频繁或额度用完了：" + cut},
        {"status-500", "AI 模型返回了错误 500：" + cut},
    };
    for (const auto& [script, message] : statuses)
        EXPECT_EQ(error_text([&] { (void)llm::chat(client, at(std::string(script) + "-1000"), chat); }), message)
            << script;

    // Only the start of the message is compared, since details may follow it.
    const std::pair<const char*, const char*> broken[] = {
        {"notjson", "AI 模型返回的内容无法解析"},
        {"nocontent", "AI 模型没有返回内容"},
        {"big", "AI 模型返回的内容无法解析"},
    };
    for (auto [script, message] : broken)
        EXPECT_EQ(error_text([&] { (void)llm::chat(client, at(script), chat); }).rfind(message, 0), 0u) << script;

    // The exchange still succeeds here, with both token counts at zero.
    EXPECT_EQ(llm::chat(client, at("usage"), chat).usage, (llm::Usage{0, 0}));

    // The port is borrowed from a server that lives only inside the block, so by the time it is
    // used nothing should be listening on it and the connection is refused.
    int refused_port = 0;
    {
        TestServer gone(root.path());
        refused_port = gone.port();
    }
    llm::Llm nobody{"http://127.0.0.1:" + std::to_string(refused_port) + "/v1", "m", ""};
    // What the reader gets is the catalogue's sentence, never the HTTP client's own words.
    EXPECT_EQ(error_text([&] { (void)llm::chat(client, nobody, chat); }),
              "连不上 AI 模型：没连上服务器，检查一下网络或代理再试");
    llm::Chat hurried = chat;
    // The short timeout makes the stalled answer fail after half a second, and it is set on a copy
    // so that chat keeps its own.
    hurried.timeout = std::chrono::milliseconds(500);
    EXPECT_EQ(error_text([&] { (void)llm::chat(client, at("stall"), hurried); }),
              "连不上 AI 模型：服务器太久没有回应，检查一下网络或代理再试");
}

TEST_F(LlmE2E, ModelTestAsksAboutTheRedPicture) {
    auto seen = llm::test(client, at("vision"));
    EXPECT_TRUE(seen.vision);
    auto sent = recorded();
    ASSERT_EQ(sent.size(), 2u);
    // Message 0 is the system prompt and message 1 the user's; within that, content 0 is the
    // question and content 1 the picture.
    auto second = json::parse(sent[1]["body"].get<std::string>());
    const auto& picture = second["messages"][1]["content"][1]["image_url"];
    // These characters are how the fixed PNG signature starts in base64, so the data really is a
    // PNG and not just labelled as one.
    EXPECT_EQ(picture["url"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    EXPECT_EQ(picture["detail"], "low");
    EXPECT_EQ(second["response_format"]["type"], "json_object");

    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The extra sink catches what llm::test logs. It must be the last one when pop_back runs, and
    // it must be gone before log is destroyed, because it writes into that stream.
    spdlog::default_logger()->sinks().push_back(sink);
    auto blind = llm::test(client, at("vision400"));
    spdlog::default_logger()->sinks().pop_back();
    // A failed picture step is logged and reported as no vision; it isn't thrown.
    EXPECT_FALSE(blind.vision);
    EXPECT_NE(log.str().find("测试看图没有通过：AI 模型返回了错误 400"), std::string::npos) << log.str();
    EXPECT_EQ(recorded().size(), 2u + 3u) << "the ping, the picture and its one resend";

    // Here the ping itself is refused, and that error does reach the caller.
    EXPECT_EQ(error_text([&] { (void)llm::test(client, at("status-401")); }).rfind("AI 模型返回了错误 401", 0), 0u);
}

TEST(LlmImageE2E, IsA64By64RedPng) {
    auto png = llm::test_image();
    // The size is asserted first because the checks below index fixed offsets: the signature fills
    // bytes 0 to 7, the chunk length 8 to 11 and the IHDR name 12 to 15. Width and height follow,
    // then the bit depth at 24 and the colour type at 25.
    ASSERT_EQ(png.size(), 136u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 2) << "truecolour without alpha";
    TempDir dir;
    testing_support::write_text(dir / "red.png", png);
    // Decoding with ffmpeg, which must be installed, checks the picture independently of the code
    // that made it. The raw output has three bytes per pixel and no header, so 64 by 64 gives
    // 12288 bytes.
    auto decoded = testing_support::run({"ffmpeg", "-v", "error", "-i", (dir / "red.png").string(), "-f", "rawvideo",
                                         "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(decoded.status, 0);
    ASSERT_EQ(decoded.out.size(), 64u * 64u * 3u);
    // Each step covers one pixel, which must be red 224, green 32, blue 32. ASSERT stops at the
    // first wrong one instead of reporting up to 4096.
    for (std::size_t i = 0; i < decoded.out.size(); i += 3)
        ASSERT_EQ(decoded.out.substr(i, 3), "\xe0\x20\x20") << "pixel " << i / 3;
}

}  // namespace llm_test
