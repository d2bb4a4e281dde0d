// The background-task registry, unfinished files and scratch folders.
#include <gtest/gtest.h>

#include <fstream>
#include <semaphore>
#include <thread>

#include "core/base/errors.hpp"
#include "core/platform/process.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

// A registry with a hand-driven clock and a list of what it sent.
struct TasksRig {
    // Guards events, because the registry may send from a thread other than the one running the
    // test. count() takes the same lock.
    std::mutex lock;
    std::vector<json::Value> events;
    // Starts at the clock's epoch and stands still until a test adds to it, so a throttle interval
    // is exactly the sum of the steps the test made.
    std::chrono::steady_clock::time_point steady{};
    std::int64_t wall = 1'000'000;
    std::shared_ptr<tasks::Tasks> registry;

    TasksRig() {
        tasks::Clocks clocks;
        // Both clocks and the sender capture this, so the registry reads the rig's fields live.
        // The rig has to stay at one address for as long as the registry may call back.
        clocks.steady = [this] { return steady; };
        clocks.now_ms = [this] { return wall; };
        registry = tasks::Tasks::create(
            [this](const json::Value& v) {
                std::lock_guard guard(lock);
                events.push_back(v);
            },
            clocks);
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

// Returns the member names in the order the object yields them, so a comparison checks the order
// of the JSON as well as its contents.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (auto& [k, x] : v.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(Tasks, IdsRecordsAndTheNewestFifty) {
    TasksRig f;
    // The body's return value comes back through run_task to the caller. This first run gets id 1,
    // which the checks below rely on.
    EXPECT_EQ(f.registry->run_task("trim", "a", 7, [](tasks::Reporter&) { return json::Value(1); }), 1);
    auto first = f.registry->task(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->asset_id, 7);
    // One run before the loop plus 49 in it makes ids 1 to 50, exactly the number kept, so record
    // 1 is still there afterwards.
    for (int i = 0; i < 49; ++i) f.registry->run_task("k", "t", std::nullopt, [](tasks::Reporter&) { return json::Value(); });
    EXPECT_TRUE(f.registry->task(1));
    // Updating an old record keeps its place.
    auto again = *f.registry->task(1);
    // This is a copy, so the change reaches the registry only through record(), which finds the
    // existing entry by its id.
    again.title = "renamed";
    f.registry->record(again);
    EXPECT_EQ(f.registry->records().front().title, "renamed");
    // The 51st run pushes out the entry at the front. Had the rename moved record 1 to the back,
    // record 2 would have gone instead, and the next two checks would fail.
    f.registry->run_task("k", "51st", std::nullopt, [](tasks::Reporter&) { return json::Value(); });
    EXPECT_FALSE(f.registry->task(1));
    EXPECT_TRUE(f.registry->task(2));
    EXPECT_EQ(f.registry->records().size(), 50u);
    EXPECT_EQ(f.registry->records().back().id, 51u);
    // Ids count on past the dropped records and are not reused: 51 runs have taken 1 to 51. The
    // call itself hands out 52.
    EXPECT_EQ(f.registry->next_id(), 52u);
}

TEST(Tasks, ProgressIsThrottledButNotesAndCompletionGoOut) {
    TasksRig f;
    f.registry->run_task("k", "t", std::nullopt, [&](tasks::Reporter& r) {
        // Events sent before the body began, such as the start record, are in this baseline, so
        // the checks below count only what the body causes.
        auto sent = f.count();
        f.steady += 100ms;
        r.pct(0.1);
        EXPECT_EQ(f.count(), sent) << "100 ms after the start: dropped";
        f.steady += 50ms;
        // The clock now stands 150 ms after the start, and the limit is inclusive. The fraction
        // 0.2 is stored as 20, since status holds percent while reporters take 0 to 1.
        r.pct(0.2);
        EXPECT_EQ(f.count(), sent + 1) << "150 ms: published";
        EXPECT_EQ(r.status().pct, 20);
        // The interval runs from the last published event at 150 ms, so at 299 ms only 149 ms have
        // passed. The dropped report at 100 ms did not restart it.
        f.steady += 149ms;
        r.pct(0.3);
        EXPECT_EQ(f.count(), sent + 1) << "149 ms: dropped";
        // The clock has not moved since the dropped report, so mark() gets through only by passing
        // over the throttle.
        r.mark(0.32);
        EXPECT_EQ(f.count(), sent + 2) << "a stage's start always goes out";
        EXPECT_EQ(r.status().pct, 32);
        EXPECT_FALSE(r.status().note);
        // Still at 299 ms: the changed note text is what lets this out. It also sets a remaining
        // time of 30, which the next note without one has to clear.
        r.update(0.35, tasks::Note{"step 2", 30});
        EXPECT_EQ(f.count(), sent + 3) << "a new note always goes out";
        EXPECT_EQ(r.status().eta, 30u);
        // The free function takes no reporter and still acts on the task whose body is calling it,
        // as the status read through r shows below.
        tasks::note("step 2");
        EXPECT_EQ(f.count(), sent + 3) << "the same note within 150 ms: dropped";
        f.steady += 150ms;
        tasks::note("step 2");
        EXPECT_EQ(f.count(), sent + 4);
        EXPECT_FALSE(r.status().eta) << "a note without a remaining time clears it";
        // No time has passed since the note just sent, so reaching 1 is by itself enough to
        // publish.
        r.pct(1);
        EXPECT_EQ(f.count(), sent + 5) << "completion always goes out";
        // A full second puts the next report well outside the throttle, leaving only the clamping
        // to be tested: -0.5 becomes 0 and, further down, 2 becomes 100. Progress may also fall,
        // here from 100 to 0.
        f.steady += 1s;
        r.pct(-0.5);
        EXPECT_EQ(r.status().pct, 0);
        f.steady += 1s;
        r.pct(2);
        EXPECT_EQ(r.status().pct, 100);
        r.source("api");
        EXPECT_EQ(r.status().src, "api");
        return json::Value("done");
    });
    // The end record carries the whole final state, so a page that missed earlier events still
    // learns the note and source the body set, along with the result.
    auto last = f.events.back();
    EXPECT_EQ(last["st"], "ok");
    EXPECT_EQ(last["pct"], 100);
    EXPECT_EQ(last["result"], "done");
    EXPECT_EQ(last["note"], "step 2");
    EXPECT_EQ(last["src"], "api");
}

// With the real clock, a body reporting as fast as it can produces events at least 150 ms apart
// (each event stamped with the moment the registry decided to publish it).
TEST(Tasks, RealProgressEventsAreSpacedOut) {
    std::vector<std::chrono::steady_clock::time_point> times;
    std::chrono::steady_clock::time_point last_read;
    tasks::Clocks clocks;
    // Each reading is remembered, and the sender below stores that reading instead of taking its
    // own. A delay between the decision and the send therefore cannot make two events look closer
    // together or further apart than the registry judged them.
    clocks.steady = [&] { return last_read = std::chrono::steady_clock::now(); };
    auto registry = tasks::Tasks::create([&](const json::Value&) { times.push_back(last_read); }, clocks);
    registry->run_task("k", "t", std::nullopt, [&](tasks::Reporter& r) {
        auto end = std::chrono::steady_clock::now() + 800ms;
        // The value never changes, yet events are still expected: the throttle goes by time and
        // does not drop a report for repeating the last percentage.
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) r.pct(0.5);
        return json::Value();
    });
    // In 800 ms there is room for progress at about 150, 300, 450, 600 and 750 ms. Four events are
    // the least that test anything: start, two progress events and end, which give the loop below
    // one gap to measure.
    ASSERT_GE(times.size(), 4u);
    // The first (start) and last (end) events are not progress.
    for (std::size_t i = 2; i + 1 < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 150ms) << i;
}

