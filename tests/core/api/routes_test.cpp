// The control API's routes for tasks, focus, the browser extension's reports, the library
// check, the share and subtitle tasks and the sign-in hand-off, driven with curl on 127.0.0.1
// against `api::serve` over a core on a temporary data folder.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/api/native_host.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/sites/login.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"
#include "tests/core/api/served_api.hpp"

namespace fs = std::filesystem;
using json::Value;
using testing_support::TempDir;

namespace {

// Waits for a condition, not for a fixed time: the machine may be slow.
template <class Pred>
bool routes_eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline catches a condition that came true during the final sleep.
    return pred();
}

class Routes : public api_test::ServedApi {
protected:
    void SetUp() override {
        ServedApi::SetUp();
        api::Services services = api::default_services();
        services.share = [this](const queue::Core& c, const Value& opts, tasks::Reporter& r) {
            return share_work(c, opts, r);
        };
        services.subs = [this](const queue::Core& c, const Value& body, tasks::Reporter& r) {
            return subs_work(c, body, r);
        };
        // Nothing is copied anywhere; the stored result shows what the route passed on.
        services.recopy = [this](const queue::Core&, const Value& result) {
            std::lock_guard lock(seen_lock);
            recopied.push_back(result);
        };
        open(root.path(), [this](api::FocusTarget t) {
            std::lock_guard lock(seen_lock);
            focused.push_back(std::move(t));
        }, std::move(services));
    }
    void TearDown() override {
        // A test that stops early may leave share work waiting at the gate. Opening it before the
        // base class tears down lets that work end.
        release();
        ServedApi::TearDown();
    }

    // For requests that must answer 200. A different status is reported but does not stop the
    // test, and the body is parsed all the same.
    Value post_json(const std::string& path, const std::string& body) {
        auto got = post(path, body);
        EXPECT_EQ(got.status, 200) << path << " " << got.body;
        return Value::parse(got.body);
    }
    // The task record once its work has ended.
    Value finished(std::uint64_t id) {
        Value record;
        // Asks the route again and again until the state is no longer "run". Any status but 200
        // counts as not finished, so an unknown id uses up the whole limit.
        EXPECT_TRUE(routes_eventually([&] {
            auto got = get("/v1/tasks/" + std::to_string(id));
            if (got.status != 200) return false;
            record = Value::parse(got.body);
            return record["st"] != "run";
        }));
        // After a timeout this is the last record read, which may still say "run", or an empty
        // value if none was read.
        return record;
    }
    // The flag is set under the lock so that a waiting thread cannot miss it. It stays set, so
    // later share work passes the gate until a test closes it again.
    void release() {
        {
            std::lock_guard lock(gate_lock);
            open_gate = true;
        }
        gate.notify_all();
    }

    // Stand-ins for the work of other modules; `bundle` is what the share work answers, and
    // while `hold` is set it waits for `release` or its task's cancellation.
    Value share_work(const queue::Core&, const Value& opts, tasks::Reporter& r) {
        {
            // The request is stored before the gate, so the size of `share_opts` tells a test that
            // the work has begun.
            std::lock_guard lock(seen_lock);
            share_opts.push_back(opts);
        }
        // The wait ends when the gate opens or the task is cancelled, and at once if the gate is
        // already open. In both cases the work goes on and returns its answer, so it is not this
        // function that marks a task as cancelled.
        if (hold) {
            std::unique_lock lock(gate_lock);
            auto stop = r.cancel();
            gate.wait(lock, stop, [&] { return open_gate; });
        }
        // Makes a request with neither a link nor an item fail inside the task, after the route
        // has accepted it.
        if (!opts.contains("url") && !opts.contains("asset_id")) throw errors::Error("需要一个链接或素材");
        return bundle;
    }
    // Returns a path without writing a file there, and repeats the requested code as the language,
    // or an empty text if there was none.
    Value subs_work(const queue::Core&, const Value& body, tasks::Reporter&) {
        Value out = Value::object();
        out["path"] = (root.path() / "sub.srt").string();
        out["lang"] = body.value("code", "");
        return out;
    }

