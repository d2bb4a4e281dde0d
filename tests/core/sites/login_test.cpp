#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "core/model/config.hpp"
#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "core/sites/login.hpp"
#include "core/tools/tools.hpp"
#include "core/net/net.hpp"
#include "support/test_support.hpp"

namespace {
login::Cookie read(const char* text) {
    auto v = json::parse_strict(text);
    return login::read_cookie(json::Reader(v));
}
}  // namespace

TEST(LoginCookie, DefaultsAndKeyOrder) {
    auto c = read(R"({"name":"sid","domain":"example.com"})");
    EXPECT_EQ(c.value, "");
    EXPECT_EQ(c.path, "/");
    EXPECT_FALSE(c.secure || c.http_only || c.host_only);
    EXPECT_FALSE(c.expires);
    EXPECT_EQ(json::dump(login::to_json(c)),
              R"({"name":"sid","value":"","domain":"example.com","path":"/","secure":false,"httpOnly":false,"hostOnly":false})");
    EXPECT_THROW(read(R"({"name":"sid"})"), json::DataError);
    EXPECT_THROW(read(R"({"name":"sid","domain":"d","secure":"yes"})"), json::DataError);
}

TEST(LoginCookie, ExpiryReadsLeniently) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {R"({"name":"a","domain":"d","expirationDate":1700000000.9})", 1700000000},
        {R"({"name":"a","domain":"d","expirationDate":0})", std::nullopt},
        {R"({"name":"a","domain":"d","expirationDate":-5})", std::nullopt},
        {R"({"name":"a","domain":"d","expirationDate":"soon"})", std::nullopt},
        {R"({"name":"a","domain":"d","expires":42})", 42},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).expires, c.want) << c.text;
}

TEST(LoginCookie, BrowserCookieAndBareDomain) {
    auto v = json::parse_strict(R"({"name":"a","domain":"..x.com","sameSite":"lax"})");
    auto b = login::read_browser_cookie(json::Reader(v));
    EXPECT_EQ(b.to_cookie(), read(R"({"name":"a","domain":"..x.com"})"));
    EXPECT_EQ(b.cookie.bare_domain(), "x.com");
    EXPECT_EQ(read(R"({"name":"a","domain":"x.com"})").bare_domain(), "x.com");
}

// ---------------------------------------------------------------------------------------------
// Sites and records

TEST(LoginSites, LinksMapToRowsAndKeys) {
    struct Case {
        const char* link;
        const char* key;  // nullptr: no key
    };
    const Case cases[] = {
        {"https://WWW.YouTube.com/watch?v=x", "youtube"},
        {"https://music.youtube.com/watch?v=x", "youtube"},
        {"https://notyoutube.com/watch", "host:notyoutube.com"},
        {"  https://www.Example.org/a  ", "host:example.org"},
        {"https://b23.tv/abc", "bilibili"},
        {"https://twitter.com/a/status/1", "x"},
        {"https://www.xiaohongshu.com/explore/1", "xiaohongshu"},
        {"https://weixin.qq.com/sph/AbCdEf", "yuanbao"},
        {"https://weixin.qq.com/sph/", "host:weixin.qq.com"},
        {"ftp://example.org/a", nullptr},
        {"not a link", nullptr},
    };
    for (const auto& c : cases) {
        auto key = login::site_key(c.link);
        if (c.key) EXPECT_EQ(key, std::optional<std::string>(c.key)) << c.link;
        else EXPECT_FALSE(key) << c.link;
    }
    EXPECT_EQ(login::key_name("host:example.org"), "example.org");
    EXPECT_EQ(login::key_name("bilibili"), "哔哩哔哩");
    EXPECT_EQ(login::key_name("unknown"), "unknown");
    EXPECT_TRUE(login::is_youtube("https://youtu.be/x"));
}

TEST(LoginSites, HostKeysAndDomains) {
    EXPECT_TRUE(login::url_in_key("https://a.b.example.org/x", "host:b.example.org"));
    EXPECT_TRUE(login::url_in_key("https://a.b.example.org/x", "host:example.org"));
    EXPECT_FALSE(login::url_in_key("https://b.example.org/x", "host:a.b.example.org"));
    EXPECT_TRUE(login::url_in_key("https://m.bilibili.com/v", "bilibili"));
    EXPECT_FALSE(login::host_under("evilexample.org", "example.org"));
    EXPECT_TRUE(login::host_under("..Example.ORG", ".example.org"));
    EXPECT_FALSE(login::host_under("example.org", ""));
    EXPECT_EQ(login::without_www("www.www.example.org"), "example.org");
    EXPECT_EQ(login::without_www("wwwexample.org"), "wwwexample.org");
    EXPECT_EQ(login::host_of("https://www.Example.org/a"), "example.org");
    EXPECT_EQ(login::key_domains("host:example.org"), std::vector<std::string>{"example.org"});
    EXPECT_EQ(login::key_domains("bilibili"), (std::vector<std::string>{"bilibili.com", "b23.tv"}));
    EXPECT_TRUE(login::key_domains("nothing").empty());

    EXPECT_EQ(login::browser_arg("  FireFox "), std::optional<std::string_view>("firefox"));
    EXPECT_FALSE(login::browser_arg("netscape"));
    EXPECT_FALSE(login::browser_arg("firefox nightly"));
    EXPECT_FALSE(login::browser_arg(""));
    EXPECT_EQ(login::browser_name("edge"), "Edge");
    EXPECT_EQ(login::browser_name("Firefox"), i18n::text("浏览器"));
}

