// The desktop's task commands through the command door, on a core over a data folder of the
// test program's own: the task frame and `task_cancel`, the trim, convert, join and
// cut-by-lines tasks, and the film strip and waveform previews. Media are made with ffmpeg.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/ffmpeg_fixtures.hpp"
#include "core/platform/files.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "desktop/commands/media.hpp"
#include "desktop/desktop.hpp"
#include "desktop/door_support.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"
#include "core/platform/pasteboard.hpp"

namespace task_cmds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ffmpeg_test::Clips;
using ffmpeg_test::write_script;

// ---- the program's core, opened once per test program by the desktop's own set-up ----

struct Desk {
    // The core is copied from the running app's, and the tests rely on both reaching the same
    // state: a setting patched through this one is what the commands behind the door then read.
    fs::path home;
    queue::Core core;
};

std::mutex DESK_LOCK;
Desk* DESK = nullptr;

// The first caller sets the desktop up while holding the lock, so threads that come together get
// one set-up between them. The object is never deleted or replaced, which keeps the returned
// reference valid after the lock is let go.
Desk& desk() {
    std::lock_guard guard(DESK_LOCK);
    if (!DESK) {
        auto home = door_test::set_up_desktop("klipso-desk");
        DESK = new Desk{home, klipso_desktop::app()->core};
    }
    return *DESK;
}

// Stops the core and removes its folder once every test of the program has run.
struct Tidy : ::testing::Environment {
    void TearDown() override {
        std::lock_guard guard(DESK_LOCK);
        // When no test asked for the desk there is nothing to stop, and calling desk() here would
        // open a core just to close it.
        if (!DESK) return;
        // The core stops before its folder goes, since a running core could still write there. The
        // error code keeps a failed removal from throwing out of the tear-down.
        DESK->core.shutdown();
        std::error_code ec;
        fs::remove_all(DESK->home, ec);
    }
};
// Registration happens while the program's globals are set up, before the tests run. GoogleTest
// takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] auto* const TIDY = ::testing::AddGlobalTestEnvironment(new Tidy);

// ---- calls through the door ----

using door_test::Answer;
using door_test::call;
using door_test::call_async;
using door_test::wait;

// Every event of the core from the moment it was made, with the time it arrived.
class Events {
public:
    struct Seen {
        json::Value event;
        std::chrono::steady_clock::time_point at;
    };
    // The subscription is made before the reader thread starts and before the constructor returns,
    // so a command called after `Events events;` can't run ahead of it. Tests therefore create
    // this object before the call whose events they want.
    Events() : receiver_(desk().core.subscribe()) {
        reader_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // The limit of 100 ms brings the loop back to its stop check even when the core is
                // silent. Items other than events are passed over.
                auto item = receiver_.recv(stop, 100ms);
                if (!item) continue;
                if (auto* event = std::get_if<queue::EventRef>(&*item); event && *event) {
                    std::lock_guard guard(lock_);
                    seen_.push_back({model::to_json(**event), std::chrono::steady_clock::now()});
                    changed_.notify_all();
                }
            }
        });
    }
    // This asks the thread to stop; the wait for it happens when `reader_` is destroyed, right
    // after this body.
    ~Events() { reader_.request_stop(); }

    std::vector<Seen> all() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    // The task records, in order, once some task was seen and every task seen has ended (the
    // events reach this reader on a thread of its own, after the command may have answered).
    // With `expect` false, what has arrived by now.
    std::vector<json::Value> tasks(bool expect = true) {
        std::unique_lock guard(lock_);
        auto records = [&] {
            std::vector<json::Value> out;
            for (auto& s : seen_)
                if (s.event["type"] == "task") out.push_back(s.event["task"]);
            return out;
        };
        // A timeout is not reported here: after a minute the records held so far are returned, and
        // the checks of the calling test fail on them.
        if (expect)
            (void)changed_.wait_for(guard, 60s, [&] {
                auto out = records();
                std::map<std::uint64_t, bool> ended;
                // A task counts as ended once one of its records has a state other than "run".
                // With id 7 at run, run, ok and id 8 at run, the map holds 7 → true and 8 → false,
                // so the wait goes on until 8 ends too. A new id starts as false.
                for (auto& r : out) ended[r["id"].get<std::uint64_t>()] |= r["st"] != "run";
                return !out.empty() && std::all_of(ended.begin(), ended.end(), [](auto& e) { return e.second; });
            });
        return records();
    }
    // Counts what has arrived at this moment without waiting, so it suits checks that something
    // did not happen. For an event that is expected, `count_once_seen` is the one that allows for
    // the reader thread's delay.
    std::size_t count(std::string_view type) {
        std::lock_guard guard(lock_);
        return count_held(type);
    }
    // How many events of `type` have come, once the first one has (a minute at most).
    std::size_t count_once_seen(std::string_view type) {
        std::unique_lock guard(lock_);
        (void)changed_.wait_for(guard, 60s, [&] { return count_held(type) > 0; });
        return count_held(type);
    }
    // Waits for the first task record that `match` accepts.
    json::Value first_task(const std::function<bool(const json::Value&)>& match) {
        std::unique_lock guard(lock_);
        json::Value found;
        // The condition is tried before the first wait, so a record that arrived before this call
        // is found as well. `match` runs with the lock held and must not call back into this
        // object, or it would deadlock.
        bool ok = changed_.wait_for(guard, 120s, [&] {
            for (auto& s : seen_)
                if (s.event["type"] == "task" && match(s.event["task"])) {
                    found = s.event["task"];
                    return true;
                }
            return false;
        });
        // Throwing ends the test as failed, so callers can use the returned record without
        // checking it.
        if (!ok) throw std::runtime_error("no such task event");
        return found;
    }

private:
    // The caller must hold `lock_`. The mutex is not recursive, which is why the two public
    // counters share this helper and don't call each other.
    std::size_t count_held(std::string_view type) {
        std::size_t n = 0;
        for (auto& s : seen_) n += s.event["type"] == type;
        return n;
    }

    // The order of the members matters: `reader_` comes last and so is destroyed first, and its
    // destructor joins the thread while the receiver, the lock and the list it uses still exist.
    queue::Receiver receiver_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::jthread reader_;
};

// ---- media and items ----

// A folder of this test's own beside the data folder.
fs::path folder(const std::string& name) {
    // The name is built from the running test's name, so this can't be called outside a test.
    // Asking twice for the same name gives the same folder, with whatever it already holds. The
    // suite's name is not part of it: tests of two suites that share a name would share folders.
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = desk().home / "media" / (std::string(info->name()) + "-" + name);
    fs::create_directories(dir);
    return dir;
}

