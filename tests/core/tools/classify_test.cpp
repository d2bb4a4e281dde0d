// Failure text helpers, classification of tool output, and failures from HTTP, file errors
// and exit codes.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/failures.hpp"

using errors::ErrorCode;

namespace {

// Sentences are built in the current language, so tests that compare Chinese text hold one of
// these. The destructor does not restore the earlier language. It sets ZhCN again, which undoes a
// switch made inside the test even when an ASSERT leaves it early.
struct ZhCN {
    ZhCN() { i18n::set_current(i18n::Lang::ZhCN); }
    ~ZhCN() { i18n::set_current(i18n::Lang::ZhCN); }
};

// This link and the next have an entry in the site names, so sentences can mention the site and
// rules that depend on the site can apply.
constexpr const char* YT = "https://www.youtube.com/watch?v=abc";
constexpr const char* VIMEO = "https://vimeo.com/123";
// No site name belongs to this host. Failures for it have an empty `site` and use the general
// wording.
constexpr const char* OTHER = "https://example.com/v/1";

}  // namespace

TEST(FailureText, FocusKeepsErrorBlocksAndTheirContinuations) {
    // An `ERROR:` line is kept together with the indented lines after it. The warning and the
    // progress line are dropped, and the rest is lowered for the rules to match.
    EXPECT_EQ(errors::focus("WARNING: x\nERROR: [youtube] abc: Video unavailable\n  more detail\n[download] 5%"),
              "error: [youtube] abc: video unavailable\n  more detail");
    // With no error line to pick out, the whole text is kept, so the rules still have something to
    // read.
    EXPECT_EQ(errors::focus("Just Some Text\nno errors"), "just some text\nno errors");
    // The test is case-sensitive: "error:" alone is no error line.
    EXPECT_EQ(errors::focus("a\nerror: lower\nb"), "a\nerror: lower\nb");
    // `errorCode=` and `Exception:` also mark a line as an error, but the indented line after the
    // exception is not kept, unlike one after `ERROR:`.
    EXPECT_EQ(errors::focus("[x] errorCode=3 Resource\nWARNING: y\nException: Boom\n  next"),
              "[x] errorcode=3 resource\nexception: boom");
    // Curly quotes become straight ones, so a rule can spell "you're" in one way.
    EXPECT_EQ(errors::focus("ERROR: It’s ‘quoted’"), "error: it's 'quoted'");
    EXPECT_EQ(errors::focus(""), "");
}

