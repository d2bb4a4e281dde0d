/*
 * Checks how a yt-dlp JSON document becomes a result: a single item, a list, a link to follow, a
 * channel tab or a failure. The table test sends each document through outcome, which flattens
 * whatever interpret returns or throws into one line. The other tests cover live streams, first by
 * marks in titles and extractor names, then by guesses that ask a loopback server.
 */
#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace y = engine::ytdlp;

namespace {

// What `interpret` made of a document, in one line for the table.
std::string outcome(const std::string& doc, std::string_view link, std::optional<std::uint32_t> item = {},
                    bool record_live = false) {
    try {
        auto r = y::interpret(json::Value::parse(doc), link, item, record_live);
        // The result is a variant with another inside: links and tabs are tried first, then what
        // is left must be Probed, holding a single item or a list. An alternative not handled here
        // makes std::get throw and fails the test.
        if (auto* f = std::get_if<y::FollowLink>(&r)) return "link " + f->url;
        if (auto* t = std::get_if<y::ChannelTab>(&r)) return "tab " + t->url + " " + t->title + " " + std::string(t->label);
        auto& p = std::get<y::Probed>(r);
        if (auto* s = std::get_if<y::Single>(&p)) return "single " + s->info.title.value_or("");
        auto& e = std::get<y::Entries>(p);
        // A dash stands for an absent optional, here and in the fields below, so an absent title
        // differs from an empty one.
        std::string out = "entries " + e.title.value_or("-");
        for (const auto& x : e.entries)
            out += " [" + std::to_string(x.n) + "|" + x.id + "|" + x.title + "|" + x.url + "|" +
                   (x.item ? std::to_string(*x.item) : "-") + "|" + x.thumb.value_or("-") + "]";
        return out;
    } catch (const errors::FailureError& e) {
        // Both texts are kept: the message for the user comes before the slash, the raw reason
        // after it.
        return "fail " + std::string(errors::code_str(e.failure.code)) + " " + e.failure.message + " / " + e.failure.raw;
    }
}

}  // namespace

TEST(YtdlpResults, InterpretTable) {
    // The expected messages and made-up titles are Chinese, and the language is a process-wide
    // setting.
    i18n::set_current(i18n::Lang::ZhCN);
    const std::string page = "https://site.test/list";
    struct Case {
        std::string doc;
        std::string link;
        std::optional<std::uint32_t> item;
        // With false, a document marked is_live fails as live; with true, the same status gives a
        // single item.
        bool record_live;
        // For a channel home this names the chosen tab: videos wins although shorts is listed
        // first, and its trailing slash is dropped. A channel without a name becomes "这个频道". The
        // same kind of tab links under /feed stay an ordinary list.
        std::string want;
    };
    // Null entries do not count, so a list of one item and three nulls gives that single item. In
    // the longer list, the first entry has an empty thumbnail and takes t2, the last one with a
    // url. The second has playlist_index 7, which becomes its number, its item and its title "第 7
    // 个". The third is empty, so it borrows the page's address and is told apart by item 3, its
    // position. The fourth has its own link and needs no item.
    const Case cases[] = {
        {R"({"title":"A","url":"https://cdn.test/a.mp4"})", page, {}, false, "single A"},
        {R"({"title":"A"})", page, {}, false,
         "fail no_media 这个网页里没有找到视频或音频 / no formats (https://site.test/list)"},
        {R"({"_type":"playlist","entries":[{"title":"One","formats":[{}]},null,null,null]})", page, {}, false,
         "single One"},
        {R"({"_type":"playlist","entries":[null]})", page, {}, false,
         "fail no_media 这个列表里没有视频 / playlist has no entries"},
        {R"({"_type":"playlist","entries":[]})", page, 3, false,
         "fail no_media 这个网页里没有找到视频或音频 / playlist has no entries"},
        {R"({"_type":"playlist","entries":[{"_type":"url","url":"https://x.test/v/1"}]})", page, {}, false,
         "link https://x.test/v/1"},
        // Entries with and without their own links.
        {R"({"_type":"playlist","title":"L","entries":[
            {"id":"a","title":"First","url":"https://x.test/1","_type":"url","thumbnail":"",
             "thumbnails":[{"url":"t1"},{"url":"t2"},{"x":1}]},
            {"title":"","webpage_url":"https://x.test/2","playlist_index":7},
            {},
            {"_type":"url","url":"https://x.test/4"}]})",
         page, {}, false,
         "entries L [1|a|First|https://x.test/1|-|t2] [7|7|第 7 个|https://x.test/2|7|-] "
         "[3|3|第 3 个|https://site.test/list|3|-] [4|4|第 4 个|https://x.test/4|-|-]"},
        // Channel homes.
        {R"({"_type":"playlist","channel":"Chan","webpage_url":"https://www.youtube.com/@chan","entries":[
            {"_type":"url","url":"https://www.youtube.com/@chan/shorts"},
            {"_type":"url","url":"https://www.youtube.com/@chan/videos/"}]})",
         page, {}, false, "tab https://www.youtube.com/@chan/videos Chan 视频"},
        {R"({"_type":"playlist","uploader":null,"entries":[{"_type":"url","url":"https://www.youtube.com/channel/UC1/streams"},
            {"_type":"playlist","title":"x"}]})",
         "https://www.youtube.com/channel/UC1", {}, false, "tab https://www.youtube.com/channel/UC1/streams 这个频道 直播"},
        {R"({"_type":"playlist","entries":[{"_type":"url","url":"https://www.youtube.com/x/videos","title":"a"},
            {"_type":"url","url":"https://www.youtube.com/x/shorts","title":"b"}]})",
         "https://www.youtube.com/feed", {}, false,
         "entries - [1|1|a|https://www.youtube.com/x/videos|-|-] [2|2|b|https://www.youtube.com/x/shorts|-|-]"},
        // Live streams.
        {R"({"live_status":"is_upcoming","release_timestamp":1.5e9,"url":"u"})", page, {}, false,
         "fail live_upcoming 直播还没开始 / live_status=is_upcoming"},
        {R"({"live_status":"is_live","url":"u"})", page, {}, false, "fail live 这是正在进行的直播 / live_status=is_live"},
        {R"({"live_status":"is_live","url":"u","title":"L"})", page, {}, true, "single L"},
    };
    // The document is printed on a mismatch, since the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.doc, c.link, c.item, c.record_live), c.want) << c.doc;

    try {
        (void)y::single(json::Value::parse(R"({"live_status":"is_upcoming","release_timestamp":1900000000})"), page, false);
        // Reached only if single returned instead of throwing.
        FAIL();
    } catch (const errors::FailureError& e) {
        // The document gives seconds and the failure holds milliseconds: 1900000000 becomes
        // 1900000000000.
        EXPECT_EQ(e.failure.starts_at, 1900000000000);
    }
}

