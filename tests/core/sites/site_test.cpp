/*
 * Checks how a recorded web site is replayed from a folder: loading its manifest, finding the
 * recorded entry for a request, cutting byte ranges, rewriting links and answering HTTP requests.
 * The first tests call these functions directly on values built by entry() and make_site(), mostly
 * as tables of inputs and expected results. The SiteHandle fixture then passes hand-built requests
 * to site::handle over a temporary folder, with no socket involved. SiteServerE2E and the node
 * test go through site::open and talk to the running server with curl, a raw socket or a script.
 * In those last tests the manifest and the bodies must be on disk before site::open is called.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <openssl/evp.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/platform/process.hpp"
#include "core/sites/site.hpp"
#include "core/base/util.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"

using testing_support::curl;
using testing_support::run;

namespace {

// The main origin for most fixtures. It is a string_view, so tests copy it into a std::string
// before appending a path.
constexpr std::string_view O = "https://example.test";

using testing_support::write_text;

// The parameters run in order of how often tests set them, not in the order of site::Entry: here
// the file comes fourth and the body hash fifth, while Entry takes the hash third and the file
// seventh. Nearly all are strings, so a swapped pair still compiles.
site::Entry entry(std::string m, std::string u, std::uint16_t s = 200, std::string f = {}, std::string b = {},
                  std::string loc = {}, std::string t = {}, std::string cr = {}) {
    return site::Entry{std::move(m), std::move(u), std::move(b), s, std::move(t), std::move(loc), std::move(f),
                       std::move(cr)};
}

site::Site make_site(std::vector<site::Entry> entries, std::filesystem::path dir = "/nowhere") {
    site::Manifest m;
    m.start = std::string(O) + "/";
    m.entries = std::move(entries);
    return site::Site(std::move(dir), std::move(m), 4567, "0123456789abcdef0123456789abcdef");
}

// ---- recorded byte ranges ----

struct RangedCase {
    std::string what;
    std::uint16_t status;
    std::size_t body;  // bytes 0..n-1 of a pattern
    // The recorded Content-Range. When it is usable, requested positions count in the whole
    // resource, not in the stored bytes.
    std::string cr;
    // No value means the request had no range header. That differs from an empty string, which is
    // a range that cannot be met and gives 416.
    std::optional<std::string> range;
    unsigned want_status;
    std::string want_range;  // content-range, or "" for none
    // Offsets into the stored body. With a recording of 1000-1999, a request for position 1500
    // gives want_from 500.
    std::size_t want_from, want_len;  // the body answered: pattern bytes [from, from + len)
};

// Steps of 7 visit all 26 letters before repeating, and i / 26 shifts each following block by one
// letter. Index 0 gives 'a', 1 gives 'h', and 26 gives (182 + 1) % 26 = 1, so 'b' and not 'a'
// again. A slice that is off by one byte therefore compares unequal.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Ranges that are malformed, backwards or outside the stored bytes give 416 with the total size.
// For a recorded part, "bytes 1000-1999/5000" puts stored byte 0 at position 1000, so
// "bytes=1500-" answers stored bytes 500 to 999. The stored length wins over the recorded end: 500
// bytes labelled 0-999 are answered as 0-499, and 100 bytes from 1000 end at 1099, so 1500 is
// refused. A part that spans the whole resource becomes a plain 200.
const RangedCase RANGED_CASES[] = {
    {"first hundred", 200, 1000, "", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
    {"suffix", 200, 1000, "", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
    {"open end", 200, 1000, "", "bytes=900-", 206, "bytes 900-999/1000", 900, 100},
    {"past the end clamps", 200, 1000, "", "bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000},
    {"start at length", 200, 1000, "", "bytes=1000-", 416, "bytes */1000", 0, 0},
    {"backwards", 200, 1000, "", "bytes=5-2", 416, "bytes */1000", 0, 0},
    {"other unit", 200, 1000, "", "items=0-5", 416, "bytes */1000", 0, 0},
    {"not a number", 200, 1000, "", "bytes=abc-7", 416, "bytes */1000", 0, 0},
    {"first of a list", 200, 1000, "", "bytes=0-1, 5-6", 206, "bytes 0-1/1000", 0, 2},
    {"capital B", 200, 1000, "", "Bytes=0-1", 416, "bytes */1000", 0, 0},
    {"no range", 200, 1000, "", std::nullopt, 200, "", 0, 1000},
    {"206 without usable range", 206, 1000, "", std::nullopt, 200, "", 0, 1000},
    {"empty body with range", 200, 0, "", "bytes=0-1", 416, "bytes */0", 0, 0},
    {"empty body without range", 404, 0, "", std::nullopt, 404, "", 0, 0},
    {"empty range header", 200, 1000, "", "", 416, "bytes */1000", 0, 0},
    {"recorded part, no range", 206, 1000, "bytes 1000-1999/5000", std::nullopt, 206, "bytes 1000-1999/5000", 0, 1000},
    {"recorded part, open end", 206, 1000, "bytes 1000-1999/5000", "bytes=1500-", 206, "bytes 1500-1999/5000", 500, 500},
    {"recorded part, inside", 206, 1000, "bytes 1000-1999/5000", "bytes=1500-1599", 206, "bytes 1500-1599/5000", 500, 100},
    {"recorded part, before", 206, 1000, "bytes 1000-1999/5000", "bytes=0-99", 416, "bytes */5000", 0, 0},
    {"recorded part, after", 206, 1000, "bytes 1000-1999/5000", "bytes=2500-", 416, "bytes */5000", 0, 0},
    {"recording cut short", 206, 500, "bytes 0-999/5000", std::nullopt, 206, "bytes 0-499/5000", 0, 500},
    {"whole resource recorded as a part", 206, 1000, "bytes 0-999/1000", std::nullopt, 200, "", 0, 1000},
    {"spaces in the recorded range", 206, 1000, " bytes  1000 - 1999 / 5000 ", "bytes=1999-", 206, "bytes 1999-1999/5000", 999, 1},
    {"recorded range beyond the body", 206, 100, "bytes 1000-1999/5000", "bytes=1500-", 416, "bytes */5000", 0, 0},
};

