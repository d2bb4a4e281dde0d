// Classification of tool output: ordered rules over fixed text fragments ("needles"), the HTTP
// status named in the text and the link. The first rule that holds decides.
#include <array>

#include <re2/re2.h>

#include "core/tools/failures.hpp"
#include "core/tools/failures/internal.hpp"
#include "core/base/i18n.hpp"

namespace errors {

namespace {

using detail::contains;
using N = std::string_view;

// Text in focus() and lower_quotes() form is searched, so needles here and in the groups below
// must be lower case. Each array's size must equal its entry count: a surplus slot would be an
// empty needle, which occurs in every text.
constexpr std::array<N, 10> TOOL_FAILED_NEEDLES{
    "没有找到 yt-dlp", "没有找到 ffmpeg", "没有找到 ffprobe", "没有找到 aria2c", "没有找到 python",
    "启动外部工具失败", "启动 yt-dlp 失败", "启动 aria2 失败",  "启动 ffmpeg 失败", "返回的信息无法解析",
};
constexpr std::array<N, 9> TOOL_CRASH_NEEDLES{
    "traceback (most recent call last)", "[pyi-", "failed to load python shared library", "modulenotfounderror",
    "importerror:", "bad cpu type", "exec format error", "no such option:", "killed: 9",
};
// The space that ends "errorcode=28 " closes the number. Throughout the groups this keeps a short
// code from matching a longer one: "errorcode=2 " does not occur in "errorcode=22 ".
constexpr std::array<N, 8> FFMPEG_NEEDLES{
    "ffprobe and ffmpeg not found", "ffmpeg not found", "ffprobe not found", "ffmpeg is not installed",
    "--ffmpeg-location", "unknown encoder", "encoder not found", "errorcode=28 ",
};
constexpr std::array<N, 3> JS_RUNTIME_NEEDLES{
    "no supported javascript runtime", "javascript runtime could be found", "challenge solving failed"};
// These phrases also stand in UNAVAILABLE_NEEDLES or NO_MEDIA_NEEDLES, so they count as a tool
// failure only together with a JS_RUNTIME_NEEDLES hit.
constexpr std::array<N, 3> JS_SYMPTOM_NEEDLES{
    "this video is not available", "requested format is not available", "no video formats found"};
constexpr std::array<N, 10> UPCOMING_NEEDLES{
    "live event will begin", "premieres in", "premiere will begin", "is not currently live",
    "stream has not started", "live event has not started", "waiting for scheduled stream", "has not yet started",
    "channel offline", "saluran offline",
};
constexpr std::array<N, 3> LIVE_NOW_NEEDLES{"正在进行的直播", "is currently live", "this is a live stream"};
constexpr std::array<N, 8> DRM_NEEDLES{
    "drm protected", "drm protection", "known to use drm", "widevine", "fairplay", "playready", "可能是 drm",
    "sample-aes",
};
constexpr std::array<N, 11> BOT_CHECK_NEEDLES{
    "not a bot", "captcha", "cloudflare anti-bot", "anti-bot challenge", "fresh cookies",
    "not necessarily logged in", "verify you are human", "unusual traffic", "are you a robot", "bot detection",
    "client challenge",
};
// Fragments are cut short to cover several wordings: "available in your country" is found in both
// "not available in your country" and "only available in your country". is_geo() adds the "only
// available in ..." form, which needs a look at the next word.
constexpr std::array<N, 14> GEO_NEEDLES{
    "not available from your location", "available in your country", "available in your region",
    "not available in your area", "geo restriction", "geo-restriction", "geo restricted", "geo-restricted",
    "geoblock", "geo blocked", "geolocation", "use a vpn or a proxy server", "utenfor norge",
    "request_failed: 163",
};
// "sign in" is broad, so the bot check has to run earlier: "sign in to confirm you're not a bot"
// holds needles of both groups and must end as NeedVerify.
constexpr std::array<N, 31> LOGIN_NEEDLES{
    "confirm your age", "age-restricted", "age restricted", "inappropriate for some users", "private video",
    "video is private", "set to private", "members-only", "members only", "join this channel",
    "only available for registered users", "requires authentication", "login required", "login to", "log in to",
    "sign in", "account credentials", "use --cookies", "--cookies-from-browser", "--video-password",
    "password protected", "protected by a password", "premium members", "requires a subscription",
    "appropriate subscription", "authorization failed", "errorcode=24 ", "unauthorized",
    "you do not have access to this post", "konten pribadi", "private content",
};
constexpr std::array<N, 7> RATE_LIMIT_NEEDLES{
    "too many requests", "rate-limit", "rate limit", "rate-limited", "ratelimit", "try again later", "slow down"};
// Shared with names_cert_problem(). Entries without spaces, such as "unknownissuer", match error
// names written as one word.
constexpr std::array<N, 17> CERT_NEEDLES{
    "certificate verify failed", "certificate_verify_failed", "hostname mismatch", "certificate is not valid for",
    "no alternative certificate subject name", "self signed certificate", "self-signed certificate",
    "unable to get local issuer certificate", "ssl certificate problem", "certificate has expired",
    "certificate has been revoked", "certificate revoked", "certificate is not trusted", "invalid peer certificate",
    "notvalidforname", "unknownissuer", "invalidcertificate",
};
constexpr std::array<N, 7> BLOCKED_NEEDLES{
    "ssl/tls handshake failure", "tlsv1 alert", "wrong_version_number", "wrong version number",
    "ip address is blocked", "your ip is blocked", "access from your ip",
};
constexpr std::array<N, 26> DISK_NEEDLES{
    "no space left", "errno 28", "disk full", "not enough disk space", "errorcode=9 ", "read-only file system",
    "errno 30", "permission denied", "errno 13", "operation not permitted", "unable to open for writing",
    "unable to write data", "unable to create directory", "failed to make the directory",
    "could not create new file", "errorcode=13 ", "errorcode=14 ", "errorcode=15 ", "errorcode=16 ",
    "errorcode=17 ", "errorcode=18 ", "disk quota exceeded", "file name too long", "写不进", "磁盘满",
    "没有权限写入",
};
constexpr std::array<N, 12> EXTRACTOR_NEEDLES{
    "an extractor error has occurred", "unable to extract", "unable to find embedded", "can't find any video",
    "cannot parse data", "server reported error", "phantomjs not found", "response data has no m3u header",
    "list index out of range", "keyerror(", "'nonetype' object", "object has no attribute",
};
constexpr std::array<N, 28> UNAVAILABLE_NEEDLES{
    "video unavailable", "has been removed", "no longer available", "does not exist", "doesn't exist",
    "has been deleted", "was deleted", "been terminated", "this video is not available", "this tweet is unavailable",
    "post is unavailable", "post isn't available", "content isn't available", "content is not available",
    "video is unavailable", "this video has been disabled", "recording is not available",
    "downloadable vod is not available", "error while getting the playlist: true", "incomplete youtube id",
    "looks truncated", "resource not found", "video not found", "page not found", "file not found",
    "errorcode=3 ", "errorcode=4 ", "文件不存在",
};
constexpr std::array<N, 3> UNSUPPORTED_NEEDLES{"unsupported url", "no suitable extractor", "is not a valid url"};
constexpr std::array<N, 3> NO_FORMATS_NEEDLES{"no video formats found", "no formats found", "no video could be found"};
constexpr std::array<N, 2> TOO_MANY_NEEDLES{"http error 429", "too many requests"};
constexpr std::array<N, 3> NOT_A_VIDEO_NEEDLES{"not a video", "does not contain a video", "there is no video in this post"};
// Ambiguous on their own; they point to an image post only when is_image_post() holds for the
// link.
constexpr std::array<N, 4> EMPTY_POST_NEEDLES{
    "no video formats found", "no video could be found", "playlist has no entries", "没有视频"};
constexpr std::array<N, 2> INVALID_DATA_NEEDLES{
    "error opening input files: invalid data", "invalid data found when processing input"};
// Several of these phrases also serve earlier, narrower rules (JavaScript runtime, rate limit,
// image posts), so this group may only be tested after them.
constexpr std::array<N, 13> NO_MEDIA_NEEDLES{
    "no video formats found", "no video could be found", "there is no video", "there's no video",
    "does not contain any media", "does not contain a video", "no media found", "no formats found",
    "requested format is not available", "playlist does not have any entries", "没有找到可下载的清晰度",
    "分片列表是空的", "没有找到视频",
};
constexpr std::array<N, 2> FORBIDDEN_NEEDLES{"403 forbidden", "forbidden"};
// "unable to download video data" is in NETWORK_NEEDLES too; the 403 rule has to see it first.
constexpr std::array<N, 2> FORBIDDEN_DATA_NEEDLES{"unable to download video data", "server returned 403"};
// The broadest group, tested last. Phrases such as "unable to download webpage" often introduce a
// more exact cause on the same line, which an earlier rule should pick up.
constexpr std::array<N, 43> NETWORK_NEEDLES{
    "timed out", "timeout", "connection reset", "connection refused", "connection aborted",
    "network is unreachable", "no route to host", "temporary failure in name resolution",
    "name or service not known", "nodename nor servname", "could not resolve", "failed to resolve", "getaddrinfo",
    "dns error", "name resolution", "remote end closed connection", "incompleteread", "incomplete read",
    "bytes read", "eof occurred in violation of protocol", "connection broken", "broken pipe",
    "error sending request", "failed to establish connection", "network problem", "too slow downloading speed",
    "unable to download webpage", "unable to download api page", "unable to download json",
    "unable to download video data", "giving up after", "errorcode=2 ", "errorcode=5 ", "errorcode=6 ",
    "errorcode=19 ", "errorcode=22 ", "errorcode=23 ", "errorcode=29 ", "连不上", "超时", "没有收到数据",
    "一直断开", "一直没下载成功",
};

template <std::size_t K>
bool holds(std::string_view text, const std::array<N, K>& needles) noexcept {
    return has(text, std::span<const N>(needles));
}

// Compiled once, on the first call. Group 1 is the optional day ("i dag" or "i morgen"), group 2
// the time with ':' or '.' between hours and minutes. The pattern is lower case, so the input must
// be as well.
const RE2& nrk_re() {
    static const RE2 re("kommer (i dag|i morgen)? ?kl\\.? ?([0-9]{1,2}[:.][0-9]{2})");
    return re;
}

// Leaves the message empty, which tells classify() to fetch the standard sentence for the code
// from msg().
Detail code_only(ErrorCode code) { return Detail{.code = code}; }

// The message must already be translated, since classify() passes it on as it is.
Detail with_message(ErrorCode code, std::string message, std::optional<std::string> brief = std::nullopt) {
    return Detail{.message = std::move(message), .brief = std::move(brief), .code = code};
}

// Builds the "not online yet" sentence from NRK's notice. "kommer i morgen kl. 20.30" gives the
// day "i morgen" and the time "20:30"; a notice without a readable time gets the general sentence.
// The groups are views into `focused`, hence the copy of the time before it is edited.
Detail nrk(std::string_view focused) {
    std::string day, time;
    re2::StringPiece input(focused.data(), focused.size());
    re2::StringPiece groups[3];
    if (!nrk_re().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3))
        return with_message(ErrorCode::LiveUpcoming, i18n::text("这一集还没上线"));
    time = std::string(groups[2].data(), groups[2].size());
    for (auto& c : time)
        if (c == '.') c = ':';
    // RE2 gives a group that took no part in the match a null data pointer, so this tells a notice
    // without a day from one that has it.
    if (groups[1].data() == nullptr)
        return with_message(ErrorCode::LiveUpcoming, i18n::fill("这一集还没上线（挪威时间{time}）", {{"time", time}}));
    if (groups[1] == "i morgen")
        return with_message(ErrorCode::LiveUpcoming, i18n::fill("这一集还没上线（挪威时间明天 {time}）", {{"time", time}}));
    // The pattern allows just two days, so what remains here is "i dag".
    return with_message(ErrorCode::LiveUpcoming, i18n::fill("这一集还没上线（挪威时间今天 {time}）", {{"time", time}}));
}

// `deleted` picks the wording that also admits a removed video. The brief is the same sentence
// without the advice to use the browser extension.
Detail engine_pair(bool deleted) {
    if (deleted)
        return with_message(
            ErrorCode::Unsupported,
            i18n::text("下载引擎暂时读不了这个网站（可能是网站改版了，也可能视频已经删除），可以用浏览器插件在网页里下"),
            i18n::text("下载引擎暂时读不了这个网站（可能是网站改版了，也可能视频已经删除）"));
    return with_message(ErrorCode::Unsupported,
                        i18n::text("下载引擎暂时读不了这个网站（可能是网站改版了），可以用浏览器插件在网页里下"),
                        i18n::text("下载引擎暂时读不了这个网站（可能是网站改版了）"));
}

// Both bounds are inclusive; a missing status lies in no range.
bool in_range(std::optional<int> status, int lo, int hi) { return status && *status >= lo && *status <= hi; }

}  // namespace

