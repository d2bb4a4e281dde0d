// The share, subtitle and copy routes over the real work behind them: a bundle of a library
// video made with ffmpeg and the stand-in recogniser, its clipboard copies through a recording
// writer, a share of a link that is cancelled while its download waits, and a page's subtitles
// through the stand-in yt-dlp for YouTube pages; and a wait on a loopback download.
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/pasteboard.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"
#include "tests/core/api/served_api.hpp"

namespace fs = std::filesystem;
using json::Value;
using testing_support::TempDir;

namespace {

// Waits for a condition, not for a fixed time: the machine may be slow.
template <class Pred>
bool work_eventually(Pred pred) {
    // The deadline is taken from the steady clock, so setting the machine's wall clock can neither
    // shorten nor stretch the minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition which came true during the final sleep
    // still counts.
    return pred();
}

// A clipboard that records every change it is given.
struct WorkClipboard : pasteboard::Writer {
    // Guards `writes`: the share's work calls `write` while the test's own thread may be in
    // `seen`.
    std::mutex lock;
    std::vector<pasteboard::Contents> writes;
    void write(const pasteboard::Contents& contents) override {
        std::lock_guard guard(lock);
        writes.push_back(contents);
    }
    // Returns a copy taken under the lock, which does not follow later writes. A test has to call
    // this again to see a new one.
    std::vector<pasteboard::Contents> seen() {
        std::lock_guard guard(lock);
        return writes;
    }
};

class RoutesWorkE2E : public api_test::ServedApi {
protected:
    void SetUp() override {
        ServedApi::SetUp();
        open(
            data.path(),
            [this](api::FocusTarget target) {
                // The callback may run on a thread of the server, so a test that reads `focused`
                // takes the same lock.
                std::lock_guard guard(focus_lock);
                focused.push_back(std::move(target));
            },
            api::default_services(),
            [](queue::Options& o) {
                // These tests need downloads that run by themselves, so the scheduler is on. The
                // 200 ms tick is short beside the 60 and 240 seconds the helpers allow.
                o.scheduler = true;
                o.tick = std::chrono::milliseconds(200);
            });
        // A copy of the settings: changes to it reach the core only through `set_settings`, and
        // fields not named here keep their values.
        auto s = core->settings();
        s.save_dir = (media / "out").string();
        s.python_path = testing_support::python();
        core->set_settings(s);
        testing_support::put_model(core->paths().root / "models", "small");
        testing_support::write_text(
            core->paths().root / "models/plan.json",
            R"({"segments":[{"start":0.5,"end":2,"text":"hello from the clip"}],"language":"en","duration":5})");
    }
    void TearDown() override {
        // The writer is installed for the process, not for this core, so it is removed here even
        // when a test stops half way; otherwise the next test would inherit it.
        pasteboard::install(nullptr);
        ServedApi::TearDown();
    }

    // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A 200
    // here means just that the task was taken on; how its work went is read through `finished`.
    std::uint64_t start(const std::string& path, const std::string& body) {
        auto got = post(path, body);
        EXPECT_EQ(got.status, 200) << got.body;
        return Value::parse(got.body)["task"].get<std::uint64_t>();
    }
    // The task's record once its work has ended.
    Value finished(std::uint64_t id) {
        std::optional<tasks::TaskStatus> record;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (std::chrono::steady_clock::now() < end) {
            record = core->tasks().task(id);
            // Whatever is not "run" counts as an end, be it "ok", "err" or "cancel". An id without
            // a record is polled on until the deadline.
            if (record && record->st != "run") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(record && record->st != "run") << "task " << id << " still running";
        // After a timeout the last record seen is still returned, so the caller's own checks can
        // show it; without a record the value is null.
        return record ? tasks::to_json(*record) : Value();
    }
    // Five seconds of test picture at 10 frames a second, 50 frames in all, with a tone as the
    // sound track. The file lies in `media`, the folder the loopback server is given.
    fs::path make_clip() {
        auto clip = media / "clip.mp4";
        EXPECT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=10:duration=5", "-f", "lavfi", "-i",
                                              "sine=d=5", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                              "-c:a", "aac", clip.string()}),
                  0);
        return clip;
    }

    TempDir data;
    // The order of these members matters: `media` takes its path from `media_dir` and `server` is
    // built from `media`, and members are initialised in the order they are declared.
    TempDir media_dir;
    fs::path media = media_dir.path();
    testing_support::TestServer server{media};
    std::mutex focus_lock;
    std::vector<api::FocusTarget> focused;
    // Set while the fixture is constructed, so before SetUp opens the core; a process started
    // later inherits it.
    testing_support::ScopedEnv site{"PYTHONPATH", testing_support::stub_site().c_str()};
    // The language is fixed because the tests compare error texts word for word.
    testing_support::LangGuard zh{i18n::Lang::ZhCN};
};

}  // namespace

