#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/i18n.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "support/core_support.hpp"
#include "support/subs_feed.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using queue::Core;
using testing_support::error_message;
using testing_support::TempDir;
using testing_support::TestServer;

namespace subs_check_test {

using testing_support::eventually;

class SubsCheckE2E : public testing_support::SubsFeed {};

// A feed of one entry is a list all the same: it subscribes, and a check that finds one new
// entry in place of the old stores it as new.
TEST_F(SubsCheckE2E, AOneEntryFeedSubscribesAndChecks) {
    feed_of({1});
    auto id = subs::add(*core, server->url("/feed.xml"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'old'"), 1);
    feed_of({2});
    auto pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(pass.checked.failed, 0) << pass.checked.error.value_or("");
    EXPECT_EQ(pass.checked.fresh, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'new'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'old'"), 1);
}

// A check that fails in the library's database reports the reader's sentence, not SQLite's words:
// when the new entries cannot be stored, and when the failure of a fetch cannot be recorded.
TEST_F(SubsCheckE2E, ADatabaseFailureReadsAsASentence) {
    feed(1);
    auto id = subs::add(*core, server->url("/feed.xml"));
    struct Case {
        const char* trigger;
        bool feed_gone;
    };
    for (const auto& c : {Case{"BEFORE INSERT ON sub_items", false}, Case{"BEFORE UPDATE ON subs", true}}) {
        SCOPED_TRACE(c.trigger);
        library::with_db(core->library(), [&](library::Db& db) {
            db.exec(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse ") + c.trigger +
                    " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
        });
        if (c.feed_gone) {
            fs::remove(www / "feed.xml");
            engine::ytdlp::probe_cache_clear();
        } else {
            feed(2);
        }
        clock += 1000;
        auto pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
        EXPECT_EQ(pass.checked.failed, 1);
        EXPECT_EQ(pass.checked.error, "素材库出了问题，这次没有完成");
    }
}

TEST_F(SubsCheckE2E, SubscribingCheckingAndAutomaticDownloads) {
    feed(3);
    auto id = subs::add(*core, server->url("/feed.xml"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'old'"), 3);
    EXPECT_EQ(subs::view(*core)["subs"][0]["kind"], "podcast");
    EXPECT_EQ(subs::view(*core)["subs"][0]["title"], "Loop Cast");
    EXPECT_EQ(error_message([&] { subs::add(*core, server->url("/feed.xml")); }), "已经订阅过了");

    // Notify mode: two new entries are news.
    feed(5);
    auto pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(pass.checked.n, 1);
    EXPECT_EQ(pass.checked.fresh, 2);
    EXPECT_EQ(pass.checked.failed, 0);
    ASSERT_EQ(pass.news.size(), 1u);
    EXPECT_EQ(subs::to_json(pass.news[0]), json::parse(R"({"id":1,"title":"Loop Cast","n":2,"held":false})"));

    // Automatic mode: new entries are queued, downloaded and end done, each change told.
    subs::update(*core, id, "auto", "mp3");
    auto events = core->subscribe();
    feed(7);
    pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(pass.checked.fresh, 2);
    EXPECT_TRUE(pass.news.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state IN ('queued', 'done') AND job_id IS NOT NULL"), 2);
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM sub_items WHERE state = 'done'") == 2; }))
        << subs::view(*core).dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'done' AND asset_id IN (SELECT id FROM assets)"), 2);
    // Each episode is filed and queued with its plain enclosure link, never with the download
    // engine's own fragment.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE source_url LIKE '%/ep.mp3?n=%' AND source_url NOT LIKE '%#%'"), 2);
    for (const auto& job : core->jobs()) EXPECT_EQ(job->url.find('#'), std::string::npos) << job->url;
    // Each change is told once it is stored: the last one may still be on its way.
    int told = 0;
    EXPECT_TRUE(eventually(
        [&] {
            while (auto e = events.try_recv())
                if (auto* ev = std::get_if<queue::EventRef>(&*e); ev && (*ev)->type() == "subs") {
                    ++told;
                    EXPECT_EQ(std::get<model::event::Subs>((*ev)->payload).fresh, 2);  // the two notify-mode entries
                }
            return told >= 2;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(told, 2);

    // Too many at once: nothing is queued and the news says so.
    feed(18);
    pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(pass.checked.fresh, 11);
    ASSERT_EQ(pass.news.size(), 1u);
    EXPECT_TRUE(pass.news[0].held);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'new'"), 13);

    // A check of a subscription that is being checked is skipped.
    {
        auto claim = subs::Busy::take(id);
        ASSERT_TRUE(claim);
        EXPECT_FALSE(subs::Busy::take(id));
        pass = subs::check(*core, id);
        EXPECT_EQ(subs::to_json(pass.checked), json::parse(R"({"n":1,"fresh":0,"failed":0,"error":null})"));
    }
    EXPECT_TRUE(subs::Busy::take(id));

    // A failing fetch counts, but not while quitting.
    fs::remove(www / "feed.xml");
    engine::ytdlp::probe_cache_clear();
    const auto before = count("SELECT last_check FROM subs");
    quitting = true;
    pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(pass.checked.failed, 1);
    EXPECT_EQ(count("SELECT fails FROM subs"), 0);
    EXPECT_EQ(count("SELECT last_check FROM subs"), before);
    quitting = false;
    clock += 1000;
    for (int i = 1; i <= 3; ++i) {
        pass = subs::check(*core, id, {}, std::chrono::milliseconds(0));
        EXPECT_EQ(pass.checked.failed, 1);
        ASSERT_TRUE(pass.checked.error);
        EXPECT_EQ(count("SELECT fails FROM subs"), i);
        EXPECT_EQ(count("SELECT error IS NOT NULL FROM subs"), i >= 3 ? 1 : 0);
    }
    EXPECT_EQ(count("SELECT last_check FROM subs"), clock.load());
}

TEST_F(SubsCheckE2E, RefusalsAndTheLoop) {
    // A YouTube video is refused before anything is fetched; a page with one video after.
    EXPECT_EQ(error_message([&] { subs::add(*core, "https://www.youtube.com/watch?v=dQw4w9WgXcQ"); }),
              "这是一条帖子，不是频道、播放列表或播客，订阅不了");
    EXPECT_EQ(error_message([&] { subs::add(*core, "not a link"); }), "链接好像不完整，检查一下是不是少复制了开头的 https://");
    EXPECT_EQ(error_message([&] { subs::add(*core, server->url("/f.xml"), "notify", "avi"); }),
              "unknown subscription format: avi");
    EXPECT_TRUE(server->requests().empty());
    testing_support::write_text(www / "page.html", "<html><body><video src=\"ep.mp3\"></video></body></html>");
    EXPECT_EQ(error_message([&] { subs::add(*core, server->url("/page.html")); }),
              "这是一个视频，不是频道、播放列表或播客，订阅不了");
    EXPECT_EQ(count("SELECT COUNT(*) FROM subs"), 0);

    // The loop looks only at subscriptions that are due.
    feed(2);
    auto due = subs::add(*core, server->url("/feed.xml"));
    auto fresh = subs::insert_sub(*core, "https://e.com/other.xml", std::nullopt, "Other", {}, "notify", "best");
    library::with_db(core->library(), [&](library::Db& db) {
        db.prepare("UPDATE subs SET last_check = ?2 WHERE id = ?1").bind_all(due, clock.load() - subs::DUE_MS).run();
    });
    auto events = core->subscribe();
    std::jthread loop([&](std::stop_token stop) {
        subs::loop(*core, stop, {std::chrono::milliseconds(10), std::chrono::seconds(60), std::chrono::milliseconds(0)});
    });
    auto of = [&](const std::string& sql, std::int64_t sub) { return count(sql + " = " + std::to_string(sub)); };
    ASSERT_TRUE(eventually([&] { return of("SELECT last_check FROM subs WHERE id", due) == clock.load(); }));
    EXPECT_EQ(of("SELECT fails FROM subs WHERE id", due), 0);
    // The other one was never looked at: nobody asked its feed, which does not exist.
    EXPECT_EQ(of("SELECT fails FROM subs WHERE id", fresh), 0);
    EXPECT_EQ(of("SELECT COUNT(*) FROM sub_items WHERE sub_id", fresh), 0);
    ASSERT_TRUE(eventually([&] {
        while (auto e = events.try_recv())
            if (auto* ev = std::get_if<queue::EventRef>(&*e); ev && (*ev)->type() == "subs") return true;
        return false;
    }));
    loop.request_stop();
}

}  // namespace subs_check_test
