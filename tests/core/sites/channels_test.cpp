/*
 * Checks how a WeChat Channels share link becomes a downloadable video, first piece by piece and
 * then as a whole. The parser tests feed hand-written JSON through the two steps the resolver
 * chains: a Yuanbao answer gives a token and an export id, and a feed answer gives a Video. The
 * fixture tests then run channels::resolve against a loopback server that plays both services, and
 * read that server's request log to see what was sent and when. The last one runs two resolutions
 * at once and depends on real time passing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/sites/channels.hpp"
#include "core/sites/login.hpp"
#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::failure_of;

// Kept as the untranslated source text. Comparisons pass it through i18n::text, so the expected
// message follows the same lookup as the real one.
const std::string CHANGED = "元宝的解析方式变了，暂时下不了微信视频号";

}  // namespace

TEST(ChannelsParse, YuanbaoAnswer) {
    // The code "0" counts as success although it is a string. Query values are form-decoded, so
    // a%2Bb+c becomes "a+b c": %2B is a plus and the bare + a space. Of the two eid parameters the
    // first wins, and an empty author is treated as absent.
    auto ok = channels::parse_result(json::parse(R"({"code":"0","data":{
        "playable_url":"https://channels.weixin.qq.com/finder-preview/pages/feed?token=a%2Bb+c&eid=E1&eid=E2",
        "desc":"d","author":"","cover_url":"https://c/x.jpg"}})"));
    EXPECT_EQ(ok.token, "a+b c");
    EXPECT_EQ(ok.export_id, "E1");
    EXPECT_EQ(ok.desc, "d");
    EXPECT_FALSE(ok.author);
    EXPECT_EQ(ok.cover, "https://c/x.jpg");
    // An answer with no code at all is accepted too, and wx_export_id fills in when the address
    // carries no eid.
    auto fallback = channels::parse_result(json::parse(
        R"({"data":{"playable_url":"https://h/p?token=t","wx_export_id":"W"}})"));
    EXPECT_EQ(fallback.export_id, "W");

    struct Case {
        const char* answer;
        const char* message;  // nullptr: the "changed" message
        const char* raw;
    };
    // The server's msg reaches the user only if there is one: code 500 with "busy" fills the
    // reason, while code 7 without msg falls back to the general text and leaves raw ending in a
    // colon and a space. In the fifth answer the first token is empty, and the later token=late
    // does not rescue it.
    const Case cases[] = {
        {R"({"code":500,"msg":"busy"})", "元宝说：{reason}", "yuanbao get_parse_result code 500: busy"},
        {R"({"code":7})", nullptr, "yuanbao get_parse_result code 7: "},
        {R"({"code":0,"data":{}})", nullptr, R"(yuanbao get_parse_result: no playable_url: {"code":0,"data":{}})"},
        {R"({"data":{"playable_url":"not a url"}})", nullptr, "yuanbao playable_url: not a url"},
        {R"({"data":{"playable_url":"https://h/p?token=&token=late&eid=e"}})", nullptr,
         "yuanbao playable_url has no token"},
        {R"({"data":{"playable_url":"https://h/p?token=t"}})", nullptr, "yuanbao playable_url has no eid"},
    };
    for (const auto& c : cases) {
        // failure_of hands back the error thrown by the call, so code, message, raw and site can
        // be compared one by one.
        auto f = failure_of([&] { (void)channels::parse_result(json::parse(c.answer)); });
        EXPECT_EQ(f.code, errors::ErrorCode::Unavailable) << c.answer;
        auto want = c.message ? i18n::fill(c.message, {{"reason", "busy"}}) : i18n::text(CHANGED);
        EXPECT_EQ(f.message, want) << c.answer;
        EXPECT_EQ(f.raw, c.raw) << c.answer;
        // No site is attached to these errors, unlike the sign-in refusal from bad_status, which
        // names one.
        EXPECT_FALSE(f.site) << c.answer;
    }
}

TEST(ChannelsParse, ObjectShape) {
    // Spec "c" is the expected pick: it ties with "b" on levelOrder 2 and beats it on height, 1080
    // to 720. The description starts with blank lines and the urlToken has blanks and a stray "?"
    // around it, to show that both are cleaned up.
    auto answer = json::parse(R"({"data":{"object":{"objectDesc":{"description":" \n\r\n  Line one \nline two",
        "media":[{"url":"https://finder.video.qq.com/f?encfilekey=k","urlToken":" ?&tok=1 ","videoPlayLen":"30",
          "width":640,"height":0,"coverUrl":"https://c/own.jpg",
          "spec":[{"fileFormat":"a","height":720},{"fileFormat":"b","levelOrder":2,"height":720},
                  {"fileFormat":"c","levelOrder":2,"height":1080},{"fileFormat":"","levelOrder":1}]}]},
        "nickname":"Plain Nick"},"feedInfo":{}}})");
    // The description and author from Yuanbao are passed in but must lose, because the feed has
    // its own values for both.
    auto v = channels::parse_feed(answer, std::string("yuanbao desc"), std::string("Y"), std::nullopt);
    // The address already has a "?", so the cleaned token is joined with "&", and the chosen
    // fileFormat is added last as X-snsvideoflag.
    EXPECT_EQ(v.url, "https://finder.video.qq.com/f?encfilekey=k&tok=1&X-snsvideoflag=c");
    EXPECT_EQ(v.spec, "c");
    EXPECT_EQ(v.title, "Line one");
    EXPECT_EQ(v.author, "Plain Nick");
    EXPECT_EQ(v.cover, "https://c/own.jpg");
    // A play length given as the string "30" is read as a number.
    EXPECT_EQ(v.duration, 30.0);
    EXPECT_EQ(v.width, 640u);  // the entry has none of its own
    // The media's own height is 0, so the height of the chosen spec entry is used.
    EXPECT_EQ(v.height, 1080u);

    // A token already in the address is not added again; no "?" yet gives "?".
    auto plain = json::parse(R"({"data":{"object":{"objectDesc":{"media":[
        {"url":"https://finder.video.qq.com/f?x=1&tok=1","urlToken":"&tok=1"}]}}}})");
    auto p = channels::parse_feed(plain, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.url, "https://finder.video.qq.com/f?x=1&tok=1");
    // With neither a description in the feed nor one from Yuanbao, the title falls back to a
    // generic text and is never empty.
    EXPECT_EQ(p.title, i18n::text("微信视频号的视频"));
    EXPECT_FALSE(p.spec || p.duration || p.author);
    auto bare = json::parse(R"({"data":{"object":{"objectDesc":{"media":[{"url":"https://v.qq.com/f","urlToken":"t=1"}]}}}})");
    EXPECT_EQ(channels::parse_feed(bare, std::nullopt, std::nullopt, std::nullopt).url, "https://v.qq.com/f?t=1");
}

TEST(ChannelsParse, FeedInfoShapeAndRefusals) {
    // In this shape the address is used unchanged and the spec is read out of its X-snsvideoflag
    // parameter. The nickname sits in authorInfo, beside feedInfo and not inside it.
    auto answer = json::parse(R"({"data":{"feedInfo":{"videoUrl":"https://v.qq.com/a?X-snsvideoflag=xV2&x-snsvideoflag=no",
        "coverUrl":"https://c/f.jpg"},"authorInfo":{"nickname":"N"}}})");
    auto v = channels::parse_feed(answer, std::string("\n Yuanbao title\n"), std::nullopt, std::nullopt);
    EXPECT_EQ(v.url, "https://v.qq.com/a?X-snsvideoflag=xV2&x-snsvideoflag=no");
    EXPECT_EQ(v.spec, "xV2");
    // The feed has no description here, so the one from Yuanbao becomes the title, trimmed of its
    // blank lines.
    EXPECT_EQ(v.title, "Yuanbao title");
    EXPECT_EQ(v.author, "N");
    EXPECT_EQ(v.cover, "https://c/f.jpg");
    // Sizes and length that the answer lacks stay empty instead of turning into zero.
    EXPECT_FALSE(v.width || v.height || v.duration);

    struct Case {
        const char* answer;
        errors::ErrorCode code;
        std::string message;
        const char* raw;
    };
    // errCode may be a string or a number, and errMsg a plain string or an object with a title.
    // The two mediaType cases have no media and no videoUrl either, yet expect Unsupported, so the
    // type has to be checked before those are looked for; otherwise a live stream would be
    // reported as a changed format.
    const Case cases[] = {
        {R"({"errCode":"-5","data":{"errMsg":{"title":"gone"}}})", errors::ErrorCode::Unavailable,
         i18n::fill("视频号说：{reason}", {{"reason", "gone"}}), "get_feed_info errCode -5: gone"},
        {R"({"errCode":3,"errMsg":""})", errors::ErrorCode::Unavailable, i18n::text(CHANGED), "get_feed_info errCode 3"},
        {R"({"data":{"object":{"objectDesc":{"mediaType":9}}}})", errors::ErrorCode::Unsupported,
         i18n::text("这是视频号直播，下不了"), "get_feed_info mediaType 9"},
        {R"({"data":{"feedInfo":{"mediaType":"2"}}})", errors::ErrorCode::Unsupported,
         i18n::text("这条视频号是图文，现在只能下视频"), "get_feed_info mediaType 2"},
        {R"({"data":{"object":{}}})", errors::ErrorCode::Unavailable, i18n::text(CHANGED), "get_feed_info: no objectDesc"},
        {R"({"data":{"object":{"objectDesc":{"media":[]}}}})", errors::ErrorCode::Unavailable, i18n::text(CHANGED),
         "get_feed_info: no media"},
        {R"({"data":{"object":{"objectDesc":{"media":[{"url":""}]}}}})", errors::ErrorCode::Unavailable,
         i18n::text(CHANGED), "get_feed_info: media has no url"},
        {R"({"data":{"feedInfo":{}}})", errors::ErrorCode::Unavailable, i18n::text(CHANGED),
         R"(get_feed_info: feedInfo has no videoUrl: {"data":{"feedInfo":{}}})"},
        {R"({"data":1})", errors::ErrorCode::Unavailable, i18n::text(CHANGED),
         R"(get_feed_info: no data.object or data.feedInfo: {"data":1})"},
    };
    for (const auto& c : cases) {
        // The three empty arguments leave parse_feed without any fallback title, author or cover.
        auto f = failure_of([&] { (void)channels::parse_feed(json::parse(c.answer), {}, {}, {}); });
        EXPECT_EQ(f.code, c.code) << c.answer;
        EXPECT_EQ(f.message, c.message) << c.answer;
        EXPECT_EQ(f.raw, c.raw) << c.answer;
    }
}

TEST(ChannelsParse, HelpersAndStatus) {
    // Value "d" is 9223372036854775808, one more than a signed 64-bit integer can hold, so it must
    // come back empty and not wrapped. A fraction, letters and a missing path are empty as well,
    // while a leading plus sign is accepted.
    auto v = json::parse(R"({"a":{"b":" -12 "},"c":"1.5","d":9223372036854775808,"e":"+7","f":"x1"})");
    EXPECT_EQ(json::integer_at(v, {"a", "b"}, json::Blanks::Trim), -12);
    EXPECT_FALSE(json::integer_at(v, {"c"}, json::Blanks::Trim));
    EXPECT_FALSE(json::integer_at(v, {"d"}, json::Blanks::Trim));
    EXPECT_EQ(json::integer_at(v, {"e"}, json::Blanks::Trim), 7);
    EXPECT_FALSE(json::integer_at(v, {"f"}, json::Blanks::Trim));
    EXPECT_FALSE(json::integer_at(v, {"a", "x"}, json::Blanks::Trim));
    EXPECT_EQ(channels::short_text(json::Value(std::string(300, 'x'))).size(), 200u);

    // Blanks around the link and capitals in the host are tolerated, but an id must follow /sph/
    // and the host must be weixin.qq.com itself.
    EXPECT_TRUE(channels::is_share("https://weixin.qq.com/sph/AbC"));
    EXPECT_TRUE(channels::is_share(" https://WEIXIN.qq.com/sph/AbC "));
    EXPECT_FALSE(channels::is_share("https://weixin.qq.com/sph/"));
    EXPECT_FALSE(channels::is_share("https://channels.weixin.qq.com/sph/AbC"));

    // Both https and a host at or below qq.com are required. notqq.com ends in the same letters
    // but has no dot before them, so a plain suffix comparison would wrongly accept it.
    EXPECT_TRUE(channels::video_host_ok("https://finder.video.qq.com/x"));
    EXPECT_TRUE(channels::video_host_ok("https://qq.com/x"));
    EXPECT_FALSE(channels::video_host_ok("http://finder.video.qq.com/x"));
    EXPECT_FALSE(channels::video_host_ok("https://notqq.com/x"));

    const char* link = "https://weixin.qq.com/sph/AbC";
    // Any error object means refusal, so a 204 must give none. The last argument decides what a
    // 403 means: with true it asks for a sign-in, with false it is plain unavailability.
    EXPECT_FALSE(channels::bad_status(204, link, "call", true));
    auto login = channels::bad_status(403, link, "call", true);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->code, errors::ErrorCode::NeedLogin);
    EXPECT_EQ(login->message, i18n::text("下载微信视频号要先在 Klipso 里登录腾讯元宝"));
    EXPECT_EQ(login->site, "腾讯元宝");
    EXPECT_EQ(login->raw, "call HTTP 403 Forbidden");
    auto refused = channels::bad_status(403, link, "call", false);
    EXPECT_EQ(refused->code, errors::ErrorCode::Unavailable);
    EXPECT_FALSE(refused->site);
    // Too many requests and server errors keep codes of their own, apart from a refusal, even when
    // the sign-in flag is true.
    EXPECT_EQ(channels::bad_status(429, link, "call", true)->code, errors::ErrorCode::RateLimited);
    EXPECT_EQ(channels::bad_status(502, link, "call", true)->code, errors::ErrorCode::Network);
    EXPECT_EQ(channels::bad_status(404, link, "call", true)->raw, "call HTTP 404 Not Found");
}

TEST(ChannelsVideo, JsonAndSameFile) {
    // The fields are set in the order title, author, cover, url, width, height, duration, spec.
    // The dump is compared as text, so key order counts, and empty fields must be written as null.
    channels::Video v{"T", std::nullopt, "c", "https://v", 640, std::nullopt, 1.5, std::nullopt};
    EXPECT_EQ(json::dump(channels::to_json(v)),
              R"({"title":"T","author":null,"cover":"c","url":"https://v","width":640,"height":null,"duration":1.5,"spec":null})");
    // Reading goes through the strict parser, which is what makes the repeated url key below fail
    // instead of letting one of the two values win.
    auto read = [](const char* text) { return channels::read_video(json::Reader(json::parse_strict(text))); };
    EXPECT_EQ(read(json::dump(channels::to_json(v)).c_str()), v);
    // A key that is absent and one that is null both read as empty, and unknown keys are skipped.
    // A missing url is an error.
    auto partial = read(R"({"url":"u","title":"t","extra":1,"height":null})");
    EXPECT_FALSE(partial.width || partial.height);
    EXPECT_THROW(read(R"({"title":"t"})"), json::DataError);
    EXPECT_THROW(read(R"({"title":"t","url":"u","url":"v"})"), json::DataError);

    // The token and the parameter order may differ between two addresses of one file; encfilekey
    // tells files apart.
    EXPECT_TRUE(channels::same_file("https://f.qq.com/a?encfilekey=K&token=1&X-snsvideoflag=x",
                                    "https://f.qq.com/a?X-snsvideoflag=x&token=2&encfilekey=K"));
    EXPECT_FALSE(channels::same_file("https://f.qq.com/a?encfilekey=K", "https://f.qq.com/a?encfilekey=J"));
    // Even identical addresses do not match without an encfilekey, since nothing then identifies
    // the file.
    EXPECT_FALSE(channels::same_file("https://f.qq.com/a?token=1", "https://f.qq.com/a?token=1"));
}

// ---------------------------------------------------------------------------------------------
// Against loopback stand-ins for Yuanbao and the Channels feed

class ChannelsE2E : public ::testing::Test {
protected:
    ChannelsE2E() : server(root.path()) {
        config.yuanbao = server.url("");
        config.channels = config.yuanbao;
        // Tests that resolve more than once may wait out part of this spacing between calls.
        config.spacing = std::chrono::milliseconds(1500);
        // hy_token is the cookie that counts as the sign-in. Its domain is the loopback address so
        // that it goes along with requests to the test server.
        auth.cookies = {login::Cookie{"hy_token", "secret", "127.0.0.1", "/", false, false, true}};
    }
    // The kind becomes the last part of the share link and selects the answer the server gives.
    // Without a jar the signed-in one from the constructor is used, and without notes the messages
    // are dropped.
    channels::Video resolve(const std::string& kind, std::vector<std::string>* notes = nullptr,
                            const login::Jar* jar = nullptr) {
        // This lock belongs to one call. Resolutions running side by side therefore need a notes
        // vector each.
        std::mutex m;
        auto note = [&](const std::string& text) {
            std::lock_guard l(m);
            if (notes) notes->push_back(text);
        };
        return channels::resolve(client, "https://weixin.qq.com/sph/" + kind, jar ? *jar : auth.jar(), note, {},
                                 config);
    }

    // Must stay above server: members are built in the order they are declared, and the
    // constructor passes root.path() to the server. Destruction runs the other way, so the server
    // goes before its directory.
    testing_support::TempDir root;
    testing_support::TestServer server;
    http::Client client;
    channels::Config config;
    login::Auth auth;
};

TEST_F(ChannelsE2E, BothFeedShapes) {
    auto object = resolve("object");
    EXPECT_EQ(object.url,
              "https://finder.video.qq.com/251/20302/stodownload?encfilekey=abc&token=xyz&X-snsvideoflag=xWT112");
    EXPECT_EQ(object.title, "Object title");
    EXPECT_EQ(object.author, "Object Author");
    EXPECT_EQ(object.cover, "https://finder.video.qq.com/cover.jpg");
    EXPECT_EQ(object.spec, "xWT112");
    EXPECT_EQ(object.width, 1920u);
    EXPECT_EQ(object.height, 1080u);
    EXPECT_EQ(object.duration, 12.345);

    auto feed = resolve("feedinfo");
    EXPECT_EQ(feed.url, "https://finder.video.qq.com/251/20302/stodownload?encfilekey=def&X-snsvideoflag=xV1");
    EXPECT_EQ(feed.title, "Feed title");
    EXPECT_EQ(feed.author, "Feed Author");
    EXPECT_EQ(feed.spec, "xV1");

    // The parse request carries the sign-in; the feed request carries none.
    bool saw_parse = false, saw_feed = false;
    // Each log line is a JSON object whose path includes the query. That is why the parse request
    // can be matched exactly but the feed request only by its beginning.
    for (const auto& line : server.requests()) {
        auto entry = json::parse(line);
        auto path = entry["path"].get<std::string>();
        auto& headers = entry["headers"];
        if (path == "/api/weixin/get_parse_result") {
            saw_parse = true;
            EXPECT_EQ(headers.value("Cookie", ""), "hy_token=secret");
            EXPECT_EQ(headers.value("Origin", ""), config.yuanbao);
        } else if (path.starts_with("/finder-preview/api/feed/get_feed_info?_rid=")) {
            saw_feed = true;
            EXPECT_FALSE(headers.contains("Cookie"));
            // The page address travels inside a query value, so its slashes are escaped as %2F
            // while the colons stay.
            EXPECT_NE(path.find("&_pageUrl=http:%2F%2F127.0.0.1:"), std::string::npos) << path;
            EXPECT_NE(path.find("%2Ffinder-preview%2Fpages%2Ffeed"), std::string::npos) << path;
            // The loop meets the feed requests of both resolutions, so either ending is accepted.
            EXPECT_TRUE(headers.value("Referer", "").ends_with("&appid=0&token=tok+en&entry_scene=0&eid=EID-feedinfo") ||
                        headers.value("Referer", "").ends_with("eid=EID-object"));
        }
    }
    // Without these flags an empty log would pass, as the checks inside the loop would never run.
    EXPECT_TRUE(saw_parse && saw_feed);
}

TEST_F(ChannelsE2E, RefusalsBeforeAndAfterTheRequests) {
    // Taken first so that the comparison after the loop proves the refusals came before any
    // request was sent.
    auto requests_before = server.requests().size();
    login::Jar empty;
    login::Auth other;
    // A cookie for the right host under another name must not pass for a sign-in, just as an empty
    // jar must not.
    other.cookies = {login::Cookie{"session", "x", "127.0.0.1", "/", false, false, true}};
    auto other_jar = other.jar();
    for (const auto* jar : {&empty, &other_jar}) {
        std::vector<std::string> notes;
        auto f = failure_of([&] { (void)resolve("object", &notes, jar); });
        EXPECT_EQ(f.code, errors::ErrorCode::NeedLogin);
        EXPECT_EQ(f.raw, "wechat channels: not signed in to yuanbao in Klipso");
        EXPECT_TRUE(notes.empty());
    }
    EXPECT_EQ(server.requests().size(), requests_before);

    // The answer's code is 0, yet its message asks for a login, so success cannot be judged by the
    // code alone.
    auto login = failure_of([&] { (void)resolve("login"); });
    EXPECT_EQ(login.code, errors::ErrorCode::NeedLogin);
    EXPECT_TRUE(login.raw.starts_with("yuanbao get_parse_result: {\"code\":0,\"msg\":\"请先登录\"}")) << login.raw;

    // The video address found in the feed is checked against the allowed hosts before it is
    // returned, and the error names the host it rejected.
    auto offsite = failure_of([&] { (void)resolve("offsite"); });
    EXPECT_EQ(offsite.code, errors::ErrorCode::Unavailable);
    EXPECT_EQ(offsite.raw, "get_feed_info: unexpected video url host: cdn.example.com");
}

TEST_F(ChannelsE2E, ResolutionsTakeTurnsWithSpacing) {
    // Two at once: the second waits for the first, then for the spacing since its start. The
    // spacing is well above the stand-in's one-second parse, so a slow first call still leaves
    // some of it for the second to wait out.
    config.spacing = std::chrono::milliseconds(3000);
    std::vector<std::string> first_notes, second_notes;
    channels::Video first, second;
    std::exception_ptr failed;
    // An exception that left a thread's function would end the whole process. It is stored instead
    // and reported once both threads have been joined.
    auto run = [&](channels::Video& out, std::vector<std::string>& notes) {
        try {
            out = resolve("timed", &notes);
        } catch (...) {
            failed = std::current_exception();
        }
    };
    // The stand-in stamps each parse request with its arrival on the wall clock, this one.
    auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    double first_called = 0;
    std::jthread a([&] {
        // Taken before the resolution begins, so it can only be earlier than the start the spacing
        // is counted from, which keeps the lower bound on the second request valid.
        first_called = wall();
        run(first, first_notes);
    });
    // The second starts once the first holds its turn (its parse request has arrived).
    auto arrived = [&] {
        for (const auto& line : server.requests())
            if (line.find("get_parse_result") != std::string::npos) return true;
        return false;
    };
    while (!arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::jthread b([&] { run(second, second_notes); });
    a.join();
    b.join();
    ASSERT_FALSE(failed) << errors::full_text(failed);
    // Has to stop the test here, because the next checks index the first two notes.
    ASSERT_GE(second_notes.size(), 2u);
    EXPECT_EQ(second_notes[0], i18n::text("前面还有一条视频号在解析，等它好了再解析这条"));
    // What is left of the spacing once the first is done: under the spacing less the parse time.
    auto wait_note = [](int n) { return i18n::fill("视频号解析得慢一点（元宝账号有被封的先例），等 {n} 秒", {{"n", n}}); };
    // Three seconds of spacing less a parse of about one second leaves roughly two; a slower first
    // call leaves less, hence one is accepted too.
    EXPECT_TRUE(second_notes[1] == wait_note(1) || second_notes[1] == wait_note(2)) << second_notes[1];
    EXPECT_TRUE(first_notes.empty());
    // The second started no sooner than the spacing after the first was called; the stamps
    // are written in whole milliseconds.
    double t2 = std::stod(*second.author);
    // For this kind the author field carries the arrival stamp in seconds. The added 0.001 makes
    // up for a stamp cut to whole milliseconds.
    EXPECT_GE(t2 + 0.001, first_called + std::chrono::duration<double>(config.spacing).count());
    EXPECT_GT(t2, std::stod(*first.author));

    // Once the spacing has passed, a resolution neither waits nor says anything.
    std::this_thread::sleep_for(config.spacing);
    // The sleep began after both calls had returned, and the spacing counts from a start, so it is
    // over by now.
    std::vector<std::string> later_notes;
    (void)resolve("feedinfo", &later_notes);
    EXPECT_TRUE(later_notes.empty());
}
