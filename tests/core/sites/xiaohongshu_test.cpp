/*
 * Follows a note from its link to a gallery: the id is taken from the link, the page is fetched,
 * the state object is cut out of the page's script, the note is looked up in that state, and its
 * pictures are turned into gallery items. The first tests check these steps on small inputs. The
 * last one runs them in order against a local test server, then checks which cookies are sent and
 * what a time-out reports.
 */
#include <gtest/gtest.h>

#include "core/net/http.hpp"
#include "core/sites/xiaohongshu.hpp"
#include "support/test_support.hpp"

namespace {
// A note id here is 24 hexadecimal digits. The link test drops the first digit to get 23, which
// must be refused.
const std::string NOTE_ID = "64b7c0a1000000001203d2ff";
}

TEST(XiaohongshuLinks, NoteIdsAndShortLinks) {
    struct Case {
        std::string link;
        std::optional<std::string> id;
    };
    // This user id has the same form as a note id. A profile link that holds it alone must still
    // give no note; the id after it is the one that counts.
    const std::string user = "5f1e2d3c4b5a69788796a5b4";
    const Case cases[] = {
        {"https://www.xiaohongshu.com/explore/" + NOTE_ID + "?xsec_token=abc", NOTE_ID},
        {"https://www.rednote.com/explore/" + NOTE_ID, NOTE_ID},
        {"https://www.xiaohongshu.com/discovery/item/" + NOTE_ID, NOTE_ID},
        {"https://www.xiaohongshu.com/user/profile/" + user + "/" + NOTE_ID, NOTE_ID},
        {"https://www.xiaohongshu.com/user/profile/" + user, std::nullopt},
        {"https://www.xiaohongshu.com/explore/" + NOTE_ID.substr(1), std::nullopt},
        {"https://www.example.com/explore/" + NOTE_ID, std::nullopt},
        {"https://www.xiaohongshu.com/other/" + NOTE_ID, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xiaohongshu::note_id(c.link), c.id) << c.link;
    EXPECT_TRUE(xiaohongshu::is_short("http://xhslink.com/a/b"));
    EXPECT_TRUE(xiaohongshu::is_short("http://m.xhslink.com/a/b"));
    // The name ends in the short-link domain but without a dot before it, so a bare suffix
    // comparison would wrongly accept it.
    EXPECT_FALSE(xiaohongshu::is_short("http://notxhslink.com/a/b"));
    EXPECT_EQ(xiaohongshu::host_of("https://WWW.Xiaohongshu.com/x"), "www.xiaohongshu.com");
    EXPECT_EQ(xiaohongshu::host_of("nonsense"), "");

    login::Auth auth;
    EXPECT_FALSE(xiaohongshu::signed_in(auth.jar()));
    // A jar is built from the cookies present when jar() is called, so the cookie is set first and
    // a new jar asked for.
    auth.cookies = {login::Cookie{"a1", "x", ".rednote.com"}};
    EXPECT_TRUE(xiaohongshu::signed_in(auth.jar()));
}

TEST(XiaohongshuState, PageStateAndNote) {
    // The page assigns a JavaScript object, where `undefined` is allowed but JSON has no such
    // word. The first script element only mentions the variable and holds no state.
    auto state = xiaohongshu::initial_state(
        R"(<script>if (window.__INITIAL_STATE__ == undefined) {}</script>)"
        R"(<script>window.__INITIAL_STATE__ =  {"a":undefined,"b":[undefined],"s":"undefined \" undefined",)"
        R"("c":xundefined_ok};;</script>)");
    EXPECT_FALSE(state);  // "xundefined_ok" stays and is no JSON
    // Bare `undefined` becomes null, in objects and in arrays alike. Inside a string it stays, and
    // the escaped quote must not be taken for the end of that string.
    state = xiaohongshu::initial_state(
        R"(<script>window.__INITIAL_STATE__={"a":undefined,"b":[undefined],"s":"undefined \" undefined"};</script>)");
    ASSERT_TRUE(state);
    EXPECT_EQ(json::dump(*state), R"({"a":null,"b":[null],"s":"undefined \" undefined"})");
    // The assignment is not taken without a script element around it.
    EXPECT_FALSE(xiaohongshu::initial_state("window.__INITIAL_STATE__ = {}"));
    EXPECT_FALSE(xiaohongshu::initial_state("<p>no state</p>"));

    // The map keys k1 and k2 are not note ids, so the note has to be found by the noteId inside
    // it. "bare" has a matching id but no imageList and is therefore not returned.
    auto with_map = json::parse(R"({"note":{"noteDetailMap":{
        "k1":{"note":{"noteId":"other","imageList":[]}},
        "k2":{"note":{"noteId":")" + NOTE_ID + R"(","imageList":[1]}},
        "bare":{"note":{"noteId":"bare"}}}}})");
    auto note = xiaohongshu::note_in_state(with_map, NOTE_ID);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["imageList"], json::parse("[1]"));
    EXPECT_FALSE(xiaohongshu::note_in_state(with_map, "bare"));
    EXPECT_FALSE(xiaohongshu::note_in_state(with_map, ""));
    EXPECT_FALSE(xiaohongshu::note_in_state(json::parse(R"({"note":{}})"), NOTE_ID));
}

