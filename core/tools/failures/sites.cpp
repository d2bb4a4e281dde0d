// Site names and the link tests of failures: which site a link belongs to, image posts,
// WeChat Channels pages, the address yt-dlp landed on, and when a scheduled stream starts.
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/tools/failures.hpp"
#include "core/tools/failures/internal.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/model/login.hpp"

namespace errors {

namespace {

// `name` is the untranslated i18n key: site_name hands it out as a view into the static table,
// which outlives the call, and site_text translates it.
struct Site {
    std::string_view host, name;
};

// First match wins; a host also matches its subdomains.
constexpr std::array<Site, 42> SITES{{
    {"youtube.com", i18n::key("YouTube")},
    {"youtu.be", i18n::key("YouTube")},
    {"bilibili.com", i18n::key("哔哩哔哩")},
    {"b23.tv", i18n::key("哔哩哔哩")},
    {"x.com", i18n::key("X")},
    {"twitter.com", i18n::key("X")},
    {"instagram.com", i18n::key("Instagram")},
    {"tiktok.com", i18n::key("TikTok")},
    {"douyin.com", i18n::key("抖音")},
    {"iesdouyin.com", i18n::key("抖音")},
    {"vimeo.com", i18n::key("Vimeo")},
    {"facebook.com", i18n::key("Facebook")},
    {"fb.watch", i18n::key("Facebook")},
    {"twitch.tv", i18n::key("Twitch")},
    {"weibo.com", i18n::key("微博")},
    {"weibo.cn", i18n::key("微博")},
    {"xiaohongshu.com", i18n::key("小红书")},
    {"xhslink.com", i18n::key("小红书")},
    {"kuaishou.com", i18n::key("快手")},
    {"reddit.com", i18n::key("Reddit")},
    {"soundcloud.com", i18n::key("SoundCloud")},
    {"dailymotion.com", i18n::key("Dailymotion")},
    {"threads.net", i18n::key("Threads")},
    {"threads.com", i18n::key("Threads")},
    {"weixin.qq.com", i18n::key("微信")},
    {"v.qq.com", i18n::key("腾讯视频")},
    {"iqiyi.com", i18n::key("爱奇艺")},
    {"youku.com", i18n::key("优酷")},
    {"nicovideo.jp", i18n::key("niconico")},
    {"ixigua.com", i18n::key("西瓜视频")},
    {"zhihu.com", i18n::key("知乎")},
    {"acfun.cn", i18n::key("AcFun")},
    {"rednote.com", i18n::key("小红书")},
    {"mgtv.com", i18n::key("芒果TV")},
    {"music.163.com", i18n::key("网易云音乐")},
    {"ximalaya.com", i18n::key("喜马拉雅")},
    {"patreon.com", i18n::key("Patreon")},
    {"flickr.com", i18n::key("Flickr")},
    {"pixiv.net", i18n::key("pixiv")},
    {"9gag.com", i18n::key("9GAG")},
    {"imgur.com", i18n::key("Imgur")},
    {"lemon8-app.com", i18n::key("Lemon8")},
}};

constexpr std::array<std::string_view, 9> FULL_SUPPORT{
    "youtube.com", "youtu.be", "bilibili.com", "x.com", "twitter.com",
    "instagram.com", "vimeo.com", "facebook.com", "soundcloud.com",
};

// StartsWith ties the marker to the start of the path; Contains takes it anywhere, for paths with
// something before it such as "/@name/photo/1"; Any lets the host alone decide.
enum class PathRule { StartsWith, Contains, Any };
// `a` and `b` must be lower case, since is_image_post compares them with a lower-cased path.
// Contains reads `a` alone.
struct ImageRule {
    std::string_view host;
    PathRule rule;
    std::string_view a, b;  // `b` is a second prefix (Imgur)
};
constexpr std::array<ImageRule, 11> IMAGE_RULES{{
    {"douyin.com", PathRule::StartsWith, "/note/", {}},
    {"tiktok.com", PathRule::Contains, "/photo/", {}},
    {"pixiv.net", PathRule::Contains, "/artworks/", {}},
    {"flickr.com", PathRule::StartsWith, "/photos/", {}},
    {"imgur.com", PathRule::StartsWith, "/gallery/", "/a/"},
    {"500px.com", PathRule::StartsWith, "/photo/", {}},
    {"artstation.com", PathRule::StartsWith, "/artwork/", {}},
    {"deviantart.com", PathRule::Contains, "/art/", {}},
    {"dribbble.com", PathRule::StartsWith, "/shots/", {}},
    {"pexels.com", PathRule::StartsWith, "/photo/", {}},
    {"lemon8-app.com", PathRule::Any, {}, {}},
}};

// WeChat's web host: shared Channels links are this host with "/sph/…"; the Channels pages
// themselves live on their own host below it.
constexpr std::string_view WECHAT_WEB = "weixin.qq.com";
constexpr std::string_view CHANNELS_WEB = "channels.weixin.qq.com";

}  // namespace

namespace detail {

// A result doesn't promise a host: callers that need one must look at has_host, as norm_host does.
std::optional<Link> parse_link(std::string_view text) {
    auto url = net::Url::try_parse(trim(text));
    if (!url) return std::nullopt;
    Link link;
    link.scheme = url->scheme();
    link.host = url->host();
    link.has_host = !link.host.empty();
    link.path = url->path();
    if (url->query()) {
        link.query = *url->query();
        link.has_query = true;
    }
    return link;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) { return net::parse_form(query); }

// An unreadable link and one without a host both give the empty string, so callers have a single
// case to test.
std::string norm_host(std::string_view link) {
    auto parsed = parse_link(link);
    if (!parsed || !parsed->has_host) return {};
    return std::string(login::without_www(parsed->host));
}

std::string site_text(std::string_view link) {
    auto name = site_name(link);
    return name ? i18n::dynamic(*name) : std::string();
}

}  // namespace detail

// A link on m.youtube.com matches the youtube.com row as a subdomain and gives "YouTube"; one on
// 500px.com passes every row and gives nullopt.
std::optional<std::string_view> site_name(std::string_view link) {
    auto host = detail::norm_host(link);
    if (host.empty()) return std::nullopt;
    for (const auto& site : SITES)
        if (login::host_under(host, site.host)) return site.name;
    return std::nullopt;
}

bool full_support(std::string_view link) {
    auto host = detail::norm_host(link);
    for (auto h : FULL_SUPPORT)
        if (login::host_under(host, h)) return true;
    return false;
}

// The marker is matched with its capitals, so `text` must be the output as written, not
// lower-cased. Only the first occurrence is read, and the word after it counts only if it parses
// as a link.
std::optional<std::string> landed_url(std::string_view text) {
    constexpr std::string_view MARK = "Unsupported URL: ";
    auto at = text.find(MARK);
    if (at == text.npos) return std::nullopt;
    auto rest = detail::trim_start(text.substr(at + MARK.size()));
    // The run of non-space ends at the first white space character, Unicode spaces included.
    std::size_t end = 0;
    // `next` moves past the character just read while `end` stays at its start, and the break
    // skips the step that would move `end` on. With "ab c" the loop stops at end = 2, so the word
    // is "ab" and no multi-byte character is cut.
    for (std::size_t next = 0; end < rest.size(); end = next)
        if (text::is_space(text::next_char(rest, next))) break;
    auto word = rest.substr(0, end);
    if (word.empty() || !detail::parse_link(word)) return std::nullopt;
    return std::string(word);
}

bool is_image_post(std::string_view link) {
    auto host = detail::norm_host(link);
    if (host.empty()) return false;
    // A non-empty norm_host means parse_link has succeeded on this same text, so `parsed` holds a
    // value and is read unchecked below.
    auto parsed = detail::parse_link(link);
    std::string path = detail::ascii_lower(parsed->path);
    for (const auto& r : IMAGE_RULES) {
        if (!login::host_under(host, r.host)) continue;
        switch (r.rule) {
        case PathRule::Any:
            return true;
        case PathRule::Contains:
            if (detail::contains(path, r.a)) return true;
            break;
        case PathRule::StartsWith:
            // Every string starts with the empty prefix, so without the test on `b` each path on
            // douyin.com would pass as an image post.
            if (path.starts_with(r.a) || (!r.b.empty() && path.starts_with(r.b))) return true;
            break;
        }
    }
    return false;
}

bool is_wechat_channels(std::string_view link) {
    auto parsed = detail::parse_link(link);
    if (!parsed || !parsed->has_host) return false;
    const auto& host = parsed->host;
    // The host must match exactly: with host_under, a "/sph/" path on any other subdomain of
    // weixin.qq.com would count too.
    if (host == WECHAT_WEB && parsed->path.starts_with("/sph/")) return true;
    return login::host_under(host, CHANNELS_WEB);
}

// Only the time is given when the stream starts on today's local date, otherwise month and day as
// well. Start and present are both shifted by the UTC offset in force now, so they are compared in
// one calendar.
std::string live_at_text(std::int64_t starts_at_ms) {
    using namespace std::chrono;
    std::time_t now_t = std::time(nullptr);
    std::tm local{};
    // Stays 0, that is UTC, when the local time can't be had; an offset beyond 25:59:59 either way
    // is put back to 0 as well.
    long offset = 0;
    if (::localtime_r(&now_t, &local)) offset = local.tm_gmtoff;
    constexpr long LIMIT = 25 * 3600 + 59 * 60 + 59;
    if (offset > LIMIT || offset < -LIMIT) offset = 0;

    // Division rounds towards zero, so a negative remainder takes off one more second to round
    // down: -1500 ms gives -1 - 1 = -2.
    std::int64_t secs = starts_at_ms / 1000 - ((starts_at_ms % 1000) < 0 ? 1 : 0);
    // The bounds run from the start of year -9999 to the last second of year 9999. They are
    // checked before the offset is added, so the sum can't overflow and the date stays within what
    // std::chrono::year holds.
    const std::int64_t first = sys_days(year(-9999) / January / 1).time_since_epoch().count() * 86400LL;
    const std::int64_t last = sys_days(year(10000) / January / 1).time_since_epoch().count() * 86400LL - 1;
    if (secs < first || secs > last) return i18n::text("直播还没开始");

    // Gives the local date and the seconds since local midnight; floor keeps the latter in
    // 0..86399 before 1970 too. With an offset of 28800, 1700000000 becomes 1700028800: 15
    // November 2023 and 22400 seconds, printed as 06:13.
    auto local_of = [&](std::int64_t s) {
        std::int64_t t = s + offset;
        auto day = floor<std::chrono::days>(sys_seconds(seconds(t)));
        return std::pair{year_month_day(day), t - day.time_since_epoch().count() * 86400LL};
    };
    auto [start_day, start_secs] = local_of(secs);
    auto [today, now_secs] = local_of(static_cast<std::int64_t>(now_t));
    (void)now_secs;
    auto time = fmt::format("{:02}:{:02}", start_secs / 3600, (start_secs / 60) % 60);
    if (start_day == today) return i18n::fill("直播 {time} 开始", {{"time", time}});
    unsigned month = static_cast<unsigned>(start_day.month());
    unsigned day = static_cast<unsigned>(start_day.day());
    std::string date;
    auto lang = i18n::current();
    // These languages share one numeric form, built here directly; for the others the named
    // placeholders let the translation order month and day.
    if (lang == i18n::Lang::ZhCN || lang == i18n::Lang::ZhTW || lang == i18n::Lang::Ja)
        date = fmt::format("{}月{}日", month, day);
    else
        date = i18n::fill("{month}月{day}日§日期：月、日都是数字", {{"month", month}, {"day", day}});
    return i18n::fill("直播 {date} {time} 开始", {{"date", date}, {"time", time}});
}

}  // namespace errors