TEST(Tasks, CancelledTasksEndWithCancelled) {
    TasksRig f;
    std::atomic<bool> running{false};
    // run_task blocks its caller until the task ends, so it gets a thread of its own and the test
    // thread stays free to cancel.
    std::jthread worker([&] {
        EXPECT_THROW(f.registry->run_task("k", "t", std::nullopt,
                                          [&](tasks::Reporter& r) {
                                              // Set from inside the body, so once the test sees
                                              // it, task 1 is registered and cancel_task(1) cannot
                                              // come too early.
                                              running = true;
                                              while (!r.cancel().stop_requested()) std::this_thread::sleep_for(5ms);
                                              // Failing on its own while being cancelled.
                                              throw errors::Error("the body's own error");
                                              // Never reached, but it gives the lambda its return
                                              // type. Without it the type would be deduced as
                                              // void, which holds no json::Value for run_task.
                                              return json::Value();
                                          }),
                     errors::Cancelled);
    });
    while (!running) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(f.registry->cancel_task(1));
    // Wait until run_task has thrown before reading the record. The body's own error must not show
    // there: the cancellation wins, giving "cancel" rather than "err".
    worker.join();
    auto s = *f.registry->task(1);
    EXPECT_EQ(s.st, "cancel");
    EXPECT_EQ(s.err, "CANCELLED");
    EXPECT_FALSE(f.registry->cancel_task(1)) << "an ended task";
    // An id that was never handed out is answered with false, the same as an ended task, and does
    // not throw.
    EXPECT_FALSE(f.registry->cancel_task(99));
}

