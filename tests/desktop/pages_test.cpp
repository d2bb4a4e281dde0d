// The web build compiled into the program, as our scheme serves it; the page permissions; the
// paths of a drop. No window is needed.
#include <fstream>
#include <map>
#include <ranges>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "desktop/assets/pages.hpp"
#include "desktop/context.hpp"
#include "desktop/permissions.hpp"
#include "desktop/shell/shell.hpp"
#include "support/test_support.hpp"

namespace {

using klipso_desktop::assets::Entry;
namespace assets = klipso_desktop::assets;

// Reads the bytes unchanged, since binary mode does no newline translation. The empty braces build
// the end-of-stream iterator. A file that can't be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `text` compressed by the brotli program.
std::string brotli(const testing_support::TempDir& dir, const std::string& name, const std::string& text) {
    auto path = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program below opens the file.
    std::ofstream(path, std::ios::binary) << text;
    auto ran = testing_support::run({"brotli", "-c", "-q", "5", path.string()});
    // A function that returns a value can't use ASSERT, so a failed run marks the test as failed
    // and still hands back whatever was printed.
    EXPECT_EQ(ran.status, 0);
    return ran.out;
}

TEST(Pages, BuildHoldsTheKindsOfFilesItShould) {
    const std::string hash = "[A-Za-z0-9_-]{8}";
    // Every file of the build is of one of these kinds, so nothing unplanned is served.
    const std::vector<std::string> kinds = {
        "/index\\.html",
        "/assets/index-" + hash + "\\.(js|css)",
        "/assets/geist-(latin|mono-latin)-" + hash + "\\.woff2",
        "/assets/(agent|common|downloads|extension|library|onboarding|popup|settings|subs)-" + hash + "\\.js",
        "/assets/still-[1-4]-" + hash + "\\.svg",
        "/assets/klipso-" + hash + "\\.svg",
        // The animation library fetches its layout and drag features when a component first asks;
        // the bundler's small runtime serves those fetches and the language tables.
        "/assets/(layout-fetched|drag-measure|measure)-" + hash + "\\.js",
        "/assets/rolldown-runtime-" + hash + "\\.js",
    };
    std::map<std::string, int> per_namespace;
    // Each key must match exactly one pattern: none means an unplanned file, two means the kinds
    // overlap. regex_match compares the whole key, so a longer name can't slip through on a
    // matching part.
    for (const auto& entry : assets::table()) {
        std::string key(entry.key);
        int matched = 0;
        for (const auto& pattern : kinds) matched += std::regex_match(key, std::regex(pattern));
        EXPECT_EQ(matched, 1) << key;
        std::smatch m;
        // Collects the language tables by the word before the hash. Hyphenated names such as
        // layout-fetched don't match, because exactly eight characters must stand between the
        // first hyphen and ".js". The single words index and measure would match, so they are
        // excluded by name.
        if (std::regex_match(key, m, std::regex("/assets/([a-z]+)-" + hash + "\\.js")) && m[1] != "index" && m[1] != "measure")
            ++per_namespace[m[1]];
    }
    // Each namespace of texts comes in the seven languages.
    EXPECT_FALSE(per_namespace.empty());
    // The files of one namespace differ only in their hash, so seven keys under one word mean
    // seven tables. The check for emptiness above matters because this loop passes when there is
    // nothing to count.
    for (const auto& [ns, count] : per_namespace) EXPECT_EQ(count, 7) << ns;

    // The table is the build: every file it made is served, byte for byte, and nothing else.
    const std::filesystem::path dist = KLIPSO_UI_DIST_DIR;
    std::set<std::string> built;
    for (const auto& file : std::filesystem::recursive_directory_iterator(dist)) {
        if (!file.is_regular_file()) continue;
        // Builds the key from the path below the build folder with forward slashes on every
        // platform, for example "/assets/" followed by the file name.
        const auto key = "/" + std::filesystem::relative(file.path(), dist).generic_string();
        built.insert(key);
        auto served = assets::lookup(assets::table(), key);
        ASSERT_TRUE(served) << key;
        // Compared inside EXPECT_TRUE so that a mismatch reports the key and doesn't print two
        // whole files.
        EXPECT_TRUE(*served == slurp(file.path())) << key;
    }
    std::set<std::string> table;
    for (const auto& entry : assets::table()) table.insert(std::string(entry.key));
    // The loop above shows that each built file is in the table; comparing the sets also catches a
    // key that has no file behind it.
    EXPECT_EQ(table, built);

    auto page = assets::lookup(assets::table(), "/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
    // The lookahead finds a script tag with no src= before its closing bracket: a bare <script> is
    // found, <script type="module" src="/a.js"> is not. The policy tested below allows scripts
    // from 'self' only, so an inline one would not run.
    EXPECT_EQ(std::regex_search(*page, std::regex("<script(?![^>]*\\bsrc=)")), false) << "inline script";
    EXPECT_EQ(page->find("<style"), std::string::npos);
}

TEST(Pages, EachEntryDecompressesAsBrotliDoesAndACorruptOneIsAbsent) {
    testing_support::TempDir dir;
    for (const auto& entry : assets::table()) {
        auto stream = dir / "entry.br";
        // Every entry reuses the same file name; opening it for writing truncates what the
        // previous entry left.
        std::ofstream(stream, std::ios::binary) << entry.data;
        auto want = testing_support::run({"brotli", "-d", "-c", stream.string()});
        ASSERT_EQ(want.status, 0) << entry.key;
        auto got = assets::lookup(assets::table(), entry.key);
        ASSERT_TRUE(got) << entry.key;
        EXPECT_TRUE(*got == want.out) << entry.key;
    }
    // Cut short, one byte changed, trailing bytes, not Brotli at all.
    const std::string good = brotli(dir, "x.js", std::string(5000, 'x') + "console.log(1)");
    std::string flipped = good;
    // XOR with a nonzero value always changes the byte, so this stream is sure to differ from the
    // good one.
    flipped[flipped.size() / 2] ^= 0x5A;
    const std::string page = brotli(dir, "i.html", "<p>page</p>");
    // Each damaged stream must be missing for lookup, while serve still answers with the intact
    // index page, just as it does for an unknown path.
    for (const std::string& bad : {good.substr(0, good.size() / 2), flipped, good + "zz", std::string("plain text")}) {
        const Entry table[] = {{"/index.html", page}, {"/assets/x.js", bad}};
        EXPECT_FALSE(assets::lookup(table, "/assets/x.js"));
        auto served = assets::serve(table, "/assets/x.js");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, "<p>page</p>");
    }
}

TEST(Pages, PathsFallBackToTheSinglePageWithItsPolicy) {
    testing_support::TempDir dir;
    const std::string index = brotli(dir, "a", "INDEX"), x = brotli(dir, "b", "X.HTML"), y = brotli(dir, "c", "Y/INDEX"),
                      js = brotli(dir, "d", "JS"), font = brotli(dir, "e", "FONT"), jpg = brotli(dir, "f", "JPG");
    // "/x.html" and "/x/index.html" are both present on purpose: the "/x" case below shows that
    // the ".html" file wins. "/y" has only its folder's index, so it shows the next step of the
    // search.
    const Entry table[] = {{"/index.html", index},         {"/x.html", x},
                           {"/y/index.html", y},           {"/x/index.html", y},
                           {"/assets/index-abc.js", js},   {"/assets/geist-latin-abc.woff2", font},
                           {"/assets/still-1-abc.jpg", jpg}};
    struct Case {
        std::string path, body, type;
        bool policy;
    };
    const std::string html = "text/html; charset=utf-8";
    // A path that finds nothing gets the index page, and so does a missing script. The type and
    // the policy follow the file that is served, not the path asked for: "/assets/missing.js"
    // comes back as HTML with the policy.
    for (const auto& c : std::vector<Case>{
             {"/", "INDEX", html, true},
             {"", "INDEX", html, true},
             {"/library", "INDEX", html, true},
             {"/nope.html", "INDEX", html, true},
             {"/x", "X.HTML", html, true},
             {"/y", "Y/INDEX", html, true},
             {"/../index.html", "INDEX", html, true},
             {"/assets/index-abc.js", "JS", "text/javascript; charset=utf-8", false},
             {"/assets/geist-latin-abc.woff2", "FONT", "font/woff2", false},
             {"/assets/still-1-abc.jpg", "JPG", "image/jpeg", false},
             {"/assets/missing.js", "INDEX", html, true},
         }) {
        SCOPED_TRACE(c.path);
        auto got = assets::serve(table, c.path);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body, c.body);
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->policy.has_value(), c.policy);
    }

    // Seven directives; scripts only from our scheme, never inline; inline styles stay.
    const std::string policy(assets::POLICY);
    std::vector<std::string> names;
    // Cuts the policy at "; " and keeps each part up to its first space, so "script-src 'self'"
    // gives "script-src". The parts are views into `policy`; emplace_back copies them into
    // strings.
    for (auto part : std::views::split(policy, std::string_view("; ")))
        names.emplace_back(std::string_view(part).substr(0, std::string_view(part).find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "script-src",
                                               "font-src", "connect-src"}));
    // The closing semicolon is part of the search, so any further source after 'self' would fail
    // the test.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_NE(policy.find("connect-src ipc: http://ipc.localhost"), std::string::npos);
    EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost;"), std::string::npos);

    // A driven page's further places: only the asset protocol and loopback ports join connect-src.
    for (const auto& [extra, added] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:8080 asset:", " http://127.0.0.1:8080 asset:"},
             {"", ""},
             {"http://example.com http://127.0.0.1: http://127.0.0.1:80x https://127.0.0.1:1", ""},
             {"http://127.0.0.1:1;script-src * ; script-src 'unsafe-inline'", ""},
         }) {
        SCOPED_TRACE(extra);
        // Additions go at the very end of the policy, which works only while connect-src is the
        // last directive. Foreign hosts, an empty port, a port with a letter, https and anything
        // carrying a semicolon are dropped, so no new directive can be started from here.
        EXPECT_EQ(assets::policy_connecting(extra), policy + added);
    }
}

