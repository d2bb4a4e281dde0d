// The pipeline's credentials and engine context, and the quality a request names.
#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/queue/pipeline.hpp"
#include "core/sites/login.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

using queue::Core;
using testing_support::TempDir;

namespace {

// The in-app sign-in store of a desktop, answering what the test says.
struct FakeStore : login::Store {
    enum class Answer { Cookies, Empty, Error } answer = Answer::Cookies;
    std::vector<std::string> asked;
    std::vector<login::Cookie> cookies(const std::vector<std::string>& domains, std::stop_token) override {
        asked = domains;
        if (answer == Answer::Error) throw errors::Error("store locked");
        if (answer == Answer::Empty) return {};
        login::Cookie c;
        c.name = "SESSDATA";
        c.value = "secret";
        c.domain = ".bilibili.com";
        return {c};
    }
};

class PipelineAuth : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override {
        for (auto& c : cores) c.shutdown();
    }
    Core open() {
        auto o = testing_support::core_options(dir.path());
        o.owner = true;
        cores.push_back(Core::open(std::move(o)));
        return cores.back();
    }
    static login::Cookie cookie(std::string name, std::string domain) {
        login::Cookie c;
        c.name = std::move(name);
        c.value = "v";
        c.domain = std::move(domain);
        return c;
    }
    // Opening the core and changing settings choose the language again.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir dir;
    std::vector<Core> cores;
};

}  // namespace

TEST_F(PipelineAuth, CredentialsPlan) {
    const std::string chrome =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
    struct Case {
        std::string name;
        std::string link;
        bool extension_cookies = false;
        std::optional<login::How> record;  // a bilibili sign-in on record
        std::optional<FakeStore::Answer> store;
        std::string browser_setting;
        bool browser_ok = true;
        // expected
        std::size_t cookies = 0;
        std::optional<std::string> user_agent;
        std::optional<std::string> browser;
        std::string source;
    };
    const std::string bili = "https://www.bilibili.com/video/BV1xx411c7mD";
    std::vector<Case> cases = {
        {"extension cookies with a Chrome user agent", "https://example.org/v/1", true, {}, {}, "", true, 1, chrome, {},
         "浏览器插件带来的登录状态"},
        {"stored sign-in without a store", bili, false, login::How::Login, {}, "", true, 0, {}, {}, ""},
        {"stored sign-in, store fails", bili, false, login::How::Login, FakeStore::Answer::Error, "", true, 0, {}, {}, ""},
        {"stored sign-in, store has nothing", bili, false, login::How::Login, FakeStore::Answer::Empty, "", true, 0, {}, {},
         ""},
        {"stored sign-in", bili, false, login::How::Login, FakeStore::Answer::Cookies, "", true, 1,
         login::login_user_agent(), {}, "Klipso 里登录的哔哩哔哩账号"},
        {"stored verification", bili, false, login::How::Verify, FakeStore::Answer::Cookies, "", true, 1,
         login::login_user_agent(), {}, "在 Klipso 里验证过的哔哩哔哩"},
        {"browser cookies for yt-dlp", "https://example.org/v/1", false, {}, {}, "firefox", true, 0, {}, "firefox",
         "Firefox 里的登录状态"},
        {"browser cookies for another engine", "https://example.org/v/1", false, {}, {}, "firefox", false, 0, {}, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        auto o = testing_support::core_options(own.path());
        auto core = Core::open(std::move(o));
        auto settings = core.settings();
        settings.cookies_from_browser = c.browser_setting;
        core.set_settings(settings);
        if (c.record) core.login_mark("bilibili", *c.record, 1);
        std::shared_ptr<FakeStore> store;
        if (c.store) {
            store = std::make_shared<FakeStore>();
            store->answer = *c.store;
            core.set_login_store(store);
        }
        std::vector<login::Cookie> sent;
        if (c.extension_cookies) sent.push_back(cookie("sid", "example.org"));
        std::optional<std::string_view> agent;
        if (c.extension_cookies) agent = chrome;
        auto auth = queue::auth_for_url(core, c.link, std::nullopt, sent, agent, false, c.browser_ok);
        EXPECT_EQ(auth.cookies.size(), c.cookies);
        EXPECT_EQ(auth.user_agent, c.user_agent);
        EXPECT_EQ(auth.browser, c.browser);
        EXPECT_EQ(auth.source, c.source);
        const bool carried = c.cookies > 0 || c.browser;
        EXPECT_EQ(auth.dir, carried ? login::auth_dir(core.paths()) : std::filesystem::path());
        if (c.extension_cookies) {
            auto targets = login::impersonate_targets(core.toolbox());
            EXPECT_EQ(auth.impersonate, login::pick_impersonate(targets, "chrome", login::ua_os(chrome)));
        }
        if (store && c.record) {
            EXPECT_EQ(store->asked, login::key_domains("bilibili"));
        }
        core.shutdown();
    }
}

TEST_F(PipelineAuth, StoredCookiesReachOnlyTheirOwnHosts) {
    // A sign-in chosen through the page address must not travel to the media host.
    auto core = open();
    core.login_mark("bilibili", login::How::Login, 1);
    core.set_login_store(std::make_shared<FakeStore>());
    auto auth = queue::auth_for_url(core, "http://127.0.0.1:9/v.mp4", "https://www.bilibili.com/video/BV1xx411c7mD", {},
                                  std::nullopt, false, false);
    ASSERT_EQ(auth.cookies.size(), 1u);
    auto jar = auth.jar();
    EXPECT_FALSE(jar.header_for("http://127.0.0.1:9/v.mp4"));
    EXPECT_EQ(jar.header_for("https://www.bilibili.com/video/BV1xx411c7mD"), "SESSDATA=secret");
}

TEST_F(PipelineAuth, NoteAuthLogsAndTellsAboutYouTubeOnce) {
    auto core = open();
    auto events = core.subscribe();
    model::AddRequest req;
    req.url = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    auto job = core.add(req);
    queue::JobHandle handle(core, job->id);

    auto noted = [&] {
        return std::ranges::count_if(core.job(job->id)->log,
                                     [](auto& l) { return l.text == "带上了登录状态：浏览器插件带来的登录状态"; });
    };
    login::Auth auth;
    auth.source = "浏览器插件带来的登录状态";
    queue::note_auth(core, handle, auth, *job);  // nothing carried: nothing said
    EXPECT_EQ(noted(), 0);

    auth.cookies = {cookie("SID", ".youtube.com")};
    queue::note_auth(core, handle, auth, *job);
    queue::note_auth(core, handle, auth, *job);
    EXPECT_EQ(noted(), 2);

    auto notices = [&](queue::Receiver& r) {
        int n = 0;
        while (auto item = r.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*item))
                if (auto* notice = std::get_if<model::event::Notice>(&(*e)->payload)) {
                    EXPECT_EQ(notice->key, "youtube_login");
                    EXPECT_EQ(notice->title, "这次带上了你的 YouTube 登录状态");
                    ++n;
                }
        return n;
    };
    EXPECT_EQ(notices(events), 1);

    // The notice is told once per data folder, also after a restart.
    core.shutdown();
    cores.clear();
    auto again = open();
    auto later = again.subscribe();
    auto job2 = again.add(req);
    queue::JobHandle handle2(again, job2->id);
    queue::note_auth(again, handle2, auth, *job2);
    EXPECT_EQ(notices(later), 0);
}

