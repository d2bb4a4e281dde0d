#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gio/gio.h>

#include "core/model/config.hpp"
#include "core/net/net.hpp"
#include "core/platform/proxy.hpp"
#include "support/test_support.hpp"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Runs a program without a shell and answers its standard output, or none when it could not
// run or failed.
std::optional<std::string> output_of(std::vector<std::string> args) {
    auto ran = testing_support::run(std::move(args));
    if (ran.status != 0) return std::nullopt;
    return std::move(ran.out);
}

// Browsers' own answers for the link table: node's URL, when node is installed.
constexpr const char* NODE_ORACLE = R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
console.log(JSON.stringify(cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return { href: u.href, host: u.hostname, pairs: [...u.searchParams] };
  } catch (e) { return null; }
})));
)";

std::optional<json::Value> ask_node(const json::Value& cases) {
    TempDir dir;
    std::ofstream(dir / "oracle.js") << NODE_ORACLE;
    std::ofstream(dir / "cases.json") << json::dump(cases);
    auto out = output_of({"node", (dir / "oracle.js").string(), (dir / "cases.json").string()});
    if (!out) return std::nullopt;
    return json::parse(*out);
}

json::Value pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json::Value out = json::Value::array();
    for (const auto& [k, v] : pairs) out.push_back(json::Value::array({k, v}));
    return out;
}

struct LinkCase {
    const char* input;
    const char* base;  // nullptr: parsed on its own
    const char* href;  // nullptr: refused
    const char* host;
};