// Tools report in the user's language: their letters lower as Unicode lowers them, in context
// (a final sigma), and a broken byte becomes U+FFFD.
TEST(FailureText, LowerCaseBeyondAscii) {
    const std::pair<const char*, const char*> cases[] = {
        {"ÉCOLE Fermée", "école fermée"},
        {"ΟΔΟΣ ΣΑΣ", "οδος σας"},
        {"İSTANBUL", "i\u0307stanbul"},
        {"ＡＢＣ Ǆ Straße", "ａｂｃ ǆ straße"},
        {"ДОСТУП ЗАПРЕЩЁН: 403", "доступ запрещён: 403"},
        {"bad \xff\xe4\xb8 byte", "bad \uFFFD\uFFFD byte"},
        {"It’s", "it’s"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(errors::lower(text), want) << text;
}

TEST(FailureText, CleanLineAndLastLine) {
    ZhCN zh;
    struct Case {
        const char* in;
        const char* want;
    };
    // The first row loses, in order, its `ERROR:` prefix, the `[youtube]` tag, the video id and
    // the tail that asks for a report. "some page title" stays because words with spaces are not
    // taken for an id. Only one prefix is removed, so the second `ERROR:` in the last row remains.
    // When nothing is left, the general "download failed" sentence is returned.
    const Case cases[] = {
        {"ERROR: [youtube] abc123XYZ: Video unavailable; please report this issue on GitHub", "Video unavailable"},
        {"[generic] some page title: failed", "some page title: failed"},
        {"  Error:  [x] id: done , ;", "done"},
        {"ERROR: ,;", "下载失败"},
        {"", "下载失败"},
        {"error: ERROR: twice", "ERROR: twice"},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::clean_line(c.in), c.want) << c.in;
    std::string wide(300, 'x');
    // The text is cut to 200. The input is ASCII, so this row does not tell bytes from characters.
    EXPECT_EQ(errors::clean_line(wide).size(), 200u);
    // A line that mentions an error wins over a later line that doesn't.
    EXPECT_EQ(errors::last_line_orig("one\nsome error: here\nlast\n\n"), "some error: here");
    // With no such line, the last one that isn't blank is taken and trimmed.
    EXPECT_EQ(errors::last_line_orig("one\n  two  \n\n"), "two");
    EXPECT_EQ(errors::last_line_orig(""), "下载失败");
}

TEST(FailureText, HttpStatusInText) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> want;
    };
    // The text is expected in lower case, as `focus` leaves it, so "HTTP Error 503" gives nothing.
    // The number must also end cleanly: `5030` is not read as 503, and a letter straight after it,
    // as in `404中文`, cancels the match, while a comma, a colon or the end of the text does not.
    const Case cases[] = {
        {"server returned 503", 503}, {"返回 503", 503},         {"status 5030", std::nullopt},
        {"HTTP Error 503", std::nullopt}, {"http error 404: not found", 404}, {"status=429,", 429},
        {"response status: 418", 418}, {"http 404中文", std::nullopt}, {"http 404", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::http_status_in(c.text), c.want) << c.text;
}

TEST(FailureText, SentencesByCode) {
    ZhCN zh;
    struct Case {
        ErrorCode code;
        const char* link;
        const char* text;
        std::string want;
    };
    // The code is given here and the text only chooses the sentence within it. For Network, 502 is
    // named as the site's trouble, 404 gets the general connection sentence and "timed out" has
    // its own. For LiveUpcoming, the number and unit are carried over, so "in 3 hours" becomes 3
    // 小时. A missing `python` is left unnamed while `aria2c` is named.
    const Case cases[] = {
        {ErrorCode::NeedLogin, "https://www.bilibili.com/video/BV1", "sign in to confirm your age",
         i18n::fill("这个视频有年龄限制，要登录{site}才能看", {{"site", i18n::dynamic("哔哩哔哩")}})},
        {ErrorCode::NeedLogin, OTHER, "this is a private video", "这是私密视频，要登录有权限的账号才能看"},
        {ErrorCode::NeedLogin, OTHER, "x", "这个视频要登录才能看"},
        {ErrorCode::NeedVerify, "https://www.douyin.com/video/1", "x", "抖音要先在网页里打开一次（需要新的 cookies）"},
        {ErrorCode::NeedVerify, VIMEO, "x", i18n::fill("{site}要先在网页里确认一下（人机验证）", {{"site", "Vimeo"}})},
        {ErrorCode::Network, OTHER, "http error 502", "对方网站暂时出了问题（HTTP 502），稍后再试"},
        {ErrorCode::Network, OTHER, "http error 404", "网络不稳定，没连上对方网站"},
        {ErrorCode::Network, OTHER, "read timed out", "网络不稳定，连接超时了"},
        {ErrorCode::LiveUpcoming, OTHER, "premieres in 3 hours", "首映大约 3 小时后开始"},
        {ErrorCode::LiveUpcoming, OTHER, "live event will begin in 2 days", "直播大约 2 天后开始"},
        {ErrorCode::LiveUpcoming, OTHER, "premiere will begin in a few moments", "首映马上开始"},
        {ErrorCode::LiveUpcoming, OTHER, "is not currently live", "直播还没开始"},
        {ErrorCode::Tool, OTHER, "没有找到 python", "下载组件出了问题"},
        {ErrorCode::Tool, OTHER, "没有找到 aria2c", "下载组件出了问题（没有找到 aria2c）"},
        {ErrorCode::Tool, OTHER, "error: no such option: --js-runtimes", "下载组件版本太旧，请更新 yt-dlp 或清空设置里指定的路径"},
        {ErrorCode::Disk, OTHER, "errorcode=9 ", "保存位置的磁盘满了"},
        {ErrorCode::Disk, OTHER, "read-only", "没有权限写入保存位置"},
        {ErrorCode::Disk, OTHER, "x", "保存位置没有空间或没有权限"},
        {ErrorCode::Unknown, OTHER, "a\nthe error: is here\nz", "the error: is here"},
    };
    for (const auto& c : cases) {
        auto m = errors::msg(c.code, c.link, c.text);
        EXPECT_EQ(m.message, c.want) << c.text;
        // These rows have no shorter form, so `brief` stays empty.
        EXPECT_FALSE(m.brief) << c.text;
    }
    // Unsupported does have a short form, which leaves out the advice to use the browser
    // extension.
    auto unsupported = errors::msg(ErrorCode::Unsupported, OTHER, "");
    EXPECT_EQ(unsupported.brief, "Klipso 还不认识这个网站");
}

TEST(FailureRecords, ByCodeRadioAndImagePost) {
    ZhCN zh;
    auto f = errors::by_code(ErrorCode::Unavailable, OTHER, "Video Unavailable");
    // `raw` keeps the text as it was passed in, capitals included, so the tool's own words can
    // still be shown.
    EXPECT_EQ(f.raw, "Video Unavailable");
    EXPECT_FALSE(f.site);
    EXPECT_EQ(errors::by_code(ErrorCode::NeedLogin, YT, "").site, "YouTube");
    // A radio is reported under the `live` code, and `reason` is what tells it apart from an
    // ordinary stream.
    auto r = errors::to_json(errors::radio("endless"));
    EXPECT_EQ(r["code"], "live");
    EXPECT_EQ(r["action"], "record_live");
    // Compared with `next_of` and not with a literal, so this line keeps holding if the next step
    // for Live changes.
    EXPECT_EQ(r["next"], std::string(errors::next_of(ErrorCode::Live)));
    EXPECT_EQ(r["reason"], "radio");
    auto post = errors::image_post("raw");
    EXPECT_EQ(post.brief, "这是图片帖");
    EXPECT_EQ(post.reason, "image_post");
    auto wx = errors::wechat_channels("https://channels.weixin.qq.com/x");
    // No tool output is passed in, so `raw` is put together from the link in the form yt-dlp uses
    // for an unsupported address.
    EXPECT_EQ(wx.raw, "Unsupported URL: https://channels.weixin.qq.com/x");
    EXPECT_NE(wx.message.find("weixin.qq.com/sph/"), std::string::npos);
}

// The ordered rules, one case per rule worth telling apart.
TEST(Classify, RulesInOrder) {
    ZhCN zh;
    // Most rules read the focused error, but some must see the warnings too. "No video formats
    // found" alone is NoMedia, yet with HTTP 429 in a warning above it the result is RateLimited.
    // The missing JavaScript runtime is likewise found in a warning. The reverse also matters:
    // "Invalid data found" outside the error line is ignored, so that row ends as Unknown.
    struct Case {
        const char* text;
        const char* link;
        ErrorCode code;
        std::string message;  // empty: not checked
    };
    // Specific rules have to come before broad ones. "Sign in to confirm you're not a bot" is
    // NeedVerify although it contains "sign in", and "only available in the app" must not count as
    // a region the way "only available in Japan" does. The link matters as well: a 403 while
    // downloading is NeedVerify for YouTube but Geo for Vimeo, and a 400 on the web page is
    // Network for YouTube but Unsupported for the generic extractor.
    const Case cases[] = {
        {"ERROR: [youtube] abc: Sign in to confirm you’re not a bot", YT, ErrorCode::NeedVerify,
         "YouTube 要确认一下你不是机器人"},
        {"ERROR: [youtube] abc: Sign in to confirm you’re not a bot", OTHER, ErrorCode::NeedVerify,
         "网站要先在网页里确认一下（人机验证）"},
        {"WARNING: [generic] HTTP Error 429: Too Many Requests\nERROR: [generic] no video formats found", OTHER,
         ErrorCode::RateLimited, "网站让我们慢一点，稍后自动重试"},
        {"ERROR: [generic] no video formats found", OTHER, ErrorCode::NoMedia, "这个网页里没有找到视频或音频"},
        {"ERROR: unable to download video data: HTTP Error 403: Forbidden", VIMEO, ErrorCode::Geo,
         "网站拒绝了下载（403），可能有地区限制，换个网络再试"},
        {"ERROR: unable to download video data: HTTP Error 403: Forbidden", YT, ErrorCode::NeedVerify, ""},
        {"ERROR: Premieres in 3 hours", YT, ErrorCode::LiveUpcoming, "首映大约 3 小时后开始"},
        {"NRK said: Kommer i morgen kl. 18.30", OTHER, ErrorCode::LiveUpcoming, "这一集还没上线（挪威时间明天 18:30）"},
        {"ERROR: NRK said: Kommer kl 9:05", OTHER, ErrorCode::LiveUpcoming,
         i18n::fill("这一集还没上线（挪威时间{time}）", {{"time", "9:05"}})},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 451: Unavailable For Legal Reasons", OTHER,
         ErrorCode::Geo, "这个视频在你所在的地区看不了"},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 401: Unauthorized", OTHER, ErrorCode::NeedLogin, ""},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 502: Bad Gateway", OTHER, ErrorCode::Network,
         "对方网站暂时出了问题（HTTP 502），稍后再试"},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 400: Bad Request", OTHER, ErrorCode::Unsupported,
         "网站不接受下载引擎的请求（HTTP 400）：链接可能失效了、要登录，或者网站改版了。可以用浏览器插件在网页里下"},
        {"ERROR: [youtube] Unable to download webpage: HTTP Error 400: Bad Request", YT, ErrorCode::Network, ""},
        {"[ERROR] CUID#7 - Download aborted. errorCode=3 Resource not found", OTHER, ErrorCode::Unavailable, ""},
        {"[ERROR] CUID#7 - errorCode=28 ", OTHER, ErrorCode::Tool, ""},
        {"ERROR: This video is only available in the app", OTHER, ErrorCode::Unknown, ""},
        {"ERROR: This video is only available in Japan", OTHER, ErrorCode::Geo, ""},
        {"Traceback (most recent call last):\n  File x\nModuleNotFoundError: y", OTHER, ErrorCode::Tool, ""},
        {"ERROR: ffmpeg not found. Please install", OTHER, ErrorCode::Tool, ""},
        {"WARNING: No supported JavaScript runtime could be found\nERROR: [youtube] x: Requested format is not available",
         YT, ErrorCode::Tool, "下载组件出了问题（缺少 JS 运行时）"},
        {"ERROR: [youtube] x: This live event will begin in 5 minutes", YT, ErrorCode::LiveUpcoming,
         "直播大约 5 分钟后开始"},
        {"ERROR: This video is DRM protected", OTHER, ErrorCode::Drm, ""},
        {"ERROR: [x] y: ip address is blocked from accessing this post", VIMEO, ErrorCode::Geo,
         i18n::fill("这个视频可能已被删除，或者{site}在你现在的网络下不给看", {{"site", "Vimeo"}})},
        {"ERROR: certificate verify failed: unable to get local issuer certificate", OTHER, ErrorCode::Blocked,
         "这个网站的证书有问题（过期、被吊销，或者网络在中途拦截），为了安全没有连接"},
        {"ERROR: [SSL: WRONG_VERSION_NUMBER] wrong version number", OTHER, ErrorCode::Blocked, ""},
        {"ERROR: HTTP Error 418: I'm a teapot", OTHER, ErrorCode::Blocked,
         "这个网站拒绝了你现在的网络（HTTP 418），换个网络或代理再试"},
        {"ERROR: unable to open for writing: [Errno 28] No space left on device", OTHER, ErrorCode::Disk,
         "保存位置的磁盘满了"},
        {"ERROR: [foo] x: foo has been marked as broken", OTHER, ErrorCode::Unsupported,
         "下载引擎暂时读不了这个网站（可能是网站改版了），可以用浏览器插件在网页里下"},
        {"ERROR: [generic] x: Unable to extract title", OTHER, ErrorCode::Unsupported, ""},
        {"ERROR: [youtube] x: Video unavailable", YT, ErrorCode::Unavailable, "视频已被删除或不存在"},
        {"ERROR: Unsupported URL: https://example.com/page", OTHER, ErrorCode::Unsupported,
         "Klipso 还不认识这个网站，可以用浏览器插件在网页里下"},
        {"ERROR: [TikTok] 123: no video formats found", "https://www.tiktok.com/@a/photo/123", ErrorCode::Unsupported,
         "这是图片帖，用浏览器插件在网页里下图片"},
        {"ERROR: [XiaoHongShu] 1: no video formats found", "https://www.xiaohongshu.com/explore/1",
         ErrorCode::Unsupported, "这是图片帖，用浏览器插件在网页里下图片"},
        {"ERROR: ffmpeg exited with code 8", OTHER, ErrorCode::Network, ""},
        {"x.mp4: Invalid data found when processing input\nERROR: oops", OTHER, ErrorCode::Unknown, ""},
        {"ERROR: x.mp4: Invalid data found when processing input", OTHER, ErrorCode::NoMedia,
         "下载到的不是视频或音频，可能是网页或别的文件"},
        {"ERROR: [generic] x: 403 Forbidden", OTHER, ErrorCode::NeedVerify, "网站要先在网页里确认一下（人机验证）"},
        {"ERROR: Read timed out.", OTHER, ErrorCode::Network, "网络不稳定，连接超时了"},
        {"some noise\nSomething Error happened here\nlast line", OTHER, ErrorCode::Unknown,
         "Something Error happened here"},
        {"", OTHER, ErrorCode::Unknown, "下载失败"},
    };
    for (const auto& c : cases) {
        auto f = errors::classify(c.text, c.link);
        EXPECT_EQ(f.code, c.code) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(f.message, c.message) << c.text;
        }
        // `classify_code` is a second way to the same decision, so it is held to the same table
        // and the two cannot drift apart.
        EXPECT_EQ(errors::classify_code(c.text, c.link), c.code) << c.text;
    }
}