// Each new needle group has to be added here by hand. Phrases shared by several groups appear more
// than once, and fragments written directly inside the rules are not included. The views point at
// string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> all_needles() {
    std::vector<std::string_view> out;
    auto add = [&](const auto& group) { out.insert(out.end(), group.begin(), group.end()); };
    add(TOOL_FAILED_NEEDLES), add(TOOL_CRASH_NEEDLES), add(FFMPEG_NEEDLES), add(JS_RUNTIME_NEEDLES);
    add(JS_SYMPTOM_NEEDLES), add(UPCOMING_NEEDLES), add(LIVE_NOW_NEEDLES), add(DRM_NEEDLES);
    add(BOT_CHECK_NEEDLES), add(GEO_NEEDLES), add(LOGIN_NEEDLES), add(RATE_LIMIT_NEEDLES), add(CERT_NEEDLES);
    add(BLOCKED_NEEDLES), add(DISK_NEEDLES), add(EXTRACTOR_NEEDLES), add(UNAVAILABLE_NEEDLES);
    add(UNSUPPORTED_NEEDLES), add(NO_FORMATS_NEEDLES), add(TOO_MANY_NEEDLES), add(NOT_A_VIDEO_NEEDLES);
    add(EMPTY_POST_NEEDLES), add(INVALID_DATA_NEEDLES), add(NO_MEDIA_NEEDLES), add(FORBIDDEN_NEEDLES);
    add(FORBIDDEN_DATA_NEEDLES), add(NETWORK_NEEDLES);
    return out;
}