// A made clip copied under `name` into `dir`.
fs::path place(const fs::path& dir, const std::string& name, const std::string& recipe) {
    // The extension of `name` goes into the name the clip is made under, which is how ffmpeg picks
    // the container. Tests get a copy, so they can delete, move or overwrite it without touching
    // the made clip, and an older file of that name is replaced.
    auto made = Clips::make("clip" + fs::path(name).extension().string(), recipe);
    fs::copy_file(made, dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
}

// Three seconds at 25 frames a second, 320×240, with sound. Other tests count on these numbers:
// joined with itself it must last 6 s, and its size is the one a mixed join keeps.
const std::string SHORT = "-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=f=440:d=3 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p -c:a aac -shortest";

std::int64_t item_of(const fs::path& file) { return desk().core.import_file(file); }

std::optional<library::Asset> item(std::int64_t id) { return desk().core.library().get(id); }

// The tools come from the fixtures and not from the core's settings, so looking at a result does
// not go through a StandIn or add a run to its log.
ffmpeg::Probe probe(const fs::path& file) { return ffmpeg::probe(ffmpeg_test::real_tools(), file); }

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Processes whose name starts with `name` that descend from this test program.
std::vector<int> our_processes(std::string_view name) {
    // The whole process table is read first and the family tree worked out afterwards, because a
    // parent can be listed after its child.
    std::map<int, std::pair<int, std::string>> procs;  // pid → (parent, name)
    for (auto& e : fs::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then left out and is no
        // error.
        if (!std::getline(stat, line)) continue;
        // The name stands in parentheses and may hold spaces and parentheses itself, so it runs
        // from the first "(" to the last ")". From "123 (a) b) S 45" come the name "a) b", the
        // state S and the parent 45; the two characters skipped after it are ")" and a space.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        procs[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
    }
    std::vector<int> out;
    for (auto& [pid, info] : procs) {
        // An empty `name` fits every process, which the speech install test uses to get all
        // descendants whatever they are called.
        if (!info.second.starts_with(name)) continue;
        // Climbs from parent to parent until it meets this program, process 1 or a parent missing
        // from the table. It starts at the parent, so the test program never counts itself.
        for (int up = info.first; up > 1; up = procs.count(up) ? procs[up].first : 0)
            if (up == ::getpid()) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

std::vector<int> our_ffmpegs() { return our_processes("ffmpeg"); }

template <class Check>
bool eventually(Check check, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// The tool box's ffmpeg (and the ffprobe beside it) for the rest of the test.
class StandIn {
public:
    // Both scripts are in place before the setting names them, so the core never meets a half-made
    // pair. Scripts that go on to the real program call it by its bare name, which the shell looks
    // up in PATH; `dir` must not be on it, or the script would start itself.
    StandIn(const fs::path& dir, const std::string& ffmpeg, const std::string& ffprobe = "exec ffprobe \"$@\"\n") {
        write_script(dir / "ffprobe", ffprobe);
        write_script(dir / "ffmpeg", ffmpeg);
        (void)desk().core.patch_settings({{"ffmpegPath", (dir / "ffmpeg").string()}});
    }
    ~StandIn() { (void)desk().core.patch_settings({{"ffmpegPath", ""}}); }
};

// A stand-in that notes each run's arguments in `log`.
std::string recording(const fs::path& log) {
    // Writes a marker line and then one line for each argument, so `ffmpeg -i a` adds "--- run",
    // "-i" and "a". Tests can thus look for a whole argument with a line break on both sides, as
    // in "\ncopy\n". The `exec` passes the real program's output and exit code on unchanged.
    return "printf '%s\\n' '--- run' \"$@\" >> '" + log.string() + "'\nexec ffmpeg \"$@\"\n";
}

// Counts the marker lines that `recording` writes. A log that does not exist yet counts as no run.
std::size_t runs_in(const fs::path& log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--- run";
    return n;
}

// ---- the frame ----

TEST(DesktopTaskFrameE2E, ChecksFailBeforeAnyTaskIsRegistered) {
    auto dir = folder("m");
    auto video = item_of(place(dir, "a.mp4", SHORT));
    auto image = place(dir, "Pic.png", "-f lavfi -i color=c=red:s=64x48:d=1 -frames:v 1");
    auto picture = desk().core.import_file(image, std::string("Pic"));
    auto gone_file = place(dir, "gone.mp4", SHORT);
    auto gone = item_of(gone_file);
    // The file goes after the import, so the library still knows an item whose file is missing.
    fs::remove(gone_file);
    Events events;
    // Tests that ran earlier in the same program may have left records, so the list is compared
    // with its own former length and not with zero.
    const auto before = desk().core.tasks().records().size();
    struct Case {
        std::string cmd;
        json::Value args;
        std::string text;
    };
    // Items to join are checked in the order given: with the picture before the unknown id the
    // picture is named, and the other way round the unknown item is reported.
    const std::vector<Case> cases = {
        {"task_trim", {{"id", 999999}, {"opts", json::Value::object()}}, "素材不存在"},
        {"task_convert", {{"id", gone}, {"format", "mp4"}}, "文件已经不在了：" + gone_file.string()},
        {"task_concat", {{"ids", json::Value::array()}}, "至少选两段视频"},
        {"task_concat", {{"ids", {video}}}, "至少选两段视频"},
        {"task_concat", {{"ids", {video, picture, 999999}}}, "「Pic」不是视频，只能拼接视频"},
        {"task_concat", {{"ids", {video, 999999, picture}}}, "素材不存在"},
        {"task_cut_lines", {{"lines", json::Value::array()}}, "没有选句子"},
        {"library_frames", {{"id", 999999}}, "素材不存在"},
        {"library_waveform", {{"id", gone}}, "文件已经不在了：" + gone_file.string()},
    };
    for (const auto& c : cases) {
        auto got = call(c.cmd, c.args);
        EXPECT_FALSE(got.ok) << c.cmd;
        EXPECT_EQ(got.text(), c.text) << c.cmd;
    }
    // Nothing can be waited for when no event should come, so a stray one gets 200 ms to arrive.
    // `tasks(false)` then looks without waiting for a task.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.tasks(false).empty());
    EXPECT_EQ(desk().core.tasks().records().size(), before);
}

TEST(DesktopTaskFrameE2E, ConvertReportsAndFilesItsResultUnderTheItem) {
    auto dir = folder("m");
    auto clip = place(dir, "Clip.MP4", "-f lavfi -i testsrc=s=640x360:r=25:d=8 -f lavfi -i sine=d=8 -c:v libx264 "
                                       "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    auto id = item_of(clip);
    // The check that ids start at 1 holds only if no other test has run a task before, and that
    // depends on the order and the filter the program was started with.
    const bool fresh = desk().core.tasks().records().empty();
    Events events;
    // Re-encoding takes long enough to report progress more than once.
    const auto began = std::chrono::steady_clock::now();
    auto got = call("task_convert", {{"id", id}, {"format", "mp4"}, {"quality", "small"}});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got.ok) << got.text();
    // The source is an mp4 already, whatever the case of its ending, so the result gets a suffix.
    // A Clip.mov turned into mp4 becomes plain Clip.mp4 instead.
    const auto out = dir / "Clip (转换).mp4";
    EXPECT_EQ(got.value["path"], out.string());
    // Position 1 is right behind the opening brace, so this checks the order of the keys and not
    // just that they are there.
    EXPECT_EQ(json::dump(got.value).find("\"path\""), 1u) << "path first, then assetId";
    auto made = item(got.value["assetId"].get<std::int64_t>());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent_id, id);

    auto records = events.tasks();
    ASSERT_GE(records.size(), 2u);
    // The whole record is compared, so an opening record with an extra key such as a note or a
    // result would fail as well.
    json::Value first = {{"id", records.front()["id"]}, {"kind", "convert"}, {"title", "Clip → mp4"}, {"assetId", id}, {"pct", 0}, {"st", "run"}};
    EXPECT_EQ(records.front(), first);
    EXPECT_EQ(records.back()["st"], "ok");
    EXPECT_EQ(records.back()["pct"], 100);
    EXPECT_EQ(records.back()["result"], out.string());
    // Progress without a note is throttled to one record per 150 ms. Arrival times bunch on a
    // loaded machine, so the count is held against the time the whole command took; the
    // finished work's 100 is published at once and not counted.
    std::size_t between = 0;
    for (auto& s : events.all()) {
        const auto& t = s.event["task"];
        if (s.event["type"] != "task" || t["st"] != "run" || t["pct"] == 0 || t["pct"] == 100) continue;
        EXPECT_FALSE(t.contains("note"));
        ++between;
    }
    EXPECT_GE(between, 1u);
    // A command of 1.6 s allows 1600 / 150 = 10 full intervals and one record more, so 11 at most.
    EXPECT_LE(between, static_cast<std::size_t>(took / 150ms) + 1) << "in " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(events.count_once_seen("library"), 1u);

    // Ids go on across kinds.
    auto trim = call("task_trim", {{"id", id}, {"opts", {{"start", 1}, {"end", 2}}}});
    ASSERT_TRUE(trim.ok) << trim.text();
    auto join = call("task_concat", {{"ids", {id, id}}});
    ASSERT_TRUE(join.ok) << join.text();
    std::vector<std::uint64_t> ids;
    // A task's opening record is "run" at 0 %. A task may report 0 more than once, so an id equal
    // to the last one kept is skipped.
    for (auto& r : events.tasks())
        if (r["st"] == "run" && r["pct"] == 0 && (ids.empty() || ids.back() != r["id"])) ids.push_back(r["id"]);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[0] + 2);
    if (fresh) {
        EXPECT_EQ(ids[0], 1u) << "the program's first task";
    }
}

// A long re-encode to cancel.
const std::string LONG = "-f lavfi -i testsrc2=s=1280x720:r=30:d=60 -f lavfi -i sine=d=60 -c:v libx264 -preset ultrafast "
                         "-pix_fmt yuv420p -c:a aac -shortest";

TEST(DesktopTaskFrameE2E, CancelStopsTheWorkAndLeavesNothing) {
    auto dir = folder("m");
    auto clip = place(dir, "Long.mp4", LONG);
    auto id = item_of(clip);
    const auto before = fs::file_size(clip);
    Events events;
    auto pending = call_async("task_convert", {{"id", id}, {"format", "webm"}});
    // The command answers only when its task has ended, so the id for the cancel has to come from
    // the first event.
    auto task = events.first_task([&](const json::Value& t) { return t["assetId"] == id; })["id"].get<std::uint64_t>();
    // Waiting for a live ffmpeg makes sure the cancel meets a running encode. Sent at once, it
    // could arrive before the program was started, and the checks below would prove nothing.
    ASSERT_TRUE(eventually([&] { return !our_ffmpegs().empty(); }));
    auto told = call("task_cancel", {{"id", task}});
    EXPECT_TRUE(told.ok);
    EXPECT_EQ(told.value, true);
    auto got = wait(pending);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text(), "CANCELLED");
    EXPECT_EQ(desk().core.tasks().task(task)->st, "cancel");
    // The process and the output may go a little after the command has answered, hence the polling
    // here and for the folder.
    EXPECT_TRUE(eventually([&] { return our_ffmpegs().empty(); })) << "ffmpeg left running";
    EXPECT_TRUE(eventually([&] { return names(dir) == std::set<std::string>{"Long.mp4"}; })) << "output left behind";
    EXPECT_EQ(fs::file_size(clip), before);
    EXPECT_EQ(item(id)->path, clip);

    // Cancelling a task that has ended, or one that never existed, is no error: the command
    // succeeds and answers false.
    for (std::uint64_t other : {task, std::uint64_t{987654}}) {
        auto again = call("task_cancel", {{"id", other}});
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.value, false) << other;
    }
}

TEST(DesktopTaskFrameE2E, TwoCancelsBeforeTheTaskNoticedBothSucceed) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "Long.mp4", LONG));
    Events events;
    std::latch release(1);
    // The hook runs after the work has come back and before the task is closed. Holding it there
    // keeps the task open, so the second cancel can't find it ended and answer false.
    desk().core.tasks().on_decided([&](std::uint64_t) { release.wait(); });
    auto pending = call_async("task_convert", {{"id", id}, {"format", "webm"}});
    auto task = events.first_task([&](const json::Value& t) { return t["assetId"] == id; })["id"].get<std::uint64_t>();
    EXPECT_EQ(call("task_cancel", {{"id", task}}).value, true);
    EXPECT_EQ(call("task_cancel", {{"id", task}}).value, true);
    release.count_down();
    EXPECT_EQ(wait(pending).text(), "CANCELLED");
    // The hook refers to `release` on this test's stack, so it is taken out before the test
    // returns.
    desk().core.tasks().on_decided(nullptr);
}

// A work that has returned keeps its result: a cancel that comes after it answers false.
TEST(DesktopTaskFrameE2E, ReturnedWorkIsKeptAgainstALateCancel) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "a.mp4", SHORT));
    Events events;
    // The hook passes on the task's id, which also tells the test that the work has returned. A
    // promise takes one value, so exactly one task may be decided while the hook is in place.
    std::promise<std::uint64_t> decided;
    std::latch release(1);
    desk().core.tasks().on_decided([&](std::uint64_t task) {
        decided.set_value(task);
        release.wait();
    });
    auto pending = call_async("task_trim", {{"id", id}, {"opts", {{"start", 0}, {"end", 1}}}});
    auto task = decided.get_future().get();
    // The task still stands open here, held by the latch, yet the cancel is refused: what counts
    // is that the work has returned, not that the record says so.
    EXPECT_EQ(call("task_cancel", {{"id", task}}).value, false);
    release.count_down();
    auto got = wait(pending);
    // Removed before the ASSERT below, which may leave the test while the hook still refers to
    // `decided` and `release`.
    desk().core.tasks().on_decided(nullptr);
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(desk().core.tasks().task(task)->st, "ok");
    EXPECT_TRUE(fs::exists(got.value["path"].get<std::string>()));
}

// A cancel sent the moment a trim or a conversion reports 100 %, run after run: whoever wins,
// the command and the folder agree. A cancel that answered true leaves "CANCELLED" and no file;
// one that answered false leaves the result, filed under the item.
TEST(DesktopTaskFrameE2E, ACancelAtTheEndLeavesTheResultOrNothing) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264 -preset ultrafast "
                                          "-pix_fmt yuv420p"));
    struct Case {
        std::string cmd;
        json::Value args;
    };
    const std::vector<Case> cases = {
        {"task_trim", {{"id", id}, {"opts", {{"start", 0}, {"end", 0.5}}}}},
        {"task_convert", {{"id", id}, {"format", "mp4"}}},
    };
    for (const auto& c : cases) {
        int won = 0;
        for (int round = 0; round < 100; ++round) {
            // The command's task gets the number after this one, which lets the loop below watch
            // it without waiting for an event. Nothing else may start a task in between.
            auto before = desk().core.tasks().next_id();
            auto pending = call_async(c.cmd, c.args);
            // The record is written before the event goes out: watching it is the closest a
            // page's answer to the 100 % event can come. Every other round the cancel goes
            // through the command door, as the page sends it, and mostly comes too late.
            // Looked at every tenth of a millisecond rather than in a spin: on two cores a spin
            // takes a whole core from the ffmpeg it waits on, and the end it aims at (the output
            // checked and filed) lasts longer than the pause.
            std::optional<bool> told;
            for (auto task = before + 1; !told;) {
                auto seen = desk().core.tasks().task(task);
                // Keeps waiting while the task has no record yet or is running below 100 %. A task
                // that ended already passes too; its cancel then answers false and the round is
                // checked as one that kept its result.
                if (!seen || (seen->st == "run" && seen->pct < 100)) {
                    std::this_thread::sleep_for(100us);
                    continue;
                }
                told = round % 2 ? call("task_cancel", {{"id", task}}).value.get<bool>()
                                 : desk().core.tasks().cancel_task(task);
            }
            auto got = wait(pending);
            const auto left = names(dir);
            if (*told) {
                ++won;
                EXPECT_FALSE(got.ok) << c.cmd << " " << round;
                EXPECT_EQ(got.text(), "CANCELLED") << c.cmd << " " << round;
                // The whole listing is compared, so any file left over fails the round, under
                // whatever name it was written.
                EXPECT_EQ(left, std::set<std::string>{"v.mp4"}) << c.cmd << " " << round << ": a clip left unfiled";
            } else {
                ASSERT_TRUE(got.ok) << c.cmd << " " << round << ": " << got.text();
                const fs::path out = got.value["path"].get<std::string>();
                EXPECT_TRUE(fs::exists(out)) << c.cmd << " " << round;
                EXPECT_EQ(item(got.value["assetId"].get<std::int64_t>())->parent_id, id);
                // The item and its file are removed so that each round starts with v.mp4 alone in
                // the folder, as the exact comparison above requires.
                desk().core.library().remove(got.value["assetId"].get<std::int64_t>());
                fs::remove(out);
            }
        }
        // The tally is printed and not checked. Who wins depends on timing, and a test that asked
        // for both outcomes would fail on some machines.
        std::printf("%s: the cancel won %d of 100\n", c.cmd.c_str(), won);
    }
}