// A page that cancels as soon as it hears of a task: the first record already names a task that
// can be cancelled.
TEST(Tasks, ACancelOnTheFirstRecordIsHeard) {
    // Declared before the sender that captures it by reference. The sender first uses it during
    // run_task, when create() has long since filled it in.
    std::shared_ptr<tasks::Tasks> registry;
    // -1 means no cancel was tried yet, 0 that it was refused and 1 that it was accepted. Leaving
    // -1 also keeps later records from triggering a second cancel.
    std::atomic<int> told{-1};
    tasks::Clocks clocks;
    clocks.steady = [] { return std::chrono::steady_clock::now(); };
    clocks.now_ms = [] { return std::int64_t{1'000'000}; };
    registry = tasks::Tasks::create(
        [&](const json::Value& v) {
            // This calls back into the registry from within its own send, so the registry must not
            // hold a lock here that cancel_task needs, or the run would deadlock.
            if (v["st"] == "run" && told == -1) told = registry->cancel_task(v["id"].get<std::uint64_t>()) ? 1 : 0;
        },
        clocks);
    EXPECT_THROW(registry->run_task("k", "t", std::nullopt,
                                    [](tasks::Reporter& r) {
                                        // At most 1000 rounds of 5 ms, about five seconds: if the
                                        // cancel were lost, the body would return a value and fail
                                        // the EXPECT_THROW instead of hanging the test.
                                        for (int i = 0; i < 1000 && !r.cancel().stop_requested(); ++i)
                                            std::this_thread::sleep_for(5ms);
                                        return json::Value("not cancelled");
                                    }),
                 errors::Cancelled);
    EXPECT_EQ(told, 1);
}

// A body that is blocked and never looks at its token: the waiter still hears "CANCELLED" at
// once, and what the body makes afterwards (progress, a result) never reaches the record.
TEST(Tasks, CancellingABlockedBodyAnswersAtOnceAndDropsItsResult) {
    TasksRig f;
    // These three are shared and the body captures them by value, because the body outlives the
    // run_task call that started it. References to the waiter's locals could dangle by the time it
    // wakes.
    auto release = std::make_shared<std::binary_semaphore>(0);
    auto finished = std::make_shared<std::binary_semaphore>(0);
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::duration took{};
    std::jthread waiter([&] {
        try {
            (void)f.registry->run_task("k", "t", std::nullopt, [=](tasks::Reporter& r) {
                started->store(true);
                release->acquire();  // deaf to the token
                // Everything from here on happens after the record has ended as cancelled. Each
                // call must return normally to the body and change nothing.
                r.update(0.5, tasks::Note{"late note", std::nullopt});
                r.source("late source");
                finished->release();
                return json::Value("late result");
            });
            ADD_FAILURE() << "no cancellation";
        } catch (const errors::Cancelled&) {
        }
    });
    while (!started->load()) std::this_thread::sleep_for(1ms);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.registry->cancel_task(1));
    // The body is still blocked on release at this point, so the join can finish only if run_task
    // returns without waiting for the body. The time limit below measures just that.
    waiter.join();
    took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 1s);
    // Taken after the waiter has its answer, so the cancel record is already counted and any later
    // increase would come from the released body.
    auto sent = f.count();
    EXPECT_EQ(f.registry->task(1)->st, "cancel");
    release->release();
    // Signalled after both late reports, so those are known to have been made. The time limit
    // turns a stuck body into a failure instead of a hang.
    ASSERT_TRUE(finished->try_acquire_for(5s));
    std::this_thread::sleep_for(50ms);  // let the body's thread come back with its result
    auto s = *f.registry->task(1);
    EXPECT_EQ(s.st, "cancel");
    EXPECT_EQ(s.err, "CANCELLED");
    EXPECT_FALSE(s.result);
    EXPECT_FALSE(s.note);
    EXPECT_FALSE(s.src);
    EXPECT_EQ(f.count(), sent) << "nothing published after the end";
}