bool detail::names_cert_problem(std::string_view lower_text) noexcept { return holds(lower_text, CERT_NEEDLES); }

Detail cert_detail() {
    return Detail{.message = i18n::text("这个网站的证书有问题（过期、被吊销，或者网络在中途拦截），为了安全没有连接"),
                  .brief = i18n::text("这个网站的证书有问题"),
                  .reason = "cert",
                  .code = ErrorCode::Blocked};
}

Detail image_post_detail() {
    return Detail{.message = i18n::text("这是图片帖，用浏览器插件在网页里下图片"),
                  .brief = i18n::text("这是图片帖"),
                  .reason = "image_post",
                  .code = ErrorCode::Unsupported};
}

Detail unknown_site() {
    return with_message(ErrorCode::Unsupported, i18n::text("Klipso 还不认识这个网站，可以用浏览器插件在网页里下"),
                        i18n::text("Klipso 还不认识这个网站"));
}

// "only available in germany" is a regional limit, "only available in the app" is not. The search
// goes on after an app mention, so a later place name in the same text still counts.
bool is_geo(std::string_view text) {
    if (holds(text, GEO_NEEDLES)) return true;
    constexpr std::string_view ONLY = "only available in ";
    for (auto at = text.find(ONLY); at != text.npos; at = text.find(ONLY, at + 1)) {
        auto rest = text.substr(at + ONLY.size());
        if (!rest.starts_with("app") && !rest.starts_with("the app")) return true;
    }
    return false;
}

