// The desktop's tool commands through the command door, on a core over a data folder of the
// test program's own: the engine update check against a loopback release feed signed with a
// test key, the engine status, the tool list with real and stand-in programs, the model test
// and the filing tasks against the loopback model stand-in, and the preset trial on real media.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg_fixtures.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/store/library.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/tasks.hpp"
#include "desktop/commands/tools.hpp"
#include "desktop/desktop.hpp"
#include "desktop/door_support.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"
#include "tests/core/tools/updater_support.hpp"

namespace tool_cmds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;
using klipso_desktop::tool_cmds::held;

// ---- the program's core, opened once per test process by the desktop's own set-up ----

// Set once the core is open: the tear-down below must not open one for a process whose tests
// (another file's) never used it.
std::atomic<queue::Core*> OPENED{nullptr};

// Builds the shared core on first use. The static local makes concurrent first calls wait for one
// set-up. set_up_desktop has to run before app() is asked for its core, and OPENED is published
// last, so the tear-down sees either nothing or a finished object. The heap object is not deleted
// here, so it also stays valid while static objects are destroyed.
queue::Core& core() {
    static queue::Core* opened = [] {
        (void)door_test::set_up_desktop("klipso-tools");
        auto* made = new queue::Core(klipso_desktop::app()->core);
        OPENED = made;
        return made;
    }();
    return *opened;
}

// Runs after the last test. The root path is copied before the shutdown, and the shutdown comes
// before the removal so that the core is no longer working in the folder being deleted.
struct Tidy : ::testing::Environment {
    void TearDown() override {
        auto* opened = OPENED.load();
        if (!opened) return;
        auto home = opened->paths().root;
        opened->shutdown();
        std::error_code ec;
        // The error_code form reports a failed removal instead of throwing out of the tear-down.
        fs::remove_all(home, ec);
    }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it itself.
[[maybe_unused]] auto* const TIDY = ::testing::AddGlobalTestEnvironment(new Tidy);

// The core is shared by the tests of the process, so a value patched here stays in force until
// another patch changes it. Tests that point a setting at a temporary program therefore have to
// mind what they leave behind.
void settings(const json::Value& patch) { (void)core().patch_settings(patch); }

// ---- calls through the door ----

using door_test::Answer;
using door_test::call;


// Keeps the order in which the object yields its keys. Comparing the result with a list therefore
// checks the order of the fields as well as their presence.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Polls `done` for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at after a failed check, so `done` runs at least once even with a
        // zero limit. A slow `done` can carry the wait past the limit by the length of one call.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A task's record once it has ended.
tasks::TaskStatus ended(std::uint64_t id) {
    std::optional<tasks::TaskStatus> seen;
    // EXPECT is used because an ASSERT cannot return from a function that has a result. A task
    // with no record yet counts as still running.
    EXPECT_TRUE(eventually([&] {
        seen = core().tasks().task(id);
        return seen && seen->st != "run";
    })) << "task " << id << " did not end";
    // On a timeout with no record the caller gets a default one, so its own comparisons fail
    // without an empty optional being read.
    return seen.value_or(tasks::TaskStatus{});
}

// PATH holding only the named programs of the system (and sh, which stand-in scripts need).
class OnlyPath {
public:
    // The programs are looked up while the old PATH still holds, and PATH is replaced after the
    // links are made. This is why env_ is an optional filled in the body. A name that is not
    // installed is left out silently, so tests check for it themselves.
    explicit OnlyPath(const std::vector<std::string>& names) {
        for (const auto& name : names)
            if (auto found = tools::which(name)) fs::create_symlink(*found, dir_.path() / name);
        env_.emplace("PATH", dir_.path().c_str());
    }

private:
    // Members go in reverse order: the PATH override ends first, then the folder it pointed at is
    // deleted.
    TempDir dir_;
    std::optional<ScopedEnv> env_;
};

// A script (mode 0755) with the given body after its "#!/bin/sh" line.
fs::path script(const fs::path& path, const std::string& body) {
    updater_test::program(path, "#!/bin/sh\n" + body);
    return path;
}

// Every "settings" event of the core from the moment this was made.
class SettingsEvents {
public:
    // Subscribes before the reader thread starts, so an event sent right after construction waits
    // in the receiver and is not lost.
    SettingsEvents() : receiver_(core().subscribe()) {
        reader_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // The 50 ms bound brings the loop back to its stop check when no events arrive.
                auto item = receiver_.recv(stop, 50ms);
                if (!item) continue;
                // Items of another kind and empty event references are passed over before the
                // event is turned into JSON and its type compared.
                if (auto* event = std::get_if<queue::EventRef>(&*item); event && *event)
                    if (model::to_json(**event)["type"] == "settings") ++count_;
            }
        });
    }
    ~SettingsEvents() { reader_.request_stop(); }
    // The count once the events sent so far have had time to arrive.
    int settled() {
        // Waits the full time and does not return at the first event, because a test expecting
        // exactly one must also notice a second.
        std::this_thread::sleep_for(300ms);
        return count_.load();
    }

private:
    queue::Receiver receiver_;
    std::atomic<int> count_{0};
    // Declared last so that it is destroyed first: the jthread joins while the receiver and the
    // counter it uses still exist.
    std::jthread reader_;
};

// ---- the release feed ----

class Feed {
public:
    // Serves a release feed from a temporary folder and points the desktop's update check at it
    // for the lifetime of this object. The destructor puts default options back, so two feeds must
    // not overlap.
    Feed() {
        updater_test::write(root() / "media" / "silence.wav", updater::tiny_wav());
        held().feed = options();
    }
    ~Feed() { held().feed = updater::Options{}; }

