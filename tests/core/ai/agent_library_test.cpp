// The library, cue, category, tag and preset tools through the call entry on a real core and
// library file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/store/presets.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::error_message;
using json::Value;
using queue::Core;

namespace {

class AgentLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        auto o = testing_support::core_options(dir.path());
        o.scheduler = true;
        o.tick = std::chrono::milliseconds(20);
        o.services.load_presets = [](const fs::path&) {
            return std::vector<queue::Preset>{{"Clip", {"下载", "转成 MP3"}, true, {}},
                                              {"Hidden", {"下载"}, false, {}},
                                              {"Audio", {"下载 音频"}, true, {}}};
        };
        // Links with "list" become lists waiting for a choice; others end done with a file.
        o.services.pipeline = [](const Core& c, std::uint64_t id, const queue::Run&) {
            queue::JobHandle(c, id).update([](model::Job& j) {
                if (j.url.find("list") != std::string::npos) {
                    j.choose = true;
                    j.state = model::JobState::Pause;
                    j.entries.push_back(model::Entry{});
                    return;
                }
                j.state = model::JobState::Done;
                j.phase = model::Phase::Done;
                j.path = "/saved/clip.mp4";
                j.assetId = 41;
            });
        };
        core.emplace(Core::open(std::move(o)));
    }
    void TearDown() override { core->shutdown(); }

    Value call(std::string_view tool, const std::string& args) const {
        return agent::call(*core, "test", tool, Value::parse(args));
    }
    std::string error(std::string_view tool, const std::string& args) const {
        return error_message([&] { return call(tool, args); });
    }

    // An item whose file exists.
    std::int64_t item(const std::string& title, const std::string& kind = "video") {
        // Listings go newest first by the millisecond of adding, and items of one millisecond have
        // no order among themselves: each gets its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto path = dir / ("media/" + std::to_string(++made) + ".mp4");
        testing_support::write_text(path, "x");
        library::NewAsset a;
        a.kind = kind;
        a.title = title;
        a.path = path;
        a.format = "MP4";
        return core->library().add(a);
    }

    // Whether a "library" event arrived on the receiver.
    static bool library_event(queue::Receiver& events) {
        while (auto got = events.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*got))
                if (std::holds_alternative<model::event::Library>((*e)->payload)) return true;
        return false;
    }

    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::TempDir dir;
    std::optional<Core> core;
    int made = 0;
};

}  // namespace

TEST_F(AgentLibrary, QueryCapsTheLimitAndReadsWrongShapesAsTheEmptyQuery) {
    std::vector<library::NewAsset> many;
    for (int i = 0; i < 203; ++i) {
        library::NewAsset a;
        a.kind = "video";
        a.title = "clip " + std::to_string(i);
        a.path = dir / ("many/" + std::to_string(i) + ".mp4");
        many.push_back(a);
    }
    (void)core->library().add_many(many);
    auto page = item("saved page", "page");
    auto site = item("cloned site", "site");
    auto song = item("sunset song", "audio");
    auto music = core->library().add_category("Music", "", "user");
    core->library().set_category({song}, music, "user");
    const std::int64_t all = 206;

    struct Case {
        const char* args;
        std::size_t items;
        std::int64_t count;
        std::int64_t first;  // id of the first item; 0: not checked
    };
    const Case cases[] = {
        {R"({"limit": 500})", 200, all, song},
        {R"({"limit": 0})", 0, all, 0},
        {R"({"limit": "20"})", 20, all, song},  // the newest 20 of everything
        {R"({"tags": "x"})", 20, all, song},
        {R"({"limit": "20", "type": "audio"})", 20, all, song},  // the whole query is dropped
        {R"({"type": "web"})", 2, 2, site},
        {R"({"type": "page"})", 1, 1, page},
        {R"({"type": "nonsense"})", 0, 0, 0},
        {R"({"cat": 0, "limit": 1})", 1, all - 1, site},
        {R"({"category_id": 0, "limit": 300})", 200, all - 1, site},
        {R"({"q": "sunset"})", 1, 1, song},
        {R"({"keyword": "sunset"})", 1, 1, song},
        {R"({"query": "sunset"})", 1, 1, song},
        {"null", 20, all, song},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto got = call("library_query", c.args);
        EXPECT_EQ(got["count"], c.count);
        ASSERT_EQ(got["items"].size(), c.items);
        if (c.first) {
            EXPECT_EQ(got["items"][0]["asset_id"], c.first);
        }
    }

    // The item record, its keys in their order; a category of the list names the item's.
    auto record = call("library_query", R"({"q": "sunset"})")["items"][0];
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"category", "asset_id", "title", "type", "path", "url", "source",
                                              "format", "resolution", "duration", "size", "tags", "downloaded",
                                              "has_transcript"}));
    EXPECT_EQ(record["category"], "Music");
    EXPECT_TRUE(record["duration"].is_null());

    // A category id the list does not hold shows as none.
    auto asset = *core->library().get(song);
    EXPECT_TRUE(agent::asset_json(asset, {})["category"].is_null());
}

