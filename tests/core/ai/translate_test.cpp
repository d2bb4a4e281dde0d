// Subtitle translation against the loopback chat stand-in, which answers every numbered line
// it is sent as "n\t<T> text" and leaves out the lines holding MISSING.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace translate_test {

using subtitle::Cue;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::TempDir;
using testing_support::TestServer;

class TranslateE2E : public ::testing::Test {
protected:
    void TearDown() override {
        if (core) core->shutdown();
    }
    [[nodiscard]] llm::Llm at(const std::string& script) const { return {server.url("/llm/" + script), "m", ""}; }
    [[nodiscard]] std::vector<std::string> user_texts() const {
        std::vector<std::string> out;
        std::istringstream in(testing_support::read_text(root / ".llm.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto body = json::parse(json::parse(line)["body"].get<std::string>());
            out.push_back(body["messages"][1]["content"].get<std::string>());
        }
        return out;
    }
    [[nodiscard]] std::string first_body() const {
        std::istringstream in(testing_support::read_text(root / ".llm.jsonl"));
        std::string line;
        std::getline(in, line);
        return json::parse(line)["body"].get<std::string>();
    }
    queue::Core& open_core() {
        auto o = testing_support::core_options(data.path());
        core = queue::Core::open(std::move(o));
        return *core;
    }
    TempDir root, data;
    TestServer server{root.path()};
    http::Client client;
    LangGuard zh{i18n::Lang::ZhCN};
    std::optional<queue::Core> core;
};

std::vector<Cue> numbered_cues(std::size_t n) {
    std::vector<Cue> cues;
    for (std::size_t i = 1; i <= n; ++i) cues.push_back({i * 1.5, i * 1.5 + 1, "line " + std::to_string(i)});
    cues[1].text = "MISSING\nkept";
    return cues;
}

TEST_F(TranslateE2E, ChunksOfFortyNumberedLines) {
    auto cues = numbered_cues(85);
    auto out = subtitle::translate_with(client, at("translate"), cues, "Deutsch");

    auto sent = user_texts();
    ASSERT_EQ(sent.size(), 3u);
    const std::size_t sizes[] = {40, 40, 5};
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(std::count(sent[c].begin(), sent[c].end(), '\n'), static_cast<long>(sizes[c]));
        EXPECT_EQ(sent[c].rfind("1\t", 0), 0u) << "numbered from 1";
        EXPECT_NE(sent[c].find("\n" + std::to_string(sizes[c]) + "\t"), std::string::npos);
    }
    EXPECT_EQ(sent[2], "1\tline 81\n2\tline 82\n3\tline 83\n4\tline 84\n5\tline 85\n");
    EXPECT_EQ(first_body(), testing_support::read_text(testing_support::source_dir() /
                                                       "tests/core/data/translate.first.golden.json"));

    ASSERT_EQ(out.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(out[i].start, cues[i].start);
        EXPECT_EQ(out[i].end, cues[i].end);
    }
    EXPECT_EQ(out[0].text, "<T> line 1");
    EXPECT_EQ(out[1].text, "MISSING\nkept") << "an unanswered line keeps both its lines";
    EXPECT_EQ(out[84].text, "<T> line 85");
}

TEST_F(TranslateE2E, AnyFailedChunkFailsTheWhole) {
    EXPECT_EQ(error_text([&] { (void)subtitle::translate_with(client, at("fail2"), numbered_cues(85), "Deutsch"); }),
              "AI 模型返回了错误 500：boom\n");
    EXPECT_EQ(user_texts().size(), 2u);
}

TEST_F(TranslateE2E, SettingsAreCheckedFirst) {
    auto& c = open_core();
    // Opening and changing the settings apply the settings' language: the texts are compared
    // in whatever language that is.
    const char* no_address = "还没有设置 AI 模型，在设置里填一个 OpenAI 兼容的地址（本地 Ollama 也可以）";
    const char* no_model = "还没有填 AI 模型的名字，在设置里填上（比如 deepseek-flash、qwen2.5）";
    EXPECT_EQ(error_text([&] { (void)subtitle::translate(c, {}, "English"); }), i18n::text(no_address));
    (void)c.patch_settings({{"llmBaseUrl", "  "}, {"llmModel", "m"}});
    EXPECT_EQ(error_text([&] { (void)subtitle::translate(c, {}, "English"); }), i18n::text(no_address));
    (void)c.patch_settings({{"llmBaseUrl", server.url("/llm/translate")}, {"llmModel", " "}});
    EXPECT_EQ(error_text([&] { (void)subtitle::translate(c, {}, "English"); }), i18n::text(no_model));
    (void)c.patch_settings({{"llmModel", "m"}});
    EXPECT_TRUE(subtitle::translate(c, {}, "English").empty());
    EXPECT_TRUE(user_texts().empty()) << "no cues, no request";
    auto out = subtitle::translate(c, {{0, 1, "hi"}}, "English");
    EXPECT_EQ(out, (std::vector<Cue>{{0, 1, "<T> hi"}}));
}

}  // namespace translate_test