    [[nodiscard]] fs::path root() const { return dir_.path(); }
    // Writes the three files of a release: the program, its checksum list and the signature of
    // that list. The signature covers the list and not the program, so the program is vouched for
    // through its hash. Padding is added before hashing and so belongs to the signed content.
    void release(const std::string& tag, const std::string& padding = "") const {
        auto dir = root() / "yt-dlp" / "yt-dlp" / "releases" / "download" / tag;
        updater_test::write(dir / "yt-dlp_linux", updater_test::engine_script(tag) + padding);
        // sha256sum prints 64 hex digits and then the path it was given. The digits are kept and
        // the line is rebuilt with the bare file name in place of the temporary path.
        auto sums = testing_support::run({"sha256sum", (dir / "yt-dlp_linux").string()}).out.substr(0, 64) +
                    " *yt-dlp_linux\n";
        updater_test::write(dir / "SHA2-256SUMS", sums);
        updater_test::write(dir / "SHA2-256SUMS.sig", key_.sign(sums, key_.primary()));
    }
    // The body is JSON inside a JSON string: the inner dump is the text the API would answer, the
    // outer one tells the test server which status and text to send.
    void latest(const std::string& tag, int status = 200) const {
        updater_test::write(root() / "api.json",
                            json::dump({{"status", status}, {"body", json::dump({{"tag_name", tag}})}}));
    }
    // The tag shown by the release page, which the check falls back to when the API refuses.
    void page(const std::string& tag) const { updater_test::write(root() / "page.json", json::dump({{"tag", tag}})); }
    [[nodiscard]] updater::Options options() const { return updater_test::loopback_feed(server_.url(""), key_); }

private:
    // The server's initialiser uses this folder, so the folder has to be declared before it. It
    // also outlives the server on destruction.
    TempDir dir_;
    testing_support::TestServer server_{dir_.path()};
    // Mutable so that the const `release` and `options` can use the key.
    mutable updater_test::TestKey key_;
};

// Loads the state from the data folder on each call, so values taken before and after a check are
// independent snapshots.
updater::State engine_state() { return updater::load(core().paths().root); }

const std::vector<std::string> REPORT_KEYS = {"result", "message", "current", "latest", "active", "steps"};

// ---- engine_update ----

TEST(ToolCmdsE2E, EngineUpdateOutcomes) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    // Keeps the requests to the loopback feed from going through a proxy.
    settings({{"proxyMode", "none"}});
    Feed feed;
    // The cases form one chain and their order matters: each starts from the engine the one before
    // it left. The installed tag goes from none to 2099.01.01, 2099.02.01, the same again by
    // force, back to 2099.01.15 by force, then 2099.03.01, where it stays for the last three.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool force;
        std::string result, message;
        std::optional<std::string> first_step;
        bool logged;  // the outcome adds a log line
    };
    // Lives outside the table because the first case narrows PATH and the second restores it. The
    // narrowed PATH has to last through the call between the two.
    std::optional<OnlyPath> no_engine;
    const std::vector<Case> cases = {
        {"no engine found: installed without comparing",
         [&] {
             feed.latest("2099.01.01");
             feed.release("2099.01.01");
             no_engine.emplace(std::vector<std::string>{"ffmpeg", "ffprobe", "aria2c", "sh"});
         },
         false, "updated", "下载引擎已重新安装 2099.01.01", "现在用的版本：没有找到", true},
        {"a newer tag on the bad list is installed",
         [&] {
             no_engine.reset();
             // Puts the tag on the bad list before it is offered, so the expected update shows
             // that the list does not hold back this install.
             updater::update_state(core().paths().root, [](updater::State& s) { s.bad.push_back("2099.02.01"); });
             feed.latest("2099.02.01");
             feed.release("2099.02.01");
         },
         false, "updated", "下载引擎已从 2099.01.01 更新到 2099.02.01", "现在用的版本：2099.01.01", true},
        {"force with the installed tag", [] {}, true, "updated", "下载引擎已重新安装 2099.02.01", std::nullopt, true},
        {"force with an older tag",
         [&] {
             // 2099.01.15 is older than the installed 2099.02.01; with force the check goes down
             // to it.
             feed.latest("2099.01.15");
             feed.release("2099.01.15");
         },
         true, "updated", "下载引擎已从 2099.02.01 更新到 2099.01.15", std::nullopt, true},
        {"the API answering 403 leaves it to the release page",
         [&] {
             // The API's tag is a dummy, since its 403 answer sends the check to the page's tag.
             // The next case deletes the page while the API still refuses, which leaves no source
             // for a tag and makes the check fail.
             feed.latest("x", 403);
             feed.page("2099.03.01");
             feed.release("2099.03.01");
         },
         false, "updated", "下载引擎已从 2099.01.15 更新到 2099.03.01", std::nullopt, true},
        {"a failed check", [&] { fs::remove(feed.root() / "page.json"); }, false, "failed", "", std::nullopt, true},
        {"latest clears the error and logs nothing", [&] { feed.latest("2099.03.01"); }, false, "latest",
         "已经是最新版（2099.03.01）", std::nullopt, false},
        {"a chosen program is left alone", [] { settings({{"ytdlpPath", "/usr/bin/yt-dlp"}}); }, false, "skipped",
         "设置里指定了 yt-dlp 的路径，不自动更新", std::nullopt, false},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Taken after `arrange`, because an arrangement may itself change the state, as the
        // bad-list case does.
        const auto before = engine_state();
        const auto asked = util::now_ms();
        auto answer = call("engine_update", c.force ? json::Value{{"force", true}} : json::Value::object());
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text();
        const auto& report = answer.value;
        EXPECT_EQ(keys_of(report), REPORT_KEYS) << c.name;
        EXPECT_EQ(report["result"], c.result) << c.name << ": " << report;
        // An empty message in the table means the text is not fixed. The checks of the stored
        // result below still tie whatever was reported to what was recorded.
        if (!c.message.empty()) {
            EXPECT_EQ(report["message"], c.message) << c.name;
        }
        if (c.first_step) {
            ASSERT_FALSE(report["steps"].empty()) << c.name;
            EXPECT_EQ(report["steps"][0], *c.first_step) << c.name;
        }
        const auto after = engine_state();
        // The time is recorded for every outcome in the table, the skipped one included. A missing
        // time reads as 0 and fails.
        EXPECT_GE(after.last_check.value_or(0), asked) << c.name;
        EXPECT_EQ(after.last_result, report["message"].get<std::string>()) << c.name;
        // A failure stores its message as the last error, and each other outcome must leave that
        // field empty. The "latest" case comes straight after the failure and so shows the error
        // being cleared.
        if (c.result == "failed") EXPECT_EQ(after.last_error, report["message"].get<std::string>()) << c.name;
        else EXPECT_TRUE(after.last_error.value_or("").empty()) << c.name;
        EXPECT_EQ(after.log.size(), before.log.size() + (c.logged ? 1 : 0)) << c.name;
        if (c.result == "updated") {
            EXPECT_EQ(report["active"], after.active.value_or("")) << c.name;
        }
    }
}