    TempDir root;

    // Guards the lists that the callbacks fill from threads other than the test's.
    std::mutex seen_lock;
    std::vector<api::FocusTarget> focused;
    std::vector<Value> recopied, share_opts;
    // Not guarded by a lock, so a test sets it before it starts the task that will return it.
    Value bundle = Value::object();
    // Atomic because the test sets it while share work reads it on another thread.
    std::atomic<bool> hold{false};
    // Guards `open_gate`, which the gate's waiting condition reads.
    std::mutex gate_lock;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any gate;
    bool open_gate = false;
};

// A finished task of the given kind and result, as the registry records it.
std::uint64_t finished_task(const queue::Core& core, const std::string& kind, std::optional<Value> result) {
    // The id is taken beforehand, so it can be returned even when the work fails.
    auto id = core.tasks().next_id();
    // With no result the work throws, which gives a failed task. An exception that comes out of
    // the call is dropped here, since the callers only want the record that is left.
    try {
        (void)core.tasks().run_task_as(id, kind, "t", std::nullopt, [result](tasks::Reporter&) -> Value {
            if (!result) throw errors::Error("failed");
            return *result;
        });
    } catch (const std::exception&) {
    }
    return id;
}

}  // namespace

// Each request is well formed, so the 401 can only come from the missing token. The checks after
// the loop would show a request that was carried out in spite of its answer.
TEST_F(Routes, EveryRouteRefusesAMissingTokenAndChangesNothing) {
    struct Case {
        std::string method, path, body;
    };
    const Case cases[] = {
        {"GET", "/v1/tasks/1", ""},
        {"POST", "/v1/tasks/1/cancel", ""},
        {"POST", "/v1/tasks/1/copy", ""},
        {"POST", "/v1/focus", "{}"},
        {"POST", "/v1/hello", R"({"version": "1"})"},
        {"POST", "/v1/sniffed", R"({"url": "https://a.test/v.mp4"})"},
        {"POST", "/v1/check", "{}"},
        {"POST", "/v1/probe", R"({"url": "https://a.test/v.mp4"})"},
        {"POST", "/v1/share", R"({"url": "https://a.test/v"})"},
        {"POST", "/v1/subs", R"({"url": "https://a.test/v"})"},
        {"POST", "/v1/login/begin", R"({"token": "t"})"},
        {"POST", "/v1/login/cookies", R"({"token": "t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> headers{"Content-Type: application/json"};
        // A POST always sends a body, even an empty one, while the GET sends none.
        auto got = request(c.method, c.path, headers, c.method == "POST" ? std::optional(c.body) : std::nullopt);
        EXPECT_EQ(got.status, 401);
        EXPECT_EQ(got.body, "");
    }
    // A link, a task, an extension report or a focus target would be left behind by the routes
    // above had they done their work.
    EXPECT_TRUE(core->sniffed().empty());
    EXPECT_TRUE(core->tasks().records().empty());
    EXPECT_FALSE(core->tasks().extension_status().version.has_value());
    EXPECT_TRUE(focused.empty());

    // Bodies and path ids are read before the token.
    EXPECT_EQ(request("GET", "/v1/tasks/abc", {}).status, 400);
    EXPECT_EQ(request("POST", "/v1/tasks/-1/cancel", {}).status, 400);
    // This is 2 to the power of 64, one more than an unsigned 64-bit id can hold; it must be
    // refused and not wrap round to 0.
    EXPECT_EQ(request("GET", "/v1/tasks/18446744073709551616", {}).status, 400);
    // Bad bodies give 422 where bad path ids give 400: here a link is missing, then a token field,
    // then a key occurs twice.
    EXPECT_EQ(post("/v1/probe", "{}", false).status, 422);
    EXPECT_EQ(post("/v1/login/begin", R"({"cookies": []})", false).status, 422);
    EXPECT_EQ(post("/v1/hello", R"({"version": "1", "version": "2"})", false).status, 422);
}

TEST_F(Routes, TasksAreReadAndCancelled) {
    // Reading an unknown task is a 404, but cancelling one answers 200 with ok false, just as for
    // a task that has already ended.
    EXPECT_EQ(get("/v1/tasks/99").status, 404);
    auto done = finished_task(*core, "share", Value::object());
    auto record = Value::parse(get("/v1/tasks/" + std::to_string(done)).body);
    EXPECT_EQ(record["id"], done);
    EXPECT_EQ(record["st"], "ok");
    EXPECT_EQ(post_json("/v1/tasks/" + std::to_string(done) + "/cancel", ""), Value::parse(R"({"ok":false})"));
    EXPECT_EQ(post_json("/v1/tasks/4242/cancel", ""), Value::parse(R"({"ok":false})"));
}

TEST_F(Routes, FocusRevealsOnlyAFinishedSubtitleFile) {
    auto file = root.path() / "a.srt";
    std::ofstream(file) << "1\n";
    // The file exists when its task ends and is removed only afterwards, so the record names a
    // path that has since gone.
    auto gone = root.path() / "gone.srt";
    std::ofstream(gone) << "1\n";
    Value with_file = Value::object(), with_gone = Value::object();
    with_file["path"] = file.string();
    with_gone["path"] = gone.string();
    auto subs_ok = finished_task(*core, "subs", with_file);
    auto subs_gone = finished_task(*core, "subs", with_gone);
    fs::remove(gone);
    // The same result as the first subtitle task, so only the kind of task can make the route
    // refuse it.
    auto share_ok = finished_task(*core, "share", with_file);
    auto subs_failed = finished_task(*core, "subs", std::nullopt);

    // No Content-Type: no target, whatever the body holds.
    auto bare = request("POST", "/v1/focus", {bearer(), "Content-Type:"}, "not json at all");
    // For curl, a header name with a colon and no value removes the header it would otherwise add,
    // so the request really has no Content-Type and its body is not parsed.
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(Value::parse(bare.body), Value::parse(R"({"ok":true})"));
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_FALSE(focused[0].page || focused[0].asset || focused[0].job || focused[0].task || focused[0].file);
    EXPECT_FALSE(focused[0].href());
    // Another content type is refused even though the body is valid JSON.
    EXPECT_EQ(request("POST", "/v1/focus", {bearer(), "Content-Type: text/plain"}, "{}").status, 415);

    struct Case {
        std::string body;
        int status;
        std::optional<fs::path> file;
    };
    // Only the first task is a finished subtitle task whose file is still there, and its file is
    // passed on although the body also names a page. In the last case the path in the body is
    // ignored, and a null job counts as absent.
    const Case cases[] = {
        {R"({"task": )" + std::to_string(subs_ok) + R"(, "page": "library"})", 200, file},
        {R"({"task": )" + std::to_string(subs_gone) + "}", 404, std::nullopt},
        {R"({"task": )" + std::to_string(share_ok) + "}", 404, std::nullopt},
        {R"({"task": )" + std::to_string(subs_failed) + "}", 404, std::nullopt},
        {R"({"task": 777})", 404, std::nullopt},
        {R"({"asset": 5, "job": null, "file": "/etc/passwd"})", 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared for each case, so the count below covers this request alone.
        focused.clear();
        auto got = post("/v1/focus", c.body);
        EXPECT_EQ(got.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(got.body, "");
            EXPECT_TRUE(focused.empty());
            continue;
        }
        ASSERT_EQ(focused.size(), 1u);
        EXPECT_EQ(focused[0].file, c.file);
    }
    // The list is cleared only at the start of a turn, so it still holds the target of the last
    // case, the one with asset 5.
    EXPECT_EQ(focused.at(0).href(), "/library?asset=5");
}

TEST_F(Routes, HelloAndSniffedReachTheCore) {
    // The empty browser name gives way to the detected one, and the unknown member x does no harm.
    EXPECT_EQ(post_json("/v1/hello", R"({"version": "2.1", "browser": "", "detected": "edge", "caps": ["login"], "x": 1})"),
              Value::parse(R"({"ok":true,"version":"0.5.0"})"));
    auto ext = core->tasks().extension_status();
    EXPECT_EQ(ext.browser, "edge");
    EXPECT_EQ(ext.version, "2.1");
    EXPECT_EQ(ext.caps, std::vector<std::string>{"login"});
    // A new report replaces the old one as a whole: after an empty one the browser is unset, not
    // still "edge".
    EXPECT_EQ(post_json("/v1/hello", "{}")["version"], "0.5.0");
    EXPECT_FALSE(core->tasks().extension_status().browser.has_value());

    // Links 0 to 50 are one more than the list holds, so 0 drops out. Sending 7 again moves it to
    // the front with its new title, which leaves 7, 50, 49 and so on down to 1, still 50 entries.
    for (int i = 0; i < 51; ++i)
        (void)post_json("/v1/sniffed", R"({"url": "https://a.test/)" + std::to_string(i) + R"(.mp4", "page_title": "p"})");
    (void)post_json("/v1/sniffed", R"({"url": "https://a.test/7.mp4", "page_title": "again"})");
    auto list = core->sniffed();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0]["url"], "https://a.test/7.mp4");
    EXPECT_EQ(list[0]["page_title"], "again");
    EXPECT_EQ(list[1]["url"], "https://a.test/50.mp4");
    EXPECT_EQ(list.back()["url"], "https://a.test/1.mp4");  // 0 fell out for the 51st
    std::size_t sevens = 0;
    // Each comparison adds 0 or 1, so the sum counts how often the link occurs.
    for (const auto& item : list) sevens += item["url"] == "https://a.test/7.mp4";
    EXPECT_EQ(sevens, 1u);
}

TEST_F(Routes, CheckFindsTheLibraryItemOfAPage) {
    auto& lib = core->library();
    fs::create_directories(core->paths().videos);
    // Adds a library item with a real file behind it and returns its id and path.
    auto item = [&](const std::string& name, const std::string& src, const std::string& page, bool live,
                    std::int64_t created) {
        auto path = core->paths().videos / name;
        std::ofstream(path) << "x";
        library::NewAsset a;
        a.kind = "video";
        a.title = name;
        a.source_url = src;
        a.page_url = page;
        a.path = path;
        a.format = "MP4";
        a.duration = 65;
        a.live = live;
        auto id = lib.add(a);
        // Newest first decides between candidates; the creation times are set apart here.
        sqlite3* db = nullptr;
        // Opens a second connection to the library's database and closes it again before the next
        // item is added.
        EXPECT_EQ(sqlite3_open((core->paths().root / "library.sqlite").c_str(), &db), SQLITE_OK);
        auto sql = "UPDATE assets SET created_at=" + std::to_string(created) + " WHERE id=" + std::to_string(id);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return std::pair{id, path};
    };
    auto [one, one_path] = item("one.mp4", "https://a.test/1.mp4", "", false, 1000);
    auto [two, two_path] = item("two.mp4", "https://a.test/2.mp4", "", false, 2000);
    auto [paged, paged_path] = item("paged.mp4", "https://cdn.test/c.mp4", "https://a.test/page", false, 3000);
    auto [old_d, old_d_path] = item("d-old.mp4", "https://a.test/d.mp4", "", false, 4000);
    auto [new_d, new_d_path] = item("d-new.mp4", "https://a.test/d.mp4", "", false, 5000);
    // The newer of the two items with the same link loses its file but keeps its row, so the check
    // has to fall back to the older one.
    fs::remove(new_d_path);
    (void)item("live.mp4", "https://a.test/live", "", true, 6000);

    struct Case {
        std::string body;
        std::optional<std::int64_t> found;
    };
    // The order of the links decides before age does: item two is newer, yet item one is found
    // when its link comes first. A fragment such as #t=30 is ignored, a page address matches only
    // as page_url, and a live recording is not found even though its file exists.
    const Case cases[] = {
        {R"({"urls": ["https://a.test/2.mp4", "https://a.test/1.mp4"]})", two},
        {R"({"urls": ["https://a.test/1.mp4", "https://a.test/2.mp4"]})", one},
        {R"({"urls": ["https://a.test/none", "https://a.test/1.mp4#t=30"]})", one},
        {R"({"page_url": "https://a.test/page"})", paged},
        {R"({"urls": ["https://a.test/page"]})", std::nullopt},
        {R"({"urls": ["https://a.test/d.mp4"]})", old_d},
        {R"({"urls": ["https://a.test/live"], "page_url": null})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = post_json("/v1/check", c.body);
        if (!c.found) {
            EXPECT_EQ(answer, Value::parse(R"({"found":false})"));
            continue;
        }
        EXPECT_EQ(answer["assetId"], *c.found);
    }
    // Comparing the text and not the parsed value also pins the order of the members. The length
    // of 65 seconds becomes 1:05.
    EXPECT_EQ(post_json("/v1/check", R"({"urls": ["https://a.test/1.mp4"]})").dump(),
              R"({"found":true,"assetId":)" + std::to_string(one) +
                  R"(,"title":"one.mp4","where":"影片 › Klipso","dur":"1:05","kind":"video"})");
    // A single text in place of a list is refused.
    EXPECT_EQ(post("/v1/check", R"({"urls": "https://a.test/1.mp4"})").status, 422);
}

TEST(NativeHostCheck, AnEmptyQuestionNeverReachesTheLibrary) {
    TempDir root;
    // The library is opened first, which creates its tables; dropping one behind its back makes a
    // later lookup fail.
    auto lib = library::Library::open(root.path() / "library.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() / "library.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE assets", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto paths = config::Paths::portable(root.path());
    // An answer in spite of the missing table shows that no lookup took place. The question with a
    // link below does reach the table and throws, which proves that the trap works.
    EXPECT_EQ(native_host::check(lib, paths, {}), Value::parse(R"({"found":false})"));
    EXPECT_ANY_THROW((void)native_host::check(lib, paths, native_host::CheckReq{{"https://a.test/1.mp4"}, {}}));
}

TEST_F(Routes, ShareAndSubtitleTasks) {
    // Work that fails ends the task, never the route's answer.
    auto first = post_json("/v1/share", "{}");
    // The route accepts a request without a link; the error appears only in the task's record.
    EXPECT_EQ(first["accepted"], true);
    auto id = first["task"].get<std::uint64_t>();
    auto failed = finished(id);
    EXPECT_EQ(failed["st"], "err");
    EXPECT_EQ(failed["err"], "需要一个链接或素材");
    EXPECT_EQ(post_json("/v1/share", R"({"page_title": ""})")["task"], id + 1);  // one counter

    struct TitleCase {
        std::string route, body, title;
    };
    // The two routes treat titles differently. Share keeps any text, even an empty one, and uses
    // the link only for null, while subs also replaces a blank title with the link. Neither trims
    // a title that has other text in it.
    const TitleCase titles[] = {
        {"/v1/share", R"({"url": "https://a.test/v", "page_title": ""})", ""},
        {"/v1/share", R"({"url": "https://a.test/v", "page_title": null})", "https://a.test/v"},
        {"/v1/share", R"({"url": "https://a.test/v", "page_title": " P "})", " P "},
        {"/v1/subs", R"({"url": "https://a.test/v", "title": "   "})", "https://a.test/v"},
        {"/v1/subs", R"({"url": "https://a.test/v", "title": " T "})", " T "},
        {"/v1/subs", R"({})", ""},
    };
    for (const auto& c : titles) {
        SCOPED_TRACE(c.body);
        auto task = post_json(c.route, c.body)["task"].get<std::uint64_t>();
        EXPECT_EQ(finished(task)["title"], c.title);
    }
    // The id in the answer names a task that is already there: asked at once, it is running or
    // done, never missing while its thread has yet to start.
    for (const auto* route : {"/v1/share", "/v1/subs"}) {
        SCOPED_TRACE(route);
        auto task = post_json(route, R"({"url": "https://a.test/v"})")["task"].get<std::uint64_t>();
        auto got = get("/v1/tasks/" + std::to_string(task));
        EXPECT_EQ(got.status, 200);
        // Only a 200 is sure to carry a record to parse.
        if (got.status == 200) {
            EXPECT_EQ(Value::parse(got.body)["id"], task);
        }
    }
    // Values of the wrong range or type are refused before a task is made: a negative count here,
    // a text in place of a boolean below.
    EXPECT_EQ(post("/v1/share", R"({"max_frames": -1})").status, 422);
    EXPECT_EQ(post("/v1/subs", R"({"translate": "yes"})").status, 422);

    // The subtitle task: its source, its result, and the library item only when it is a video.
    auto& lib = core->library();
    library::NewAsset audio;
    audio.kind = "audio";
    audio.title = "song";
    audio.source_url = "https://a.test/song";
    audio.path = root.path() / "song.m4a";
    // The item's file is written before the item is added, so the library never names a missing
    // file here.
    std::ofstream(audio.path) << "x";
    (void)lib.add(audio);
    auto song = finished(post_json("/v1/subs", R"({"url": "https://a.test/song", "code": "en"})")["task"]);
    EXPECT_EQ(song["kind"], "subs");
    EXPECT_EQ(song["src"], "https://a.test/song");
    EXPECT_FALSE(song.contains("assetId"));
    EXPECT_EQ(song["result"]["lang"], "en");
    // Copies the audio item and changes its kind, link and path, so that the next check can find
    // the item by its link as a video.
    library::NewAsset video = audio;
    video.kind = "video";
    video.source_url = "https://a.test/clip";
    video.path = root.path() / "clip.mp4";
    std::ofstream(video.path) << "x";
    auto clip = lib.add(video);
    EXPECT_EQ(finished(post_json("/v1/subs", R"({"url": "https://a.test/clip"})")["task"])["assetId"], clip);
}

TEST_F(Routes, CopyAndCancelOfAShareTask) {
    // A task that was never there has its own message, different from the one for a task that is
    // still running.
    EXPECT_EQ(Value::parse(post("/v1/tasks/31337/copy", "").body)["error"], "这次整理的内容已经找不到了");

    // Both the gate and the bundle are set before the request, because the work may start at once.
    hold = true;
    bundle = Value::parse(R"({"dir": "/x", "markdown": "m", "frames": [], "asset_id": 424242})");
    auto running = post_json("/v1/share", R"({"url": "https://a.test/v"})")["task"].get<std::uint64_t>();
    // The task is still held at the gate, so there is no result to copy yet.
    auto copy = post("/v1/tasks/" + std::to_string(running) + "/copy", "");
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(Value::parse(copy.body)["error"], "还没整理好");
    release();
    auto done = finished(running);
    EXPECT_EQ(done["st"], "ok");
    // An item the library does not hold: thumbnails, but no title, site or length.
    EXPECT_EQ(done["result"]["thumbs"], Value::array());
    EXPECT_FALSE(done["result"].contains("title") || done["result"].contains("site") || done["result"].contains("dur"));
    EXPECT_EQ(post_json("/v1/tasks/" + std::to_string(running) + "/copy", ""), Value::parse(R"({"ok":true})"));
    // The refused requests before did not reach the copy work; only the one after the task's end
    // did.
    ASSERT_EQ(recopied.size(), 1u);
    EXPECT_EQ(recopied[0]["markdown"], "m");

    {
        std::lock_guard lock(gate_lock);
        // The release above left the gate open. It is closed again so that the next share task
        // waits and can be cancelled while it runs.
        open_gate = false;
    }
    auto held = post_json("/v1/share", R"({"url": "https://a.test/w"})")["task"].get<std::uint64_t>();
    // The first task's request is entry one, so a second entry means the held work has begun and
    // the cancellation meets running work.
    ASSERT_TRUE(routes_eventually([&] {
        std::lock_guard lock(seen_lock);
        return share_opts.size() == 2;
    }));
    EXPECT_EQ(post_json("/v1/tasks/" + std::to_string(held) + "/cancel", ""), Value::parse(R"({"ok":true})"));
    auto cancelled = finished(held);
    EXPECT_EQ(cancelled["st"], "cancel");
    EXPECT_EQ(cancelled["err"], "CANCELLED");
    EXPECT_FALSE(cancelled.contains("result"));
    // The stand-in got the whole body.
    EXPECT_EQ(share_opts[1], Value::parse(R"({"url": "https://a.test/w"})"));
}

namespace {

// Stores the token and cookies it is given, then throws `failure` if one is set or else returns
// `answer`. A test changes these between requests to choose the next outcome.
class StandInHandoff : public login::Handoff {
public:
    Value answer;
    std::optional<errors::Coded> failure;
    std::vector<login::BrowserCookie> got;
    std::string token;
    Value begin(const std::string& t, std::stop_token) override {
        token = t;
        // Throws a copy, so the failure stays set for later calls.
        if (failure) throw *failure;
        return answer;
    }
    Value cookies(const std::string& t, const std::vector<login::BrowserCookie>& list, std::stop_token) override {
        token = t;
        got = list;
        if (failure) throw *failure;
        return answer;
    }
};

}  // namespace

TEST_F(Routes, SignInHandOff) {
    // The hand-off is set for the whole process, so it is cleared here first and again at the end,
    // to keep other tests from meeting this one.
    login::set_handoff(nullptr);
    for (const char* path : {"/v1/login/begin", "/v1/login/cookies"}) {
        auto gone = post(path, R"({"token": "abc", "extra": 1})");
        EXPECT_EQ(gone.status, 400);
        auto body = Value::parse(gone.body);
        EXPECT_EQ(body["code"], "LOGIN_GONE");
        EXPECT_EQ(body["error"], "这次登录已经结束了");
    }

    // The test shares ownership with the login code, so it can change the answer and read the
    // recorded values while the hand-off is in use.
    auto hook = std::make_shared<StandInHandoff>();
    login::set_handoff(hook);
    // The route passes the answer on unchanged, whether it is an object, a list, a boolean or
    // null.
    for (const char* answer : {R"({"site": "s", "name": "n"})", "[1, 2]", "true", "null"}) {
        hook->answer = Value::parse(answer);
        auto got = post("/v1/login/begin", R"({"token": "abc"})");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(Value::parse(got.body), hook->answer);
    }
    EXPECT_EQ(hook->token, "abc");

    hook->answer = Value::parse(R"({"done": true})");
    // One cookie is put in beforehand, so an empty list afterwards shows that the call replaced it
    // and that a missing cookies member counts as no cookies.
    hook->got = {login::BrowserCookie{}};
    EXPECT_EQ(post_json("/v1/login/cookies", R"({"token": "t2"})"), hook->answer);
    EXPECT_TRUE(hook->got.empty());
    (void)post_json("/v1/login/cookies", R"({"token": "t3", "cookies": [{"name": "a", "value": "1", "domain": ".s.test"}, {"name": "b", "domain": "s.test"}]})");
    // The second cookie has no value and is still accepted.
    ASSERT_EQ(hook->got.size(), 2u);
    EXPECT_EQ(hook->got[1].cookie.name, "b");

    // An error thrown by the hand-off reaches the client with its own code and text.
    hook->failure = errors::Coded("LOGIN_GONE", "gone");
    auto coded = Value::parse(post("/v1/login/cookies", R"({"token": "t4"})").body);
    EXPECT_EQ(coded["code"], "LOGIN_GONE");
    EXPECT_EQ(coded["error"], "gone");
    login::set_handoff(nullptr);
}
