// One tool call through the entry on a real core: the settings gates with the call log's row
// and the two "agent_call" events, an unknown tool, and the log's newest-500 window.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/io.hpp"
#include "core/tools/failures.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using json::Value;
using model::JobState;
using queue::Core;

namespace {

// Runs tool calls through agent::call on a real core in a temporary folder and checks that the
// exception text, the newest row of the call log and the agent_call events tell the same story.
// Each test gets a new core, so row ids and the log start afresh. settings() opens or closes the
// gates, and calls() takes from a receiver whatever has arrived, so a test subscribes first, makes
// the call, and only then reads the row and the events. The last test makes no calls: it fills in
// a model::Job by hand and checks the JSON that agent::job_result builds from it.
class AgentCall : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected texts in these tests are Chinese literals, so the language is fixed before
        // the core opens.
        i18n::set_current(i18n::Lang::ZhCN);
        auto o = testing_support::core_options(dir.path());
        o.owner = true;
        core.emplace(Core::open(std::move(o)));
    }
    void TearDown() override { core->shutdown(); }

    void settings(bool mcp_on, bool adv, std::vector<std::string> off) {
        // Starts from the current settings, so everything but these three fields stays as the core
        // had it.
        auto s = core->settings();
        s.mcp_on = mcp_on;
        s.adv = adv;
        s.tools_off = std::move(off);
        core->set_settings(s);
    }

    // The "call" payloads of the agent_call events that have arrived.
    static std::vector<Value> calls(queue::Receiver& events) {
        std::vector<Value> out;
        // Takes items until none is waiting and drops those of other kinds. It never waits, so the
        // call must have ended before this runs, and a second pass over the same receiver gives
        // only what came later.
        while (auto item = events.try_recv()) {
            auto* event = std::get_if<queue::EventRef>(&*item);
            if (!event) continue;
            if (auto* call = std::get_if<model::event::AgentCall>(&(*event)->payload)) out.push_back(call->call);
        }
        return out;
    }

    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::TempDir dir;
    // Declared after dir, so it is destroyed before the temporary folder its data lives in.
    std::optional<Core> core;
};

}  // namespace