TEST(LoginRecords, FindMarkAndTell) {
    login::Logins logins;
    logins.mark("host:example.org", login::How::Login, 1);
    logins.mark("host:sub.example.org", login::How::Verify, 2);
    logins.mark("bilibili", login::How::Login, 3);
    auto* rec = logins.find_for_url("https://deep.sub.example.org/v");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->site, "host:sub.example.org");
    EXPECT_EQ(logins.find_for_url("https://other.example.org/v")->site, "host:example.org");
    EXPECT_EQ(logins.find_for_url("https://www.bilibili.com/video/1")->site, "bilibili");
    EXPECT_FALSE(logins.find_for_url("https://youtube.com/"));

    logins.mark("bilibili", login::How::Verify, 9);
    EXPECT_EQ(logins.get("bilibili")->how, login::How::Login);
    EXPECT_EQ(logins.get("bilibili")->at, 9);
    logins.mark("bilibili", login::How::Verify, std::nullopt);
    EXPECT_EQ(logins.get("bilibili")->at, 9);
    EXPECT_EQ(logins.sites.size(), 3u);

    EXPECT_TRUE(logins.tell_once("notice"));
    EXPECT_FALSE(logins.tell_once("notice"));
}

TEST(LoginRecords, FileRoundTripAndDamage) {
    testing_support::TempDir dir;
    auto path = dir / "logins.json";
    EXPECT_EQ(login::Logins::load(path), login::Logins{});

    login::Logins logins;
    logins.mark("youtube", login::How::Login, 1700000000000);
    logins.mark("host:example.org", login::How::Verify, std::nullopt);
    (void)logins.tell_once("hint");
    logins.save(path);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "{\n  \"sites\": [\n    {\n      \"site\": \"youtube\",\n      \"how\": \"login\",\n      \"at\": "
              "1700000000000\n    },\n    {\n      \"site\": \"host:example.org\",\n      \"how\": \"verify\"\n    }\n  "
              "],\n  \"told\": [\n    \"hint\"\n  ]\n}");
    EXPECT_EQ(login::Logins::load(path), logins);

    std::ofstream(path) << R"({"sites":[{"site":"x","how":"login","extra":1}]})";
    auto partial = login::Logins::load(path);
    EXPECT_EQ(partial.sites.size(), 1u);
    EXPECT_TRUE(partial.told.empty());

    // A damaged file is kept aside, never silently lost.
    std::ofstream(path, std::ios::trunc) << R"({"sites":[{"site":"x"}]})";
    EXPECT_EQ(login::Logins::load(path), login::Logins{});
    EXPECT_TRUE(std::filesystem::exists(dir / "logins.json.bad"));
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file that cannot be read at all is kept aside as well, and a later damaged one
    // beside it: no copy replaces another.
    std::filesystem::create_directory(path);
    EXPECT_EQ(login::Logins::load(path), login::Logins{});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logins.json.2.bad"));
    std::ofstream(path) << "{broken";
    EXPECT_EQ(login::Logins::load(path), login::Logins{});
    EXPECT_TRUE(std::filesystem::exists(dir / "logins.json.3.bad"));
    EXPECT_TRUE(std::filesystem::exists(dir / "logins.json.bad"));

    // A folder where the file should go: saving reports the error.
    std::filesystem::create_directory(dir / "blocked.json");
    EXPECT_THROW(logins.save(dir / "blocked.json"), std::exception);
}