// The item a trim works on is removed while it runs (and its id, the newest, is free to be
// taken again): the clip is filed without a parent, never under itself or under another item.
TEST(DesktopTaskFrameE2E, AnItemRemovedWhileItsTaskRunsIsNoParent) {
    auto dir = folder("m");
    auto other = place(dir, "other.mp4", SHORT);
    for (bool reused : {false, true}) {
        auto id = item_of(place(dir, "v.mp4", SHORT));
        // The hook falls between the end of the work and the filing of its result, the moment at
        // which a parent that was valid at the start may be gone or its number given to another
        // item.
        desk().core.tasks().on_decided([&](std::uint64_t) {
            desk().core.library().remove(id);
            if (reused) {
                EXPECT_EQ(item_of(other), id) << "another item takes the freed id";
            }
        });
        auto got = call("task_trim", {{"id", id}, {"opts", {{"start", 0}, {"end", 1}}}});
        desk().core.tasks().on_decided(nullptr);
        ASSERT_TRUE(got.ok) << got.text();
        auto clip = got.value["assetId"].get<std::int64_t>();
        // The clip takes the freed id when nothing else did: it must not name itself.
        EXPECT_EQ(item(clip)->parent_id, std::nullopt) << (reused ? "filed under the item that took the id" : "its own parent");
        // In the first round `clip` can be the same number as `id`; in the second, `id` is the
        // item made from other.mp4. Removing both lets the second round begin without items of the
        // first.
        for (auto gone : {clip, id}) desk().core.library().remove(gone);
        fs::remove(got.value["path"].get<std::string>());
    }
}

TEST(DesktopTaskFrameE2E, AFailedImportFailsTheCommandButKeepsTheTaskAndTheFile) {
    auto dir = folder("m");
    auto tools = folder("tools");
    auto id = item_of(place(dir, "Clip.mp4", SHORT));
    // The ffprobe script fails for arguments that name Clip.mkv and passes the rest on, so the
    // source is read as usual and just the result can't be filed.
    StandIn stand_in(tools, "exec ffmpeg \"$@\"\n",
                     "case \"$*\" in *Clip.mkv*) echo 'Invalid data found when processing input' >&2; exit 1;; esac\n"
                     "exec ffprobe \"$@\"\n");
    Events events;
    // Filing reads an MKV through ffprobe (an MP4 it can read itself).
    auto got = call("task_convert", {{"id", id}, {"format", "mkv"}});
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.text(), "");
    auto records = events.tasks();
    ASSERT_FALSE(records.empty());
    // The task covers the conversion, which succeeded, so it ends "ok" and the file stays on disk.
    // Filing comes after it: its failure is the command's answer, and no library event goes out.
    EXPECT_EQ(records.back()["st"], "ok");
    EXPECT_TRUE(fs::exists(dir / "Clip.mkv"));
    EXPECT_EQ(events.count("library"), 0u);
}

TEST(DesktopTaskFrameE2E, ATaskPushedOutOfTheListIsStillCancellable) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "Long.mp4", LONG));
    Events events;
    auto pending = call_async("task_convert", {{"id", id}, {"format", "webm"}});
    auto task = events.first_task([&](const json::Value& t) { return t["assetId"] == id; })["id"].get<std::uint64_t>();
    // These tasks end at once and fill the list of records, pushing out the conversion that is
    // still running. Cancelling must not depend on a task's place in that list.
    for (int i = 0; i < 50; ++i)
        (void)desk().core.tasks().run_task("other", "x", std::nullopt, [](tasks::Reporter&) { return json::Value(1); });
    // Pushed out (unless it reported meanwhile), it comes back with its next report.
    EXPECT_TRUE(eventually([&] { return desk().core.tasks().task(task).has_value(); })) << "appended again";
    EXPECT_EQ(call("task_cancel", {{"id", task}}).value, true);
    EXPECT_EQ(wait(pending).text(), "CANCELLED");
}

// ---- trim ----

TEST(DesktopTrimE2E, NamesCutsByTheirTimes) {
    auto dir = folder("m");
    // Five frames a second with a key frame every five frames gives one key frame a second. So 65
    // is a key frame and 65.5 lies between two of them. The hour-long clip has one frame a second,
    // each a key frame.
    auto talk = item_of(place(dir, "Talk.mp4", "-f lavfi -i testsrc=s=160x120:r=5:d=140 -f lavfi -i sine=d=140 "
                                               "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -shortest"));
    auto hour_dir = folder("h");
    auto hour = item_of(place(hour_dir, "Hour.mp4", "-f lavfi -i color=c=blue:s=64x48:r=1:d=3610 -c:v libx264 "
                                                    "-preset ultrafast -g 1 -pix_fmt yuv420p"));
    auto a = call("task_trim", {{"id", talk}, {"opts", {{"start", 65.0}, {"end", 130.25}}}});
    ASSERT_TRUE(a.ok) << a.text();
    // 65 becomes 1:05, with no decimals for a whole second, and 130.25 becomes 2:10.3, rounded to
    // one decimal.
    EXPECT_EQ(a.value["path"], (dir / "Talk 1:05–2:10.3.mp4").string());
    EXPECT_FALSE(a.value.contains("keyStart")) << "65 s is a key frame";
    // A copied cut starts at the key frame before its start, and the answer says where.
    auto early = call("task_trim", {{"id", talk}, {"opts", {{"start", 65.5}, {"end", 70}}}});
    ASSERT_TRUE(early.ok) << early.text();
    EXPECT_EQ(early.value["keyStart"], 65);
    // A precise cut is encoded anew and starts where it was asked to, so there is no other start
    // to report.
    auto exact = call("task_trim", {{"id", talk}, {"opts", {{"start", 65.5}, {"end", 70}, {"precise", true}}}});
    ASSERT_TRUE(exact.ok) << exact.text();
    EXPECT_FALSE(exact.value.contains("keyStart"));
    // The clip lasts 140 s, which the refusal writes as 2:20. A start beyond that is refused
    // instead of giving an empty file.
    auto past = call("task_trim", {{"id", talk}, {"opts", {{"start", 150}, {"end", 160}}}});
    EXPECT_EQ(past.text(), "选的这一段在文件结尾之后：文件只有 2:20");
    // From 3600 s on the hours are written too, and the minutes get two digits: 1:00:00, where 65
    // s is 1:05.
    auto b = call("task_trim", {{"id", hour}, {"opts", {{"start", 3600}, {"end", 3605}}}});
    ASSERT_TRUE(b.ok) << b.text();
    EXPECT_EQ(b.value["path"], (hour_dir / "Hour 1:00:00–1:00:05.mp4").string());
    EXPECT_EQ(item(b.value["assetId"].get<std::int64_t>())->parent_id, hour);
}

TEST(DesktopTrimE2E, PreciseCutsKeepOrChangeTheContainer) {
    auto dir = folder("m");
    auto webm = item_of(place(dir, "w.webm", "-f lavfi -i testsrc=s=160x120:r=10:d=3 -f lavfi -i sine=d=3 "
                                             "-c:v libvpx-vp9 -deadline realtime -c:a libopus -shortest"));
    auto mkv = item_of(place(dir, "k.mkv", SHORT));
    struct Case {
        std::int64_t id;
        std::string ext;
    };
    // A precise cut encodes the picture again. The MKV result keeps its container, while the one
    // from WebM is written as MP4.
    for (auto c : {Case{webm, ".mp4"}, Case{mkv, ".mkv"}}) {
        auto got = call("task_trim", {{"id", c.id}, {"opts", {{"start", 0.5}, {"end", 2}, {"precise", true}}}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(fs::path(got.value["path"].get<std::string>()).extension(), c.ext);
    }
}

TEST(DesktopTrimE2E, MuteWithReplacedSoundKeepsTheReplacement) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    auto sound = place(dir, "s.m4a", "-f lavfi -i sine=f=880:d=3 -c:a aac");
    // `mute` applies to the sound the video came with. Given together with `replace_audio`, it
    // must not silence the new sound as well.
    auto got = call("task_trim", {{"id", id}, {"opts", {{"start", 0}, {"end", 2}, {"mute", true}, {"replace_audio", sound.string()}}}});
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_TRUE(probe(got.value["path"].get<std::string>()).has_audio);
}

// The home folder for the rest of a test.
class Home {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv
    // returned need not stay valid after it. The environment belongs to the whole process, so
    // commands that run on other threads see the new folder too.
    explicit Home(const fs::path& dir) : before_(std::getenv("HOME") ? std::getenv("HOME") : "") { ::setenv("HOME", dir.c_str(), 1); }
    ~Home() { ::setenv("HOME", before_.c_str(), 1); }

private:
    std::string before_;
};

// The sound to put in is a path from the page: it is taken from the home folder, a save
// folder or a folder of library items only, and refused before any task otherwise.
TEST(DesktopTrimE2E, TheReplacementSoundComesFromTheUsersFoldersOnly) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    const std::string recipe = "-f lavfi -i sine=f=880:d=3 -c:a aac";
    Home home(folder("home"));
    auto at_home = place(folder("home"), "s.m4a", recipe);
    // A folder below one that holds a library item counts as that item's folder, so dir/sounds is
    // accepted although no item lies directly in it.
    fs::create_directories(dir / "sounds");
    auto beside = place(dir / "sounds", "s.m4a", recipe);
    auto outside_dir = desk().home / "outside";
    fs::create_directories(outside_dir);
    auto outside = place(outside_dir, "s.m4a", recipe);
    // The link itself lies in an accepted folder and its target does not. Links and `..` are
    // followed before the place is judged, and the refusal still names the path as it was given.
    fs::create_symlink(outside, dir / "link.m4a");
    const auto refused = [](const fs::path& p) { return "「" + p.string() + "」不在个人文件夹、保存位置或素材所在的文件夹里，不能用"; };
    struct Case {
        std::string sound;
        std::string text;  // empty: the trim goes through
    };
    const std::vector<Case> cases = {
        {"~/s.m4a", ""},
        {beside.string(), ""},
        {outside.string(), refused(outside)},
        {(dir / "link.m4a").string(), refused(dir / "link.m4a")},
        {(dir / ".." / ".." / "outside" / "s.m4a").string(), refused(dir / ".." / ".." / "outside" / "s.m4a")},
        {"s.m4a", "位置要写完整，从 / 或 ~ 开始：s.m4a"},
        {"  ", "没有填文件或文件夹的位置"},
    };
    Events events;
    for (const auto& c : cases) {
        auto got = call("task_trim", {{"id", id}, {"opts", {{"start", 0}, {"end", 1}, {"replace_audio", c.sound}}}});
        if (c.text.empty()) {
            ASSERT_TRUE(got.ok) << c.sound << ": " << got.text();
            EXPECT_TRUE(probe(got.value["path"].get<std::string>()).has_audio) << c.sound;
        } else {
            EXPECT_FALSE(got.ok) << c.sound;
            EXPECT_EQ(got.text(), c.text) << c.sound;
        }
    }
    // Each task gives several records, so the ids go into a set. The two accepted sounds make two
    // tasks; the refusals come before a task is registered and add none.
    std::set<std::uint64_t> tasks;
    for (const auto& r : events.tasks()) tasks.insert(r["id"].get<std::uint64_t>());
    EXPECT_EQ(tasks.size(), 2u) << "a task for each sound taken, none for the others";
}

TEST(DesktopTrimE2E, ItsOwnChecksFailInsideTheTask) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    // The path lies in the item's own folder, so it passes the check of places made before the
    // task. That nothing is there is found inside the task, which then ends with "err".
    const auto missing = (dir / "no.m4a").string();
    struct Case {
        json::Value opts;
        std::string text;
    };
    const std::vector<Case> cases = {
        {json::Value::object(), "结束时间要晚于开始时间"},
        {{{"start", 0}, {"end", 1}, {"replace_audio", missing}}, "找不到要换上的声音文件：" + missing},
    };
    for (const auto& c : cases) {
        Events events;
        auto got = call("task_trim", {{"id", id}, {"opts", c.opts}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text(), c.text);
        auto records = events.tasks();
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back()["st"], "err");
        EXPECT_EQ(records.back()["err"], c.text);
    }
    // Neither failure leaves an unfinished output beside the video.
    EXPECT_EQ(names(dir), std::set<std::string>{"v.mp4"});
}

