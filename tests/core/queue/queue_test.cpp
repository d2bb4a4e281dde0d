#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/platform/files.hpp"
#include "core/platform/io.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/queue/pipeline.hpp"
#include "core/queue/recordings.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using model::JobAction;
using model::JobState;
using model::Phase;
using queue::Core;
using queue::JobRef;
using testing_support::TempDir;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A stand-in pipeline: each run waits until the test says how it ends.
struct Stage {
    struct Outcome {
        bool done = false;
        std::optional<errors::Failure> failure;
    };
    std::mutex m;
    std::condition_variable_any cv;
    std::map<std::uint64_t, int> runs;  // runs started per job
    std::map<std::uint64_t, Outcome> outcome;

    void run(const Core& core, std::uint64_t id, const queue::Run& run) {
        std::unique_lock lock(m);
        ++runs[id];
        cv.notify_all();
        cv.wait(lock, run.cancel, [&] { return outcome.contains(id); });
        if (!outcome.contains(id)) throw errors::Cancelled();
        auto o = outcome[id];
        outcome.erase(id);
        lock.unlock();
        if (o.failure) throw errors::FailureError(*o.failure);
        queue::JobHandle(core, id).update([](model::Job& j) {
            j.state = JobState::Done;
            j.phase = Phase::Done;
        });
    }
    void end(std::uint64_t id, Outcome o) {
        std::lock_guard lock(m);
        outcome[id] = std::move(o);
        cv.notify_all();
    }
    int started(std::uint64_t id) {
        std::lock_guard lock(m);
        return runs.contains(id) ? runs[id] : 0;
    }
};

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override {
        for (auto& c : cores) c.shutdown();
    }

    Core open(bool owner = true, std::function<void(queue::Options&)> tweak = {}) {
        queue::Options o;
        o.paths = config::Paths::portable(dir.path());
        o.owner = owner;
        o.scheduler = false;
        o.sweep_leftovers = false;
        o.clock = [this] { return clock.load(); };
        o.quitting = [this] { return quitting.load(); };
        o.services.pipeline = [this](const Core& c, std::uint64_t id, const queue::Run& r) { stage.run(c, id, r); };
        o.services.spawn_daily = [this](const Core&) {
            ++daily_started;
            return std::jthread();
        };
        if (tweak) tweak(o);
        cores.push_back(Core::open(std::move(o)));
        return cores.back();
    }

    static model::AddRequest req(std::string url, std::string origin = "clipboard") {
        model::AddRequest r;
        r.url = std::move(url);
        r.origin = std::move(origin);
        return r;
    }

    JobRef edit(const Core& core, std::uint64_t id, const std::function<void(model::Job&)>& change) {
        return queue::change_job(queue::inner(core), id, change);
    }

    static bool has_line(const JobRef& j, std::string_view text) {
        return std::ranges::any_of(j->log, [&](const model::LogLine& l) { return l.text == text; });
    }

    void set_concurrency(const Core& core, std::uint32_t n) {
        auto s = core.settings();
        s.concurrency = n;
        core.set_settings(s);
    }

    // Opening the core and changing settings choose the language again; the texts compared
    // here are the Chinese ones.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir dir;
    Stage stage;
    std::atomic<std::int64_t> clock{1'700'000'000'000};
    std::atomic<bool> quitting{false};
    std::atomic<int> daily_started{0};
    std::vector<Core> cores;
};

// A tool runner of another kind (phones, the web host).
class KindRunner final : public tools::Runner {
public:
    explicit KindRunner(std::string kind) : kind_(std::move(kind)) {}
    [[nodiscard]] std::string describe() const override { return "KindRunner"; }
    [[nodiscard]] std::string kind() const override { return kind_; }
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        return tools::DesktopRunner().locate(box, tool);
    }
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool) const override { return true; }

private:
    std::string kind_;
};

// ---- Scheduling ----

TEST_F(QueueTest, SchedulerStartsBySmallestPriorityWithinTheLimit) {
    auto core = open(false);
    set_concurrency(core, 2);
    std::vector<std::uint64_t> ids;
    for (std::int64_t pri : {5, 1, 3}) {
        auto j = core.add(req("https://example.com/v/" + std::to_string(pri)));
        edit(core, j->id, [&](model::Job& job) { job.pri = pri; });
        ids.push_back(j->id);
    }
    queue::schedule_once(core);
    EXPECT_FALSE(core.is_running(ids[0]));
    EXPECT_TRUE(core.is_running(ids[1]));
    EXPECT_TRUE(core.is_running(ids[2]));
    stage.end(ids[1], {.done = true});
    ASSERT_TRUE(eventually([&] { return !core.is_running(ids[1]); }));
    queue::schedule_once(core);
    EXPECT_TRUE(core.is_running(ids[0]));
    EXPECT_EQ(core.job(ids[1])->state, JobState::Done);

    // Equal priorities: the smaller id first; "concurrency" 0 counts as 1.
    auto core2 = open(false);
    set_concurrency(core2, 0);
    auto a = core2.add(req("https://example.com/a"));
    auto b = core2.add(req("https://example.com/b"));
    edit(core2, a->id, [](model::Job& j) { j.pri = 7; });
    edit(core2, b->id, [](model::Job& j) { j.pri = 7; });
    queue::schedule_once(core2);
    EXPECT_TRUE(core2.is_running(a->id));
    EXPECT_FALSE(core2.is_running(b->id));
}

TEST_F(QueueTest, BoostedJobsRunBeyondTheLimitAndLoweringItRequeues) {
    auto core = open(false);
    set_concurrency(core, 3);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(core.add(req("https://example.com/" + std::to_string(i)))->id);
    queue::schedule_once(core);
    for (auto id : ids) ASSERT_TRUE(core.is_running(id));
    auto boosted = core.add(req("https://example.com/boost", "ui"));
    EXPECT_TRUE(boosted->boost);
    queue::schedule_once(core);
    EXPECT_TRUE(core.is_running(boosted->id));

    for (auto id : ids) edit(core, id, [](model::Job& j) { j.segs = {0, 1, 2, 3, 4}; j.speed = 2.5; });
    set_concurrency(core, 1);
    queue::schedule_once(core);
    EXPECT_TRUE(core.is_running(ids[0]));
    for (auto id : {ids[1], ids[2]}) {
        EXPECT_FALSE(core.is_running(id));
        auto j = core.job(id);
        EXPECT_EQ(j->state, JobState::Queue);
        EXPECT_EQ(j->speed, 0);
        EXPECT_EQ(j->segs, (std::vector<std::uint8_t>{0, 0, 2, 0, 4}));
    }
    EXPECT_TRUE(core.is_running(boosted->id));
}

// A pass acts on what it read at its start; a job the user paused or removed since then is
// neither started nor requeued.
TEST_F(QueueTest, StaleStartsLeavePausedAndRemovedJobsAlone) {
    auto core = open(false);
    auto paused = core.add(req("https://example.com/p"));
    core.act(paused->id, JobAction::Pause);
    auto removed = core.add(req("https://example.com/r"));
    core.act(removed->id, JobAction::Remove);
    auto done = core.add(req("https://example.com/d"));
    edit(core, done->id, [](model::Job& j) { j.state = JobState::Done; });
    for (auto id : {paused->id, removed->id, done->id}) {
        queue::start(core, id);
        EXPECT_FALSE(core.is_running(id)) << id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stage.started(paused->id) + stage.started(removed->id) + stage.started(done->id), 0);
    EXPECT_EQ(core.job(paused->id)->state, JobState::Pause);
    EXPECT_EQ(core.job(done->id)->state, JobState::Done);
    EXPECT_FALSE(core.job(removed->id));
}

TEST_F(QueueTest, RecordingAtItsLimitIsStoppedAndSaved) {
    auto core = open(true);
    auto j = core.add(req("https://example.com/live.m3u8"));
    edit(core, j->id, [&](model::Job& job) {
        job.rec = model::Rec{.since = clock - 3'600'000, .max = 3600};
        job.live = true;
    });
    queue::schedule_once(core);  // a recording starts without a slot
    ASSERT_TRUE(core.is_running(j->id));
    edit(core, j->id, [](model::Job& job) { job.phase = Phase::Dl; });
    fs::remove(dir / "data/queue.json");
    queue::schedule_once(core);
    auto after = core.job(j->id);
    EXPECT_EQ(after->phase, Phase::Merge);
    EXPECT_TRUE(after->rec->stopping);
    EXPECT_TRUE(after->rec->full);
    EXPECT_EQ(after->rec->until, clock.load());
    EXPECT_TRUE(has_line(after, "录满设定的 1 小时，自动停止，正在保存录到的部分"));
    EXPECT_TRUE(fs::exists(dir / "data/queue.json"));
}

// ---- The end of a run ----