// Decides whether the engine, rather than the video or the link, is at fault. The status is a
// separate argument so that classify_detail() can withhold it for YouTube while the text rules
// still apply; none means that later rules should decide.
std::optional<Detail> engine_lag(std::string_view focused, std::string_view lower_text,
                                 std::optional<int> status) {
    // Searched in the whole output because this notice can stand outside the error lines.
    if (contains(lower_text, "has been marked as broken")) return engine_pair(false);
    // Must come before the rule that reads any 404 as a deleted video: a failed metadata request
    // can also mean that the site changed its interface, so the message names both causes.
    if (contains(focused, "unable to download json metadata: http error 404")) return engine_pair(true);
    if (in_range(status, 400, 499)) {
        // These statuses have rules of their own in classify_detail() (401 login, 429 rate limit,
        // 451 region and so on) and must pass through. Another one, such as "http error 400", is
        // reported as the site refusing the engine.
        static constexpr std::array<int, 7> NAMED{401, 403, 404, 410, 418, 429, 451};
        bool named = std::find(NAMED.begin(), NAMED.end(), *status) != NAMED.end();
        if (!named && (contains(focused, "unable to download") || contains(focused, "http error")))
            return with_message(
                ErrorCode::Unsupported,
                i18n::fill("网站不接受下载引擎的请求（HTTP {status}）：链接可能失效了、要登录，或者网站改版了。可以用浏览器插件在网页里下",
                           {{"status", *status}}),
                i18n::fill("网站不接受下载引擎的请求（HTTP {status}）：链接可能失效了、要登录，或者网站改版了",
                           {{"status", *status}}));
    }
    if (holds(focused, EXTRACTOR_NEEDLES)) return engine_pair(false);
    // Missing formats alone prove nothing about the engine. They do when one line of the focused
    // text is a warning that something could not be extracted; otherwise the text goes on to the
    // image post and no-media rules.
    if (contains(focused, "no video formats found")) {
        for (auto line : detail::lines(focused))
            if (contains(line, "warning:") && contains(line, "unable to extract")) return engine_pair(false);
    }
    return std::nullopt;
}

