/*
 * Maps links to login keys, and keys back to names and domains. A link goes through host_of to a
 * bare host, which site_of matches against the SITES table; site_key then gives the table id, or a
 * "host:" key for a host the table does not cover. key_name, key_domains and url_in_key accept
 * both kinds of key. The tables are constant, so lookups need no lock and returned table pointers
 * stay valid for the whole run. The browser functions search BROWSERS in the same way.
 */
#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include "core/sites/channels.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace login {

// ---------------------------------------------------------------------------------------------
// Sites

namespace {

using SV = std::string_view;
constexpr SV YOUTUBE_DOMAINS[] = {"youtube.com", "youtu.be", "youtube-nocookie.com"};
constexpr SV YOUTUBE_KEYS[] = {"SAPISID", "__Secure-3PAPISID"};
constexpr SV YOUTUBE_EXTRA[] = {"google.com"};
constexpr SV BILIBILI_DOMAINS[] = {"bilibili.com", "b23.tv"};
constexpr SV BILIBILI_KEYS[] = {"SESSDATA"};
constexpr SV X_DOMAINS[] = {"x.com", "twitter.com"};
constexpr SV X_KEYS[] = {"auth_token"};
constexpr SV INSTAGRAM_DOMAINS[] = {"instagram.com"};
constexpr SV SESSIONID_KEYS[] = {"sessionid"};
constexpr SV DOUYIN_DOMAINS[] = {"douyin.com", "iesdouyin.com"};
// Shared by the douyin and tiktok rows, so a change here affects both.
constexpr SV TT_KEYS[] = {"sid_tt", "sessionid"};
constexpr SV TIKTOK_DOMAINS[] = {"tiktok.com"};
constexpr SV FACEBOOK_DOMAINS[] = {"facebook.com", "fb.watch"};
constexpr SV FACEBOOK_KEYS[] = {"c_user"};
constexpr SV TWITCH_DOMAINS[] = {"twitch.tv"};
constexpr SV TWITCH_KEYS[] = {"auth-token"};
constexpr SV REDDIT_DOMAINS[] = {"reddit.com", "redd.it"};
constexpr SV REDDIT_KEYS[] = {"reddit_session"};
constexpr SV NICONICO_DOMAINS[] = {"nicovideo.jp"};
constexpr SV NICONICO_KEYS[] = {"user_session"};
constexpr SV XHS_DOMAINS[] = {"xiaohongshu.com", "xhslink.com", "rednote.com"};
constexpr SV XHS_KEYS[] = {"web_session"};
constexpr SV YUANBAO_DOMAINS[] = {"yuanbao.tencent.com"};
constexpr SV YUANBAO_KEYS[] = {"hy_token"};

// The address of the next page is encoded twice because it sits inside the already encoded
// continue value: %253A decodes first to %3A and then to a colon.
constexpr SV YOUTUBE_LOGIN =
    "https://accounts.google.com/ServiceLogin?service=youtube&uilel=3&passive=true&continue="
    "https%3A%2F%2Fwww.youtube.com%2Fsignin%3Faction_handle_signin%3Dtrue%26app%3Ddesktop%26hl%3Dzh-CN"
    "%26next%3Dhttps%253A%252F%252Fwww.youtube.com%252F&hl=zh-CN";

}  // namespace

// The notes are catalogue keys (translations in core/base/i18n/login.json), and so are the
// Chinese names, which the interface translates.
const std::array<Site, 12> SITES = {{
    {"youtube", "YouTube", YOUTUBE_DOMAINS, YOUTUBE_KEYS, YOUTUBE_LOGIN,
     i18n::key("只在年龄限制、会员视频、要确认不是机器人时才带上"), YOUTUBE_EXTRA, true},
    {"bilibili", i18n::key("哔哩哔哩"), BILIBILI_DOMAINS, BILIBILI_KEYS, "https://passport.bilibili.com/login",
     i18n::key("可以下 1080P 以上和大会员视频"), {}, true},
    {"x", "X", X_DOMAINS, X_KEYS, "https://x.com/i/flow/login", i18n::key("受限的帖子要登录才能下"), {}, true},
    {"instagram", "Instagram", INSTAGRAM_DOMAINS, SESSIONID_KEYS, "https://www.instagram.com/accounts/login/",
     i18n::key("大部分帖子要登录才能下"), {}, true},
    {"douyin", i18n::key("抖音"), DOUYIN_DOMAINS, TT_KEYS, "https://www.douyin.com/",
     i18n::key("提示要新的 cookies 时，在网页里打开一次就行"), {}, true},
    {"tiktok", "TikTok", TIKTOK_DOMAINS, TT_KEYS, "https://www.tiktok.com/login", i18n::key("年龄限制、私密视频要登录"), {},
     true},
    {"facebook", "Facebook", FACEBOOK_DOMAINS, FACEBOOK_KEYS, "https://www.facebook.com/login/",
     i18n::key("只对好友可见的视频要登录"), {}, false},
    {"twitch", "Twitch", TWITCH_DOMAINS, TWITCH_KEYS, "https://www.twitch.tv/login", i18n::key("订阅专享的回放要登录"), {},
     false},
    {"reddit", "Reddit", REDDIT_DOMAINS, REDDIT_KEYS, "https://www.reddit.com/login/", i18n::key("成人内容和私密社区要登录"),
     {}, false},
    {"niconico", "niconico", NICONICO_DOMAINS, NICONICO_KEYS, "https://account.nicovideo.jp/login",
     i18n::key("高画质和会员视频要登录"), {}, false},
    {"xiaohongshu", i18n::key("小红书"), XHS_DOMAINS, XHS_KEYS, "https://www.xiaohongshu.com/explore", i18n::key("部分笔记要登录才能看"),
     {}, false},
    {"yuanbao", i18n::key("腾讯元宝"), YUANBAO_DOMAINS, YUANBAO_KEYS, "https://yuanbao.tencent.com/",
     i18n::key("用来下微信视频号。元宝账号有被封的先例，建议用不常用的号"), {}, true},
}};