TEST(LoginPlan, DecidesCredentials) {
    login::Logins with;
    with.mark("yuanbao", login::How::Verify, std::nullopt);
    with.mark("youtube", login::How::Login, std::nullopt);
    with.mark("bilibili", login::How::Login, std::nullopt);
    const login::Logins none;
    using P = login::Plan;
    const char* yt = "https://www.youtube.com/watch?v=x";
    const char* share = "https://weixin.qq.com/sph/AbCd";
    const char* cdn = "https://cdn.example.net/v.mp4";
    struct Case {
        const char* what;
        const char* link;
        std::optional<std::string_view> page;
        bool has_cookies, youtube_ok;
        const login::Logins* logins;
        const char* browser;
        P want;
    };
    const Case cases[] = {
        {"share link with record", share, {}, true, true, &with, "chrome", P::stored("yuanbao")},
        {"share link without record", share, {}, false, true, &none, "chrome", P::none()},
        {"youtube not allowed", yt, {}, true, false, &with, "chrome", P::none()},
        {"youtube page not allowed", cdn, yt, true, false, &with, "", P::none()},
        {"youtube allowed, own cookies", yt, {}, true, true, &with, "", P::fresh()},
        {"youtube allowed, record", yt, {}, false, true, &with, "", P::stored("youtube")},
        {"own cookies win over records", "https://bilibili.com/v", {}, true, true, &with, "", P::fresh()},
        {"record of the link", "https://bilibili.com/v", {}, false, true, &with, "chrome", P::stored("bilibili")},
        {"record of the page", cdn, "https://www.bilibili.com/video/1", false, true, &with, "", P::stored("bilibili")},
        {"browser setting", cdn, {}, false, true, &none, " Chrome ", P::browser("chrome")},
        {"nothing", cdn, {}, false, true, &none, "", P::none()},
        {"no host, browser", "garbage", {}, false, true, &none, "edge", P::browser("edge")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login::plan(c.link, c.page, c.has_cookies, c.youtube_ok, *c.logins, c.browser), c.want) << c.what;
}

// ---------------------------------------------------------------------------------------------
// Cookie rules

namespace {
login::Cookie cookie(std::string name, std::string value, std::string domain, std::string path = "/",
                     bool secure = false, bool host_only = false, std::optional<std::int64_t> expires = {}) {
    login::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.secure = secure;
    c.host_only = host_only;
    c.expires = expires;
    return c;
}
}  // namespace

TEST(LoginCookieRules, AppliesTo) {
    const std::int64_t now = 1000;
    struct Case {
        login::Cookie c;
        const char* link;
        bool want;
    };
    const Case cases[] = {
        {cookie("a", "1", ".example.org"), "https://example.org/", true},
        {cookie("a", "1", ".example.org"), "https://a.b.example.org/", true},
        {cookie("a", "1", "example.org"), "https://a.example.org/", false},
        {cookie("a", "1", ".example.org", "/", false, true), "https://a.example.org/", false},
        {cookie("a", "1", "Example.org"), "https://EXAMPLE.org/", true},
        {cookie("a", "1", "example.org", "/docs"), "https://example.org/docs", true},
        {cookie("a", "1", "example.org", "/docs"), "https://example.org/docs/", true},
        {cookie("a", "1", "example.org", "/docs"), "https://example.org/docs/x", true},
        {cookie("a", "1", "example.org", "/docs"), "https://example.org/docsearch", false},
        {cookie("a", "1", "example.org", "/docs/"), "https://example.org/docs/x", true},
        {cookie("a", "1", "example.org", ""), "https://example.org/x", true},
        {cookie("a", "1", "example.org", "/", true), "http://example.org/", false},
        {cookie("a", "1", "example.org", "/", true), "https://example.org/", true},
        {cookie("a", "1", "example.org", "/", false, false, now), "https://example.org/", false},
        {cookie("a", "1", "example.org", "/", false, false, now + 1), "https://example.org/", true},
        {cookie("a b", "1", "example.org"), "https://example.org/", false},
        {cookie("a", "1;2", "example.org"), "https://example.org/", false},
        // Never for a whole public suffix, nor a part of a numeric address.
        {cookie("a", "1", ".com"), "https://example.com/", false},
        {cookie("a", "1", ".co.uk"), "https://shop.co.uk/", false},
        {cookie("a", "1", "com"), "https://com/", false},
        {cookie("a", "1", ".example.co.uk"), "https://shop.example.co.uk/", true},
        {cookie("a", "1", ".localhost"), "http://app.localhost/", true},
        {cookie("a", "1", ".0.0.1"), "http://127.0.0.1/", false},
        {cookie("a", "1", ".1"), "http://10.0.0.1/", false},
        {cookie("a", "1", ".127.0.0.1"), "http://127.0.0.1/", true},
        {cookie("a", "1", "127.0.0.1"), "http://127.0.0.1/", true},
        {cookie("a", "1", "127.0.0.1"), "http://127.0.0.2/", false},
        {cookie("a", "1", "[::1]"), "http://[::1]:8080/", true},
        // A final dot names the same host.
        {cookie("a", "1", "example.org"), "https://example.org./", true},
        {cookie("a", "1", ".example.org."), "https://a.example.org/", true},
    };
    for (const auto& c : cases) {
        auto link = net::Url::try_parse(c.link);
        ASSERT_TRUE(link) << c.link;
        EXPECT_EQ(c.c.applies_to(*link, now), c.want) << c.c.name << "@" << c.c.domain << c.c.path << " " << c.link;
    }
}

TEST(LoginCookieRules, WritableRelatedAndSignedIn) {
    EXPECT_FALSE(cookie("", "v", "d").writable());
    EXPECT_FALSE(cookie("a=b", "v", "d").writable());
    EXPECT_FALSE(cookie("a", "v\x01", "d").writable());
    EXPECT_FALSE(cookie("a", "v\xc2\x85", "d").writable());
    EXPECT_FALSE(cookie("a", "v", "...").writable());
    EXPECT_FALSE(cookie("a", "v", "d d").writable());
    EXPECT_TRUE(cookie("a", "v é", ".d").writable());

    EXPECT_TRUE(cookie("a", "1", "m.youtube.com").related_to("youtube.com"));
    EXPECT_TRUE(cookie("a", "1", ".google.com").related_to("accounts.google.com"));
    EXPECT_FALSE(cookie("a", "1", "google.com").related_to("accounts.google.com"));

    std::vector<login::BrowserCookie> browser(3);
    browser[0].cookie = cookie("SID", "1", ".google.com");
    browser[1].cookie = cookie("bad name", "1", ".youtube.com");
    browser[2].cookie = cookie("x", "1", "other.com");
    auto kept = login::keep_related(browser, login::handoff_domains("youtube"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].cookie.name, "SID");

    const std::int64_t now = 1000;
    EXPECT_TRUE(login::logged_in("bilibili", {cookie("SESSDATA", "x", ".bilibili.com")}, now));
    EXPECT_FALSE(login::logged_in("bilibili", {cookie("SESSDATA", "", ".bilibili.com")}, now));
    EXPECT_FALSE(login::logged_in("bilibili", {cookie("SESSDATA", "x", ".bilibili.com", "/", false, false, now)}, now));
    EXPECT_FALSE(login::logged_in("bilibili", {cookie("SESSDATA", "x", ".notbilibili.com")}, now));
    EXPECT_FALSE(login::logged_in("youtube", {cookie("SAPISID", "x", ".google.com")}, now));
    EXPECT_FALSE(login::logged_in("host:bilibili.com", {cookie("SESSDATA", "x", ".bilibili.com")}, now));
}

TEST(LoginCookieRules, CookieHeaderOfARequest) {
    auto cookies = login::from_header("a=1; novalue; =empty;  spaced =  x = y  ", "https://Example.ORG/p");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], cookie("a", "1", "example.org", "/", true, true));
    EXPECT_EQ(cookies[1], cookie("spaced", "x = y", "example.org", "/", true, true));
    EXPECT_TRUE(login::from_header("a=1", "nonsense").empty());

    std::map<std::string, std::string> headers{{"COOKIE", "b=2"}, {"Referer", "r"}, {"cookie", "c=3"}};
    auto taken = login::take_cookie_header(headers, "http://example.org/");
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].name, "b");
    EXPECT_FALSE(taken[0].secure);
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Referer", "r"}}));
}