TEST(DesktopTrimE2E, TwoTrimsAtOnceAreTwoTasksWithTwoNames) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    // Both calls ask for the same cut, so both would choose the same file name. The test requires
    // that two trims running together still get two files and two items.
    json::Value args = {{"id", id}, {"opts", {{"start", 0}, {"end", 2}, {"precise", true}}}};
    auto a = call_async("task_trim", args);
    auto b = call_async("task_trim", args);
    auto x = wait(a), y = wait(b);
    ASSERT_TRUE(x.ok && y.ok) << x.text() << y.text();
    EXPECT_NE(x.value["path"], y.value["path"]);
    EXPECT_NE(x.value["assetId"], y.value["assetId"]);
}

// ---- convert ----

TEST(DesktopConvertE2E, NamesAndSizes) {
    auto dir = folder("m");
    auto mov = item_of(place(dir, "Clip.mov", SHORT));
    // The format is read without regard to case, and the file's ending is written in lower case.
    auto first = call("task_convert", {{"id", mov}, {"format", "MP4"}});
    ASSERT_TRUE(first.ok) << first.text();
    EXPECT_EQ(first.value["path"], (dir / "Clip.mp4").string());
    auto second = call("task_convert", {{"id", mov}, {"format", "MP4"}});
    ASSERT_TRUE(second.ok) << second.text();
    auto name = fs::path(second.value["path"].get<std::string>()).filename().string();
    // The first result is in the way, so the second needs another name. The test leaves open what
    // is added to it and asks just for the same beginning and ending.
    EXPECT_TRUE(name.starts_with("Clip") && name.ends_with(".mp4") && name != "Clip.mp4") << name;

    auto small = item_of(place(dir, "s720.mp4", "-f lavfi -i testsrc=s=1280x720:r=10:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    auto big = item_of(place(dir, "b2160.mp4", "-f lavfi -i testsrc=s=3840x2160:r=5:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    struct Case {
        std::int64_t id;
        std::uint32_t height;
    };
    // The height is an upper bound: the 720-line clip stays at 720 when 1080 is asked for, and the
    // 2160-line clip comes down to 720. Both must therefore measure 720.
    for (auto c : {Case{small, 1080}, Case{big, 720}}) {
        auto got = call("task_convert", {{"id", c.id}, {"format", "mp4"}, {"height", c.height}, {"quality", "high"}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(probe(got.value["path"].get<std::string>()).height, 720u);
    }
}

TEST(DesktopConvertE2E, QualityIsReadExactly) {
    auto dir = folder("m");
    auto tools = folder("tools");
    auto log = tools / "runs.log";
    StandIn stand_in(tools, recording(log));
    auto id = item_of(place(dir, "q.mp4", SHORT));
    // Unlike the format, the quality is compared to the letter. "HIGH" is no known quality, and
    // instead of failing the command falls back to level 0.
    auto got = call("task_convert", {{"id", id}, {"format", "mp4"}, {"quality", "HIGH"}});
    ASSERT_TRUE(got.ok) << got.text();
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The log holds one argument a line, so the line breaks around the word match `copy` as a
    // whole argument and not as part of a path.
    EXPECT_NE(all.find("\ncopy\n"), std::string::npos) << "level 0 copies the streams";
    EXPECT_EQ(all.find("libx264"), std::string::npos);
}

TEST(DesktopConvertE2E, UnknownFormatEndsTheTaskWithItsText) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "q.mp4", SHORT));
    Events events;
    // The format is judged inside the task, so this failure shows in the task list too, where a
    // missing file is refused before a task exists.
    auto got = call("task_convert", {{"id", id}, {"format", "xyz"}});
    EXPECT_EQ(got.text(), "不支持的目标格式：xyz");
    auto records = events.tasks();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back()["st"], "err");
    EXPECT_EQ(records.back()["err"], "不支持的目标格式：xyz");
}

TEST(DesktopConvertE2E, AFailedHardwareEncodeStartsAgainInSoftware) {
    auto dir = folder("m");
    auto tools = folder("tools");
    // The order of the patterns matters. The trial encode writes to `-f null` and may name the
    // same encoder, so it has to be let through before the third pattern fails each other run with
    // h264_nvenc. What fits none of them goes to the real ffmpeg, as the software encode does.
    StandIn stand_in(tools, "case \"$*\" in\n"
                            "  *-encoders*) echo ' V....D h264_nvenc'; exit 0;;\n"
                            "  *-f\\ null*) exit 0;;\n"
                            "  *h264_nvenc*) echo 'Cannot load libcuda.so.1' >&2; echo 'Error while opening encoder' >&2; exit 1;;\n"
                            "esac\nexec ffmpeg \"$@\"\n");
    auto id = item_of(place(dir, "q.mp4", SHORT));
    Events events;
    // The clip has 240 lines, so asking for 120 forces an encode. A plain copy of the streams
    // would never pick an encoder.
    auto got = call("task_convert", {{"id", id}, {"format", "mp4"}, {"height", 120}});
    ASSERT_TRUE(got.ok) << got.text();
    auto records = events.tasks();
    auto noted = std::find_if(records.begin(), records.end(),
                              [](auto& r) { return r.contains("note") && r["note"] == "换成普通编码重来"; });
    ASSERT_NE(noted, records.end());
    // The note comes with 0 %, since the second attempt starts over and the progress of the first
    // no longer counts.
    EXPECT_EQ((*noted)["pct"], 0);
}

// ---- join ----

std::string framemd5(const fs::path& file) {
    // With `-c copy` ffmpeg hashes the packets as they are stored, without decoding them. Equal
    // lists mean the same packets with the same times, which a new encode would not give.
    auto got = testing_support::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0",
                                     "-c", "copy", "-f", "framemd5", "-"});
    return got.out;
}

TEST(DesktopJoinE2E, AlikeFilesAreCopiedOthersReencoded) {
    auto dir = folder("m");
    std::vector<std::int64_t> ids;
    std::vector<fs::path> files;
    for (auto name : {"One.mp4", "two.mp4", "three.mp4"}) {
        files.push_back(place(dir, name, SHORT));
        ids.push_back(item_of(files.back()));
    }
    auto got = call("task_concat", {{"ids", ids}});
    ASSERT_TRUE(got.ok) << got.text();
    const fs::path out = got.value["path"].get<std::string>();
    EXPECT_EQ(out, dir / "One (拼接).mp4");
    EXPECT_EQ(item(got.value["assetId"].get<std::int64_t>())->parent_id, ids[0]);
    auto list = dir.parent_path() / "list.txt";
    {
        // The inner block closes the file and so writes it out before ffmpeg reads it. The
        // reference is the same three files joined by ffmpeg's concat demuxer, and `-safe 0` is
        // what lets the list name absolute paths.
        std::ofstream l(list);
        for (auto& f : files) l << "file '" << f.string() << "'\n";
    }
    auto reference = dir.parent_path() / "reference.mp4";
    ASSERT_EQ(testing_support::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                    "-i", list.string(), "-c", "copy", reference.string()}).status, 0);
    EXPECT_EQ(framemd5(out), framemd5(reference));

    auto other = folder("o");
    auto mkv = item_of(place(other, "a.mkv", "-f lavfi -i testsrc=s=320x240:r=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 "
                                             "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest"));
    auto mp4 = item_of(place(other, "b.mp4", "-f lavfi -i testsrc=s=160x90:r=10:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    // The two differ in size, frame rate and container, and the second has no sound, so they can't
    // be copied together. The result is an MP4 although the first is an MKV, and the first item's
    // size, 320×240, is the one kept.
    auto mixed = call("task_concat", {{"ids", {mkv, mp4}}});
    ASSERT_TRUE(mixed.ok) << mixed.text();
    auto p = probe(mixed.value["path"].get<std::string>());
    EXPECT_EQ(fs::path(mixed.value["path"].get<std::string>()).extension(), ".mp4");
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.height, 240u);
}

TEST(DesktopJoinE2E, OneItemTwiceAndAVideoItemWithoutPicture) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    auto twice = call("task_concat", {{"ids", {id, id}}});
    ASSERT_TRUE(twice.ok) << twice.text();
    // The same id twice is no duplicate to drop: 3 s and 3 s must give 6 s.
    EXPECT_NEAR(*probe(twice.value["path"].get<std::string>()).duration, 6.0, 0.1);

    // Filed as a video; its file has since become sound only.
    auto fake = place(dir, "Sound.mp4", SHORT);
    auto fake_id = item_of(fake);
    // The file changes after it was filed, so the check on the library's record lets it through.
    // Reading the file inside the task finds no picture, which is why the same text as for a
    // picture item comes with a task record here.
    fs::copy_file(place(folder("s"), "s.mp4", "-f lavfi -i sine=d=2 -c:a aac"), fake, fs::copy_options::overwrite_existing);
    Events events;
    auto got = call("task_concat", {{"ids", {id, fake_id}}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text(), "「Sound.mp4」不是视频，只能拼接视频");
    ASSERT_FALSE(events.tasks().empty());
    EXPECT_EQ(events.tasks().back()["st"], "err");
}

// ---- cut by lines ----

bool no_cut_lines_scratch() {
    // Looks through the core's whole work folder, so the answer means something only while no
    // other cut is running.
    for (auto& e : fs::directory_iterator(desk().core.paths().work))
        if (e.path().filename().string().starts_with("cut-lines-")) return false;
    return true;
}

TEST(DesktopCutLinesE2E, OneLineIsCutWithItsMargin) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", "-f lavfi -i testsrc=s=160x120:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 "
                                          "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest"));
    Events events;
    auto got = call("task_cut_lines", {{"lines", {{{"id", id}, {"start", 0.4}, {"end", 2.0}}}}});
    ASSERT_TRUE(got.ok) << got.text();
    const fs::path out = got.value["path"].get<std::string>();
    EXPECT_EQ(out.parent_path(), dir);
    // One second is added on both sides and the start is held at 0: 0.4 − 1 becomes 0, 2.0 + 1 is
    // 3, so 3 s remain.
    EXPECT_NEAR(*probe(out).duration, 3.0, 0.1);
    auto first = events.tasks().front();
    EXPECT_EQ(first["kind"], "trim");
    EXPECT_EQ(first["title"], "剪出这一句");
}

TEST(DesktopCutLinesE2E, SeveralLinesAreJoinedUnderTheFirstItem) {
    auto a_dir = folder("a"), b_dir = folder("b");
    const std::string recipe = "-f lavfi -i testsrc=s=160x120:r=25:d=8 -f lavfi -i sine=d=8 -c:v libx264 -preset ultrafast "
                               "-pix_fmt yuv420p -c:a aac -shortest";
    auto a = item_of(place(a_dir, "A.mp4", recipe));
    auto b = item_of(place(b_dir, "B.mp4", recipe));
    Events events;
    auto got = call("task_cut_lines", {{"lines", {{{"id", a}, {"start", 5}, {"end", 6}}, {{"id", b}, {"start", 1}, {"end", 2}}}}});
    ASSERT_TRUE(got.ok) << got.text();
    const fs::path out = got.value["path"].get<std::string>();
    EXPECT_EQ(out.parent_path(), a_dir);
    // Each line becomes 3 s with its margins, 4 to 7 and 0 to 3, and the two are joined to 6 s.
    EXPECT_NEAR(*probe(out).duration, 6.0, 0.2);
    EXPECT_EQ(item(got.value["assetId"].get<std::int64_t>())->parent_id, a);
    // The cuts are made in the scratch folder, not beside their sources, so the second item's
    // folder stays as it was.
    EXPECT_EQ(names(b_dir), std::set<std::string>{"B.mp4"});
    auto records = events.tasks();
    EXPECT_EQ(records.front()["title"], "拼成一段（2 句）");
    // The cuts report up to 0.7, the join from there.
    bool joined = false;
    // Once a record lies above 70, a later one below it means the join started its own count from
    // the bottom. The small margin keeps rounding from counting as a step back.
    for (auto& r : records) {
        if (r["st"] != "run") continue;
        double pct = r["pct"].get<double>();
        if (pct > 70.0 + 1e-9) joined = true;
        else if (joined && pct < 70.0 - 1e-9) ADD_FAILURE() << "progress went back to " << pct;
    }
    EXPECT_TRUE(no_cut_lines_scratch());
}

