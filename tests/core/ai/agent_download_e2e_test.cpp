// The download tool end to end: tool calls through `agent::call` on a real core that downloads
// from the loopback server with the real aria2c and ffprobe.
#include <gtest/gtest.h>

#include <thread>

#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "../media/ffmpeg_fixtures.hpp"

namespace fs = std::filesystem;
using json::Value;
using model::JobState;
using queue::Core;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

// One call's result. A failed call leaves `value` as constructed, so the tests assert that `error`
// is empty before they read fields of `value`.
struct Outcome {
    Value value;
    std::string error;    // the error's text; empty on success
    Value error_object;   // agent::error_json of it
};

// A test puts its files into `www` and sets its environment first, then starts the core with
// `open()` and sends tool calls through `call()`. `core` is declared last, so it is destroyed
// before the server and the folders it works in.
class AgentDownloadE2E : public ::testing::Test {
protected:
    // The language is fixed because the tests compare whole Chinese messages. The core is not
    // opened here, which leaves a test free to choose its settings first.
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        server = std::make_unique<TestServer>(www.path());
    }
    void TearDown() override {
        // `core` is still empty when a test stops before `open()`, and then there is nothing to
        // shut down.
        if (core) core->shutdown();
    }

    Core& open(const std::function<void(config::Settings&)>& tweak = {}) {
        auto o = testing_support::core_options(data.path());
        o.scheduler = true;
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        core.emplace(Core::open(std::move(o)));
        auto s = core->settings();
        s.save_dir = out.path().string();
        // The tweak runs after the default save folder is set, so it can replace that folder too,
        // as the line break test does.
        if (tweak) tweak(s);
        core->set_settings(s);
        return *core;
    }

    Outcome call(const Value& args, std::string_view who = "claude") {
        Outcome o;
        try {
            o.value = agent::call(*core, who, "download", args);
        } catch (const std::exception& e) {
            o.error = e.what();
            // This has to stay inside the handler: `std::current_exception()` gives a null pointer
            // once the catch block is left.
            o.error_object = agent::error_json(std::current_exception());
        }
        return o;
    }

    // Waits until the job's run ended, so nothing is left running when the test ends.
    void settle(std::uint64_t id) {
        // 1200 rounds of 100 ms give the job about two minutes. After that the method returns
        // without reporting anything, so a test that needs a certain state has to check it itself.
        for (int i = 0; i < 1200; ++i) {
            auto j = core->job(id);
            // A final state alone is not enough, the run must have ended as well. A paused job
            // counts as settled when it waits for a choice, and a job that is gone has nothing
            // left to wait for.
            if (!j || (!core->is_running(id) && (j->state == JobState::Done || j->state == JobState::Failed ||
                                                 (j->state == JobState::Pause && j->choose))))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    static fs::path clip() {
        return ffmpeg_test::Clips::get("h264_aac_3s.mp4");
    }

    ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir data, www, out;
    std::unique_ptr<TestServer> server;
    std::optional<Core> core;
};

// Keeps the order in which the object yields its keys. The tests compare against ordered lists
// such as path, asset_id, title, so moving a key in an answer fails them even when the content is
// the same.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> keys;
    for (auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

}  // namespace

TEST_F(AgentDownloadE2E, DirectFileWaitedForAndQueued) {
    fs::copy_file(clip(), www / "clip.mp4");
    open();
    auto done = call({{"url", server->url("/clip.mp4")}});
    ASSERT_EQ(done.error, "");
    EXPECT_EQ(keys_of(done.value),
              (std::vector<std::string>{"path", "asset_id", "title", "engine", "type", "duration", "resolution", "size"}));
    fs::path path = done.value["path"].get<std::string>();
    // The added slash matters: without it a sibling folder whose name merely begins with the save
    // folder's name would pass too.
    EXPECT_TRUE(path.string().starts_with(out.path().string() + "/")) << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(done.value["engine"], "aria2");
    EXPECT_EQ(done.value["type"], "video");
    // The expected length is probed from the source clip rather than written down, so the test
    // does not depend on the clip's exact duration.
    auto facts = ffmpeg::probe(ffmpeg_test::real_tools(), clip());
    ASSERT_TRUE(facts.duration);
    EXPECT_NEAR(done.value["duration"].get<double>(), *facts.duration, 0.1);
    auto item = core->library().get(done.value["asset_id"].get<std::int64_t>());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, path);
    auto job = core->jobs().back();
    EXPECT_EQ(job->req.origin, "agent:claude");

    // The query makes this link differ from the first one. With `wait` false the answer carries
    // just the job's id and status, because there is no finished file to describe yet.
    auto queued = call({{"url", server->url("/clip.mp4?again")}, {"wait", false}});
    ASSERT_EQ(queued.error, "");
    EXPECT_EQ(keys_of(queued.value), (std::vector<std::string>{"job_id", "status"}));
    EXPECT_EQ(queued.value["status"], "queued");
    auto waiting = core->job(queued.value["job_id"].get<std::uint64_t>());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->req.format, std::nullopt);  // the schema's default is not filled in
    settle(queued.value["job_id"].get<std::uint64_t>());
}

