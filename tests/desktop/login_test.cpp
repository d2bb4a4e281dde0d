// In-app sign-ins and the hidden page reader: the window's rules and layout as tables, then real
// WebKitGTK views under an X server of the test's own, the GTK loop on the test's main thread
// and the callers on workers, as the program runs them. Sites are loopback: the sign-in store's
// proxy is a small server of the test that answers every host's pages and records each request.
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/net/httpd.hpp"
#include "core/sites/douyin.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"
#include "desktop/page_reader.hpp"
#include "desktop/shell/inner.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace login_test {

namespace fs = std::filesystem;
namespace dl = klipso_desktop::login;
namespace sites = klipso_desktop::shell::sites;
using namespace std::chrono_literals;
using testing_support::LangGuard;

// What the program logs while it lives, at `level` and above.
class LogCapture {
public:
    // Adds a sink to the default logger beside its existing ones and remembers the logger's level,
    // which the destructor puts back. The sink keeps a reference to out_, so out_ has to stay
    // declared before it. Lines below `level` are filtered out by the logger and don't reach the
    // text.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), level_(spdlog::default_logger()->level()) {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::default_logger()->set_level(level);
    }
    // The sink has to leave the logger before out_ dies: the logger shares ownership of the sink
    // and would go on writing into a destroyed stream.
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
        spdlog::default_logger()->set_level(level_);
    }
    // A copy would share the sink, and its destructor would restore the level a second time, so
    // copying is ruled out.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Flushes first, then returns a copy of everything since construction; reading doesn't clear
    // it.
    [[nodiscard]] std::string text() {
        spdlog::default_logger()->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

// ---- rules without a display ----

TEST(LoginRules, SiteViewsGoOnlyToWebAndInlinePages) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // The scheme decides and its letter case doesn't matter. The program's own schemes are refused
    // like file: and javascript:, and so is a text without a scheme.
    const Case cases[] = {
        {"https://accounts.example.com/x", true}, {"http://a.test/", true},      {"HTTPS://A.TEST/", true},
        {"about:blank", true},                    {"data:text/html,hi", true},   {"blob:https://a.test/1", true},
        {"klipso-app://localhost/index.html", false}, {"asset://localhost/x", false}, {"file:///etc/passwd", false},
        {"weixin://dl/chat", false},              {"javascript:alert(1)", false}, {"no scheme", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dl::may_navigate(c.url), c.allowed) << c.url;
}

TEST(LoginRules, LayoutPlacesTheSiteBetweenBarAndFooter) {
    struct Case {
        double width, height, inset;
        sites::Rect bar, site;
    };
    // The expected numbers take 58 for the top strip and 52 for the footer: 800 - 58 - 52 = 690,
    // and with an inset of 28, 520 - 28 - 58 - 52 = 382. When too little is left, the site's
    // height stops at 0 (109 - 58 is 51, less than 52). An inset of 28 in a window 20 high is cut
    // to 20, so the site starts at 20 + 58 = 78.
    const Case cases[] = {
        {1080, 800, 0, {0, 0, 1080, 800}, {0, 58, 1080, 690}},
        {560, 520, 28, {0, 28, 560, 492}, {0, 86, 560, 382}},
        {560, 109, 0, {0, 0, 560, 109}, {0, 58, 560, 0}},
        {560, 100, 28, {0, 28, 560, 72}, {0, 86, 560, 0}},
        {400, 20, 28, {0, 20, 400, 0}, {0, 78, 400, 0}},  // an inset taller than the window
    };
    for (const auto& c : cases) {
        auto got = dl::layout(c.width, c.height, c.inset);
        EXPECT_EQ(got.bar, c.bar) << c.width << "x" << c.height << " inset " << c.inset;
        EXPECT_EQ(got.site, c.site) << c.width << "x" << c.height << " inset " << c.inset;
    }
}

TEST(LoginRules, TitleNamesTheSiteAndWhatTheWindowIsFor) {
    // The language is fixed because the expected titles are Chinese sentences.
    LangGuard zh(i18n::Lang::ZhCN);
    dl::Session session;
    session.site = "host:example.org";
    // The "host:" prefix of a session's key must not show in the title: "host:example.org" reads
    // as example.org.
    EXPECT_EQ(dl::title_of(session), i18n::fill("登录{site}", {{"site", "example.org"}}));
    session.kind = dl::Kind::Verify;
    session.site = "bilibili";
    EXPECT_EQ(dl::title_of(session), "在" + ::login::key_name("bilibili") + "验证");
    // The Chinese title joins the site's name to its words without spaces.
    EXPECT_THAT(dl::title_of(session), testing::Not(testing::HasSubstr(" ")));
}

TEST(LoginRules, RuleListIsTheGoldenText) {
    // Compared character for character with the golden file, so a change to the rules, even in
    // spacing, needs that file updated too.
    EXPECT_EQ(dl::rules_json(), testing_support::read_text(testing_support::support_dir() / "golden" / "login_rules.json"));
}

TEST(LoginRules, StoreIdFollowsThePresenceOfKlipsoHome) {
    // The id is 16 bytes and depends on whether KLIPSO_HOME exists as well as on its value. An
    // empty value is not the same as an unset one, two folders get two ids, and one folder keeps
    // its id from call to call. Each ScopedEnv lives in its own block, so the settings don't
    // overlap.
    std::array<std::uint8_t, 16> unset{}, empty{}, one{}, other{};
    {
        testing_support::ScopedEnv env("KLIPSO_HOME", nullptr);
        unset = dl::store_id();
    }
    {
        testing_support::ScopedEnv env("KLIPSO_HOME", "");
        empty = dl::store_id();
    }
    {
        testing_support::ScopedEnv env("KLIPSO_HOME", "/tmp/a");
        one = dl::store_id();
        EXPECT_EQ(dl::store_id(), one);
    }
    {
        testing_support::ScopedEnv env("KLIPSO_HOME", "/tmp/b");
        other = dl::store_id();
    }
    EXPECT_EQ(unset, ::login::store_uuid(std::nullopt));
    EXPECT_NE(empty, unset);
    EXPECT_NE(one, other);
}

TEST(LoginRules, CookiesKeepTheirFormThroughTheStore) {
    struct Case {
        std::string_view what;
        login::BrowserCookie given;
        login::BrowserCookie expected;
    };
    // The plain cookie the cases start from: no expiry, no flags and no SameSite policy set here.
    auto cookie = [](std::string domain, bool host_only, std::string path = "/") {
        login::BrowserCookie c;
        c.cookie.name = "n";
        c.cookie.value = "v";
        c.cookie.domain = std::move(domain);
        c.cookie.host_only = host_only;
        c.cookie.path = std::move(path);
        return c;
    };
    // Takes the cookie by value and returns the altered copy, so the given and expected columns
    // can't change each other.
    auto with = [](login::BrowserCookie c, auto change) {
        change(c);
        return c;
    };
    // What stored_form settles: an empty path becomes "/", and the leading dot follows host_only,
    // not the spelling given: ".a.test" marked host-only loses its dot, "a.test" marked as a
    // domain cookie gains one. SameSite counts in exactly the lower-case forms "strict" and "lax";
    // "Lax" and "none" end as no policy. A cookie for a whole public suffix such as ".com" comes
    // back as an empty cookie.
    const Case cases[] = {
        {"session cookie", cookie("a.test", true), cookie("a.test", true)},
        {"expiry kept",
         with(cookie("a.test", true), [](auto& c) { c.cookie.expires = 2000000000; }),
         with(cookie("a.test", true), [](auto& c) { c.cookie.expires = 2000000000; })},
        {"empty path", cookie("a.test", true, ""), cookie("a.test", true)},
        {"host-only stays host-only", cookie(".a.test", true), cookie("a.test", true)},
        {"domain cookie keeps its dot", cookie(".a.test", false), cookie(".a.test", false)},
        {"domain cookie gets its dot", cookie("a.test", false), cookie(".a.test", false)},
        {"strict", with(cookie("a.test", true), [](auto& c) { c.same_site = "strict"; }),
         with(cookie("a.test", true), [](auto& c) { c.same_site = "strict"; })},
        {"lax", with(cookie("a.test", true), [](auto& c) { c.same_site = "lax"; }),
         with(cookie("a.test", true), [](auto& c) { c.same_site = "lax"; })},
        {"Lax is no policy", with(cookie("a.test", true), [](auto& c) { c.same_site = "Lax"; }), cookie("a.test", true)},
        {"none is no policy", with(cookie("a.test", true), [](auto& c) { c.same_site = "none"; }), cookie("a.test", true)},
        {"flags", with(cookie("a.test", true), [](auto& c) { c.cookie.secure = c.cookie.http_only = true; }),
         with(cookie("a.test", true), [](auto& c) { c.cookie.secure = c.cookie.http_only = true; })},
        {"public suffix refused", cookie(".com", false), login::BrowserCookie{}},
    };
    for (const auto& c : cases) {
        auto got = sites::stored_form(c.given);
        EXPECT_EQ(got.cookie, c.expected.cookie) << c.what;
        EXPECT_EQ(got.same_site, c.expected.same_site) << c.what;
    }
}

TEST(LoginRules, ExpiryIsCutToWholeSeconds) {
    // Microseconds go in and seconds come out, with the fraction cut off: 1,700,000,000.9 s gives
    // 1,700,000,000. The cut goes towards zero, so -1.9 s gives -1 and not -2.
    EXPECT_EQ(sites::whole_seconds(0), 0);
    EXPECT_EQ(sites::whole_seconds(1'700'000'000'900'000), 1'700'000'000);
    EXPECT_EQ(sites::whole_seconds(1'700'000'001'000'000), 1'700'000'001);
    EXPECT_EQ(sites::whole_seconds(-1'900'000), -1);
}

// ---- real views ----

// Every site the views open: the store's proxy answers for every host and records each request.
class Sites {
public:
    // What one address answers. Each entry of `cookies` becomes a Set-Cookie header of its own.
    struct Page {
        std::string body;
        std::vector<std::string> cookies;  // Set-Cookie values
        std::string type = "text/html; charset=utf-8";
    };
    // One request as it arrived: host without port, path without query, and the raw Cookie header,
    // empty when there was none.
    struct Seen {
        std::string host, path, cookie;
    };

    Sites() {
        httpd::Router router;
        // A fallback handler takes whatever path is asked, so the pages can be a plain map that
        // tests fill while the server runs.
        router.fallback([this](httpd::Request& request) { return answer(request); });
        // Port 0 lets the system pick a free port, which proxy() and port() then report; test
        // programs running side by side don't collide.
        auto listener = httpd::Listener::bind("127.0.0.1", 0);
        server_ = httpd::Server::start(std::move(listener), std::move(router));
    }
    [[nodiscard]] std::string proxy() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    // The key is host and path run together, such as "site.test/set", without scheme, port or
    // query. A second put for the same key replaces the page.
    void put(const std::string& host_path, Page page) {
        std::lock_guard guard(lock_);
        pages_[host_path] = std::move(page);
    }
    // Returns a copy taken under the lock, so a caller can walk it while the server goes on
    // recording.
    [[nodiscard]] std::vector<Seen> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }
    // Gives the first matching request. Tests use it as a wait condition, and a request answered
    // with 404 is found as well.
    [[nodiscard]] std::optional<Seen> find(const std::string& host, const std::string& path) const {
        for (auto& s : seen())
            if (s.host == host && s.path == path) return s;
        return std::nullopt;
    }

private:
    httpd::Response answer(httpd::Request& request) {
        std::string target = request.target;
        std::string host(request.header("host").value_or(""));
        if (target.starts_with("http://")) {
            auto slash = target.find('/', 7);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        std::string path = target.substr(0, target.find('?'));
        if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
        Page page;
        bool found = false;
        {
            std::lock_guard guard(lock_);
            // Recorded before the page is looked up, so addresses without a page count too. The
            // probe page of a later test reports through such addresses and needs no pages for
            // them.
            seen_.push_back({host, path, std::string(request.header("cookie").value_or(""))});
            auto it = pages_.find(host + path);
            if (it != pages_.end()) {
                // Copied out under the lock, so the answer is built without holding it and a put
                // at the same time can't change the page halfway.
                page = it->second;
                found = true;
            }
        }
        if (!found) return httpd::Response::text(404, "no page");
        auto response = httpd::Response::text(200, page.body, page.type);
        // `add` keeps one header line per cookie, where `set` would leave a single one.
        for (auto& c : page.cookies) response.add("set-cookie", c);
        // Without this a page opened a second time could come from the browser's cache, and the
        // waits on a recorded request would not see it.
        response.set("cache-control", "no-store");
        return response;
    }

    mutable std::mutex lock_;  // guards pages_ and seen_
    std::map<std::string, Page> pages_;
    std::vector<Seen> seen_;
    // Declared last and so destroyed first: the handler uses the lock, the map and the list above,
    // which have to outlive the server.
    std::unique_ptr<httpd::Server> server_;
};

// One answer of a command, as the page would get it.
struct Answer final : klipso_desktop::shell::Reply {
    // Guards both results below: the answer may be given on another thread than the test's, so
    // readers take this lock as well.
    std::mutex lock;
    std::optional<json::Value> value;
    std::optional<std::string> error;
    void resolve(const json::Value& v) override {
        std::lock_guard guard(lock);
        value = v;
    }
    void reject(std::string text) override {
        std::lock_guard guard(lock);
        error = std::move(text);
    }
};

// The test's own thread plays the program's main thread and owns the GTK loop, which turns only
// inside pump_until and the helpers built on it. Work that blocks until the main thread answers
// therefore goes through on_worker, which pumps while it waits; a blocking call made directly on
// the test's thread would stop the loop it depends on.
class LoginE2E : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<testing_support::TempDir>();
        // A second process of a test works on the data folder it was given.
        if (!std::getenv("KLIPSO_LOGIN_CHILD")) ::setenv("KLIPSO_HOME", home_->path().c_str(), 1);
        // Called after KLIPSO_HOME is set and before a view or the cookie store exists, so a
        // derived fixture can put files in the way of what is set up later.
        prepare_home();
        xvfb_ = std::make_unique<testing_support::Xvfb>("1600x1200x24");
        // The display has to be in the environment before gtk_init_check reads it below.
        xvfb_->use();
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << xvfb_->reach();
        // The test's thread is the main thread for the whole test.
        g_main_context_acquire(g_main_context_default());
        klipso_desktop::shell::Hooks hooks;
        // Only the sign-in window's events are passed on; those of other windows, such as the
        // reader's, are dropped here.
        hooks.window_event = [](std::string_view label, klipso_desktop::shell::WindowEvent event) {
            if (label == dl::WINDOW) dl::on_window_event(event);
        };
        // Stands between the views and the real command gate. Each call is noted and then handed
        // on, with the test's Answer in place of the view's own reply, so the gate's verdict lands
        // where a test can read it.
        hooks.command = [this](klipso_desktop::shell::Invocation call) {
            auto answer = std::make_shared<Answer>();
            {
                // The block ends before the gate is called, so a command that calls back into this
                // hook doesn't meet a held lock.
                std::lock_guard guard(calls_lock_);
                // Calls are filed as label and command with a space between, for example
                // "login-bar js_log", the form call_of searches for.
                calls_.emplace_back(call.label + " " + call.cmd, answer);
                if (call.label == "main" && call.cmd == "js_log") logged_.push_back(call.args.value("msg", std::string()));
                if (call.label == dl::BAR && call.cmd == "js_log") bar_logged_.push_back(call.args.value("msg", std::string()));
            }
            call.reply = answer;
            klipso_desktop::invoke_gate(std::move(call));
        };
        klipso_desktop::shell::attach({}, std::move(hooks));
        // All traffic of the site views goes to the test's server, which makes invented hosts such
        // as site.test reachable without a name lookup.
        sites::use_store({.dir = dl::store_dir(), .proxy = sites_.proxy()});
        // A wide limit for the main thread, so a slow machine does not fail a test, and a short
        // one for blanking a page, so that closing a window doesn't hold a test up.
        dl::set_waits({.main_thread = 60s, .blank = 2s});
    }
    // Gives back the context acquired in SetUp; the next test of the program acquires it again.
    void TearDown() override { g_main_context_release(g_main_context_default()); }
    virtual void prepare_home() {}

    // Runs the loop until `done` holds; fails after a generous limit.
    static void pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        // The steady clock is used so that a change of the system time can't shorten or stretch
        // the wait.
        const auto until = std::chrono::steady_clock::now() + limit;
        // The condition is checked before the loop turns, so one that already holds returns
        // without handling any event. It runs on the test's thread and may itself pump or call
        // on_worker, as several conditions below do.
        while (!done()) {
            // Thrown, not asserted: the test must not go on past a wait that failed.
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("timed out waiting on the loop");
            // Handles whatever is ready without blocking, then the thread sleeps 5 ms. A blocking
            // iteration could sleep through a condition that another thread makes true.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    static void pump_for(std::chrono::milliseconds span) {
        // A pause that keeps the loop alive: the condition is the clock alone. The limit of
        // pump_until still applies, so a span has to stay below its 90 seconds.
        const auto until = std::chrono::steady_clock::now() + span;
        pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
    // Runs `work` on a worker while the loop turns, as commands and the core call in.
    template <class F>
    static auto on_worker(F work) -> decltype(work()) {
        // Starts the work on a thread of its own. Its result, or the exception it threw, comes
        // back through get() on the test's thread, which is why tests can wrap on_worker in
        // EXPECT_THROW.
        auto running = std::async(std::launch::async, std::move(work));
        pump_until([&] { return running.wait_for(0s) == std::future_status::ready; }, 180s);
        return running.get();
    }

    static dl::Session session_for(std::string site, dl::Kind kind = dl::Kind::Login) {
        dl::Session s;
        s.site = std::move(site);
        s.kind = kind;
        // Every session made here gets a new generation number from the shared counter, so late
        // work of an earlier session can be told from the current one, even for the same site.
        s.gen = ++dl::state().next_gen;
        return s;
    }
    // Opens the window on `url` for the session, installed as `login_open` does.
    std::optional<std::string> open(const dl::Session& session, const std::string& url) {
        {
            // The lock is held for the assignment alone. show() then runs on a worker while the
            // main thread keeps turning, and either may need the session. The result is empty on
            // success and an error text otherwise.
            std::lock_guard guard(dl::state().session_lock);
            dl::state().session = session;
        }
        return on_worker([&] { return dl::show(session, url); });
    }
    static std::string uri_of(std::string_view label) { return klipso_desktop::shell::uri(label).value_or(""); }
    static GtkWindow* window_titled(const std::string& title) {
        // The list belongs to this function and is freed below, but the windows in it do not: the
        // returned pointer is borrowed and goes stale once the window is destroyed.
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* at = all; at; at = at->next)
            if (const char* t = gtk_window_get_title(GTK_WINDOW(at->data)); t && title == t) found = GTK_WINDOW(at->data);
        g_list_free(all);
        return found;
    }
    // Returns the first call filed under that name, or null while none has come, so it can serve
    // directly as a wait condition.
    std::shared_ptr<Answer> call_of(const std::string& what) {
        std::lock_guard guard(calls_lock_);
        for (auto& [name, answer] : calls_)
            if (name == what) return answer;
        return nullptr;
    }

    // Declared first and destroyed last: the test's server and the X server go before the folder
    // they worked beside is removed.
    std::unique_ptr<testing_support::TempDir> home_;
    std::unique_ptr<testing_support::Xvfb> xvfb_;
    Sites sites_;
    std::mutex calls_lock_;  // guards calls_
    // Each call with its answer, in order of arrival. The answer is shared, since the gate may
    // still fill it after a test has picked it up.
    std::vector<std::pair<std::string, std::shared_ptr<Answer>>> calls_;
    std::vector<std::string> logged_;      // what the main view's page logged
    std::vector<std::string> bar_logged_;  // what the bar view's page logged
};

TEST_F(LoginE2E, WindowOpensOnceAndIsReusedForTheNextSite) {
    // Titles come from the catalogue, and the window is looked up by its title, so the language
    // has to hold still for the whole test.
    LangGuard zh(i18n::Lang::ZhCN);
    sites_.put("www.site.test/a", {"<html><body>a</body></html>"});
    sites_.put("other.test/b", {"<html><body>b</body></html>"});
    auto first = session_for("host:site.test");
    ASSERT_EQ(open(first, "http://www.site.test/a"), std::nullopt);
    pump_until([&] { return uri_of(dl::SITE) == "http://www.site.test/a"; });
    pump_until([&] {
        std::lock_guard guard(dl::state().session_lock);
        return dl::state().session && dl::state().session->host == "site.test";
    });
    EXPECT_TRUE(klipso_desktop::shell::visible(dl::WINDOW));
    auto size = sites::inner_size(dl::WINDOW);
    ASSERT_TRUE(size);
    // inner_size reports device pixels; dividing by the scale gives the logical size, 1080 by 800,
    // on a display of any scale.
    EXPECT_EQ(size->size.width / size->scale, 1080);
    EXPECT_EQ(size->size.height / size->scale, 800);
    GtkWindow* window = window_titled(dl::title_of(first));
    ASSERT_NE(window, nullptr);

    auto second = session_for("host:other.test", dl::Kind::Verify);
    // A site of another host and a check instead of a sign-in, so both the page and the title have
    // to change for the pointer comparison below to mean anything.
    ASSERT_EQ(open(second, "http://other.test/b"), std::nullopt);
    pump_until([&] { return sites_.find("other.test", "/b").has_value(); });
    EXPECT_EQ(window_titled(dl::title_of(second)), window) << "the same window, retitled";
    // Counts the visible top-level windows of the whole process. The title lookup alone would miss
    // a leftover first window that kept being shown.
    GList* all = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* at = all; at; at = at->next) shown += gtk_widget_get_visible(GTK_WIDGET(at->data)) ? 1 : 0;
    g_list_free(all);
    EXPECT_EQ(shown, 1);
}