TEST(LoginJar, HeaderOrderAndUserAgent) {
    login::Auth auth;
    auth.cookies = {cookie("root", "1", "example.org"), cookie("deep", "2", "example.org", "/a/b"),
                    cookie("mid", "3", "example.org", "/a/"), cookie("mid2", "4", "example.org", "/a/")};
    auth.user_agent = "UA/1";
    auto jar = auth.jar();
    EXPECT_EQ(jar.header_for("https://example.org/a/b/c"), "deep=2; mid=3; mid2=4; root=1");
    EXPECT_FALSE(jar.header_for("https://other.org/"));
    EXPECT_FALSE(jar.header_for("::"));

    http::Request req;
    req.url = "https://example.org/x";
    req.headers.push_back({"USER-AGENT", "mine"});
    jar.apply(req);
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[1].name, "Cookie");
    EXPECT_EQ(req.headers[1].value, "root=1");
    EXPECT_TRUE(req.headers[1].sensitive);

    http::Request plain;
    plain.url = "https://example.org/x";
    jar.apply(plain);
    ASSERT_EQ(plain.headers.size(), 2u);
    EXPECT_EQ(plain.headers[1].value, "UA/1");

    login::Auth no_cookies;
    no_cookies.user_agent = "UA/1";
    http::Request bare;
    bare.url = "https://example.org/x";
    no_cookies.jar().apply(bare);
    EXPECT_TRUE(bare.headers.empty());
}

// Cookies and credential headers reach only the host they were meant for, also across redirects.
TEST(LoginJarE2E, RedirectToAnotherHostCarriesNoCredentials) {
    testing_support::TempDir root;
    testing_support::TestServer server(root.path());
    auto port = std::to_string(server.port());
    login::Auth auth;
    auth.cookies = {cookie("sid", "secret-value", "127.0.0.1", "/", false, true)};
    http::Client client;
    auto send = [&](const std::string& to) {
        http::Request req;
        req.url = server.url("/login/redirect?to=" + net::form_encode(to));
        req.headers.push_back({"Authorization", "Bearer token-123", true});
        auth.jar().apply(req);
        return json::parse(client.send(req).body);
    };
    auto same = send("http://127.0.0.1:" + port + "/echo");
    EXPECT_EQ(same.value("Cookie", ""), "sid=secret-value");
    auto other = send("http://localhost:" + port + "/echo");
    EXPECT_FALSE(other.contains("Cookie")) << other.dump();
    EXPECT_FALSE(other.contains("Authorization")) << other.dump();

    // Each hop chooses its own cookies by path, as a browser does.
    auth.cookies = {cookie("first", "1", "127.0.0.1", "/login", false, true),
                    cookie("then", "2", "127.0.0.1", "/echo", false, true)};
    auto hop = send("http://127.0.0.1:" + port + "/echo");
    EXPECT_EQ(hop.value("Cookie", ""), "then=2");
    bool first_seen = false;
    for (const auto& line : server.requests()) {
        auto entry = json::parse(line);
        if (entry["path"].get<std::string>().starts_with("/login/redirect") &&
            entry["headers"].value("Cookie", "").find("first=1") != std::string::npos)
            first_seen = true;
    }
    EXPECT_TRUE(first_seen);
}

// The site table and the sign-in rules read "host." as "host".
TEST(LoginSites, FinalDotIsTheSameHost) {
    EXPECT_EQ(login::site_key("https://www.bilibili.com./video/BV1"), "bilibili");
    EXPECT_EQ(login::site_key("https://example.org./x"), "host:example.org");
    EXPECT_TRUE(login::url_in_key("https://a.example.org./", "host:example.org"));
    EXPECT_TRUE(login::host_under("a.example.org.", "example.org"));
}

// ---------------------------------------------------------------------------------------------
// Cookie files and tool arguments

TEST(LoginCookieFile, NetscapeText) {
    const std::string head =
        "# Netscape HTTP Cookie File\n# Written by Klipso for a single download; deleted when it ends.\n\n";
    EXPECT_EQ(head.size(), 94u);
    EXPECT_EQ(login::netscape({}, 100), head);
    auto text = login::netscape({cookie("d", "1", ".example.org", "/", true, false, 200),
                                 cookie("h", "2", ".example.org", "", false, true),
                                 cookie("old", "3", "example.org", "/", false, false, 100),
                                 cookie("a=b", "4", "example.org")},
                                100);
    EXPECT_EQ(text, head + ".example.org\tTRUE\t/\tTRUE\t200\td\t1\nexample.org\tFALSE\t/\tFALSE\t0\th\t2\n");
    // Nothing for a public suffix; a numeric address gets no domain flag.
    EXPECT_EQ(login::netscape({cookie("s", "1", ".co.uk"), cookie("i", "2", ".127.0.0.1")}, 100),
              head + "127.0.0.1\tFALSE\t/\tFALSE\t0\ti\t2\n");
}

