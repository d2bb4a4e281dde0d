/*
 * Checks how pasted text and links are understood before anything is downloaded: picking links out
 * of text, reducing a link to its canonical form, and classifying it by site, extension and
 * engine. Most tests are tables of inputs and expected results for pure functions, so a new rule
 * usually means a new row. One test bounds the cost of picking links from a huge paste, and the
 * last follows short links over HTTP through a loopback server acting as proxy.
 */
#include <gtest/gtest.h>
#include <time.h>

#include "core/net/http.hpp"
#include "core/sites/detect.hpp"
#include "support/test_support.hpp"

TEST(DetectLinks, Classification) {
    struct Case {
        std::string link;
        std::optional<std::string> label;  // none: not a link
        std::string host;
        std::optional<std::string> ext;
        std::optional<std::string> site;
        model::Engine engine;
        detect::LinkKind kind;
    };
    using E = model::Engine;
    using K = detect::LinkKind;
    const Case cases[] = {
        {" HTTPS://WWW.YouTube.com/watch?v=abc ", "YouTube 视频", "youtube.com", {}, "youtube", E::YtDlp, K::Page},
        {"https://m.bilibili.com/video/BV1", "哔哩哔哩 视频", "m.bilibili.com", {}, "bilibili", E::YtDlp, K::Page},
        {"https://notyoutube.com/a.mp4", "MP4 文件", "notyoutube.com", "mp4", {}, E::Aria2, K::File},
        {"https://vimeo.com/1", "Vimeo 视频", "vimeo.com", {}, {}, E::YtDlp, K::Page},
        {"https://www.douyin.com/video/1", "抖音 视频", "douyin.com", {}, "tiktok", E::YtDlp, K::Page},
        {"https://cdn.test/live/Index.M3U8?token=1", "在线视频", "cdn.test", "m3u8", {}, E::M3u8, K::Hls},
        {"https://www.youtube.com/x/index.m3u8", "YouTube 视频", "youtube.com", {}, "youtube", E::YtDlp, K::Page},
        {"ftp://files.test/clip.MP4", "MP4 文件", "files.test", "mp4", {}, E::Aria2, K::File},
        {"https://files.test/a.b/c", "网页", "files.test", {}, {}, E::YtDlp, K::Page},
        {"https://files.test/song.flac", "FLAC 文件", "files.test", "flac", {}, E::Aria2, K::File},
        {"https://www.www.site.test/page.html", "网页", "site.test", {}, {}, E::YtDlp, K::Page},
        {"mailto:a@b.test", {}, "", {}, {}, E::YtDlp, K::Page},
        {"file:///tmp/a.mp4", {}, "", {}, {}, E::YtDlp, K::Page},
        {"not a link", {}, "", {}, {}, E::YtDlp, K::Page},
    };
    for (const auto& c : cases) {
        auto d = detect::detect(c.link);
        // Rows without a label expect no result at all. Their remaining columns are fillers and
        // are skipped by the next line.
        ASSERT_EQ(d.has_value(), c.label.has_value()) << c.link;
        if (!d) continue;
        EXPECT_EQ(d->label, *c.label) << c.link;
        EXPECT_EQ(d->host, c.host) << c.link;
        EXPECT_EQ(d->ext, c.ext) << c.link;
        // Converted to an optional of std::string so that both sides of the comparison have the
        // same type.
        EXPECT_EQ(d->site ? std::optional<std::string>(std::string(*d->site)) : std::nullopt, c.site) << c.link;
        EXPECT_EQ(d->engine, c.engine) << c.link;
        EXPECT_EQ(d->kind, c.kind) << c.link;
    }
    EXPECT_EQ(detect::media_kind_of_ext("MP4"), "video");
    EXPECT_EQ(detect::media_kind_of_ext("srt"), "subtitle");
    EXPECT_EQ(detect::media_kind_of_ext(""), "other");
}

namespace {
const std::string G = "https://www.google.com/url?q=";
}