TEST_F(LoginE2E, PopupLoadsInTheSiteView) {
    // The page opens its popup from a script while loading, with no click involved.
    sites_.put("site.test/", {R"(<html><body><script>window.open("http://site.test/popped")</script></body></html>)"});
    sites_.put("site.test/popped", {"<html><body>popped</body></html>"});
    ASSERT_EQ(open(session_for("host:site.test"), "http://site.test/"), std::nullopt);
    pump_until([&] { return sites_.find("site.test", "/popped").has_value(); });
    EXPECT_EQ(uri_of(dl::SITE), "http://site.test/popped");
    // Two requests in all: the page and its popup. A popup opened in a second view as well would
    // ask for the address again.
    EXPECT_EQ(sites_.seen().size(), 2u);
}

// The rule list on a view of a context that serves our schemes through handlers that record
// what reaches them: an ordinary page's references to those schemes reach the handlers without
// the list and never with it, while its http image still loads.
TEST_F(LoginE2E, RuleListKeepsOurSchemesFromTheirHandlers) {
    testing_support::TempDir www, filters;
    // Both pages hold the same references, and each address ends in the page's own name, so a
    // request can be traced to the page that made it.
    for (const std::string v : {"plain", "ruled"})
        testing_support::write_text(www / (v + ".html"),
                                    "<html><body><img src=\"asset://localhost/a?v=" + v + "\"><img src=\"ipc://localhost/b?v=" + v +
                                        "\"><img src=\"klipso-app://localhost/c?v=" + v + "\"><img src=\"/pic.png?v=" + v +
                                        "\"></body></html>");
    testing_support::write_text(www / "pic.png", "not really a picture");
    testing_support::TestServer server(www.path());

    // Filled by the scheme handlers and read by the test. Every handler gets a pointer to this
    // object on the stack, so it has to outlive the views and the context.
    struct Seen {
        std::mutex lock;
        std::vector<std::string> uris;
    } seen;
    // An ephemeral context of the test's own keeps these handlers away from the one the program's
    // views use.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    for (const char* scheme : {"asset", "ipc", "klipso-app"})
        webkit_web_context_register_uri_scheme(
            context, scheme,
            [](WebKitURISchemeRequest* request, gpointer data) {
                auto* into = static_cast<Seen*>(data);
                {
                    std::lock_guard guard(into->lock);
                    into->uris.emplace_back(webkit_uri_scheme_request_get_uri(request));
                }
                // The request has to be finished in some way. Failing it is enough, since the test
                // asks whether the handler was reached and not what the image showed.
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "none");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            },
            &seen, nullptr);
    // Matches on the end of the address: "v=plain" and "v=ruled" close every address of their
    // page.
    auto reached = [&](const std::string& v) {
        std::lock_guard guard(seen.lock);
        return std::ranges::count_if(seen.uris, [&](const std::string& u) { return u.ends_with("v=" + v); });
    };
    auto image_fetched = [&](const std::string& v) {
        for (const auto& line : server.requests())
            if (line.find("/pic.png?v=" + v) != std::string::npos) return true;
        return false;
    };

    // The list is compiled into a folder of the test's own, not the store the program uses.
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filters.path().c_str());
    const std::string rules = dl::rules_json();
    // g_bytes_new copies the text, so the compile that runs on later doesn't depend on `rules`.
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    // The callback writes here through a raw pointer. The wait for `done` below keeps the object
    // alive until the callback has run.
    struct Compiled {
        bool done = false;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    } compiled;
    webkit_user_content_filter_store_save(
        store, "test-rules", source, nullptr,
        [](GObject* from, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Compiled*>(data);
            GError* error = nullptr;
            out->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, &error);
            if (error) out->error = error->message, g_error_free(error);
            out->done = true;
        },
        &compiled);
    g_bytes_unref(source);
    pump_until([&] { return compiled.done; });
    ASSERT_NE(compiled.filter, nullptr) << compiled.error;

    // Shows one page in a window of its own. The filter joins the content manager before the view
    // exists, so it is in force from the first request. The view holds its own reference to the
    // manager, so ours is dropped.
    auto load = [&](const std::string& v, bool ruled) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (ruled) webkit_user_content_manager_add_filter(content, compiled.filter);
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, server.url("/" + v + ".html").c_str());
        return window;
    };
    // The control: without the list all three schemes reach their handlers. Only that makes a
    // count of 0 for the other page a result of the list, and not of a page that doesn't ask.
    GtkWidget* plain = load("plain", false);
    pump_until([&] { return reached("plain") == 3 && image_fetched("plain"); });
    GtkWidget* ruled = load("ruled", true);
    pump_until([&] { return image_fetched("ruled"); });
    // Whatever the page would still ask has had its time: the plain page asked all three at once.
    pump_for(1s);
    // By now the ruled page's http image was fetched and a further second has passed, so 0 means
    // blocked and not merely slow.
    EXPECT_EQ(reached("ruled"), 0) << testing::PrintToString(seen.uris);
    // The windows go first, since their views still use the filter and the context released after
    // them.
    gtk_widget_destroy(plain);
    gtk_widget_destroy(ruled);
    webkit_user_content_filter_unref(compiled.filter);
    g_object_unref(store);
    g_object_unref(context);
}