TEST_F(PipelineAuth, ContextCarriesBothTokens) {
    auto core = open();
    model::AddRequest req;
    req.url = "https://example.org/v.mp4";
    auto job = core.add(req);
    std::stop_source cancel, stop_rec;
    {
        std::lock_guard lock(queue::inner(core).running_lock);
        queue::inner(core).running.insert_or_assign(job->id, queue::Running{cancel, std::make_shared<queue::Wake>(), stop_rec});
    }
    auto ctx = queue::ctx(core, job->id);
    EXPECT_FALSE(ctx.cancel.stop_requested());
    stop_rec.request_stop();
    EXPECT_TRUE(ctx.cancel.stop_requested());
    EXPECT_FALSE(ctx.drop.stop_requested());
    cancel.request_stop();
    EXPECT_TRUE(ctx.drop.stop_requested());
    EXPECT_TRUE(ctx.auth.cookies.empty());
    EXPECT_EQ(ctx.paths.root, core.paths().root);

    // Without a run nothing fires them.
    auto idle = queue::ctx(core, job->id + 100);
    EXPECT_FALSE(idle.cancel.stop_possible());
    EXPECT_FALSE(idle.drop.stop_possible());
}

TEST(PipelineVariants, QualityTextPicksAVariant) {
    std::vector<model::Variant> vars(3);
    vars[0].p = "1080p";
    vars[1].p = "720p";
    vars[2].p = "480p";
    struct Case {
        std::optional<std::string> quality;
        std::optional<std::size_t> index;
    };
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},   {"最高可用", std::nullopt}, {"best", std::nullopt},
        {"720p", 1},                  {"700", 2},           {"100", 2},                {"1080P", 0},
        {"4000", 0},                  {"720pp", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.quality.value_or("(none)"));
        std::optional<std::string_view> q;
        if (c.quality) q = *c.quality;
        EXPECT_EQ(queue::variant_for(vars, q), c.index);
    }
    // A bitrate label is passed over; an exact label still wins.
    vars[0].p = "800 kbps";
    EXPECT_EQ(queue::variant_for(vars, "900"), 1u);
    EXPECT_EQ(queue::variant_for(vars, "800 kbps"), 0u);
}