// Judges by the page where the engine ended up, which often explains more than the error itself.
// `text` must keep its letter case because the landed address is read from it, while `lower_text`
// serves the phrase search.
Detail unsupported_url(std::string_view text, std::string_view lower_text, std::string_view link) {
    if (is_wechat_channels(link)) {
        auto f = wechat_channels(link);
        return with_message(ErrorCode::Unsupported, f.message);
    }
    auto landed = landed_url(text);
    // Without a reported landing page the link stands in for it, so the path checks below still
    // work and the redirect check is skipped.
    std::string address = landed ? *landed : std::string(link);
    auto parsed = detail::parse_link(address);
    std::string path = parsed ? detail::ascii_lower(parsed->path) : std::string();
    // The given link names the site first; the landed address helps with short links whose own
    // host is not in the site table.
    auto name = site_name(link);
    if (!name) name = site_name(address);
    std::string site = name ? i18n::dynamic(*name) : std::string();

    // Matched as prefixes of the lower-cased path, so "/login.php" counts as well.
    for (std::string_view login : {"/login", "/signin", "/sign_in", "/sign-in", "/passport", "/account/login"}) {
        if (!path.starts_with(login)) continue;
        if (parsed && parsed->has_query) {
            // A login page says in its query where it would return to.
            // "/login?redirectPath=/explore/" leads back to a general page, so the shared link is
            // dead; "/login?next=/video/12" leads to a video, so an account is needed.
            for (const auto& [key, value] : detail::query_pairs(parsed->query)) {
                auto k = detail::ascii_lower(key);
                if (k != "next" && k != "redirect" && k != "returnurl" && k != "return_to" && k != "redirecturl" &&
                    k != "redirectpath" && k != "redirect_uri")
                    continue;
                std::string target;
                // The return target may be a full address or a bare path. The latter is cut at
                // '?', and a value without one is kept whole, because substr() accepts npos as the
                // length.
                if (auto as_url = detail::parse_link(value)) target = as_url->path;
                else target = value.substr(0, value.find('?'));
                while (target.ends_with('/')) target.pop_back();
                target = detail::ascii_lower(target);
                // Removing the trailing slashes turns the root "/" into an empty target, which
                // therefore means the home page.
                if (target.empty() || target == "/home" || target == "/index" || target == "/explore" ||
                    target == "/discovery")
                    return with_message(ErrorCode::Unavailable, i18n::text("这个分享链接已经失效了（打开以后只跳到了网站首页）"));
                // The first return parameter decides; later ones are not consulted.
                break;
            }
        }
        return with_message(ErrorCode::NeedLogin, name ? i18n::fill("这个视频要登录{site}才能看", {{"site", site}})
                                                       : i18n::text("这个视频要登录账号才能看"));
    }
    if (path.starts_with("/404")) return with_message(ErrorCode::Unavailable, i18n::text("视频已被删除或不存在"));
    if (is_image_post(link) || is_image_post(address)) return image_post_detail();
    // A redirect to a bare home page on another host means that the share link has expired. On the
    // same host this is not concluded, and the rules below decide.
    if (address != link && (path.empty() || path == "/")) {
        auto link_parsed = detail::parse_link(link);
        bool same = parsed && parsed->has_host && link_parsed && link_parsed->has_host &&
                    parsed->host == link_parsed->host;
        if (!same)
            return with_message(ErrorCode::Unavailable, i18n::text("这个分享链接已经失效了（打开以后跳到了网站首页）"));
    }
    if (!name) return unknown_site();
    // The fallback notice is looked up in the whole output. On a fully supported site it does not
    // mean that the link type is unsupported, so such a link ends as NoMedia.
    if (contains(lower_text, "falling back on generic information extractor") && !full_support(link))
        return with_message(ErrorCode::Unsupported,
                            i18n::fill("下载引擎还不支持这种{site}链接，可以用浏览器插件在网页里下", {{"site", site}}),
                            i18n::fill("下载引擎还不支持这种{site}链接", {{"site", site}}));
    return code_only(ErrorCode::NoMedia);
}