TEST_F(LoginE2E, CloseButtonHidesAtOnceAndDestroysAfterBlanking) {
    // A blank wait far beyond the limit below: the window goes once its page has blanked, not
    // when the wait runs out.
    dl::set_waits({.main_thread = 60s, .blank = 60s});
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    // The session is made inline; the second session_for below serves for its title alone, which
    // depends on site and kind and not on the generation.
    ASSERT_EQ(open(session_for("host:site.test"), "http://site.test/"), std::nullopt);
    pump_until([&] { return uri_of(dl::SITE) == "http://site.test/"; });
    GtkWidget* window = GTK_WIDGET(window_titled(dl::title_of(session_for("host:site.test"))));
    ASSERT_NE(window, nullptr);
    gtk_window_close(GTK_WINDOW(window));
    // A short turn of the loop to deliver the close request, far below what blanking is allowed,
    // so being hidden here shows that hiding doesn't wait for it.
    pump_for(50ms);
    EXPECT_FALSE(gtk_widget_get_visible(window)) << "hidden at once";
    {
        std::lock_guard guard(dl::state().session_lock);
        EXPECT_FALSE(dl::state().session) << "the sign-in ended";
    }
    // The limit of 30 s lies below the blank wait of 60 s. A window that went only when that wait
    // ran out would fail here.
    pump_until([] { return !klipso_desktop::shell::exists(dl::WINDOW); }, 30s);
    EXPECT_FALSE(klipso_desktop::shell::exists(dl::SITE));
    // The flag marks a close in progress. Left set, it would still be standing when the next
    // sign-in window opens.
    EXPECT_FALSE(dl::state().closing) << "the destroyed event took the flag";
}

TEST_F(LoginE2E, MainWindowEndClosesSignInAndReaderAtOnce) {
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    sites_.put("dy.test/page", {"<html><body>x</body></html>"});
    // This capture only serves to get the reader's window built. It has no matcher and a limit of
    // 100 ms, so it ends soon with nothing taken, and the window stays for reuse.
    webpage::Capture capture;
    capture.url = "http://dy.test/page";
    capture.limit = 100ms;
    (void)on_worker([&] { return klipso_desktop::page_reader::Reader::make()->capture(capture, {}); });
    ASSERT_TRUE(klipso_desktop::shell::exists(klipso_desktop::page_reader::WINDOW));
    ASSERT_EQ(open(session_for("host:site.test"), "http://site.test/"), std::nullopt);
    // What the main window's end calls, on the main thread.
    klipso_desktop::login::close_all();
    klipso_desktop::page_reader::close();
    // The loop is not turned between the closing calls and these checks, so both windows have to
    // be gone by the time the calls return, without the blanking that the close button waits for.
    EXPECT_FALSE(klipso_desktop::shell::exists(dl::WINDOW));
    EXPECT_FALSE(klipso_desktop::shell::exists(klipso_desktop::page_reader::WINDOW));
    std::lock_guard guard(dl::state().session_lock);
    EXPECT_FALSE(dl::state().session);
}

// Run as a second process by the test below: prints the names of the store's cookies.
TEST_F(LoginE2E, ChildPrintsTheStore) {
    // The mark in the environment tells the two runs apart: in a normal run of the program this
    // test skips itself. SetUp looks at the same mark and leaves KLIPSO_HOME as the parent set it.
    if (!std::getenv("KLIPSO_LOGIN_CHILD")) GTEST_SKIP() << "run by StoreIsSharedByTheProcessesOfOneDataFolder";
    // One line per cookie with a fixed prefix, so the parent can find a name in output that also
    // holds the test framework's own lines.
    for (auto& c : on_worker([] { return dl::all_cookies(); })) std::printf("cookie:%s\n", c.name.c_str());
    std::fflush(stdout);
}

TEST_F(LoginE2E, StoreIsSharedByTheProcessesOfOneDataFolder) {
    login::BrowserCookie kept;
    // The expiry makes it a persistent cookie; one without an expiry lasts for a browser session
    // and is not meant for another process to find.
    kept.cookie = {.name = "shared", .value = "1", .domain = "site.test", .expires = login::now_secs() + 3600};
    ASSERT_EQ(on_worker([&] { return dl::set_cookies({kept}); }), 1u);
    // Runs this same program again with a filter for the single child test. Both environment
    // settings end with the lambda, so the parent's own values are back afterwards.
    auto child = [](const fs::path& home) {
        testing_support::ScopedEnv mark("KLIPSO_LOGIN_CHILD", "1");
        testing_support::ScopedEnv data("KLIPSO_HOME", home.c_str());
        auto ran = testing_support::run({fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=LoginE2E.ChildPrintsTheStore"});
        EXPECT_EQ(ran.status, 0) << ran.out;
        return ran.out;
    };
    EXPECT_THAT(child(home_->path()), testing::HasSubstr("cookie:shared\n"));
    testing_support::TempDir elsewhere;
    // The counter-check: with another data folder the child prints no cookie at all, so the first
    // result came from the shared folder and not from a store common to all processes.
    EXPECT_THAT(child(elsewhere.path()), testing::Not(testing::HasSubstr("cookie:")));
}

TEST_F(LoginE2E, OnlyTheBarViewHasTheBridge) {
    // The site page looks for the bridge, tries our schemes and an ordinary image, and says
    // what it found by loading addresses the server records.
    const std::string probe = R"(<html><body><script>
      window.keep = [];
      function tell(what) { const i = new Image(); keep.push(i); i.src = "http://site.test/tell/" + what; }
      tell(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.klipso ? "bridge" : "nobridge");
      tell(window.klipsoShell ? "shell" : "noshell");
      for (const [name, src] of [["app", "klipso-app://localhost/index.html"], ["asset", "asset://localhost/x.png"],
                                 ["http", "http://site.test/img.png"]]) {
        const img = new Image();
        keep.push(img);
        img.onload = () => tell("loaded-" + name);
        img.onerror = () => tell("failed-" + name);
        img.src = src;
      }
    </script></body></html>)";
    // The page keeps its images in an array so they aren't collected before they report. Each
    // report is itself an image request to /tell/, which the server records even though no such
    // page exists.
    sites_.put("site.test/", {probe});
    // A 1×1 GIF.
    sites_.put("site.test/img.png",
               {std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                            "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                            43),
                {},
                "image/gif"});
    ASSERT_EQ(open(session_for("host:site.test"), "http://site.test/"), std::nullopt);
    // The ordinary image has to load first. It proves that the page's script ran and that loading
    // and reporting work, so the two failures awaited next say something about the schemes.
    pump_until([&] { return sites_.find("site.test", "/tell/loaded-http").has_value(); });
    pump_until([&] {
        return sites_.find("site.test", "/tell/failed-app").has_value() && sites_.find("site.test", "/tell/failed-asset");
    });
    // Reports from the page: neither the raw message handler nor the script object built on it is
    // visible to a site.
    EXPECT_TRUE(sites_.find("site.test", "/tell/nobridge"));
    EXPECT_TRUE(sites_.find("site.test", "/tell/noshell"));
    EXPECT_FALSE(sites_.find("site.test", "/tell/loaded-app"));
    EXPECT_FALSE(sites_.find("site.test", "/tell/loaded-asset"));

    // The bar page calls through the bridge: its own command passes, another is refused.
    pump_until([] { return uri_of(dl::BAR).starts_with("klipso-app://localhost/index.html"); });
    // Asked again until the page's script has run: a loaded machine may take a while.
    pump_until([&] {
        // Evaluated repeatedly, but the `asked` flag lets the two calls go out once, and not
        // before the page's script has made klipsoShell. Both are sent in one go, one command the
        // bar may use and one it may not.
        klipso_desktop::shell::evaluate(dl::BAR, R"(window.klipsoShell && !window.asked && (window.asked = true,
            window.klipsoShell.invoke("js_log", {level: "info", msg: "bar"}),
            window.klipsoShell.invoke("add_job", {req: {url: "http://site.test/v.mp4"}}));)");
        pump_for(200ms);
        return call_of("login-bar js_log") && call_of("login-bar add_job");
    });
    auto log = call_of("login-bar js_log");
    auto add = call_of("login-bar add_job");
    // A call is filed before the gate answers it, so the answers are waited for separately. Both
    // locks are taken together, as either answer may be written meanwhile.
    pump_until([&] {
        std::lock_guard a(log->lock), b(add->lock);
        return (log->value || log->error) && (add->value || add->error);
    });
    EXPECT_TRUE(log->value) << log->error.value_or("");
    ASSERT_TRUE(add->error);
    // The refusal names the command. It comes from the gate, so the bar's place in the program
    // gives it no wider rights than its own commands.
    EXPECT_EQ(*add->error, i18n::fill("{cmd} 不允许在这里调用", {{"cmd", "add_job"}}));
    EXPECT_FALSE(sites_.find("site.test", "/v.mp4")) << "no download was made";
}