TEST(SiteRanged, AnswersTheRangeTable) {
    for (const auto& c : RANGED_CASES) {
        SCOPED_TRACE(c.what);
        // The view points into the static table, so it outlives the call.
        auto res = site::ranged(c.status, "video/mp4", httpd::Body(pattern(c.body)), c.cr,
                                c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
        EXPECT_EQ(res.status, c.want_status);
        // A missing header reads as "", which is how the table writes "no content-range".
        EXPECT_EQ(res.header("content-range").value_or(""), c.want_range);
        EXPECT_EQ(res.body.bytes(), pattern(c.body).substr(c.want_from, c.want_len));
        // These three headers are expected on all rows, the 416 answers included.
        EXPECT_EQ(res.header("content-type"), "video/mp4");
        EXPECT_EQ(res.header("cache-control"), "no-store");
        EXPECT_EQ(res.header("accept-ranges"), "bytes");
    }
}

// ---- the manifest ----

TEST(SiteManifest, LoadsRepairsAndRefuses) {
    testing_support::TempDir dir;
    // Puts the text on disk as the manifest and loads it through the folder, so each call tests
    // the file path as well as the parser.
    auto load = [&](std::string_view text) {
        write_text(dir / "klipso-site.json", text);
        return site::Manifest::load(dir.path());
    };
    // Absent keys take their defaults, so an empty object equals a default Manifest.
    EXPECT_EQ(load("{}"), site::Manifest{});
    EXPECT_TRUE(make_site({}).find("GET", std::string(O) + "/", "", true) == nullptr);

    auto m = load(R"({"version":3,"title":"a\ud800b","x":1,"entries":[{"m":"get","u":"https://e.test/","s":200,"cr":"bytes 0-1/9"}]})");
    EXPECT_EQ(m.version, 3u);
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(m.title, "a\xEF\xBF\xBD" "b");
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].cr, "bytes 0-1/9");
    // Writing puts out all the fields, defaults included, in a fixed order. The method stays "get"
    // as it was read; case is dealt with at lookup.
    EXPECT_EQ(site::write_manifest(m),
              R"({"version":3,"origin":"","start":"","title":"a�b","pages":[],"entries":[{"m":"get","u":"https://e.test/","b":"","s":200,"t":"","loc":"","f":"","cr":"bytes 0-1/9"}]})");

    auto fails = [&](std::string_view text) { return testing_support::error_text([&] { load(text); }); };
    // A repeated key is an error that names the key, rather than the last value silently winning.
    EXPECT_NE(fails(R"({"title":"a","title":"b"})").find("title"), std::string::npos);
    EXPECT_NE(fails(R"({"title":null})"), "no error");
    // 70000 is more than the 65535 that a 16-bit status can hold.
    EXPECT_NE(fails(R"({"entries":[{"s":70000}]})"), "no error");
    // Not UTF-8 and not JSON either: the first error stands, no repair is tried.
    auto bad = fails("{\"title\":\"\xFF\\ud800\"");
    EXPECT_NE(bad, "no error");
    std::filesystem::remove(dir / "klipso-site.json");
    auto missing = fails("");
    // The call above wrote an empty manifest before loading it, so the file has to go again for
    // the next load to find none.
    std::filesystem::remove(dir / "klipso-site.json");
    try {
        (void)site::Manifest::load(dir.path());
        FAIL();
    } catch (const std::exception&) {
        // Just the start of the text is compared, since the reason that follows comes from the
        // system.
        EXPECT_TRUE(errors::full_text(std::current_exception()).starts_with("read " + (dir / "klipso-site.json").string()));
    }
    (void)missing;
}

TEST(SiteManifest, MainOriginOfTheSite) {
    // Builds a Site from a start address and a recorded origin and returns the main origin it
    // settled on.
    auto main_of = [](std::string start, std::string origin) {
        site::Manifest m;
        m.start = std::move(start);
        m.origin = std::move(origin);
        return site::Site("/x", std::move(m), 1, "t").main;
    };
    // The start address decides when it parses: the host is lowered and the default port 443
    // dropped. A port such as 8080 stays.
    EXPECT_EQ(main_of("https://Example.TEST:443/a?b", "o"), "https://example.test");
    EXPECT_EQ(main_of("http://example.test:8080/", "o"), "http://example.test:8080");
    // The recorded origin is the fallback for a start address that does not parse.
    EXPECT_EQ(main_of("not a url", "https://origin.test"), "https://origin.test");
    // A file: address does parse, but its origin is opaque and is written "null", so the fallback
    // is not used.
    EXPECT_EQ(main_of("file:///a/b.html", "https://origin.test"), "null");
    auto s = make_site({});
    EXPECT_EQ(s.host, "127.0.0.1:4567");
    EXPECT_EQ(s.cookie, "klipso_site_4567");
    // The worker script is a text with the main origin filled in; the next check makes sure no
    // placeholder is left over.
    EXPECT_NE(s.sw.find("const MAIN = \"https://example.test\";"), std::string::npos);
    EXPECT_EQ(s.sw.find("%MAIN%"), std::string::npos);
}

// ---- lookup ----

TEST(SiteFind, ExactKeysVariantsAndTieBreaks) {
    const std::string o(O);
    // The numbers at the right are the positions that the cases below expect, so a new entry
    // belongs at the end.
    auto s = make_site({
        entry("GET", o + "/docs"),                                   // 0
        entry("GET", o + "/"),                                       // 1
        entry("get", o + "/loop", 302, "", "", o + "/loop#x"),       // 2 self-redirect
        entry("GET", o + "/loop"),                                   // 3
        entry("POST", o + "/form", 200, "", "aaa"),                  // 4
        entry("POST", o + "/form", 200, "", "bbb"),                  // 5
        entry("GET", o + "/only", 301, "", "", "/only"),             // 6 self-redirect, alone
        entry("GET", o + "/api?id=1&t=5"),                           // 7
        entry("GET", o + "/api?id=2&t=5"),                           // 8
        entry("GET", o + "/x?x=1"),                                  // 9
        entry("POST", o + "/r", 302, "", "h", o + "/other"),          // 10 redirect with the hash
        entry("POST", o + "/r", 200, "", "h"),                        // 11
    });
    // Turns the pointer that find returns into its position in the manifest's own vector, or -1
    // for no match.
    auto at = [&](const site::Entry* e) -> long { return e ? e - s.manifest.entries.data() : -1; };
    struct Case {
        std::string method, url, hash;
        // Marks a page navigation, which takes exact matches alone; other requests may fall back
        // to a loose match.
        bool nav;
        long want;
    };
    // Exact matching overlooks a trailing slash, a fragment, letter case in scheme and host, and
    // the default port, and HEAD finds GET entries. A redirect to itself gives way to another
    // recording: /loop yields 3, not 2. Loosely, "/api?id=2&t=9" picks 8 because it shares id=2
    // with the request, while "/api?id=3" fits 7 and 8 equally and takes the earlier. An unknown
    // body hash "zzz" falls back to the first POST, 4. For /r the plain answer 11 beats redirect
    // 10, although both carry hash "h".
    const Case cases[] = {
        {"GET", o + "/docs/", "", true, 0},
        {"GET", o + "/docs#top", "", true, 0},
        {"GET", "HTTPS://EXAMPLE.test:443/docs", "", true, 0},
        {"GET", o + "/", "", true, 1},
        {"GET", o, "", true, 1},
        {"HEAD", o + "/docs", "", true, 0},
        {"POST", o + "/docs", "", true, -1},
        {"GET", o + "/loop", "", true, 3},
        {"GET", o + "/only", "", true, -1},
        {"GET", o + "/only", "", false, 6},  // the loose match may still give it
        {"POST", o + "/form", "bbb", false, 5},
        {"POST", o + "/form", "zzz", false, 4},
        {"GET", o + "/api?id=2&t=9", "", false, 8},
        {"GET", o + "/api?id=3", "", false, 7},  // equal scores: the earlier wins
        {"GET", o + "/api?id=2&t=9", "", true, -1},
        {"GET", o + "/x?y=2", "", false, 9},
        {"POST", o + "/r", "h", false, 11},
        {"POST", o + "/r", "", false, 11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(at(s.find(c.method, c.url, c.hash, c.nav)), c.want) << c.method << " " << c.url << " nav=" << c.nav;
}

TEST(SiteFiles, RefusesNamesThatLeaveTheFolder) {
    auto s = make_site({});
    // Names are judged by their text, as /nowhere need not exist. "a/../b" is refused too,
    // although it would end up inside the folder.
    for (std::string bad : {"../x", "/etc/x", "./x", "", "a/../b"}) EXPECT_FALSE(s.file(bad)) << bad;
    // The length is given so that the NUL stays in the string; without it the name would end at
    // "a/".
    EXPECT_FALSE(s.file(std::string("a/\0b", 4)));
    EXPECT_EQ(s.file("a/b.html"), std::filesystem::path("/nowhere/a/b.html"));
    // Doubled and trailing slashes are tidied away, so both spellings give the same path.
    EXPECT_EQ(s.file("a//b.html/"), std::filesystem::path("/nowhere/a/b.html"));

    site::Manifest m;
    m.entries = {entry("POST", "https://e.test/a", 200, "p.bin"), entry("get", "https://e.test/a", 200, ""),
                 entry("GET", "https://e.test/a#f", 200, "../x"), entry("GET", "https://e.test/a", 200, "ok.bin")};
    // The POST entry and the one without a file are passed over. The third entry then decides: its
    // name is refused and the result is empty, even though ok.bin follows.
    EXPECT_FALSE(site::recorded_file("/d", m, "https://e.test/a"));
    m.entries[2].f = "b/ok.bin";
    // With a usable name in the third entry, that file is returned. The fragment in its recorded
    // address and the capital in the request make no difference.
    EXPECT_EQ(site::recorded_file("/d", m, "https://E.test/a"), std::filesystem::path("/d/b/ok.bin"));
    EXPECT_FALSE(site::recorded_file("/d", m, "https://e.test/other"));
}

TEST(SiteTokens, RandomHexAndEntryLinks) {
    auto t = util::random_hex(16);
    // Sixteen random bytes are written as two digits each, which gives 32.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(t, util::random_hex(16));
    site::Opened o{"http://127.0.0.1:9", "ab", "/"};
    // The target path travels as a form-encoded parameter, so its own "?" and "=" become %3F and
    // %3D and the space becomes "+".
    EXPECT_EQ(o.url("/p?q=1 2"), "http://127.0.0.1:9/__klipso/enter?t=ab&to=%2Fp%3Fq%3D1+2");
    EXPECT_EQ(o.start_url(), "http://127.0.0.1:9/__klipso/enter?t=ab&to=%2F");
}

// ---- page rewriting ----

TEST(SiteRewrite, MakesOwnLinksRootRelative) {
    const std::string main = "https://ex.test";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"(<a href="https://ex.test/a">)", R"(<a href="/a">)"},
        {R"(<a href=//ex.test/a>)", R"(<a href=/a>)"},
        {R"(<button formaction='http://ex.test/a'>)", R"(<button formaction='/a'>)"},
        {R"(<form action="https://ex.test?x=1">)", R"(<form action="?x=1">)"},
        {R"(<a href="https://ex.test#top">)", R"(<a href="#top">)"},
        {R"(<a href='//ex.test'>)", R"(<a href='/'>)"},
        {R"(<a HREF="HTTPS://ex.test/a">)", R"(<a HREF="/a">)"},
        {R"(<a href="https://sub.ex.test/a">)", R"(<a href="https://sub.ex.test/a">)"},
        {R"(<a href="https://ex.test.evil/a">)", R"(<a href="https://ex.test.evil/a">)"},
        {R"(<img src="https://ex.test/a.png">)", R"(<img src="https://ex.test/a.png">)"},
        {R"(<a href="https://ex.test:8443/a">)", R"(<a href="https://ex.test:8443/a">)"},
        {R"(<a href="https://ex.test)", R"(<a href="/)"},
        {R"(<script src="/a.js" integrity="sha384-x">var a='<a href="https://ex.test/a">';</script><a href="https://ex.test/b">)",
         R"(<script src="/a.js">var a='<a href="https://ex.test/a">';</script><a href="/b">)"},
        {R"(<style>a{} x href="https://ex.test/a"</style>)", R"(<style>a{} x href="https://ex.test/a"</style>)"},
        {R"(<script> href="https://ex.test/a")", R"(<script> href="https://ex.test/a")"},
        {R"(<meta http-equiv='Content-Security-Policy' content="x"><META HTTP-EQUIV=content-security-policy content=y>z)",
         "z"},
        {R"(<link rel=stylesheet href="/a.css" integrity='sha256-x' crossorigin>)", R"(<link rel=stylesheet href="/a.css" crossorigin>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(site::rewrite_html(c.in, main), c.out) << c.in;
    // The port is part of the comparison: a main origin on 8443 matches links with that port and
    // not links without it.
    EXPECT_EQ(site::rewrite_html(R"(<a href="https://ex.test:8443/a">)", "https://ex.test:8443"), R"(<a href="/a">)");
    EXPECT_EQ(site::rewrite_html(R"(<a href="https://ex.test/a">)", "https://ex.test:8443"), R"(<a href="https://ex.test/a">)");
    // With a main origin that does not parse, nothing counts as the site's own and the page passes
    // unchanged.
    EXPECT_EQ(site::rewrite_html("<a href='https://ex.test/'>", "not a url"), "<a href='https://ex.test/'>");
}

// ---- the request handler, without sockets ----

class SiteHandle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string o(O);
        // Two files with the same bytes, one recorded for the main site and one for another
        // origin, so that a difference in the answers comes from the origin alone.
        write_text(dir / "bodies/page.html", R"(<a href="https://example.test/x">x</a>)");
        write_text(dir / "bodies/other.html", R"(<a href="https://example.test/x">x</a>)");
        write_text(dir / "bodies/data.bin", pattern(1000));
        // One name has a space and the other a plus sign, to tell percent-decoding of a path from
        // form decoding.
        write_text(dir / "snapshots/a b.html", "snap");
        write_text(dir / "snapshots/a+b.html", "plus");
        write_text(dir / "project/index.html", "project");
        // Both links lead out of the site folder, one as a file and one as a directory. Requests
        // through them must not return what lies behind.
        std::filesystem::create_symlink("/etc/hostname", dir / "bodies/out.txt");
        std::filesystem::create_symlink("/etc", dir / "snapshots/etc");
        site::Manifest m;
        // The angle brackets show whether the title is escaped when it is put into the page.
        m.title = "T <1>";
        m.start = o + "/start";
        // The first page has no snapshot and the second has one, so the start page must cope with
        // both.
        m.pages = {{o + "/", "home", "", "", ""}, {o + "/a", "a", "snapshots/a b.html", "", ""}};
        m.entries = {
            entry("GET", o + "/page", 200, "bodies/page.html", "", "", "text/html; charset=UTF-8"),
            entry("GET", "https://other.test/page", 200, "bodies/other.html", "", "", "text/html"),
            entry("GET", o + "/data", 200, "bodies/data.bin", "", "", "application/x-data"),
            entry("GET", o + "/s304", 304, "bodies/data.bin"),
            entry("GET", o + "/s0", 0),
            entry("GET", o + "/s1000", 1000),
            entry("GET", o + "/s101", 101),
            entry("GET", o + "/noloc", 302, "bodies/data.bin"),
            entry("GET", o + "/moved", 301, "", "", "/page?x=1"),
            entry("GET", o + "/escape", 200, "bodies/out.txt", "", "", "text/plain"),
            entry("GET", o + "/badtype", 200, "", "", "", "text/plain\x01"),
        };
        // Unlike make_site's default, this Site stands on a real folder, so recorded bodies are
        // read from disk.
        s = std::make_unique<site::Site>(dir.path(), std::move(m), 4567, "0123456789abcdef0123456789abcdef");
    }

    // Builds the request as the handler receives it. By default it carries the right Host and
    // token; a test switches either off to check what happens without it, or to supply its own.
    httpd::Request request(std::string method, std::string target, httpd::Headers headers = {}, bool with_host = true,
                           bool with_token = true) {
        httpd::Request r;
        r.method = std::move(method);
        r.target = target;
        auto q = target.find('?');
        // The path keeps its percent escapes, and the query starts after the first "?". With no
        // "?", q is npos and substr takes the whole target.
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        if (with_host) r.headers.emplace_back("host", "127.0.0.1:4567");
        if (with_token) r.headers.emplace_back("x-klipso-token", s->token);
        for (auto& h : headers) r.headers.push_back(std::move(h));
        return r;
    }
    httpd::Response get(std::string target, httpd::Headers headers = {}) {
        return site::handle(*s, request("GET", std::move(target), std::move(headers)));
    }
    // The recorded address is form-encoded so that its own "?" and "&" do not split the outer
    // query. The extra text is appended as it is and must bring its own "&".
    std::string lookup_query(std::string u, std::string extra = {}) { return "/__klipso/r?u=" + net::form_encode(u) + extra; }

    testing_support::TempDir dir;
    std::unique_ptr<site::Site> s;
};

TEST_F(SiteHandle, HostAndAccessChecks) {
    auto with_host = [&](std::string host, httpd::Headers more = {}) {
        // The default Host is left out here because the request would otherwise carry two.
        auto r = request("GET", "/", {}, false);
        r.headers.emplace_back("host", std::move(host));
        for (auto& h : more) r.headers.push_back(std::move(h));
        return site::handle(*s, r);
    };
    EXPECT_EQ(with_host("localhost:4567").status, 403);
    EXPECT_EQ(with_host("127.0.0.1:4567").status, 200);
    EXPECT_EQ(site::handle(*s, request("GET", "/", {}, false)).status, 403);

    auto no_token = [&](httpd::Headers headers) { return site::handle(*s, request("GET", "/", std::move(headers), true, false)); };
    auto page = no_token({{"accept", "text/html,*/*"}});
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.bytes().find("<b>"), std::string::npos);
    EXPECT_EQ(no_token({{"sec-fetch-dest", "document"}}).body.size() > 0, true);
    EXPECT_EQ(no_token({{"accept", "*/*"}}).body.size(), 0u);
    const std::string c = "klipso_site_4567=" + s->token;
    EXPECT_EQ(no_token({{"cookie", "a=b; " + c}}).status, 200);
    // Cookies may be spread over several headers, and all of them have to be searched.
    EXPECT_EQ(no_token({{"cookie", "a=b"}, {"cookie", c}}).status, 200);
    // Name and value are compared exactly: neither spaces around "=" nor one character after the
    // token is accepted.
    EXPECT_EQ(no_token({{"cookie", "klipso_site_4567 = " + s->token}}).status, 403);
    EXPECT_EQ(no_token({{"cookie", "klipso_site_4567=" + s->token + "x"}}).status, 403);
    // A wrong token header does not cancel a good cookie; either one is enough.
    EXPECT_EQ(no_token({{"x-klipso-token", "wrong"}, {"cookie", c}}).status, 200);
}

TEST_F(SiteHandle, EntryLinkLandsOnlyOnLocalPaths) {
    struct Case {
        std::string query;
        unsigned status;
        std::string location;
    };
    // The target is judged after decoding. "//other/x" and "/\x" would be taken by browsers as
    // another host, and since they drop tabs from addresses, "/", tab, "/evil.example" would be
    // too. CR LF could end the header line. Such targets, like a missing one, land on "/" instead
    // of failing, whereas a wrong or missing token gives 403 and no location.
    const Case cases[] = {
        {"t=" + s->token + "&to=%2Fa%3Fb%3D1", 302, "/a?b=1"},
        {"t=" + s->token + "&to=%2F%2Fother%2Fx", 302, "/"},
        {"t=" + s->token + "&to=%2F%5Cx", 302, "/"},
        {"t=" + s->token + "&to=x", 302, "/"},
        {"t=" + s->token, 302, "/"},
        {"t=" + s->token + "&to=%2Fa%0D%0Ax", 302, "/"},
        {"t=" + s->token + "&to=%2F%09%2Fevil.example", 302, "/"},
        {"t=" + s->token + "&to=%2Fa%00b", 302, "/"},
        {"t=" + s->token + "&to=%2Fa%1Fb", 302, "/"},
        {"t=" + s->token + "&to=%2Fa%7Fb", 302, "/"},
        {"t=wrong&to=%2F", 403, ""},
        {"to=%2F", 403, ""},
    };
    for (const auto& c : cases) {
        // Sent without the token header, since this link is how a browser gets its cookie in the
        // first place.
        auto res = site::handle(*s, request("GET", "/__klipso/enter?" + c.query, {}, true, false));
        EXPECT_EQ(res.status, c.status) << c.query;
        EXPECT_EQ(res.header("location").value_or(""), c.location) << c.query;
        if (c.status == 302) {
            // The cookie name carries the port because browsers share cookies between the ports of
            // one host, so two open sites would otherwise overwrite each other's.
            EXPECT_EQ(res.header("set-cookie"), "klipso_site_4567=" + s->token + "; Path=/; HttpOnly; SameSite=Strict");
            EXPECT_EQ(res.header("referrer-policy"), "no-referrer");
        }
    }
}

TEST_F(SiteHandle, RoutesPagesWorkerAndFiles) {
    // A path that nothing else claims answers the start page with 200, for GET and HEAD but not
    // for POST.
    auto boot = get("/some/page");
    EXPECT_EQ(boot.status, 200);
    EXPECT_EQ(boot.header("content-type"), "text/html; charset=utf-8");
    const std::string html = boot.body.bytes();
    EXPECT_NE(html.find("<title>T &lt;1&gt;</title>"), std::string::npos);
    // The expected quotes have backslashes before them because the link sits inside a quoted
    // string in the page.
    EXPECT_NE(html.find("href=\\\"/__klipso/snapshots/a b.html\\\""), std::string::npos) << html;
    EXPECT_EQ(site::handle(*s, request("HEAD", "/x")).status, 200);
    EXPECT_EQ(site::handle(*s, request("POST", "/x")).status, 404);
    EXPECT_EQ(site::handle(*s, request("POST", "/__klipso/r?u=x")).status, 404);

    // Browsers send this header when they fetch a worker script, and it selects the worker on
    // whatever path is asked. The allowed scope "/" lets the worker control the whole origin.
    auto sw = get("/anything", {{"service-worker", "script"}});
    EXPECT_EQ(sw.header("service-worker-allowed"), "/");
    EXPECT_EQ(sw.body.bytes(), s->sw);
    EXPECT_EQ(get("/__klipso_sw.js").body.bytes(), s->sw);
    EXPECT_EQ(get("/__klipso/manifest").body.bytes(), site::write_manifest(s->manifest));

    struct File {
        std::string path;
        unsigned status;
        std::string body;
    };
    // Percent escapes are decoded but "+" stays a plus. The escaped ".." is checked after
    // decoding: bodies/data.bin exists, yet the answer is 404.
    const File files[] = {
        {"/__klipso/project", 200, "project"},
        {"/__klipso/project/", 200, "project"},
        {"/__klipso/snapshots/a%20b.html", 200, "snap"},
        {"/__klipso/snapshots/a+b.html", 200, "plus"},
        {"/__klipso/shots/../x", 404, ""},
        {"/__klipso/other/x", 404, ""},
        {"/__klipso/snapshots/etc/hostname", 404, ""},  // a link out of the folder
        {"/__klipso/snapshots/%2E%2E/bodies/data.bin", 404, ""},
    };
    for (const auto& f : files) {
        auto res = get(f.path);
        EXPECT_EQ(res.status, f.status) << f.path;
        EXPECT_EQ(res.body.bytes(), f.body) << f.path;
    }
    EXPECT_EQ(site::bootstrap(make_site({})).body.bytes().find("__klipso/snapshots"), std::string::npos);
}

TEST_F(SiteHandle, LookupAnswersRecordings) {
    const std::string o(O);
    // A page of the main origin has its links rewritten and gets a policy header; the same bytes
    // from another origin are answered unchanged and without it.
    auto page = get(lookup_query(o + "/page"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.bytes(), R"(<a href="/x">x</a>)");
    EXPECT_EQ(page.header("x-klipso-csp"), "frame-src 'self' data: blob:");
    auto other = get(lookup_query("https://other.test/page"));
    EXPECT_EQ(other.body.bytes(), R"(<a href="https://example.test/x">x</a>)");
    EXPECT_FALSE(other.header("x-klipso-csp"));

    // The extra header sets an address that was never recorded apart from a recorded 404.
    auto miss = get(lookup_query(o + "/nothing"));
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.header("x-klipso-missing"), "1");
    EXPECT_EQ(get(lookup_query(o + "/page", "&nav=true")).status, 200);  // "true" is not a navigation
    EXPECT_EQ(get(lookup_query(o + "/page", "&m=")).status, 200);

    // A redirect is reported as 200 with its target in a header, not as a 3xx. The location
    // "/page?x=1" is resolved against the recorded address first.
    auto moved = get(lookup_query(o + "/moved"));
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.header("x-klipso-redirect"), o + "/page?x=1");
    // With no location there is nowhere to go, so the recorded status and the 1000-byte body are
    // passed on.
    auto noloc = get(lookup_query(o + "/noloc"));
    EXPECT_EQ(noloc.status, 302);
    EXPECT_EQ(noloc.body.size(), 1000u);

    // 304 has nothing to replay; statuses a browser cannot take are a bad gateway.
    EXPECT_EQ(get(lookup_query(o + "/s304")).status, 200);
    for (auto path : {"/s0", "/s1000", "/s101"}) EXPECT_EQ(get(lookup_query(o + path)).status, 502) << path;

    // The range is read from x-klipso-range. As in the table above, an empty value still counts as
    // a range and gives 416.
    auto part = get(lookup_query(o + "/data"), {{"x-klipso-range", "bytes=10-19"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.bytes(), pattern(1000).substr(10, 10));
    EXPECT_EQ(get(lookup_query(o + "/data"), {{"x-klipso-range", ""}}).status, 416);

    auto escaped = get(lookup_query(o + "/escape"));
    EXPECT_EQ(escaped.status, 200);
    EXPECT_EQ(escaped.body.size(), 0u) << "a recorded body behind a link out of the folder is not read";
    // The recorded type holds a control character, which has no place in a header, so a generic
    // type replaces it.
    EXPECT_EQ(get(lookup_query(o + "/badtype")).header("content-type"), "application/octet-stream");
}

TEST_F(SiteHandle, MissingPageLinksOnlyToWebAddresses) {
    // Asks as a navigation, for which the miss is answered with a page to read.
    auto page = [&](std::string u) { return get(lookup_query(u, "&nav=1")).body.bytes(); };
    auto live = page("https://example.test/gone?a=1&b=\"x\"");
    EXPECT_NE(live.find("<a href=\"/\">"), std::string::npos);
    // Two steps show here: the address is normalized, turning the quotes into %22, and then
    // escaped for HTML, turning "&" into "&amp;".
    EXPECT_NE(live.find("href=\"https://example.test/gone?a=1&amp;b=%22x%22\" target=\"_blank\" rel=\"noopener\""),
              std::string::npos)
        << live;
    // These get no live link: three have a scheme that is not a web address and "gone" is not
    // absolute. The script text must not appear anywhere in the page either.
    for (std::string u : {"javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,x", "gone"}) {
        auto text = page(u);
        EXPECT_EQ(text.find("target=\"_blank\""), std::string::npos) << u;
        EXPECT_EQ(text.find("alert"), std::string::npos) << u;
    }
}

// ---- through the real server, with curl ----

class SiteServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string o(O);
        // The fixed seed gives the same bytes on each run. The size, 3145745 bytes, is 17 past a
        // whole number of MiB, so the last block read is a short one.
        std::mt19937 rng(7);
        std::string media(3 * 1024 * 1024 + 17, '\0');
        for (auto& c : media) c = static_cast<char>(rng());
        write_text(dir / "files/media.bin", media);
        // The first 1000 bytes of media.bin, which the manifest labels 1000-1999 of 5000. Position
        // 1500 of this part is therefore byte 500 of media.bin, which a range test relies on.
        write_text(dir / "files/part.bin", media.substr(0, 1000));
        write_text(dir / "project/index.html", "<p>project</p>");
        write_text(dir / "klipso-site.json",
              json::dump(json::Value{
                  {"version", 1},
                  {"origin", o},
                  {"start", o + "/start?x=1"},
                  {"title", "Fixture"},
                  {"entries",
                   json::Value::array({
                       {{"m", "GET"}, {"u", o + "/media.bin"}, {"s", 200}, {"t", "video/mp4"}, {"f", "files/media.bin"}},
                       {{"m", "GET"}, {"u", o + "/part.bin"}, {"s", 206}, {"t", "video/mp4"}, {"f", "files/part.bin"},
                        {"cr", "bytes 1000-1999/5000"}},
                   })},
              }));
        opened = site::open(dir.path());
    }

    // Puts the token header before the caller's own arguments, so tests that use this helper are
    // about the answer and not about access.
    testing_support::Fetched fetch(const std::string& path, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-H", "x-klipso-token: " + opened.token});
        return curl(scratch.path(), opened.base + path, std::move(args));
    }

    // Curl is given a folder of its own, apart from the one being served.
    testing_support::TempDir dir, scratch;
    site::Opened opened;
};

TEST_F(SiteServerE2E, ServesTheFixtureSite) {
    EXPECT_EQ(opened.start, "/start?x=1");
    // The same folder under another spelling must give the running server's address and token, not
    // a second server.
    auto again = site::open(dir.path() / "files" / "..");
    EXPECT_EQ(again.base, opened.base);
    EXPECT_EQ(again.token, opened.token);

    const std::string port = opened.base.substr(opened.base.rfind(':') + 1);
    // This uses the right port and token, and is refused for the host name alone.
    auto localhost = curl(scratch.path(), "http://localhost:" + port + "/", {"-H", "x-klipso-token: " + opened.token});
    EXPECT_EQ(localhost.status, 403);

    auto entered = curl(scratch.path(), opened.start_url());
    EXPECT_EQ(entered.status, 302);
    EXPECT_EQ(entered.header("location"), "/start?x=1");
    EXPECT_EQ(entered.header("set-cookie"),
              "klipso_site_" + port + "=" + opened.token + "; Path=/; HttpOnly; SameSite=Strict");
    // No token header is sent here. Following the redirect works because curl saves the cookie in
    // the jar and sends it back on the second request.
    auto jar = scratch / "jar.txt";
    auto followed = curl(scratch.path(), opened.start_url(), {"-L", "-c", jar.string(), "-b", jar.string()});
    EXPECT_EQ(followed.status, 200);
    EXPECT_NE(followed.body.find("/__klipso_sw.js"), std::string::npos);

    auto project = fetch("/__klipso/project");
    EXPECT_EQ(project.status, 200);
    EXPECT_EQ(project.body, "<p>project</p>");
    // Without --path-as-is curl would resolve the ".." itself and the server would never see it.
    EXPECT_EQ(fetch("/__klipso/project/../klipso-site.json", {"--path-as-is"}).status, 404);
    EXPECT_EQ(fetch("/__klipso/snapshots/../../etc/passwd", {"--path-as-is"}).status, 404);
}

// The status line's code of one GET on a fresh connection to the site's server.
int raw_get(const site::Opened& opened, const std::string& path) {
    // Returns -1 when connecting or sending fails and 0 when no full status line arrives, so none
    // of these failures can pass for a 404.
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(opened.base.substr(opened.base.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    // The receive limit keeps a blocked server from hanging the test. It is longer than the 3
    // seconds the caller allows, so a request that runs into it also fails the timing check.
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + opened.base.substr(7) +
                            "\r\nx-klipso-token: " + opened.token + "\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
    char buf[64] = {};
    // One byte is held back so that the zeroed buffer stays terminated for atoi.
    auto n = ::recv(fd.get(), buf, sizeof buf - 1, 0);
    // "HTTP/1.1 404" is 12 characters with the code starting at index 9. The -1 of a failed or
    // timed-out recv ends here too.
    if (n < 12) return 0;
    return std::atoi(buf + 9);
}

// A FIFO or a device in the site folder is never opened for reading: it answers 404 at once,
// and many such requests together leave every worker free.
TEST_F(SiteServerE2E, SpecialFilesAnswerNotFoundWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir / "project/pipe").c_str(), 0600), 0);
    // A character device where the system lets us make one.
    const bool device = ::mknod((dir / "project/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<int>> asks;
    for (int i = 0; i < 50; ++i)
        asks.push_back(std::async(std::launch::async, [&, i] {
            return raw_get(opened, i % 2 || !device ? "/__klipso/project/pipe" : "/__klipso/project/zero");
        }));
    // get() waits for each thread, so the time measured below covers all the requests.
    for (auto& a : asks) EXPECT_EQ(a.get(), 404);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // An ordinary file is still served afterwards, which shows that no worker stayed stuck.
    EXPECT_EQ(raw_get(opened, "/__klipso/project"), 200);
}

TEST_F(SiteServerE2E, RangesMatchTheFileByteForByte) {
    const std::string media = (dir / "files/media.bin").string();
    const std::uint64_t size = std::filesystem::file_size(media);
    // Reads the expected bytes with dd, independently of the server's code. The iflag values make
    // skip and count mean bytes; otherwise they would count blocks of 65536.
    auto dd = [&](std::uint64_t skip, std::uint64_t count) {
        return run({"dd", "if=" + media, "iflag=skip_bytes,count_bytes", "bs=65536", "skip=" + std::to_string(skip),
                    "count=" + std::to_string(count), "status=none"})
            .out;
    };
    const std::string u = "/__klipso/r?u=" + net::form_encode(std::string(O) + "/media.bin");
    struct Case {
        std::string range;
        std::uint64_t first, last;
    };
    // Both ends are inclusive, so the suffix of 100 bytes runs from size - 100 to size - 1, and an
    // end past the file is clamped to size - 1.
    const Case cases[] = {
        {"bytes=0-99", 0, 99},
        {"bytes=-100", size - 100, size - 1},
        {"bytes=1048576-", 1048576, size - 1},
        {"bytes=0-99999999", 0, size - 1},
        {"bytes=12345-2345678", 12345, 2345678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto got = fetch(u, {"-H", "x-klipso-range: " + c.range});
        EXPECT_EQ(got.status, 206);
        EXPECT_EQ(got.header("content-range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(got.body == dd(c.first, c.last - c.first + 1)) << "body differs";
    }
    auto whole = fetch(u);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == dd(0, size));
    EXPECT_EQ(fetch(u, {"-H", "x-klipso-range: bytes=99999999-"}).status, 416);

    const std::string p = "/__klipso/r?u=" + net::form_encode(std::string(O) + "/part.bin");
    auto part = fetch(p, {"-H", "x-klipso-range: bytes=1500-1599"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 1500-1599/5000");
    // 1500 - 1000 = 500, and part.bin is the head of media.bin, so the same helper can supply the
    // expected bytes.
    EXPECT_TRUE(part.body == dd(500, 100));
    auto refused = fetch(p, {"-H", "x-klipso-range: bytes=0-99"});
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.header("content-range"), "bytes */5000");
}

// ---- the replay service worker, run in node ----

std::string sha256_hex(std::string_view data) {
    // Gives the lower-case hex form in which the manifest below records request bodies; 32 digest
    // bytes become 64 digits.
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half comes first and both halves are always written, so a byte of 10 gives "0a"
        // and not "a".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

TEST(SiteWorkerE2E, ReplaysTheFixtureSiteInNode) {
    if (run({"node", "--version"}).status != 0) GTEST_SKIP() << "node is not installed";
    testing_support::TempDir dir;
    const std::string o(O);
    std::string video(1000, '\0');
    // Counting up to 250 before starting again keeps the pattern out of step with power-of-two
    // blocks, and values above 127 show up any treatment of the body as text.
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i % 251);
    write_text(dir / "f/new.txt", "new page");
    write_text(dir / "f/one.txt", "one");
    write_text(dir / "f/two.txt", "two");
    write_text(dir / "f/none.txt", "none");
    write_text(dir / "f/video.bin", video);
    write_text(dir / "f/lib.js", "lib");
    write_text(dir / "f/end.txt", "end");
    write_text(dir / "f/page.html", R"(<a href="https://example.test/new">new</a>)");
    json::Value entries = json::Value::array();
    // Another argument order than entry(): here the type comes before the body hash.
    auto add = [&](std::string m, std::string u, int s, std::string f, std::string t = "text/plain", std::string b = "",
                   std::string loc = "") {
        entries.push_back({{"m", m}, {"u", u}, {"b", b}, {"s", s}, {"t", t}, {"loc", loc}, {"f", f}});
    };
    add("GET", o + "/new", 200, "f/new.txt");
    add("GET", o + "/old", 301, "", "", "", "/new?from=old");
    add("GET", o + "/away", 301, "", "", "", "https://elsewhere.test/x");
    // Two answers for one address are told apart by the SHA-256 of the request body. The third has
    // no hash and remains for other bodies.
    add("POST", o + "/api", 200, "f/one.txt", "text/plain", sha256_hex("a=1"));
    add("POST", o + "/api", 200, "f/two.txt", "text/plain", sha256_hex("a=2"));
    add("POST", o + "/api", 200, "f/none.txt");
    add("GET", o + "/video.mp4", 200, "f/video.bin", "video/mp4");
    add("GET", "https://cdn.test/lib.js", 200, "f/lib.js", "text/javascript");
    // Builds a chain in which /r1 leads to /r2 and so on to /r8, so a client starting at /r1
    // follows seven redirects before it gets a body.
    for (int i = 1; i <= 7; ++i)
        add("GET", o + "/r" + std::to_string(i), 302, "", "", "", "/r" + std::to_string(i + 1));
    add("GET", o + "/r8", 200, "f/end.txt");
    add("GET", o + "/weird", 0, "f/new.txt");
    add("GET", o + "/page", 200, "f/page.html", "text/html");
    // The keys left out take their defaults, and start alone settles the main origin.
    write_text(dir / "klipso-site.json", json::dump(json::Value{{"start", o + "/"}, {"entries", entries}}));
    auto opened = site::open(dir.path());
    const std::string port = opened.base.substr(opened.base.rfind(':') + 1);
    auto out = run({"node", (testing_support::support_dir() / "sw_replay.mjs").string(), opened.base, opened.token,
                    "klipso_site_" + port})
                   .out;
    // A script that stopped early would print no FAIL either, so a line that must appear is
    // checked as well.
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("ok the recorded page is rewritten with its CSP"), std::string::npos) << out;
}

}  // namespace