TEST_F(QueueTest, RateLimitedFailuresRetryTwiceThenStop) {
    auto core = open(false);
    auto j = core.add(req("https://example.com/rl"));
    auto rate = errors::Failure::make(errors::ErrorCode::RateLimited, "太频繁了", "HTTP Error 429");
    struct Step {
        std::int64_t wait;  // ms until the retry, 0 for none
        std::string line;
    };
    std::vector<Step> steps{{900'000, "15 分钟后自动重试"}, {2'700'000, "45 分钟后自动重试"}, {0, ""}};
    for (std::size_t n = 0; n < steps.size(); ++n) {
        queue::schedule_once(core);
        ASSERT_TRUE(eventually([&] { return stage.started(j->id) == int(n + 1); }));
        stage.end(j->id, {.failure = rate});
        ASSERT_TRUE(eventually([&] { return core.job(j->id)->state == JobState::Failed && !core.is_running(j->id); }));
        auto failed = core.job(j->id);
        if (steps[n].wait == 0) {
            EXPECT_FALSE(failed->retryAt);
            break;
        }
        EXPECT_EQ(failed->retryAt, clock + steps[n].wait);
        EXPECT_TRUE(has_line(failed, steps[n].line));
        clock += steps[n].wait - 1;
        queue::schedule_once(core);
        EXPECT_EQ(core.job(j->id)->state, JobState::Failed);
        clock += 1;
        queue::schedule_once(core);  // re-queued, then started in the same pass
        auto again = core.job(j->id);
        EXPECT_EQ(again->auto_retries, n + 1);
        EXPECT_TRUE(has_line(again, "自动重试（第 " + std::to_string(n + 1) + " 次）"));
        EXPECT_FALSE(again->fail);
    }
}

TEST_F(QueueTest, FailureRecordByCode) {
    auto core = open(false);
    struct Case {
        errors::ErrorCode code;
        std::string raw;
        bool wants_login;
        bool scratch_kept;
        std::vector<std::string> lines;
    };
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
    std::vector<Case> cases{
        {errors::ErrorCode::NeedLogin, "", true, false, {"下载没有完成：消息"}},
        {errors::ErrorCode::Network, "消息", false, true, {"下载没有完成：消息"}},
        {errors::ErrorCode::Unknown, ten, false, true,
         {"下载没有完成：消息", "原始报错：line 5\nline 6\nline 7\nline 8\nline 9\nline 10"}},
    };
    for (const auto& c : cases) {
        auto j = core.add(req("https://example.com/f"));
        auto scratch = dir / ("scratch-" + std::to_string(j->id)) / "x";
        fs::create_directories(scratch);
        edit(core, j->id, [&](model::Job& job) { job.tmp = scratch; });
        queue::start(core, j->id);
        ASSERT_TRUE(eventually([&] { return stage.started(j->id) == 1; }));
        auto f = errors::Failure{.code = c.code, .message = "消息", .raw = c.raw};
        stage.end(j->id, {.failure = f});
        ASSERT_TRUE(eventually([&] { return !core.is_running(j->id); }));
        auto done = core.job(j->id);
        EXPECT_EQ(done->state, JobState::Failed);
        EXPECT_EQ(done->wants_login, c.wants_login);
        EXPECT_FALSE(done->retryAt);
        EXPECT_EQ(fs::exists(scratch), c.scratch_kept);
        std::vector<std::string> tail;
        for (auto it = done->log.end() - c.lines.size(); it != done->log.end(); ++it) tail.push_back(it->text);
        EXPECT_EQ(tail, c.lines);
        EXPECT_FALSE(has_line(done, "原始报错：消息"));
    }
}

TEST_F(QueueTest, CancelledOrQuittingRunsRecordNothing) {
    auto core = open(false);
    auto waiter_seen = std::make_shared<std::atomic<bool>>(false);
    auto a = core.add(req("https://example.com/a"));
    queue::start(core, a->id);
    ASSERT_TRUE(eventually([&] { return stage.started(a->id) == 1; }));
    std::jthread waiter([&, waiter_seen](std::stop_token st) {
        try {
            (void)core.wait(a->id, st);
            *waiter_seen = true;
        } catch (...) {
        }
    });
    core.act(a->id, JobAction::Pause);
    ASSERT_TRUE(eventually([&] { return stage.started(a->id) == 1 && !core.is_running(a->id); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto paused = core.job(a->id);
    EXPECT_EQ(paused->state, JobState::Pause);
    EXPECT_FALSE(paused->fail);
    EXPECT_EQ(paused->log.back().text, "已暂停");
    EXPECT_FALSE(*waiter_seen);  // a paused run answers no waiter
    waiter.request_stop();

    quitting = true;
    auto b = core.add(req("https://example.com/b"));
    queue::start(core, b->id);
    ASSERT_TRUE(eventually([&] { return stage.started(b->id) == 1; }));
    auto lines = core.job(b->id)->log.size();
    stage.end(b->id, {.failure = errors::Failure::make(errors::ErrorCode::Network, "断了", "")});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto kept = core.job(b->id);
    EXPECT_EQ(kept->state, JobState::Run);
    EXPECT_EQ(kept->log.size(), lines);
    EXPECT_FALSE(kept->fail);
}

// ---- Events ----

TEST_F(QueueTest, SlowReceiverIsToldWhatItMissedAndSendersNeverWait) {
    auto core = open(false);
    core.emit_library();  // nobody listens yet: dropped
    auto rx = core.subscribe();
    auto idle = core.subscribe();  // never reads
    for (int i = 0; i < 1025; ++i) core.emit_clipboard(std::to_string(i));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<queue::Receiver::Lagged>(*first));
    EXPECT_EQ(std::get<queue::Receiver::Lagged>(*first).missed, 1u);
    int read = 0;
    std::string last;
    while (auto item = rx.try_recv()) {
        auto& ev = std::get<queue::EventRef>(*item);
        auto& clip = std::get<model::event::Clipboard>(ev->payload);
        if (read == 0) {
            EXPECT_EQ(clip.url, "1");
        }
        last = clip.url;
        ++read;
    }
    EXPECT_EQ(read, 1024);
    EXPECT_EQ(last, "1024");

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100'000; ++i) core.emit_library();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    auto lag = idle.recv({}, std::chrono::milliseconds(10));
    ASSERT_TRUE(lag);
    EXPECT_EQ(std::get<queue::Receiver::Lagged>(*lag).missed, 1025u + 100'000u - 1024u);
}

// An update copies the job while anybody holds the one published before (an event read and
// kept, an event another receiver has yet to read) and changes it where it stands otherwise.
TEST_F(QueueTest, UpdatesNeverReachACopySomebodyHolds) {
    auto core = open(false);
    auto id = core.add(req("https://example.com/kept"))->id;
    queue::JobHandle handle(core, id);
    auto set_got = [&](double got) {
        ASSERT_TRUE(handle.update([&](model::Job& j) {
            j.got = got;
            j.segs.assign(5000, 0);
            j.segs[4999] = static_cast<std::uint8_t>(got);
        }));
    };
    auto job_of = [](const std::optional<queue::Receiver::Item>& item) {
        return std::get<model::event::Job>(std::get<queue::EventRef>(item.value())->payload).job;
    };
    auto rx = core.subscribe(), slow = core.subscribe();

    set_got(1);
    auto kept = rx.try_recv();  // read and kept by its reader
    set_got(2);
    EXPECT_EQ(job_of(kept)->got, 1);
    EXPECT_EQ(job_of(kept)->segs[4999], 1);
    for (double want : {1, 2}) EXPECT_EQ(job_of(slow.try_recv())->got, want) << "the other receiver misses nothing";

    // A receiver that goes away with events unread lets go of them; once every event is read
    // and dropped, nothing but the queue holds the job.
    set_got(3);
    kept.reset();
    while (rx.try_recv()) {
    }
    slow = core.subscribe();
    const model::Job* before = core.job(id).get();
    set_got(4);
    auto now = core.job(id);
    EXPECT_EQ(now.get(), before) << "changed in place";
    EXPECT_EQ(now->got, 4);
    EXPECT_EQ(now->segs[4999], 4);
    now.reset();

    kept = slow.try_recv();
    (void)rx.try_recv();
    set_got(5);
    EXPECT_EQ(job_of(kept)->got, 4);
    EXPECT_EQ(job_of(kept)->segs[4999], 4);
    EXPECT_EQ(core.job(id)->got, 5);
}

// ---- Waiting ----

TEST_F(QueueTest, WaitingForAJob) {
    auto core = open(false);
    auto message = [&](std::uint64_t id) -> std::string {
        try {
            auto j = core.wait(id);
            return std::string("job:") + std::string(model::to_str(j->state)) + (j->choose ? "+choose" : "");
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    auto done = core.add(req("https://example.com/d"));
    edit(core, done->id, [](model::Job& j) { j.state = JobState::Done; });
    auto failed = core.add(req("https://example.com/f"));
    edit(core, failed->id, [](model::Job& j) { j.state = JobState::Failed; });
    auto list = core.add(req("https://example.com/l"));
    edit(core, list->id, [](model::Job& j) { j.state = JobState::Pause; j.choose = true; });
    struct Case {
        std::uint64_t id;
        std::string want;
    } cases[] = {{999, "没有这个任务"}, {done->id, "job:done"}, {failed->id, "job:failed"}, {list->id, "job:pause+choose"}};
    for (const auto& c : cases) EXPECT_EQ(message(c.id), c.want) << c.id;

    // A paused run keeps its waiters; the run after "resume" answers them, all of them.
    auto run = core.add(req("https://example.com/r"));
    queue::start(core, run->id);
    ASSERT_TRUE(eventually([&] { return stage.started(run->id) == 1; }));
    std::string got1, got2;
    std::jthread w1([&] { got1 = message(run->id); });
    std::jthread w2([&] { got2 = message(run->id); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(queue::inner(core).waiters_lock);
        return queue::inner(core).waiters[run->id].size() == 2;
    }));
    core.act(run->id, JobAction::Pause);
    core.act(run->id, JobAction::Resume);
    queue::start(core, run->id);
    ASSERT_TRUE(eventually([&] { return stage.started(run->id) == 2; }));
    stage.end(run->id, {.done = true});
    w1.join();
    w2.join();
    EXPECT_EQ(got1, "job:done");
    EXPECT_EQ(got2, "job:done");

    auto gone = core.add(req("https://example.com/g"));
    std::string got3;
    std::jthread w3([&] { got3 = message(gone->id); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(queue::inner(core).waiters_lock);
        return queue::inner(core).waiters.contains(gone->id);
    }));
    core.act(gone->id, JobAction::Remove);
    w3.join();
    EXPECT_EQ(got3, "任务被取消了");
}

// The queue's handle is the engines' one way to their job.
TEST_F(QueueTest, JobHandleServesTheEngines) {
    auto core = open(true);
    auto added = core.add(req("https://example.com/h"));
    auto rx = core.subscribe();
    std::shared_ptr<engine::JobHandle> handle = std::make_shared<queue::JobHandle>(core, added->id);
    EXPECT_TRUE(handle->update([](model::Job& j) { j.got = 1.5; }));
    EXPECT_TRUE(handle->update([](model::Job& j) { j.got = 2.5; }));
    for (double want : {1.5, 2.5}) {
        auto item = rx.try_recv();
        ASSERT_TRUE(item);
        auto& ev = std::get<queue::EventRef>(*item);
        EXPECT_EQ(std::get<model::event::Job>(ev->payload).job->got, want);
    }
    auto copy = handle->snapshot();
    EXPECT_EQ(copy.got, 2.5);
    EXPECT_EQ(added->got, 0);  // a snapshot never changes under its holder

    fs::remove(dir / "data/queue.json");
    handle->persist_queue();
    EXPECT_NE(testing_support::read_text(dir / "data/queue.json").find("https://example.com/h"), std::string::npos);

    core.act(added->id, JobAction::Remove);
    while (rx.try_recv()) {
    }
    EXPECT_FALSE(handle->update([](model::Job& j) { j.got = 9; }));
    EXPECT_FALSE(rx.try_recv());
    EXPECT_THROW((void)handle->snapshot(), errors::Cancelled);
}

// ---- Opening ----

TEST_F(QueueTest, OpeningAndTheSharedParts) {
    // A library that cannot open fails the opening.
    {
        TempDir broken;
        auto paths = config::Paths::portable(broken.path());
        fs::create_directories(paths.db());  // a folder where the database file belongs
        queue::Options o;
        o.paths = paths;
        o.owner = true;
        o.sweep_leftovers = false;
        o.services.spawn_daily = [this](const Core&) {
            ++daily_started;
            return std::jthread();
        };
        EXPECT_ANY_THROW((void)Core::open(std::move(o)));
        EXPECT_FALSE(fs::exists(paths.root / "queue.json"));
        EXPECT_EQ(daily_started.load(), 0);
    }
    // Only the owner keeps queue.json.
    auto guest = open(false);
    (void)guest.add(req("https://example.com/guest"));
    EXPECT_FALSE(fs::exists(dir / "data/queue.json"));
    guest.shutdown();

    // One shared HTTP client until the network settings change.
    auto core = open(true);
    EXPECT_TRUE(fs::exists(dir / "data/queue.json"));
    auto s = core.settings();
    s.proxy_mode = "none";
    core.set_settings(s);
    auto first = core.http();
    EXPECT_EQ(core.http(), first);
    s.proxy_mode = "manual";
    s.proxy_url = "http://127.0.0.1:9";
    core.set_settings(s);
    EXPECT_NE(core.http(), first);

    // The scheduler thread: an add wakes it at once, long before its tick.
    auto live = open(false, [](queue::Options& o) {
        o.scheduler = true;
        o.tick = std::chrono::minutes(10);
    });
    auto j = live.add(req("https://example.com/now", "ui"));
    EXPECT_TRUE(eventually([&] { return stage.started(j->id) == 1; }));
}

TEST_F(QueueTest, DailyEngineCheckOnlyForTheOwnerOnDesktopAndPhones) {
    struct Case {
        bool owner;
        std::string kind;
        int started;
    } cases[] = {{true, "desktop", 1}, {true, "android", 1}, {true, "web", 0}, {false, "desktop", 0}};
    for (const auto& c : cases) {
        daily_started = 0;
        auto core = open(c.owner, [&](queue::Options& o) { o.runner = std::make_shared<KindRunner>(c.kind); });
        EXPECT_EQ(daily_started.load(), c.started) << c.kind << " owner " << c.owner;
        core.shutdown();
    }
    // The real check's thread belongs to the core, which stops it when it shuts down.
    auto core = open(true, [](queue::Options& o) { o.services.spawn_daily = {}; });
    auto t0 = std::chrono::steady_clock::now();
    core.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// ---- Adding ----

TEST_F(QueueTest, AddRefusals) {
    auto core = open(false, [](queue::Options& o) {
        o.services.load_presets = [](const fs::path&) { return std::vector<queue::Preset>{{.name = "Audio"}}; };
    });
    auto with = [](std::function<void(model::AddRequest&)> f) {
        auto r = req("https://example.com/v");
        f(r);
        return r;
    };
    struct Case {
        model::AddRequest request;
        std::string message;  // "CODE:" for a coded refusal
    };
    std::vector<Case> cases{
        {req("看 https://a.com/1 和 https://b.com/2"), "这段文字里有 2 个链接，一次给一个"},
        {req("https://weixin.qq.com/sph/abcdef"), "下载微信视频号之前，先在 Klipso 的下载页里粘一次视频号链接，看完说明"},
        {req("example.com/no-scheme"), "链接好像不完整，检查一下是不是少复制了开头的 https://"},
        {req("example.com:8080/no-scheme"), "链接好像不完整，检查一下是不是少复制了开头的 https://"},
        // A whole link of a scheme that is not downloaded is named as refused, not as cut off.
        {req("file:///etc/passwd"), "只能下载 http:// 或 https:// 开头的链接，「file:」这样的链接不接受"},
        {req("SMB://host/share/a.mp4"), "只能下载 http:// 或 https:// 开头的链接，「smb:」这样的链接不接受"},
        {with([](auto& r) { r.preset = "audio"; }), "没有叫「audio」的预设"},
        {with([](auto& r) { r.section = model::Section{.start = -1}; }), "开始时间不对"},
        {with([](auto& r) { r.section = model::Section{.start = 10, .end = 10}; }), "结束时间要晚于开始时间"},
        {with([](auto& r) { r.section = model::Section{.start = 0}; }), "从头下到尾就是整个视频，不用选一段"},
        {with([](auto& r) { r.section = model::Section{.start = 0, .end = 10}; r.record_live = true; }),
         "录直播不能只下一段，录完以后可以在素材库里剪"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"--exec", "rm -rf ~"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"-o", "/etc/x"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"--paths=../../x"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"--on-download-complete", "sh"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"--use-postp", "Exec:exec_cmd=touch X"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"-o", "$HOME/x.%(ext)s"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.raw_args = std::vector<std::string>{"--out=/tmp/x.mp4"}; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.output_dir = fs::path("relative/dir"); }), "BAD_REQUEST:"},
        {with([](auto& r) { r.headers["X-A"] = "v\r\nInjected: 1"; }), "BAD_REQUEST:"},
        {with([](auto& r) { r.user_agent = "UA\nX: y"; }), "BAD_REQUEST:"},
    };
    for (const auto& c : cases) {
        try {
            (void)core.add(c.request);
            ADD_FAILURE() << "accepted: " << c.request.url;
        } catch (const errors::Coded& e) {
            EXPECT_EQ(e.code() + ":", c.message) << c.request.url;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.request.url;
        }
    }
    // A save folder is refused in the user's words before anything is fetched: the request's
    // own and the settings' one.
    auto save_refusal = [&](const model::AddRequest& r) {
        try {
            (void)core.add(r);
        } catch (const errors::Coded& e) {
            return e.code() + ": " + e.what();
        }
        return std::string("accepted");
    };
    EXPECT_EQ(save_refusal(with([](auto& r) { r.output_dir = fs::path("/tmp/\xff\xfe"); })),
              "BAD_REQUEST: 保存位置「/tmp/\uFFFD\uFFFD」的名字里有不是 UTF-8 的字符，换一个文件夹");
    EXPECT_EQ(save_refusal(with([](auto& r) { r.output_dir = fs::path("/tmp/a\nb"); })),
              "BAD_REQUEST: 保存位置「/tmp/a⏎b」的名字里有换行，换一个文件夹");
    auto odd = core.settings();
    odd.save_dir = "/tmp/\xff";
    core.set_settings(odd);
    EXPECT_EQ(save_refusal(req("https://example.com/v.mp4")),
              "BAD_REQUEST: 保存位置「/tmp/\uFFFD」的名字里有不是 UTF-8 的字符，换一个文件夹");
    odd.save_dir.clear();
    core.set_settings(odd);
    EXPECT_TRUE(core.jobs().empty());
    // Accepted neighbours of the refusals.
    EXPECT_NO_THROW((void)core.add(with([](auto& r) { r.raw_args = std::vector<std::string>{"-o", "%(title)s.%(ext)s"}; })));
    auto s = core.settings();
    s.channels_ack = true;
    core.set_settings(s);
    EXPECT_NO_THROW((void)core.add(req("https://weixin.qq.com/sph/abcdef")));
    EXPECT_EQ(core.add(req("看看这个 https://example.com/one 吧"))->url, "https://example.com/one");
}

TEST_F(QueueTest, WhatAddBuilds) {
    auto core = open(false, [](queue::Options& o) {
        o.services.load_presets = [](const fs::path&) { return std::vector<queue::Preset>{{.name = "听"}}; };
        o.services.apply_download = [](const queue::Preset&, model::AddRequest& r) {
            r.audio_only = true;
            r.format = "M4A";
        };
    });
    auto first = core.add(req("https://example.com/p", "ui"));
    EXPECT_EQ(first->pri, -1);
    EXPECT_TRUE(first->boost);
    EXPECT_EQ(first->log.back().text, "添加链接：https://example.com/p");
    EXPECT_EQ(first->title, "example.com · 正在读取标题…");
    EXPECT_TRUE(first->untitled);
    EXPECT_EQ(first->state, JobState::Queue);
    EXPECT_EQ(first->phase, Phase::Probe);

    auto with = [](std::string url, std::function<void(model::AddRequest&)> f) {
        auto r = req(std::move(url));
        f(r);
        return r;
    };
    struct Case {
        model::AddRequest request;
        std::string fmt;
        std::string title;
        bool boost;
        std::string line;
        model::Engine eng;
    };
    std::vector<Case> cases{
        {with("https://example.com/a/clip.mov", [](auto& r) { r.format = "mp4"; }), "MOV → MP4", "clip.mov", false,
         "来自剪贴板：https://example.com/a/clip.mov", model::Engine::Aria2},
        {with("https://example.com/a/clip.mov", [](auto& r) { r.format = "Mov"; }), "MOV", "clip.mov", false, "", model::Engine::Aria2},
        {with("https://example.com/a/clip.mov", [](auto& r) { r.format = "保持原格式"; }), "MOV", "clip.mov", false, "", model::Engine::Aria2},
        {with("https://example.com/a/my%20clip+1.mp4", [](auto&) {}), "MP4", "my clip 1.mp4", false, "", model::Engine::Aria2},
        {with("https://example.com/watch", [](auto& r) { r.quality = "最高可用"; }), "MP4", "", false, "", model::Engine::YtDlp},
        {with("https://example.com/watch", [](auto& r) { r.quality = "1080p"; }), "MP4 · 1080p", "", false, "", model::Engine::YtDlp},
        {with("https://example.com/s/index.m3u8", [](auto& r) { r.page_title = "台"; }), "MP4", "台", false, "", model::Engine::M3u8},
        {with("https://example.com/w", [](auto& r) { r.preset = "听"; }), "M4A · 预设「听」", "", false, "", model::Engine::YtDlp},
        {with("https://example.com/w", [](auto& r) { r.section = model::Section{.start = 0, .end = 90}; }),
         "MP4 · 只下 0:00–1:30", "", false, "", model::Engine::YtDlp},
        {with("https://example.com/w", [](auto& r) { r.origin = "extension"; }), "MP4", "", true,
         "来自浏览器插件：https://example.com/w", model::Engine::YtDlp},
        {with("https://example.com/w", [](auto& r) { r.origin = "extension"; r.from_sniff = true; }), "MP4", "", false, "", model::Engine::YtDlp},
        {with("https://example.com/w", [](auto& r) { r.origin = "remote:小米"; }), "MP4", "", true,
         "来自小米：https://example.com/w", model::Engine::YtDlp},
        {with("https://example.com/w", [](auto& r) { r.origin = "agent:Claude"; }), "MP4", "", false,
         "来自 AI 助手（Claude）：https://example.com/w", model::Engine::YtDlp},
    };
    for (const auto& c : cases) {
        auto before = core.jobs();
        std::int64_t lo = before.front()->pri, hi = lo;
        for (auto& j : before) lo = std::min(lo, j->pri), hi = std::max(hi, j->pri);
        auto j = core.add(c.request);
        EXPECT_EQ(j->fmt, c.fmt) << c.request.url;
        if (!c.title.empty()) {
            EXPECT_EQ(j->title, c.title);
        }
        EXPECT_EQ(j->boost, c.boost);
        EXPECT_EQ(j->pri, c.boost ? lo - 1 : hi + 1);
        EXPECT_EQ(j->eng, c.eng);
        if (!c.line.empty()) {
            EXPECT_EQ(j->log.front().text, c.line);
        }
        if (c.request.origin && c.request.origin->starts_with("remote:")) {
            EXPECT_EQ(j->from, "小米");
        }
    }
    EXPECT_TRUE(core.job(first->id + 8)->audio);  // the preset turned audio on

    // The link is stored in its canonical form, with the detected site and short source.
    auto yt = core.add(req(" https://www.youtube.com/watch?v=abc "));
    EXPECT_EQ(yt->url, "https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(yt->plat, "youtube");
    EXPECT_EQ(yt->src, "youtube.com/watch?v=abc");
    auto shared = core.add(req("https://www.dropbox.com/s/abc/clip.mp4"));
    EXPECT_EQ(shared->url, "https://www.dropbox.com/s/abc/clip.mp4?dl=1");
    EXPECT_EQ(shared->req.url, shared->url);
    EXPECT_FALSE(shared->plat);

    // Cookie headers become cookies of the stored request only.
    auto r = req("https://example.com/c");
    r.headers["Cookie"] = "sid=abc; lang=zh";
    r.headers["Referer"] = "https://example.com/";
    auto c = core.add(r);
    EXPECT_FALSE(c->req.headers.contains("Cookie"));
    EXPECT_TRUE(c->req.headers.contains("Referer"));
    EXPECT_EQ(c->req.cookies.size(), 2u);
    EXPECT_EQ(c->log.back().text, "浏览器插件带来了这个网站的登录状态（只给这次下载用，不保存）");
}

TEST_F(QueueTest, AddLinksTheSubscriptionItem) {
    auto core = open(false);
    library::with_db(core.library(), [](library::Db& db) {
        db.exec("INSERT INTO subs(id, url, title, kind, created_at) VALUES (1, 'https://example.com/ch', 't', 'channel', 0)");
        db.exec("INSERT INTO sub_items(id, sub_id, item_key, url, title, seen_at, state) VALUES (5, 1, 'k', 'https://example.com/x', 'x', 0, 'queued')");
    });
    auto r = req("https://example.com/x", "sub");
    r.sub_item = 5;
    auto j = core.add(r);
    auto linked = library::with_db(core.library(), [](library::Db& db) {
        auto st = db.prepare("SELECT job_id FROM sub_items WHERE id = 5");
        st.step();
        return st.i64(0);
    });
    EXPECT_EQ(linked, std::int64_t(j->id));
}

// Whatever a job a public feed queued fetches itself goes through a client that refuses every
// address that is not public; other jobs, and an entry of a feed on the user's own network,
// keep the plain client.
TEST_F(QueueTest, SubscriptionJobsFetchThroughAPublicOnlyClient) {
    auto core = open(false);
    struct Case {
        const char* url;
        std::optional<std::int64_t> sub_item;
        bool held;
    };
    const Case cases[] = {{"https://93.184.215.14/v.m3u8", 5, true},
                          {"https://93.184.215.14/w.m3u8", std::nullopt, false},
                          {"http://192.168.1.9/v.m3u8", 5, false}};
    for (const auto& c : cases) {
        auto r = req(c.url);
        r.sub_item = c.sub_item;
        auto job = core.add(r);
        auto client = queue::ctx(core, job->id).client;
        ASSERT_TRUE(client) << c.url;
        ASSERT_EQ(static_cast<bool>(client->options().refuse_host), c.held) << c.url;
        if (!c.held) continue;
        for (const char* host : {"127.0.0.1", "localhost", "10.0.0.1", "[::1]", "169.254.169.254"})
            EXPECT_TRUE(client->options().refuse_host(host)) << host;
        EXPECT_FALSE(client->options().refuse_host("93.184.215.14"));
    }
}

// ---- Actions ----

TEST_F(QueueTest, ActionsOnEveryState) {
    auto core = open(false);
    struct Case {
        JobState state;
        JobAction action;
        std::optional<JobState> after;  // none: gone from the table
        std::string line;               // the newest log line after, when it changes
        std::string error;
    };
    std::vector<Case> cases{
        {JobState::Queue, JobAction::Toggle, JobState::Pause, "已暂停", ""},
        {JobState::Pause, JobAction::Toggle, JobState::Queue, "继续", ""},
        {JobState::Done, JobAction::Toggle, JobState::Done, "", ""},
        {JobState::Pause, JobAction::Pause, JobState::Pause, "已暂停", ""},
        {JobState::Failed, JobAction::Pause, JobState::Failed, "", ""},
        {JobState::Queue, JobAction::Resume, JobState::Queue, "", ""},
        {JobState::Pause, JobAction::Now, JobState::Queue, "马上开始", ""},
        {JobState::Done, JobAction::Now, JobState::Done, "马上开始", ""},
        {JobState::Failed, JobAction::Retry, JobState::Queue, "重试", ""},
        {JobState::Queue, JobAction::Retry, JobState::Queue, "", ""},
        {JobState::Done, JobAction::Retry, JobState::Done, "", ""},
        {JobState::Failed, JobAction::Segretry, JobState::Queue, "再试一次", ""},
        {JobState::Pause, JobAction::Segretry, JobState::Pause, "再试一次", ""},
        {JobState::Done, JobAction::Cancel, std::nullopt, "", ""},
        {JobState::Failed, JobAction::Remove, std::nullopt, "", ""},
        {JobState::Queue, JobAction::Pickgo, JobState::Queue, "", ""},
        {JobState::Queue, JobAction::Stop, JobState::Queue, "", "NOT_RECORDING"},
    };
    for (const auto& c : cases) {
        auto j = core.add(req("https://example.com/act"));
        edit(core, j->id, [&](model::Job& job) {
            job.state = c.state;
            job.segs = {4, 2};
            job.tries = {3, 1};
            if (c.state == JobState::Failed) job.fail = errors::Failure{.code = errors::ErrorCode::Network};
        });
        auto before = core.job(j->id);
        std::string error;
        try {
            core.act(j->id, c.action);
        } catch (const errors::Coded& e) {
            error = e.code();
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::string what = std::string(model::to_str(c.state)) + " " + std::string(model::to_str(c.action));
        EXPECT_EQ(error, c.error) << what;
        auto after = core.job(j->id);
        if (!c.after) {
            EXPECT_FALSE(after) << what;
            continue;
        }
        ASSERT_TRUE(after) << what;
        EXPECT_EQ(after->state, *c.after) << what;
        if (c.line.empty()) EXPECT_EQ(after->log.size(), before->log.size()) << what;
        else EXPECT_EQ(after->log.back().text, c.line) << what;
        if (c.action == JobAction::Retry && c.state == JobState::Failed) {
            EXPECT_TRUE(after->boost);
            EXPECT_FALSE(after->fail);
            EXPECT_EQ(after->phase, Phase::Probe);
        }
        if (c.action == JobAction::Segretry) {
            EXPECT_EQ(after->segs, (std::vector<std::uint8_t>{0, 2}));
            EXPECT_EQ(after->tries, (std::vector<std::uint8_t>{0, 1}));
            if (c.state == JobState::Failed) {
                EXPECT_EQ(after->phase, Phase::Dl);
            }
        }
        core.act(j->id, JobAction::Remove);
    }
    EXPECT_THROW(core.act(12345, JobAction::Pause), errors::Error);
}

TEST_F(QueueTest, RecordingsRefusePauseAndStopOnce) {
    auto core = open(false);
    auto j = core.add(req("https://example.com/live.m3u8"));
    edit(core, j->id, [&](model::Job& job) {
        job.rec = model::Rec{.since = clock};
        job.state = JobState::Queue;
    });
    try {
        core.act(j->id, JobAction::Stop);
        ADD_FAILURE();
    } catch (const errors::Coded& e) {
        EXPECT_EQ(e.code(), "NOT_RECORDING");
        EXPECT_EQ(e.message(), "只有正在录制的直播才能「停止并保存」");
    }
    queue::start(core, j->id);
    ASSERT_TRUE(eventually([&] { return stage.started(j->id) == 1; }));
    edit(core, j->id, [](model::Job& job) { job.phase = Phase::Dl; });
    EXPECT_THROW(
        {
            try {
                core.act(j->id, JobAction::Pause);
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "录直播不能暂停：点「停止并保存」把录到的部分放进素材库，或者「取消」");
                throw;
            }
        },
        errors::Error);
    core.pause_all();  // skips the recording
    EXPECT_EQ(core.job(j->id)->state, JobState::Run);
    core.act(j->id, JobAction::Stop);
    auto stopped = core.job(j->id);
    EXPECT_EQ(stopped->phase, Phase::Merge);
    EXPECT_EQ(stopped->log.back().text, "停止录制，正在保存录到的部分");
    {
        std::lock_guard l(queue::inner(core).running_lock);
        EXPECT_TRUE(queue::inner(core).running.at(j->id).stop_rec.stop_requested());
    }
    auto lines = stopped->log.size();
    core.act(j->id, JobAction::Stop);  // a second stop does nothing
    EXPECT_EQ(core.job(j->id)->log.size(), lines);
}

TEST_F(QueueTest, UpDownSwapWithTheQueueNeighbour) {
    auto core = open(false);
    auto a = core.add(req("https://example.com/a"));
    auto b = core.add(req("https://example.com/b"));
    auto c = core.add(req("https://example.com/c"));
    core.act(b->id, JobAction::Up);
    EXPECT_EQ(core.job(b->id)->pri, a->pri);
    EXPECT_EQ(core.job(a->id)->pri, b->pri);
    auto snapshot = [&] { return std::vector{core.job(a->id)->pri, core.job(b->id)->pri, core.job(c->id)->pri}; };
    auto before = snapshot();
    core.act(b->id, JobAction::Up);  // already first
    core.act(c->id, JobAction::Down);  // already last
    EXPECT_EQ(snapshot(), before);
    auto a_pri = core.job(a->id)->pri;  // read first: an edit runs under the table's lock
    edit(core, c->id, [&](model::Job& j) { j.pri = a_pri; });
    before = snapshot();
    core.act(a->id, JobAction::Down);  // equal priorities: nothing changes
    EXPECT_EQ(snapshot(), before);
}

TEST_F(QueueTest, ChoosingEntries) {
    auto core = open(false);
    auto list = core.add(req("https://example.com/list"));
    edit(core, list->id, [](model::Job& j) {
        j.state = JobState::Pause;
        j.choose = true;
        j.entries = {{.id = "x", .title = "一", .url = "https://example.com/1", .n = 1},
                     {.id = "3", .title = "", .url = "https://example.com/2", .n = 2},
                     {.id = "z", .title = "三", .url = "https://example.com/3", .n = 3},
                     {.id = "p", .title = "P4", .url = "", .n = 4, .item = 4}};
    });
    EXPECT_THROW((void)core.choose(list->id, {"nothing"}), errors::Error);
    EXPECT_TRUE(core.job(list->id));
    auto picked = core.choose(list->id, {"4", "3", "x", "3"});
    ASSERT_EQ(picked.size(), 4u);  // "3" is the id of the second entry and the number of the third
    EXPECT_EQ(picked[0]->url, "https://example.com/1");
    EXPECT_EQ(picked[0]->req.page_title, "一");
    EXPECT_FALSE(picked[1]->req.page_title);
    EXPECT_EQ(picked[1]->title, "example.com · 正在读取标题…");
    EXPECT_EQ(picked[3]->url, "https://example.com/list");
    EXPECT_EQ(picked[3]->req.playlist_item, 4u);
    EXPECT_FALSE(core.job(list->id));
    EXPECT_THROW((void)core.choose(list->id, {"all"}), errors::Error);
}

// A quality is chosen only while the job waits on the choice; otherwise the job is sent again
// unchanged, and an unknown job sends nothing.
TEST_F(QueueTest, SetVariantOnlyWhileTheJobWaitsOnTheChoice) {
    auto core = open(false);
    struct Case {
        std::string_view what;
        Phase phase;
        std::uint64_t index;
        std::uint64_t v_idx;
        double size;
    };
    const Case cases[] = {
        {"pick phase", Phase::Pick, 1, 1, 40},
        {"pick phase, the last", Phase::Pick, 2, 2, 10},
        {"index past the end", Phase::Pick, 3, 0, 90},
        {"downloading", Phase::Dl, 1, 0, 90},
    };
    for (const auto& c : cases) {
        auto job = core.add(req("https://example.com/live.m3u8"));
        edit(core, job->id, [&](model::Job& j) {
            j.phase = c.phase;
            j.vars = {model::Variant{.p = "1080p", .mb = 90}, model::Variant{.p = "720p", .mb = 40},
                      model::Variant{.p = "360p", .mb = 10}};
            j.vIdx = 0;
            j.size = 90;
        });
        auto rx = core.subscribe();
        core.set_variant(job->id, c.index);
        auto now = core.job(job->id);
        EXPECT_EQ(now->vIdx, c.v_idx) << c.what;
        EXPECT_EQ(now->size, c.size) << c.what;
        std::size_t events = 0;
        while (auto item = rx.try_recv()) {
            auto& ev = std::get<queue::EventRef>(*item);
            auto* sent = std::get_if<model::event::Job>(&ev->payload);
            ASSERT_NE(sent, nullptr) << c.what;
            EXPECT_EQ(sent->job->id, job->id) << c.what;
            ++events;
        }
        EXPECT_EQ(events, 1u) << c.what;
    }
    auto rx = core.subscribe();
    core.set_variant(999'999, 0);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(QueueTest, HoldingAcrossAnUpdateSurvivesARestart) {
    std::uint64_t kept_id = 0;
    {
        auto core = open(true);
        auto running = core.add(req("https://example.com/run"));
        auto user_paused = core.add(req("https://example.com/mine"));
        core.act(user_paused->id, JobAction::Pause);
        auto rec = core.add(req("https://example.com/live.m3u8"));
        edit(core, rec->id, [&](model::Job& j) { j.rec = model::Rec{.since = clock}; });
        auto list = core.add(req("https://example.com/list"));
        edit(core, list->id, [](model::Job& j) { j.choose = true; });
        queue::start(core, running->id);
        edit(core, running->id, [](model::Job& j) { j.phase = Phase::Dl; });
        EXPECT_EQ(core.hold_for_update(), 1u);
        EXPECT_EQ(core.job(running->id)->state, JobState::Pause);
        EXPECT_EQ(core.hold_for_update(), 0u);
        kept_id = running->id;
        core.shutdown();
    }
    auto core = open(true);
    JobRef held;
    for (auto& j : core.jobs())
        if (j->url == "https://example.com/run") held = j;
    ASSERT_TRUE(held);
    EXPECT_NE(held->id, kept_id);
    EXPECT_EQ(held->state, JobState::Pause);
    EXPECT_EQ(held->log.back().text, "重新打开 Klipso 装更新：先停下，新版打开后接着下");
    auto text = testing_support::read_text(dir / "data/queue.json");
    EXPECT_NE(text.find("\"held\":true"), std::string::npos);
    auto resumed = core.release_held(false);
    EXPECT_TRUE(resumed.empty());
    EXPECT_EQ(core.job(held->id)->log.back().text, "Klipso 重新打开，任务已恢复，点继续接着下");
    EXPECT_EQ(core.job(held->id)->state, JobState::Pause);
}

// ---- Settings ----

TEST_F(QueueTest, SettingsPatches) {
    auto core = open(false);
    auto base = core.settings();
    base.llm_base_url = "https://llm.example.com/v1";
    base.llm_model = "m1";
    base.llm_vision = "yes";
    base.llm_api_key = "sk-secret-1234";
    core.set_settings(base);
    struct Case {
        json::Value patch;
        std::string key;
        std::string vision;
        bool fails = false;
    };
    std::vector<Case> cases{
        {{{"concurrency", 5}}, "sk-secret-1234", "yes"},
        {{{"llmBaseUrl", "https://llm.example.com/v2"}}, "sk-secret-1234", ""},
        {{{"llmBaseUrl", "https://other.example.com/v1"}}, "", ""},
        {{{"llmBaseUrl", "https://third.example.com/v1"}, {"llmApiKey", "sk-new-9999"}}, "sk-new-9999", ""},
        {{{"llmModel", "m2"}, {"llmVision", "no"}}, "sk-new-9999", "no"},
        {{{"somethingUnknown", 1}}, "sk-new-9999", "no"},
        {{{"concurrency", "x"}}, "sk-new-9999", "no", true},
    };
    for (const auto& c : cases) {
        auto rx = core.subscribe();
        if (c.fails) {
            auto before = core.settings();
            EXPECT_THROW((void)core.patch_settings(c.patch), json::DataError);
            EXPECT_EQ(core.settings(), before);
            EXPECT_FALSE(rx.try_recv());
            continue;
        }
        auto next = core.patch_settings(c.patch);
        EXPECT_EQ(next.llm_api_key, c.key) << c.patch.dump();
        EXPECT_EQ(next.llm_vision, c.vision) << c.patch.dump();
        EXPECT_EQ(config::Settings::load(core.paths().settings()).llm_api_key, c.key);
        auto ev = rx.try_recv();
        ASSERT_TRUE(ev);
        auto& settings_ev = std::get<model::event::Settings>(std::get<queue::EventRef>(*ev)->payload);
        EXPECT_FALSE(settings_ev.settings.contains("llmApiKey"));
        EXPECT_EQ(json::dump(settings_ev.settings).find("sk-"), std::string::npos);
    }
    EXPECT_EQ(core.settings().concurrency, 5u);

    for (int i = 0; i < 51; ++i) core.push_sniffed({{"url", "https://m.example.com/" + std::to_string(i)}});
    core.push_sniffed({{"url", "https://m.example.com/20"}});
    auto list = core.sniffed();
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front()["url"], "https://m.example.com/20");
    EXPECT_EQ(std::ranges::count_if(list, [](auto& v) { return v["url"] == "https://m.example.com/20"; }), 1);
    EXPECT_TRUE(core.take_sniffed("https://m.example.com/20"));
    EXPECT_FALSE(core.take_sniffed("https://m.example.com/20"));
    EXPECT_FALSE(core.take_sniffed("https://m.example.com/0"));  // the oldest was dropped
}

TEST_F(QueueTest, SignInWaitingAndRetry) {
    auto core = open(false);
    auto a = core.add(req("https://other.example.net/v"));
    auto r = req("https://cdn.example.net/v");
    r.page_url = "https://www.youtube.com/watch?v=x";
    auto b = core.add(r);
    edit(core, a->id, [](model::Job& j) { j.state = JobState::Failed; j.fail = errors::Failure{.code = errors::ErrorCode::NeedLogin}; });
    edit(core, b->id, [](model::Job& j) { j.state = JobState::Failed; j.fail = errors::Failure{.code = errors::ErrorCode::NeedVerify}; });
    EXPECT_EQ(core.login_waiting("youtube"), std::vector<std::uint64_t>{b->id});
    auto done = core.add(req("https://www.youtube.com/watch?v=y"));
    edit(core, done->id, [](model::Job& j) { j.state = JobState::Done; });
    EXPECT_EQ(core.login_retry({b->id, done->id, 999}), 1u);
    EXPECT_TRUE(core.job(b->id)->wants_login);
    EXPECT_EQ(core.job(b->id)->state, JobState::Queue);
    EXPECT_EQ(core.job(done->id)->state, JobState::Done);
}

// ---- queue.json ----

TEST_F(QueueTest, RestoreBringsBackEachSavedShape) {
    auto raw_dir = dir / "data/work/hls-rec-abc";
    fs::create_directories(raw_dir);
    std::ofstream(raw_dir / "seg1.ts") << "x";
    auto existing = dir / "out.mp4";
    std::ofstream(existing) << "x";
    auto entry = [](std::string url, json::Value job, json::Value extra = json::Value::object()) {
        json::Value e = {{"req", {{"url", url}, {"origin", "clipboard"}}}, {"title", "T"}, {"pri", 9}, {"err", nullptr}, {"job", job}};
        for (auto& [k, v] : extra.items()) e[k] = v;
        return e;
    };
    json::Value file = json::Value::array();
    file.push_back(entry("https://example.com/done",
                         {{"state", "done"}, {"phase", "done"}, {"size", 12.5}, {"assetId", 7}, {"path", "/gone.mp4"}, {"fmt", "MP4"}}));
    file.push_back(entry("https://example.com/failed",
                         {{"state", "failed"}, {"fail", {{"code", "need_login"}, {"message", "登录"}, {"raw", ""}}}, {"err", "登录"}}));
    file.push_back(entry("https://example.com/live.m3u8",
                         {{"state", "run"}, {"phase", "dl"}, {"rec", {{"since", 5}, {"raw", raw_dir.string()}}}, {"fmt", "TS"}}));
    file.push_back(entry("https://example.com/list", {{"state", "pause"}, {"choose", true},
                                                       {"entries", {{{"id", "a"}, {"title", "A"}, {"url", "https://example.com/a"}, {"n", 1}}}}}));
    file.push_back(entry("https://example.com/paused", {{"state", "pause"}, {"phase", "dl"}, {"path", existing.string()}}));
    file.push_back(entry("https://example.com/run-dl", {{"state", "run"}, {"phase", "dl"}, {"path", "/nope.part"}}));
    file.push_back(entry("https://example.com/probing", {{"state", "queue"}, {"phase", "probe"}}));
    file.push_back(entry("https://example.com/held", {{"state", "pause"}, {"phase", "dl"}}, {{"held", true}}));
    file.push_back(entry("https://example.com/titled", {{"state", "queue"}, {"untitled", false}}, {{"title", "正在读取视频信息"}}));
    file.push_back(entry("https://example.com/untitled", {{"state", "queue"}}, {{"title", "正在读取视频信息"}}));
    json::Value bad_section = entry("https://example.com/section", {{"state", "queue"}});
    bad_section["req"]["section"] = {{"start", 0}};
    file.push_back(bad_section);
    json::Value bad_preset = entry("https://example.com/preset", {{"state", "queue"}});
    bad_preset["req"]["preset"] = "gone";
    file.push_back(bad_preset);
    file.push_back({{"req", 5}});
    file.push_back(entry("not a link at all", {{"state", "queue"}}));
    fs::create_directories(dir / "data");
    platform::write_atomic(dir / "data/queue.json", json::dump(file));

    auto core = open(true);
    std::map<std::string, JobRef> by;
    for (auto& j : core.jobs()) by[j->url] = j;
    ASSERT_EQ(by.size(), 12u);
    auto d = by["https://example.com/done"];
    EXPECT_EQ(d->state, JobState::Done);
    EXPECT_EQ(d->size, 12.5);
    EXPECT_EQ(d->assetId, 7);
    EXPECT_EQ(d->title, "T");
    EXPECT_FALSE(d->boost);
    auto f = by["https://example.com/failed"];
    EXPECT_EQ(f->state, JobState::Failed);
    EXPECT_TRUE(f->wants_login);
    EXPECT_EQ(f->phase, Phase::Done);
    auto live = by["https://example.com/live.m3u8"];
    EXPECT_EQ(live->state, JobState::Queue);
    EXPECT_EQ(live->phase, Phase::Merge);
    EXPECT_TRUE(live->rec->interrupted && live->rec->stopping);
    EXPECT_TRUE(live->rec->until);
    EXPECT_EQ(live->log.back().text, "Klipso 上次退出时还在录这个直播，正在把录到的部分整理好");
    auto list = by["https://example.com/list"];
    EXPECT_EQ(list->state, JobState::Pause);
    EXPECT_TRUE(list->choose);
    EXPECT_EQ(list->entries.size(), 1u);
    auto paused = by["https://example.com/paused"];
    EXPECT_EQ(paused->state, JobState::Pause);
    EXPECT_EQ(paused->path, existing);
    EXPECT_EQ(paused->log.back().text, "Klipso 重新打开，任务已恢复，点继续接着下");
    auto run = by["https://example.com/run-dl"];
    EXPECT_EQ(run->state, JobState::Pause);
    EXPECT_FALSE(run->path);
    auto probing = by["https://example.com/probing"];
    EXPECT_EQ(probing->state, JobState::Queue);
    EXPECT_EQ(probing->log.back().text, "Klipso 重新打开，接着读取视频信息");
    auto held = by["https://example.com/held"];
    EXPECT_EQ(held->state, JobState::Pause);
    EXPECT_FALSE(has_line(held, "Klipso 重新打开，任务已恢复，点继续接着下"));
    EXPECT_FALSE(by["https://example.com/titled"]->untitled);
    EXPECT_TRUE(by["https://example.com/untitled"]->untitled);
    EXPECT_FALSE(by["https://example.com/section"]->req.section);
    EXPECT_FALSE(by["https://example.com/preset"]->req.preset);
    // Saved again under the new ids, the held mark kept.
    auto saved = json::parse(testing_support::read_text(dir / "data/queue.json"));
    EXPECT_EQ(saved.size(), 12u);
    EXPECT_EQ(std::ranges::count_if(saved, [](auto& e) { return e.contains("held"); }), 1);
}

TEST_F(QueueTest, SavingKeepsTheNewestThirtyDoneAndNoSecrets) {
    {
        auto core = open(true);
        for (int i = 0; i < 31; ++i) {
            auto j = core.add(req("https://example.com/d" + std::to_string(i)));
            edit(core, j->id, [](model::Job& job) { job.state = JobState::Done; });
        }
        for (int i = 0; i < 3; ++i) {
            auto j = core.add(req("https://example.com/f" + std::to_string(i)));
            edit(core, j->id, [](model::Job& job) { job.state = JobState::Failed; });
        }
        auto r = req("https://example.com/secret");
        r.cookies = {login::Cookie{.name = "sid", .value = "cookievalue123", .domain = "example.com"}};
        r.headers["Authorization"] = "Bearer tok-abc";
        r.raw_args = std::vector<std::string>{"--password", "hunter2", "--add-header", "Cookie: a=b", "-u", "bobuser"};
        auto s = core.add(r);
        edit(core, s->id, [](model::Job& job) {
            job.fail = errors::Failure{.code = errors::ErrorCode::Unknown, .raw = "fetching https://someone:pw123@example.com/x"};
        });
        core.persist_queue();
        core.shutdown();
    }
    auto text = testing_support::read_text(dir / "data/queue.json");
    for (auto secret : {"cookievalue123", "tok-abc", "hunter2", "a=b", "bobuser", "pw123"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto core = open(true);
    auto all = core.jobs();
    EXPECT_EQ(std::ranges::count_if(all, [](auto& j) { return j->state == JobState::Done; }), 30);
    EXPECT_EQ(std::ranges::count_if(all, [](auto& j) { return j->state == JobState::Failed; }), 3);
    EXPECT_FALSE(std::ranges::any_of(all, [](auto& j) { return j->url == "https://example.com/d0"; }));
}

// A save writes again only the jobs changed since the last one; whatever the change (in place,
// on a copy a reader holds, a swap that makes new copies, a hold), the file must hold what a
// save of every job anew writes.
TEST_F(QueueTest, EachSaveHoldsEveryChangeSinceTheLast) {
    auto core = open(true);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(core.add(req("https://example.com/q" + std::to_string(i)))->id);
    edit(core, ids[3], [](model::Job& j) { j.state = JobState::Done; });
    core.persist_queue();
    auto saved = [&] { return testing_support::read_text(dir / "data/queue.json"); };
    auto anew = [&] {
        queue::inner(core).saved.clear();
        core.persist_queue();
        return saved();
    };
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"in place", [&] { edit(core, ids[3], [](model::Job& j) { j.title = "renamed in place"; }); }},
        {"on a held copy",
         [&] {
             auto reader = core.job(ids[3]);
             edit(core, ids[3], [](model::Job& j) { j.title = "renamed on a copy"; });
             EXPECT_EQ(reader->title, "renamed in place");
         }},
        {"swapped", [&] { core.act(ids[1], JobAction::Up); }},
        {"held for an update",
         [&] {
             queue::start(core, ids[2]);
             edit(core, ids[2], [](model::Job& j) { j.phase = Phase::Dl; });
             EXPECT_GT(core.hold_for_update(), 0u);
         }},
    };
    for (const auto& [what, change] : changes) {
        const auto before = saved();
        change();
        core.persist_queue();
        const auto after = saved();
        EXPECT_NE(after, before) << what;
        EXPECT_EQ(after, anew()) << what;
    }
    EXPECT_NE(saved().find("renamed on a copy"), std::string::npos);
    EXPECT_NE(saved().find("\"held\":true"), std::string::npos);
}

// Adds and actions ask for a save without waiting on the disk: the save comes on its own,
// asks from many threads at once all land, and what a shutdown or a flush leaves nothing
// asked for unwritten.
TEST_F(QueueTest, SavesAskedForLandWithoutTheCallerWaiting) {
    auto saved = [&] { return testing_support::read_text(dir / "data/queue.json"); };
    {
        auto core = open(true);
        auto first = core.add(req("https://example.com/soon"));
        ASSERT_TRUE(eventually([&] { return saved().find("https://example.com/soon") != std::string::npos; }));

        std::vector<std::jthread> adders;
        for (int t = 0; t < 4; ++t)
            adders.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) (void)core.add(req("https://example.com/m" + std::to_string(t * 25 + i)));
            });
        adders.clear();
        core.flush_queue();
        auto list = json::parse(saved());
        ASSERT_TRUE(list.is_array());
        EXPECT_EQ(list.size(), 101u);

        // The last ask before the end is written by the shutdown itself.
        core.act(first->id, JobAction::Pause);
        core.shutdown();
    }
    auto list = json::parse(saved());
    ASSERT_EQ(list.size(), 101u);
    EXPECT_EQ(list[0]["job"]["url"], "https://example.com/soon");
    EXPECT_EQ(list[0]["job"]["state"], "pause");
}

// A FIFO in a state file's place would hold the opening core for ever: each is moved aside and
// the core starts on its defaults (the built-in presets among them).
TEST_F(QueueTest, StateFilesThatAreFifosAreMovedAsideAtStart) {
    auto data = dir / "data";
    fs::create_directories(data / "engines/yt-dlp");
    const fs::path names[] = {"settings.json", "secrets.json", "presets.json", "queue.json", "logins.json",
                              "engines/yt-dlp/state.json"};
    for (const auto& name : names) ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0) << name;
    auto opening = std::async(std::launch::async, [&] { return open(true); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "opening the core waits on a FIFO";
        for (const auto& name : names) (void)platform::open_file(data / name, O_WRONLY | O_NONBLOCK);
    }
    auto core = opening.get();
    EXPECT_FALSE(core.presets().empty());
    for (const auto& name : {"settings.json", "secrets.json", "presets.json", "queue.json"}) {
        fs::path bad = data / name;
        bad += ".bad";
        EXPECT_TRUE(fs::is_fifo(bad)) << name;
    }
}

// A 10 GB sparse file in a state file's place is refused from its size: the core opens at once
// on its defaults without reading it, and the file is kept aside like any damaged one.
TEST_F(QueueTest, HugeStateFilesAreRefusedFromTheirSize) {
    auto data = dir / "data";
    fs::create_directories(data / "engines/yt-dlp");
    fs::create_directories(data / "work");
    const fs::path names[] = {"settings.json", "secrets.json", "presets.json", "queue.json", "logins.json",
                              "engines/yt-dlp/state.json", "work/recordings-left.json"};
    for (const auto& name : names) fs::resize_file((std::ofstream(data / name), data / name), 10ull << 30);
    // The peak resident size from here on (writing 5 resets the process's high-water mark).
    std::ofstream("/proc/self/clear_refs") << "5";
    auto peak_kib = [] {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
        return 0ul;
    };
    const auto started = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async, [&] { return open(true); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "opening the core reads a huge file";
        std::quick_exit(1);  // the reads would go on for minutes
    }
    auto core = opening.get();
    EXPECT_TRUE(recordings::load(data / "work").empty());
    EXPECT_TRUE(recordings::sweep(core.paths(), std::chrono::seconds(0)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(peak_kib(), 100ul * 1024) << peak_kib() << " KiB";
    EXPECT_FALSE(core.presets().empty());
    for (const auto& name : {"settings.json", "secrets.json", "presets.json", "queue.json"}) {
        fs::path bad = data / name;
        bad += ".bad";
        EXPECT_EQ(fs::file_size(bad), 10ull << 30) << name;
    }
}

TEST_F(QueueTest, UnreadableQueueFileIsKeptAside) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data/queue.json") << "[{\"req\":";
    auto core = open(true);
    EXPECT_TRUE(core.jobs().empty());
    EXPECT_EQ(testing_support::read_text(dir / "data/queue.json.bad"), "[{\"req\":");
    EXPECT_EQ(testing_support::read_text(dir / "data/queue.json"), "[]");
    // Not the owner: the file is neither read nor written.
    fs::remove(dir / "data/queue.json");
    auto other = open(false);
    (void)other.add(req("https://example.com/x"));
    EXPECT_FALSE(fs::exists(dir / "data/queue.json"));
}

TEST_F(QueueTest, KilledWhileSavingNeverLeavesATornFile) {
    auto data = dir / "data";
    std::mt19937 rng(42);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                queue::Options o;
                o.paths = config::Paths::portable(dir.path());
                o.owner = true;
                o.scheduler = false;
                o.sweep_leftovers = false;
                auto core = Core::open(std::move(o));
                for (int i = 0;; ++i) (void)core.add(req("https://example.com/k" + std::to_string(i)));
            } catch (...) {
            }
            _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
        if (!fs::exists(data / "queue.json")) continue;
        auto text = testing_support::read_text(data / "queue.json");
        ASSERT_FALSE(text.empty()) << "round " << round;
        auto value = json::parse(text);
        ASSERT_TRUE(value.is_array()) << "round " << round;
        EXPECT_FALSE(fs::exists(data / "queue.json.bad"));
    }
}

// ---- Leftovers and cleanup ----

TEST_F(QueueTest, RecordingLeftoversAreSweptAfterSevenDays) {
    auto paths = config::Paths::portable(dir.path());
    paths.ensure();
    auto now = std::chrono::file_clock::now();
    auto make = [&](const fs::path& p, std::chrono::seconds age) {
        fs::create_directories(p);
        std::ofstream(p / "seg.ts") << "x";
        fs::last_write_time(p / "seg.ts", now - age);
        fs::last_write_time(p, now - age);
    };
    const std::chrono::seconds week(604800);
    make(paths.work / "hls-rec-old", week + std::chrono::seconds(1));
    make(paths.work / "hls-rec-kept", week - std::chrono::seconds(5));
    make(paths.work / "hls-rec-saved", week * 4);
    make(paths.work / "hls-recent-ish", week * 4);  // not "hls-rec-"
    auto listed = dir / "save/.klipso-tmp/abcdef123456";
    make(listed, week * 2);
    recordings::save(paths.work, {listed, dir / "missing/.klipso-tmp/x"});
    json::Value q = json::Value::array();
    q.push_back({{"job", {{"rec", {{"since", 1}, {"raw", (paths.work / "hls-rec-saved").string()}}}}}});
    platform::write_atomic(paths.root / "queue.json", json::dump(q));

    auto deleted = recordings::sweep(paths, week);
    EXPECT_EQ(deleted, (std::vector<fs::path>{paths.work / "hls-rec-old", listed}));
    EXPECT_TRUE(fs::exists(paths.work / "hls-rec-kept"));
    EXPECT_TRUE(fs::exists(paths.work / "hls-rec-saved"));
    EXPECT_TRUE(fs::exists(paths.work / "hls-recent-ish"));
    EXPECT_FALSE(fs::exists(dir / "save/.klipso-tmp"));
    EXPECT_FALSE(fs::exists(paths.work / "recordings-left.json"));

    // While an unreadable queue.json waits beside it as .bad, nothing is deleted.
    make(paths.work / "hls-rec-old2", week * 2);
    std::ofstream(paths.root / "queue.json.bad") << "{";
    EXPECT_TRUE(recordings::sweep(paths, week).empty());
    fs::remove(paths.root / "queue.json.bad");
    std::ofstream(paths.root / "queue.json") << "not json";
    EXPECT_TRUE(recordings::sweep(paths, week).empty());
    EXPECT_TRUE(fs::exists(paths.work / "hls-rec-old2"));
}

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

TEST_F(QueueTest, CancelAndRemoveDeleteExactlyTheLeftovers) {
    auto core = open(false);
    const auto& paths = core.paths();
    std::string link = "https://example.com/stream.m3u8";
    std::string variant = "https://example.com/v720.m3u8";
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    auto j = core.add(req(link));
    auto scratch = engine::ytdlp::temp_dir(paths.videos, link, std::nullopt);
    auto out = paths.videos / "stream.mp4";
    edit(core, j->id, [&](model::Job& job) {
        job.vars = {model::Variant{.url = variant}};
        job.rec = model::Rec{.since = 1, .raw = paths.work / "hls-rec-1"};
        job.tmp = scratch;
        job.path = out;
        job.state = JobState::Failed;
    });
    touch(paths.work / ("hls-" + util::url_key(link)) / "1.ts");
    touch(paths.work / ("hls-" + util::url_key(variant)) / "1.ts");
    touch(paths.work / "hls-rec-1/video/1.ts");
    touch(scratch / "part");
    touch(queue::info_json_path(paths, link, std::nullopt));
    touch(out);
    touch(fs::path(out.string() + ".aria2"));
    touch(fs::path(out.string() + ".aria2__temp"));  // aria2c killed between its save and rename
    // Not this job's: another item of the list, a file outside our folders, a neighbour.
    touch(queue::info_json_path(paths, link, 3));
    touch(paths.videos / ".klipso-tmp/otherjob0000/part");
    touch(paths.videos / "keep.mp4");
    auto before = tree(dir.path());

    // Another unfinished job of the same stream keeps its segment folder.
    auto twin = core.add(req(link));
    core.act(j->id, JobAction::Cancel);
    auto after = tree(dir.path());
    std::set<std::string> gone;
    std::ranges::set_difference(before, after, std::inserter(gone, gone.end()));
    auto rel = [&](const fs::path& p) { return fs::relative(p, dir.path()).string(); };
    std::set<std::string> want{
        rel(paths.work / ("hls-" + util::url_key(variant))),
        rel(paths.work / ("hls-" + util::url_key(variant)) / "1.ts"),
        rel(paths.work / "hls-rec-1"), rel(paths.work / "hls-rec-1/video"), rel(paths.work / "hls-rec-1/video/1.ts"),
        rel(scratch), rel(scratch / "part"),
        rel(queue::info_json_path(paths, link, std::nullopt)),
        rel(out), rel(out) + ".aria2", rel(out) + ".aria2__temp"};
    EXPECT_EQ(gone, want);
    EXPECT_TRUE(fs::exists(paths.videos / ".klipso-tmp"));  // another folder is still in it

    // "remove" of a done job keeps everything; its segment folder goes with the last job.
    edit(core, twin->id, [](model::Job& job) { job.state = JobState::Done; });
    before = tree(dir.path());
    core.act(twin->id, JobAction::Remove);
    EXPECT_EQ(tree(dir.path()), before);

    // A path read back from a saved job outside the program's folders is never deleted.
    auto outside = dir / "elsewhere/file.mp4";
    touch(outside);
    auto k = core.add(req("https://example.com/k.mp4"));
    edit(core, k->id, [&](model::Job& job) { job.path = outside; });
    core.act(k->id, JobAction::Cancel);
    EXPECT_TRUE(fs::exists(outside));
}

// Quitting deletes what the downloads running now had written, aria2c's control files with it
// (the copy it saves before renaming it over the control file too); a recording and a job that
// is not downloading keep theirs.
TEST_F(QueueTest, QuittingDropsTheHalfFilesOfRunningDownloads) {
    auto core = open(false);
    const auto& paths = core.paths();
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    struct Case {
        std::string name;
        JobState state;
        Phase phase;
        bool rec;
        bool dropped;
    };
    const std::vector<Case> cases{{"half.mp4", JobState::Run, Phase::Dl, false, true},
                                  {"live.ts", JobState::Run, Phase::Dl, true, false},
                                  {"merging.mp4", JobState::Run, Phase::Merge, false, false},
                                  {"paused.mp4", JobState::Pause, Phase::Dl, false, false}};
    for (const auto& c : cases) {
        auto out = paths.videos / c.name;
        for (auto suffix : {"", ".aria2", ".aria2__temp"}) touch(out.string() + suffix);
        auto j = core.add(req("https://example.com/" + c.name));
        edit(core, j->id, [&](model::Job& job) {
            job.state = c.state;
            job.phase = c.phase;
            job.path = out;
            if (c.rec) job.rec = model::Rec{.since = 1};
        });
    }
    EXPECT_EQ(queue::drop_unfinished(core), std::vector<fs::path>{paths.videos / "half.mp4"});
    for (const auto& c : cases)
        for (auto suffix : {"", ".aria2", ".aria2__temp"})
            EXPECT_EQ(fs::exists(paths.videos / (c.name + suffix)), !c.dropped) << c.name << suffix;
}

TEST_F(QueueTest, GalleryCleanupKeepsFiledPictures) {
    auto core = open(false);
    auto folder = core.paths().pictures / "post";
    fs::create_directories(folder);
    for (int i = 1; i <= 5; ++i) std::ofstream(folder / (std::to_string(i) + ".jpg")) << "x";
    for (int i = 1; i <= 3; ++i) {
        auto p = (folder / (std::to_string(i) + ".jpg")).string();
        library::with_db(core.library(), [&](library::Db& db) {
            db.prepare("INSERT INTO assets(path, title, kind, created_at) VALUES (?1, 't', 'image', 0)").bind_all(p).run();
        });
    }
    auto j = core.add(req("https://example.com/post"));
    edit(core, j->id, [&](model::Job& job) {
        job.path = folder;
        job.gallery = model::GalleryState{.n = 5, .done = 3};
    });
    core.act(j->id, JobAction::Cancel);
    EXPECT_EQ(tree(folder), (std::set<std::string>{"1.jpg", "2.jpg", "3.jpg"}));
}

// ---- Helpers ----

TEST(QueueHelpers, LabelsAndKeys) {
    i18n::set_current(i18n::Lang::ZhCN);
    struct Case {
        std::uint64_t secs;
        std::string label;
    } cases[] = {{5400, "1 小时 30 分"}, {7200, "2 小时"}, {1800, "30 分钟"}, {90, "1 分 30 秒"}, {59, "59 秒"}};
    for (const auto& c : cases) EXPECT_EQ(queue::limit_label(c.secs), c.label) << c.secs;
    EXPECT_EQ(queue::long_dur(59.5), "1 分 0 秒");
    EXPECT_EQ(queue::long_dur(3599.4), "59 分 59 秒");
    EXPECT_EQ(queue::long_dur(3661), "1 小时 1 分");

    auto paths = config::Paths::portable("/d");
    auto a = queue::info_json_path(paths, "https://x.com/v", std::nullopt);
    auto b = queue::info_json_path(paths, "https://x.com/v", 3);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, paths.work / (util::url_key("https://x.com/v") + ".info.json"));
    EXPECT_EQ(b, paths.work / (util::url_key("https://x.com/v#item=3") + ".info.json"));
    EXPECT_EQ(engine::ytdlp::temp_dir("/s", "https://x.com/v", 3), fs::path("/s/.klipso-tmp") / util::url_key("https://x.com/v#item=3").substr(0, 12));

    auto masked = queue::mask_args({"--password=pw", "-p", "pw", "--add-header", "Authorization: Bearer t", "--add-header",
                                    "Referer: https://r", "https://u:pw@x.com/", "-f", "best"});
    EXPECT_EQ(masked, (std::vector<std::string>{"--password=***", "-p", "***", "--add-header", "Authorization: ***",
                                                "--add-header", "Referer: https://r", masked[7], "-f", "best"}));
    EXPECT_EQ(masked[7].find("pw"), std::string::npos);
}

}  // namespace

// Credentials are masked in every spelling the tools read: abbreviations of long options,
// values joined with "=" or given as the next word, short options in a group or with a joined
// value. Words that only look alike keep their values, so a resumed job still runs.
TEST(QueueHelpers, MaskArgsReadsOptionsAsTheToolsDo) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"--http-pass=pw"}, {"--http-pass=***"}},
        {{"--http-passwd", "pw"}, {"--http-passwd", "***"}},
        {{"--all-proxy-passwd=pw"}, {"--all-proxy-passwd=***"}},
        {{"--all-proxy-pa", "pw"}, {"--all-proxy-pa", "***"}},
        {{"--http-proxy-passwd", "pw"}, {"--http-proxy-passwd", "***"}},
        {{"--https-proxy-passw=pw"}, {"--https-proxy-passw=***"}},
        {{"--ftp-passwd=pw"}, {"--ftp-passwd=***"}},
        {{"--ftp-pa", "pw"}, {"--ftp-pa", "***"}},
        {{"--passw=pw"}, {"--passw=***"}},
        {{"--pass", "pw"}, {"--pass", "***"}},
        {{"--video-password", "pw"}, {"--video-password", "***"}},
        {{"--video-pa=pw"}, {"--video-pa=***"}},
        {{"--ap-password", "pw"}, {"--ap-password", "***"}},
        {{"--ap-pass=pw"}, {"--ap-pass=***"}},
        {{"-p", "pw"}, {"-p", "***"}},
        {{"-ppw"}, {"-p***"}},
        {{"-vp", "pw"}, {"-vp", "***"}},
        {{"-vppw"}, {"-vp***"}},
        {{"--add-h", "Cookie: a=b"}, {"--add-h", "Cookie: ***"}},
        {{"--head=Authorization: Bearer t"}, {"--head=Authorization: ***"}},
        // Not credentials: kept as written.
        {{"-fmp4", "-f", "best"}, {"-fmp4", "-f", "best"}},
        {{"--http-proxy", "http://127.0.0.1:1", "-x16"}, {"--http-proxy", "http://127.0.0.1:1", "-x16"}},
        {{"--", "-p"}, {"--", "-p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(queue::mask_args(c.in), c.out) << c.in.front();
}

// A caller that adds a job and begins to wait only after it was removed hears that the job was
// cancelled; an id the core never handed out is unknown.
TEST_F(QueueTest, AWaitOnARemovedJobSaysCancelled) {
    auto core = open(false);
    auto gone = core.add(req("https://example.com/gone"));
    core.act(gone->id, JobAction::Remove);
    auto message = [&](std::uint64_t id) {
        try {
            (void)core.wait(id);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("answered");
    };
    EXPECT_EQ(message(gone->id), "任务被取消了");
    EXPECT_EQ(message(gone->id + 1000), "没有这个任务");
}