// `focused` holds the error lines and `lower_text` the whole output; a rule reads the latter when
// its evidence may stand in warnings or a traceback. Needles overlap between groups, so moving a
// rule can change results even if its own test stays the same. The text must already be free of
// colour codes, as both callers here ensure.
Detail classify_detail(std::string_view text, std::string_view link) {
    const std::string lower_text = detail::lower_quotes(text);
    const std::string focused = focus(text);
    const auto status = http_status_in(focused);
    auto is = [&](int s) { return status && *status == s; };
    auto name = site_name(link);
    bool youtube = name && *name == "YouTube";

    if (holds(focused, TOOL_FAILED_NEEDLES)) return code_only(ErrorCode::Tool);
    if (holds(lower_text, TOOL_CRASH_NEEDLES)) return code_only(ErrorCode::Tool);
    if (holds(focused, FFMPEG_NEEDLES)) return code_only(ErrorCode::Tool);
    // Both halves are needed: "this video is not available" without the runtime notice falls
    // through to Unavailable.
    if (holds(lower_text, JS_RUNTIME_NEEDLES) && holds(focused, JS_SYMPTOM_NEEDLES)) return code_only(ErrorCode::Tool);
    if (holds(focused, UPCOMING_NEEDLES)) return code_only(ErrorCode::LiveUpcoming);
    if (contains(focused, "nrk said: kommer")) return nrk(focused);
    if (holds(focused, LIVE_NOW_NEEDLES)) return code_only(ErrorCode::Live);
    if (holds(focused, DRM_NEEDLES)) return code_only(ErrorCode::Drm);
    if (holds(focused, BOT_CHECK_NEEDLES)) return code_only(ErrorCode::NeedVerify);
    // Has to precede BLOCKED_NEEDLES, whose "ip address is blocked" is part of this phrase and
    // would give Blocked instead of Geo.
    if (contains(focused, "ip address is blocked from accessing this post")) {
        if (name)
            return with_message(ErrorCode::Geo, i18n::fill("这个视频可能已被删除，或者{site}在你现在的网络下不给看",
                                                           {{"site", i18n::dynamic(*name)}}));
        return with_message(ErrorCode::Geo, i18n::text("这个视频可能已被删除，或者网站在你现在的网络下不给看"));
    }
    if (is_geo(focused) || is(451)) return code_only(ErrorCode::Geo);
    if (holds(focused, LOGIN_NEEDLES) || is(401)) return code_only(ErrorCode::NeedLogin);
    if (holds(focused, RATE_LIMIT_NEEDLES) || is(429)) return code_only(ErrorCode::RateLimited);
    // Goes before the network rule: "unable to download webpage: certificate verify failed"
    // matches both, and the certificate is the real cause.
    if (holds(focused, CERT_NEEDLES)) return cert_detail();
    if (holds(focused, BLOCKED_NEEDLES)) return code_only(ErrorCode::Blocked);
    if (is(418))
        return with_message(ErrorCode::Blocked, i18n::text("这个网站拒绝了你现在的网络（HTTP 418），换个网络或代理再试"));
    if (holds(focused, DISK_NEEDLES)) return code_only(ErrorCode::Disk);
    // YouTube answers 4xx to an engine that is merely throttled or asked to sign in; that is
    // no sign that the engine cannot read the site.
    auto lag_status = youtube && in_range(status, 400, 499) ? std::nullopt : status;
    if (auto lag = engine_lag(focused, lower_text, lag_status)) return *lag;
    // Runs after engine_lag(), which has already taken the 404 of a JSON metadata request.
    if (holds(focused, UNAVAILABLE_NEEDLES) || is(404) || is(410)) return code_only(ErrorCode::Unavailable);
    if (holds(focused, UNSUPPORTED_NEEDLES)) return unsupported_url(text, lower_text, link);
    // The error line reports only missing formats, while the 429 that caused them may stand in an
    // earlier warning; hence the second test on the whole output. A "too many requests" in the
    // error line itself was caught above.
    if (holds(focused, NO_FORMATS_NEEDLES) && holds(lower_text, TOO_MANY_NEEDLES))
        return code_only(ErrorCode::RateLimited);
    if (holds(focused, NOT_A_VIDEO_NEEDLES)) return image_post_detail();
    // For a link of image post form, an empty result means pictures and not a failed read, so this
    // must come before NO_MEDIA_NEEDLES.
    if (is_image_post(link) && holds(focused, EMPTY_POST_NEEDLES)) return image_post_detail();
    if (name && *name == "小红书" && contains(focused, "no video formats found")) return image_post_detail();
    if (contains(focused, "ffmpeg exited with code 8"))
        return with_message(ErrorCode::Network,
                            i18n::text("网站在下载时拒绝了请求（HTTP 错误），可能是请求太频繁、有地区限制或者链接过期了，稍后重试"));
    // An unknown format alone is not enough; ffmpeg must also have exited with an error. The
    // direct "invalid data" messages need no second sign.
    if (holds(focused, INVALID_DATA_NEEDLES) ||
        (contains(lower_text, "the video format is unknown and cannot be downloaded") &&
         contains(focused, "ffmpeg exited")))
        return with_message(ErrorCode::NoMedia, i18n::text("下载到的不是视频或音频，可能是网页或别的文件"));
    if (holds(focused, NO_MEDIA_NEEDLES)) return code_only(ErrorCode::NoMedia);
    if (is(403) || holds(focused, FORBIDDEN_NEEDLES)) {
        // A 403 on the media data, after the page could be read, suggests a regional limit.
        // YouTube is excepted and, like a 403 on a page, gives NeedVerify. Tested before
        // NETWORK_NEEDLES, which also holds "unable to download video data".
        if (holds(focused, FORBIDDEN_DATA_NEEDLES) && !youtube)
            return with_message(ErrorCode::Geo, i18n::text("网站拒绝了下载（403），可能有地区限制，换个网络再试"));
        return code_only(ErrorCode::NeedVerify);
    }
    if (in_range(status, 500, 599)) return code_only(ErrorCode::Network);
    if (holds(focused, NETWORK_NEEDLES)) return code_only(ErrorCode::Network);
    return code_only(ErrorCode::Unknown);
}