TEST(XiaohongshuGallery, PicturesTitlesAndAddresses) {
    // The twelve-digit part and the one after it are dropped, and so is everything from "!" on,
    // which leaves spectrum/key on the other host. An address comes back unchanged when the digits
    // are too few, the key is empty or the host is another.
    EXPECT_EQ(xiaohongshu::original("https://sns-webpic-qc.xhscdn.com/202405061234/abc/spectrum/key!nd_dft_wlteh_webp_3"),
              "https://ci.xhscdn.com/spectrum/key");
    EXPECT_EQ(xiaohongshu::original("https://sns-webpic-qc.xhscdn.com/2024050/abc/key"),
              "https://sns-webpic-qc.xhscdn.com/2024050/abc/key");
    EXPECT_EQ(xiaohongshu::original("https://sns-webpic-qc.xhscdn.com/202405061234/abc/!x"),
              "https://sns-webpic-qc.xhscdn.com/202405061234/abc/!x");
    EXPECT_EQ(xiaohongshu::original("https://img.example.com/202405061234/abc/key"),
              "https://img.example.com/202405061234/abc/key");

    // A video note gives no gallery even with a picture listed, and neither does a note whose
    // pictures all lack an address.
    EXPECT_FALSE(xiaohongshu::to_gallery(json::parse(R"({"type":"video","imageList":[{"url":"https://a/b"}]})"), "p"));
    EXPECT_FALSE(xiaohongshu::to_gallery(json::parse(R"({"imageList":[{"url":""},{}]})"), "p"));

    const std::string line(100, 'x');
    // With no title given, the first line of the description serves, cut from 100 characters to
    // 60. The empty "nickname" gives way to "nickName". In the first picture h264 offers an rtmp
    // address, and the h265 one is not used in its place. In the third h264 is empty and the h265
    // entries are tried in turn until a backup address turns up.
    auto note = json::parse(R"({"desc":")" + line + R"(\r\nsecond","user":{"nickname":"","nickName":"N"},"imageList":[
        {"url":"https://img.example.com/a.jpg","livePhoto":true,"stream":{"h264":[{"masterUrl":"rtmp://x"}],
         "h265":[{"masterUrl":"https://v/h265.mp4"}]}},
        {"url":"https://img.example.com/b.jpg","livePhoto":"true","stream":{"h264":[{"masterUrl":"https://v/b.mp4"}]}},
        {"url":"https://img.example.com/c.jpg","livePhoto":true,"stream":{"h264":[],"h265":[{"backupUrls":[]},
         {"masterUrl":"","backupUrls":["https://v/c.mp4"]}]}}]})");
    auto g = xiaohongshu::to_gallery(note, "https://www.xiaohongshu.com/explore/x");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->title, std::string(60, 'x'));
    EXPECT_EQ(g->author, "N");
    EXPECT_EQ(g->site, "小红书");
    EXPECT_EQ(g->referer, "https://www.xiaohongshu.com/");
    ASSERT_EQ(g->items.size(), 3u);
    EXPECT_EQ(g->items[0], (engine::gallery::Item{"https://img.example.com/a.jpg", std::nullopt, std::nullopt}));
    EXPECT_FALSE(g->items[1].live);  // "livePhoto" must be the JSON value true
    EXPECT_EQ(g->items[2].live, "https://v/c.mp4");
}