TEST(LoginCookieFile, PrivateAndGoneWhenDropped) {
    testing_support::TempDir dir;
    auto folder = login::auth_dir(config::Paths::portable(dir.path()));
    std::filesystem::path written;
    {
        auto file = login::CookieFile::write(folder, {cookie("a", "1", "example.org")});
        written = file.path();
        EXPECT_TRUE(RE2::FullMatch(written.filename().string(), "c-[0-9a-f]{24}\\.txt"));
        struct stat st {};
        ASSERT_EQ(::stat(written.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        auto moved = std::move(file);
        EXPECT_TRUE(std::filesystem::exists(written));
    }
    EXPECT_FALSE(std::filesystem::exists(written));

    // A file where the folder should be: the error names the folder.
    std::ofstream(dir / "file") << "x";
    try {
        (void)login::CookieFile::write(dir / "file" / "auth", {});
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        EXPECT_NE(errors::full_text(e).find((dir / "file" / "auth").string()), std::string::npos);
    }
}

TEST(LoginCookieFile, ToolArguments) {
    testing_support::TempDir dir;
    login::Auth auth;
    auth.dir = dir / "auth";
    auth.browser = "firefox";
    auth.user_agent = "UA";
    EXPECT_EQ(auth.ytdlp().args, (std::vector<std::string>{"--cookies-from-browser", "firefox", "--user-agent", "UA"}));
    EXPECT_TRUE(auth.aria2().args.empty());

    auth.cookies = {cookie("a", "1", "example.org")};
    auth.impersonate = "chrome-131";
    auto yt = auth.ytdlp();
    ASSERT_TRUE(yt.file);
    EXPECT_EQ(yt.args, (std::vector<std::string>{"--cookies", yt.file->path().string(), "--impersonate", "chrome-131"}));
    auth.impersonate = "safari";
    EXPECT_EQ(auth.ytdlp().args[2], "--user-agent");
    EXPECT_EQ(auth.ytdlp().args[4], "--impersonate");
    auto aria = auth.aria2();
    ASSERT_TRUE(aria.file);
    EXPECT_EQ(aria.args, (std::vector<std::string>{"--load-cookies=" + aria.file->path().string(), "--user-agent=UA"}));

    auth.dir = dir / "auth" / "c-blocked";
    std::filesystem::create_directories(dir / "auth");
    std::ofstream(dir / "auth" / "c-blocked") << "x";
    EXPECT_THROW((void)auth.ytdlp(), std::exception);
}

TEST(LoginCookieFile, SweepKeepsOnlyYoungFiles) {
    testing_support::TempDir dir;
    auto folder = login::auth_dir(config::Paths::portable(dir.path()));
    std::filesystem::create_directories(folder / "sub");
    auto now = std::filesystem::file_time_type::clock::now();
    auto make = [&](const char* name, std::chrono::seconds offset) {
        std::ofstream(folder / name) << "x";
        std::filesystem::last_write_time(folder / name, now + offset);
    };
    make("young.txt", -std::chrono::seconds(60));
    make("old.txt", -std::chrono::seconds(3600));
    make("future.txt", std::chrono::seconds(3600));
    login::sweep(config::Paths::portable(dir.path()), std::chrono::seconds(600));
    EXPECT_TRUE(std::filesystem::exists(folder / "young.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "future.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "sub"));
    login::sweep(config::Paths::portable(dir / "missing"), std::chrono::seconds(600));
}

namespace {

// A child process that writes one cookie file into `folder`, reports its path and waits to be
// ended. Answers the child's pid and the path.
std::pair<pid_t, std::filesystem::path> cookie_holder(const std::filesystem::path& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        try {
            auto file = login::CookieFile::write(folder, {cookie("a", "1", "example.org")});
            std::string path = file.path().string() + "\n";
            (void)!::write(fds[1], path.data(), path.size());
            while (true) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(fds[1]);
    std::string path;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(fds[0]);
    return {pid, path};
}

}  // namespace

// A program ended by SIGTERM or SIGINT leaves no cookie file behind; one killed outright
// leaves its file to the next start-up sweep, which removes it at any age while the files
// of living processes stay.
TEST(LoginCookieFile, GoneWhenTheProgramEnds) {
    testing_support::TempDir dir;
    auto paths = config::Paths::portable(dir.path());
    auto folder = login::auth_dir(paths);
    for (int sig : {SIGTERM, SIGINT}) {
        auto [pid, path] = cookie_holder(folder);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(std::filesystem::exists(path)) << sig;
    }

    auto [pid, orphan] = cookie_holder(folder);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(orphan));
    auto mine = login::CookieFile::write(folder, {cookie("b", "2", "example.org")});
    std::filesystem::last_write_time(mine.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    login::sweep(paths, std::chrono::seconds(600));
    EXPECT_FALSE(std::filesystem::exists(orphan)) << "young, but its owner is gone";
    EXPECT_TRUE(std::filesystem::exists(mine.path())) << "old, but its owner lives";
}

// A symbolic link in place of the cookie folder is neither written through nor swept.
TEST(LoginCookieFile, LinkInPlaceOfTheFolderIsRefused) {
    testing_support::TempDir dir, elsewhere;
    auto paths = config::Paths::portable(dir.path());
    std::filesystem::create_directories(paths.root);
    std::ofstream(elsewhere / "keep.txt") << "x";
    std::filesystem::create_directory_symlink(elsewhere.path(), login::auth_dir(paths));
    EXPECT_THROW((void)login::CookieFile::write(login::auth_dir(paths), {cookie("a", "1", "example.org")}),
                 std::exception);
    login::sweep(paths, std::chrono::seconds(0));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 1);
}

TEST(LoginRedact, MasksEverySecret) {
    std::vector<login::Cookie> cookies{cookie("a", "abcde", "d"), cookie("b", "two words&x", "d"), cookie("c", "1", "d"),
                                       cookie("e", "", "d"), cookie("f", "l", "d"), cookie("g", "s3cr3tValue", "d")};
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {"yt-dlp --cookies-value abcde next", "yt-dlp --cookies-value *** next"},
        {"q=two+words%26x and two words&x", "q=*** and ***"},
        {"--add-header Authorization:Bearer tok123 --flag", "--add-header Authorization:*** --flag"},
        {"'--header=Proxy-Authorization: Basic dXNlcjpwYXNz' url", "'--header=Proxy-Authorization: ***' url"},
        {"--add-header \"cookie: sid=zzz\"", "--add-header \"cookie: ***\""},
        {"--proxy http://user:pa55@proxy:8080 x", "--proxy http://user:***@proxy:8080 x"},
        // A short value is masked where it stands as a value or a whole token, never inside a
        // word; a long one wherever it stands.
        {"ERROR: failed to load file (121 bytes)", "ERROR: failed to load file (121 bytes)"},
        {"sid=l; x=1", "sid=***; x=***"},
        {".d\tTRUE\t/\tFALSE\t0\tf\tl\n", ".d\tTRUE\t/\tFALSE\t0\tf\t***\n"},
        {R"({"name":"f","value":"l"})", R"({"name":"f","value":"***"})"},
        {"value: l, then", "value: ***, then"},
        {"token=xs3cr3tValue9 and s3cr3tValue", "token=x***9 and ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(login::redact(c.text, cookies), c.want) << c.text;
    // A one-character value is a secret too.
    EXPECT_EQ(login::redact("v=1", cookies), "v=***");
    login::Auth auth;
    auth.cookies = cookies;
    EXPECT_EQ(auth.redact("abcde"), "***");
}

TEST(LoginRedact, BrowserFailureHints) {
    auto hint = login::browser_failure_hint("ERROR: Could Not Find firefox Cookies Database in x", "firefox");
    EXPECT_EQ(hint, i18n::fill("没找到 {browser} 的登录信息：{browser} 没装，或者装在了 yt-dlp 找不到的地方（Flatpak、Snap 版）",
                               {{"browser", "Firefox"}}));
    EXPECT_FALSE(login::browser_failure_hint("could not find the file", "firefox"));
    EXPECT_TRUE(login::browser_failure_hint("Failed to decrypt with DPAPI", "chrome")->find("Chrome") != std::string::npos);
    EXPECT_TRUE(login::browser_failure_hint("could not copy Chrome cookie database", "chrome"));
    EXPECT_TRUE(login::browser_failure_hint("secretstorage not available", "chromium"));
}

// ---------------------------------------------------------------------------------------------
// User agents and impersonation

TEST(LoginUserAgent, FamiliesAndSystems) {
    const char* chrome_mac =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 "
        "Safari/537.36";
    const char* edge = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/1 Safari/537.36 Edg/1";
    const char* ipad = "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Safari/604.1";
    const char* firefox_linux = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
    EXPECT_EQ(login::ua_family(chrome_mac), "chrome");
    EXPECT_EQ(login::ua_family(login::login_user_agent()), "safari");
    EXPECT_EQ(login::ua_family("AppleWebKit Safari/605"), std::nullopt);
    EXPECT_EQ(login::ua_family(firefox_linux), "firefox");
    EXPECT_EQ(login::ua_family(edge), "chrome");
    EXPECT_EQ(login::ua_family(""), std::nullopt);
    EXPECT_EQ(login::ua_os(ipad), "ios");
    EXPECT_EQ(login::ua_os(firefox_linux), "linux");
    EXPECT_EQ(login::ua_os(edge), "windows");
    EXPECT_EQ(login::ua_os(login::safari_user_agent()), "macos");
    EXPECT_EQ(login::ua_os("curl/8"), std::nullopt);
    EXPECT_EQ(login::safari_user_agent(),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.6 "
              "Safari/605.1.15");
}

TEST(LoginUserAgent, TargetsAndChoice) {
    const char* listing =
        "[info] Available impersonate targets\r\n"
        "Client         OS              Source\r\n"
        "---------------------------------------\r\n"
        "Chrome-131     Macos-14        curl_cffi\n"
        "Safari-18.0    MacOS-15        curl_cffi\n"
        "Edge           Windows-10      curl_cffi (unavailable)\n"
        "Firefox        Linux\n"
        "\n";
    auto targets = login::parse_targets(listing);
    EXPECT_EQ(targets, (std::vector<login::Target>{{"chrome", "macos"}, {"safari", "macos"}}));

    std::vector<login::Target> pairs{{"chrome", "windows"}, {"safari", "macos"}};
    EXPECT_EQ(login::pick_impersonate(pairs, "chrome", "macos"), "chrome");
    EXPECT_EQ(login::pick_impersonate(pairs, "safari", "macos"), "safari:macos");
    EXPECT_EQ(login::pick_impersonate(pairs, "firefox", std::nullopt), std::nullopt);
    EXPECT_EQ(login::pick_impersonate({}, "chrome", "windows"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Hooks

namespace {
struct FakeHandoff : login::Handoff {
    explicit FakeHandoff(int id) : id(id) {}
    json::Value begin(const std::string&, std::stop_token) override { return id; }
    json::Value cookies(const std::string&, const std::vector<login::BrowserCookie>&, std::stop_token) override {
        return id;
    }
    int id;
};

std::string uuid_text(const std::array<std::uint8_t, 16>& id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", id[i]);
    }
    return out;
}
}  // namespace

TEST(LoginHooks, HandoffSlotDomainsAndStore) {
    EXPECT_FALSE(login::handoff());
    login::set_handoff(std::make_shared<FakeHandoff>(1));
    login::set_handoff(std::make_shared<FakeHandoff>(2));
    EXPECT_EQ(login::handoff()->begin("t", {}), 2);
    login::set_handoff(nullptr);

    auto gone = login::handoff_gone();
    EXPECT_EQ(gone.code(), "LOGIN_GONE");
    EXPECT_EQ(gone.message(), i18n::text("这次登录已经结束了"));

    auto yt = login::handoff_domains("youtube");
    ASSERT_EQ(yt.size(), 4u);
    EXPECT_EQ(yt.back(), "google.com");
    EXPECT_EQ(login::handoff_domains("bilibili").size(), 2u);
    EXPECT_EQ(login::handoff_domains("host:example.org"), std::vector<std::string>{"example.org"});
    EXPECT_TRUE(login::handoff_domains("unknown").empty());

    EXPECT_EQ(uuid_text(login::store_uuid(std::nullopt)), "234ee460-1d7f-4148-940a-616b00400620");
    auto a = uuid_text(login::store_uuid(std::filesystem::path("/tmp/a")));
    auto b = uuid_text(login::store_uuid(std::filesystem::path("/tmp/b")));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, uuid_text(login::store_uuid(std::filesystem::path("/tmp/a"))));
    for (const auto& id : {a, b}) {
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

// The id names the sign-in store a folder's earlier runs filled, so it stays what they made,
// for a folder whose name is not UTF-8 as well (each ill-formed run read as one U+FFFD).
TEST(LoginHooks, StoreIdOfAFolderStaysWhatEarlierRunsMade) {
    const std::pair<std::string, const char*> cases[] = {
        {"/tmp/a", "103a2648-b9e5-4448-869d-710a7fbfa1e0"},
        {"/home/zoë/视频", "4e6e1e87-d1b2-4865-a32f-2128f3626900"},
        {"/tmp/\xff\xfe", "9b5abd87-9392-48fc-9762-776b455205d3"},
        {"/tmp/\xe4\xb8", "cbd02030-31b7-4b8d-967f-99dbcb876bd7"},
        {"/tmp/\xed\xa0\x80x", "687cd28d-70c0-436f-811f-96fd98491684"},
        {"/tmp/\xc0\xaf", "9b5abd87-9392-48fc-9762-776b455205d3"},
        {"/tmp/\xf4\x90\x80\x80", "1838c209-5f08-414b-aea3-25fb56a44be3"},
        {"/tmp/\xf0\x9f\x98", "cbd02030-31b7-4b8d-967f-99dbcb876bd7"},
    };
    for (const auto& [folder, want] : cases)
        EXPECT_EQ(uuid_text(login::store_uuid(std::filesystem::path(folder))), want) << folder;
}

// ---------------------------------------------------------------------------------------------
// The cookie file as the real tools read it

namespace {
using testing_support::run_quiet;

// The Cookie headers the server saw for each request path that starts with `prefix`.
std::vector<std::pair<std::string, std::string>> cookies_seen(const testing_support::TestServer& server,
                                                             const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : server.requests()) {
        auto entry = json::parse(line);
        auto path = entry["path"].get<std::string>();
        if (!path.starts_with(prefix)) continue;
        out.emplace_back(path, entry["headers"].value("Cookie", "<none>"));
    }
    return out;
}
}  // namespace

class LoginToolsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "media");
        ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                             "-pix_fmt", "yuv420p", (root.path() / "media" / "a.mp4").string()}),
                  0);
        std::filesystem::copy_file(root.path() / "media" / "a.mp4", root.path() / "media" / "b.mp4");
        server.emplace(root.path());
        port = std::to_string(server->port());
        auth.dir = login::auth_dir(config::Paths::portable(data.path()));
        auth.cookies = {
            cookie("dom", "d1", ".127.0.0.1"),                           // a domain cookie of this host
            cookie("host", "h1", "127.0.0.1", "/", false, true),         // host-only
            cookie("lh", "l1", "localhost", "/", false, true),           // host-only, the other host
            cookie("sec", "s1", ".127.0.0.1", "/", true),                // https only
            cookie("deep", "p1", "127.0.0.1", "/media", false, true),    // under /media
            cookie("else", "e1", "127.0.0.1", "/elsewhere", false, true),
            cookie("gone", "g1", "127.0.0.1", "/", false, true, 1000),   // expired
        };
    }

    // What every request for each file carried, compared with what our own requests send.
    // `at_localhost` differs for yt-dlp only: Python's cookie jar never matches a cookie to a
    // host name without a dot, so it sends nothing there.
    void expect_cookies(const std::string& at_localhost) {
        auto jar = auth.jar();
        const std::string at_ip = "deep=p1; dom=d1; host=h1";
        ASSERT_EQ(jar.header_for("http://127.0.0.1:" + port + "/media/a.mp4"), at_ip);
        ASSERT_EQ(jar.header_for("http://localhost:" + port + "/media/b.mp4"), "lh=l1");
        auto seen_a = cookies_seen(*server, "/media/a.mp4");
        auto seen_b = cookies_seen(*server, "/media/b.mp4");
        ASSERT_FALSE(seen_a.empty());
        ASSERT_FALSE(seen_b.empty());
        for (auto& [path, header] : seen_a) EXPECT_EQ(normalise(header), at_ip) << path;
        for (auto& [path, header] : seen_b) EXPECT_EQ(normalise(header), at_localhost) << path;
    }

    // aria2c writes "a=1;b=2;": the same pairs in the same order as "a=1; b=2".
    static std::string normalise(const std::string& header) {
        std::string out;
        std::string_view rest(header);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto piece = rest.substr(0, semi);
            while (piece.starts_with(' ')) piece.remove_prefix(1);
            if (!piece.empty()) out += (out.empty() ? "" : "; ") + std::string(piece);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
        return out;
    }

    testing_support::TempDir root, data, out;
    std::optional<testing_support::TestServer> server;
    std::string port;
    login::Auth auth;
};