TEST(YtdlpResults, LiveMarks) {
    // Only a date with hours and minutes at the very end is removed. At the start of a title, or
    // followed by seconds, it stays.
    EXPECT_EQ(y::strip_live_date("Live show 2024-05-06 20:30"), "Live show");
    EXPECT_EQ(y::strip_live_date("2024-05-06 20:30 recap"), "2024-05-06 20:30 recap");
    EXPECT_EQ(y::strip_live_date("Show 2024-05-06 20:30:15"), "Show 2024-05-06 20:30:15");
    auto v = json::Value::parse(R"({"title":"Show 2024-05-06 20:30","duration":5})");
    y::mark_live(v);
    // Marking also removes the duration, besides setting both live fields and cleaning the title.
    EXPECT_EQ(v, json::Value::parse(R"({"title":"Show","is_live":true,"live_status":"is_live"})"));
    EXPECT_TRUE(y::live_extractor(json::Value::parse(R"({"extractor_key":"TwitchLive"})")));
    EXPECT_TRUE(y::live_extractor(json::Value::parse(R"({"extractor":"bilibili:live"})")));
    // "delivery" contains the letters "live", so a plain substring search would wrongly match
    // here.
    EXPECT_FALSE(y::live_extractor(json::Value::parse(R"({"extractor":"delivery"})")));
}

TEST(YtdlpResultsE2E, LiveGuessesOverHttp) {
    testing_support::TempDir dir;
    testing_support::TestServer server(dir.path());
    http::Client client;
    // Builds the smallest HLS item: an address and a protocol, with no duration.
    auto hls = [&](const std::string& path) {
        return json::Value{{"url", server.url(path)}, {"protocol", "m3u8_native"}};
    };
    auto f = y::live_guess(client, hls("/live/a.m3u8"));
    // Fatal, because the failure is dereferenced next.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, errors::ErrorCode::Live);
    // The same kind of item, but the playlist served here is a finished one, so there is no guess.
    EXPECT_FALSE(y::live_guess(client, hls("/ended/a.m3u8")));
    EXPECT_FALSE(y::live_guess(client, hls("/status/500/a.m3u8")));  // errors pass
    auto with_length = hls("/live/a.m3u8");
    // Same address as the first guess, so the known length alone settles that it is no live
    // stream.
    with_length["duration"] = 10;
    EXPECT_FALSE(y::live_guess(client, with_length));

    // Radio is not HLS: a direct audio address without video, whose response headers mark it as a
    // stream.
    json::Value radio{{"url", server.url("/head/icy/r?t=audio/mpeg")}, {"protocol", "http"}, {"direct", true},
                      {"vcodec", "none"}};
    f = y::live_guess(client, radio);
    ASSERT_TRUE(f);
    // The reason tells a radio station apart, and the raw text names the header evidence.
    EXPECT_EQ(f->reason, "radio");
    EXPECT_NE(f->raw.find("icy=true"), std::string::npos);
    radio["url"] = "file:///dev/zero";  // never fetched
    EXPECT_FALSE(y::live_guess(client, radio));
}