TEST(Classify, SiteBriefAndRaw) {
    ZhCN zh;
    // Terminal colour codes are stripped before anything is matched or stored. Otherwise they
    // would split `ERROR:` from its text and show up in `raw`.
    auto bot = errors::classify("\x1b[0;31mERROR:\x1b[0m [youtube] abc: Sign in to confirm you’re not a bot", YT);
    EXPECT_EQ(bot.site, "YouTube");
    // `raw` keeps the capitals and the curly quote. The lowered, straightened form is used for
    // matching alone.
    EXPECT_EQ(bot.raw, "ERROR: [youtube] abc: Sign in to confirm you’re not a bot");
    EXPECT_FALSE(errors::classify("ERROR: Sign in", OTHER).site);
    // Empty output stays empty in `raw`, even though the message falls back to the general
    // sentence.
    EXPECT_EQ(errors::classify("", OTHER).raw, "");

    auto bad_request = errors::classify("ERROR: [generic] Unable to download webpage: HTTP Error 400: Bad Request", OTHER);
    EXPECT_EQ(bad_request.brief, "网站不接受下载引擎的请求（HTTP 400）：链接可能失效了、要登录，或者网站改版了");
    // This failure and the unsupported address below share the code Unsupported, so
    // `is_engine_lag` has to look at more than the code.
    EXPECT_TRUE(errors::is_engine_lag(bad_request));
    EXPECT_FALSE(errors::is_engine_lag(errors::classify("ERROR: Unsupported URL: https://example.com/x", OTHER)));
    auto cert = errors::classify("ERROR: certificate has expired", OTHER);
    EXPECT_EQ(cert.reason, "cert");
    EXPECT_EQ(cert.brief, "这个网站的证书有问题");

    // The site of the page yt-dlp landed on, when the link names none.
    auto landed = errors::classify("ERROR: Unsupported URL: https://www.bilibili.com/", "https://b.example/x");
    // `b.example` is no known site, so the name comes from the address inside the error text.
    EXPECT_EQ(landed.site, "哔哩哔哩");
}