TEST_F(LoginE2E, StoreReadsWhatPagesAndWritesLeft) {
    // Four cookies that differ in one property each: a plain one, one hidden from scripts, one
    // with a lifetime and one with a SameSite policy. None names a domain, so all four belong to
    // this host alone.
    sites_.put("site.test/set", {"<html><body>set</body></html>",
                                 {"hs=1; Path=/", "ho=2; Path=/; HttpOnly", "ma=3; Path=/; Max-Age=3600",
                                  "ss=4; Path=/; SameSite=Strict"}});
    sites_.put("site.test/check", {"<html><body>check</body></html>"});
    sites_.put("sub.site.test/check", {"<html><body>check</body></html>"});
    ASSERT_EQ(open(session_for("host:site.test"), "http://site.test/set"), std::nullopt);
    pump_until([&] { return sites_.find("site.test", "/set").has_value(); });

    std::vector<login::Cookie> read;
    // The request being recorded doesn't mean its cookies are stored yet, so the store is read
    // again until all four are there.
    pump_until([&] {
        read = on_worker([] { return dl::all_cookies(); });
        return read.size() >= 4;
    });
    const auto now = login::now_secs();
    std::map<std::string, login::Cookie> by_name;
    for (auto& c : read) by_name[c.name] = c;
    ASSERT_EQ(by_name.size(), 4u);
    for (auto& [name, c] : by_name) {
        // A host-only cookie is reported without a leading dot; the domain cookie written further
        // down keeps its dot.
        EXPECT_EQ(c.domain, "site.test") << name;
        EXPECT_TRUE(c.host_only) << name;
        EXPECT_EQ(c.path, "/") << name;
        EXPECT_FALSE(c.secure) << name;
    }
    EXPECT_TRUE(by_name["ho"].http_only);
    EXPECT_FALSE(by_name["hs"].http_only);
    EXPECT_FALSE(by_name["hs"].expires);
    ASSERT_TRUE(by_name["ma"].expires);
    // The page's lifetime counts from its load, while `now` was read afterwards. The 120 seconds
    // of slack take up that gap on a slow machine.
    EXPECT_NEAR(static_cast<double>(*by_name["ma"].expires), static_cast<double>(now + 3600), 120);

    // Written by the program: a secure host cookie and a domain cookie.
    login::BrowserCookie secure, domain;
    // A secure cookie for a plain host; it is read back through the store here, not sent, as the
    // test's pages are plain http.
    secure.cookie = {.name = "sec", .value = "5", .domain = "site.test", .secure = true, .host_only = true};
    domain.cookie = {.name = "dom", .value = "6", .domain = ".site.test", .expires = now + 7200};
    domain.same_site = "lax";
    // The count returned is the number of cookies written, and an empty list is a valid call that
    // writes nothing.
    EXPECT_EQ(on_worker([&] { return dl::set_cookies({secure, domain}); }), 2u);
    EXPECT_EQ(on_worker([] { return dl::set_cookies({}); }), 0u);
    read = on_worker([] { return dl::all_cookies(); });
    by_name.clear();
    for (auto& c : read) by_name[c.name] = c;
    ASSERT_TRUE(by_name.count("sec") && by_name.count("dom"));
    EXPECT_TRUE(by_name["sec"].secure);
    EXPECT_TRUE(by_name["sec"].host_only);
    EXPECT_EQ(by_name["dom"].domain, ".site.test");
    EXPECT_FALSE(by_name["dom"].host_only);
    EXPECT_EQ(by_name["dom"].expires, now + 7200);

    // WebKit's own requests carry them: the domain cookie reaches a subdomain too.
    ASSERT_EQ(open(session_for("host:site.test"), "http://sub.site.test/check"), std::nullopt);
    pump_until([&] { return sites_.find("sub.site.test", "/check").has_value(); });
    EXPECT_THAT(sites_.find("sub.site.test", "/check")->cookie, testing::HasSubstr("dom=6"));
    // The host-only cookie of site.test must not travel to sub.site.test. Together with the line
    // above, this shows that the store kept the difference between the two forms.
    EXPECT_THAT(sites_.find("sub.site.test", "/check")->cookie, testing::Not(testing::HasSubstr("hs=1")));

    // The downloads' view: cookies related to the asked domains.
    login::BrowserCookie other;
    // "badsite.test" ends in "site.test" but is another host. A comparison without the dot at the
    // boundary would mix the two up.
    other.cookie = {.name = "bad", .value = "7", .domain = "badsite.test", .host_only = true};
    login::BrowserCookie upper;
    // Capitals in the domain have to match the lower-case question asked below.
    upper.cookie = {.name = "up", .value = "8", .domain = ".A.SITE.TEST"};
    EXPECT_EQ(on_worker([&] { return dl::set_cookies({other, upper}); }), 2u);
    dl::DesktopStore store;
    // Asks as the downloads do and reduces the answer to names in a set, so the store's order
    // doesn't matter.
    auto names = [&](std::vector<std::string> domains) {
        auto got = on_worker([&] { return store.cookies(domains, {}); });
        std::set<std::string> out;
        for (auto& c : got) out.insert(c.name);
        return out;
    };
    // Related works in both directions. Asking for site.test also gives the cookie of its
    // subdomain .a.site.test, while asking for a.site.test gives that one and the parent's domain
    // cookie, but none of the parent's host-only ones.
    EXPECT_EQ(names({"site.test"}), (std::set<std::string>{"hs", "ho", "ma", "ss", "sec", "dom", "up"}));
    EXPECT_EQ(names({"a.site.test"}), (std::set<std::string>{"dom", "up"}));
    EXPECT_EQ(names({"badsite.test"}), (std::set<std::string>{"bad"}));
    EXPECT_EQ(names({"nothing.test"}), (std::set<std::string>{}));

    // Deleting by domain.
    EXPECT_EQ(on_worker([] { return dl::delete_cookies({"badsite.test"}); }), 1u);
    EXPECT_EQ(on_worker([] { return dl::delete_cookies({}); }), 0u);
    EXPECT_EQ(names({"badsite.test"}), (std::set<std::string>{}));
}

TEST_F(LoginE2E, BusyMainThreadGivesEachOperationItsTimeout) {
    LangGuard zh(i18n::Lang::ZhCN);
    // Shortened so that each case runs into its limit quickly. The setting is global and is put
    // back at the end for the tests after this one.
    dl::set_store_wait(300ms);
    login::BrowserCookie one;
    one.cookie = {.name = "a", .value = "1", .domain = "site.test", .host_only = true};
    struct Case {
        std::function<void()> work;
        std::string text;
    };
    // Each operation has a sentence of its own, so the reader learns whether reading, writing or
    // clearing was too slow.
    const Case cases[] = {
        {[] { (void)dl::all_cookies(); }, "读登录存储超时"},
        {[&] { (void)dl::set_cookies({one}); }, "写登录存储超时"},
        {[] { (void)dl::delete_cookies({"site.test"}); }, "清除登录状态超时"},
    };
    for (const auto& c : cases) {
        // The main thread does not turn its loop while the worker waits.
        auto running = std::async(std::launch::async, [&] { return testing_support::error_text(c.work); });
        // get() blocks the test's thread without turning the loop. That is the busy main thread of
        // this test: the worker's request can't be served and has to time out.
        EXPECT_EQ(running.get(), c.text);
        // Lets the loop deal with what the timed-out call left queued before the next case starts.
        pump_for(100ms);
    }
    dl::set_store_wait(dl::STORE_WAIT);
}

TEST_F(LoginE2E, StoreFeedsTheDownloadsOfASignedInHost) {
    // The loopback host's page leaves its cookie in the store, as a sign-in there would.
    const std::string base = "http://127.0.0.1:" + std::to_string(sites_.port());
    // Filed without a port, because the server cuts the port from the Host header; the address in
    // `base` carries it.
    sites_.put("127.0.0.1/set", {"<html><body>signed in</body></html>", {"sid=s3cret; Path=/"}});
    sites_.put("127.0.0.1/v.mp4", {"not really a video", {}, "video/mp4"});
    ASSERT_EQ(open(session_for("host:127.0.0.1"), base + "/set"), std::nullopt);
    pump_until([&] { return sites_.find("127.0.0.1", "/set").has_value(); });
    // Waits for the page's cookie to arrive in the store, not merely for the page to be asked for.
    pump_until([&] { return !on_worker([] { return dl::all_cookies(); }).empty(); });

    // What the core's credentials plan of a "host:127.0.0.1" sign-in reads from the store.
    dl::DesktopStore store;
    login::Auth auth;
    // From here on the cookie comes from the store alone: what the view received is read back by
    // the domains that belong to the sign-in's key.
    auth.cookies = on_worker([&] { return store.cookies(login::key_domains("host:127.0.0.1"), {}); });
    auth.user_agent = login::login_user_agent();
    auth.dir = config::Paths::from_env().root / "auth";
    // The single cookie the page set; with any other number the tool runs below would prove
    // nothing.
    ASSERT_EQ(auth.cookies.size(), 1u);

    testing_support::TempDir out;
    auto aria2 = auth.aria2();
    std::vector<std::string> run_aria2 = {"aria2c", "--dir=" + out.path().string(), "--allow-overwrite=true",
                                          "--enable-dht=false", "--follow-torrent=false"};
    // The sign-in's arguments follow the test's own, and "--" ends the options so that the address
    // can't be read as one.
    run_aria2.insert(run_aria2.end(), aria2.args.begin(), aria2.args.end());
    run_aria2.insert(run_aria2.end(), {"--", base + "/v.mp4"});
    (void)on_worker([&] { return testing_support::run(run_aria2); });
    auto yt = auth.ytdlp();
    // --simulate makes yt-dlp ask for the file without saving it, and --no-config keeps the
    // settings of the machine's user out of the run.
    std::vector<std::string> run_ytdlp = {"yt-dlp", "--simulate", "--no-config"};
    run_ytdlp.insert(run_ytdlp.end(), yt.args.begin(), yt.args.end());
    run_ytdlp.insert(run_ytdlp.end(), {"--", base + "/v.mp4?tool=yt-dlp"});
    (void)on_worker([&] { return testing_support::run(run_ytdlp); });

    // The exit status of both tools is ignored on purpose of the count: what matters is the header
    // each request carried. The file is no real video, so a tool may well report failure.
    int with_cookie = 0;
    for (auto& seen : sites_.seen())
        if (seen.path == "/v.mp4") {
            // Each request for the file has to carry the cookie, first tries and repeats alike;
            // the query that marks yt-dlp's address is not part of the recorded path.
            EXPECT_THAT(seen.cookie, testing::StartsWith("sid=s3cret"));
            ++with_cookie;
        }
    EXPECT_GE(with_cookie, 2) << "aria2c and yt-dlp each asked at least once";
}

// A file where the rule list's folder belongs: the list never compiles, so no sign-in window
// can be built.
template <class Fixture>
class WithoutRules : public Fixture {
protected:
    void prepare_home() override {
        // The parent folder is made for real and the file then takes the place of the last step,
        // so the failure comes from the filter folder itself. SetUp calls this before the window
        // code runs.
        const auto filters = dl::blocker::dir();
        fs::create_directories(filters.parent_path());
        testing_support::write_text(filters, "in the way");
    }
};

// Without a place for the rule list, no site view loads anything.
using LoginNoRulesE2E = WithoutRules<LoginE2E>;

TEST_F(LoginNoRulesE2E, ShowRefusesAndNothingLoads) {
    LangGuard zh(i18n::Lang::ZhCN);
    // Three short tries in place of the normal limits, so the refusal arrives soon.
    dl::set_blocker_limits({.attempts = 3, .answer = 2000ms, .pause = 50ms});
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    // The error is what show() returns, so the caller can tell the user; the page must not be
    // opened without the list.
    EXPECT_EQ(open(session_for("host:site.test"), "http://site.test/"),
              "登录窗口没准备好（网页拦截规则没加上），请再试一次");
    pump_for(1500ms);
    // After a further second and a half the server still has no request at all. The check covers a
    // load that would start late, after the refusal.
    EXPECT_TRUE(sites_.seen().empty());
    pump_until([] { return !klipso_desktop::shell::exists(dl::WINDOW); }, 10s);
}

// ---- the page reader ----

// A page that fetches the watched interface `count` times, each answer `body`.
std::string fetching_page(int count) {
    // The fetches start at 50 ms and then 300 ms apart, so a count of 3 gives 50, 350 and 650 ms.
    // Each has its own n in the query, which the server ignores when it looks up the answer.
    return "<html><body><script>for (let i = 0; i < " + std::to_string(count) +
           R"(; i++) setTimeout(() => fetch("/aweme/v1/web/aweme/detail/?aweme_id=1&n=" + i), 50 + 300 * i);</script></body></html>)";
}

TEST_F(LoginE2E, ReaderFeedsTheMatcherItsReports) {
    // Four characters repeated 100 times. They take three bytes each in UTF-8, so a cut counted in
    // bytes would differ from the one in characters tested below.
    const std::string chinese = testing_support::repeat("抖音视频", 100);  // 400 characters
    sites_.put("dy.test/page", {fetching_page(3)});
    sites_.put("dy.test/aweme/v1/web/aweme/detail/", {chinese, {}, "application/json"});
    auto reader = klipso_desktop::page_reader::Reader::make();

    // `body` says whether the capture should end with a body taken, and `caught` how many reports
    // it should have counted by then.
    struct Case {
        std::string_view what;
        webpage::Verdict verdict;
        std::chrono::milliseconds limit;
        bool body;
        std::size_t caught;
    };
    // The page would send three reports. Take and GiveUp end the capture at the first, so one is
    // counted; Wait lets all three through and ends at its limit, which is why that case alone has
    // a short one.
    const Case cases[] = {
        {"take", webpage::Verdict::Take, 60000ms, true, 1},
        {"stop on the first", webpage::Verdict::GiveUp, 60000ms, false, 1},
        // The page is warm by now: its three fetches come within a second of its load.
        {"keep waiting", webpage::Verdict::Wait, 10000ms, false, 3},
    };
    // The same reader serves all three cases, so each also checks that the capture before it left
    // the view usable.
    for (const auto& c : cases) {
        webpage::Capture capture;
        capture.url = "http://dy.test/page";
        capture.limit = c.limit;
        capture.matcher = [&c](std::string_view, std::string_view) { return c.verdict; };
        const auto start = std::chrono::steady_clock::now();
        auto got = on_worker([&] { return reader->capture(capture, {}); });
        EXPECT_EQ(got.caught, c.caught) << c.what;
        EXPECT_EQ(got.body.has_value(), c.body) << c.what;
        if (c.body) {
            EXPECT_EQ(*got.body, chinese) << c.what;
        } else {
            ASSERT_TRUE(got.last) << c.what;
            // Without a body taken, the last report is kept for the error, cut to 300 characters:
            // 75 times the four.
            EXPECT_EQ(*got.last, testing_support::repeat("抖音视频", 75)) << c.what << ": 300 characters";
        }
        // The two verdicts that end a capture must not sit out the limit. The waiting case does so
        // by design and is left out.
        if (c.verdict != webpage::Verdict::Wait) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit) << c.what << " ends at once";
        }
        // After a capture the view is back on a blank page, so the site's scripts don't run on
        // between captures.
        EXPECT_EQ(uri_of(klipso_desktop::page_reader::VIEW), "about:blank") << c.what;
    }
    EXPECT_FALSE(klipso_desktop::shell::visible(klipso_desktop::page_reader::WINDOW)) << "never shown";
}