TEST(Pages, OnlyTheMainPageGetsTheShellsOperations) {
    using klipso_desktop::permissions::allowed;
    // The address carries a route after the hash sign, which must not affect the answer.
    const std::string page = "klipso-app://localhost/index.html#/library";
    for (std::string op : {"listen", "start_dragging", "toggle_maximize", "minimize", "close", "window_state"}) {
        SCOPED_TRACE(op);
        EXPECT_TRUE(allowed("main", page, op));
        for (std::string label : {"login-bar", "login-site", "page-reader", "page-reader-view", "Main", ""})
            EXPECT_FALSE(allowed(label, page, op)) << label;
        // Near misses of the page's address: a host that merely begins with localhost, the origin
        // without a slash after it, and a blob address that contains the origin further in.
        for (std::string doc : {"data:text/html,x", "about:blank", "asset://localhost/%2Ftmp%2Fa.html",
                                "klipso-app://localhost.evil/index.html", "klipso-app://localhost", "https://example.com/",
                                "blob:klipso-app://localhost/1", ""})
            EXPECT_FALSE(allowed("main", doc, op)) << doc;
    }
    // Operations outside the list are refused even for the main page, and names are compared
    // exactly: a capital or a trailing space is enough to be refused.
    for (std::string op : {"save_dialog", "message_dialog", "app_update_check", "update_install", "menu_new",
                           "tray_new", "image_from_path", "path_resolve", "set_title", "LISTEN", "listen ", ""})
        EXPECT_FALSE(allowed("main", page, op)) << op;
}