// Many short tasks race a canceller: the waiter's answer and the record always agree (a value
// with "ok", CANCELLED with "cancel"), and once the run is over cancel_task answers false.
TEST(Tasks, WaiterAndRecordAgreeWhenACancelRacesTheReturn) {
    TasksRig f;
    int cancelled = 0;
    for (int round = 0; round < 200; ++round) {
        // Taking the id beforehand lets the canceller aim at the task before it exists. Until
        // run_task_as registers it, cancel_task just answers false and the loop tries again.
        auto id = f.registry->next_id();
        std::atomic<bool> done{false};
        std::jthread canceller([&] {
            while (!done) (void)f.registry->cancel_task(id);
        });
        bool got_value = false;
        try {
            // True only if the body's value really arrived. If run_task_as throws, the assignment
            // never happens and got_value keeps its false.
            got_value = f.registry->run_task_as(id, "k", "t", std::nullopt,
                                                [](tasks::Reporter&) { return json::Value(1); }) == 1;
        } catch (const errors::Cancelled&) {
            ++cancelled;
        }
        // Set only after the run is over, so cancel attempts cover its whole length: before the
        // start, during the body and around the moment of return.
        done = true;
        canceller.join();
        auto s = *f.registry->task(id);
        // The two allowed outcomes are a value with "ok" and a stored result, or an exception with
        // "cancel" and none. A mix, such as a value returned next to a "cancel" record, means the
        // end was decided twice.
        EXPECT_EQ(s.st, got_value ? "ok" : "cancel") << round;
        EXPECT_EQ(s.result.has_value(), got_value) << round;
        EXPECT_FALSE(f.registry->cancel_task(id));
    }
    // How many rounds end in a cancel depends on thread timing, so no particular number is
    // expected.
    SUCCEED() << cancelled << " of 200 cancelled";
}

TEST(Tasks, ErrorsAreRecordedAndReturned) {
    TasksRig f;
    EXPECT_THROW(f.registry->run_task("k", "t", std::nullopt,
                                      [](tasks::Reporter&) -> json::Value {
                                          try {
                                              throw errors::Error("inner");
                                          } catch (...) {
                                              // Throws an object that is both a Context and a
                                              // holder of the inner error. The caller can catch it
                                              // as Context, and the record takes the outer
                                              // message, "converting", not "inner".
                                              std::throw_with_nested(errors::Context("converting"));
                                          }
                                      }),
                 errors::Context);
    auto s = *f.registry->task(1);
    EXPECT_EQ(s.st, "err");
    EXPECT_EQ(s.err, "converting");
}

TEST(Tasks, StatusJson) {
    tasks::TaskStatus s;
    s.id = 3;
    s.kind = "share";
    s.title = "x";
    s.pct = 12.5;
    // The optional fields are left out altogether while unset, not written as null, and a new
    // status starts as "run".
    EXPECT_EQ(keys(tasks::to_json(s)), (std::vector<std::string>{"id", "kind", "title", "pct", "st"}));
    EXPECT_EQ(tasks::to_json(s).dump(), R"({"id":3,"kind":"share","title":"x","pct":12.5,"st":"run"})");
    s.asset_id = 9;
    // An empty object is still a result: what counts is that the optional is set, not whether the
    // value has anything in it.
    s.result = json::Value::object();
    s.err = "e";
    s.note = "n";
    s.eta = 4;
    s.src = "mcp";
    EXPECT_EQ(keys(tasks::to_json(s)), (std::vector<std::string>{"id", "kind", "title", "assetId", "pct", "st",
                                                                 "result", "err", "note", "eta", "src"}));
}

TEST(Tasks, ExtensionStatus) {
    TasksRig f;
    auto none = tasks::to_json(f.registry->extension_status());
    // Unlike a task's status, this report writes its missing values as null, so its members are
    // there before any extension has reported.
    EXPECT_EQ(none.dump(), R"({"connected":false,"lastSeen":null,"version":null,"browser":null,"caps":[]})");
    f.registry->note_extension("1.2", std::nullopt, {"login"});
    EXPECT_FALSE(f.registry->extension_status().can_login()) << "no browser name";
    f.registry->note_extension("1.2", "chrome", {"login", "sniff"});
    EXPECT_TRUE(f.registry->extension_status().can_login());
    // The report was made at 1,000,000 ms. At 1,120,000 it is exactly 120 seconds old and still
    // counts; one millisecond more ends the connection, though last_seen keeps the old time.
    f.wall += 120'000;
    EXPECT_TRUE(f.registry->extension_status().connected);
    f.wall += 1;
    auto late = f.registry->extension_status();
    EXPECT_FALSE(late.connected);
    EXPECT_EQ(late.last_seen, 1'000'000);
    // The wall clock can be set back. The report's age is then negative, here -1,000,000 ms, and
    // that counts as recent.
    f.wall = 0;
    EXPECT_TRUE(f.registry->extension_status().connected) << "a report from the future";
}