// A file name that is not UTF-8 can't be written into an answer: the answer fails and says so,
// rather than naming a file with U+FFFD in it that does not exist.
// One item whose name is not UTF-8 never fails the listing of the whole library: it is shown
// with its name repaired, beside the others.
TEST_F(AgentLibrary, APathThatIsNotUtf8IsShownRepaired) {
    auto path = dir / "media" / "odd\xff.mp4";
    testing_support::write_text(path, "x");
    library::NewAsset a;
    a.kind = "video";
    a.title = "odd \xfe";
    a.path = path;
    (void)core->library().add(a);
    (void)item("plain");
    auto listed = call("library_query", "{}");
    ASSERT_EQ(listed["items"].size(), 2u) << listed;
    EXPECT_EQ(listed["items"][1]["path"], text::lossy_utf8(path.native()));
    EXPECT_EQ(listed["items"][1]["title"], "odd \uFFFD");
    EXPECT_EQ(listed["items"][0]["title"], "plain");
}

TEST_F(AgentLibrary, SearchCuesCountsAndCapsLinesAndItems) {
    auto talky = item("talky");
    std::vector<subtitle::Cue> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({i * 2.0, i * 2.0 + 1, "hello world " + std::to_string(i)});
    core->library().set_cues(talky, "en", "platform", seven);
    for (int i = 0; i < 55; ++i)
        core->library().set_cues(item("short " + std::to_string(i)), "en", "whisper", {{1, 2, "hello there"}});

    EXPECT_EQ(error("search_cues", R"({"q": "  "})"), "BAD_ARGS: 需要 q");
    EXPECT_EQ(error("search_cues", R"({"q": 5})"), "BAD_ARGS: 需要 q");

    // Every item says "hello"; only the oldest says "world", seven times.
    auto many = call("search_cues", R"({"q": "hello", "limit": 100})");
    EXPECT_EQ(many["lines"], 7 + 55);
    EXPECT_EQ(many["items"], 56);
    EXPECT_EQ(many["results"].size(), 50u);
    auto plain = call("search_cues", R"({"q": "hello"})");
    ASSERT_EQ(plain["results"].size(), 10u);
    EXPECT_EQ(plain["results"][0]["lines"][0], Value::parse(R"({"start": 1.0, "end": 2.0, "text": "hello there"})"));

    struct Case {
        const char* per;
        std::size_t lines;
        std::int64_t more;
    };
    const Case cases[] = {{"0", 1, 6}, {"-1", 3, 4}, {"2.5", 3, 4}, {"\"3\"", 3, 4}, {"3", 3, 4}, {"50", 7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.per);
        auto got = call("search_cues", std::string(R"({"q": "world", "per": )") + c.per + "}");
        ASSERT_EQ(got["results"].size(), 1u);
        EXPECT_EQ(got["results"][0]["item"]["asset_id"], talky);
        EXPECT_EQ(got["results"][0]["lines"].size(), c.lines);
        EXPECT_EQ(got["results"][0]["more_lines"], c.more);
    }
}

TEST_F(AgentLibrary, GetCuesPrefersTheUntranslatedLanguage) {
    auto talk = item("talk");
    core->library().set_cues(talk, "zh", "translated", {{0, 1, "你好"}, {1, 2, "世界"}, {2, 3, "再见"}});
    core->library().set_cues(talk, "en", "platform", {{0, 1, "hello"}, {1, 2, "world"}});
    auto silent = item("silent");

    // An id given in another form is named as such, not as missing.
    for (const char* bad : {R"({"asset_id": "5"})", R"({"asset_id": "abc"})", R"({"asset_id": 5.5})",
                            R"({"asset_id": 1e30})", R"({"asset_id": true})"})
        EXPECT_EQ(error("get_cues", bad), "BAD_ARGS: asset_id 要写成数字（素材的编号）") << bad;
    for (const char* missing : {R"({})", R"({"asset_id": null})"})
        EXPECT_EQ(error("get_cues", missing), "BAD_ARGS: 需要 asset_id") << missing;
    EXPECT_EQ(error("get_cues", R"({"asset_id": 999})"), "素材库里没有 id 为 999 的素材");

    auto own = call("get_cues", R"({"asset_id": )" + std::to_string(talk) + "}");
    EXPECT_EQ(own["lang"], "en");
    EXPECT_EQ(own["langs"], Value::parse(R"(["en", "zh"])"));
    EXPECT_EQ(own["cues"].size(), 2u);
    auto chosen = call("get_cues", R"({"asset_id": )" + std::to_string(talk) + R"(, "lang": "zh"})");
    EXPECT_EQ(chosen["lang"], "zh");
    EXPECT_EQ(chosen["cues"][2]["text"], "再见");
    auto none = call("get_cues", R"({"asset_id": )" + std::to_string(silent) + R"(, "lang": "  "})");
    EXPECT_EQ(json::dump(none), R"({"asset_id":)" + std::to_string(silent) + R"(,"lang":"","langs":[],"cues":[]})");
}