TEST(DesktopCutLinesE2E, FailuresInsideTheTask) {
    auto dir = folder("m");
    auto sound = item_of(place(dir, "s.m4a", "-f lavfi -i sine=d=6 -c:a aac"));
    auto video = item_of(place(dir, "v.mp4", SHORT));
    struct Case {
        json::Value lines;
        std::string text;
    };
    // Here an unknown item is found inside the task and has a text of its own, unlike the commands
    // that refuse it beforehand. A line as long as zero is refused although its margins would give
    // it a length.
    const std::vector<Case> cases = {
        {{{{"id", sound}, {"start", 1}, {"end", 2}}, {{"id", sound}, {"start", 3}, {"end", 4}}}, "拼成一段只支持视频；声音可以一句一句剪"},
        {{{{"id", 999999}, {"start", 1}, {"end", 2}}}, "找不到这个素材，可能已经从素材库里移除了"},
        {{{{"id", video}, {"start", 2}, {"end", 2}}}, "结束时间要晚于开始时间"},
    };
    for (const auto& c : cases) {
        Events events;
        auto got = call("task_cut_lines", {{"lines", c.lines}});
        EXPECT_EQ(got.text(), c.text);
        auto records = events.tasks();
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back()["st"], "err");
    }
    // A join that fails after the cuts, and a cancel, leave no scratch folder: the second item
    // was filed as a video and holds only sound by now.
    auto fake = place(dir, "Sound.mp4", SHORT);
    auto fake_id = item_of(fake);
    fs::copy_file(place(folder("s"), "s.mp4", "-f lavfi -i sine=d=3 -c:a aac"), fake, fs::copy_options::overwrite_existing);
    auto failed = call("task_cut_lines", {{"lines", {{{"id", video}, {"start", 0}, {"end", 1}}, {{"id", fake_id}, {"start", 0}, {"end", 1}}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text().find("不是视频"), std::string::npos) << failed.text();
    EXPECT_TRUE(no_cut_lines_scratch());

    auto long_id = item_of(place(dir, "Long.mp4", LONG));
    Events events;
    // The 57 s cut from the long clip comes first, so there is time to cancel while the cuts are
    // being made. The task goes under the first line's item, and that is how its record is found.
    auto pending = call_async("task_cut_lines", {{"lines", {{{"id", long_id}, {"start", 1}, {"end", 58}}, {{"id", video}, {"start", 0}, {"end", 1}}}}});
    auto task = events.first_task([&](const json::Value& t) { return t["assetId"] == long_id; })["id"].get<std::uint64_t>();
    ASSERT_TRUE(eventually([&] { return !our_ffmpegs().empty(); }));
    EXPECT_EQ(call("task_cancel", {{"id", task}}).value, true);
    EXPECT_EQ(wait(pending).text(), "CANCELLED");
    EXPECT_TRUE(eventually([] { return no_cut_lines_scratch(); }));
}

// ---- frames and waveform ----

TEST(DesktopPreviewE2E, FramesAreSpreadAndCached) {
    auto dir = folder("m");
    auto tools = folder("tools");
    auto log = tools / "runs.log";
    StandIn stand_in(tools, recording(log));
    auto file = place(dir, "v.mp4", "-f lavfi -i testsrc=s=320x240:r=2:d=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    auto id = item_of(file);
    // Importing may run the tool as well, so the log is started anew and the counts below are the
    // strip's own.
    fs::remove(log);
    auto got = call("library_frames", {{"id", id}});
    ASSERT_TRUE(got.ok) << got.text();
    ASSERT_EQ(got.value.size(), 10u);
    // The folder's name is made of the item's id, the file's stamp and the number of frames. A
    // changed file or another count therefore leads to a new folder and never to frames that don't
    // belong to it.
    const auto strip = desk().core.paths().thumbs / "strip" /
                       (std::to_string(id) + "-" + std::to_string(klipso_desktop::library_cmds::stamp(file)) + "-10");
    for (std::size_t i = 0; i < 10; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%02zu.jpg", i);
        EXPECT_EQ(got.value[i], (strip / name).string());
    }
    EXPECT_EQ(probe(got.value[0].get<std::string>()).height, 120u);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Each frame is taken from the middle of its share: 60 s in 10 parts is 6 s each, so the times
    // are 3, 9 and so on up to 57, written with two decimals.
    for (auto t : {"\n3.00\n", "\n9.00\n", "\n57.00\n"}) EXPECT_NE(all.find(t), std::string::npos) << t;
    EXPECT_EQ(runs_in(log), 10u);

    EXPECT_TRUE(call("library_frames", {{"id", id}}).ok);
    EXPECT_EQ(runs_in(log), 10u) << "a repeat runs no ffmpeg";
    fs::remove(strip / "04.jpg");
    EXPECT_EQ(call("library_frames", {{"id", id}}).value.size(), 10u);
    EXPECT_EQ(runs_in(log), 11u) << "only the missing frame";

    // A newer file time changes the stamp, so the old strip is no longer found. A count of 0 is
    // raised to 1, which is the 1 at the end of the new folder's name.
    fs::last_write_time(file, fs::last_write_time(file) + 5s);
    EXPECT_TRUE(call("library_frames", {{"id", id}, {"n", 0}}).ok);
    EXPECT_TRUE(fs::exists(desk().core.paths().thumbs / "strip" /
                           (std::to_string(id) + "-" + std::to_string(klipso_desktop::library_cmds::stamp(file)) + "-1")));
}

TEST(DesktopPreviewE2E, CountsAreBounded) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", "-f lavfi -i testsrc=s=160x120:r=5:d=12 -f lavfi -i sine=d=12 -c:v libx264 "
                                          "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest"));
    struct Case {
        std::string cmd;
        json::Value n;
        std::size_t size;
    };
    // Counts out of range are drawn to the nearest bound and not refused: frames to 1 and 30,
    // peaks to 8 and 400. Without a count it is 10 frames or 48 peaks.
    const std::vector<Case> cases = {
        {"library_frames", nullptr, 10}, {"library_frames", 0, 1},        {"library_frames", 100, 30},
        {"library_waveform", nullptr, 48}, {"library_waveform", 3, 8}, {"library_waveform", 1000, 400},
    };
    for (const auto& c : cases) {
        json::Value args = {{"id", id}};
        // A null in the table leaves the key out altogether, which is the case where the command
        // uses its own default.
        if (!c.n.is_null()) args["n"] = c.n;
        auto got = call(c.cmd, args);
        ASSERT_TRUE(got.ok) << c.cmd << got.text();
        EXPECT_EQ(got.value.size(), c.size) << c.cmd << " " << json::dump(c.n);
    }
}

TEST(DesktopPreviewE2E, FrameFailures) {
    auto dir = folder("m");
    auto image = desk().core.import_file(place(dir, "p.png", "-f lavfi -i color=c=red:s=64x48:d=1 -frames:v 1"));
    // Without a length there are no moments to spread the frames over. The command stops before it
    // makes the folder, so no empty strip is left to be taken for a cached one.
    EXPECT_EQ(call("library_frames", {{"id", image}}).text(), "不知道这个视频有多长");
    EXPECT_FALSE(fs::exists(desk().core.paths().thumbs / "strip" /
                            (std::to_string(image) + "-" + std::to_string(klipso_desktop::library_cmds::stamp(dir / "p.png")) + "-10")));

    auto file = place(dir, "v.mp4", SHORT);
    auto id = item_of(file);
    const auto strip = desk().core.paths().thumbs / "strip" /
                       (std::to_string(id) + "-" + std::to_string(klipso_desktop::library_cmds::stamp(file)) + "-10");
    fs::create_directories(strip.parent_path());
    // A plain file stands where the folder should be made. The error has to name that path, or
    // nobody could tell what is in the way.
    std::ofstream(strip) << "in the way";
    auto got = call("library_frames", {{"id", id}});
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.text().find(strip.string()), std::string::npos) << got.text();
}

TEST(DesktopPreviewE2E, WaveformPeaksAndTheirCache) {
    auto dir = folder("m");
    auto file = place(dir, "t.m4a", "-f lavfi -i 'sine=f=220:d=10,volume=0.5' -f lavfi -i 'anoisesrc=d=10:a=0.2' "
                                    "-filter_complex amix=inputs=2 -c:a aac");
    auto id = item_of(file);
    auto got = call("library_waveform", {{"id", id}, {"n", 64}});
    ASSERT_TRUE(got.ok) << got.text();
    ASSERT_EQ(got.value.size(), 64u);

    auto pcm = dir.parent_path() / "t.pcm";
    // The reference decodes the same file to mono 16-bit samples at 4000 a second, and a separate
    // script works out 64 peaks from them. The command's values must agree with it to a millionth.
    ASSERT_EQ(testing_support::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", file.string(),
                                    "-vn", "-ac", "1", "-ar", "4000", "-f", "s16le", pcm.string()}).status, 0);
    auto ref = testing_support::run({testing_support::python(), (testing_support::support_dir() / "waveform_reference.py").string(),
                                     pcm.string(), "64"});
    std::istringstream lines(ref.out);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) EXPECT_NEAR(got.value[i].get<double>(), std::stod(line), 1e-6) << i;
    // Confirms that the script printed a line for each peak. With fewer lines the loop would have
    // compared just part of them and still passed.
    EXPECT_EQ(i, 64u);

    const auto cache = desk().core.paths().thumbs / "wave" /
                       (std::to_string(id) + "-" + std::to_string(klipso_desktop::library_cmds::stamp(file)) + "-64.json");
    ASSERT_TRUE(fs::exists(cache));
    EXPECT_EQ(json::parse(testing_support::read_text(cache)), got.value);
    // Damaged caches are computed again and written over.
    const std::vector<std::string> damaged = {"not json", R"({"a":1})", std::string(10 << 20, ' ') + "[1]"};
    for (const auto& text : damaged) {
        std::ofstream(cache, std::ios::trunc) << text;
        auto again = call("library_waveform", {{"id", id}, {"n", 64}});
        ASSERT_TRUE(again.ok) << again.text();
        EXPECT_EQ(again.value, got.value);
        EXPECT_EQ(json::parse(testing_support::read_text(cache)), got.value);
    }
    // A cache the command wrote is answered as it stands.
    std::ofstream(cache, std::ios::trunc) << "[0.5,1]";
    EXPECT_EQ(call("library_waveform", {{"id", id}, {"n", 64}}).value, json::Value({0.5, 1}));

    auto silent = item_of(place(dir, "silent.mp4", "-f lavfi -i testsrc=s=160x120:r=5:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    EXPECT_EQ(call("library_waveform", {{"id", silent}}).text(), "读取声音失败");
}

// A FIFO in an item's place, which ffmpeg would wait on for a writer that never comes: the
// previews fail at once with their own texts, and a waveform of another item still answers.
TEST(DesktopPreviewE2E, AStalledInputEndsAtOnce) {
    auto dir = folder("m");
    auto file = place(dir, "v.mp4", SHORT);
    auto id = item_of(file);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    // All three calls are under way together, so a preview stuck on the FIFO would also show as a
    // delay of the healthy one.
    auto wave = call_async("library_waveform", {{"id", id}});
    auto frames = call_async("library_frames", {{"id", id}});
    auto other = call_async("library_waveform", {{"id", item_of(place(dir, "w.mp4", SHORT))}});
    EXPECT_EQ(wait(wave).text(), "读取声音失败");
    EXPECT_EQ(wait(frames).text(), "没能从视频里取出画面");
    EXPECT_TRUE(wait(other).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace task_cmds_test

namespace task_cmds_test {

// ---- the speech-recognition install ----

// A Python that imports the recogniser (it answers a version) and downloads a model slowly,
// noting when each download starts and ends in `log`.
fs::path ready_python(const fs::path& dir, const fs::path& log) {
    // A call with `--download` logs its start, sleeps a second, reports progress and logs its end;
    // any other call prints a version, which makes the runtime look installed. The sleep is there
    // so that two downloads running together would mix their lines in the log.
    return write_script(dir / "python3",
                        "case \"$*\" in\n"
                        "  *--download*) echo start >> '" + log.string() + "'; sleep 1\n"
                        "    echo '{\"type\":\"download\",\"done\":100000000,\"total\":145000000}'\n"
                        "    echo end >> '" + log.string() + "'; echo '{\"type\":\"done\"}'; exit 0;;\n"
                        "esac\necho 1.0.0\n");
}

struct PythonSetting {
    // The model is set to "base" so that a test which installs "tiny" can see the setting change.
    // The destructor puts "small" back for the tests that follow.
    explicit PythonSetting(const fs::path& python) {
        (void)desk().core.patch_settings({{"pythonPath", python.string()}, {"whisperModel", "base"}});
    }
    ~PythonSetting() { (void)desk().core.patch_settings({{"pythonPath", ""}, {"whisperModel", "small"}}); }
};

TEST(DesktopInstallWhisperE2E, AReadyRuntimeDownloadsTheModelOnly) {
    auto dir = folder("py");
    auto log = dir / "runs.log";
    PythonSetting setting(ready_python(dir, log));
    Events events;
    auto got = call("install_whisper", {{"model", "tiny"}});
    ASSERT_TRUE(got.ok) << got.text();
    // The answer holds the model alone. When the install has to build the environment first, it
    // names the new Python as well.
    EXPECT_EQ(got.value, json::Value({{"model", "tiny"}}));
    EXPECT_EQ(desk().core.settings().whisper_model, "tiny");
    auto records = events.tasks();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front()["kind"], "setup");
    EXPECT_EQ(records.front()["title"], "语音转文字");
    // An install belongs to no library item, so its records carry no item id.
    EXPECT_FALSE(records.front().contains("assetId"));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](auto& r) {
        return r.contains("note") && r["note"].template get<std::string>().starts_with("下载模型 · ");
    }));
    // At most 99 % until the download is done.
    for (auto& r : records)
        if (r["st"] == "run" && r["pct"].get<double>() > 99.0) {
            EXPECT_EQ(r["note"], "识别模型下载好了");
        }
    EXPECT_EQ(records.back()["st"], "ok");

    // No model named: the setting's.
    for (json::Value args : {json::Value::object(), json::Value({{"model", ""}})}) {
        auto again = call("install_whisper", args);
        EXPECT_EQ(again.value, json::Value({{"model", "tiny"}})) << again.text();
    }
}