// This process's resident memory in KiB, now or at its peak since `reset_peak`.
std::int64_t memory_kib(std::string_view field) {
    // Reads a line such as "VmRSS:  123456 kB". The field's name and one more character are
    // skipped, and stoll passes over the remaining blanks and stops before the unit. A missing
    // field gives -1.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
    return -1;
}
// On Linux, writing 5 to clear_refs sets the peak value VmHWM back to the present size; without it
// the peak of an earlier test would be measured.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reports that must not be lost: one answered while the page itself makes navigations that are
// refused, sixty in a burst, and one too large to carry, which is dropped with a log line
// without the process taking its size.
TEST_F(LoginE2E, ReaderLosesNoReportAndDropsAHugeOne) {
    constexpr std::string_view API = "/aweme/v1/web/aweme/detail/";
    sites_.put("dy.test/aweme/v1/web/aweme/detail/", {R"({"ok":1})", {}, "application/json"});
    sites_.put("dy.test/refused", {R"(<html><body><script>
        fetch("/aweme/v1/web/aweme/detail/?id=1").then((r) => r.text()).then(() => {
          location.href = "file:///etc/hostname"; location.href = "weixin://dl/x"; });
        </script></body></html>)"});
    sites_.put("dy.test/burst", {R"(<html><body><script>
        setTimeout(() => { for (let i = 0; i < 60; i++) fetch("/aweme/v1/web/aweme/detail/?n=" + i); }, 50);
        </script></body></html>)"});
    // 24 Mi characters made in the page: the watched address is a blob's, named by its fragment.
    sites_.put("dy.test/huge", {R"(<html><body><script>
        const big = URL.createObjectURL(new Blob(["x".repeat(24 << 20)], {type: "application/json"}));
        fetch(big + "#/aweme/v1/web/aweme/detail/").then((r) => r.text()).then(() =>
          fetch("/aweme/v1/web/aweme/detail/?after=1"));
        </script></body></html>)"});
    // One reader for the three pages, so the huge report comes last and through a view that has
    // already been used.
    auto reader = klipso_desktop::page_reader::Reader::make();
    struct Case {
        std::string page;
        std::size_t reports;  // ends the capture at this many
        std::size_t caught;
    };
    // The huge page sends two watched answers but counts one: the oversized report is dropped
    // before it is counted, and the small one after it ends the capture.
    const Case cases[] = {{"refused", 1, 1}, {"burst", 60, 60}, {"huge", 1, 1}};
    for (const auto& c : cases) {
        // Made anew for each page, so the log text checked below belongs to that page alone.
        LogCapture log;
        std::size_t seen = 0;
        webpage::Capture capture;
        capture.url = "http://dy.test/" + c.page;
        capture.limit = 30s;
        capture.matcher = [&](std::string_view url, std::string_view) {
            EXPECT_NE(url.find(API), std::string_view::npos) << c.page;
            // Takes the body at the report with the expected number and waits until then. In the
            // burst a single lost report would leave the count at 59, and the capture would end at
            // its limit without a body.
            return ++seen == c.reports ? webpage::Verdict::Take : webpage::Verdict::Wait;
        };
        // Read just before the peak is reset, so that the difference taken later covers this
        // capture alone.
        const auto before = memory_kib("VmRSS:");
        reset_peak();
        auto got = on_worker([&] { return reader->capture(capture, {}); });
        EXPECT_EQ(got.caught, c.caught) << c.page;
        EXPECT_EQ(got.body.value_or("(none)").substr(0, 80), R"({"ok":1})") << c.page;  // a huge one unprinted
        if (c.page == "huge") {
            // 24 << 20 is 25,165,824, the number of characters that the log line names.
            EXPECT_THAT(log.text(), testing::HasSubstr("看不见的网页交出来的内容太大（25165824 字），丢掉了"));
            // The bound: the capture of a page with a 24 MiB answer adds under 48 MiB at its peak.
            EXPECT_LT(memory_kib("VmHWM:") - before, 48 * 1024) << "KiB";
        }
    }
}

TEST_F(LoginE2E, ReaderRefusesLocalPagesBeforeBuildingAView) {
    auto reader = klipso_desktop::page_reader::Reader::make();
    // Addresses of three kinds: inline content and a local file, which a visible site view and the
    // reader treat differently in the first case, and a text that is no address.
    for (std::string url : {"data:text/html,<p>x</p>", "file:///etc/hostname", "not a link"}) {
        webpage::Capture capture;
        capture.url = url;
        EXPECT_THROW(on_worker([&] { return reader->capture(capture, {}); }), std::exception) << url;
    }
    // The refusal comes before the view is made, so a wrong address costs no hidden window.
    EXPECT_FALSE(klipso_desktop::shell::exists(klipso_desktop::page_reader::VIEW));
}

TEST_F(LoginE2E, ReaderStopMidWaitBlanksAndTheNextCaptureRuns) {
    sites_.put("dy.test/slow", {"<html><body>waiting</body></html>"});
    sites_.put("dy.test/page", {fetching_page(1)});
    sites_.put("dy.test/aweme/v1/web/aweme/detail/", {R"({"ok":1})", {}, "application/json"});
    auto reader = klipso_desktop::page_reader::Reader::make();
    std::stop_source stop;
    webpage::Capture slow;
    slow.url = "http://dy.test/slow";
    slow.limit = 60s;
    // This verdict would end the capture at the first report, but the page makes no watched
    // request. The capture therefore sits in its wait, where the stop has to reach it.
    slow.matcher = [](std::string_view, std::string_view) { return webpage::Verdict::Take; };
    // Started by hand and not through on_worker, because the test has to act while the capture is
    // still waiting.
    auto running = std::async(std::launch::async, [&] {
        return testing_support::error_text([&] { (void)reader->capture(slow, stop.get_token()); });
    });
    // The stop is requested only after the page was asked for, so it falls into the wait and not
    // into the set-up.
    pump_until([&] { return sites_.find("dy.test", "/slow").has_value(); });
    stop.request_stop();
    pump_until([&] { return running.wait_for(0s) == std::future_status::ready; });
    EXPECT_FALSE(running.get().empty());
    // The page is blanked after the stopped capture too; its blanking may still be under way when
    // the capture has returned, so the loop is turned until it shows.
    pump_until([] { return uri_of(klipso_desktop::page_reader::VIEW) == "about:blank"; });

    webpage::Capture next;
    next.url = "http://dy.test/page";
    next.limit = 30s;
    next.matcher = slow.matcher;
    // The same reader has to work again after a stop, with nothing of the old capture in the way.
    auto got = on_worker([&] { return reader->capture(next, {}); });
    EXPECT_EQ(got.body, R"({"ok":1})");
}

TEST_F(LoginE2E, ReaderCapturesRunInTurn) {
    sites_.put("dy.test/one", {fetching_page(1)});
    sites_.put("dy.test/two", {fetching_page(1)});
    sites_.put("dy.test/aweme/v1/web/aweme/detail/", {R"({"ok":1})", {}, "application/json"});
    auto reader = klipso_desktop::page_reader::Reader::make();
    // Both captures take the first report, so each has to end with the answer to its own page's
    // fetch.
    auto capture_of = [](std::string url) {
        webpage::Capture c;
        c.url = std::move(url);
        c.limit = 30s;
        c.matcher = [](std::string_view, std::string_view) { return webpage::Verdict::Take; };
        return c;
    };
    auto one = capture_of("http://dy.test/one"), two = capture_of("http://dy.test/two");
    // The two callers run on threads inside the worker, leaving the test's thread free to turn the
    // loop that both of them need. Which one goes first is left open.
    auto results = on_worker([&] {
        auto a = std::async(std::launch::async, [&] { return reader->capture(one, {}); });
        auto b = std::async(std::launch::async, [&] { return reader->capture(two, {}); });
        return std::make_pair(a.get(), b.get());
    });
    EXPECT_EQ(results.first.body, R"({"ok":1})");
    EXPECT_EQ(results.second.body, R"({"ok":1})");
    // Each page's fetch came before the other page was asked for.
    std::vector<std::string> order;
    for (auto& s : sites_.seen())
        if (s.host == "dy.test") order.push_back(s.path);
    // One page and one fetch per capture. In turn they give page, fetch, page, fetch; side by side
    // the second page would come before the first fetch. Positions 1 and 3 are checked because
    // either page may be first.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[1], "/aweme/v1/web/aweme/detail/");
    EXPECT_EQ(order[3], "/aweme/v1/web/aweme/detail/");
}

// The core's reader of the site's pages, sent to loopback: the site's own address becomes the
// same page over plain http, which the store's proxy answers.
class ToLoopback final : public webpage::Reader {
public:
    // Holds the real reader and forwards to it; the rest of the capture, its matcher and limit
    // included, passes unchanged.
    explicit ToLoopback(std::shared_ptr<webpage::Reader> real) : real_(std::move(real)) {}
    webpage::Outcome capture(const webpage::Capture& capture, std::stop_token stop) override {
        auto sent = capture;
        if (sent.url.starts_with("https://")) sent.url.replace(0, 5, "http");
        return real_->capture(sent, stop);
    }

private:
    std::shared_ptr<webpage::Reader> real_;
};

TEST_F(LoginE2E, DouyinProbeOverTheReaderGivesWhatYtDlpDownloads) {
    testing_support::TempDir root, out;
    fs::create_directories(root.path() / "media");
    // Makes a real one-second video, as yt-dlp has to download an actual file at the end. The test
    // therefore needs ffmpeg on the machine.
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                                          "-c:v", "libx264", (root.path() / "media" / "v.mp4").string()}),
              0);
    testing_support::TestServer media(root.path());
    const std::string id = "7300000000000000001";
    // The site's answer cut down to the fields used here; its play address points at the second
    // local server, which holds the video.
    const std::string detail = R"({"status_code":0,"aweme_detail":{"aweme_id":")" + id +
                               R"(","desc":"loopback","author":{"nickname":"n"},"video":{"duration":1000,)"
                               R"("play_addr":{"url_list":[")" + media.url("/media/v.mp4") +
                               R"("],"width":64,"height":48}}}})";
    // The page asks for its detail from a script after 100 ms, as the reader expects to overhear
    // it. The page itself holds nothing about the video.
    sites_.put("www.douyin.com/video/" + id,
               {R"(<html><body><script>setTimeout(() => fetch("/aweme/v1/web/aweme/detail/?aweme_id=)" + id +
                R"("), 100);</script></body></html>)"});
    sites_.put("www.douyin.com/aweme/v1/web/aweme/detail/", {detail, {}, "application/json"});
    // The reader is a global slot of the core. It is emptied right after the probe, so later code
    // doesn't call a reader whose test is over.
    webpage::set_reader(std::make_shared<ToLoopback>(klipso_desktop::page_reader::Reader::make()));
    auto probed = on_worker([&] { return douyin::probe("https://www.douyin.com/video/" + id, [](const std::string&) {}, {}); });
    webpage::set_reader(nullptr);
    ASSERT_TRUE(probed);
    // A probe can end in more than one form. The JSON form is the info that yt-dlp can load, and
    // the others would leave nothing to hand on.
    ASSERT_TRUE(std::holds_alternative<json::Value>(*probed));
    auto info_path = out / "info.json";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before yt-dlp starts.
    std::ofstream(info_path) << json::dump(std::get<json::Value>(*probed));
    // yt-dlp works from the saved info and does not visit the site's page. Its config and cache
    // are switched off, so the machine's own settings have no say.
    ASSERT_EQ(on_worker([&] {
                  return testing_support::run_quiet({"yt-dlp", "--ignore-config", "--no-cache-dir", "--load-info-json",
                                                     info_path.string(), "-o", (out.path() / "%(id)s.%(ext)s").string()});
              }),
              0);
    // The name is built from id and extension, so finding this file also shows that both came
    // through the probe's result.
    EXPECT_GT(fs::file_size(out / (id + ".mp4")), 0u);
}

// ---- the site list, the bar and the sign-in's life ----

login::Cookie cookie_of(std::string name, std::string value, std::string domain, std::optional<std::int64_t> expires = {}) {
    // A shorthand for cookies in tests. Flags and path stay at their defaults, and an omitted
    // expiry makes a session cookie.
    login::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.expires = expires;
    return c;
}