TEST_F(RoutesWorkE2E, ShareOfALibraryVideoIsCopiedAndCopiedAgain) {
    library::NewAsset a;
    a.kind = "video";
    a.title = "Talk";
    a.path = make_clip();
    a.source_url = "https://example.com/talk.mp4";
    a.site = "YouTube";
    a.duration = 5;
    auto asset = core->library().add(a);
    // Installed before the share starts, because with "copy" set the task itself writes to the
    // clipboard. The test keeps its own pointer to read the record afterwards.
    auto clipboard = std::make_shared<WorkClipboard>();
    pasteboard::install(clipboard);

    auto id = start("/v1/share", R"({"asset_id": )" + std::to_string(asset) + R"(, "max_frames": 3, "copy": true})");
    auto done = finished(id);
    ASSERT_EQ(done["st"], "ok") << done.dump();
    EXPECT_EQ(done["kind"], "share");
    EXPECT_EQ(done["pct"], 100);
    const auto& result = done["result"];
    // The names are compared as a list, so a member that is added, dropped or moved fails the
    // test.
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dir", "markdown", "frames", "asset_id", "transcript_source", "copied",
                                              "thumbs", "title", "site", "dur"}));
    EXPECT_EQ(result["asset_id"], asset);
    EXPECT_EQ(result["transcript_source"], "faster-whisper");
    EXPECT_NE(result["markdown"].get<std::string>().find("hello from the clip"), std::string::npos);
    EXPECT_EQ(testing_support::read_text(fs::path(result["dir"].get<std::string>()) / "context.md"), result["markdown"]);
    ASSERT_EQ(result["frames"].size(), 3u);
    ASSERT_EQ(result["thumbs"].size(), 3u);
    for (const auto& thumb : result["thumbs"]) EXPECT_TRUE(thumb.get<std::string>().starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(result["title"], "Talk");
    EXPECT_EQ(result["site"], "YouTube");
    EXPECT_EQ(result["dur"], "0:05");
    EXPECT_EQ(result["copied"], true);

    // The bundle went onto the clipboard once when made, and again, whole, on request.
    auto writes = clipboard->seen();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, result["markdown"].get<std::string>());
    auto copy = post("/v1/tasks/" + std::to_string(id) + "/copy", "");
    EXPECT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(Value::parse(copy.body), Value::parse(R"({"ok":true})"));
    // Fetched anew, since the earlier `writes` is a copy that still holds one entry.
    writes = clipboard->seen();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].text, writes[0].text);
    EXPECT_EQ(writes[1].html, writes[0].html);
    ASSERT_TRUE(writes[1].files);
    EXPECT_EQ(writes[1].files->size(), 3u);
    EXPECT_EQ(writes[1].files, writes[0].files);

    // Without a clipboard the copy fails with the clipboard's own text.
    pasteboard::install(nullptr);
    // The task is the same one that was copied with a 200 above, so the missing writer alone
    // accounts for the 400.
    copy = post("/v1/tasks/" + std::to_string(id) + "/copy", "");
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(Value::parse(copy.body)["error"], "这里没有可用的剪贴板");

    // The bundle's own refusals end the task, never the route's answer.
    struct Case {
        std::string body, err;
    };
    // `start` expects a 200 for both bodies: the refusal shows up only in the finished task, as
    // "err" with its text and no result.
    const Case refusals[] = {{"{}", "需要一个链接或素材"}, {R"({"asset_id": 999999})", "素材不存在"}};
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body);
        auto failed = finished(start("/v1/share", c.body));
        EXPECT_EQ(failed["st"], "err");
        EXPECT_EQ(failed["err"], c.err);
        EXPECT_FALSE(failed.contains("result"));
    }
}