TEST_F(AgentCall, GatesAreRecordedAndAnnounced) {
    const std::string access = "ACCESS_OFF: 用户在 Klipso 里关闭了 AI 助手访问";
    const std::string advanced = "ADVANCED_MODE_OFF: 这些参数需要用户在 Klipso 的「AI 助手」页里打开「高级模式」";
    struct Case {
        const char* what;
        bool mcp_on, adv;
        std::vector<std::string> off;
        const char* args;
        std::string error;  // the text the call throws
    };
    // The blank link makes the error show who refused: a gate gives its own code, while a call
    // that passes the gates ends in "需要 url" without downloading. ffmpeg_args needs advanced mode
    // even when it is null, but overwrite needs it only as a JSON true: false and the text "true"
    // both pass. Switching off "klipso_download" also stops a call made as "klipso.download".
    const Case cases[] = {
        {"access off", false, false, {}, R"({"url": " "})", access},
        {"tool switched off", true, false, {"klipso_download"}, R"({"url": " "})",
         "TOOL_OFF: 用户关闭了「下载视频、音乐或图片」这个功能"},
        {"ffmpeg_args null without advanced mode", true, false, {}, R"({"url": " ", "ffmpeg_args": null})", advanced},
        {"aria2_threads without advanced mode", true, false, {}, R"({"url": " ", "aria2_threads": 4})", advanced},
        {"overwrite true without advanced mode", true, false, {}, R"({"url": " ", "overwrite": true})", advanced},
        // No gate: the arm runs and refuses the blank link itself.
        {"overwrite false", true, false, {}, R"({"url": " ", "overwrite": false})", "需要 url"},
        {"overwrite as text", true, false, {}, R"({"url": " ", "overwrite": "true"})", "需要 url"},
        {"advanced mode on", true, true, {}, R"({"url": "https://a.test/live.m3u8", "ytdlp_args": []})",
         "BAD_ARGS: M3U8 由 Klipso 自己的引擎下载，不接受 yt-dlp / aria2 参数"},
        {"access off wins over a switched-off tool", false, false, {"download"}, R"({"url": " "})", access},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings(c.mcp_on, c.adv, c.off);
        // A new receiver for each case, so the two events counted below belong to this call alone.
        auto events = core->subscribe();
        auto args = Value::parse(c.args);
        // Stays empty if the call returns normally, which then fails the comparison, as no case
        // expects an empty text.
        std::string error;
        try {
            (void)agent::call(*core, "cursor", "klipso.download", args);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // The row's two fields are derived from the expected text with agent::split_error, so "需要
        // url", which has no code in front, is held to whatever the split makes of it.
        auto [code, message] = agent::split_error(c.error);

        // calls() lists the newest row first, so a limit of 1 gives the row of the call just made;
        // at(0) throws if nothing was recorded.
        auto row = core->library().calls(1).at(0);
        EXPECT_EQ(row.who, "cursor");
        EXPECT_EQ(row.tool, "klipso.download");
        EXPECT_EQ(row.args, args);
        EXPECT_EQ(row.st, "err");
        ASSERT_TRUE(row.res);
        EXPECT_EQ((*row.res)["error"], code);
        EXPECT_EQ((*row.res)["message"], message);
        EXPECT_TRUE(row.ms);

        auto sent = calls(events);
        // Must stop here on a mismatch, as both events are indexed below.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(json::dump(sent[0]["st"]), R"("run")");
        EXPECT_TRUE(sent[0]["res"].is_null());
        EXPECT_TRUE(sent[0]["ms"].is_null());
        // Both events carry the id of the log row, which is what ties the "err" event to the "run"
        // event before it.
        EXPECT_EQ(sent[0]["id"], row.id);
        EXPECT_EQ(sent[0]["args"], args);
        EXPECT_EQ(sent[1]["st"], "err");
        EXPECT_EQ(sent[1]["id"], row.id);
        EXPECT_EQ(sent[1]["res"], *row.res);
        EXPECT_EQ(sent[1]["ms"], *row.ms);
    }
}

TEST_F(AgentCall, UnknownToolsAreNeitherRecordedNorAnnounced) {
    auto events = core->subscribe();
    try {
        (void)agent::call(*core, "cursor", "klipso.nothing", Value::object());
        // FAIL() returns from the test rather than throwing, so the catch below can't swallow it.
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "没有这个工具：klipso.nothing");
    }
    EXPECT_TRUE(core->library().calls(10).empty());
    EXPECT_TRUE(calls(events).empty());
}

TEST_F(AgentCall, TheLogKeepsTheNewest500Calls) {
    // With access off each call is refused at the gate but still gets its row, so the log fills
    // without any tool running.
    settings(false, false, {});
    // One call more than the log holds. Ids start at 1 in a new core, so the call with n = i gets
    // id i + 1: n = 0 is row 1 and n = 500 is row 501.
    for (int i = 0; i < 501; ++i) {
        try {
            (void)agent::call(*core, "cursor", "download", Value{{"n", i}});
        } catch (const std::exception&) {
        }
    }
    // Asks for more rows than the log may keep, so a count of 500 comes from the log's own window
    // and not from this limit.
    auto rows = core->library().calls(1000);
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows.front().id, 501);
    EXPECT_EQ(rows.front().args, Value({{"n", 500}}));
    EXPECT_EQ(rows.back().id, 2);  // the first call's row went
    EXPECT_EQ(rows.back().args, Value({{"n", 1}}));
}

