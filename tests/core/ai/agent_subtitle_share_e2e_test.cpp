// The subtitle and share_video tools through the call entry on a real core: site tracks from a
// loopback page (Debian's yt-dlp), speech recognition by the speech script over the stand-in
// recognition packages, burning and bundles with ffmpeg, and a recording clipboard that must
// stay untouched.
#include <gtest/gtest.h>

#include <thread>

#include "core/platform/pasteboard.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "support/whisper_support.hpp"
#include "agent_core_fixture.hpp"

namespace agent_subtitle_share_test {

namespace fs = std::filesystem;
using json::Value;

// Two lines of Chinese over five seconds; `pause` seconds before each line.
std::string speech_plan(double pause = 0) {
    return R"({"segments":[{"start":0,"end":1,"text":"你好"},{"start":1,"end":2,"text":"世界"}],"language":"zh-CN",)"
           R"("duration":5,"sleep":)" +
           std::to_string(pause) + "}";
}

// A clipboard that only records.
struct RecordingClipboard : pasteboard::Writer {
    std::vector<pasteboard::Contents> writes;
    void write(const pasteboard::Contents& contents) override { writes.push_back(contents); }
};

// Speech recognition here is steered by models/plan.json: SetUp writes a default plan, and a test
// calls plan() again before the tool call it should affect. A tool call blocks until its task
// ends, so tests that must act in the middle put the call on a thread and watch the task records.
class AgentSubtitleShareE2E : public agent_test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        auto s = core->settings();
        s.python_path = testing_support::python();
        core->set_settings(s);
        models = core->paths().root / "models";
        testing_support::put_model(models, s.whisper_model);
        plan(speech_plan());
    }
    void TearDown() override {
        // Takes out the clipboard a test may have installed, so that it cannot receive writes from
        // the next test.
        pasteboard::install(nullptr);
        CoreFixture::TearDown();
    }

    // Overwrites the one plan file, so the last plan written holds for the calls that follow.
    void plan(const std::string& text) const { testing_support::write_text(models / "plan.json", text); }

    // A video in a folder of its own, filed under the title "Talk", with a page when given.
    std::pair<std::int64_t, fs::path> video(const std::string& folder, const std::string& page = {}) const {
        // Every video is called talk.mp4, so expected names such as talk.zh-CN.srt are the same in
        // each test; the folder tells two videos of one test apart.
        auto path = home.path() / folder / "talk.mp4";
        fs::create_directories(path.parent_path());
        fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), path);
        // Added directly: a page is what filing a local file cannot give.
        library::NewAsset a;
        a.kind = "video";
        a.title = "Talk";
        a.path = path;
        a.page_url = page;
        a.format = "mp4";
        // No length is set on the item, and the frame counts in the share test rest on that. The
        // path is returned so that a test can look at what was written beside the video.
        return {core->library().add(a), path};
    }
    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // The iterator gives entries in no set order; sorting lets a test compare the whole list,
        // so that one leftover file makes it fail.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::map<std::string, std::string> stored(std::int64_t id) const {
        std::map<std::string, std::string> out;
        for (const auto& l : core->library().cue_langs(id)) out[l.lang] = l.src;
        return out;
    }

    // Needs at least one record, since back() on an empty list is undefined. Tests use it for the
    // newest task, so it relies on the records standing in order of creation.
    tasks::TaskStatus last_task() const { return core->tasks().records().back(); }

    // Waits until a running task of `kind` has made some progress.
    std::optional<tasks::TaskStatus> running(const std::string& kind) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& t : core->tasks().records())
                if (t.kind == kind && t.st == "run" && t.pct > 0) return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Timed out. A caller with a call thread must join it before asserting on this result.
        return std::nullopt;
    }

    testing_support::ScopedEnv site{"PYTHONPATH", testing_support::stub_site().c_str()};
    testing_support::TempDir www;
    // Built from the path of www, so it must be declared after it; destruction runs in reverse and
    // ends the server before its folder goes.
    testing_support::TestServer server{www.path()};
    fs::path models;
};