// Ids must be lower case, since browser_arg lowers the setting before it compares.
const std::array<Browser, 8> BROWSERS = {{
    {"chrome", "Chrome"},
    {"safari", "Safari"},
    {"edge", "Edge"},
    {"brave", "Brave"},
    {"firefox", "Firefox"},
    {"vivaldi", "Vivaldi"},
    {"opera", "Opera"},
    {"chromium", "Chromium"},
}};

std::optional<std::string> host_of(std::string_view link) {
    auto l = net::Url::try_parse(link);
    if (!l || (l->scheme() != "http" && l->scheme() != "https") || l->host().empty()) return std::nullopt;
    // "example.org." names the same host as "example.org".
    std::string host(without_final_dot(l->host()));
    if (host.empty()) return std::nullopt;
    return std::string(without_www(host));
}

// Share links are tested first, because they belong to yuanbao whatever their host is. Otherwise
// the first row with a matching domain wins, so row order would matter if domains overlapped.
const Site* site_of(std::string_view link) {
    if (channels::is_share(link)) return site_by_id("yuanbao");
    auto host = host_of(link);
    if (!host) return nullptr;
    for (const auto& site : SITES)
        for (auto d : site.domains)
            if (host_under(*host, d)) return &site;
    return nullptr;
}

const Site* site_by_id(std::string_view key) noexcept {
    for (const auto& site : SITES)
        if (site.id == key) return &site;
    return nullptr;
}

// A link on bilibili.com gives "bilibili", one on example.org gives "host:example.org", and one
// without an http or https host gives none.
std::optional<std::string> site_key(std::string_view link) {
    if (auto* site = site_of(link)) return std::string(site->id);
    if (auto host = host_of(link)) return "host:" + *host;
    return std::nullopt;
}

namespace detail {
// The host of a "host:" key; none for any other key.
std::optional<std::string_view> host_key(std::string_view key) noexcept {
    // The result is a view into key, so it must not outlive the string behind it:
    // "host:example.org" gives its last 11 characters.
    if (key.size() > 4 && key.starts_with("host:")) return key.substr(5);
    return std::nullopt;
}
}  // namespace detail

std::string key_name(std::string_view key) {
    if (auto host = detail::host_key(key)) return std::string(*host);
    if (auto* site = site_by_id(key)) return std::string(site->name);
    return std::string(key);
}

// A host key covers links whose host passes host_under; a site key requires that the link resolves
// to that very row, so "youtube" also accepts a youtu.be link.
bool url_in_key(std::string_view link, std::string_view key) {
    if (auto host = detail::host_key(key)) {
        auto h = host_of(link);
        return h && host_under(*h, *host);
    }
    auto* site = site_of(link);
    return site && site->id == key;
}

// An unknown key yields an empty list, not an error.
std::vector<std::string> key_domains(std::string_view key) {
    if (auto host = detail::host_key(key)) return {std::string(*host)};
    if (auto* site = site_by_id(key)) return {site->domains.begin(), site->domains.end()};
    return {};
}

// Extra domains do not count here: site_of looks only at domains, so a google.com link is not
// YouTube.
bool is_youtube(std::string_view link) {
    auto* site = site_of(link);
    return site && site->id == "youtube";
}

// Returns the id from the table, not the lowered copy, which dies with this call. An unlisted
// browser gives none, and plan then uses no browser.
std::optional<std::string_view> browser_arg(std::string_view setting) {
    auto wanted = ascii_lower(text::trim(setting));
    for (const auto& b : BROWSERS)
        if (b.id == wanted) return b.id;
    return std::nullopt;
}

std::string browser_name(std::string_view id) {
    for (const auto& b : BROWSERS)
        if (b.id == id) return std::string(b.name);
    return i18n::text("浏览器");
}

}  // namespace login