TEST_F(RoutesWorkE2E, CancelledShareStopsTheDownloadItStarted) {
    auto id = start("/v1/share", R"({"url": ")" + server.url("/slow/60000/never.mp4") + R"("})");
    // The cancel must find a download to stop. Sent before the job exists, it would let the last
    // check pass with an empty list that proves nothing.
    ASSERT_TRUE(work_eventually([&] { return !core->jobs().empty(); }));
    auto cancel = post("/v1/tasks/" + std::to_string(id) + "/cancel", "");
    EXPECT_EQ(Value::parse(cancel.body), Value::parse(R"({"ok":true})"));
    auto done = finished(id);
    EXPECT_EQ(done["st"], "cancel");
    EXPECT_EQ(done["err"], "CANCELLED");
    EXPECT_FALSE(done.contains("result"));
    // Polled, because the job may leave the list a little after the task's record has turned to
    // "cancel".
    EXPECT_TRUE(work_eventually([&] { return core->jobs().empty(); }))
        << "the share's download outlived its task";
}

TEST_F(RoutesWorkE2E, PageSubtitlesAreSavedAndRevealed) {
    TempDir state;
    // Both variables are set before the task starts, since a child process takes its environment
    // at the moment it is started.
    testing_support::ScopedEnv recorder("FAKE_YTDLP_STATE", state.path().c_str());
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "login");
    auto s = core->settings();
    s.ytdlp_path = testing_support::fake_tool("yt-dlp-subs");
    core->set_settings(s);

    // The page wants a sign-in: the extension's cookies get the track on the second try.
    const std::string url = "https://www.youtube.com/watch?v=abc";
    auto id = start("/v1/subs", R"({"url": ")" + url + R"(", "code": "en", "title": "My talk",)"
                                R"( "cookies": [{"name": "SID", "value": "v", "domain": ".youtube.com"}]})");
    auto done = finished(id);
    ASSERT_EQ(done["st"], "ok") << done.dump();
    EXPECT_EQ(done["kind"], "subs");
    EXPECT_EQ(done["title"], "My talk");
    EXPECT_EQ(done["src"], url);
    const auto& result = done["result"];
    EXPECT_EQ(result["text"], "Signed in");
    EXPECT_EQ(result["lang"], "en");
    // The name is built from the request: title "My talk", code "en", then the subtitle format's
    // suffix.
    EXPECT_EQ(result["file"], "My talk.en.srt");
    fs::path saved = result["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(saved));

    // The extension's "show the file" reaches the desktop with the saved file.
    auto focus = post("/v1/focus", R"({"task": )" + std::to_string(id) + "}");
    EXPECT_EQ(focus.status, 200) << focus.body;
    {
        // The request named only the task, so the path must come from that task's result. The
        // block lets go of the lock before the next request is posted.
        std::lock_guard guard(focus_lock);
        ASSERT_EQ(focused.size(), 1u);
        EXPECT_EQ(focused[0].file, saved);
    }

    // A subtitle result holds no bundle to copy.
    auto copy = post("/v1/tasks/" + std::to_string(id) + "/copy", "");
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(Value::parse(copy.body)["error"], "这次整理的内容已经找不到了");

    // The page's own refusal ends the task.
    auto refused = finished(start("/v1/subs", R"({"url": "example.com/watch", "code": "en"})"));
    // The link has no scheme, yet `start` saw a 200: the refusal belongs to the task's work, as
    // with a share.
    EXPECT_EQ(refused["st"], "err");
    EXPECT_EQ(refused["err"], "链接不完整");
}

TEST_F(RoutesWorkE2E, WaitAnswersWhenALoopbackDownloadEnds) {
    // Copied into the served folder under another name. In the link below, %2F keeps the slash of
    // video/mp4 inside a single path segment.
    fs::copy_file(make_clip(), media / "remote.mp4");
    auto added = post("/v1/jobs", R"({"url": ")" + server.url("/as/video%2Fmp4/remote.mp4") + R"("})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto id = Value::parse(added.body)["id"].get<std::uint64_t>();
    // No polling is needed: the route answers when the run ends, or at once if it already has, and
    // both give the finished job.
    auto waited = get("/v1/jobs/" + std::to_string(id) + "/wait");
    ASSERT_EQ(waited.status, 200) << waited.body;
    auto job = Value::parse(waited.body);
    EXPECT_EQ(job["id"], id);
    EXPECT_EQ(job["state"], "done") << waited.body;
}