TEST_F(AgentCall, CredentialsNeverReachTheLogOrTheEvents) {
    // Access is off, so the call is refused before any download, yet its arguments are still
    // logged: the credentials must be masked on refused calls too.
    settings(false, true, {});
    auto events = core->subscribe();
    auto args = Value::parse(R"({"url": "https://a.test/v.mp4", "ytdlp_args": ["--password", "hunter2"],
                                 "aria2_args": ["--header", "Cookie: sid=secret"]})");
    try {
        (void)agent::call(*core, "cursor", "download", args);
    } catch (const std::exception&) {
    }
    auto row = core->library().calls(1).at(0);
    auto text = json::dump(row.args);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The events must carry exactly the masked arguments of the row, not a separately masked form.
    for (const auto& sent : calls(events)) EXPECT_EQ(json::dump(sent["args"]), text);
}

// A FIFO, socket or device named as any tool's input is refused at once, before anything
// reads it: a reader opening a FIFO would wait for a writer that never comes.
TEST_F(AgentCall, InputsThatAreNoRegularFileAreRefusedAtOnce) {
    // All gates are open, so a refusal below can come only from the check of the input.
    settings(true, true, {});
    auto fifo = dir / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto socket_path = dir / "sock.mp4";
    auto listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array; snprintf keeps the path within it and ends it with a null.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Binding is enough to create the socket's file; nothing has to listen on it.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto link = dir / "null.mp4";
    // The link itself is harmless to look at; the check has to follow it to find the device.
    fs::create_symlink("/dev/null", link);

    testing_support::write_text(dir / "real.mp4", "x");
    // A valid item, so that trim and concat have a good main input and the FIFO is the one thing
    // wrong with their calls.
    library::NewAsset real;
    real.kind = "video";
    real.title = "real";
    real.path = dir / "real.mp4";
    auto real_id = core->library().add(real);
    real.path = fifo;  // an item whose file was replaced by a FIFO
    real.title = "fifo";
    auto fifo_id = core->library().add(real);

    const std::string f = fifo.string();
    // The FIFO comes in by each route a tool takes a file: a path, a library item, replace_audio,
    // and an entry in the middle of a list of inputs.
    const Value cases[] = {
        {{"tool", "klipso.library.add_tag"}, {"args", {{"path", f}, {"tags", {"x"}}}}},
        {{"tool", "klipso.library.add_tag"}, {"args", {{"asset_id", fifo_id}, {"tags", {"x"}}}}},
        {{"tool", "klipso.library.add_tag"}, {"args", {{"path", socket_path.string()}, {"tags", {"x"}}}}},
        {{"tool", "klipso.library.add_tag"}, {"args", {{"path", link.string()}, {"tags", {"x"}}}}},
        {{"tool", "klipso.convert"}, {"args", {{"path", f}, {"format", "mp3"}}}},
        {{"tool", "klipso.trim"},
         {"args", {{"asset_id", real_id}, {"start", 0}, {"end", 1}, {"replace_audio", f}}}},
        {{"tool", "klipso.concat"}, {"args", {{"inputs", {real_id, f}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c));
        auto events = core->subscribe();
        // Runs on another thread so that a call stuck in opening the FIFO can be timed out instead
        // of hanging the whole test program.
        auto running = std::async(std::launch::async, [&] {
            return testing_support::error_message([&] {
                return agent::call(*core, "cursor", c["tool"].get<std::string>(), c["args"]);
            });
        });
        if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The test can't just return here: the future from std::async waits for its thread
            // when destroyed. Opening the write end releases a reader blocked in open, and
            // O_NONBLOCK makes this open fail at once if there is no reader.
            ADD_FAILURE() << "the call waits on the FIFO";
            (void)platform::open_file(fifo, O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
        }
        auto error = running.get();
        EXPECT_TRUE(error.starts_with("BAD_ARGS: ")) << error;
        auto row = core->library().calls(1).at(0);
        EXPECT_EQ(row.st, "err");
        auto sent = calls(events);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1]["st"], "err");
    }
}