TEST_F(AgentLibrary, CategoriesAndTagsFileTheItemAndAnnounceIt) {
    auto a = item("a");
    auto music = core->library().add_category("Music", "songs", "user");
    const std::string id = std::to_string(a);

    // The item is resolved before the category or tags are looked at.
    EXPECT_EQ(error("library_set_category", "{}"), "需要 path 或 asset_id");
    EXPECT_EQ(error("library_add_tag", "{}"), "需要 path 或 asset_id");
    EXPECT_EQ(error("library_set_category", R"({"asset_id": )" + id + R"(, "category": 3})"), "需要 category");
    EXPECT_EQ(error("library_add_tag", R"({"asset_id": )" + id + R"(, "tags": "x"})"), "需要 tags");

    auto events = core->subscribe();
    auto filed = call("library_set_category", R"({"asset_id": )" + id + R"(, "category": " music "})");
    EXPECT_EQ(json::dump(filed), R"({"asset_id":)" + id + R"(,"category":"music"})");
    EXPECT_EQ(core->library().get(a)->category_id, music);
    EXPECT_EQ(core->library().categories().first.size(), 1u);
    EXPECT_TRUE(library_event(events));

    auto listed = call("library_categories", "{}");
    EXPECT_EQ(json::dump(listed), R"({"categories":[{"name":"Music","description":"songs","count":1}],"uncategorized":0})");

    auto cleared = call("library_set_category", R"({"asset_id": )" + id + R"(, "category": "　 "})");
    EXPECT_TRUE(cleared["category"].is_null());
    EXPECT_FALSE(core->library().get(a)->category_id);
    EXPECT_TRUE(library_event(events));

    auto tagged = call("library_add_tag", R"({"asset_id": )" + id + R"(, "tags": ["", " x ", "y"]})");
    EXPECT_EQ(tagged["tags"], Value::parse(R"(["x", "y"])"));
    EXPECT_TRUE(library_event(events));
    auto same = call("library_add_tag", R"({"asset_id": )" + id + R"(, "tags": []})");
    EXPECT_EQ(same["tags"], Value::parse(R"(["x", "y"])"));
    EXPECT_TRUE(library_event(events));
}

TEST_F(AgentLibrary, PresetsListOnlyWhatAiMayUseAndRunByExactName) {
    EXPECT_EQ(json::dump(call("preset_list", "{}")),
              R"({"presets":[{"name":"Clip","steps":["下载","转成 MP3"]},{"name":"Audio","steps":["下载 音频"]}]})");

    struct Case {
        const char* args;
        std::string error;
    };
    const Case cases[] = {
        {R"({"name": "  "})", "需要 name"},
        {R"({"name": "clip"})", "PRESET_NOT_FOUND: 没有叫「clip」的预设"},
        {R"({"name": "Clip "})", "PRESET_NOT_FOUND: 没有叫「Clip 」的预设"},
        {R"({"name": "Hidden", "url": "https://a.test/v"})", "PRESET_NOT_ALLOWED: 用户没有允许 AI 使用预设「Hidden」"},
        {R"({"name": "Clip"})", "需要 path 或 asset_id"},
        {R"({"name": "Clip", "url": "https://a.test/list"})", "PRESET_FAILED: "},
    };
    for (const auto& c : cases) EXPECT_EQ(error("preset_run", c.args), c.error) << c.args;

    // The list job stays in the queue, waiting for its entries to be chosen.
    auto jobs = core->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0]->choose);
    EXPECT_EQ(jobs[0]->req.preset, "Clip");

    // The link form answers the finished job; a path given beside the link is not looked at.
    auto done = call("preset_run", R"({"name": "Clip", "url": "https://a.test/v", "path": "/no/such/file"})");
    EXPECT_EQ(json::dump(done), R"({"output":"/saved/clip.mp4","asset_id":41})");
    auto job = core->jobs().back();
    EXPECT_EQ(job->req.origin, "agent:test");

    // An "asset_id" key of any value names an item, so a link beside it is not enough.
    EXPECT_EQ(error("share_video", R"({"asset_id": null, "url": "https://a.test/v"})"), "需要 path 或 asset_id");
}