TEST(DesktopInstallWhisperE2E, TwoInstallsTakeTurns) {
    auto dir = folder("py");
    auto log = dir / "runs.log";
    PythonSetting setting(ready_python(dir, log));
    auto a = call_async("install_whisper", {{"model", "base"}});
    auto b = call_async("install_whisper", {{"model", "base"}});
    EXPECT_TRUE(wait(a).ok);
    EXPECT_TRUE(wait(b).ok);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // If both ran together, the second "start" would come before the first "end". This exact order
    // shows that one waits for the other, and that the second downloads again.
    EXPECT_EQ(all, "start\nend\nstart\nend\n");
}

}  // namespace task_cmds_test

namespace task_cmds_test {

// ---- subtitles, sending to AI, copying files ----

// A clipboard that keeps what it was given, installed for one test.
struct KeptClipboard : pasteboard::Writer {
    // A write may come from the thread of a command, not the test's own, hence the lock.
    std::mutex lock;
    std::vector<pasteboard::Contents> writes;
    void write(const pasteboard::Contents& contents) override {
        std::lock_guard guard(lock);
        writes.push_back(contents);
    }
};
struct Clipboard {
    // The test and the pasteboard share the object, so the writes can still be read after the
    // command has answered. The destructor takes the writer out again, and later tests find none
    // from here.
    std::shared_ptr<KeptClipboard> kept = std::make_shared<KeptClipboard>();
    Clipboard() { pasteboard::install(kept); }
    ~Clipboard() { pasteboard::install(nullptr); }
};

// A recogniser that hears seven lines in English, with a model in place.
struct Recogniser {
    explicit Recogniser(const fs::path& dir) {
        // With the model in place, recognition needs no download first.
        testing_support::put_model(desk().core.paths().root / "models", "small");
        std::string out;
        // Seven lines, one more than the preview shows. 1.4 checks that times are cut to whole
        // seconds (0:01), and 65 that minutes are written (1:05).
        const double starts[] = {0, 1.4, 65, 70, 80, 90, 100};
        for (double s : starts)
            out += "{\"type\":\"segment\",\"start\":" + std::to_string(s) + ",\"end\":" + std::to_string(s + 1) +
                   ",\"text\":\"line " + std::to_string(static_cast<int>(s)) + "\"}\n";
        out += "{\"type\":\"done\",\"language\":\"en\"}\n";
        (void)desk().core.patch_settings({{"pythonPath", testing_support::fake_python(dir, out).string()}});
    }
    ~Recogniser() { (void)desk().core.patch_settings({{"pythonPath", ""}}); }
};

TEST(DesktopSubtitleE2E, RecognisedLinesMakeTheFileAndThePreview) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "talk.mp4", SHORT));
    Recogniser recogniser(folder("py"));
    struct Case {
        json::Value opts;
        std::string answer;  // the task's answer text, or the file's name
        bool ok;
    };
    // All three cases get a task record, the refused ones too, so the source and the format are
    // judged inside the task and not before it.
    const std::vector<Case> cases = {
        {{{"source", "platform"}}, "这个素材没有来源链接，没法下载网站字幕", false},
        {json::Value::object(), "talk.en.srt", true},
        {{{"format", "ass"}}, "不支持的字幕格式 ass", false},
    };
    for (const auto& c : cases) {
        Events events;
        auto got = call("task_subtitle", {{"id", id}, {"opts", c.opts}, {"burn", false}});
        EXPECT_EQ(got.ok, c.ok) << got.text();
        auto records = events.tasks();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front()["kind"], "subtitle");
        EXPECT_EQ(records.front()["title"], "talk 的字幕");
        EXPECT_EQ(records.back()["st"], c.ok ? "ok" : "err");
        if (!c.ok) {
            EXPECT_EQ(got.text(), c.answer);
            continue;
        }
        EXPECT_EQ(got.value["path"], (dir / c.answer).string());
        std::vector<std::string> keys;
        for (auto& [k, v] : got.value.items()) keys.push_back(k);
        // The order of the keys is compared as well. Burning adds two more at the end, which the
        // test for it looks for at places 5 and 6.
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "language", "cues", "preview"}));
        EXPECT_EQ(got.value["source"], "faster-whisper");
        EXPECT_EQ(got.value["cues"], 7);
        // The count is of all lines, while the preview stops at six. Each entry is a pair of the
        // time and the text.
        ASSERT_EQ(got.value["preview"].size(), 6u);
        EXPECT_EQ(got.value["preview"][0], json::Value::array({"0:00", "line 0"}));
        EXPECT_EQ(got.value["preview"][1][0], "0:01");
        EXPECT_EQ(got.value["preview"][2][0], "1:05");
        EXPECT_EQ(events.count_once_seen("library"), 1u);
    }
    auto again = call("task_subtitle", {{"id", id}, {"opts", json::Value::object()}, {"burn", false}});
    ASSERT_TRUE(again.ok) << again.text();
    EXPECT_NE(again.value["path"], (dir / "talk.en.srt").string()) << "a second run takes a new name";
}

TEST(DesktopSubtitleE2E, BurningFilesTheBurntVideoUnderTheItem) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "talk.mp4", SHORT));
    Recogniser recogniser(folder("py"));
    Events events;
    auto got = call("task_subtitle", {{"id", id}, {"opts", json::Value::object()}, {"burn", true}});
    ASSERT_TRUE(got.ok) << got.text();
    std::vector<std::string> keys;
    for (auto& [k, v] : got.value.items()) keys.push_back(k);
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(keys[5], "burnedId");
    EXPECT_EQ(keys[6], "burned");
    EXPECT_TRUE(fs::exists(got.value["burned"].get<std::string>()));
    EXPECT_EQ(item(got.value["burnedId"].get<std::int64_t>())->parent_id, id);
    // Recognition fills the bar to 60 %, the burn-in the rest.
    bool past = false;
    // The same check as for cut lines, with the border at 60: once the burn has reported more than
    // that, no later record may fall below it.
    for (auto& r : events.tasks()) {
        if (r["st"] != "run") continue;
        const double pct = r["pct"].get<double>();
        if (pct > 60.0 + 1e-9) past = true;
        else if (past && pct < 60.0 - 1e-9) ADD_FAILURE() << "back to " << pct;
    }
    EXPECT_EQ(events.tasks().back()["pct"], 100);
}

TEST(DesktopShareE2E, ABundleWithoutTranscriptAndTheClipboard) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", "-f lavfi -i testsrc=s=320x240:r=10:d=20 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    (void)desk().core.patch_settings({{"pythonPath", "/nonexistent/python3"}});
    std::string first_dir;
    {
        Clipboard clipboard;
        Events events;
        auto got = call("library_share", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text();
        std::vector<std::string> keys;
        for (auto& [k, v] : got.value.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"copied", "dir", "frames", "transcript"}));
        EXPECT_EQ(got.value["copied"], true);
        EXPECT_GT(got.value["frames"].get<int>(), 0);
        EXPECT_TRUE(got.value["transcript"].is_null());
        EXPECT_EQ(clipboard.kept->writes.size(), 1u);
        first_dir = got.value["dir"].get<std::string>();
        auto records = events.tasks();
        EXPECT_EQ(records.front()["kind"], "share");
        EXPECT_EQ(records.front()["title"], "把「v」发给 AI");
    }
    Events events;
    // The writer was taken out at the end of the block above, so the copy fails. The command
    // reports that, yet its task ends "ok" and names the folder: the bundle was finished before
    // the clipboard was tried.
    auto refused = call("library_share", {{"id", id}});
    EXPECT_EQ(refused.text(), "整理好了，但没能放进剪贴板");
    auto records = events.tasks();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["st"], "ok");
    const auto second_dir = records.back()["result"]["dir"].get<std::string>();
    // Each call makes a folder of its own, so sharing again doesn't disturb a bundle handed over
    // earlier.
    EXPECT_NE(second_dir, first_dir);
    EXPECT_TRUE(fs::is_directory(second_dir));
    EXPECT_TRUE(fs::is_directory(first_dir));
    (void)desk().core.patch_settings({{"pythonPath", ""}});
}

TEST(DesktopCopyFilesE2E, ExistingFilesInOrder) {
    auto dir = folder("m");
    auto kept = place(dir, "a.mp4", SHORT);
    auto a = item_of(kept);
    auto removed = item_of(place(dir, "b.mp4", SHORT));
    // The list below mixes the ways an item can lose its file: taken out of the library, moved
    // away, replaced by a folder, replaced by a FIFO.
    desk().core.library().remove(removed);
    auto moved_file = place(dir, "c.mp4", SHORT);
    auto moved = item_of(moved_file);
    fs::rename(moved_file, dir / "elsewhere.mp4");
    // Items whose file was replaced by a folder or a FIFO: no file of theirs to paste.
    auto folder_file = place(dir, "d.mp4", SHORT);
    auto foldered = item_of(folder_file);
    fs::remove(folder_file);
    fs::create_directory(folder_file);
    auto fifo_file = place(dir, "e.mp4", SHORT);
    auto fifoed = item_of(fifo_file);
    fs::remove(fifo_file);
    ASSERT_EQ(::mkfifo(fifo_file.c_str(), 0600), 0);

    EXPECT_EQ(call("copy_files", {{"ids", json::Value::array()}}).text(), "文件已经不在了");
    EXPECT_EQ(call("copy_files", {{"ids", {foldered, fifoed}}}).text(), "文件已经不在了");
    // Set-up installs the GTK writer; with no main loop turning here it cannot answer, and the
    // command fails with the clipboard's own words.
    auto refused = call("copy_files", {{"ids", {a}}}).text();
    EXPECT_TRUE(refused == "这里没有可用的剪贴板" || refused == "剪贴板没有及时响应") << refused;
    Clipboard clipboard;
    // The answer is the number of files copied. Of the five ids just `a` still has a plain file;
    // the others are skipped without an error as long as one file remains.
    EXPECT_EQ(call("copy_files", {{"ids", {a, removed, moved, foldered, fifoed}}}).value, 1);
    // The same id twice is copied twice, in the order given, with no duplicates dropped.
    EXPECT_EQ(call("copy_files", {{"ids", {a, a}}}).value, 2);
    ASSERT_EQ(clipboard.kept->writes.size(), 2u);
    EXPECT_EQ(*clipboard.kept->writes[0].files, std::vector<std::string>{kept.string()});
    EXPECT_EQ(*clipboard.kept->writes[1].files, (std::vector<std::string>{kept.string(), kept.string()}));
}