TEST(DetectLinks, CanonicalForms) {
    struct Case {
        std::string in, out;
    };
    // The same address twice, plain and percent-encoded, as redirect pages carry it in a
    // parameter.
    const std::string target = "https://example.com/v?id=1";
    const std::string enc = "https%3A%2F%2Fexample.com%2Fv%3Fid%3D1";
    // Redirect wrappers give way to the decoded target, but only when it is a link. Dropbox share
    // links get dl=1, replacing dl=0 in place or added when missing, while /home is left alone. A
    // Wikimedia File: page turns into a direct file path for a JPG and not for a PDF. Even text
    // that is no link comes back trimmed.
    const Case cases[] = {
        {"  not a link  ", "not a link"},
        {G + enc, target},
        {"https://www.google.co.uk/url?sa=t&url=" + enc, target},
        {G + "cats+and+dogs", G + "cats+and+dogs"},  // a search term stays
        {"https://l.facebook.com/l.php?u=" + enc + "&h=x", target},
        {"https://out.reddit.com/t3?url=" + enc, target},
        {"https://steamcommunity.com/linkfilter/?u=" + enc, target},
        {"https://t.umblr.com/redirect?z=" + enc, target},
        {"https://www.youtube.com/redirect?q=" + enc, target},
        {"https://l.instagram.com/?u=" + enc, target},
        {"https://www.bilibili.com/zh-Hans/video/BV1xx/?p=2", "https://www.bilibili.com/video/BV1xx/?p=2"},
        {"https://www.bilibili.com/video/BV1xx/", "https://www.bilibili.com/video/BV1xx/"},
        {"https://www.dropbox.com/s/abc/a.mp4?dl=0&x=1", "https://www.dropbox.com/s/abc/a.mp4?dl=1&x=1"},
        {" https://www.dropbox.com/scl/fi/abc/a.mp4?rlkey=k&dl=1 ", "https://www.dropbox.com/scl/fi/abc/a.mp4?rlkey=k&dl=1"},
        {"https://www.dropbox.com/s/abc/a.mp4", "https://www.dropbox.com/s/abc/a.mp4?dl=1"},
        {"https://www.dropbox.com/home", "https://www.dropbox.com/home"},
        {"https://www.rednote.com/explore/64b7c0a1?xsec=1", "https://www.xiaohongshu.com/explore/64b7c0a1?xsec=1"},
        {"https://commons.m.wikimedia.org/wiki/File:Sunset%20sky.JPG",
         "https://commons.wikimedia.org/wiki/Special:FilePath/Sunset%20sky.JPG"},
        {"https://commons.wikimedia.org/wiki/File:Paper.pdf", "https://commons.wikimedia.org/wiki/File:Paper.pdf"},
        // The download engine's own fragment on a feed's enclosure is no part of the link.
        {"https://cdn.test/ep1.mp3#__youtubedl_smuggle=%7B%22force_videoid%22%3A+%22yt%3Aabc%22%7D",
         "https://cdn.test/ep1.mp3"},
        {"https://cdn.test/a.mp4#t=3&__youtubedl_smuggle=%7B%7D", "https://cdn.test/a.mp4#t=3"},
        {"https://cdn.test/a.mp4#t=3", "https://cdn.test/a.mp4#t=3"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect::canonical(c.in), c.out) << c.in;
}

TEST(DetectLinks, FourthWrapperStays) {
    // Each layer wraps the previous one; the innermost target is example.com.
    std::string link = "https://example.com/end";
    // Everything except letters and digits is escaped, including the percent signs of earlier
    // layers: ":" becomes %3A and, one layer further, %253A. Each unwrapping must therefore decode
    // exactly once.
    auto wrap = [](const std::string& inner) {
        std::string out;
        for (unsigned char c : inner) {
            if (std::isalnum(c)) out += static_cast<char>(c);
            else {
                char buf[4];
                // Four bytes hold the percent sign, two hex digits and the closing zero.
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return "https://out.reddit.com/x?url=" + out;
    };
    for (int i = 0; i < 3; ++i) link = wrap(link);
    EXPECT_EQ(detect::canonical(link), "https://example.com/end");
    // The link still has its three layers, so this makes four. Unwrapping stops after three and
    // leaves the innermost wrapper in place.
    link = wrap(link);
    EXPECT_EQ(detect::canonical(link), wrap("https://example.com/end"));
}

TEST(DetectLinks, ShortSourceAndTargets) {
    EXPECT_EQ(detect::short_src(std::string(100, 'a')), std::string(64, 'a'));
    EXPECT_EQ(detect::short_src("https://www.youtube.com/watch?v=abc&t=1"), "youtube.com/watch?v=abc&t=1");
    EXPECT_EQ(detect::short_src("https://www.site.test/a/b?x=1"), "site.test/a/b");

    // Of the query only xsec_token survives here; exSource is dropped.
    EXPECT_EQ(detect::xhs_target("https://www.xiaohongshu.com/discovery/item/abc?exSource=x&xsec_token=t"),
              "https://www.xiaohongshu.com/discovery/item/abc?xsec_token=t");
    // A login page hides the note in redirectPath. It is decoded and moved to the https
    // xiaohongshu.com host, and since exSource was its whole query, the question mark goes too.
    EXPECT_EQ(detect::xhs_target("http://www.rednote.com/login?redirectPath=%2Fexplore%2Fabc%3FexSource%3Dq"),
              "https://www.xiaohongshu.com/explore/abc");
    EXPECT_EQ(detect::xhs_target("https://www.xiaohongshu.com/user/profile/abc"), std::nullopt);
    EXPECT_EQ(detect::xhs_target("https://evil.test/explore/abc"), std::nullopt);

    // The address stands in HTML, so entities have to be decoded: &amp; gives "&" and &#x3d; gives
    // "=".
    EXPECT_EQ(detect::lnkd_target("<p><a class=\"btn\" data-tracking=\"external_url_click\" "
                                  "href=\"https://example.com/a?x=1&amp;y&#x3d;2\">go</a>"),
              "https://example.com/a?x=1&y=2");  // the href after the marker is still inside the tag
    EXPECT_EQ(detect::lnkd_target("<a href=\"https://example.com/a?x=1&amp;y&#x3d;2\" data-tracking-control-name="
                                  "\"external_url_click\">go</a>"),
              "https://example.com/a?x=1&y=2");
    // The marker alone is not enough; an href that is no web address is refused.
    EXPECT_EQ(detect::lnkd_target("<a href=\"javascript:alert(1)\" x=\"external_url_click\">"), std::nullopt);
}

TEST(DetectLinks, PickedFromText) {
    struct Case {
        std::string text;
        std::vector<std::string> links;
    };
    // A link ends at Chinese text or punctuation. A closing bracket is kept only if it has a
    // partner inside the link, so Film_(1999)) loses one bracket and x). loses both characters.
    // Repeats are listed once, in order of first appearance, and the dotless host "intranet" is
    // not picked.
    const Case cases[] = {
        {"  https://a.test/x \n", {"https://a.test/x"}},
        {"看这个 https://a.test/v/1这是中文", {"https://a.test/v/1"}},
        {"https://a.test/v/1，好看", {"https://a.test/v/1"}},
        {"https://a.test/v/1」", {"https://a.test/v/1"}},
        {"one https://a.test/1 two https://b.test/2 again https://a.test/1", {"https://a.test/1", "https://b.test/2"}},
        {"(see https://en.wiki.test/Film_(1999))", {"https://en.wiki.test/Film_(1999)"}},
        {"see https://a.test/x).", {"https://a.test/x"}},
        {"http://intranet/x and HTTPS://A.test/Y", {"HTTPS://A.test/Y"}},
        {"https://a.test/long…", {"https://a.test/long"}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect::pick_links(c.text), c.links) << c.text;
}

// A long paste costs its length, not its length times its links: 100,000 distinct links, with
// only plain "http://" in them, once took a minute. The bound leaves a loaded machine a wide margin.
// Measured against a hundredth of the text in the same run: one pass grows a hundredfold, a
// pass per link ten-thousandfold, whatever the machine's speed (sanitizers included). Both are
// timed in the thread's own CPU time: on a machine busy with other work the wall clock also
// counts the time the thread waited for a core, which has failed the bound.
TEST(DetectLinks, ManyLinksArePickedInOnePass) {
    // The number makes every host different, so dropping duplicates cannot shrink the work.
    auto text_of = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "word http://host" + std::to_string(i) + ".test/p ";
        return text;
    };
    auto cpu_now = [] {
        timespec at{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
    };
    // The result replaces the previous one in links, so the size checks below look at the latest
    // run.
    auto timed = [&](const std::string& text, std::vector<std::string>& links) {
        auto t0 = cpu_now();
        links = detect::pick_links(text);
        return cpu_now() - t0;
    };
    const auto small_text = text_of(1'000), text = text_of(100'000);
    std::vector<std::string> links;
    (void)timed(small_text, links);  // warm-up: first use of the patterns
    const auto baseline = timed(small_text, links);
    ASSERT_EQ(links.size(), 1'000u);
    const auto took = timed(text, links);
    ASSERT_EQ(links.size(), 100'000u);
    EXPECT_EQ(links.back(), "http://host99999.test/p");
    // With a baseline of 1 ms, linear work takes about 100 ms and the bound is 1.5 s, while a pass
    // per link would need about 10 s. The fixed half second covers a baseline too small to measure
    // well.
    EXPECT_LT(took, baseline * 1000 + std::chrono::milliseconds(500));
}

// The shared client sends requests for the short-link hosts to the loopback server as its proxy.
TEST(DetectLinksE2E, ShortLinksOverHttp) {
    testing_support::TempDir dir;
    testing_support::TestServer server(dir.path());
    // The proxy address is the server's root without its trailing slash. The links below use plain
    // http, which a client sends to a proxy as ordinary requests that the server can answer
    // itself.
    http::Client client(http::Options{.proxy = server.url("/").substr(0, server.url("/").size() - 1)});
    EXPECT_EQ(detect::unwrap_remote(client, "http://lnkd.in/page"), "https://example.com/a?x=1&y=2");
    EXPECT_EQ(detect::unwrap_remote(client, "http://lnkd.in/away"), "http://www.xiaohongshu.com/explore/abc");
    EXPECT_EQ(detect::unwrap_remote(client, "http://xhslink.com/a/b"), "https://www.xiaohongshu.com/discovery/item/abc?k=1");
    // A host that is not a known shortener must be turned away without any request, or every
    // pasted link would cost a round trip.
    auto before = server.requests().size();
    EXPECT_EQ(detect::unwrap_remote(client, "http://example.test/a"), std::nullopt);
    EXPECT_EQ(server.requests().size(), before);
}