// While one check waits on a stalled download, a second answers at once and records nothing,
// and the status shows the check running.
TEST(ToolCmdsE2E, OneCheckAtATime) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    settings({{"proxyMode", "none"}});
    Feed feed;
    feed.latest("2099.01.01");
    // The padding is one "#" line of 8194 characters, newline included. It makes the download
    // larger while remaining a comment in the script.
    feed.release("2099.01.01", "#" + std::string(8192, 'x') + "\n");
    auto stalled = feed.options();
    // The download address alone is diverted: the lookup of the latest tag still answers normally,
    // and the check gets stuck once it fetches the release. The idle limit then ends it, which is
    // the "failed" result expected below.
    stalled.download_base += "/stall";
    stalled.idle_limit = 4s;
    held().feed = stalled;

    auto first = door_test::call_async("engine_update");
    // The second call must come while the first is under way. Waiting for the reported flag
    // ensures this, where a fixed sleep would only make it likely.
    ASSERT_TRUE(eventually([] { return call("engine_status").value["checking"] == true; }, 30s));
    const auto state = updater::state_file(core().paths().root);
    // The state file may not exist yet. The marker text keeps "no file" distinct from an empty
    // file in the comparison after the second call.
    const auto before = fs::exists(state) ? updater_test::read(state) : std::string("(none)");
    const auto started = std::chrono::steady_clock::now();
    // Force overrides the comparison of versions, but does not get past a check that is already
    // running.
    auto second = call("engine_update", {{"force", true}});
    // The bound is shorter than the 4 s idle limit, so an answer that sat through a full stall
    // would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(keys_of(second.value), REPORT_KEYS);
    EXPECT_EQ(second.value["result"], "skipped");
    EXPECT_EQ(second.value["message"], "正在检查更新，稍等");
    EXPECT_EQ(second.value["current"], nullptr);
    EXPECT_EQ(second.value["latest"], nullptr);
    EXPECT_EQ(second.value["steps"], json::Value::array());
    EXPECT_EQ(fs::exists(state) ? updater_test::read(state) : std::string("(none)"), before);

    // The first check has to end before the feed is changed, otherwise the calls below would meet
    // the running check and not the lock file.
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(first.get().value["result"], "failed");
    EXPECT_EQ(call("engine_status").value["checking"], false);

    // The command-line program checking on the same data folder holds the lock file: the
    // desktop's check waits for nothing and records nothing either.
    held().feed = feed.options();
    auto other = updater::detail::lock_engine(core().paths().root, ".check.lock", false);
    ASSERT_TRUE(other);
    // No fallback for a missing file is needed here, because the failed check above has recorded
    // its outcome.
    const auto recorded = updater_test::read(state);
    auto elsewhere = call("engine_update");
    EXPECT_EQ(elsewhere.value["result"], "skipped");
    EXPECT_EQ(elsewhere.value["message"], "正在检查更新，稍等");
    EXPECT_EQ(updater_test::read(state), recorded);
    // Once the lock is let go, the same call on the same feed updates, which shows that the lock
    // was what held the previous one back.
    other.reset();
    EXPECT_EQ(call("engine_update").value["result"], "updated");
}

// ---- engine_status ----