TEST(DesktopTracksE2E, TracksSoundAndCapabilities) {
    auto dir = folder("m");
    auto tools = folder("tools");
    auto log = tools / "runs.log";
    StandIn stand_in(tools, recording(log));
    std::atomic<std::int64_t> steady_ms{0};
    // The clocks are the wall clock, left at its default here, then the steady clock that times
    // the capability check, and the limit for a site probe. The steady one reads a variable on
    // this stack, so the clocks are put back at the end. It is atomic because commands read it
    // from other threads.
    klipso_desktop::library_cmds::set_track_clocks(
        {{}, [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load())); }, 90s});
    {
        // The stored capability check is shared by the whole program. Clearing it makes the count
        // of runs below independent of the tests before.
        std::lock_guard guard(klipso_desktop::library_cmds::CAPS.lock);
        klipso_desktop::library_cmds::CAPS.at.reset();
    }
    auto sound = item_of(place(dir, "s.m4a", "-f lavfi -i sine=d=2 -c:a aac"));
    auto silent = item_of(place(dir, "silent.mp4", "-f lavfi -i testsrc=s=160x120:r=5:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"));
    auto gone_file = place(dir, "gone.mp4", SHORT);
    auto gone = item_of(gone_file);
    fs::remove(gone_file);
    // The question whether ffmpeg can burn subtitles is a run with `-filters`, so counting that
    // argument counts the checks.
    auto filter_runs = [&] {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == "-filters";
        return n;
    };
    struct Case {
        std::int64_t id;
        bool audio;
    };
    // An item whose file is gone still gets an answer, with no sound, instead of an error. None of
    // the three has a web page, so their track lists are empty without a probe.
    for (auto c : {Case{sound, true}, Case{silent, false}, Case{gone, false}}) {
        auto got = call("subtitle_tracks", {{"id", c.id}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(got.value["tracks"], json::Value::array());
        EXPECT_TRUE(got.value["err"].is_null());
        EXPECT_EQ(got.value["hasAudio"], c.audio) << c.id;
        EXPECT_EQ(got.value["canBurn"], true);
        EXPECT_TRUE(desk().core.library().cache_get(c.id, "subtitle_tracks").has_value()) << "cached";
    }
    EXPECT_EQ(filter_runs(), 1u);
    steady_ms = 59'000;
    (void)call("subtitle_tracks", {{"id", sound}});
    EXPECT_EQ(filter_runs(), 1u) << "59 s later: the stored check";
    // The check is kept for less than 60 s: at 59,000 ms the stored one answers, at exactly 60,000
    // ms it is made again.
    steady_ms = 60'000;
    (void)call("subtitle_tracks", {{"id", sound}});
    EXPECT_EQ(filter_runs(), 2u) << "60 s later: checked again";

    // A cache value that is no JSON is replaced.
    desk().core.library().cache_set(sound, "subtitle_tracks", "{oops");
    EXPECT_EQ(call("subtitle_tracks", {{"id", sound}}).value["tracks"], json::Value::array());
    EXPECT_EQ(json::parse(desk().core.library().cache_get(sound, "subtitle_tracks")->value),
              json::Value({{"tracks", json::Value::array()}, {"err", nullptr}}));
    klipso_desktop::library_cmds::set_track_clocks({});
}

}  // namespace task_cmds_test

namespace task_cmds_test {

TEST(DesktopTracksE2E, CapabilitiesFollowTheTools) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    auto reset = [] {
        std::lock_guard guard(klipso_desktop::library_cmds::CAPS.lock);
        klipso_desktop::library_cmds::CAPS.at.reset();
    };
    reset();
    {
        Recogniser recogniser(folder("py"));
        // An answer to `-filters` that lists nothing stands for an ffmpeg built without the
        // subtitle filter; the other runs go to the real one.
        StandIn stand_in(folder("tools"), "case \"$*\" in *-filters*) exit 0;; esac\nexec ffmpeg \"$@\"\n");
        auto got = call("subtitle_tracks", {{"id", id}});
        EXPECT_EQ(got.value["whisper"], true) << got.text();
        EXPECT_EQ(got.value["canBurn"], false);
    }
    reset();
    (void)desk().core.patch_settings({{"pythonPath", "/nonexistent/python3"}});
    auto got = call("subtitle_tracks", {{"id", id}});
    EXPECT_EQ(got.value["whisper"], false);
    EXPECT_EQ(got.value["canBurn"], true);
    (void)desk().core.patch_settings({{"pythonPath", ""}});
}

}  // namespace task_cmds_test

namespace task_cmds_test {

// ---- subtitles from the site, translated and bilingual; burning's failures ----

// The loopback page with "en" and "de" tracks (Debian's yt-dlp reads it) and the chat stand-in
// that translates each line, for one test.
struct SitePage {
    testing_support::TempDir root;
    // The server is given the folder's path, so `root` is declared first: it is made before the
    // server and removed after it.
    testing_support::TestServer server{root.path()};
    SitePage() {
        (void)desk().core.patch_settings({{"llmBaseUrl", server.url("/llm/translate")}, {"llmModel", "m"}});
    }
    ~SitePage() { (void)desk().core.patch_settings({{"llmBaseUrl", ""}, {"llmModel", ""}}); }
    // `kind` picks one of the pages the server offers below /subs/. The ordinary one is "ok".
    [[nodiscard]] std::string page(const std::string& kind = "ok") const { return server.url("/subs/" + kind + "/page.html"); }
};

// A library video named talk.mp4 in a folder of its own, with `page` as its web page.
std::pair<std::int64_t, fs::path> talk_with_page(const std::string& name, const std::string& page) {
    auto dir = folder(name);
    auto file = place(dir, "talk.mp4", SHORT);
    // The item is added to the library by hand and not imported from the file, since a plain
    // import has no place for the web page it came from.
    library::NewAsset a;
    a.kind = "video";
    a.title = "talk";
    a.path = file;
    a.page_url = page;
    a.format = "mp4";
    return {desk().core.library().add(a), dir};
}

TEST(DesktopSubtitleE2E, SiteLinesTranslatedAndBilingual) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    SitePage site;
    struct Case {
        std::string name;
        json::Value opts;
        std::string file, source;
    };
    // The file name tells which lines are in it: "en" for the site's own, "zh" for the
    // translation, "zh-en" for both. Asking for two languages without naming a translation changes
    // nothing, so the last case is named like the first.
    const std::vector<Case> cases = {
        {"plain", {{"language", "en"}}, "talk.en.srt", "platform"},
        {"translated", {{"language", "en"}, {"translate_to", "zh"}}, "talk.zh.srt", "platform"},
        {"bilingual", {{"language", "en"}, {"translate_to", "zh"}, {"bilingual", true}}, "talk.zh-en.srt", "platform"},
        {"bilingual alone", {{"language", "en"}, {"bilingual", true}}, "talk.en.srt", "platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder and item, so the expected names are free and no lines
        // stored for one case can serve the next.
        auto [id, dir] = talk_with_page(c.name, site.page());
        Events events;
        auto got = call("task_subtitle", {{"id", id}, {"opts", c.opts}, {"burn", false}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(got.value["path"], (dir / c.file).string());
        EXPECT_EQ(got.value["source"], c.source);
        const auto content = testing_support::read_text(dir / c.file);
        const bool translated = c.opts.contains("translate_to");
        EXPECT_EQ(content.find("<T> ") != std::string::npos, translated) << content;
        if (translated) {
            // The count is the translated lines', and the transcript is the translation.
            EXPECT_EQ(got.value["cues"].get<std::size_t>(), desk().core.library().cues(id, "zh").second.size());
            EXPECT_TRUE(desk().core.library().transcript(id).starts_with("<T> ")) << desk().core.library().transcript(id);
        }
        EXPECT_EQ(events.count_once_seen("library"), 1u);
    }
}

TEST(DesktopSubtitleE2E, BurningWithoutLinesOrWithoutTheFilter) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "talk.mp4", SHORT));
    {
        // Recognition that hears nothing: the (empty) subtitle file stays, nothing is burnt.
        testing_support::put_model(desk().core.paths().root / "models", "small");
        (void)desk().core.patch_settings(
            {{"pythonPath", testing_support::fake_python(folder("py"), "{\"type\":\"done\",\"language\":\"en\"}\n").string()}});
        auto got = call("task_subtitle", {{"id", id}, {"opts", json::Value::object()}, {"burn", true}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text(), "没有字幕内容，没法嵌进画面");
        EXPECT_TRUE(fs::exists(dir / "talk.en.srt"));
        (void)desk().core.patch_settings({{"pythonPath", ""}});
    }
    Recogniser recogniser(folder("py2"));
    {
        // A sound file has no picture to burn into: it fails before any line is made or filed.
        auto sound_dir = folder("s");
        auto sound = item_of(place(sound_dir, "talk.m4a", "-f lavfi -i sine=d=3 -c:a aac"));
        Events events;
        auto got = call("task_subtitle", {{"id", sound}, {"opts", json::Value::object()}, {"burn", true}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text(), "这个文件没有画面，没法把字幕嵌进画面");
        EXPECT_EQ(events.tasks().back()["st"], "err");
        EXPECT_EQ(names(sound_dir), std::set<std::string>{"talk.m4a"});
        EXPECT_EQ(events.count("library"), 0u);
        EXPECT_EQ(desk().core.library().transcript(sound), "");
    }
    {
        // The empty answer to `-filters` makes ffmpeg look as if it had no subtitle filter, and
        // the command says so in plain words instead of passing on an error from the encode.
        StandIn stand_in(folder("tools"), "case \"$*\" in *-filters*) exit 0;; esac\nexec ffmpeg \"$@\"\n");
        auto got = call("task_subtitle", {{"id", id}, {"opts", json::Value::object()}, {"burn", true}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text(), "当前的 ffmpeg 不支持把字幕嵌进画面（缺少 libass），换一个完整版的 ffmpeg 后再试");
    }
    // A text file beside the video, and the video burnt all the same.
    auto got = call("task_subtitle", {{"id", id}, {"opts", {{"format", "txt"}}}, {"burn", true}});
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(fs::path(got.value["path"].get<std::string>()).extension(), ".txt");
    EXPECT_EQ(fs::path(got.value["path"].get<std::string>()).parent_path(), dir);
    EXPECT_TRUE(fs::exists(got.value["burned"].get<std::string>()));
}

TEST(DesktopSubtitleE2E, CancelledWhileBurning) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "Long.mp4", LONG));
    Recogniser recogniser(folder("py"));
    Events events;
    auto pending = call_async("task_subtitle", {{"id", id}, {"opts", json::Value::object()}, {"burn", true}});
    // Past recognition: the burn has started.
    auto task = events.first_task([&](const json::Value& t) { return t["assetId"] == id && t["pct"].get<double>() > 60.5; });
    ASSERT_TRUE(eventually([&] { return !our_ffmpegs().empty(); }));
    EXPECT_EQ(call("task_cancel", {{"id", task["id"]}}).value, true);
    auto got = wait(pending);
    EXPECT_FALSE(got.ok) << "the burn ended before the cancel reached it";
    EXPECT_EQ(got.text(), "CANCELLED");
    EXPECT_EQ(desk().core.tasks().task(task["id"].get<std::uint64_t>())->st, "cancel");
    EXPECT_TRUE(eventually([&] { return our_ffmpegs().empty(); })) << "ffmpeg left running";
    // The subtitle file stays; no burnt video and no burn scratch.
    EXPECT_TRUE(eventually([&] { return names(dir) == std::set<std::string>{"Long.mp4", "Long.en.srt"}; }))
        << testing::PrintToString(names(dir));
    // The scratch goes when the cancelled run is reaped, which may trail the answer.
    auto scratch = [] {
        std::vector<fs::path> left;
        for (auto& e : fs::directory_iterator(desk().core.paths().work))
            if (e.path().filename().string().starts_with("burn-")) left.push_back(e.path());
        return left;
    };
    // Ten seconds in place of the usual minute: the process is known to be gone by now, and just
    // its tidying up is still awaited.
    EXPECT_TRUE(eventually([&] { return scratch().empty(); }, 10s)) << testing::PrintToString(scratch());
}