TEST_F(LoginToolsE2E, YtDlpSendsTheCookiesOfItsFile) {
    std::filesystem::path file;
    {
        auto tool = auth.ytdlp();
        ASSERT_TRUE(tool.file);
        file = tool.file->path();
        std::vector<std::string> args{"yt-dlp", "--ignore-config", "--no-cache-dir", "--force-generic-extractor",
                                      "-o", (out.path() / "%(id)s.%(ext)s").string()};
        args.insert(args.end(), tool.args.begin(), tool.args.end());
        args.insert(args.end(), {"--", "http://127.0.0.1:" + port + "/media/a.mp4",
                                 "http://localhost:" + port + "/media/b.mp4"});
        ASSERT_EQ(run_quiet(args), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    expect_cookies("<none>");
}

TEST_F(LoginToolsE2E, Aria2SendsTheCookiesOfItsFile) {
    std::filesystem::path file;
    {
        auto tool = auth.aria2();
        ASSERT_TRUE(tool.file);
        file = tool.file->path();
        std::vector<std::string> args{"aria2c", "--no-conf", "-q", "-Z", "--allow-overwrite=true",
                                      "-d", out.path().string()};
        args.insert(args.end(), tool.args.begin(), tool.args.end());
        args.insert(args.end(), {"http://127.0.0.1:" + port + "/media/a.mp4", "http://localhost:" + port + "/media/b.mp4"});
        ASSERT_EQ(run_quiet(args), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    expect_cookies("lh=l1");
}

namespace {
// A stand-in yt-dlp that answers its version and, with `listing`, a target table; every other
// run is counted in `calls`.
std::filesystem::path fake_engine(const std::filesystem::path& dir, const std::string& name, const char* version,
                                  bool listing) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "for a; do [ \"$a\" = --version ] && { echo " << version << "; exit 0; }; done\n"
                        << "echo \"$@\" >> '" << (dir / "calls").string() << "'\n"
                        << (listing ? "printf '[info] Available impersonate targets\\nClient OS Source\\n---\\n"
                                      "Chrome-124 Macos-14 curl_cffi\\nSafari-17.0 Macos-14 curl_cffi\\n'\n"
                                    : "echo 'no such option' >&2; exit 2\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

int count_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}
}  // namespace

TEST(LoginImpersonateE2E, TargetsAreAskedOncePerEngine) {
    testing_support::TempDir dir;
    tools::Toolbox box;
    auto calls = dir / "calls";
    const std::vector<login::Target> want{{"chrome", "macos"}, {"safari", "macos"}};

    box.overrides = {{"yt-dlp", fake_engine(dir.path(), "new", "2025.01.01", true)}};
    EXPECT_EQ(login::impersonate_targets(box), want);
    EXPECT_EQ(login::impersonate_targets(box), want);
    EXPECT_EQ(count_lines(calls), 1);
    EXPECT_EQ(login::pick_impersonate(login::impersonate_targets(box), "safari",
                                      login::ua_os(login::login_user_agent())),
              "safari:macos");

    // Another program path (as after an engine update) is asked afresh.
    box.overrides = {{"yt-dlp", fake_engine(dir.path(), "updated", "2025.02.01", true)}};
    EXPECT_EQ(login::impersonate_targets(box), want);
    EXPECT_EQ(count_lines(calls), 2);

    // A failing listing gives nothing and is not asked again; an engine older than the option
    // is never asked.
    box.overrides = {{"yt-dlp", fake_engine(dir.path(), "failing", "2025.01.01", false)}};
    EXPECT_TRUE(login::impersonate_targets(box).empty());
    EXPECT_TRUE(login::impersonate_targets(box).empty());
    EXPECT_EQ(count_lines(calls), 3);
    box.overrides = {{"yt-dlp", fake_engine(dir.path(), "old", "2023.03.04", true)}};
    EXPECT_TRUE(login::impersonate_targets(box).empty());
    EXPECT_EQ(count_lines(calls), 3);

    box.overrides = {{"yt-dlp", dir / "missing"}};
    EXPECT_TRUE(login::impersonate_targets(box).empty());
}