TEST_F(AgentSubtitleShareE2E, SubtitleSourcesAndExactOutputs) {
    // GTEST_SKIP returns from the test body, so the local-file cases further down are skipped as
    // well.
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    auto [paged, paged_file] = video("paged", server.url("/subs/ok/page.html"));
    // Only the exact names choose a source: the others try the page first.
    const std::pair<const char*, const char*> sources[] = {
        {"Whisper", "platform"}, {" whisper", "platform"}, {"whisper", "faster-whisper"}, {"platform", "platform"}};
    // The last pair asks for the platform right after a speech answer on the same item, so a
    // source carried over from the call before would be noticed.
    for (const auto& [source, made] : sources) {
        auto got = call("subtitle", {{"asset_id", paged}, {"source", source}});
        EXPECT_EQ(got["source"], made) << source;
    }
    auto task = last_task();
    EXPECT_EQ(task.kind, "subtitle");
    EXPECT_EQ(task.title, "Talk 的字幕");
    EXPECT_EQ(task.asset_id, paged);
    EXPECT_EQ(task.st, "ok");

    auto [own, own_file] = video("own");
    // A local file has no page: auto falls back to speech recognition.
    auto heard = call("subtitle", {{"asset_id", own}});
    // Compared as text, so the order of the keys counts too. The two cues are the plan's two
    // segments.
    EXPECT_EQ(json::dump(heard), json::dump(Value{{"path", (own_file.parent_path() / "talk.zh-CN.srt").string()},
                                                  {"source", "faster-whisper"},
                                                  {"language", "zh-CN"},
                                                  {"cues", 2}}));
    EXPECT_EQ(last_task().result, heard) << "the task's result is the answer";

    const auto out = home.path() / "out";
    fs::create_directories(out);
    struct Case {
        Value args;
        // Where the file must end up, which can differ from the output asked for: out/a with the
        // format txt becomes out/a.txt.
        fs::path path;
        std::string starts;
    } cases[] = {
        {{{"asset_id", own}, {"format", "VTT"}, {"output", (out / "a.vtt").string()}}, out / "a.vtt", "WEBVTT"},
        {{{"asset_id", own}, {"format", "txt"}, {"output", (out / "a").string()}}, out / "a.txt", "你好\n世界"},
    };
    for (const auto& c : cases) {
        auto got = call("subtitle", c.args);
        EXPECT_EQ(got["path"], c.path.string());
        EXPECT_TRUE(testing_support::read_text(c.path).starts_with(c.starts)) << c.path;
    }
    // Moved to the exact place, not copied: beside the video lies only the first file.
    EXPECT_EQ(files_in(own_file.parent_path()), (std::vector<std::string>{"talk.mp4", "talk.zh-CN.srt"}));
}

TEST_F(AgentSubtitleShareE2E, TranslationWithoutAModelKeepsTheLinesAndWritesNoFile) {
    auto [id, file] = video("v");
    EXPECT_EQ(error("subtitle", {{"asset_id", id}, {"translate_to", "English"}}),
              "还没有设置 AI 模型，在设置里填一个 OpenAI 兼容的地址（本地 Ollama 也可以）");
    EXPECT_EQ(last_task().st, "err");
    // Recognition ran before the translation failed, and its lines stay in the library. The stored
    // source is "whisper", while the tool's answer calls the same thing "faster-whisper".
    EXPECT_EQ(stored(id), (std::map<std::string, std::string>{{"zh-CN", "whisper"}}));
    EXPECT_EQ(files_in(file.parent_path()), std::vector<std::string>{"talk.mp4"});
}

TEST_F(AgentSubtitleShareE2E, BurnFilesTheCopyAsAChildAndSharesTheProgress) {
    auto [id, file] = video("v");
    plan(speech_plan(0.3));  // far enough apart that every progress step is published
    // Subscribing comes before the call so that no progress is missed; the events wait in the
    // queue until they are read below.
    auto events = core->subscribe();
    auto got = call("subtitle", {{"asset_id", id}, {"format", "txt"}, {"burn", true}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "language", "cues", "burned_path", "burned_asset_id"}));
    EXPECT_EQ(got["path"], (file.parent_path() / "talk.zh-CN.txt").string());
    auto burned = fs::path(got["burned_path"].get<std::string>());
    EXPECT_TRUE(fs::exists(burned));
    auto copy = core->library().get(got["burned_asset_id"].get<std::int64_t>());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->path, burned);
    EXPECT_EQ(copy->parent_id, id);

    // The recognition (a fifth and two fifths of the sound) fills the first 60 %.
    std::vector<double> pcts;
    // try_recv does not wait, so the loop ends at the first empty read. That is enough because the
    // call has already returned.
    while (auto e = events.try_recv())
        if (auto* ev = std::get_if<queue::EventRef>(&*e))
            if (auto* task = std::get_if<model::event::Task>(&(*ev)->payload); task && task->task["kind"] == "subtitle")
                pcts.push_back(task->task["pct"].get<double>());
    ASSERT_FALSE(pcts.empty());
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end())) << testing::PrintToString(pcts);
    // The first line ends at second 1 of 5, which is 20 % of the recognition, and 20 % of 60 is
    // 12. The second ends at second 2, so 40 % of 60 gives 24.
    EXPECT_NE(std::find(pcts.begin(), pcts.end(), 12.0), pcts.end()) << testing::PrintToString(pcts);
    EXPECT_NE(std::find(pcts.begin(), pcts.end(), 24.0), pcts.end()) << testing::PrintToString(pcts);
    EXPECT_EQ(pcts.back(), 100);
}