TEST_F(AgentCall, JobResults) {
    auto folder = dir / "post";
    fs::create_directories(folder);
    // Writes the file and files it in the library; a parent makes the item a part of another one.
    auto add = [&](const char* name, std::optional<std::int64_t> parent) {
        testing_support::write_text(folder / name, "x");
        library::NewAsset item;
        item.kind = "image";
        item.title = name;
        item.path = folder / name;
        item.parent_id = parent;
        return core->library().add(item);
    };
    auto photo = add("live.heic", std::nullopt);
    (void)add("live.mov", photo);  // the live photo's video half
    auto picture = add("pic.jpg", std::nullopt);
    testing_support::write_text(folder / "stray.txt", "not filed");

    model::Job job;
    job.id = 7;
    job.title = "Trip";
    job.url = "https://a.test/post/1";
    job.state = JobState::Done;
    job.eng = model::Engine::YtDlp;
    job.path = folder;
    job.assetId = photo;
    job.gallery = model::GalleryState{.n = 3, .done = 2, .live = 1, .failed = 1};
    // Starts at 90 seconds and has no end, which the result shows as 90.0 and null.
    job.section = model::Section{90, std::nullopt, false};
    auto done = agent::job_result(*core, job);
    std::vector<std::string> keys;
    for (auto& [k, v] : done.items()) keys.push_back(k);
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "asset_id", "title", "engine", "type", "duration", "resolution",
                                              "size", "gallery", "section"}));
    EXPECT_EQ(done["asset_id"], photo);
    EXPECT_EQ(done["type"], "image");
    EXPECT_TRUE(done["duration"].is_null());
    EXPECT_EQ(json::dump(done["section"]), R"({"start":90.0,"end":null,"precise":false})");
    std::set<std::int64_t> ids;
    for (const auto& id : done["gallery"]["asset_ids"]) ids.insert(id.get<std::int64_t>());
    // Four files lie in the folder but two ids are expected: live.mov is a child of the photo, and
    // stray.txt has no library item.
    EXPECT_EQ(ids, (std::set<std::int64_t>{photo, picture}));
    EXPECT_EQ(done["gallery"]["live_photos"], 1);

    struct Rec {
        const char* what;
        model::Rec rec;
        bool full;
        std::string note;
    };
    // "full" needs both the flag and a limit: with no max it is reported as false. An interruption
    // decides the note even when a limit was set and not reached. Limits are in seconds, so 1800
    // reads as 30 minutes and 5400 as 1 hour 30 minutes.
    const Rec recs[] = {
        {"reached its limit", {.secs = 1800.5, .max = 1800, .full = true}, true, "录满设定的 30 分钟，自动停止"},
        {"interrupted", {.secs = 12, .interrupted = true, .max = 600}, false,
         "录制被中断（Klipso 退出时还在录），录到的部分已经整理好"},
        {"no limit", {.secs = 12, .full = true}, false,
         "录制已经停了：有人点了「停止并保存」（或者在命令行里按了 Ctrl-C），或者直播结束了"},
        {"stopped early", {.max = 5400}, false, "录制在设定的 1 小时 30 分 以前停了：有人点了「停止并保存」，或者直播结束了"},
    };
    // The same job now stands for a recording, so its gallery and section are taken off.
    job.gallery.reset();
    job.section.reset();
    for (const auto& r : recs) {
        SCOPED_TRACE(r.what);
        job.rec = r.rec;
        auto rec = agent::job_result(*core, job)["recording"];
        EXPECT_EQ(rec["full"], r.full);
        EXPECT_EQ(rec["note"], r.note);
        EXPECT_EQ(rec["seconds"], r.rec.secs ? json::number(*r.rec.secs) : Value(nullptr));
        EXPECT_EQ(rec["max_seconds"], r.rec.max ? Value(*r.rec.max) : Value(nullptr));
    }

    // The path, asset and recording are still set on the job, but a failed one must show none of
    // them.
    job.state = JobState::Failed;
    job.err = "ERROR: Unable to download webpage: HTTP Error 404: Not Found";
    auto failed = agent::job_result(*core, job);
    keys.clear();
    for (auto& [k, v] : failed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "title", "url", "ok", "error"}));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], errors::to_json(errors::classify(*job.err, job.url)));
}