TEST(Partials, DeletedUnlessKept) {
    testing_support::TempDir dir;
    auto a = dir / "a.mp4", b = dir / "b.mp4", c = dir / "c.mp4";
    for (auto& p : {a, b, c}) std::ofstream(p) << "x";
    {
        tasks::Partial dropped(a);
        tasks::Partial kept(b);
        kept.keep();
        // No file is ever written at this path, so the guard's destructor has to accept that there
        // is nothing to delete.
        tasks::Partial never(dir / "never-written.mp4");
    }
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    // This guard and the one for d are still alive when discard_partials runs, so the files go
    // because their paths are registered, not because a destructor ran. The kept b has left that
    // set.
    tasks::Partial left(c);
    auto d = dir / "d.mp4";
    std::ofstream(d) << "x";
    tasks::Partial other(d);
    tasks::discard_partials();
    EXPECT_FALSE(std::filesystem::exists(c));
    EXPECT_FALSE(std::filesystem::exists(d));
    EXPECT_TRUE(std::filesystem::exists(b)) << "a kept file is never touched";
    std::ofstream(c) << "again";
    tasks::discard_partials();
    EXPECT_TRUE(std::filesystem::exists(c)) << "the set was emptied";
}

TEST(Scratch, NamesAndRelease) {
    // Only the last path component is looked at, and it has to start with a known prefix. The
    // prefix alone is enough, with nothing after it.
    EXPECT_TRUE(tasks::is_scratch("/x/subs-"));
    EXPECT_TRUE(tasks::is_scratch("cut-lines-1.srt"));
    EXPECT_FALSE(tasks::is_scratch("/x/whisper"));
    // Prefixes are matched by exact case. The next line has a correct prefix but a byte that is
    // not valid UTF-8, and such a name is refused as a whole.
    EXPECT_FALSE(tasks::is_scratch("/x/Burn-1.mp4"));
    EXPECT_FALSE(tasks::is_scratch("/x/burn-\xff.mp4"));
    EXPECT_FALSE(tasks::is_scratch("/"));

    testing_support::TempDir data;
    auto work = data / "work";
    std::filesystem::create_directories(work);
    // The setting is shared by the whole process. Scratch guards delete only inside this folder,
    // so it has to be set before the guards below are released.
    tasks::set_work_dir(work);
    auto burn = work / "burn-1.mp4", capital = work / "Burn-2.mp4", plain = work / "keep.mp4";
    auto folder = work / "preset-9";
    std::filesystem::create_directories(folder / "inner");
    for (auto& p : {burn, capital, plain}) std::ofstream(p) << "x";
    {
        // All four are released at the closing brace. Only burn and folder have both a scratch
        // name and a place in the work folder; the folder goes with its contents.
        tasks::Scratch a(burn), b(capital), c(plain), d(folder);
    }
    EXPECT_FALSE(std::filesystem::exists(burn));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(capital));
    EXPECT_TRUE(std::filesystem::exists(plain));

    // A scratch name outside the work folder is not ours to delete.
    auto outside = data / "burn-user.mp4";
    std::ofstream(outside) << "mine";
    { tasks::Scratch s(outside); }
    EXPECT_TRUE(std::filesystem::exists(outside));
    // Nor is one reached through "..".
    { tasks::Scratch s(work / ".." / "burn-user.mp4"); }
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(Scratch, MadeEntriesAreUniqueAndGoWithTheirGuard) {
    testing_support::TempDir data;
    auto work = data / "work";  // made when missing
    std::filesystem::path file, folder, kept;
    {
        auto a = tasks::Scratch::file(work, "waveform-", ".pcm");
        // Same prefix and suffix as the one before, so the names can differ only in the part made
        // up between them.
        auto b = tasks::Scratch::file(work, "waveform-", ".pcm");
        auto d = tasks::Scratch::folder(work, "burn-");
        auto k = tasks::Scratch::file(work, "waveform-", ".pcm");
        // The paths are copied out because the guards are gone when the checks after the block
        // run.
        file = a.path(), folder = d.path(), kept = k.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().parent_path(), work);
        EXPECT_TRUE(a.path().filename().string().starts_with("waveform-"));
        EXPECT_TRUE(a.path().filename().string().ends_with(".pcm"));
        // The entry exists on disk as soon as the guard is made, so its name is already taken when
        // the next one is chosen.
        EXPECT_TRUE(std::filesystem::is_regular_file(a.path()));
        EXPECT_TRUE(std::filesystem::is_directory(d.path()));
        std::ofstream(d.path() / "inner.srt") << "x";
        k.keep();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(Scratch, SweepRemovesOldScratchInTheWorkFolderOnly) {
    testing_support::TempDir data;
    auto work = data / "work";
    std::filesystem::create_directories(work);
    tasks::set_work_dir(work);
    // Read once, so that every age below is measured from the same moment.
    auto now = std::filesystem::file_time_type::clock::now();
    auto make = [&](const std::filesystem::path& p, std::chrono::hours age, bool folder) {
        if (folder) {
            std::filesystem::create_directories(p / "sub");
            std::ofstream(p / "sub" / "f") << "x";
        } else {
            std::ofstream(p) << "x";
        }
        // Has to come last: creating something inside a folder sets the folder's own modification
        // time to the present and would undo the age.
        std::filesystem::last_write_time(p, now - age);
    };
    make(work / "preset-old", 25h, true);
    make(work / "preset-new", 23h, true);
    // Old enough at 48 hours, but its name has no scratch prefix, so age alone must not get it
    // removed.
    make(work / "mine-old", 48h, true);
    make(work / "subs-old.srt", 30h, false);
    // A day and a fraction of a second is more than a day.
    std::ofstream(work / "burn-just-over") << "x";
    std::filesystem::last_write_time(work / "burn-just-over", now - 24h - 400ms);
    // A link inside an old scratch folder is removed as a link; its target stays.
    auto target = data / "precious";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, work / "preset-old" / "link");
    // Adding the link made the folder look freshly changed, so its age is set again. Otherwise the
    // sweep would take it for new and leave it.
    std::filesystem::last_write_time(work / "preset-old", now - 25h);

    auto elsewhere = data / "Movies";
    std::filesystem::create_directories(elsewhere);
    make(elsewhere / "subs-user.srt", 72h, false);

    tasks::sweep_scratch(work);
    // This folder is not the one given to set_work_dir, so its 72-hour-old "subs-" file stays
    // despite its age and name. The call after it shows that a missing folder is no error.
    tasks::sweep_scratch(elsewhere);
    tasks::sweep_scratch(data / "missing");
    EXPECT_FALSE(std::filesystem::exists(work / "preset-old"));
    EXPECT_FALSE(std::filesystem::exists(work / "subs-old.srt"));
    EXPECT_FALSE(std::filesystem::exists(work / "burn-just-over"));
    EXPECT_TRUE(std::filesystem::exists(work / "preset-new"));
    EXPECT_TRUE(std::filesystem::exists(work / "mine-old"));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "subs-user.srt"));
}