// ---- which links the track probe reads ----

// A yt-dlp that notes each run in `log`, then runs `then` (the system's yt-dlp by default).
struct YtdlpStandIn {
    fs::path log;
    YtdlpStandIn(const fs::path& dir, const std::string& then = "exec /usr/bin/yt-dlp \"$@\"\n") : log(dir / "runs.log") {
        // Version questions (the tool box's own, and the start-up probe's, which comes after the
        // engine's fixed options and may reach this stand-in on a slow start) are answered at once
        // and not counted.
        auto exe = write_script(dir / "yt-dlp", "for a in \"$@\"; do [ \"$a\" = --version ] && { echo 2023.07.06; exit 0; }; done\n"
                                                "echo run >> '" + log.string() + "'\n" + then);
        (void)desk().core.patch_settings({{"ytdlpPath", exe.string()}});
    }
    ~YtdlpStandIn() { (void)desk().core.patch_settings({{"ytdlpPath", ""}}); }
    // One line in the log is one run. Before the first run there is no file, and the count is 0.
    [[nodiscard]] std::size_t runs() const {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

TEST(DesktopTracksE2E, OnlyWebPagesAreProbed) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    SitePage site;
    YtdlpStandIn ytdlp(folder("tools"));
    // The cache stamps its entries with the real clock: the test's clock starts there.
    std::atomic<std::int64_t> now_ms{util::now_ms()};
    klipso_desktop::library_cmds::set_track_clocks({[&] { return now_ms.load(); }, {}, 90s});
    int n = 0;
    // No link at all, a scheme that merely begins like http, a local file, text that looks like a
    // yt-dlp option, and ftp. None of them may start the program. The answer is an empty list
    // without an error, and it is cached like any other.
    for (std::string link : {"", "httpx://127.0.0.1/page", "file:///etc/passwd", "--exec=touch /tmp/x", "ftp://127.0.0.1/x"}) {
        auto [id, dir] = talk_with_page("no-web-" + std::to_string(++n), link);
        auto got = call("subtitle_tracks", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(got.value["tracks"], json::Value::array()) << link;
        EXPECT_TRUE(got.value["err"].is_null()) << link;
        EXPECT_TRUE(desk().core.library().cache_get(id, "subtitle_tracks").has_value()) << link;
    }
    EXPECT_EQ(ytdlp.runs(), 0u);

    // A web page: probed once, answered from the cache within the week, probed again on refresh
    // and after the week.
    auto [id, dir] = talk_with_page("web", site.page());
    auto codes = [&](const json::Value& v) {
        std::set<std::string> out;
        for (const auto& t : v["tracks"]) out.insert(t["code"].get<std::string>());
        return out;
    };
    auto got = call("subtitle_tracks", {{"id", id}});
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(codes(got.value), (std::set<std::string>{"de", "en"})) << got.text();
    EXPECT_EQ(ytdlp.runs(), 1u);
    // Six days later the entry still answers. The refresh then probes again and stamps a new
    // entry, and seven days after that one it has run out, so the runs go 1, 1, 2, 3.
    now_ms += 6 * 86'400'000LL;
    EXPECT_EQ(codes(call("subtitle_tracks", {{"id", id}}).value), (std::set<std::string>{"de", "en"}));
    EXPECT_EQ(ytdlp.runs(), 1u);
    (void)call("subtitle_tracks", {{"id", id}, {"refresh", true}});
    EXPECT_EQ(ytdlp.runs(), 2u);
    now_ms += 7 * 86'400'000LL;
    (void)call("subtitle_tracks", {{"id", id}});
    EXPECT_EQ(ytdlp.runs(), 3u);
    klipso_desktop::library_cmds::set_track_clocks({});
}

TEST(DesktopTracksE2E, FailedProbesAreKeptForAnHour) {
    auto tools = folder("tools");
    std::atomic<std::int64_t> now_ms{util::now_ms()};
    klipso_desktop::library_cmds::set_track_clocks({[&] { return now_ms.load(); }, {}, 1s});
    {
        YtdlpStandIn slow(tools, "sleep 30\n");
        auto [id, dir] = talk_with_page("slow", "http://127.0.0.1:9/page");
        auto got = call("subtitle_tracks", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_EQ(got.value["err"], "读取网站信息超时了");
        EXPECT_EQ(got.value["tracks"], json::Value::array());
        EXPECT_EQ(slow.runs(), 1u);
        // A failure is kept too, but for less long than a good answer: after 59 minutes it is
        // still given, and two more minutes bring it to 61, past the hour.
        now_ms += 59 * 60'000LL;
        EXPECT_EQ(call("subtitle_tracks", {{"id", id}}).value["err"], "读取网站信息超时了");
        EXPECT_EQ(slow.runs(), 1u) << "answered from the cache";
        now_ms += 2 * 60'000LL;
        (void)call("subtitle_tracks", {{"id", id}});
        EXPECT_EQ(slow.runs(), 2u) << "probed again after the hour";
    }
    // Output no reader should take whole: 50 MB, or JSON nested 100,000 deep.
    klipso_desktop::library_cmds::set_track_clocks({[&] { return now_ms.load(); }, {}, 60s});
    int n = 0;
    for (std::string script : {"head -c 52428800 /dev/zero | tr '\\0' 'x'\n",
                               "python3 -c \"print('[' * 100000 + ']' * 100000)\"\n"}) {
        SCOPED_TRACE(script);
        ++n;
        fs::remove(tools / "runs.log");
        YtdlpStandIn odd(tools, script);
        auto [id, dir] = talk_with_page("odd-" + std::to_string(n), "http://127.0.0.1:9/page");
        auto got = call("subtitle_tracks", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text();
        EXPECT_TRUE(got.value["err"].is_string()) << got.text();
        EXPECT_EQ(got.value["tracks"], json::Value::array());
    }
    klipso_desktop::library_cmds::set_track_clocks({});
}

// ---- the share bundle's progress ----

TEST(DesktopShareE2E, ProgressWithAndWithoutRecognition) {
    auto dir = folder("m");
    auto id = item_of(place(dir, "v.mp4", SHORT));
    Clipboard clipboard;
    // The first stage (2) starts with the task and passes the throttle only on a slow start.
    auto steps = [&](Events& events) {
        std::vector<double> out;
        for (auto& r : events.tasks()) {
            const double pct = r["pct"].get<double>();
            // Repeated values are folded into one, so the list shows where the bar stood and not
            // how often it was reported.
            if ((out.empty() || out.back() != pct) && pct != 2) out.push_back(pct);
        }
        return out;
    };
    // Each stage's first value is published however soon it follows the last one.
    {
        (void)desk().core.patch_settings({{"pythonPath", "/nonexistent/python3"}});
        Events events;
        auto got = call("library_share", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text();
        // Without recognition the bar goes from 45 straight to 80; the stretch between belongs to
        // the recogniser.
        EXPECT_EQ(steps(events), (std::vector<double>{0, 45, 80, 100}));
    }
    // A recogniser that takes its time over three lines: the bar moves from 45 towards 75.
    testing_support::put_model(desk().core.paths().root / "models", "small");
    // The pause of 0.4 s after each line is longer than the 150 ms throttle, so the lines'
    // progress is published and not swallowed.
    std::string lines;
    for (int s : {0, 1, 2})
        lines += "echo '{\"type\":\"segment\",\"start\":" + std::to_string(s) + ",\"end\":" + std::to_string(s + 1) +
                 ",\"text\":\"line\"}'; sleep 0.4\n";
    auto python = write_script(folder("py") / "python3", lines + "echo '{\"type\":\"done\",\"language\":\"en\"}'\n");
    (void)desk().core.patch_settings({{"pythonPath", python.string()}});
    Events events;
    auto got = call("library_share", {{"id", id}});
    (void)desk().core.patch_settings({{"pythonPath", ""}});
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(got.value["transcript"], "faster-whisper");
    auto seen = steps(events);
    // The four fixed values 0, 45, 80 and 100 and at least one from the recogniser. Without it the
    // range check at the end would run over nothing and pass.
    ASSERT_GE(seen.size(), 5u) << testing::PrintToString(seen);
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 2), (std::vector<double>{0, 45}));
    EXPECT_EQ(std::vector<double>(seen.end() - 2, seen.end()), (std::vector<double>{80, 100}));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
    EXPECT_TRUE(std::all_of(seen.begin() + 2, seen.end() - 2, [](double p) { return p > 45 && p <= 75; }))
        << testing::PrintToString(seen);
}

}  // namespace task_cmds_test

namespace task_cmds_test {

// ---- the speech install from nothing, with Debian's Python and the stand-in packages ----

TEST(DesktopInstallWhisperSlow, FromNothingThenFailingAndCancelledDownloads) {
    const auto models = desk().core.paths().root / "models";
    testing_support::ScopedEnv links("PIP_FIND_LINKS", testing_support::stub_wheels("all").c_str());
    testing_support::ScopedEnv no_index("PIP_NO_INDEX", "1");
    testing_support::ScopedEnv no_config("PIP_CONFIG_FILE", "/dev/null");
    testing_support::ScopedEnv no_site("PYTHONPATH", nullptr);
    (void)desk().core.patch_settings({{"pythonPath", ""}, {"whisperModel", "small"}});
    auto plan = [&](const std::string& text) { testing_support::write_text(models / "plan.json", text); };

    plan(R"({"bars":[{"total":150000000,"steps":3}]})");
    // Building the environment takes minutes on a loaded machine.
    auto first = call_async("install_whisper", {{"model", "base"}});
    auto got = wait(first, 840s);
    ASSERT_TRUE(got.ok) << got.text();
    const auto python = desk().core.venv_python();
    // The environment was built by this call, so its Python is named in the answer and also stored
    // as the setting.
    EXPECT_EQ(got.value, json::Value({{"python", python.string()}, {"model", "base"}}));
    EXPECT_EQ(desk().core.settings().python_path, python.string());
    EXPECT_EQ(desk().core.settings().whisper_model, "base");

    // Ready now: a failing model download answers the network text and leaves the setting.
    plan(R"({"download_error":"Timed Out"})");
    got = call("install_whisper", {{"model", "tiny"}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text(), "下载识别模型失败：连不上模型网站（huggingface.co），过一会儿再试；第一次识别时也会自己再下载");
    // The setting changes after a download that worked, so a failed one leaves the model that is
    // known to be there.
    EXPECT_EQ(desk().core.settings().whisper_model, "base");

    // Cancelled during the download: the script's processes end, the environment stays.
    plan(R"({"bars":[{"total":150000000,"steps":200}],"step_sleep":0.2})");
    Events events;
    auto pending = call_async("install_whisper", {{"model", "tiny"}});
    auto task = events.first_task([](const json::Value& t) {
        return t.contains("note") && t["note"].get<std::string>().starts_with("下载模型 · ");
    });
    // The download script's process tree, whatever its programs are named: the first progress
    // comes before the script starts, so a loaded machine may not show it yet.
    std::vector<int> running;
    // The condition also keeps the list it found, so `running` holds the processes that were alive
    // before the cancel.
    ASSERT_TRUE(eventually([&] { return !(running = our_processes("")).empty(); }));
    EXPECT_EQ(call("task_cancel", {{"id", task["id"]}}).value, true);
    got = wait(pending);
    EXPECT_EQ(got.text(), "CANCELLED");
    // Looks for those same process ids and not for any child at all, so an unrelated child started
    // meanwhile doesn't hold the test up.
    auto alive = [&] {
        const auto now = our_processes("");
        return std::any_of(running.begin(), running.end(), [&](int pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
    };
    EXPECT_TRUE(eventually([&] { return !alive(); })) << "the script left running";
    EXPECT_TRUE(fs::exists(python));
    EXPECT_EQ(desk().core.settings().whisper_model, "base");
}

}  // namespace task_cmds_test