TEST_F(AgentSubtitleShareE2E, AFileAtTheOutputMeanwhileIsNeverReplaced) {
    auto [id, file] = video("v");
    // The pause leaves about two seconds between the progress of the first line and the end of the
    // recognition, time enough for running() to notice and for the test to write its file.
    plan(speech_plan(2));
    const auto exact = home.path() / "exact.srt";
    std::string error;
    // this-> is needed because the local string hides the method. The string is written on the
    // thread and may be read only after the join.
    std::thread call_thread([&] { error = this->error("subtitle", {{"asset_id", id}, {"output", exact.string()}}); });
    // Someone else writes there while the lines are being recognised.
    auto seen = running("subtitle");
    if (seen) testing_support::write_text(exact, "someone else's");
    // Joined before the assertion, because a failing ASSERT_TRUE returns from the test, and
    // destroying a joinable thread ends the program.
    call_thread.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(error, "OUTPUT_EXISTS: 「" + exact.string() + "」已经存在，Klipso 不会覆盖它");
    EXPECT_EQ(testing_support::read_text(exact), "someone else's");
    EXPECT_EQ(files_in(file.parent_path()), std::vector<std::string>{"talk.mp4"}) << "the automatic file is deleted";
    EXPECT_EQ(stored(id), (std::map<std::string, std::string>{{"zh-CN", "whisper"}})) << "the lines stay";
}

TEST_F(AgentSubtitleShareE2E, ACancelledSubtitleTaskEndsTheCall) {
    auto [id, file] = video("v");
    // The pause comes before the first line too, so there is no progress for a long time. The loop
    // below therefore looks only for the state "run" instead of using running().
    plan(speech_plan(30));
    std::string error;
    std::thread call_thread([&] { error = this->error("subtitle", {{"asset_id", id}}); });
    std::optional<std::uint64_t> task;
    for (int i = 0; i < 6000 && !task; ++i) {
        for (const auto& t : core->tasks().records())
            if (t.kind == "subtitle" && t.st == "run") task = t.id;
        if (!task) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (task) core->tasks().cancel_task(*task);
    call_thread.join();
    ASSERT_TRUE(task);
    EXPECT_EQ(error, "CANCELLED");
    EXPECT_EQ(last_task().st, "cancel");
}

TEST_F(AgentSubtitleShareE2E, ShareVideoAnswersTheBundleWithoutCopyingIt) {
    auto clipboard = std::make_shared<RecordingClipboard>();
    pasteboard::install(clipboard);
    auto [id, file] = video("v");
    auto got = call("share_video", {{"asset_id", id}, {"max_frames", 0}, {"url", "https://example.com/other"}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"markdown", "frames", "bundle_dir", "asset_id", "transcript_source"}));
    EXPECT_EQ(got["asset_id"], id) << "the item wins over the link";
    // No job means that the link was not queued for download.
    EXPECT_TRUE(core->jobs().empty());
    EXPECT_EQ(got["transcript_source"], "faster-whisper");
    EXPECT_EQ(got["frames"].size(), 1u) << "0 asks for one frame";
    auto dir = fs::path(got["bundle_dir"].get<std::string>());
    EXPECT_EQ(testing_support::read_text(dir / "context.md"), got["markdown"]);
    EXPECT_NE(got["markdown"].get<std::string>().find("你好"), std::string::npos);
    EXPECT_TRUE(fs::exists(got["frames"][0].get<std::string>()));
    EXPECT_TRUE(clipboard->writes.empty());

    // Without speech the bundle has no transcript; frame counts that are not whole numbers of
    // at least 0 leave the choice to the length (eight when it is unknown, as here).
    plan(R"({"segments":[],"raise_after":0})");
    // The first pair shows the upper limit: 50 frames are asked for and 20 are given.
    const std::pair<Value, std::size_t> frames[] = {{50, 20}, {2.5, 8}, {-3, 8}, {"5", 8}};
    for (const auto& [asked, count] : frames) {
        auto bundle = call("share_video", {{"asset_id", id}, {"max_frames", asked}});
        EXPECT_EQ(bundle["frames"].size(), count) << json::dump(asked);
        EXPECT_TRUE(bundle["transcript_source"].is_null());
    }
    EXPECT_TRUE(clipboard->writes.empty());
}

TEST_F(AgentSubtitleShareE2E, ShareVideoFilesANewPathAndNeedsSomething) {
    plan(R"({"segments":[],"raise_after":0})");
    auto file = clip("h264_aac_3s.mp4", "new.mp4");
    auto got = call("share_video", {{"path", file.string()}, {"max_frames", 1}});
    auto item = core->library().by_path(file);
    ASSERT_TRUE(item);
    EXPECT_EQ(got["asset_id"], item->id);

    EXPECT_EQ(error("share_video", Value::object()), "需要一个链接或素材");
    EXPECT_EQ(error("share_video", {{"path", " "}, {"url", " "}}), "需要一个链接或素材") << "blanks count as absent";
}

}  // namespace agent_subtitle_share_test