TEST(ToolCmdsTest, EngineStatus) {
    // Adds 25 entries with the times 1 to 25. The status is expected to return the newest ten,
    // newest first.
    updater::update_state(core().paths().root, [](updater::State& s) {
        for (int i = 1; i <= 25; ++i) s.log.emplace_back(i, "line " + std::to_string(i));
    });
    const std::vector<std::string> keys = {"version", "source",     "path",      "bundled", "autoUpdate",
                                           "checking", "active",    "previous",  "latest",  "lastCheck",
                                           "lastResult", "lastError", "bad",     "log",     "jsRuntime"};
    {
        // No engine and no JavaScript runtime can be found on this PATH. Version, path and runtime
        // must be null, while the source still reads "system".
        OnlyPath bare({"sh"});
        auto status = call("engine_status");
        ASSERT_TRUE(status.ok) << status.text();
        EXPECT_EQ(keys_of(status.value), keys);
        EXPECT_EQ(status.value["version"], nullptr);
        EXPECT_EQ(status.value["path"], nullptr);
        EXPECT_EQ(status.value["source"], "system");
        EXPECT_EQ(status.value["checking"], false);
        EXPECT_EQ(status.value["jsRuntime"], nullptr);
        const auto& log = status.value["log"];
        ASSERT_EQ(log.size(), 10u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(log[i], json::Value::array({25 - i, "line " + std::to_string(25 - i)}));
    }
    // Checked after the block above, when the full PATH is back. A skip here leaves the checks
    // already made in force.
    if (!tools::which("node")) GTEST_SKIP() << "node is not installed";
    // yt-dlp is a Python program, so python3 is linked along with it.
    OnlyPath with_node({"node", "yt-dlp", "python3"});
    auto status = call("engine_status");
    EXPECT_EQ(status.value["jsRuntime"]["kind"], "node");
    EXPECT_EQ(status.value["jsRuntime"]["source"], "system");
    if (fs::exists("/usr/bin/yt-dlp")) {
        EXPECT_TRUE(status.value["version"].is_string());
    }
}

// ---- deps_status ----

json::Value row_of(const json::Value& rows, std::string_view key) {
    for (const auto& row : rows)
        if (row["key"] == key) return row;
    // A missing row gives null, which equals none of the rows the tests expect.
    return nullptr;
}

TEST(ToolCmdsTest, DepsStatusRows) {
    // The folder the test later fills with models; until then the speech row must show an empty
    // list.
    const auto models = whisper_setup::models_dir(core().paths().root);
    {
        // Python missing: the speech row still lists the (absent) models.
        OnlyPath no_python({"yt-dlp", "ffmpeg", "aria2c", "sh"});
        auto rows = call("deps_status");
        ASSERT_TRUE(rows.ok) << rows.text();
        ASSERT_EQ(rows.value.size(), 5u);
        std::vector<std::string> keys;
        for (const auto& r : rows.value) keys.push_back(r["key"]);
        EXPECT_EQ(keys, (std::vector<std::string>{"ytdlp", "ffmpeg", "aria2", "deno", "whisper"}));
        // Compared as a whole, so this also checks that a tool that was not found has neither a
        // path nor a version field.
        EXPECT_EQ(rows.value[4], (json::Value{{"key", "whisper"}, {"ok", false}, {"models", json::Value::array()}}));
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(rows.value[i].contains("models"));
        // Looked up under the narrowed PATH. A program missing from the machine drops its own
        // checks and leaves the rest of the test running.
        if (tools::which("ffmpeg")) {
            EXPECT_EQ(rows.value[1]["ok"], true);
        }
        if (tools::which("yt-dlp")) {
            EXPECT_EQ(rows.value[0]["ok"], true);
            // yt-dlp's versions are dates, so they begin with the year.
            EXPECT_TRUE(rows.value[0]["version"].get<std::string>().starts_with("20"));
            EXPECT_EQ(rows.value[0]["source"], "system");
        }
        if (tools::which("aria2c")) {
            EXPECT_EQ(rows.value[2]["ok"], true);
        }
    }

    // The stand-in speech package, first without models, then with one.
    TempDir dir;
    auto python = script(dir / "python3", "PYTHONPATH='" + testing_support::stub_site().string() +
                                              "' exec /usr/bin/python3 \"$@\"\n");
    settings({{"pythonPath", python.string()}});
    auto whisper = row_of(call("deps_status").value, "whisper");
    EXPECT_EQ(whisper["ok"], true) << whisper;
    EXPECT_EQ(whisper["path"], python.string());
    EXPECT_EQ(whisper["models"], json::Value::array());
    // Added in the order small, base, while the report is expected to list base first: the order
    // of the list does not follow the order of arrival.
    testing_support::put_model(models, "small");
    testing_support::put_model(models, "base");
    EXPECT_EQ(row_of(call("deps_status").value, "whisper")["models"], json::Value::array({"base", "small"}));

    // A tool that fails its probe, and one that never answers (given up after the bound).
    auto failing = script(dir / "ffmpeg", "exit 1\n");
    // With exec the sleep takes over the shell's process. Ending the probe then ends the sleep
    // itself and leaves no child behind.
    auto hung = script(dir / "aria2c", "exec sleep 600\n");
    settings({{"ffmpegPath", failing.string()}, {"aria2Path", hung.string()}});
    // Shortens the bound on a probe so that the hung program is given up after 2 s. It is put back
    // right after the call, before the checks of the rows.
    held().probe = 2s;
    const auto started = std::chrono::steady_clock::now();
    auto rows = call("deps_status").value;
    // Loose enough for a slow machine, yet far below the 600 s that the hung script would take by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    held().probe = 60s;
    // A tool that was found but failed keeps its path in the row, without a version. This sets it
    // apart from one that was not found at all.
    EXPECT_EQ(row_of(rows, "ffmpeg"), (json::Value{{"key", "ffmpeg"}, {"ok", false}, {"path", failing.string()}}));
    EXPECT_EQ(row_of(rows, "aria2"), (json::Value{{"key", "aria2"}, {"ok", false}, {"path", hung.string()}}));
}

// Callers that come while a check runs take its report: at the window's start the warm-up and
// the first-run tour ask at once, and each program starts once. A later check asks again, but
// not the engine, whose version is known for its file.
TEST(ToolCmdsTest, DepsStatusWhileACheckRunsStartsNoProgramAgain) {
    TempDir dir;
    const auto go = dir / "go";
    auto noting = [&](const std::string& name, const std::string& first_line, bool waits) {
        // Gives up after 600 rounds of 0.05 s, about 30 s, so a test that fails before writing
        // `go` does not leave the script waiting for good.
        const std::string wait = waits ? "i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" : "";
        return script(dir / name, "echo run >> \"$0.log\"\n" + wait + "echo '" + first_line + "'\n").string();
    };
    settings({{"ytdlpPath", noting("yt-dlp", "2024.01.02", true)},
              {"ffmpegPath", noting("ffmpeg", "ffmpeg version 6", false)},
              {"aria2Path", noting("aria2c", "aria2 version 1.36", false)}});
    // The log's text serves as a count: one "run\n" per start, and an empty string while the
    // program has not been started.
    const auto runs = [&](const std::string& name) {
        return fs::exists(dir / (name + ".log")) ? testing_support::read_text(dir / (name + ".log")) : std::string();
    };
    // Declared outside the block because the threads write to them. The end of the block joins the
    // three threads, and the answers are read after that.
    Answer first, second, third;
    {
        std::jthread one([&] { first = call("deps_status"); });
        // The engine's log entry proves that the first check is under way, and the missing `go`
        // file keeps it there while the other two callers come in.
        ASSERT_TRUE(eventually([&] { return !runs("yt-dlp").empty(); }));
        std::jthread two([&] { second = call("deps_status"); });
        std::jthread three([&] { third = call("deps_status"); });
        // Gives both later callers time to reach the running check before it is let go. Were they
        // to arrive after it, they would start checks of their own and the run counts below would
        // be off.
        std::this_thread::sleep_for(500ms);
        write_text(go, "");
    }
    ASSERT_TRUE(first.ok) << first.text();
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(third.value, first.value);
    const auto ytdlp = row_of(first.value, "ytdlp");
    EXPECT_EQ(ytdlp["ok"], true);
    EXPECT_EQ(ytdlp["version"], "2024.01.02");
    EXPECT_EQ(row_of(first.value, "ffmpeg")["version"], "ffmpeg version 6");
    for (const char* name : {"yt-dlp", "ffmpeg", "aria2c"}) EXPECT_EQ(runs(name), "run\n") << name;

    EXPECT_TRUE(call("deps_status").ok);
    EXPECT_EQ(runs("ffmpeg"), "run\nrun\n");
    EXPECT_EQ(runs("yt-dlp"), "run\n");
    // The scripts go with the temporary folder, so the settings must not keep pointing at them.
    settings({{"ytdlpPath", ""}, {"ffmpegPath", ""}, {"aria2Path", ""}});
}

// ---- llm_test ----

class Model {
public:
    // The stand-in's address for a script whose n-th request answers `entries[n]`.
    std::string scripted(const std::string& name, const json::Value& entries) const {
        // The file name and the address share `name`: "llm-red.json" would be served as
        // "/llm/scripted-red". A name of its own per script also lets `seen` tell the requests of
        // one case from those of another.
        write_text(dir_.path() / ("llm-" + name + ".json"), json::dump(entries));
        return server_.url("/llm/scripted-" + name);
    }
    std::string at(const std::string& script) const { return server_.url("/llm/" + script); }
    // The requests the stand-in has seen whose path holds `needle`.
    std::vector<json::Value> seen(std::string_view needle) const {
        std::vector<json::Value> out;
        auto log = dir_.path() / ".llm.jsonl";
        if (!fs::exists(log)) return out;
        const auto all = testing_support::read_text(log);
        for (const auto& line : text::lines(all)) {
            auto v = json::parse(line);
            if (v["path"].get<std::string>().find(needle) != std::string::npos) out.push_back(std::move(v));
        }
        return out;
    }

private:
    TempDir dir_;
    testing_support::TestServer server_{dir_.path()};
};

std::string vision() { return core().settings().llm_vision; }

// The test sends a text request first and a picture question second. The script always answers the
// first well, so the second reply decides the result.
TEST(ToolCmdsTest, LlmTestSecondReplies) {
    Model model;
    struct Case {
        std::string name;
        json::Value second;
        bool vision;
    };
    // The accepted replies hold "red" as a word of its own, in any case, either under "color" or
    // in plain prose. "reddish", the Chinese word and a different key do not count. A refused
    // picture request means no vision and not a failed call.
    const std::vector<Case> cases = {
        {"json-red", "{\"color\": \"Red\"}", true},
        {"json-upper", "{\"color\": \"RED\"}", true},
        {"json-dark", "{\"color\": \"dark red\"}", true},
        {"prose", "It is RED.", true},
        {"reddish", "{\"color\": \"reddish\"}", false},
        {"chinese", "{\"color\": \"红色\"}", false},
        {"other-key", "{\"main\": \"red\"}", false},
        {"refused", {{"status", 400}, {"text", "images are not supported"}}, false},
    };
    for (const auto& c : cases) {
        settings({{"llmBaseUrl", model.scripted(c.name, json::Value::array({"{\"ok\": true}", c.second}))},
                  {"llmModel", "m"}});
        // Made after the settings are patched, so that the patch's own event is not counted.
        SettingsEvents events;
        std::ostringstream log;
        // The sink keeps a reference to `log`, so it has to leave the logger before the stream
        // goes out of scope.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        spdlog::default_logger()->sinks().push_back(sink);
        auto answer = call("llm_test");
        // Taken out before the first ASSERT, since an early return would leave the logger writing
        // to a dead stream.
        spdlog::default_logger()->sinks().pop_back();
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text();
        EXPECT_EQ(keys_of(answer.value), (std::vector<std::string>{"vision", "ms"})) << c.name;
        EXPECT_EQ(answer.value["vision"], c.vision) << c.name;
        EXPECT_TRUE(answer.value["ms"].is_number_unsigned()) << c.name;
        EXPECT_EQ(vision(), c.vision ? "yes" : "no") << c.name;
        // Exactly one event: storing the verdict must not announce the settings twice.
        EXPECT_EQ(events.settled(), 1) << c.name;
        // The log line belongs to a request that failed. A model that answered with the wrong
        // colour gives the same "no" without it.
        EXPECT_EQ(log.str().find("测试看图没有通过：") != std::string::npos, c.name == "refused") << c.name << log.str();
        EXPECT_GE(model.seen("scripted-" + c.name).size(), 2u) << c.name;
    }
}

TEST(ToolCmdsTest, LlmTestFailures) {
    Model model;
    auto before_each = [](json::Value patch) {
        settings(patch);
        // Set after the address: a new address clears it.
        settings({{"llmVision", "yes"}});
    };
    struct Case {
        std::string name;
        json::Value patch;
        std::string text;  // the start of the answer's text; empty: any
        bool requested;
    };
    const std::vector<Case> cases = {
        {"refused key", {{"llmBaseUrl", model.scripted("k401", json::Value::array({json::Value{{"status", 401}, {"text", "no"}}}))}, {"llmModel", "m"}}, "", true},
        {"no model name", {{"llmBaseUrl", model.scripted("nomodel", json::Value::array({"{}"}))}, {"llmModel", ""}}, "先填上地址和模型名", false},
        {"a key over plain http elsewhere", {{"llmBaseUrl", "http://192.0.2.1/v1"}, {"llmModel", "m"}, {"llmApiKey", "sk-test"}}, "", false},
    };
    for (const auto& c : cases) {
        before_each(c.patch);
        auto answer = call("llm_test");
        EXPECT_FALSE(answer.ok) << c.name << ": " << answer.text();
        EXPECT_FALSE(answer.text().empty()) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(answer.text(), c.text) << c.name;
        }
        // A test that could not be completed says nothing about vision, so the earlier "yes" must
        // survive.
        EXPECT_EQ(vision(), "yes") << c.name;
        if (c.name != "a key over plain http elsewhere") {
            EXPECT_EQ(!model.seen(c.name == "refused key" ? "k401" : "nomodel").empty(), c.requested) << c.name;
        }
    }

    // No answer: the shortened limit ends the test with the client's text.
    before_each({{"llmBaseUrl", model.at("stall")}, {"llmModel", "m"}, {"llmApiKey", ""}});
    held().llm = 1500ms;
    auto answer = call("llm_test");
    // The limit is shared with later calls in the process and has to be put back.
    held().llm = 60s;
    EXPECT_FALSE(answer.ok);
    // rfind with position 0 looks for the text at the very start. What follows the prefix is the
    // client's detail and is left open.
    EXPECT_EQ(answer.text().rfind("连不上 AI 模型：", 0), 0u) << answer.text();
    EXPECT_EQ(vision(), "yes");
}