// Removes colour codes first, as classify() does, so both give the same code for one text; no
// Failure is built.
ErrorCode classify_code(std::string_view text, std::string_view link) {
    return classify_detail(strip_ansi(text), link).code;
}

// The message comes from one of three places: the rule's own sentence, the tool's last error line
// when the code is Unknown, or msg() for the remaining codes.
Failure classify(std::string_view given, std::string_view link) {
    const std::string text = strip_ansi(given);
    auto d = classify_detail(text, link);
    std::string message;
    std::optional<std::string> brief;
    if (d.message) {
        message = std::move(*d.message);
        brief = std::move(d.brief);
    } else if (d.code == ErrorCode::Unknown) {
        message = last_line_orig(text);
    } else {
        // Tool failures are recognised partly by text outside the error lines, so msg() gets the
        // whole output for them and only the focused part for other codes.
        auto m = msg(d.code, link, d.code == ErrorCode::Tool ? detail::lower_quotes(text) : focus(text));
        message = std::move(m.message);
        brief = std::move(m.brief);
    }
    // The text without colour codes is kept as the raw text; is_engine_lag() later runs its rules
    // on it again.
    auto f = Failure::make(d.code, std::move(message), text);
    f.brief = std::move(brief);
    f.reason = std::move(d.reason);
    auto name = site_name(link);
    // A short link may carry no known site name, so the address reported by the engine is tried
    // next. If neither is known, the site stays unset.
    if (!name) {
        if (auto landed = landed_url(text)) name = site_name(*landed);
    }
    if (name) f.site = std::string(*name);
    return f;
}

// Unsupported also covers unknown sites and image posts, so the code alone is not enough and
// engine_lag() is run again on the raw text. The result therefore depends on `raw` still holding
// the tool's output, not a shortened message.
bool is_engine_lag(const Failure& failure) {
    if (failure.code != ErrorCode::Unsupported) return false;
    auto text = strip_ansi(failure.raw);
    auto focused = focus(text);
    return engine_lag(focused, lower(text), http_status_in(focused)).has_value();
}

}  // namespace errors