// Kept answers, taken from node's URL; the test asks node again when it is installed.
const LinkCase LINKS[] = {
        {"HTTP://Example.COM:80/a/./b/../c?x=1 2#f g", nullptr, "http://example.com/a/c?x=1%202#f%20g", "example.com"},
        {"https://例え.テスト/パス?q=値", nullptr, "https://xn--r8jz45g.xn--zckzah/%E3%83%91%E3%82%B9?q=%E5%80%A4", "xn--r8jz45g.xn--zckzah"},
        {"http://a.com:443/", nullptr, "http://a.com:443/", "a.com"},
        {"https://a.com:443/", nullptr, "https://a.com/", "a.com"},
        {"ftp://x.org:21/%7Efoo", nullptr, "ftp://x.org/%7Efoo", "x.org"},
        {"ftp://x.org:2121", nullptr, "ftp://x.org:2121/", "x.org"},
        {"http://[::FFFF:1.2.3.4]:8080/", nullptr, "http://[::ffff:102:304]:8080/", "[::ffff:102:304]"},
        {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
        {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "[::1]"},
        {"http://[::]/", nullptr, "http://[::]/", "[::]"},
        {"http://[1:2:3:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
        {"http://[::1/", nullptr, nullptr, nullptr},
        {"http://[g::1]/", nullptr, nullptr, nullptr},
        {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
        {"http://192.168.0.257/", nullptr, nullptr, nullptr},
        {"http://1.2.3/", nullptr, "http://1.2.0.3/", "1.2.0.3"},
        {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/", "192.168.0.1"},
        {"http://4294967295/", nullptr, "http://255.255.255.255/", "255.255.255.255"},
        {"http://4294967296/", nullptr, nullptr, nullptr},
        {"http://1.2.3.4.5/", nullptr, nullptr, nullptr},
        {"http://a.1/", nullptr, nullptr, nullptr},
        {"http://1.2.3.09/", nullptr, nullptr, nullptr},
        {"http://foo.0x/", nullptr, nullptr, nullptr},
        {"http://127.0.0.1./", nullptr, "http://127.0.0.1/", "127.0.0.1"},
        {"http:example.com", nullptr, "http://example.com/", "example.com"},
        {"http:\\\\ex.com\\a\\b", nullptr, "http://ex.com/a/b", "ex.com"},
        {"http:////ex.com/x", nullptr, "http://ex.com/x", "ex.com"},
        {"http://u:p@h/", nullptr, "http://u:p@h/", "h"},
        {"http://u:p:q@h/", nullptr, "http://u:p%3Aq@h/", "h"},
        {"http://a@b@c/", nullptr, "http://a%40b@c/", "c"},
        {"http://:pw@h/", nullptr, "http://:pw@h/", "h"},
        {"http://user@/x", nullptr, nullptr, nullptr},
        {"http://u s:p\"w@h/", nullptr, "http://u%20s:p%22w@h/", "h"},
        {"http://ex.com/%2e%2E/a", nullptr, "http://ex.com/a", "ex.com"},
        {"http://ex.com/a/..", nullptr, "http://ex.com/", "ex.com"},
        {"http://ex.com/a/%2e", nullptr, "http://ex.com/a/", "ex.com"},
        {"http://ex.com/a/b/../../../c", nullptr, "http://ex.com/c", "ex.com"},
        {"http://ex.com/a/./b/.%2E/c/", nullptr, "http://ex.com/a/c/", "ex.com"},
        {"http://ex.com/a//b", nullptr, "http://ex.com/a//b", "ex.com"},
        {"http://EX.com./x", nullptr, "http://ex.com./x", "ex.com."},
        {"http://ÉCOLE.fr", nullptr, "http://xn--cole-9oa.fr/", "xn--cole-9oa.fr"},
        {"http://faß.de/", nullptr, "http://xn--fa-hia.de/", "xn--fa-hia.de"},
        {"http://☃.net/", nullptr, "http://xn--n3h.net/", "xn--n3h.net"},
        {"http://a-.com/", nullptr, "http://a-.com/", "a-.com"},
        {"http://_x.y/", nullptr, "http://_x.y/", "_x.y"},
        {"http://xn--nxasmq6b.com/", nullptr, "http://xn--nxasmq6b.com/", "xn--nxasmq6b.com"},
        {"http://例子。中国/", nullptr, "http://xn--fsqu00a.xn--fiqs8s/", "xn--fsqu00a.xn--fiqs8s"},
        {"http://Bücher.DE/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        {"http://ＡＢＣ.com/", nullptr, "http://abc.com/", "abc.com"},
        {"http://ex%2Ecom/", nullptr, "http://ex.com/", "ex.com"},
        {"http://ex%zz.com/", nullptr, nullptr, nullptr},
        {"http://a b/", nullptr, nullptr, nullptr},
        {"http://a<b/", nullptr, nullptr, nullptr},
        {"http://a^b/", nullptr, nullptr, nullptr},
        {"http://ex.com/a b<c>d\"e`f{g}h|i^j", nullptr, "http://ex.com/a%20b%3Cc%3Ed%22e%60f%7Bg%7Dh|i^j", "ex.com"},
        {"http://ex.com/?a'b\"c<d>e`f{}", nullptr, "http://ex.com/?a%27b%22c%3Cd%3Ee`f{}", "ex.com"},
        {"http://ex.com/#a'b\"c<d>e`f{}", nullptr, "http://ex.com/#a'b%22c%3Cd%3Ee%60f{}", "ex.com"},
        {"http://ex.com/%zz%41", nullptr, "http://ex.com/%zz%41", "ex.com"},
        {"  http://ex.com/\011x\012 ", nullptr, "http://ex.com/x", "ex.com"},
        {"\001http://ex.com/\037", nullptr, "http://ex.com/", "ex.com"},
        {"http://ex.com:/", nullptr, "http://ex.com/", "ex.com"},
        {"http://ex.com:0080/", nullptr, "http://ex.com/", "ex.com"},
        {"http://ex.com:65535/", nullptr, "http://ex.com:65535/", "ex.com"},
        {"http://ex.com:65536/", nullptr, nullptr, nullptr},
        {"http://ex.com:8o/", nullptr, nullptr, nullptr},
        {"http://", nullptr, nullptr, nullptr},
        {"http:///", nullptr, nullptr, nullptr},
        {"https://ex.com/?", nullptr, "https://ex.com/?", "ex.com"},
        {"https://ex.com/#", nullptr, "https://ex.com/#", "ex.com"},
        {"https://ex.com?#", nullptr, "https://ex.com/?#", "ex.com"},
        {"http://ex.com/?q=%E4%BD%A0+好&a&=b&c=d=e&&x=%zz", nullptr, "http://ex.com/?q=%E4%BD%A0+%E5%A5%BD&a&=b&c=d=e&&x=%zz", "ex.com"},
        {"http://ex.com/?a=1&a=2&b=%2B+%20", nullptr, "http://ex.com/?a=1&a=2&b=%2B+%20", "ex.com"},
        {"http://ex.com/😀", nullptr, "http://ex.com/%F0%9F%98%80", "ex.com"},
        {"http://ex.com/path?q=😀#😀", nullptr, "http://ex.com/path?q=%F0%9F%98%80#%F0%9F%98%80", "ex.com"},
        {"http://ex.com/a?b#c#d", nullptr, "http://ex.com/a?b#c#d", "ex.com"},
        {"http://ex.com/a?b?c", nullptr, "http://ex.com/a?b?c", "ex.com"},
        {"http://ex.com/a\\b?c\\d#e\\f", nullptr, "http://ex.com/a/b?c\\d#e\\f", "ex.com"},
        {"HtTpS://ex.com", nullptr, "https://ex.com/", "ex.com"},
        {"//ex.com", nullptr, nullptr, nullptr},
        {"/path", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"http://例%00.com/", nullptr, nullptr, nullptr},
        {"http://%E4%BE%8B.com/", nullptr, "http://xn--fsq.com/", "xn--fsq.com"},
        {"http://😀.com/", nullptr, "http://xn--e28h.com/", "xn--e28h.com"},
        {"http://ex.com/%FF", nullptr, "http://ex.com/%FF", "ex.com"},
        {"http://%FF.com/", nullptr, nullptr, nullptr},
        {"http://例え.com./a", nullptr, "http://xn--r8jz45g.com./a", "xn--r8jz45g.com."},
        {"http://a.b.c.例/?", nullptr, "http://a.b.c.xn--fsq/?", "a.b.c.xn--fsq"},
        {"https://Straße.de/", nullptr, "https://xn--strae-oqa.de/", "xn--strae-oqa.de"},
        {"http://xn--zz.com/", nullptr, nullptr, nullptr},
        {"http://XN--E28H.com/", nullptr, "http://xn--e28h.com/", "xn--e28h.com"},
        {"../d?x", "http://h.com/a/b/c", "http://h.com/a/d?x", "h.com"},
        {"./d", "http://h.com/a/b/c", "http://h.com/a/b/d", "h.com"},
        {"d/../e", "http://h.com/a/b/c", "http://h.com/a/b/e", "h.com"},
        {"/x/y", "http://h.com/a/b/c?q#f", "http://h.com/x/y", "h.com"},
        {"//other.org/p", "https://h.com/a", "https://other.org/p", "other.org"},
        {"\\\\other.org\\p", "https://h.com/a", "https://other.org/p", "other.org"},
        {"?n=1", "http://h.com/a/b?q=0#f", "http://h.com/a/b?n=1", "h.com"},
        {"#frag", "http://h.com/a/b?q=0#f", "http://h.com/a/b?q=0#frag", "h.com"},
        {"", "http://h.com/a/b?q=0#f", "http://h.com/a/b?q=0", "h.com"},
        {"http:rel", "http://h.com/a/b", "http://h.com/a/rel", "h.com"},
        {"https:rel", "http://h.com/a/b", "https://rel/", "rel"},
        {"https://abs.org/x", "http://h.com/a/b", "https://abs.org/x", "abs.org"},
        {"seg.ts", "https://cdn.ex.com/live/index.m3u8?token=1", "https://cdn.ex.com/live/seg.ts", "cdn.ex.com"},
        {"../../../../x", "http://h.com/a/b", "http://h.com/x", "h.com"},
        {"..", "http://h.com/a/b/", "http://h.com/a/", "h.com"},
        {"/", "http://u:p@h.com:81/a", "http://u:p@h.com:81/", "h.com"},
        {"x y", "http://h.com/", "http://h.com/x%20y", "h.com"},
};

}  // namespace

TEST(NetUrl, ReadsAndWritesLinksAsBrowsersDo) {
    for (const auto& c : LINKS) {
        SCOPED_TRACE(std::string("link ") + c.input + (c.base ? std::string(" on ") + c.base : std::string()));
        try {
            net::Url url = c.base ? net::Url::parse(c.input, net::Url::parse(c.base)) : net::Url::parse(c.input);
            EXPECT_EQ(url.href(), c.href ? c.href : "(refused)");
            EXPECT_EQ(url.host(), c.host ? c.host : "(refused)");
            // Writing is stable: the written link reads back as itself.
            EXPECT_EQ(net::Url::parse(url.href()).href(), url.href());
        } catch (const net::UrlError& e) {
            EXPECT_EQ(c.href, nullptr) << e.what();
        }
    }
}

// The kept answers against the browsers' own parser, node's URL, with the decoded query pairs.
TEST(NetUrlE2E, AgreesWithNode) {
    json::Value cases = json::Value::array();
    for (const auto& c : LINKS)
        cases.push_back(json::Value::array({c.input, c.base ? json::Value(c.base) : json::Value()}));
    const std::pair<const char*, const char*> forms[] = {
        {"a b&c=d", "a+b%26c%3Dd"}, {"*-._~!'()", "*-._%7E%21%27%28%29"}, {"你好/?#", "%E4%BD%A0%E5%A5%BD%2F%3F%23"},
        {"+%", "%2B%25"},           {"", ""},
    };
    for (const auto& [text, encoded] : forms) {
        EXPECT_EQ(net::form_encode(text), encoded);
        cases.push_back(json::Value::array({std::string("http://h/?v=") + encoded, nullptr}));
    }
    auto oracle = ask_node(cases);
    if (!oracle) GTEST_SKIP() << "node is not available";

    for (std::size_t i = 0; i < std::size(LINKS); ++i) {
        const auto& c = LINKS[i];
        const auto& answer = (*oracle)[i];
        SCOPED_TRACE(std::string("link ") + c.input + (c.base ? std::string(" on ") + c.base : std::string()));
        EXPECT_EQ(answer.is_null() ? json::Value() : answer["href"], c.href ? json::Value(c.href) : json::Value());
        if (answer.is_null() || !c.href) continue;
        auto url = c.base ? net::Url::parse(c.input, net::Url::parse(c.base)) : net::Url::parse(c.input);
        EXPECT_EQ(pairs_json(url.query_pairs()), answer["pairs"]);
    }
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        const auto& answer = (*oracle)[std::size(LINKS) + i];
        EXPECT_EQ(answer["pairs"][0][1], forms[i].first);
        EXPECT_EQ(pairs_json(net::parse_form(std::string("v=") + forms[i].second)), answer["pairs"]);
    }
}

TEST(NetUrl, PartsAndErrors) {
    auto url = net::Url::parse("https://User:Pw@Ex.com:8443/a/b?x=1#top");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.username(), "User");
    EXPECT_EQ(url.password(), "Pw");
    EXPECT_EQ(url.port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url.path(), "/a/b");
    EXPECT_EQ(url.query(), std::optional<std::string>("x=1"));
    EXPECT_EQ(url.fragment(), std::optional<std::string>("top"));
    EXPECT_EQ(net::Url::parse("ftp://h").port_or_default(), 21);
    EXPECT_EQ(net::Url::parse("http://h").port(), std::nullopt);
    EXPECT_EQ(net::Url::parse("http://h").query(), std::nullopt);

    struct Case {
        const char* input;
        const char* message;
    };
    const Case refused[] = {
        {"/relative", "relative URL without a base"},
        {"mailto:a@b.c", "unsupported scheme"},
        {"http://", "empty host"},
        {"http://h:99999/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://a b/", "invalid domain character"},
    };
    for (const auto& c : refused) {
        try {
            (void)net::Url::parse(c.input);
            ADD_FAILURE() << c.input << " was accepted";
        } catch (const net::UrlError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.input;
        }
        EXPECT_FALSE(net::Url::try_parse(c.input)) << c.input;
    }
}

TEST(NetUrl, FormEncoding) {
    EXPECT_EQ(net::form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(net::parse_form("q=%E4%BD%A0+%E5%A5%BD&a&=b&c=d=e&&x=%zz&bad=%FF"),
              (Pairs{{"q", "你 好"}, {"a", ""}, {"", "b"}, {"c", "d=e"}, {"x", "%zz"}, {"bad", "\uFFFD"}}));
}

// ---- Proxy choice ----

TEST(NetProxy, ModeParsing) {
    const std::pair<const char*, net::Mode> cases[] = {
        {" none ", net::Mode::None},   {"direct", net::Mode::None},   {"off", net::Mode::None},
        {"manual", net::Mode::Manual}, {"Manual", net::Mode::System}, {"", net::Mode::System},
        {"system", net::Mode::System}, {"NONE", net::Mode::System},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(net::Mode::parse(text), want) << text;
}

TEST(NetProxy, SchemesAndExceptions) {
    EXPECT_EQ(net::with_scheme("10.0.0.1:8080", "http"), "http://10.0.0.1:8080");
    EXPECT_EQ(net::with_scheme("socks5://h:1", "http"), "socks5://h:1");
    EXPECT_EQ(net::normalize_exceptions({"*.local", " 169.254/16 ", "*", "", "localhost"}),
              (std::vector<std::string>{".local", "169.254/16", "localhost", "127.0.0.1", "::1"}));
    EXPECT_EQ(net::mask_credentials("http://user:secret@proxy:3128"), "http://***@proxy:3128");
    EXPECT_EQ(net::mask_credentials("proxy:3128"), "proxy:3128");
}

namespace {
const std::vector<std::string> LOCAL{"localhost", "127.0.0.1", "::1"};
}

TEST(NetProxy, ManualAndNoneChoices) {
    auto manual = net::effective_from("manual", " 10.0.0.1:8080 ");
    EXPECT_EQ(manual.mode, "manual");
    EXPECT_EQ(manual.http, "http://10.0.0.1:8080");
    EXPECT_EQ(manual.https, "http://10.0.0.1:8080");
    EXPECT_EQ(manual.no_proxy, LOCAL);
    EXPECT_EQ(manual.no_proxy_list(), "localhost,127.0.0.1,::1");
    EXPECT_FALSE(manual.unread || manual.pac);
    for (const char* kept : {"socks5://10.0.0.1:1080", "https://p.example:443"}) {
        auto e = net::effective_from("manual", kept);
        EXPECT_EQ(e.http, kept);
        EXPECT_EQ(e.https, kept);
    }
    for (const char* blank : {"", "   "}) {
        auto e = net::effective_from("manual", blank);
        EXPECT_EQ(e.mode, "manual");
        EXPECT_FALSE(e.http || e.https);
        EXPECT_TRUE(e.no_proxy.empty());
    }
    auto none = net::effective_from("none", "10.0.0.1:8080");
    EXPECT_EQ(none, (net::Effective{.mode = "none"}));
    EXPECT_NE(none, manual);
}

TEST(NetProxy, SystemProxyChoice) {
    // An HTTP proxy on port 0, HTTPS switched off and SOCKS on.
    net::SystemProxy sys{.http = "proxy.corp", .https = std::nullopt, .socks = "127.0.0.1:1080",
                         .exceptions = {"*.local", "169.254/16", "*"}, .pac = true};
    EXPECT_EQ(json::dump(net::to_json(sys)),
              R"({"http":"proxy.corp","https":null,"socks":"127.0.0.1:1080",)"
              R"("exceptions":["*.local","169.254/16","*"],"pac":true})");

    auto e = net::effective_from("system", "", sys);
    EXPECT_EQ(e.http, "http://proxy.corp");
    EXPECT_EQ(e.https, "socks5://127.0.0.1:1080");
    EXPECT_EQ(e.no_proxy, (std::vector<std::string>{".local", "169.254/16", "localhost", "127.0.0.1", "::1"}));
    EXPECT_TRUE(e.pac);

    // With only SOCKS on, both kinds go through it.
    net::SystemProxy socks_only{.socks = "s:9"};
    auto via_socks = net::effective_from("system", "", socks_only);
    EXPECT_EQ(via_socks.http, "socks5://s:9");
    EXPECT_EQ(via_socks.https, "socks5://s:9");
    EXPECT_EQ(net::aria2_args(via_socks), (std::vector<std::string>{"--all-proxy="}));

    auto unread = net::effective_from("system", "", std::nullopt);
    EXPECT_EQ(unread, (net::Effective{.mode = "system", .unread = true}));
}

TEST(NetProxy, ToolArgumentsAndEnvironment) {
    using Args = std::vector<std::string>;
    const net::Effective none = net::effective_from("none", "");
    const net::Effective manual = net::effective_from("manual", "10.0.0.1:8080");
    const net::Effective blank = net::effective_from("manual", "");
    const net::Effective unread{.mode = "system", .unread = true};
    const net::Effective system = net::effective_from("system", "", net::SystemProxy{.http = "h:1", .https = "s:2"});

    EXPECT_EQ(net::ytdlp_args(none), (Args{"--proxy", ""}));
    EXPECT_EQ(net::ytdlp_args(manual), (Args{"--proxy", "http://10.0.0.1:8080"}));
    EXPECT_EQ(net::ytdlp_args(blank), Args{});
    EXPECT_EQ(net::ytdlp_args(system), Args{});
    EXPECT_EQ(net::ytdlp_args(unread), Args{});

    EXPECT_EQ(net::aria2_args(manual),
              (Args{"--all-proxy=http://10.0.0.1:8080", "--no-proxy=localhost,127.0.0.1,::1"}));
    EXPECT_EQ(net::aria2_args(system), (Args{"--all-proxy=http://s:2", "--no-proxy=localhost,127.0.0.1,::1"}));
    EXPECT_EQ(net::aria2_args(blank), (Args{"--all-proxy="}));
    EXPECT_EQ(net::aria2_args(none), (Args{"--all-proxy="}));
    EXPECT_EQ(net::aria2_args(unread), Args{});

    net::EnvEdits removed;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        removed[name] = std::nullopt;
    net::EnvEdits env{{"LANG", "C"}};
    net::apply_env(env, unread);
    EXPECT_EQ(env, (net::EnvEdits{{"LANG", "C"}}));
    env = {};
    net::apply_env(env, none);
    EXPECT_EQ(env, removed);
    env = {};
    net::apply_env(env, manual);
    auto want = removed;
    want["http_proxy"] = want["https_proxy"] = "http://10.0.0.1:8080";
    want["no_proxy"] = "localhost,127.0.0.1,::1";
    EXPECT_EQ(env, want);
    env = {};
    net::apply_env(env, net::effective_from("system", "", net::SystemProxy{.https = "s:2"}));
    want = removed;
    want["https_proxy"] = "http://s:2";
    want["no_proxy"] = "localhost,127.0.0.1,::1";
    EXPECT_EQ(env, want);
}

// A password in a proxy link stays off the command lines, where every user of the computer
// could read it; the tools take the same link from the environment.
TEST(NetProxy, CredentialsStayOffCommandLines) {
    auto e = net::effective_from("manual", "http://me:secret@10.0.0.1:8080");
    EXPECT_EQ(net::ytdlp_args(e), std::vector<std::string>{});
    EXPECT_EQ(net::aria2_args(e), (std::vector<std::string>{"--no-proxy=localhost,127.0.0.1,::1"}));
    net::EnvEdits env;
    net::apply_env(env, e);
    EXPECT_EQ(env["http_proxy"], "http://me:secret@10.0.0.1:8080");
    EXPECT_EQ(env["https_proxy"], "http://me:secret@10.0.0.1:8080");
}

TEST(NetProxy, SystemReadingIsCachedFor30Seconds) {
    auto now = std::chrono::steady_clock::time_point{};
    int reads = 0;
    std::optional<net::SystemProxy> answer = net::SystemProxy{.http = "h:1"};
    net::SystemProxyCache cache(
        [&] {
            ++reads;
            return answer;
        },
        [&] { return now; });
    EXPECT_EQ(cache.get()->http, "h:1");
    now += std::chrono::seconds(10);
    answer = std::nullopt;
    EXPECT_EQ(cache.get()->http, "h:1");
    EXPECT_EQ(reads, 1);
    now += std::chrono::milliseconds(19999);  // 29.999 s: still under 30 whole seconds
    (void)cache.get();
    EXPECT_EQ(reads, 1);
    now += std::chrono::milliseconds(1001);  // 31 s after the first
    EXPECT_EQ(cache.get(), std::nullopt);
    EXPECT_EQ(reads, 2);
    // A failed reading is kept as long as a good one.
    answer = net::SystemProxy{};
    now += std::chrono::seconds(5);
    EXPECT_EQ(cache.get(), std::nullopt);
    EXPECT_EQ(reads, 2);
}

namespace {
// Clears the proxy variables of this process for one test.
struct NoProxyEnv {
    ScopedEnv vars[8] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                         {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                         {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
    NoProxyEnv() { net::SYS.clear(); }
    ~NoProxyEnv() { net::SYS.clear(); }
};
}  // namespace

TEST(NetProxy, SystemProxyFromTheEnvironment) {
    NoProxyEnv clean;
    ScopedEnv http("HTTP_PROXY", "http://upper:1");
    ScopedEnv https("https_proxy", "http://lower:2");
    ScopedEnv all("ALL_PROXY", "socks5h://s:3");
    ScopedEnv no("no_proxy", "*.corp, .example.org,10.0.0.0/8");
    auto sys = platform::system_proxy();
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->http, "http://upper:1");
    EXPECT_EQ(sys->https, "http://lower:2");
    EXPECT_EQ(sys->socks, "socks5h://s:3");
    auto e = net::effective_from("system", "", sys);
    EXPECT_EQ(e.http, "http://upper:1");
    EXPECT_EQ(e.https, "http://lower:2");
    EXPECT_EQ(e.no_proxy,
              (std::vector<std::string>{".corp", ".example.org", "10.0.0.0/8", "localhost", "127.0.0.1", "::1"}));

    // The summary masks the password of a proxy link.
    config::Settings settings;
    settings.proxy_mode = "manual";
    settings.proxy_url = "socks5://u:pw@10.1.1.1:1080";
    EXPECT_EQ(json::dump(net::status(settings.proxy_mode, settings.proxy_url)),
              R"({"mode":"manual","http":"socks5://***@10.1.1.1:1080","https":"socks5://***@10.1.1.1:1080",)"
              R"("noProxy":["localhost","127.0.0.1","::1"],"pac":false,"system":{"http":"http://upper:1",)"
              R"("https":"http://lower:2","socks":"socks5h://s:3","exceptions":["*.corp"," .example.org",)"
              R"("10.0.0.0/8"],"pac":false},"aria2":false})");
    settings.proxy_mode = "system";
    auto system = net::status(settings.proxy_mode, settings.proxy_url);
    EXPECT_EQ(system["mode"], "system");
    EXPECT_EQ(system["https"], "http://lower:2");
    EXPECT_EQ(system["aria2"], true);
}

// GNOME's settings, read through a private in-memory settings store.
TEST(NetProxy, SystemProxyFromGnomeSettings) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME's proxy schema is not installed";
    g_settings_schema_unref(schema);
    ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    NoProxyEnv clean;

    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    GSettings* socks = g_settings_new("org.gnome.system.proxy.socks");
    g_settings_set_string(http, "host", "gnome.proxy");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_string(socks, "host", "socks.proxy");
    g_settings_set_int(socks, "port", 0);
    const gchar* ignore[] = {"localhost", "*.lan", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);

    g_settings_set_string(proxy, "mode", "none");
    EXPECT_EQ(platform::system_proxy(), net::SystemProxy{});

    g_settings_set_string(proxy, "mode", "manual");
    auto sys = platform::system_proxy();
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->http, "gnome.proxy:3128");
    EXPECT_EQ(sys->https, std::nullopt);
    EXPECT_EQ(sys->socks, "socks.proxy");
    EXPECT_EQ(sys->exceptions, (std::vector<std::string>{"localhost", "*.lan"}));

    g_settings_set_string(proxy, "mode", "auto");
    EXPECT_EQ(platform::system_proxy(), net::SystemProxy{.pac = true});

    // The environment, when it names a proxy, comes first.
    {
        ScopedEnv env("http_proxy", "http://env:1");
        EXPECT_EQ(platform::system_proxy()->http, "http://env:1");
    }
    g_object_unref(socks);
    g_object_unref(http);
    g_object_unref(proxy);
}

// The user's own dconf database, written by gsettings through dconf's service on a private
// session bus, is what a command reads; without one (and nothing else that could set a value)
// the reading is the schema's default, "none", as GIO itself would give it.
TEST(NetProxy, SystemProxyFromTheUsersDconfDatabase) {
    testing_support::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
    ScopedEnv data("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str());
    ScopedEnv backend("GSETTINGS_BACKEND", nullptr);
    ScopedEnv profile("DCONF_PROFILE", nullptr);
    NoProxyEnv clean;
    EXPECT_EQ(platform::system_proxy(), net::SystemProxy{});

    const std::string script = "gsettings set org.gnome.system.proxy mode manual && "
                               "gsettings set org.gnome.system.proxy.http host gp.example && "
                               "gsettings set org.gnome.system.proxy.http port 3128";
    if (testing_support::run_quiet({"dbus-run-session", "--", "sh", "-c", script}) != 0 ||
        !std::filesystem::exists(home.path() / ".config" / "dconf" / "user"))
        GTEST_SKIP() << "gsettings could not write a dconf database here";
    net::SYS.clear();
    auto sys = platform::system_proxy();
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->http, "gp.example:3128");
}

// ---- The shared HTTP client against the loopback server ----

namespace {

// The body of a GET, or the kind of error the client reported.
std::string fetch(const http::Client& client, const std::string& url) {
    try {
        return client.send(http::Request{.url = url, .timeout = std::chrono::seconds(20)}).body;
    } catch (const http::Error& e) {
        return e.is_connect() ? "(connect error)" : std::string("(error) ") + e.what();
    }
}

// A loopback port that refuses connections: bound but never listening.
struct DeadPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    DeadPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~DeadPort() { ::close(fd); }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(NetClientE2E, ProxyChoiceReachesTheRequests) {
    TempDir dir;
    std::ofstream(dir / "a.txt") << "hello";
    testing_support::TestServer server(dir.path());
    DeadPort dead;
    NoProxyEnv clean;
    ScopedEnv inherited("http_proxy", dead.url().c_str());

    // Mode none: the http_proxy this process inherited is ignored.
    EXPECT_EQ(fetch(*net::build_with(net::effective_from("none", "")), server.url("/a.txt")), "hello");

    // An unreadable system proxy leaves proxies to libcurl, which takes http_proxy.
    auto left = net::build_with(net::Effective{.mode = "system", .unread = true});
    EXPECT_EQ(fetch(*left, server.url("/a.txt")), "(connect error)");

    // Manual: requests go through the proxy (the test server, which serves absolute request
    // targets), with the desktop-browser user agent.
    auto via = net::build_with(net::effective_from("manual", "127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(fetch(*via, "http://klipso.invalid/a.txt"), "hello");
    auto log = server.requests();
    ASSERT_FALSE(log.empty());
    auto entry = json::parse(log.back());
    EXPECT_EQ(entry["path"], "http://klipso.invalid/a.txt");
    EXPECT_EQ(entry["headers"]["User-Agent"], net::USER_AGENT);

    // The local addresses of the exception list bypass even a dead proxy.
    auto through_dead = net::build_with(net::effective_from("manual", dead.url()));
    EXPECT_EQ(fetch(*through_dead, server.url("/a.txt")), "hello");
    EXPECT_EQ(fetch(*through_dead, "http://klipso.invalid/a.txt"), "(connect error)");

    // Only an HTTPS proxy: plain HTTP goes direct.
    auto https_only = net::build_with(net::effective_from("system", "", net::SystemProxy{.https = dead.url()}));
    EXPECT_EQ(fetch(*https_only, server.url("/a.txt")), "hello");
    EXPECT_EQ(https_only->options().https_proxy, dead.url());

    // A proxy link the client cannot use is left out: that kind of request goes direct.
    auto broken = net::build_with(net::Effective{.http = "gopher://x:1", .https = "http://p:1", .mode = "manual"});
    EXPECT_EQ(broken->options().proxy, "");
    EXPECT_EQ(broken->options().https_proxy, "http://p:1");
}

TEST(NetClientE2E, Aria2FollowsTheProxyArguments) {
    if (!output_of({"aria2c", "--version"})) GTEST_SKIP() << "aria2c is not installed";
    TempDir dir;
    std::ofstream(dir / "file.bin") << std::string(1000, 'x');
    testing_support::TestServer server(dir.path());
    NoProxyEnv clean;
    auto choice = net::effective_from("manual", "127.0.0.1:" + std::to_string(server.port()));
    std::vector<std::string> args{"aria2c", "--quiet=true", "--dir=" + (dir / "out").string()};
    for (auto& a : net::aria2_args(choice)) args.push_back(a);
    args.push_back("--");
    args.push_back("http://klipso.invalid/file.bin");
    ASSERT_TRUE(output_of(args));
    EXPECT_EQ(std::filesystem::file_size(dir / "out" / "file.bin"), 1000u);
    EXPECT_NE(server.requests().back().find("http://klipso.invalid/file.bin"), std::string::npos);
}