// ---- filing by the model ----

std::int64_t add_item(const std::string& title) {
    library::NewAsset item;
    item.kind = "video";
    item.title = title;
    // No file is written there; the library takes the entry all the same. Titles must differ,
    // because the path made from them tells items apart.
    item.path = core().paths().root / "media" / (title + ".mp4");
    return core().library().add(item);
}

// The records of the categorisation tasks, in order.
std::vector<tasks::TaskStatus> filing_tasks() {
    std::vector<tasks::TaskStatus> out;
    for (auto& r : core().tasks().records())
        if (r.kind == "categorize") out.push_back(r);
    // Ordering by id does not depend on how records() lists them, and makes back() the task
    // started last.
    std::ranges::sort(out, {}, &tasks::TaskStatus::id);
    return out;
}

// Five filing calls are made in a fixed order, and the end of the test compares all five records.
// The counts hold for a core with no earlier filing tasks and no items waiting for a category.
TEST(ToolCmdsTest, CategorisationTasks) {
    Model model;
    settings({{"llmBaseUrl", ""}, {"llmModel", ""}, {"aiSendCovers", false}});
    auto none = call("categorize_propose");
    EXPECT_FALSE(none.ok);
    EXPECT_NE(none.text().find("还没有设置 AI 模型"), std::string::npos) << none.text();

    settings({{"llmBaseUrl", model.scripted("rest", json::Value::array({"{}"}))}, {"llmModel", "m"}});
    auto no_category = call("categorize_rest");
    EXPECT_FALSE(no_category.ok);
    EXPECT_EQ(no_category.text(), "还没有分类，先用 AI 整理一次");

    auto& lib = core().library();
    const auto cat = lib.add_category("Cats", "", "user");
    // With a category but nothing to file, the call succeeds with zeros and, as the next line
    // checks, does not contact the model.
    EXPECT_EQ(call("categorize_rest").value, (json::Value{{"filed", 0}, {"none", 0}}));
    EXPECT_TRUE(model.seen("scripted-rest").empty());

    // An item the user took out of every category stays out.
    const auto mine = add_item("mine");
    const auto open = add_item("open");
    // Clearing the category as "user" is a decision of the user's. The item then has no category,
    // just like `open`, but must not be offered to the model.
    lib.set_category({mine}, std::nullopt, "user");
    settings({{"llmBaseUrl", model.scripted("fileall", json::Value::array({json::Value{{"file_all", "c" + std::to_string(cat)}}}))}});
    auto filed = call("categorize_rest");
    ASSERT_TRUE(filed.ok) << filed.text();
    EXPECT_EQ(filed.value, (json::Value{{"filed", 1}, {"none", 0}}));
    auto asked = model.seen("scripted-fileall");
    ASSERT_EQ(asked.size(), 1u);
    const auto body = asked[0]["body"].get<std::string>();
    // The items travel as JSON text inside the request's own JSON, so their quotes arrive escaped.
    // The pattern searched for is \"id\": with its backslashes, followed by the number.
    EXPECT_NE(body.find("\\\"id\\\":" + std::to_string(open)), std::string::npos) << body;
    EXPECT_EQ(body.find("\\\"id\\\":" + std::to_string(mine)), std::string::npos) << body;
    EXPECT_EQ(lib.get(mine)->category_id, std::nullopt);

    // Cancelled while the stand-in holds the request.
    settings({{"llmBaseUrl", model.scripted("hold", json::Value::array({json::Value{{"delay", 20}, {"content", "{}"}}}))}});
    auto held_call = door_test::call_async("categorize_propose");
    // Cancelling once the request has been logged makes sure that it hits a call waiting for the
    // model, not one that has yet to start.
    ASSERT_TRUE(eventually([&] { return !model.seen("scripted-hold").empty(); }));
    // The held call is the newest filing task, hence the last in order of id.
    auto running = filing_tasks().back();
    EXPECT_EQ(call("task_cancel", {{"id", running.id}}).value, true);
    ASSERT_EQ(held_call.wait_for(30s), std::future_status::ready);
    auto cancelled = held_call.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.text(), "CANCELLED");

    const auto records = filing_tasks();
    // Refused calls leave a record too: the first two entries are the calls without a model and
    // without a category.
    ASSERT_EQ(records.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"用 AI 整理素材库", "err"}, {"给未分类的素材归类", "err"}, {"给未分类的素材归类", "ok"},
        {"给未分类的素材归类", "ok"}, {"用 AI 整理素材库", "cancel"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].title, expected[i].first) << i;
        EXPECT_EQ(ended(records[i].id).st, expected[i].second) << i;
        EXPECT_EQ(records[i].asset_id, std::nullopt) << i;
    }
}