TEST(XiaohongshuE2E, NotePageBecomesAGallery) {
    testing_support::TempDir root;
    testing_support::TestServer server(root.path());
    http::Client client;
    login::Auth auth;
    auth.cookies = {login::Cookie{"web_session", "s", ".xiaohongshu.com"}};
    auto jar = auth.jar();
    const std::string link = "https://www.xiaohongshu.com/explore/" + NOTE_ID + "?xsec_token=t%20k";
    auto page = xiaohongshu::fetch_page(link, server.url(""), &jar, client);
    // The origin is replaced but path and query stay as they were; "%20" must be neither decoded
    // nor encoded twice.
    EXPECT_EQ(page.url, server.url("/explore/" + NOTE_ID + "?xsec_token=t%20k"));

    auto state = xiaohongshu::initial_state(page.text);
    ASSERT_TRUE(state);
    auto note = xiaohongshu::note_in_state(*state, NOTE_ID);
    ASSERT_TRUE(note);
    auto gallery = xiaohongshu::to_gallery(*note, link);
    ASSERT_TRUE(gallery);
    EXPECT_EQ(gallery->title, "First line of the note");
    EXPECT_EQ(gallery->author, "Alice");
    EXPECT_EQ(gallery->page, link);
    ASSERT_EQ(gallery->items.size(), 2u);
    EXPECT_EQ(gallery->items[0].url, "https://ci.xhscdn.com/spectrum/1040g0k0key1");
    // The alternative address is the same picture key with a query that asks for JPEG.
    EXPECT_EQ(gallery->items[0].alt, "https://ci.xhscdn.com/spectrum/1040g0k0key1?imageView2/2/format/jpg/q/95");
    EXPECT_FALSE(gallery->items[0].live);
    EXPECT_EQ(gallery->items[1].url, "https://ci.xhscdn.com/key2");
    EXPECT_EQ(gallery->items[1].live, "https://sns-video-bd.xhscdn.com/live2.mp4");

    // The stand-in origin gets the page headers but never the site's cookies.
    auto requests = server.requests();
    // back() on an empty list would be undefined behaviour, hence the ASSERT.
    ASSERT_FALSE(requests.empty());
    auto headers = json::parse(requests.back())["headers"];
    EXPECT_EQ(headers.value("Referer", ""), "https://www.xiaohongshu.com/");
    EXPECT_EQ(headers.value("Accept-Language", ""), "zh-CN,zh;q=0.9");
    EXPECT_FALSE(headers.contains("Cookie"));

    // Asked directly, the page request carries the cookies that belong to its host.
    login::Auth local;
    // One cookie belongs to the test server's address and one to another domain. With no
    // replacement origin given, just the first may be sent.
    local.cookies = {login::Cookie{"web_session", "s", "127.0.0.1"}, login::Cookie{"other", "o", ".example.com"}};
    auto local_jar = local.jar();
    (void)xiaohongshu::fetch_page(server.url("/explore/" + NOTE_ID), std::nullopt, &local_jar, client);
    EXPECT_EQ(json::parse(server.requests().back())["headers"].value("Cookie", ""), "web_session=s");

    // No answer within the limit: a network failure that says so.
    try {
        (void)xiaohongshu::fetch_page("https://www.xiaohongshu.com/slow/3000/x", server.url(""), nullptr, client, {},
                                      std::chrono::milliseconds(300));
        // Reaching this line means that the fetch returned although its limit of 300 ms should
        // have run out first.
        FAIL() << "expected a time-out";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Network);
        EXPECT_EQ(e.failure.raw, "xiaohongshu page: timeout");
    }
}
