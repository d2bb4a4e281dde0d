/*
 * Checks the subscription code on two levels: pure helpers that classify links, build keys and
 * format values, run over tables of inputs, and a store kept in the library database. The store
 * tests open a core in a temporary directory with a clock they move by hand and a pipeline that
 * does nothing, so jobs stay queued. Rows enter through insert_sub or insert_new, change through
 * item acts and job hooks, and are read back with SQL, through view or as events.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using queue::Core;
using testing_support::error_message;
using testing_support::LangGuard;
using testing_support::TempDir;

namespace subs_store_test {

std::string golden(const std::string& name) {
    return testing_support::read_text(testing_support::source_dir() / "tests/core/data" / name);
}

model::Entry entry(std::string id, std::string url, std::uint32_t n = 0, std::optional<double> dur = {},
                   std::optional<std::string> thumb = {}) {
    model::Entry e;
    e.id = std::move(id);
    e.url = std::move(url);
    // Built from e.id because id has already been moved from.
    e.title = "t " + e.id;
    e.n = n;
    e.dur = dur;
    e.thumb = std::move(thumb);
    return e;
}

// ---- list kinds and keys ----

TEST(SubsKeys, ListKinds) {
    // A list= parameter alone does not make a playlist: on a watch link the single video wins.
    // Hosts match on whole labels, so m.youtube.com counts as YouTube and notyoutube.com does not.
    // Text that is no link falls back to post instead of failing.
    const std::pair<const char*, const char*> cases[] = {
        {"https://www.youtube.com/watch?v=abc&list=PL1", "post"},
        {"https://www.youtube.com/playlist?list=PL1", "playlist"},
        {"https://m.youtube.com/results?list=PL1", "playlist"},
        {"https://www.youtube.com/@someone", "channel"},
        {"https://youtube.com/channel/UC123", "channel"},
        {"https://www.youtube.com/", "post"},
        {"https://www.youtube.com/feeds/videos.xml?channel_id=UC1", "podcast"},
        {"https://example.com/Podcast.RSS", "podcast"},
        {"https://example.com/a.xml", "podcast"},
        {"https://example.com/show?format=rss", "podcast"},
        {"https://example.com/feed/", "podcast"},
        {"https://space.bilibili.com/123/favlist?fid=1", "playlist"},
        {"https://space.bilibili.com/123", "channel"},
        {"https://www.bilibili.com/medialist/play/1", "playlist"},
        {"https://www.bilibili.com/video/BV1xx", "post"},
        {"https://soundcloud.com/artist", "channel"},
        {"https://player.vimeo.com/x", "channel"},
        {"https://www.twitch.tv/someone", "channel"},
        {"https://notyoutube.com/@x", "post"},
        {"https://example.com/video/1", "post"},
        {"not a link", "post"},
    };
    for (auto [url, kind] : cases) EXPECT_EQ(subs::list_kind(url), kind) << url;
}

TEST(SubsKeys, EntryAndListKeys) {
    // The fragment percent-decodes to {"force_videoid": " vid9 "}; the spaces inside the value
    // show that it is trimmed before it becomes guid:vid9.
    const std::string smuggled =
        "https://www.youtube.com/watch?v=x#__youtubedl_smuggle=%7B%22force_videoid%22%3A%20%22%20vid9%20%22%7D";
    struct Case {
        model::Entry e;
        std::string key;
    };
    // The key prefers the smuggled video id, then the entry's own id, then the URL. An id that
    // merely repeats the position is passed over: "3" at n 3 gives the URL. With no URL either, as
    // in the "7" row, that number is used without the id: prefix. A fragment that is not JSON, or
    // whose force_videoid is blank after trimming, is ignored.
    const Case cases[] = {
        {entry("3", "https://a/3", 3), "https://a/3"},
        {entry("abc", "https://a/x", 3), "id:abc"},
        {entry("abc", smuggled, 1), "guid:vid9"},
        {entry("abc", "https://a/x#__youtubedl_smuggle=notjson", 1), "id:abc"},
        {entry("abc", "https://a/x#__youtubedl_smuggle=%7B%22force_videoid%22%3A%22%20%22%7D", 1), "id:abc"},
        {entry("7", "", 7), "7"},
        {entry("", "https://a/y", 2), "https://a/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(subs::entry_key(c.e), c.key) << c.e.url;

    // The id is trimmed before it is joined to the platform. A blank or absent one gives no key,
    // so two lists without an id are not taken for the same list.
    EXPECT_EQ(subs::list_key("https://www.youtube.com/@x", " UC1 "), "youtube:UC1");
    EXPECT_EQ(subs::list_key("https://www.youtube.com/@x", "  "), std::nullopt);
    EXPECT_EQ(subs::list_key("https://www.youtube.com/@x", std::nullopt), std::nullopt);
    auto other = subs::list_key("https://example.com/feed.xml", "L");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->ends_with(":L"));
}

TEST(SubsKeys, FormatsDurationsAndAutomaticQueuing) {
    struct Case {
        const char* fmt;
        bool known;
        std::optional<std::string> quality;
        std::string format;
        bool audio;
    };
    // Names are case-sensitive, so "MP3" is unknown although "mp3" is not. For an unknown name
    // fmt_req gives the same request as "best" instead of failing; check_fmt is the one that
    // refuses, so a caller that skips it gets no sign of a mistyped format.
    const Case cases[] = {
        {"best", true, {}, "MP4", false},    {"720p", true, "720p", "MP4", false}, {"1080p", true, "1080p", "MP4", false},
        {"webm", true, {}, "WebM", false},   {"mkv", true, {}, "MKV", false},      {"keep", true, {}, "保持原格式", false},
        {"mp3", true, {}, "MP3", true},      {"aac", true, {}, "AAC", true},       {"flac", true, {}, "FLAC", true},
        {"MP3", false, {}, "MP4", false},    {"", false, {}, "MP4", false},
    };
    for (const auto& c : cases) {
        auto r = subs::fmt_req(c.fmt);
        EXPECT_EQ(r.quality, c.quality) << c.fmt;
        EXPECT_EQ(r.format, c.format) << c.fmt;
        EXPECT_EQ(r.audio_only, c.audio) << c.fmt;
        EXPECT_EQ(error_message([&] { subs::check_fmt(c.fmt); }),
                  c.known ? "" : std::string("unknown subscription format: ") + c.fmt);
    }

    // Seconds are rounded before they are split: 59.6 becomes 60 and so "1:00", not "0:60", and
    // 0.5 rounds up to 1. 3725 is 3600 + 120 + 5, hence "1:02:05".
    EXPECT_EQ(subs::dur_text(59.6), "1:00");
    EXPECT_EQ(subs::dur_text(3725), "1:02:05");
    EXPECT_EQ(subs::dur_text(0.5), "0:01");
    // 1e26 and 1e300 are finite but far above what a 64-bit integer holds, about 9.2e18.
    // Converting them would be undefined behaviour, so the range matters as much as the sign.
    for (auto bad : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e26, 1e300})
        EXPECT_EQ(subs::dur_text(bad), std::nullopt);
    EXPECT_EQ(subs::dur_text(std::nullopt), std::nullopt);

    // A public feed may not send downloads into the user's own network; a feed inside it may.
    const std::tuple<const char*, const char*, bool> hosts[] = {
        {"https://feeds.example.com/a.xml", "https://media.example.com/1.mp3", true},
        {"https://feeds.example.com/a.xml", "http://127.0.0.1:8123/v1/jobs", false},
        {"https://feeds.example.com/a.xml", "http://localhost/x", false},
        {"https://feeds.example.com/a.xml", "http://192.168.1.2/x", false},
        {"https://feeds.example.com/a.xml", "http://10.0.0.9/x", false},
        {"https://feeds.example.com/a.xml", "http://172.20.0.1/x", false},
        {"https://feeds.example.com/a.xml", "http://169.254.169.254/latest", false},
        {"https://feeds.example.com/a.xml", "http://[::1]:80/x", false},
        {"https://feeds.example.com/a.xml", "http://[fe80::1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[::ffff:127.0.0.1]/x", false},
        {"https://feeds.example.com/a.xml", "http://172.32.0.1/x", true},
        {"http://127.0.0.1:9000/feed.xml", "http://127.0.0.1:9000/a.mp3", true},
        {"http://192.168.1.5/feed.xml", "http://10.1.1.1/a.mp3", true},
        {"https://feeds.example.com/a.xml", "", false},
        // Every address that is not public, in every IPv6 form that carries an IPv4 one.
        {"https://feeds.example.com/a.xml", "http://198.18.0.1/x", false},
        {"https://feeds.example.com/a.xml", "http://198.19.255.1/x", false},
        {"https://feeds.example.com/a.xml", "http://198.20.0.1/x", true},
        {"https://feeds.example.com/a.xml", "http://224.0.0.1/x", false},
        {"https://feeds.example.com/a.xml", "http://239.255.255.250/x", false},
        {"https://feeds.example.com/a.xml", "http://255.255.255.255/x", false},
        {"https://feeds.example.com/a.xml", "http://[ff02::1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[64:ff9b::7f00:1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[64:ff9b::a00:1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[64:ff9b::808:808]/x", true},
        {"https://feeds.example.com/a.xml", "http://[2002:7f00:1::]/x", false},
        {"https://feeds.example.com/a.xml", "http://[2002:c0a8:102::1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[2002:808:808::1]/x", true},
        {"https://feeds.example.com/a.xml", "http://[::7f00:1]/x", false},
        {"https://feeds.example.com/a.xml", "http://[::a9fe:a9fe]/x", false},
        // The feed's own address, as yt-dlp gives a "file:" enclosure.
        {"https://feeds.example.com/a.xml", "https://feeds.example.com/a.xml", false},
        {"https://feeds.example.com/a.xml", "https://FEEDS.example.com:443/a.xml", false},
    };
    for (auto [sub, item, ok] : hosts) EXPECT_EQ(subs::auto_allowed(sub, item), ok) << item;
}

// ---- the store ----

class SubsStore : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override {
        for (auto& c : cores) c.shutdown();
    }

    // subs::install has to run before Core::open, because the options, with whatever it put in
    // services, are moved into the core. The copy in cores is what TearDown shuts down.
    Core open() {
        auto o = testing_support::core_options(dir.path());
        o.clock = [this] { return clock.load(); };
        // Jobs stay queued: nothing here runs them.
        o.services.pipeline = [](const Core&, std::uint64_t, const queue::Run&) {};
        subs::install(o.services);
        cores.push_back(Core::open(std::move(o)));
        return cores.back();
    }

    static std::int64_t count(const Core& core, const std::string& sql) {
        return library::with_db(core.library(), [&](library::Db& db) {
            auto stmt = db.prepare(sql);
            return stmt.step() ? stmt.i64(0) : -1;
        });
    }
    // Packs three columns into one string such as "queued/3/-". In SQL, joining with NULL gives
    // NULL, hence the IFNULL around the two ids. "(none)" means that the row does not exist.
    static std::string state(const Core& core, std::int64_t item) {
        return library::with_db(core.library(), [&](library::Db& db) {
            auto stmt = db.prepare("SELECT state || '/' || IFNULL(job_id, '-') || '/' || IFNULL(asset_id, '-') "
                                   "FROM sub_items WHERE id = ?1");
            stmt.bind_all(item);
            return stmt.step() ? stmt.text(0) : std::string("(none)");
        });
    }
    // Writes past the store's transition rules and events. An empty job or asset overwrites the
    // column with NULL rather than leaving it.
    static void set(const Core& core, std::int64_t item, std::string_view st, std::optional<std::int64_t> job,
                    std::optional<std::int64_t> asset) {
        library::with_db(core.library(), [&](library::Db& db) {
            db.prepare("UPDATE sub_items SET state = ?2, job_id = ?3, asset_id = ?4 WHERE id = ?1")
                .bind_all(item, st, job, asset)
                .run();
        });
    }

    LangGuard lang_guard;
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir dir;
    std::atomic<std::int64_t> clock{1'700'000'000'000};
    std::vector<Core> cores;
};

TEST_F(SubsStore, InsertingSubscriptions) {
    auto core = open();
    // Two of the four entries are stored. The ftp picture is dropped while its entry stays, and
    // the first "a" wins over its repeat, which has no length: its 61 seconds are kept as "1:01".
    std::vector<model::Entry> listing = {
        entry("a", "https://e.com/a", 1, 61, "ftp://e.com/a.jpg"),
        entry("b", "https://e.com/b", 2, {}, "https://e.com/b.jpg"),
        entry("a", "https://e.com/a", 1),  // listed twice: stored once
        entry("c", "file:///etc/passwd", 3, {}, "https://e.com/c.jpg"),  // not a web link: not stored
    };
    auto id = subs::insert_sub(core, "https://www.youtube.com/@chan", "youtube:UC1",
                               "频道名 · 频道里最新的视频", listing, "auto", "mp3");
    auto view = subs::view(core);
    ASSERT_EQ(view["subs"].size(), 1u);
    const auto& s = view["subs"][0];
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["title"], "频道名");
    EXPECT_EQ(s["kind"], "channel");
    EXPECT_EQ(s["plat"], "youtube");
    EXPECT_EQ(s["thumb"], "https://e.com/b.jpg");
    EXPECT_EQ(s["mode"], "auto");
    EXPECT_EQ(s["fmt"], "mp3");
    EXPECT_EQ(s["lastCheck"], clock.load());
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM sub_items WHERE state = 'old'"), 2);
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM sub_items WHERE thumb IS NULL AND dur = '1:01'"), 1);

    // The same URL, or another URL of the same list: refused, both tables unchanged.
    for (auto url : {"https://www.youtube.com/@chan", "https://www.youtube.com/channel/UC1"})
        EXPECT_EQ(error_message([&] {
                      // The first URL repeats the stored one; the second differs and is caught by
                      // its key. Entry z would raise the item count to 3 if a refusal left rows
                      // behind.
                      subs::insert_sub(core, url, "youtube:UC1", "x", {entry("z", "https://e.com/z", 1)}, "notify", "best");
                  }),
                  "已经订阅过了");
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM subs"), 1);
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM sub_items"), 2);

    // Lists without a key coexist; a blank or suffix-only title falls back to the host, an
    // empty listing leaves no picture, and any mode but "auto" is "notify".
    auto a = subs::insert_sub(core, "https://feeds.example.com/a.xml", std::nullopt, " · 频道里最新的视频", {}, "AUTO", "best");
    auto b = subs::insert_sub(core, "https://feeds.example.org/b.xml", std::nullopt, "  ", {}, "notify", "best");
    view = subs::view(core);
    ASSERT_EQ(view["subs"].size(), 3u);
    for (const auto& sub : view["subs"]) {
        if (sub["id"] == a) {
            EXPECT_EQ(sub["title"], "feeds.example.com");
            EXPECT_TRUE(sub["thumb"].is_null());
            EXPECT_EQ(sub["mode"], "notify");
            EXPECT_EQ(sub["kind"], "podcast");
        }
        if (sub["id"] == b) {
            EXPECT_EQ(sub["title"], "feeds.example.org");
        }
    }
}

TEST_F(SubsStore, NewEntriesDueListAndFailures) {
    auto core = open();
    auto id = subs::insert_sub(core, "https://e.com/feed.xml", std::nullopt, "Feed", {entry("a", "https://e.com/a", 1)},
                               "notify", "best");
    // A first check stores every entry it had not seen; an old one that returns stays old.
    clock += 1000;
    // insert_new returns the ids of the rows it added: b and c here, since a is already known from
    // subscribing and the repeated b is caught within the batch.
    auto fresh = subs::insert_new(core, id, {entry("a", "https://e.com/a", 1), entry("b", "https://e.com/b", 2),
                                             entry("b", "https://e.com/b", 2), entry("c", "https://e.com/c", 3)});
    ASSERT_EQ(fresh.size(), 2u);
    subs::item_act(core, fresh[0], "skip");
    set(core, fresh[1], "done", 4, 9);
    // An entry is known whatever its state, so a skipped or finished one is neither returned nor
    // stored again.
    EXPECT_TRUE(subs::insert_new(core, id, {entry("b", "https://e.com/b", 2), entry("c", "https://e.com/c", 3)}).empty());
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM sub_items"), 3);

    // Due exactly six hours after the last check, not a millisecond before.
    clock += subs::DUE_MS - 1;
    // The time runs from the last insert_new, not from subscribing 1000 ms earlier; counted from
    // there, the feed would already be due here.
    EXPECT_TRUE(subs::due(core).empty());
    clock += 1;
    EXPECT_EQ(subs::due(core), std::vector<std::int64_t>{id});

    // A success clears the failure count and text.
    library::with_db(core.library(), [&](library::Db& db) {
        db.prepare("UPDATE subs SET fails = 5, error = 'old' WHERE id = ?1").bind_all(id).run();
    });
    // An empty listing is still a successful check: it adds no items but resets the failure fields
    // and moves last_check.
    subs::insert_new(core, id, {});
    // One number checks both columns: fails 0 and a NULL error give 0 + 100, while fails left at 5
    // would give 105.
    EXPECT_EQ(count(core, "SELECT fails + (error IS NULL) * 100 FROM subs"), 100);
    EXPECT_EQ(count(core, "SELECT last_check FROM subs"), clock.load());
}

TEST_F(SubsStore, WriteBacksFollowTheStateTable) {
    auto core = open();
    auto sub = subs::insert_sub(core, "https://e.com/feed.xml", std::nullopt, "Feed", {}, "notify", "best");
    auto item = subs::insert_new(core, sub, {entry("a", "https://e.com/a", 1)}).at(0);
    auto events = core.subscribe();

    enum Op { EndDone, EndDoneNoAsset, EndFailed, Removed, Reconcile, Skip, Renew, Download };
    struct Case {
        const char* name;
        const char* before;  // state
        std::optional<std::int64_t> job;
        Op op;
        const char* after;   // state/job/asset
        bool event;
    };
    // Each row starts with asset 5 while job ends report 7, so the number left shows which was
    // kept: a success replaces it, a failure or a success without an asset does not. Job 3 is not
    // in the queue, which is why reconcile treats it as gone. Changes by job ends and removals are
    // announced; reconcile and the acts expect no event even when the state moves. Acts that do
    // not fit the state, such as skipping a queued item, are ignored.
    const Case cases[] = {
        {"done ends queued", "queued", 3, EndDone, "done/3/7", true},
        {"done ends failed", "failed", 3, EndDone, "done/3/7", true},
        {"done without asset keeps the stored one", "done", 3, EndDoneNoAsset, "done/3/5", true},
        {"a job end never touches a skipped item", "skipped", 3, EndDone, "skipped/3/5", false},
        {"failed ends queued", "queued", 3, EndFailed, "failed/3/5", true},
        {"failed leaves done", "done", 3, EndFailed, "done/3/5", false},
        {"removal renews queued", "queued", 3, Removed, "new/-/5", true},
        {"removal never touches done", "done", 3, Removed, "done/3/5", false},
        {"reconcile renews queued without a job", "queued", 3, Reconcile, "new/-/5", false},
        {"reconcile drops a stale job id", "done", 3, Reconcile, "done/-/5", false},
        {"skip a new item", "new", std::nullopt, Skip, "skipped/-/5", false},
        {"skip leaves queued", "queued", 3, Skip, "queued/3/5", false},
        {"renew a skipped item", "skipped", std::nullopt, Renew, "new/-/5", false},
        {"download leaves queued", "queued", 3, Download, "queued/3/5", false},
        {"download leaves done", "done", 3, Download, "done/3/5", false},
    };
    for (const auto& c : cases) {
        set(core, item, c.before, c.job, 5);
        // Drops events left from the row before, which would otherwise count for this one.
        while (events.try_recv()) {
        }
        switch (c.op) {
        case EndDone: subs::on_job_end(core, item, 7, true); break;
        case EndDoneNoAsset: subs::on_job_end(core, item, std::nullopt, true); break;
        case EndFailed: subs::on_job_end(core, item, 7, false); break;
        case Removed: subs::on_job_removed(core, item); break;
        case Reconcile: subs::reconcile(core); break;
        case Skip: subs::item_act(core, item, "skip"); break;
        case Renew: subs::item_act(core, item, "new"); break;
        case Download: subs::item_act(core, item, "download"); break;
        }
        EXPECT_EQ(state(core, item), c.after) << c.name;
        bool got = false;
        // try_recv does not wait, so an event must already be in the channel when the operation
        // returns.
        while (auto e = events.try_recv())
            if (auto* ev = std::get_if<queue::EventRef>(&*e); ev && (*ev)->type() == "subs") got = true;
        EXPECT_EQ(got, c.event) << c.name;
    }
    EXPECT_EQ(error_message([&] { subs::item_act(core, item, "zap"); }), "unknown act zap");

    // A removal while another job still names the item changes nothing; cancelling that last
    // job (the queue's own hook) gives the item back.
    model::AddRequest r;
    r.url = "https://e.com/a";
    r.sub_item = item;
    auto job = core.add(r);
    set(core, item, "queued", job->id, std::nullopt);
    subs::on_job_removed(core, item);
    EXPECT_EQ(state(core, item), "queued/" + std::to_string(job->id) + "/-");
    // Cancelling reaches the store through the hook set up by subs::install, and by then no job
    // names the item any more.
    core.act(job->id, model::JobAction::Cancel);
    EXPECT_EQ(state(core, item), "new/-/-");
}

TEST_F(SubsStore, ReconcileKeepsItemsWhoseJobsRemain) {
    auto core = open();
    auto sub = subs::insert_sub(core, "https://e.com/feed.xml", std::nullopt, "Feed", {}, "notify", "best");
    auto items = subs::insert_new(core, sub, {entry("a", "https://e.com/a", 1), entry("b", "https://e.com/b", 2)});
    // Queuing through the store writes the job id back.
    subs::download(core, items[0], "mp3");
    auto jobs = core.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->req.origin, "subs");
    EXPECT_TRUE(jobs[0]->req.audio_only);
    EXPECT_EQ(jobs[0]->req.format, "MP3");
    EXPECT_EQ(state(core, items[0]), "queued/" + std::to_string(jobs[0]->id) + "/-");
    set(core, items[0], "queued", 999, std::nullopt);
    set(core, items[1], "queued", 998, std::nullopt);
    // Both job ids are wrong on purpose. The queue still has a job made for items[0], so reconcile
    // restores its real id over 999; nothing matches items[1], so it becomes new.
    subs::reconcile(core);
    EXPECT_EQ(state(core, items[0]), "queued/" + std::to_string(jobs[0]->id) + "/-");
    EXPECT_EQ(state(core, items[1]), "new/-/-");

    // A request the queue refuses leaves the item failed and answers the refusal.
    library::with_db(core.library(), [&](library::Db& db) {
        db.prepare("UPDATE sub_items SET url = 'nonsense' WHERE id = ?1").bind_all(items[1]).run();
    });
    // The wording is left to the queue. The item carries no job id afterwards because no job was
    // added.
    EXPECT_NE(error_message([&] { subs::item_act(core, items[1], "download"); }), "");
    EXPECT_EQ(state(core, items[1]), "failed/-/-");
}

TEST_F(SubsStore, ViewShowsEveryNewItemAndTheNewestActedOn) {
    auto core = open();
    std::vector<model::Entry> old_entries;
    for (int i = 0; i < 3; ++i) old_entries.push_back(entry("o" + std::to_string(i), "https://e.com/o", i + 1));
    auto sub = subs::insert_sub(core, "https://e.com/feed.xml", std::nullopt, "Feed", old_entries, "notify", "best");
    std::vector<model::Entry> batch;
    // Every seventh entry has length 0, which dur_text turns into no text; the rest get 30 seconds
    // times i, so i = 121 is 3630 seconds, or "1:00:30".
    for (int i = 0; i < 503; ++i)
        batch.push_back(entry("e" + std::to_string(i), "https://e.com/" + std::to_string(i), i + 1, i % 7 ? 30.0 * i : 0));
    library::with_db(core.library(), [&](library::Db&) {});
    auto ids = subs::insert_new(core, sub, batch);
    ASSERT_EQ(ids.size(), 503u);
    library::with_db(core.library(), [&](library::Db& db) {
        // Spread the times so the order is by time, ties by id.
        db.prepare("UPDATE sub_items SET seen_at = seen_at + (id % 250) WHERE state = 'new'").run();
        // Relies on ids growing in insertion order: the first three rows stay new and 500 become
        // done. It has to follow the time update, which selects rows by the state changed here.
        db.prepare("UPDATE sub_items SET state = 'done', asset_id = id, job_id = id + 1000 WHERE state = 'new' AND id > ?1")
            .bind_all(ids[2])
            .run();
    });
    auto view = subs::view(core);
    // The table holds 506 rows: 3 old, 3 new and 500 done. Shown are the 3 new ones and 400 of the
    // rest, so the limit does not count new items.
    EXPECT_EQ(view["items"].size(), 403u);
    // The whole text is compared, times included, which works because the clock stands still
    // during the test.
    EXPECT_EQ(json::pretty(view), golden("subs.view.golden.json"));
}

}  // namespace subs_store_test