// ---- the preset trial ----

// The step payloads a trial sends, kept in order.
class Steps {
public:
    // Installs itself as the receiver of step payloads. The hook holds a pointer to this object,
    // so the destructor has to take it out again.
    Steps() {
        held().step_event = [this](const json::Value& payload) {
            std::unique_lock guard(lock_);
            // Stored before the wait, so a test can see the payload while its sender is still
            // being held.
            seen_.push_back(payload);
            // Without a gate the payload passes straight through. The wait gives up the lock, so
            // `of` and `release` can work meanwhile, and it ends after 60 s even if nobody calls
            // `release`.
            if (gate_) (void)open_.wait_for(guard, 60s, [&] { return !*gate_; });
        };
    }
    ~Steps() {
        // Senders still waiting are let go before the hook is removed, so a test that returns
        // early does not leave a trial blocked for the full minute.
        release();
        held().step_event = nullptr;
    }
    // Holds the sender of every payload until `release`.
    void hold() {
        std::lock_guard guard(lock_);
        gate_ = std::make_shared<bool>(true);
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            // The gate stays in place but open, so later payloads find the condition met and do
            // not wait.
            if (gate_) *gate_ = false;
        }
        open_.notify_all();
    }
    std::vector<json::Value> of(std::uint64_t task) {
        std::lock_guard guard(lock_);
        std::vector<json::Value> out;
        for (const auto& p : seen_)
            if (p["task"] == task) out.push_back(p);
        return out;
    }

private:
    std::mutex lock_;
    std::condition_variable open_;
    std::shared_ptr<bool> gate_;
    std::vector<json::Value> seen_;
};

// A three-second clip with picture and sound, long enough for the step that keeps the first second
// to have something to cut.
const std::string SHORT =
    "-f lavfi -i testsrc=s=160x120:r=10:d=3 -f lavfi -i sine=d=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
    "-c:a aac -shortest";

// A made clip filed in the library under `name`.
std::int64_t video_item(const std::string& name) {
    auto dir = core().paths().root / "media" / "clips";
    fs::create_directories(dir);
    auto path = dir / name;
    // Overwriting lets the same name be used again without an exception.
    fs::copy_file(ffmpeg_test::Clips::make("trial.mp4", SHORT), path, fs::copy_options::overwrite_existing);
    return core().import_file(path);
}

json::Value preset(const std::string& name, std::vector<std::string> steps) {
    return {{"name", name}, {"steps", std::move(steps)}, {"agent", true}};
}