// A run killed before it could tidy up leaves its tools' working folder behind: the next start
// removes it at once, whatever its age, while the folders of live processes stay.
TEST(Scratch, FoldersOfEndedRunsAreSweptAtOnce) {
    testing_support::TempDir data;
    auto work = data / "work";
    std::filesystem::create_directories(work);
    tasks::set_work_dir(work);
    // A process that has ended (and been reaped): its pid names no process.
    tools::Command done("/bin/true");
    auto ended = tools::spawn(done);
    // Copied while the child has not been waited for yet, which keeps the number from being given
    // to another process. Waiting then frees it.
    const auto dead = *ended.pid();
    (void)ended.wait({});
    // The rest means nothing if the number is in use again, so the test stops here in that case.
    ASSERT_FALSE(tools::alive(dead));
    // Only the first name may go. The others are this process, pid 1, which is always running, a
    // name with no pid in it, and a dead pid behind a prefix that is not "run-".
    const std::string names[] = {"run-" + std::to_string(dead) + "-a1b2c3", "run-" + std::to_string(platform::self()) + "-a1b2c3",
                                 "run-1-a1b2c3", "run-a1b2c3", "preset-" + std::to_string(dead) + "-x"};
    for (const auto& name : names) {
        std::filesystem::create_directories(work / name);
        std::ofstream(work / name / "part") << "x";
    }
    tasks::sweep_dead_runs(work);
    EXPECT_FALSE(std::filesystem::exists(work / names[0]));
    for (std::size_t i = 1; i < std::size(names); ++i) EXPECT_TRUE(std::filesystem::exists(work / names[i])) << names[i];
}