TEST(Classify, UnsupportedUrlLandings) {
    ZhCN zh;
    const std::string share = "https://www.bilibili.com/video/BV1xx";
    // `redirect=%2F` decodes to `/`, the home page. The login page was not guarding a video, so
    // the share link is reported as dead and no sign-in is asked for.
    auto to_home = errors::classify("ERROR: Unsupported URL: https://passport.bilibili.com/login?redirect=%2F", share);
    EXPECT_EQ(to_home.code, ErrorCode::Unavailable);
    EXPECT_EQ(to_home.message, "这个分享链接已经失效了（打开以后只跳到了网站首页）");
    auto to_video = errors::classify(
        "ERROR: Unsupported URL: https://passport.bilibili.com/login?Redirect=https%3A%2F%2Fwww.bilibili.com%2Fvideo%2F1",
        share);
    EXPECT_EQ(to_video.code, ErrorCode::NeedLogin);
    EXPECT_EQ(to_video.message, i18n::fill("这个视频要登录{site}才能看", {{"site", i18n::dynamic("哔哩哔哩")}}));
    // The landing is a bare home page on another host than the shared link, which also means a
    // dead link, with slightly different wording.
    auto to_other_home = errors::classify("ERROR: Unsupported URL: https://www.example.org/", "https://b23.tv/abc");
    EXPECT_EQ(to_other_home.message, "这个分享链接已经失效了（打开以后跳到了网站首页）");
    // A landing path of `/404` counts as the site saying that the page is gone.
    auto not_found = errors::classify("ERROR: Unsupported URL: https://www.bilibili.com/404?x", share);
    EXPECT_EQ(not_found.code, ErrorCode::Unavailable);

    // The fallback warning says that yt-dlp had no extractor of its own for the link. That is what
    // separates "this kind of link is not supported yet" from "this site is unknown".
    const char* generic = "WARNING: [generic] Falling back on generic information extractor\n"
                          "ERROR: Unsupported URL: {link}";
    // The link goes both into the text and in as the argument, so the landed address equals the
    // one asked for and the redirect rules stay out of it. The 6 is the length of `{link}`.
    auto with = [&](std::string link) {
        std::string text = generic;
        text.replace(text.find("{link}"), 6, link);
        return errors::classify(text, link);
    };
    auto tiktok = with("https://www.tiktok.com/foo");
    EXPECT_EQ(tiktok.code, ErrorCode::Unsupported);
    EXPECT_EQ(tiktok.message, i18n::fill("下载引擎还不支持这种{site}链接，可以用浏览器插件在网页里下", {{"site", "TikTok"}}));
    EXPECT_EQ(tiktok.brief, i18n::fill("下载引擎还不支持这种{site}链接", {{"site", "TikTok"}}));
    // The same text for YouTube means that the page holds no media, not that the site lacks
    // support.
    EXPECT_EQ(with("https://www.youtube.com/foo").code, ErrorCode::NoMedia);
    auto wx = errors::classify("ERROR: Unsupported URL: https://weixin.qq.com/sph/Abc", "https://weixin.qq.com/sph/Abc");
    EXPECT_EQ(wx.code, ErrorCode::Unsupported);
    EXPECT_NE(wx.message.find("weixin.qq.com/sph/"), std::string::npos);
}