TEST(ToolCmdsE2E, PresetTrialRuns) {
    Steps steps;
    const auto item = video_item("Trial.mp4");
    const auto title = core().library().get(item)->title;
    // `ends` is the expected course of the trial and `outputs` the number of files in its report.
    // A trial whose steps are all skipped, or that has no steps, still ends as "ok" with no
    // output.
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::pair<std::string, std::string>> ends;  // each step's final status and detail ("*": any)
        std::string st;
        std::size_t outputs;
    };
    // The text export needs a transcript that no earlier step has made. This message has to appear
    // both in the failed step and in the task's record.
    const std::string FAILED = "还没有文字稿，前面需要先有「语音转文字」或「下载网站字幕」";
    const std::vector<Case> cases = {
        {"only download steps", {"下载 720p", "转为 ProRes 422 去水印"},
         {{"skip", "试运行用的是已经下载好的素材，跳过下载"}, {"skip", "去水印在下载时处理"}}, "ok", 0},
        {"no steps", {}, {}, "ok", 0},
        {"an unknown step", {"发邮件", "静音"}, {{"skip", "看不懂这一步，跳过了"}, {"ok", ""}}, "ok", 1},
        {"the second of three fails", {"只留前 1 秒", "导出 TXT", "静音"},
         {{"ok", ""}, {"err", FAILED}, {"skip", "前面的步骤没有完成，这一步没有执行"}}, "err", 0},
        {"two media steps", {"只留前 1 秒", "静音"}, {{"ok", ""}, {"ok", ""}}, "ok", 1},
    };
    for (const auto& c : cases) {
        auto answer = call("preset_trial", {{"preset", preset("P", c.steps)}, {"assetId", item}});
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text();
        EXPECT_EQ(keys_of(answer.value), (std::vector<std::string>{"task", "assetId", "title"})) << c.name;
        EXPECT_EQ(answer.value["assetId"], item) << c.name;
        EXPECT_EQ(answer.value["title"], title) << c.name;
        const auto id = answer.value["task"].get<std::uint64_t>();
        const auto record = ended(id);
        EXPECT_EQ(record.kind, "preset") << c.name;
        EXPECT_EQ(record.title, "试运行「P」· " + title) << c.name;
        EXPECT_EQ(record.asset_id, item) << c.name;
        EXPECT_EQ(record.st, c.st) << c.name << ": " << record.err.value_or("");
        if (!c.ends.empty()) {
            // A trial that ended well has to stand at 100. For a failed one the value is compared
            // with itself, so any progress is accepted.
            EXPECT_DOUBLE_EQ(record.pct, c.st == "ok" ? 100.0 : record.pct) << c.name;
        }

        // One payload per skipped step, two per step that ran, in order.
        std::vector<json::Value> expected_order;
        auto sent = steps.of(id);
        // Position in the payloads sent, which runs ahead of the step index. For ends of ok, err,
        // skip the steps take 2, 2 and 1 payloads, so it must finish at 5. The check after the
        // loop catches surplus payloads.
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            const auto& [status, detail] = c.ends[i];
            if (status != "skip") {
                ASSERT_LT(at, sent.size()) << c.name;
                EXPECT_EQ(sent[at]["step"]["status"], "run") << c.name << " step " << i;
                EXPECT_EQ(sent[at]["step"]["index"], i) << c.name;
                ++at;
            }
            ASSERT_LT(at, sent.size()) << c.name;
            const auto& step = sent[at]["step"];
            EXPECT_EQ(sent[at]["type"], "preset_step") << c.name;
            EXPECT_EQ(step["index"], i) << c.name;
            EXPECT_EQ(step["step"], c.steps[i]) << c.name;
            EXPECT_EQ(step["status"], status) << c.name << " step " << i;
            if (detail != "*") {
                EXPECT_EQ(step["detail"], detail) << c.name << " step " << i;
            }
            ++at;
        }
        EXPECT_EQ(at, sent.size()) << c.name;

        if (c.st == "err") {
            EXPECT_EQ(record.err, FAILED) << c.name;
            continue;
        }
        ASSERT_TRUE(record.result) << c.name;
        const auto& report = *record.result;
        EXPECT_EQ(keys_of(report), (std::vector<std::string>{"steps", "outputs", "assetId"})) << c.name;
        EXPECT_EQ(report["steps"].size(), c.steps.size()) << c.name;
        EXPECT_EQ(report["outputs"].size(), c.outputs) << c.name;
        if (c.name == "two media steps") {
            // The first step's file is an intermediate that the second works on, so just the last
            // one is reported as an output.
            EXPECT_EQ(report["steps"][0].contains("output"), false);
            EXPECT_EQ(report["outputs"][0], report["steps"][1]["output"]);
            // The result is reported under another id than that of the item the trial started
            // from.
            EXPECT_NE(report["assetId"], item);
        }
    }
}

// The folders of a trial's save and move steps come from the page: "~" is the home folder, and
// an empty, relative or outside folder is refused before anything runs, never taken as a
// folder under the program's working folder.
TEST(ToolCmdsE2E, PresetTrialFoldersAreChecked) {
    Steps steps;
    const auto item = video_item("Placed.mp4");
    const auto home = core().paths().root / "home";
    fs::create_directories(home);
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    const auto outside = fs::temp_directory_path() / "klipso-trial-outside";
    // Without `dir` the folder is named in the step's own text, and both ways have to pass the
    // same checks.
    struct Case {
        std::optional<std::string> dir;
        std::string step;
        std::string text;  // empty: the trial runs and its copy lands in `lands`
        fs::path lands;
    };
    const std::vector<Case> cases = {
        {"~", "移动到指定文件夹", "", home},
        {"~/trial out", "保存到指定文件夹", "", home / "trial out"},
        {std::nullopt, "移动到「trial b」文件夹", "", home / "trial b"},
        {"", "移动到指定文件夹", "没有填文件或文件夹的位置", {}},
        {"trial out", "移动到指定文件夹", "位置要写完整，从 / 或 ~ 开始：trial out", {}},
        {"~/../..", "移动到指定文件夹", "「" + (home / "../..").string() + "」不在个人文件夹、保存位置或素材所在的文件夹里，不能用", {}},
        {outside.string(), "移动到指定文件夹", "「" + outside.string() + "」不在个人文件夹、保存位置或素材所在的文件夹里，不能用", {}},
        {std::nullopt, "移动到" + outside.string() + "文件夹", "「" + outside.string() + "」不在个人文件夹、保存位置或素材所在的文件夹里，不能用", {}},
    };
    for (const auto& c : cases) {
        auto trial = preset("P", {c.step});
        if (c.dir) trial["dir"] = *c.dir;
        // Taking an id here uses it up, so a task started by the call would get the next one.
        // After a refusal there must be no record under next + 1.
        const auto next = core().tasks().next_id();
        auto answer = call("preset_trial", {{"preset", trial}, {"assetId", item}});
        if (!c.text.empty()) {
            EXPECT_FALSE(answer.ok) << c.step;
            EXPECT_EQ(answer.text(), c.text) << c.step;
            EXPECT_FALSE(core().tasks().task(next + 1)) << "no task for " << c.step;
            continue;
        }
        ASSERT_TRUE(answer.ok) << c.step << ": " << answer.text();
        const auto record = ended(answer.value["task"].get<std::uint64_t>());
        EXPECT_EQ(record.st, "ok") << c.step << ": " << record.err.value_or("");
        EXPECT_TRUE(fs::exists(c.lands / "Placed.mp4")) << c.lands;
        // Cleared so that a copy left by one case cannot stand in for the copy of another.
        fs::remove(c.lands / "Placed.mp4");
    }
    // Refused folders must not have been created on the way to the refusal.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(fs::current_path() / "trial out"));
    ::setenv("HOME", before.c_str(), 1);
}