// aria2c reads its options line by line: a save folder with a line break must not let the
// file land beside it.
TEST_F(AgentDownloadE2E, ASaveFolderWithALineBreakGetsNothingBesideIt) {
    fs::copy_file(clip(), www / "clip.mp4");
    const fs::path folder = out / "a\nb";
    open([&](config::Settings& s) { s.save_dir = folder.string(); });
    auto done = call({{"url", server->url("/clip.mp4")}});
    // Refused in the user's words before anything is fetched: no job, no file anywhere.
    EXPECT_EQ(done.error, "保存位置「" + (out / "a⏎b").string() + "」的名字里有换行，换一个文件夹");
    EXPECT_TRUE(core->jobs().empty());
    // The search starts at `out`, not at `folder`: a path cut off at the line break would end in
    // `a`, so a stray file would land outside the folder that was asked for. Directories are
    // tolerated, files are not.
    for (const auto& entry : fs::recursive_directory_iterator(out.path()))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(AgentDownloadE2E, ListChosenInTwoCalls) {
    for (auto name : {"a.mp4", "b.mp4", "c.mp4"}) fs::copy_file(clip(), www / name);
    // `url("/")` ends in a slash, which is cut off here to give a base without one. The variable
    // is set before the call that starts the fake yt-dlp, so that the child process inherits it.
    ScopedEnv base("FAKE_LIST_BASE", server->url("/").substr(0, server->url("/").size() - 1).c_str());
    open([](config::Settings& s) { s.ytdlp_path = (testing_support::support_dir() / "fake/yt-dlp-list").string(); });
    const std::string link = "https://site.test/list/1";

    auto first = call({{"url", link}});
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(keys_of(first.value), (std::vector<std::string>{"job_id", "status", "title", "entries", "message"}));
    EXPECT_EQ(first.value["status"], "choose");
    EXPECT_EQ(first.value["title"], "Three Clips");
    ASSERT_EQ(first.value["entries"].size(), 3u);
    EXPECT_EQ(first.value["entries"][0]["id"], "a");
    EXPECT_EQ(first.value["message"],
              "这里有 3 个视频。用同一个 url 再调用一次 download，在 items 里写要下载的条目（entries 里的 id 或序号 "
              "n），全部下载写 [\"all\"]");
    // This count includes the list job that is waiting for the choice.
    auto jobs_before = core->jobs().size();

    // The same link with items: the waiting list job is chosen on, whatever else differs.
    auto second = call({{"url", link}, {"items", "1,3"}, {"format", "MKV"}});
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(keys_of(second.value), (std::vector<std::string>{"items", "count", "failed"}));
    EXPECT_EQ(second.value["count"], 2);
    EXPECT_EQ(second.value["failed"], 0);
    ASSERT_EQ(second.value["items"].size(), 2u);
    for (const auto& item : second.value["items"]) {
        EXPECT_FALSE(item.contains("ok"));
        EXPECT_EQ(item["engine"], "aria2");
    }
    // Only the chosen entries' jobs came; the list job stopped.
    EXPECT_EQ(core->jobs().size(), jobs_before - 1 + 2);
}

// The blocks share one core. The failed download stays in its queue and advanced mode stays on
// once set, so the later blocks compare job counts with a count taken at their own start, not with
// zero.
TEST_F(AgentDownloadE2E, FailuresAndRefusals) {
    open();
    {
        SCOPED_TRACE("a failing link");
        auto failed = call({{"url", server->url("/status/404/gone.mp4")}});
        EXPECT_TRUE(failed.error.starts_with("DOWNLOAD_FAILED: ")) << failed.error;
        EXPECT_EQ(failed.error_object["error"], "DOWNLOAD_FAILED");
        // The error object must agree with the failure stored on the job, so its message and code
        // are compared with the job's own and not with fixed text.
        auto job = core->jobs().back();
        EXPECT_EQ(job->state, JobState::Failed);  // the job stays
        ASSERT_TRUE(job->fail);
        EXPECT_EQ(failed.error_object["message"], job->fail->message);
        EXPECT_EQ(failed.error_object["code"], errors::code_str(job->fail->code));
        for (auto key : {"raw", "action", "next"}) EXPECT_TRUE(failed.error_object.contains(key)) << key;
    }
    {
        SCOPED_TRACE("a live recording of a section");
        auto jobs = core->jobs().size();
        auto refused = call({{"url", server->url("/x.m3u8")}, {"record_live", true}, {"start", 5}});
        EXPECT_EQ(refused.error, "录直播不能只下一段，录完以后可以在素材库里剪");
        EXPECT_EQ(core->jobs().size(), jobs);
    }
    {
        SCOPED_TRACE("a refused engine option, in advanced mode too");
        auto s = core->settings();
        s.adv = true;
        core->set_settings(s);
        auto jobs = core->jobs().size();
        // yt-dlp accepts shortened long options, so `--exe` has to be refused just like `--exec`.
        // The message quotes the word as the caller wrote it.
        for (std::string word : {"--exec", "--exe", "--use-postp"}) {
            auto refused = call({{"url", "https://site.test/watch/1"}, {"ytdlp_args", {word, "touch /tmp/x"}}});
            EXPECT_EQ(refused.error, "BAD_ARGS: 这个下载请求带了不安全的设置：" + word);
        }
        // Here name and value are one word, yet the message names the option without the part
        // after the equals sign.
        auto refused = call({{"url", server->url("/a.mp4")}, {"aria2_args", {"--on-download-complete=/bin/true"}}});
        EXPECT_EQ(refused.error, "BAD_ARGS: 这个下载请求带了不安全的设置：--on-download-complete");
        EXPECT_EQ(core->jobs().size(), jobs);
    }
    {
        SCOPED_TRACE("argument errors in their order, no job added");
        auto jobs = core->jobs().size();
        struct Case {
            Value args;
            std::string error;
        };
        // Most rows carry several faults, and the expected message shows which check comes first:
        // url, engine arguments, max_minutes, output folder, start. The fourth row still has
        // `max_minutes` 0 but no `record_live`, and there the minutes are not complained about.
        const Case cases[] = {
            {{{"url", "   "}, {"aria2_args", Value::array()}}, "需要 url"},
            {{{"url", "https://a.test/p"}, {"aria2_args", Value::array()}, {"record_live", true}, {"max_minutes", 0}},
             "BAD_ARGS: 这个链接由 yt-dlp 下载，aria2_args 用不上，请改用 ytdlp_args"},
            {{{"url", "https://a.test/p"}, {"record_live", true}, {"max_minutes", 0}, {"output_dir", "/dev/null/x"}},
             "BAD_ARGS: max_minutes 要大于 0（单位是分钟）"},
            {{{"url", "https://a.test/p"}, {"max_minutes", 0}, {"output_dir", "/dev/null/x"}, {"start", -1}},
             "OUTPUT_NOT_WRITABLE: 要保存到的位置「/dev/null/x」不能写入，可能是移动硬盘没有连接"},
            {{{"url", "https://a.test/p"}, {"start", -1}}, "BAD_ARGS: start 要写秒数或时间，比如 90 或 \"1:30\""},
        };
        for (const auto& c : cases) EXPECT_EQ(call(c.args).error, c.error) << json::dump(c.args);
        EXPECT_EQ(core->jobs().size(), jobs);
    }
}

TEST_F(AgentDownloadE2E, AJobRemovedDuringTheWaitEndsTheCall) {
    fs::copy_file(clip(), www / "slow.mp4");
    open();
    // The call below blocks until its job ends, so the removal needs a thread of its own, started
    // beforehand. If no job ever runs, the destructor of `std::jthread` requests the stop that
    // ends this loop.
    std::jthread remover([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& j : core->jobs())
                if (j->state == JobState::Run) {
                    core->act(j->id, model::JobAction::Remove);
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto removed = call({{"url", server->url("/slow/60000/slow.mp4")}});
    EXPECT_EQ(removed.error, "任务被取消了");
    // The message has no code of its own in front, and the error object then carries the general
    // `FAILED`.
    EXPECT_EQ(removed.error_object["error"], "FAILED");
}

TEST_F(AgentDownloadE2E, AnAbandonedCallLeavesItsJobInTheQueue) {
    fs::copy_file(clip(), www / "slow.mp4");
    open();
    std::stop_source abandon;
    // The stop is requested once a job is running, so the call is abandoned in the middle of its
    // wait and not before its job exists.
    std::jthread caller([&] {
        while (!std::ranges::any_of(core->jobs(), [](const queue::JobRef& j) { return j->state == JobState::Run; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abandon.request_stop();
    });
    std::string error;
    try {
        (void)agent::call(*core, "claude", "download", {{"url", server->url("/slow/3000/slow.mp4")}}, abandon.get_token());
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "CANCELLED");
    // An abandoned call is still logged, and as an error, although its job goes on.
    auto row = core->library().calls(1).at(0);
    EXPECT_EQ(row.st, "err");
    ASSERT_EQ(core->jobs().size(), 1u);
    auto id = core->jobs().front()->id;
    // Waiting for the job to reach Done proves that the cancellation ended the call alone and did
    // not reach the download.
    settle(id);
    EXPECT_EQ(core->job(id)->state, JobState::Done);
}