TEST(LoginList, MarksAreTheKeyCookiesOfTheSiteOnceEach) {
    const auto now = login::now_secs();
    struct Case {
        std::string_view what, site;
        std::vector<login::Cookie> cookies;
        std::vector<std::string> marks;
    };
    // A mark is "name=value" of a key cookie that holds a value, is still valid and lies on the
    // site's own domains. An expiry equal to the present second counts as over. Equal marks from
    // two domains are merged, and the order is by bytes, so "B" comes before "b", and a leading
    // underscore after the capitals. A host: site has no known key cookies and so yields none.
    const Case cases[] = {
        {"empty value", "bilibili", {cookie_of("SESSDATA", "", ".bilibili.com")}, {}},
        {"expiry equal to this second", "bilibili", {cookie_of("SESSDATA", "a", ".bilibili.com", now)}, {}},
        {"later expiry", "bilibili", {cookie_of("SESSDATA", "a", ".bilibili.com", now + 60)}, {"SESSDATA=a"}},
        {"extra domain not counted", "youtube", {cookie_of("SAPISID", "g", ".google.com")}, {}},
        {"one name and value under two domains", "bilibili",
         {cookie_of("SESSDATA", "a", ".bilibili.com"), cookie_of("SESSDATA", "a", "b23.tv")}, {"SESSDATA=a"}},
        {"byte order, capitals first", "youtube",
         {cookie_of("__Secure-3PAPISID", "z", ".youtube.com"), cookie_of("SAPISID", "b", "www.youtube.com"),
          cookie_of("SAPISID", "B", ".youtube.com")},
         {"SAPISID=B", "SAPISID=b", "__Secure-3PAPISID=z"}},
        {"other name", "bilibili", {cookie_of("other", "a", ".bilibili.com")}, {}},
        {"a look-alike domain", "bilibili", {cookie_of("SESSDATA", "a", "notbilibili.com")}, {}},
        {"host: key", "host:site.test", {cookie_of("sid", "a", "site.test")}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dl::login_marks(c.site, c.cookies), c.marks) << c.what;
}

TEST(LoginList, BarStateFollowsTheSession) {
    // Two waiting jobs are put in every session here, which is where the count of 2 checked below
    // comes from.
    auto session = [](std::string site, dl::Kind kind = dl::Kind::Login) {
        dl::Session s;
        s.site = std::move(site);
        s.kind = kind;
        s.host = "site.test";
        s.secure = true;
        s.jobs = {4, 5};
        return s;
    };
    LangGuard zh(i18n::Lang::ZhCN);
    {
        auto got = dl::bar_state(session("bilibili", dl::Kind::Verify));
        std::vector<std::string> keys;
        for (auto& [k, v] : got.items()) keys.push_back(k);
        // The order of the keys is compared as well as their names, so a new field has to be added
        // here in its place.
        EXPECT_EQ(keys, (std::vector<std::string>{"kind", "site", "name", "host", "secure", "waiting", "lang", "auto", "browser"}));
        EXPECT_EQ(got["kind"], "verify");
        // A check has to be done in this very window, so no browser is offered, and neither is an
        // automatic end.
        EXPECT_TRUE(got["browser"].is_null());
        EXPECT_EQ(got["auto"], false);
        EXPECT_EQ(got["waiting"], 2);
        EXPECT_EQ(got["lang"], "zh-CN");
    }
    struct Case {
        std::string_view what;
        dl::Session session;
        bool automatic;
        json::Value browser;
    };
    auto with = [](dl::Session s, auto change) {
        change(s);
        return s;
    };
    // For a sign-in, `auto` is false for a host: site alone, as no key cookie is known whose
    // arrival could end it. The browser state is "ready" at first, "waiting" with the browser's
    // name while a hand-off is open, and "noext" when there is no extension or the hand-off timed
    // out; in the timed-out case that state wins though `via` is still set.
    const Case cases[] = {
        {"table site", session("bilibili"), true, json::Value{{"state", "ready"}}},
        {"host: site", session("host:site.test"), false, json::Value{{"state", "ready"}}},
        {"waiting", with(session("x"), [](auto& s) { s.via = dl::Via{.token = "t", .browser = "Chrome"}; }), true,
         json::Value{{"state", "waiting"}, {"name", "Chrome"}}},
        {"timed out", with(session("x"), [](auto& s) {
             s.via = dl::Via{.token = "t", .browser = "Chrome", .timed_out = true};
             s.noext = true;
         }),
         true, json::Value{{"state", "noext"}}},
        {"no extension", with(session("x"), [](auto& s) { s.noext = true; }), true, json::Value{{"state", "noext"}}},
    };
    for (const auto& c : cases) {
        auto got = dl::bar_state(c.session);
        EXPECT_EQ(got["auto"], c.automatic) << c.what;
        EXPECT_EQ(got["browser"], c.browser) << c.what;
        EXPECT_EQ(got["kind"], "login") << c.what;
    }
    // A second guard inside the first: the bar is told the language in force when its state is
    // built.
    LangGuard tw(i18n::Lang::ZhTW);
    EXPECT_EQ(dl::bar_state(session("x"))["lang"], "zh-TW");
}

TEST(LoginList, OpeningRefusesWhatItCannotOpen) {
    testing_support::TempDir dir;
    auto core = queue::Core::open(testing_support::core_options(dir.path()));
    LangGuard zh(i18n::Lang::ZhCN);
    struct Case {
        std::optional<std::string> url, site;
        std::string error;
    };
    // Neither a site nor a usable address, an unknown key, and host: keys that can't be a host
    // each have to be refused before a window is made; no display is set up in this test.
    const Case cases[] = {
        {std::nullopt, "nowhere", "不认识的网站：nowhere"},
        {std::nullopt, std::nullopt, "不知道要登录哪个网站"},
        {"not a link", std::nullopt, "不知道要登录哪个网站"},
        {std::nullopt, "host:a/b", "不知道要打开哪个网址"},
        {std::nullopt, "host:", "不知道要打开哪个网址"},
        {std::nullopt, "host:a b", "不知道要打开哪个网址"},
    };
    for (const auto& c : cases) {
        try {
            (void)dl::login_open(core, c.url, c.site, std::nullopt, std::nullopt);
            ADD_FAILURE() << c.error << ": opened";
        } catch (const klipso_desktop::Refusal& refused) {
            // Only a Refusal is caught. An error of another type leaves the test and fails it, as
            // the page is to get a refusal here.
            EXPECT_EQ(std::string(refused.what()), c.error);
        }
    }
    // Where each window opens: the table's page for a sign-in, the given page for a check.
    struct Target {
        std::string_view site;
        bool verify;
        std::optional<std::string> url;
        std::string expected;
    };
    // A sign-in to a known site goes to the site's login page whatever address was given. A check
    // opens the given address if it lies on the site, else the login page. A host: site opens the
    // given web address, and without one, or with another scheme such as ftp, the host's https
    // root.
    const Target targets[] = {
        {"bilibili", false, "https://www.bilibili.com/video/BV1", "https://passport.bilibili.com/login"},
        {"bilibili", true, "https://www.bilibili.com/video/BV1", "https://www.bilibili.com/video/BV1"},
        {"bilibili", true, "https://elsewhere.test/", "https://passport.bilibili.com/login"},
        {"host:site.test", false, "http://site.test/a", "http://site.test/a"},
        {"host:site.test", false, std::nullopt, "https://site.test/"},
        {"host:site.test", false, "ftp://site.test/a", "https://site.test/"},
    };
    // A missing target shows as "?", which makes the failed comparison readable.
    for (const auto& t : targets) EXPECT_EQ(dl::target_url(t.site, t.verify, t.url).value_or("?"), t.expected) << t.site;
}

// Adds to the windows a real core and a main view whose page logs the desktop's sign-in events.
// The path of an event is: core or sign-in code, the main view's listener, its js_log call, the
// command hook, and logged_, where heard() and events() find it.
class LoginFlowE2E : public LoginE2E {
protected:
    void SetUp() override {
        // The main page asks settings on the session bus, which this test has none of.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // The display, hooks and store have to stand before a view can be opened below.
        LoginE2E::SetUp();
        core_.emplace(queue::Core::open(testing_support::core_options(home_->path() / "core")));
        // The poller looks every 200 ms, so the pauses in these tests span several looks.
        dl::set_waits({.main_thread = 60s, .blank = 2s, .poll = 200ms});
        // The main view, listening for the desktop's events and logging each sign-in event.
        klipso_desktop::shell::open_view("main", std::string(klipso_desktop::shell::ORIGIN) + "/index.html", false);
        pump_until([] { return uri_of("main").starts_with("klipso-app://"); });
        pump_until([&] {
            // Evaluated again until the page's script is there; the `heard` flag on the page keeps
            // it to one listener, as a second would double every count. The word "listening" is
            // logged once the subscription stands, so no event after this point can be missed.
            klipso_desktop::shell::evaluate("main", R"(window.klipsoShell && !window.heard && (window.heard = true,
                window.klipsoShell.listen("klipso://event", (e) => e.payload && e.payload.type === "login" &&
                    window.klipsoShell.invoke("js_log", {level: "info", msg: JSON.stringify(e.payload)}))
                  .then(() => window.klipsoShell.invoke("js_log", {level: "info", msg: "listening"}))))");
            pump_for(200ms);
            return heard("listening") > 0;
        });
    }
    void TearDown() override {
        // The windows go first, as they may still refer to the core, then the core, and the base
        // fixture gives up the loop last.
        dl::close_all();
        core_.reset();
        LoginE2E::TearDown();
    }
    // How many logged lines contain `part`.
    int heard(const std::string& part) {
        // The lines come in through the command hook, so the list is read under the same lock.
        std::lock_guard guard(calls_lock_);
        return static_cast<int>(std::ranges::count_if(logged_, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    std::vector<json::Value> events() {
        std::lock_guard guard(calls_lock_);
        std::vector<json::Value> out;
        // Sign-in events are logged as JSON objects; the lone word "listening" is skipped, as it
        // doesn't start with a brace.
        for (auto& l : logged_)
            if (l.starts_with("{")) out.push_back(json::parse(l));
        return out;
    }
    json::Value sites() {
        // Building the list reads the cookie store, which needs the main thread to answer, hence
        // the worker.
        return on_worker([&] { return dl::login_sites(*core_); });
    }
    static json::Value row_of(const json::Value& list, std::string_view site) {
        for (auto& r : list)
            if (r["site"] == site) return r;
        // A site without a row gives a JSON null, which tests check with is_null().
        return nullptr;
    }

    std::optional<queue::Core> core_;
};

TEST_F(LoginFlowE2E, SiteListAndSignOut) {
    LangGuard zh(i18n::Lang::ZhCN);
    auto empty = sites();
    std::vector<std::string> ids;
    for (auto& r : empty) {
        ids.push_back(r["site"]);
        EXPECT_EQ(r["state"], "out");
        EXPECT_TRUE(r["at"].is_null());
        // Signed out and without a record, a row's note says what signing in would gain.
        EXPECT_EQ(r["note"], r["gain"]);
    }
    // The sites always offered, in their order. Others appear in the list only through a record
    // backed by a cookie.
    EXPECT_EQ(ids, (std::vector<std::string>{"youtube", "bilibili", "x", "instagram", "douyin", "tiktok", "yuanbao"}));

    // Records and cookies of several kinds.
    const auto later = login::now_secs() + 3600;
    core_->login_mark("x", login::How::Login, 1000);           // expired sign-in
    core_->login_mark("reddit", login::How::Verify, 2000);     // a check with a related cookie
    core_->login_mark("host:kept.test", login::How::Login, 3000);
    core_->login_mark("host:gone.test", login::How::Verify, 4000);
    auto browser = [](login::Cookie c) { return login::BrowserCookie{.cookie = std::move(c)}; };
    // Five cookies, one per case: a sign-in without a record, a check, a host's subdomain, and for
    // youtube one of its own and one of its sign-in provider. The records for x and gone.test get
    // none on purpose.
    ASSERT_EQ(on_worker([&] {
                  return dl::set_cookies({browser(cookie_of("SESSDATA", "s", ".bilibili.com", later)),
                                          browser(cookie_of("loid", "r", ".reddit.com", later)),
                                          browser(cookie_of("sid", "k", ".sub.kept.test", later)),
                                          browser(cookie_of("SAPISID", "y", ".youtube.com", later)),
                                          browser(cookie_of("SID", "g", ".google.com", later))});
              }),
              5u);
    auto list = sites();
    // A record says there was a sign-in but the store has no key cookie for it, so the note asks
    // for a new one and the old time stays.
    EXPECT_EQ(row_of(list, "x")["note"], "登录已经失效，重新登录一次");
    EXPECT_EQ(row_of(list, "x")["at"], 1000);
    EXPECT_EQ(row_of(list, "reddit")["state"], "verified");
    EXPECT_EQ(row_of(list, "reddit")["note"], "验证过");
    EXPECT_EQ(row_of(list, "bilibili")["state"], "in");
    EXPECT_TRUE(row_of(list, "bilibili")["at"].is_null());
    // The list itself makes the missing record, without a time, since the moment of the sign-in
    // isn't known. The second call shows that the time stays empty.
    ASSERT_NE(core_->logins().get("bilibili"), nullptr) << "a sign-in without a record gets one";
    EXPECT_FALSE(core_->logins().get("bilibili")->at);
    EXPECT_TRUE(row_of(sites(), "bilibili")["at"].is_null());
    EXPECT_EQ(row_of(list, "host:kept.test")["state"], "in");
    EXPECT_EQ(row_of(list, "host:kept.test")["note"], "登录过");
    EXPECT_TRUE(row_of(list, "host:gone.test").is_null()) << "no cookie of its host";

    // Sign-out: youtube takes its sign-in provider's cookies too; a host only its own.
    auto out = on_worker([&] { return dl::login_logout(*core_, "youtube"); });
    // Two removed: the site's own cookie and the provider's.
    EXPECT_EQ(out, (json::Value{{"site", "youtube"}, {"removed", 2}}));
    out = on_worker([&] { return dl::login_logout(*core_, "host:gone.test"); });
    EXPECT_EQ(out["removed"], 0);
    EXPECT_EQ(core_->logins().get("host:gone.test"), nullptr) << "forgotten all the same";
    // The host's cookie sits on .sub.kept.test and still goes, as a subdomain counts to its host.
    EXPECT_EQ(on_worker([&] { return dl::login_logout(*core_, "host:kept.test"); })["removed"], 1);
    // Five were written, two went with youtube and one with kept.test.
    EXPECT_EQ(on_worker([] { return dl::all_cookies(); }).size(), 2u) << "bilibili and reddit stay";
    try {
        (void)on_worker([&] { return dl::login_logout(*core_, "nowhere"); });
        ADD_FAILURE() << "an unknown key signed out";
    } catch (const klipso_desktop::Refusal& refused) {
        EXPECT_EQ(std::string(refused.what()), "不认识的网站：nowhere");
    }
    // A delete that times out keeps the record.
    dl::set_store_wait(300ms);
    (void)klipso_desktop::shell::post([] { std::this_thread::sleep_for(1500ms); });
    // The main thread is asleep for 1.5 s and the store waits 300 ms, so the delete gives up. The
    // record has to stay, because the cookies may still be there and the sign-in with them.
    EXPECT_THROW((void)on_worker([&] { return dl::login_logout(*core_, "bilibili"); }), std::exception);
    dl::set_store_wait(dl::STORE_WAIT);
    EXPECT_NE(core_->logins().get("bilibili"), nullptr);
}

TEST_F(LoginFlowE2E, SignInsOpenAndEnd) {
    LangGuard zh(i18n::Lang::ZhCN);
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    // A table site: the poller ends it once a key cookie changes the marks.
    auto opened = on_worker([&] { return dl::login_open(*core_, std::nullopt, "bilibili", std::nullopt, "verify"); });
    EXPECT_EQ(dl::to_json(opened),
              (json::Value{{"site", "bilibili"}, {"name", "哔哩哔哩"}, {"kind", "verify"}, {"waiting", 0},
                           {"url", "https://passport.bilibili.com/login"}}));
    pump_until([&] { return heard(R"("state":"open")") == 1; });
    ASSERT_TRUE(dl::current());
    EXPECT_EQ(dl::bar_state(*dl::current())["site"], "bilibili");
    // At a poll every 200 ms this covers about three looks, none of which may end the sign-in
    // while the marks are unchanged.
    pump_for(600ms);
    EXPECT_EQ(heard(R"("state":"done")"), 0) << "nothing changed yet";
    ASSERT_EQ(on_worker([] {
                  return dl::set_cookies({login::BrowserCookie{.cookie = cookie_of("SESSDATA", "new", ".bilibili.com")}});
              }),
              1u);
    pump_until([&] { return heard(R"("state":"done")") == 1; });
    auto done = events().back();
    // `how` tells what was found, a key cookie and so a sign-in; `kind` tells what the window was
    // opened for.
    EXPECT_EQ(done["how"], "login");
    EXPECT_EQ(done["kind"], "verify");
    EXPECT_EQ(done["retried"], 0);
    ASSERT_NE(core_->logins().get("bilibili"), nullptr);
    pump_until([] { return !klipso_desktop::shell::exists(dl::WINDOW); }, 10s);

    // A host: site: "done" without written cookies is a check passed; a second "done" ends nothing.
    auto host = on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(host.site, "host:site.test");
    pump_until([&] { return heard(R"("state":"open")") == 2; });
    // Called twice in a row on one worker, the second call finds no session any more.
    on_worker([&] {
        dl::login_done(*core_);
        dl::login_done(*core_);
    });
    pump_until([&] { return heard(R"("state":"done")") == 2; });
    EXPECT_EQ(events().back()["how"], "verify");
    pump_for(500ms);
    // Counts both ways of ending together: the sign-in before and this one make 2, so the second
    // "done" produced neither another "done" nor a "closed".
    EXPECT_EQ(heard(R"("state":"done")") + heard(R"("state":"closed")"), 2) << "ended once";

    // Replacing: the first is reported closed, the window reused; a foreign job id leaves it.
    (void)on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
    (void)on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
    // Opening over a running sign-in ends the first one, which is reported as closed since nothing
    // was signed in.
    pump_until([&] { return heard(R"("state":"closed")") == 1; });
    // 999 is not among this sign-in's jobs, so a job that goes away elsewhere doesn't close
    // another's window.
    on_worker([&] { dl::login_close(*core_, 999); });
    EXPECT_TRUE(dl::current());
    on_worker([&] { dl::login_cancel(*core_); });
    pump_until([&] { return heard(R"("state":"closed")") == 2; });
    EXPECT_FALSE(dl::current());
    for (auto& e : events()) {
        std::vector<std::string> keys;
        for (auto& [k, v] : e.items()) keys.push_back(k);
        // Every event carries the same keys in the same order, whatever its state, so the page
        // needs no case for a missing one.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "state", "site", "name", "kind", "jobs", "retried", "how"}));
    }
    // One listener for the whole test; with two, the counts above would have been doubled.
    EXPECT_EQ(heard("listening"), 1);
}

TEST_F(LoginFlowE2E, HandOffToTheBrowser) {
    LangGuard zh(i18n::Lang::ZhCN);
    // As with KLIPSO_LOG=debug: every line the hand-off writes.
    LogCapture log(logging::level_from("debug"));
    // The user's browser: a stand-in where the opener looks for Chrome's program, noting the address.
    testing_support::TempDir user;
    testing_support::ScopedEnv home("HOME", user.path().c_str());
    fs::create_directories(user.path() / ".local" / "bin");
    const auto noted = user.path() / "opened.txt";
    // The script appends its first argument to a file and ends. Each start of the browser thus
    // leaves one line, read back by opened().
    testing_support::write_text(user.path() / ".local" / "bin" / "google-chrome",
                                "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + noted.string() + "'\n");
    fs::permissions(user.path() / ".local" / "bin" / "google-chrome", fs::perms::owner_all);
    auto opened = [&] {
        std::ifstream in(noted);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    auto browser = [] { return dl::bar_state(*dl::current())["browser"]; };
    sites_.put("site.test/", {"<html><body>x</body></html>"});

    (void)on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
    // No extension able to sign in: "noext", no browser started.
    core_->tasks().note_extension("1.0", "chrome", {"add"});
    // The extension noted just before can add downloads but not sign in, so no browser is started
    // for it.
    on_worker([&] { dl::login_browser(*core_, true); });
    EXPECT_EQ(browser(), (json::Value{{"state", "noext"}}));
    // A browser the table lacks: the opener fails with its id.
    core_->tasks().note_extension("1.0", "nosuch", {"login"});
    on_worker([&] { dl::login_browser(*core_, true); });
    EXPECT_EQ(browser(), (json::Value{{"state", "noext"}}));
    // A failed start must not leave a hand-off behind: no token stays valid for a browser that was
    // not opened.
    EXPECT_FALSE(dl::current()->via);
    EXPECT_TRUE(opened().empty());

    // Offered twice: the first token is gone, the second stands.
    core_->tasks().note_extension("1.0", "chrome", {"login"});
    // The offer is made twice, and both starts run the browser; only the token of the second may
    // still be used.
    on_worker([&] { dl::login_browser(*core_, true); });
    on_worker([&] { dl::login_browser(*core_, true); });
    pump_until([&] { return opened().size() == 2; });
    // The token follows the '#' of the opened address.
    auto token_of = [](const std::string& address) { return address.substr(address.find('#') + 1); };
    // The lines are in order of starting, so the first belongs to the replaced offer.
    const auto first = token_of(opened()[0]), second = token_of(opened()[1]);
    EXPECT_THAT(opened()[1], testing::StartsWith("chrome-extension://"));
    EXPECT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_EQ(browser(), (json::Value{{"state", "waiting"}, {"name", "Chrome"}}));
    dl::DesktopHandoff handoff(*core_);
    try {
        (void)handoff.begin(first, {});
        // Reached only if the replaced token still worked. The error has a code, so the extension
        // can react to it without reading a translated text.
        ADD_FAILURE() << "an old token was taken";
    } catch (const errors::Coded& gone) {
        EXPECT_EQ(gone.code(), "LOGIN_GONE");
    }
    // The first offer's late give-up finds another token; the second's marks the bar.
    const auto gen = dl::current()->gen;
    // A give-up needs both the session's generation and the token that is in force. With the old
    // token it changes nothing, so a late timer can't end a newer offer.
    dl::give_up_browser(gen, first, true);
    EXPECT_EQ(browser()["state"], "waiting");
    dl::give_up_browser(gen, second, true);
    EXPECT_EQ(browser(), (json::Value{{"state", "noext"}}));
    // A browser that answers after the give-up is still let in: the token stayed valid, and the
    // bar goes back to waiting.
    auto begun = handoff.begin(second, {});
    EXPECT_EQ(begun, (json::Value{{"site", "host:site.test"}, {"name", "site.test"}, {"url", "http://site.test/"},
                                  {"domains", json::Value::array({"site.test"})}}));
    EXPECT_EQ(browser(), (json::Value{{"state", "waiting"}, {"name", "Chrome"}}));

    // A host: site keeps the related cookies until the bar's "done", which signs in with them.
    auto handed = [](std::string name, std::string domain) {
        return login::BrowserCookie{.cookie = cookie_of(std::move(name), "v", std::move(domain))};
    };
    // Of the two cookies handed over, the one for .other.test is unrelated to the site and is
    // dropped, which leaves the one pending cookie counted below.
    EXPECT_EQ(on_worker([&] { return handoff.cookies(second, {handed("sid", "site.test"), handed("ad", ".other.test")}, {}); }),
              (json::Value{{"done", false}}));
    EXPECT_TRUE(on_worker([] { return dl::all_cookies(); }).empty()) << "nothing written yet";
    ASSERT_EQ(dl::current()->pending.size(), 1u);
    on_worker([&] { dl::login_done(*core_); });
    pump_until([&] { return heard(R"("state":"done")") == 1; });
    EXPECT_EQ(events().back()["how"], "login");
    // The pending cookie is written when the user confirms. The sign-in counts as a login, not as
    // a passed check, because there were cookies to write.
    EXPECT_EQ(on_worker([] { return dl::all_cookies(); }).size(), 1u);
    EXPECT_THROW((void)handoff.begin(second, {}), errors::Coded) << "the ended sign-in's token is gone";

    // A table site: without the key cookie nothing changes; with it the store takes the
    // browser's cookies and the sign-in ends.
    pump_until([] { return !klipso_desktop::shell::exists(dl::WINDOW); }, 10s);
    (void)on_worker([&] { return dl::login_open(*core_, std::nullopt, "bilibili", std::nullopt, std::nullopt); });
    on_worker([&] { dl::login_browser(*core_, true); });
    pump_until([&] { return opened().size() == 3; });
    const auto third = token_of(opened()[2]);
    // For a site with a known key cookie, a hand-over without it is refused as not done, and
    // nothing of it is stored.
    EXPECT_EQ(on_worker([&] { return handoff.cookies(third, {handed("buvid", ".bilibili.com")}, {}); }),
              (json::Value{{"done", false}}));
    EXPECT_EQ(on_worker([] { return dl::all_cookies(); }).size(), 1u) << "the store is untouched";

    // A store that shows no sign-in once written (the key cookie runs out while the main thread
    // is busy) gets the site's old cookies back as they were, SameSite and host-only included.
    auto old = [](std::string name, std::string domain, bool host_only, std::optional<std::string> same_site) {
        // Old cookies of the site in three forms: host-only with a strict policy, domain-wide with
        // a lax one, and one without a policy. A restore that loses any of these properties shows
        // in the comparison.
        login::BrowserCookie c{.cookie = cookie_of(std::move(name), "old", std::move(domain), login::now_secs() + 7200)};
        c.cookie.host_only = host_only;
        c.same_site = std::move(same_site);
        return c;
    };
    ASSERT_EQ(on_worker([&] {
                  return dl::set_cookies({old("strict", "www.bilibili.com", true, "strict"), old("lax", ".bilibili.com", false, "lax"),
                                          old("plain", "b23.tv", true, std::nullopt)});
              }),
              3u);
    // Takes the site's cookies with their SameSite value and sorts them by name, so a restore in
    // another order still compares equal.
    auto stored = [&] {
        std::vector<std::pair<login::Cookie, std::optional<std::string>>> out;
        for (auto& c : login::keep_related(on_worker([] { return dl::all_stored(); }), login::handoff_domains("bilibili")))
            out.emplace_back(std::move(c.cookie), std::move(c.same_site));
        std::ranges::sort(out, {}, [](const auto& c) { return c.first.name; });
        return out;
    };
    const auto before = stored();
    ASSERT_EQ(before.size(), 3u);
    // Valid for 3 seconds, while the main thread is then held for 5. The cookie is fine when
    // handed over and has run out by the time the store is read back.
    login::BrowserCookie brief{.cookie = cookie_of("SESSDATA", "new", ".bilibili.com", login::now_secs() + 3)};
    (void)klipso_desktop::shell::post([] { std::this_thread::sleep_for(5s); });
    EXPECT_EQ(on_worker([&] { return handoff.cookies(third, {brief, handed("buvid", ".bilibili.com")}, {}); }),
              (json::Value{{"done", false}}));
    // Nothing of the failed hand-over is left, the second cookie handed over with it included.
    EXPECT_EQ(stored(), before);
    ASSERT_TRUE(dl::current()) << "the sign-in goes on";
    EXPECT_EQ(heard(R"("state":"done")"), 1);
    // The same token works for another try, as the sign-in is still open.
    EXPECT_EQ(on_worker([&] {
                  return handoff.cookies(third, {handed("SESSDATA", ".bilibili.com"), handed("buvid", ".bilibili.com")}, {});
              }),
              (json::Value{{"done", true}}));
    pump_until([&] { return heard(R"("state":"done")") == 2; });
    // One cookie of the host: site from before and the two just handed over. The three old ones of
    // the site are gone, as the browser's cookies replace them.
    EXPECT_EQ(on_worker([] { return dl::all_cookies(); }).size(), 3u);
    // The opened address must not tell which site it is for; the extension learns that through the
    // token.
    for (const auto& line : opened()) EXPECT_EQ(line.find("site.test"), std::string::npos);

    // The address carries the token; the log names the browser and the site only.
    const auto logged = log.text();
    EXPECT_THAT(logged, testing::HasSubstr("用 Chrome 打开插件的过渡页"));
    // A token is enough to hand over cookies, so none of the three may appear in the log even at
    // debug level.
    for (const auto& token : {first, second, third}) EXPECT_EQ(logged.find(token), std::string::npos) << logged;
}

TEST_F(LoginFlowE2E, BarHearsAReusedWindowAndEachPageItLoads) {
    LangGuard zh(i18n::Lang::ZhCN);
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    sites_.put("www.www.next.test/p", {"<html><body>p</body></html>"});
    (void)on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
    // The view names its address as soon as it is asked to load it; the load's start, which the
    // bar hears, comes later, and may reach this process after the page was served. A load seen
    // to its end here was also seen to start, and that push was sent, before the bar's receiver
    // is wrapped.
    pump_until([&] {
        // Three conditions at once: the view exists and has finished loading, it is on the right
        // page, and the server has seen the request. Loading alone could be false before the load
        // has begun.
        auto* view = klipso_desktop::shell::inner::view_of(dl::SITE);
        return view && !webkit_web_view_is_loading(view) && uri_of(dl::SITE) == "http://site.test/" &&
               sites_.find("site.test", "/");
    });
    // The bar page's receiver, wrapped so that each push it gets reaches the test too.
    pump_until([&] {
        // The wrapper logs each state and still calls the page's own receiver, so the bar behaves
        // as before. It logs "wrapped" once it is in place, which is what the wait looks for.
        klipso_desktop::shell::evaluate(dl::BAR, R"(window.klipsoLoginBar && !window.wrapped && (window.wrapped = (() => {
            const real = window.klipsoLoginBar;
            window.klipsoLoginBar = (s) => {
              window.klipsoShell.invoke("js_log", {level: "info", msg: JSON.stringify(s)});
              real(s);
            };
            window.klipsoShell.invoke("js_log", {level: "info", msg: "wrapped"});
            return true;
          })()))");
        pump_for(200ms);
        std::lock_guard guard(calls_lock_);
        return std::ranges::count(bar_logged_, "wrapped") > 0;
    });
    auto pushes = [&] {
        // The bar's lines are kept apart from the main view's; "wrapped" is skipped, as it is no
        // JSON object.
        std::lock_guard guard(calls_lock_);
        std::vector<json::Value> out;
        for (auto& l : bar_logged_)
            if (l.starts_with("{")) out.push_back(json::parse(l));
        return out;
    };
    // A new window's bar asks for its state; nothing is pushed while nothing changes.
    EXPECT_TRUE(call_of("login-bar login_bar_state"));
    pump_for(500ms);
    // An idle window pushes nothing, so the count of pushes can start from zero for the steps
    // below.
    EXPECT_TRUE(pushes().empty());

    // Reused for the next sign-in: the bar hears the new state. The page is one the load watcher
    // ignores, so the push heard is the reuse's own.
    const std::string quiet = "host:" + std::string(dl::PLACEHOLDER_HOST);
    (void)on_worker([&] { return dl::login_open(*core_, std::nullopt, quiet, std::nullopt, std::nullopt); });
    pump_until([&] { return pushes().size() == 1; });
    EXPECT_EQ(pushes()[0]["site"], quiet);
    EXPECT_EQ(pushes()[0]["host"], dl::PLACEHOLDER_HOST);
    // No address was given, so the host's https root was opened; the bar says so before a page has
    // answered.
    EXPECT_EQ(pushes()[0]["secure"], true);

    // From https to a plain http page: the bar ends showing it unencrypted, under its host without
    // "www.". Loaded at once, while the https page may still be failing at the store's proxy.
    klipso_desktop::shell::load(dl::SITE, "http://www.www.next.test/p");
    // The second push belongs to the load. More may come while the failed https page is still
    // being dealt with, hence "at least".
    pump_until([&] { return sites_.find("www.www.next.test", "/p") && pushes().size() >= 2; });
    // Lets late pushes arrive, since the one that counts is the last.
    pump_for(1500ms);
    const auto last = pushes().back();
    EXPECT_EQ(last["secure"], false);
    EXPECT_EQ(last["host"], "next.test");
    EXPECT_EQ(last["site"], quiet);
    // The push and a fresh question have to agree, so a bar that asks and a bar that is told show
    // the same.
    EXPECT_EQ(last, dl::bar_state(*dl::current()));
}

TEST_F(LoginFlowE2E, UnreadableStoreLeavesTheListToTheRecords) {
    LangGuard zh(i18n::Lang::ZhCN);
    const auto later = login::now_secs() + 3600;
    core_->login_mark("x", login::How::Login, 1000);
    core_->login_mark("host:kept.test", login::How::Login, 3000);
    // Both cookies would normally change the list: one would show bilibili as signed in, the other
    // would bring the host's row. The busy main thread then keeps the list from seeing either.
    ASSERT_EQ(on_worker([&] {
                  return dl::set_cookies({login::BrowserCookie{.cookie = cookie_of("SESSDATA", "s", ".bilibili.com", later)},
                                          login::BrowserCookie{.cookie = cookie_of("sid", "k", ".kept.test", later)}});
              }),
              2u);
    LogCapture log;
    dl::set_store_wait(300ms);
    (void)klipso_desktop::shell::post([] { std::this_thread::sleep_for(1500ms); });
    // The sleep posted just before holds the main thread for 1.5 s against a store wait of 300 ms,
    // so the read inside this call times out. The list is still returned, built from the records.
    const auto list = sites();
    dl::set_store_wait(dl::STORE_WAIT);
    EXPECT_THAT(log.text(), testing::HasSubstr("读登录存储失败：读登录存储超时"));
    // A host's row needs a cookie to be shown, and without the store that can't be known.
    EXPECT_EQ(list.size(), 7u) << "the flagged rows alone: the host's cookies are unknown";
    EXPECT_EQ(row_of(list, "x")["state"], "out");
    EXPECT_EQ(row_of(list, "x")["note"], "登录已经失效，重新登录一次");
    EXPECT_EQ(row_of(list, "x")["at"], 1000);
    EXPECT_EQ(row_of(list, "bilibili")["state"], "out");
    // Compare the list test above, where the same cookie led to a new record. With an unread store
    // that must not happen.
    EXPECT_EQ(core_->logins().get("bilibili"), nullptr) << "no record made from a store not read";
    EXPECT_TRUE(row_of(list, "host:kept.test").is_null());
}

TEST_F(LoginFlowE2E, SignInRetriesTheWaitingDownloadsWithTheStoresCookie) {
    LangGuard zh(i18n::Lang::ZhCN);
    // Three files behind a gate that wants the signed-in cookie, and a core that runs downloads.
    testing_support::TempDir www, saved;
    // A real file, as the downloads are expected to finish; the two others are copies of it under
    // their own names.
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                                          "-c:v", "libx264", "-pix_fmt", "yuv420p", (www.path() / "a.mp4").string()}),
              0);
    for (auto name : {"b.mp4", "c.mp4"}) fs::copy_file(www / "a.mp4", www / name);
    testing_support::TestServer server(www.path());
    // A core of its own beside the fixture's: this one runs its scheduler and starts downloads,
    // with a tick of 200 ms to keep the test short.
    auto options = testing_support::core_options(home_->path() / "running");
    options.scheduler = true;
    options.owner = true;
    options.tick = 200ms;
    auto core = queue::Core::open(std::move(options));
    // Joins the downloads to the cookie store the sign-in window writes to, so a later try finds
    // the cookie without being handed it.
    core.set_login_store(std::make_shared<dl::DesktopStore>());
    auto settings = core.settings();
    settings.save_dir = saved.path().string();
    core.set_settings(settings);
    std::vector<std::uint64_t> ids;
    for (auto name : {"a", "b", "c"}) {
        model::AddRequest request;
        // The need parameter tells the gate which cookie to ask for; %3D is its equals sign,
        // encoded for the query.
        request.url = server.url(std::string("/login/gate/") + name + ".mp4?need=sid%3Ds3cret");
        request.origin = "ui";
        ids.push_back(core.add(request)->id);
    }
    // A job counts when it has reached the state and is no longer running, so the next step
    // doesn't meet a job still being wound up.
    auto all_in = [&](model::JobState state) {
        return std::ranges::all_of(ids, [&](auto id) {
            auto job = core.job(id);
            return job && job->state == state && !core.is_running(id);
        });
    };
    pump_until([&] { return all_in(model::JobState::Failed); }, 120s);
    // All three failed for want of a sign-in on the same host, so they wait under one key. The
    // port is not part of it.
    ASSERT_EQ(core.login_waiting("host:127.0.0.1").size(), 3u);

    // Opened for the second; the sign-in leaves its cookie in the store.
    auto opened = on_worker([&] { return dl::login_open(core, std::nullopt, std::nullopt, ids[1], std::nullopt); });
    EXPECT_EQ(opened.site, "host:127.0.0.1");
    EXPECT_EQ(opened.waiting, 3u);
    ASSERT_EQ(on_worker([] {
                  login::BrowserCookie sid{.cookie = cookie_of("sid", "s3cret", "127.0.0.1")};
                  sid.cookie.host_only = true;
                  return dl::set_cookies({sid});
              }),
              1u);
    // Ends the sign-in as a login and returns the number of downloads started again.
    EXPECT_EQ(on_worker([&] { return dl::end(core, login::How::Login); }), 3u);
    pump_until([&] { return heard(R"("state":"done")") == 1; });
    const auto done = events().back();
    EXPECT_EQ(done["retried"], 3);
    EXPECT_EQ(done["how"], "login");
    // The window was opened for the second job, yet the list keeps the order in which the jobs
    // were added.
    EXPECT_EQ(done["jobs"], json::Value::array({ids[0], ids[1], ids[2]})) << "a job already waiting keeps its place";

    pump_until([&] { return all_in(model::JobState::Done); }, 120s);
    std::set<std::string> carried;
    for (const auto& line : server.requests()) {
        auto seen = json::parse(line);
        const std::string path = seen["path"];
        // "/login/gate/" has 12 characters, so the character at 12 is the file's letter.
        // Collecting letters in a set makes repeated requests for one file count once.
        if (path.starts_with("/login/gate/") && seen["headers"].value("Cookie", std::string()).find("sid=s3cret") != std::string::npos)
            carried.insert(path.substr(12, 1));
    }
    EXPECT_EQ(carried, (std::set<std::string>{"a", "b", "c"}));
    // This core is local to the test and is shut down here; the fixture's TearDown closes the
    // windows and resets its own.
    core.shutdown();
}

using LoginFlowNoRulesE2E = WithoutRules<LoginFlowE2E>;

TEST_F(LoginFlowNoRulesE2E, FailingWindowLeavesNoSessionAndSaysNothing) {
    LangGuard zh(i18n::Lang::ZhCN);
    dl::set_blocker_limits({.attempts = 3, .answer = 2000ms, .pause = 50ms});
    sites_.put("site.test/", {"<html><body>x</body></html>"});
    // The window's own error is put inside the sentence for the user, and the call fails as a
    // whole, in contrast to show(), which returns the text.
    EXPECT_EQ(testing_support::error_text([&] {
                  (void)on_worker([&] { return dl::login_open(*core_, "http://site.test/", std::nullopt, std::nullopt, std::nullopt); });
              }),
              i18n::fill("登录窗口打不开：{err}", {{"err", "登录窗口没准备好（网页拦截规则没加上），请再试一次"}}));
    // The session was set before the window failed, so it has to be taken back; a leftover one
    // would look like a sign-in in progress.
    EXPECT_FALSE(dl::current());
    pump_for(1000ms);
    // No "open" was sent, so no "closed" may follow either: the page hears of this sign-in through
    // the failed call alone.
    EXPECT_TRUE(events().empty());
}

}  // namespace login_test