TEST(ToolCmdsTest, PresetTrialChoosesAnItem) {
    Steps steps;
    auto& lib = core().library();
    // A usable video that the 50 newer items push out of the range considered for a trial, which
    // is why the first call finds nothing.
    const auto older = video_item("Older.mp4");
    std::this_thread::sleep_for(20ms);
    // The 50 newest: pictures, a saved page and a video whose file is gone.
    // Items are told apart by their paths: each needs a file of its own.
    auto file = [](const std::string& name) {
        auto path = core().paths().root / "media" / name;
        write_text(path, "x");
        return path;
    };
    std::vector<library::NewAsset> newer;
    // 48 pictures, one page and one video without a file make up the 50, and not one of them can
    // be used for a trial.
    for (int i = 0; i < 48; ++i)
        newer.push_back({.kind = "image", .title = "p", .path = file("p" + std::to_string(i) + ".png")});
    newer.push_back({.kind = "page", .title = "page", .path = file("page.html")});
    newer.push_back({.kind = "video", .title = "gone", .path = core().paths().root / "media" / "gone.mp4"});
    (void)lib.add_many(newer);
    const auto trial = preset("P", {"静音"});
    auto none = call("preset_trial", {{"preset", trial}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text(), "素材库里还没有能用来试运行的视频或音频");

    // A newer video is chosen before a newer saved page.
    const auto video = video_item("Newer.mp4");
    std::this_thread::sleep_for(20ms);
    const auto page = lib.add({.kind = "page", .title = "saved", .path = file("saved.html")});
    // A trial without steps is enough here, since the point is which item is picked. The page is
    // the newest item, yet the video must win.
    auto chosen = call("preset_trial", {{"preset", preset("P", {})}});
    ASSERT_TRUE(chosen.ok) << chosen.text();
    EXPECT_EQ(chosen.value["assetId"], video);
    EXPECT_NE(chosen.value["assetId"], page);
    (void)ended(chosen.value["task"].get<std::uint64_t>());

    EXPECT_EQ(call("preset_trial", {{"preset", trial}, {"assetId", 987654}}).text(), "素材不存在");
    const auto gone = lib.add({.kind = "video", .title = "gone2", .path = core().paths().root / "gone2.mp4"});
    EXPECT_EQ(call("preset_trial", {{"preset", trial}, {"assetId", gone}}).text(),
              "文件已经不在了：" + (core().paths().root / "gone2.mp4").string());

    // The item removed before the work looks at it again: every step skipped.
    lib.remove(older);
    // The id is taken beforehand so that the payloads can be looked up afterwards. Calling `work`
    // directly goes round the door, which would have refused the removed item before any task
    // began.
    const auto id = core().tasks().next_id();
    const auto parsed = presets::preset_from(json::Reader(preset("P", {"静音", "发邮件"})));
    EXPECT_THROW(
        (void)core().tasks().run_task_as(id, "preset", "t", older,
                                         [&](tasks::Reporter& r) {
                                             return klipso_desktop::agent_cmds::preset_trial::work(core(), r, parsed,
                                                                                                   older, id);
                                         }),
        std::exception);
    EXPECT_EQ(core().tasks().task(id)->err, "素材不存在");
    auto sent = steps.of(id);
    // One "skip" for each of the two steps and no "run" payload, since the item is missing before
    // the first step starts.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& p : sent) EXPECT_EQ(p["step"]["status"], "skip");
}

std::vector<fs::path> trial_scratch() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code forms turn a missing folder, or one that changes during the walk, into a
    // shorter list instead of an exception, which suits a function that is polled.
    for (fs::directory_iterator it(core().paths().work, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("preset-")) out.push_back(it->path());
    return out;
}

TEST(ToolCmdsE2E, PresetTrialAnswersFirstAndCancels) {
    Steps steps;
    const auto item = video_item("Run.mp4");

    // The run is held at its first step: the answer comes all the same.
    steps.hold();
    // The door must answer while the sender is held. The 30 s allowed below are shorter than the
    // 60 s after which the hold would end by itself, so a timely answer was not waiting for the
    // run.
    auto answer = door_test::call_async("preset_trial", {{"preset", preset("P", {"下载"})}, {"assetId", item}});
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto id = answer.get().value["task"].get<std::uint64_t>();
    // The run is still held at its step.
    EXPECT_TRUE(eventually([&] { return steps.of(id).size() == 1; }));
    auto task = core().tasks().task(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->st, "run");
    steps.release();
    EXPECT_EQ(ended(id).st, "ok");
    // A download step is skipped and so sends a single payload. The count must not grow after the
    // release.
    ASSERT_EQ(steps.of(id).size(), 1u);

    // Cancelled while ffmpeg works: the scratch folder goes.
    TempDir slow;
    fs::create_symlink(*tools::which("ffprobe"), slow / "ffprobe");
    // The pause keeps the trial inside ffmpeg long enough to be cancelled. If it is not, exec
    // hands over to the real program with the same arguments.
    auto ffmpeg = script(slow / "ffmpeg", "sleep 30\nexec " + tools::which("ffmpeg")->string() + " \"$@\"\n");
    settings({{"ffmpegPath", ffmpeg.string()}});
    // Two trials at once, each in a scratch folder of its own.
    std::vector<std::uint64_t> running;
    for (int i = 0; i < 2; ++i) {
        auto started = call("preset_trial", {{"preset", preset("P", {"只留前 1 秒"})}, {"assetId", item}});
        ASSERT_TRUE(started.ok) << started.text();
        running.push_back(started.value["task"].get<std::uint64_t>());
    }
    // Two folders at the same moment show that the trials run side by side without sharing one.
    // This counts on no scratch folder being left from earlier trials.
    ASSERT_TRUE(eventually([] { return trial_scratch().size() == 2; }));
    for (auto task : running) {
        EXPECT_EQ(call("task_cancel", {{"id", task}}).value, true);
        EXPECT_EQ(ended(task).st, "cancel");
    }
    // Polled, so the folders may disappear a little after the records read "cancel".
    EXPECT_TRUE(eventually([] { return trial_scratch().empty(); }, 30s));
    // The script is deleted together with `slow`, so the setting is emptied first.
    settings({{"ffmpegPath", ""}});
}

}  // namespace tool_cmds_test