TEST(Pages, DropsTurnFileAddressesIntoPathsAndKeepWebLinks) {
    // File addresses lose their scheme and are percent-decoded, with %E8%A7%86 read as the three
    // UTF-8 bytes of one character. Web links come back unchanged, query included, and the order
    // is kept.
    EXPECT_EQ(klipso_desktop::shell::drop_paths({"file:///tmp/a%20b.mp4", "https://example.com/v?id=1",
                                                 "file:///home/ann/%E8%A7%86%E9%A2%91.webm"}),
              (std::vector<std::string>{"/tmp/a b.mp4", "https://example.com/v?id=1", "/home/ann/视频.webm"}));
}

TEST(Pages, TheContextsFixedValues) {
    namespace context = klipso_desktop::context;
    // 32 by 32 pixels at four bytes each make 4096.
    EXPECT_EQ(context::icon().size(), 4096u);
    EXPECT_EQ(context::icon()[0 * 4 + 3], 0) << "a corner of the rounded icon is clear";
    // Alpha is the fourth byte of a pixel. Row 16, column 16 is pixel 528, so its alpha is at 528
    // * 4 + 3 = 2115, and the middle of the icon is opaque.
    EXPECT_EQ(context::icon()[(16 * 32 + 16) * 4 + 3], 255);
    EXPECT_EQ(context::IDENTIFIER, "app.klipso.desktop");
    EXPECT_EQ(context::MIN_WIDTH, 640);
    EXPECT_EQ(context::MIN_HEIGHT, 560);
}

}  // namespace