TEST(Classify, TranslatesAtBuildTime) {
    i18n::set_current(i18n::Lang::En);
    auto f = errors::classify("ERROR: [youtube] x: Video unavailable", YT);
    // The language is switched back before the checks. If the message were looked up when read, it
    // would now be Chinese.
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(f.message, "The video was deleted or doesn't exist");
    EXPECT_EQ(f.site, "YouTube");
}

TEST(SiteNames, TableAndLinkTests) {
    struct Case {
        const char* link;
        std::optional<std::string_view> name;
    };
    // Hosts match by whole labels and in any case: `m.youtube.com` belongs to YouTube,
    // `notyoutube.com` does not. An entry can also be narrower than its domain, as `music.163.com`
    // has a name and `163.com` has none.
    const Case cases[] = {
        {"https://m.youtube.com/watch?v=1", "YouTube"},
        {"https://WWW.YouTube.COM/x", "YouTube"},
        {"https://notyoutube.com/x", std::nullopt},
        {"https://b23.tv/abc", "哔哩哔哩"},
        {"https://fb.watch/abc", "Facebook"},
        {"https://v.douyin.com/abc", "抖音"},
        {"https://channels.weixin.qq.com/x", "微信"},
        {"https://music.163.com/#/song?id=1", "网易云音乐"},
        {"https://163.com/x", std::nullopt},
        {"not a link", std::nullopt},
        {"https://www.rednote.com/explore/1", "小红书"},
        // A final dot names the same host, as for sign-ins and link detection.
        {"https://youtube.com./watch?v=1", "YouTube"},
        {"https://m.youtube.com./watch?v=1", "YouTube"},
        {"https://notyoutube.com./x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::site_name(c.link), c.name) << c.link;
    EXPECT_TRUE(errors::full_support("https://youtu.be/x"));
    // Having a name is not enough for full support: `b23.tv` and `fb.watch` are both named in the
    // table above.
    EXPECT_FALSE(errors::full_support("https://b23.tv/x"));
    EXPECT_FALSE(errors::full_support("https://fb.watch/x"));

    // TikTok is judged by the `/photo/` part of its path, while Lemon8 is accepted on an arbitrary
    // path. Imgur needs `/a/` or `/gallery/`, in any case, and a bare id is not taken for an image
    // post.
    EXPECT_TRUE(errors::is_image_post("https://www.tiktok.com/@a/photo/1"));
    EXPECT_FALSE(errors::is_image_post("https://www.tiktok.com/@a/video/1"));
    EXPECT_TRUE(errors::is_image_post("https://www.lemon8-app.com/anything"));
    EXPECT_TRUE(errors::is_image_post("https://imgur.com/a/xyz"));
    EXPECT_TRUE(errors::is_image_post("https://imgur.com/Gallery/xyz"));
    EXPECT_FALSE(errors::is_image_post("https://imgur.com/xyz"));
    EXPECT_TRUE(errors::is_image_post("https://www.douyin.com/note/1"));

    // On `weixin.qq.com` the `/sph/` path is required, while the `channels` host is accepted with
    // a different path. The `www` host does not match even with `/sph/`.
    EXPECT_TRUE(errors::is_wechat_channels("https://weixin.qq.com/sph/AbC"));
    EXPECT_TRUE(errors::is_wechat_channels("https://channels.weixin.qq.com/web/pages/feed"));
    EXPECT_FALSE(errors::is_wechat_channels("https://weixin.qq.com/other"));
    EXPECT_FALSE(errors::is_wechat_channels("https://www.weixin.qq.com/sph/x"));

    // The address ends at the first white space, so the trailing "more" is left out.
    EXPECT_EQ(errors::landed_url("ERROR: Unsupported URL: https://a.example/x?y=1 more"), "https://a.example/x?y=1");
    // What follows the prefix must be a web address, otherwise the result is empty.
    EXPECT_FALSE(errors::landed_url("ERROR: Unsupported URL: not-a-url"));
    // The ideographic space U+3000 ends the address too. Otherwise the remark after it would
    // become part of the path.
    EXPECT_EQ(errors::landed_url("Unsupported URL: https://a.example/x\u3000(redirected)"), "https://a.example/x");
    EXPECT_FALSE(errors::landed_url("nothing here"));
}

TEST(SiteNames, LiveStartSentence) {
    ZhCN zh;
    using namespace std::chrono;
    // The wording depends on whether the start falls on the current local day, so the expected
    // text is worked out from the clock.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // A start later today, unless the day is nearly over.
    if (local.tm_hour < 23) {
        std::tm later = local;
        // The hour is below 23 here, so adding one keeps the start on the same day. At 14:20, for
        // example, the start is 15:07.
        later.tm_hour += 1;
        later.tm_min = 7;
        later.tm_sec = 0;
        // `mktime` gives seconds, while `live_at_text` takes milliseconds.
        auto at = static_cast<std::int64_t>(std::mktime(&later)) * 1000;
        char time_text[16];
        std::snprintf(time_text, sizeof time_text, "%02d:07", local.tm_hour + 1);
        // A start on the current day is given by its time alone, without a date.
        EXPECT_EQ(errors::live_at_text(at), i18n::fill("直播 {time} 开始", {{"time", time_text}}));
    }
    // 5 March of a later year cannot be today, whenever the test runs, so this sentence has to
    // include the date.
    std::tm march{};
    march.tm_year = local.tm_mon == 2 && local.tm_mday == 5 ? local.tm_year + 1 : local.tm_year + 1;
    march.tm_mon = 2;
    march.tm_mday = 5;
    march.tm_hour = 9;
    march.tm_min = 30;
    // -1 lets `mktime` work out whether daylight saving applies. The 0 from the empty braces would
    // claim standard time, and 09:30 could then come out an hour off.
    march.tm_isdst = -1;
    auto at = static_cast<std::int64_t>(std::mktime(&march)) * 1000;
    EXPECT_EQ(errors::live_at_text(at), "直播 3月5日 09:30 开始");
    i18n::set_current(i18n::Lang::En);
    // The same moment is used for each language, because the order of day and month changes as
    // well: 3/5 in English, 5.3. in German.
    EXPECT_EQ(errors::live_at_text(at), "The stream starts on 3/5 at 09:30");
    i18n::set_current(i18n::Lang::De);
    EXPECT_EQ(errors::live_at_text(at), "Der Stream beginnt am 5.3. um 09:30");
    i18n::set_current(i18n::Lang::ZhCN);
    // A moment millions of years ahead gives no usable date, so the sentence falls back to "the
    // stream has not started yet".
    EXPECT_EQ(errors::live_at_text(400000000000000000LL), "直播还没开始");
}

TEST(FailureSources, HttpStatus) {
    ZhCN zh;
    auto nf = errors::http_status(404, OTHER);
    EXPECT_EQ(nf.code, ErrorCode::Unavailable);
    EXPECT_EQ(nf.message, "文件不存在（404），链接可能已经失效");
    // There is no tool output for a plain HTTP answer, so `raw` is built from the status and the
    // link, in full-width brackets.
    EXPECT_EQ(nf.raw, std::string("HTTP 404（") + OTHER + "）");
    auto bili = errors::http_status(403, "https://www.bilibili.com/video/1");
    EXPECT_EQ(bili.code, ErrorCode::NeedVerify);
    EXPECT_TRUE(bili.message.starts_with(i18n::dynamic("哔哩哔哩"))) << bili.message;
    EXPECT_EQ(bili.brief, i18n::fill("{site}拒绝了下载请求（403），可能要先在网页里打开一次", {{"site", i18n::dynamic("哔哩哔哩")}}));
    // The site is named in the sentence, yet the `site` field stays empty on this path.
    EXPECT_FALSE(bili.site);
    auto other = errors::http_status(403, OTHER);
    EXPECT_EQ(other.message, "对方网站拒绝了下载请求（403），可能要用浏览器插件下载");
    // The short form stops before the advice about the browser extension.
    EXPECT_EQ(other.brief, "对方网站拒绝了下载请求（403）");
    EXPECT_EQ(errors::http_status(503, OTHER).message, "对方网站暂时出了问题（HTTP 503），稍后再试");
    // 302 has no rule of its own, so the failure is Unknown and its message simply states the
    // number.
    EXPECT_EQ(errors::http_status(302, OTHER).code, ErrorCode::Unknown);
    EXPECT_EQ(errors::http_status(302, OTHER).message, "对方网站返回 302");
    EXPECT_EQ(errors::http_status(429, OTHER).code, ErrorCode::RateLimited);
    EXPECT_EQ(errors::http_status(451, OTHER).code, ErrorCode::Geo);
    EXPECT_EQ(errors::http_status(401, OTHER).message, "这个视频要登录才能看");
    // 410 shares the sentence of 404, with its own number put in.
    EXPECT_EQ(errors::http_status(410, OTHER).message, "文件不存在（410），链接可能已经失效");
}

TEST(FailureSources, HttpClientErrors) {
    ZhCN zh;
    using Kind = http::Error::Kind;
    // A status error uses its own address for the site-dependent sentence.
    http::Error status(Kind::Status, "HTTP 403", "https://www.bilibili.com/video/1", 403);
    // The link passed in is OTHER, so the site name can only come from the address inside the
    // error, the one that actually answered 403.
    EXPECT_TRUE(errors::from_http(status, OTHER).message.starts_with(i18n::dynamic("哔哩哔哩")));
    auto cert = errors::from_http(http::Error(Kind::Connect, "invalid peer certificate: UnknownIssuer", OTHER), OTHER);
    EXPECT_EQ(cert.code, ErrorCode::Blocked);
    EXPECT_EQ(cert.reason, "cert");
    // A failed handshake and a bad certificate are both Blocked. The handshake carries no `reason`
    // and points to the proxy settings, while the certificate is marked `cert`.
    auto handshake = errors::from_http(http::Error(Kind::Connect, "TLS handshake failed", OTHER), OTHER);
    EXPECT_EQ(handshake.code, ErrorCode::Blocked);
    EXPECT_EQ(handshake.message, "连接被你的网络拦截了，检查代理设置");
    EXPECT_FALSE(handshake.reason);
    auto timeout = errors::from_http(http::Error(Kind::Timeout, "operation timed out", OTHER), OTHER);
    EXPECT_EQ(timeout.code, ErrorCode::Network);
    EXPECT_EQ(timeout.message, "网络不稳定，连接超时了");
    // The Timeout kind alone settles the code as Network. The text merely picks the sentence, and
    // "something odd" says nothing about time, so the general one is used.
    auto silent = errors::from_http(http::Error(Kind::Timeout, "something odd", OTHER), OTHER);
    EXPECT_EQ(silent.code, ErrorCode::Network);
    EXPECT_EQ(silent.message, "网络不稳定，没连上对方网站");
    // An error of kind Other is judged by its text, and the `ERROR:` prefix is cleaned off the
    // message.
    auto other = errors::from_http(http::Error(Kind::Other, "ERROR: weird thing", OTHER), OTHER);
    EXPECT_EQ(other.code, ErrorCode::Unknown);
    EXPECT_EQ(other.message, "weird thing");
}

TEST(FailureSources, FileErrors) {
    ZhCN zh;
    auto full = errors::from_io(std::error_code(ENOSPC, std::generic_category()), "No space left on device");
    // ASSERT and not EXPECT, because the lines below dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->code, ErrorCode::Disk);
    EXPECT_EQ(full->message, "保存位置的磁盘满了");
    EXPECT_EQ(full->raw, "No space left on device");
    // The text is empty here and in the next rows, so the error number alone decides. A used-up
    // quota reads the same as a full disk.
    EXPECT_EQ(errors::from_io(std::error_code(EDQUOT, std::system_category()), "")->message, "保存位置的磁盘满了");
    EXPECT_EQ(errors::from_io(std::error_code(EACCES, std::generic_category()), "")->message, "没有权限写入保存位置");
    EXPECT_EQ(errors::from_io(std::error_code(EROFS, std::generic_category()), "")->message, "没有权限写入保存位置");
    EXPECT_EQ(errors::from_io(std::error_code(ENAMETOOLONG, std::generic_category()), "")->message, "文件名太长，保存不了");
    // An existing file is not a failure of the disk, so the result is empty and the text does not
    // change that.
    EXPECT_FALSE(errors::from_io(std::error_code(EEXIST, std::generic_category()), "File exists"));
}

TEST(FailureSources, FromAnyError) {
    ZhCN zh;
    // Builds what a caller catches after context has been added: `inner` is thrown, then wrapped
    // from inside its own handler, which is where `throw_with_nested` can pick it up. `inner` is
    // taken by its own type through `auto`, so the nested exception keeps that type. `from_error`
    // has to look below the Context to find it.
    auto chain = [](auto inner, const char* context) {
        try {
            try {
                throw inner;
            } catch (...) {
                std::throw_with_nested(errors::Context(context));
            }
        } catch (...) {
            return std::current_exception();
        }
    };
    auto inner = errors::Failure::make(ErrorCode::NeedLogin, "要登录", "raw");
    inner.site = "YouTube";
    inner.reason = "x";
    // A finished Failure comes back whole. Its own site and reason stay, although OTHER names no
    // site and the context says "probing".
    EXPECT_EQ(errors::from_error(chain(errors::FailureError(inner), "probing"), OTHER), inner);

    auto python = errors::from_error(chain(tools::missing("python3"), "starting"), YT);
    EXPECT_EQ(python.code, ErrorCode::Tool);
    EXPECT_EQ(python.message, "下载组件出了问题");
    // The missing program says nothing about the site, so the name is taken from the link.
    EXPECT_EQ(python.site, "YouTube");
    EXPECT_EQ(errors::from_error(chain(tools::missing("ffprobe"), "x"), OTHER).message, "下载组件出了问题（没有找到 ffprobe）");

    // The error number inside the `filesystem_error` decides here, as it does in `from_io`.
    auto disk = errors::from_error(
        chain(std::filesystem::filesystem_error("write", std::error_code(ENOSPC, std::generic_category())), "saving"),
        OTHER);
    EXPECT_EQ(disk.code, ErrorCode::Disk);
    auto http_error = errors::from_error(chain(http::Error(http::Error::Kind::Status, "HTTP 404", OTHER, 404), "get"), OTHER);
    EXPECT_EQ(http_error.code, ErrorCode::Unavailable);
    // A plain Error has nothing but text, so that text is classified like tool output.
    auto text = errors::from_error(chain(errors::Error("ERROR: Video unavailable"), "download"), OTHER);
    EXPECT_EQ(text.code, ErrorCode::Unavailable);
}

TEST(FailureSources, Aria2AndFfmpeg) {
    ZhCN zh;
    auto gone = errors::classify_aria2(3, "[ERROR] errorCode=3 Resource not found", OTHER);
    EXPECT_EQ(gone.code, ErrorCode::Unavailable);
    EXPECT_EQ(gone.message, "文件不存在（404），链接可能已经失效");
    // The exit code outranks the output: 9 means Disk although the text speaks of a connection. As
    // the text does not say that the disk is full, the sentence names both space and permission.
    auto disk = errors::classify_aria2(9, "[ERROR] connection reset by peer", OTHER);
    EXPECT_EQ(disk.code, ErrorCode::Disk);
    EXPECT_EQ(disk.message, "保存位置没有空间或没有权限");
    // With neither a telling exit code nor any output, the message and `raw` are both built from
    // the number.
    auto unknown = errors::classify_aria2(1, "", OTHER);
    EXPECT_EQ(unknown.code, ErrorCode::Unknown);
    EXPECT_EQ(unknown.message, "aria2 下载失败（错误码 1）");
    EXPECT_EQ(unknown.raw, "aria2c exit 1");
    // A process that ended without an exit code is written as -1.
    EXPECT_EQ(errors::classify_aria2(std::nullopt, "", OTHER).raw, "aria2c exit -1");
    // This exit code leaves the decision to the status in the output, and 503 makes it Network.
    auto status = errors::classify_aria2(22, "[ERROR] x status=503 y", OTHER);
    EXPECT_EQ(status.code, ErrorCode::Network);
    EXPECT_EQ(status.raw, "[ERROR] x status=503 y");
    // The text decides here too: a wrong version number in the TLS exchange is Blocked.
    auto blocked = errors::classify_aria2(8, "ERROR: wrong version number", OTHER);
    EXPECT_EQ(blocked.code, ErrorCode::Blocked);

    auto forbidden = errors::classify_ffmpeg("[https @ 0x1] HTTP error 403 Forbidden\nServer returned 403 Forbidden", OTHER);
    EXPECT_EQ(forbidden.code, ErrorCode::NeedVerify);
    // The same sentence as `http_status` gives for a 403, so a refusal reads alike whichever tool
    // met it.
    EXPECT_EQ(forbidden.message, "对方网站拒绝了下载请求（403），可能要用浏览器插件下载");
    auto odd = errors::classify_ffmpeg("Input #0\nSomething odd happened", OTHER);
    EXPECT_EQ(odd.code, ErrorCode::Unknown);
    // When no rule fits, the last line of the output is shown after a prefix saying that the file
    // could not be made.
    EXPECT_EQ(odd.message, "生成文件失败：Something odd happened");
}
