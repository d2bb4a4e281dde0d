#include "core/sites/login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <openssl/evp.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <unicode/unistr.h>

#include "core/sites/channels.hpp"
#include "core/model/config.hpp"
#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace login {

namespace {

using text::is_ascii_space;
using text::ascii_lower;
using text::contains;
using text::iequals;

}  // namespace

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

constexpr SV YOUTUBE_LOGIN =
    "https://accounts.google.com/ServiceLogin?service=youtube&uilel=3&passive=true&continue="
    "https%3A%2F%2Fwww.youtube.com%2Fsignin%3Faction_handle_signin%3Dtrue%26app%3Ddesktop%26hl%3Dzh-CN"
    "%26next%3Dhttps%253A%252F%252Fwww.youtube.com%252F&hl=zh-CN";

}  // namespace

// The notes are catalogue keys; translations live in core/i18n/login.json.
const std::array<Site, 12> SITES = {{
    {"youtube", "YouTube", YOUTUBE_DOMAINS, YOUTUBE_KEYS, YOUTUBE_LOGIN,
     "只在年龄限制、会员视频、要确认不是机器人时才带上", YOUTUBE_EXTRA, true},
    {"bilibili", "哔哩哔哩", BILIBILI_DOMAINS, BILIBILI_KEYS, "https://passport.bilibili.com/login",
     "可以下 1080P 以上和大会员视频", {}, true},
    {"x", "X", X_DOMAINS, X_KEYS, "https://x.com/i/flow/login", "受限的帖子要登录才能下", {}, true},
    {"instagram", "Instagram", INSTAGRAM_DOMAINS, SESSIONID_KEYS, "https://www.instagram.com/accounts/login/",
     "大部分帖子要登录才能下", {}, true},
    {"douyin", "抖音", DOUYIN_DOMAINS, TT_KEYS, "https://www.douyin.com/",
     "提示要新的 cookies 时，在网页里打开一次就行", {}, true},
    {"tiktok", "TikTok", TIKTOK_DOMAINS, TT_KEYS, "https://www.tiktok.com/login", "年龄限制、私密视频要登录", {},
     true},
    {"facebook", "Facebook", FACEBOOK_DOMAINS, FACEBOOK_KEYS, "https://www.facebook.com/login/",
     "只对好友可见的视频要登录", {}, false},
    {"twitch", "Twitch", TWITCH_DOMAINS, TWITCH_KEYS, "https://www.twitch.tv/login", "订阅专享的回放要登录", {},
     false},
    {"reddit", "Reddit", REDDIT_DOMAINS, REDDIT_KEYS, "https://www.reddit.com/login/", "成人内容和私密社区要登录",
     {}, false},
    {"niconico", "niconico", NICONICO_DOMAINS, NICONICO_KEYS, "https://account.nicovideo.jp/login",
     "高画质和会员视频要登录", {}, false},
    {"xiaohongshu", "小红书", XHS_DOMAINS, XHS_KEYS, "https://www.xiaohongshu.com/explore", "部分笔记要登录才能看",
     {}, false},
    {"yuanbao", "腾讯元宝", YUANBAO_DOMAINS, YUANBAO_KEYS, "https://yuanbao.tencent.com/",
     "用来下微信视频号。元宝账号有被封的先例，建议用不常用的号", {}, true},
}};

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
    std::string host = l->host();
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}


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

std::optional<std::string> site_key(std::string_view link) {
    if (auto* site = site_of(link)) return std::string(site->id);
    if (auto host = host_of(link)) return "host:" + *host;
    return std::nullopt;
}

namespace {
// The host of a "host:" key; none for any other key.
std::optional<std::string_view> host_key(std::string_view key) noexcept {
    if (key.size() > 4 && key.starts_with("host:")) return key.substr(5);
    return std::nullopt;
}
}  // namespace

std::string key_name(std::string_view key) {
    if (auto host = host_key(key)) return std::string(*host);
    if (auto* site = site_by_id(key)) return std::string(site->name);
    return std::string(key);
}

bool url_in_key(std::string_view link, std::string_view key) {
    if (auto host = host_key(key)) {
        auto h = host_of(link);
        return h && host_under(*h, *host);
    }
    auto* site = site_of(link);
    return site && site->id == key;
}

std::vector<std::string> key_domains(std::string_view key) {
    if (auto host = host_key(key)) return {std::string(*host)};
    if (auto* site = site_by_id(key)) return {site->domains.begin(), site->domains.end()};
    return {};
}

bool is_youtube(std::string_view link) {
    auto* site = site_of(link);
    return site && site->id == "youtube";
}

std::optional<std::string_view> browser_arg(std::string_view setting) {
    auto wanted = ascii_lower(util::trim_space(setting));
    for (const auto& b : BROWSERS)
        if (b.id == wanted) return b.id;
    return std::nullopt;
}

std::string browser_name(std::string_view id) {
    for (const auto& b : BROWSERS)
        if (b.id == id) return std::string(b.name);
    return i18n::text("浏览器");
}

namespace {
constexpr std::string_view NETSCAPE_HEAD =
    "# Netscape HTTP Cookie File\n"
    "# Written by Klipso for a single download; deleted when it ends.\n"
    "\n";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sign-in records



json::Value to_json(const Logins& logins) {
    json::Value sites = json::Value::array();
    for (const auto& r : logins.sites) {
        json::Value j = json::Value::object();
        j["site"] = r.site;
        j["how"] = r.how == How::Login ? "login" : "verify";
        if (r.at) j["at"] = *r.at;
        sites.push_back(std::move(j));
    }
    json::Value j = json::Value::object();
    j["sites"] = std::move(sites);
    j["told"] = logins.told;
    return j;
}

Logins read_logins(const json::Reader& r) {
    r.object("struct Logins");
    Logins logins;
    if (auto sites = r.get("sites")) {
        for (std::size_t i = 0, n = sites->size(); i < n; ++i) {
            auto item = sites->at(i);
            item.object("struct Record");
            Record rec;
            auto site = item.get("site");
            if (!site) item.fail("missing field `site`");
            rec.site = site->str();
            auto how = item.get("how");
            if (!how) item.fail("missing field `how`");
            auto how_text = how->str();
            if (how_text == "login") rec.how = How::Login;
            else if (how_text == "verify") rec.how = How::Verify;
            else how->fail("unknown variant `" + how_text + "`, expected `login` or `verify`");
            if (auto at = item.opt("at")) rec.at = at->i64();
            logins.sites.push_back(std::move(rec));
        }
    }
    if (auto told = r.get("told"))
        for (std::size_t i = 0, n = told->size(); i < n; ++i) logins.told.push_back(told->at(i).str());
    return logins;
}

Logins Logins::load(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::read_file(path);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory)
            SPDLOG_WARN("cannot read {}: {}", path.string(), e.what());
        return {};
    }
    try {
        auto value = json::parse_strict(text);
        return read_logins(json::Reader(value));
    } catch (const errors::Error& e) {
        (void)platform::move_aside(path, e.what());
        return {};
    }
}

void Logins::save(const std::filesystem::path& path) const { platform::write_atomic(path, json::pretty(to_json(*this))); }

const Record* Logins::get(std::string_view key) const noexcept {
    for (const auto& r : sites)
        if (r.site == key) return &r;
    return nullptr;
}

const Record* Logins::find_for_url(std::string_view link) const {
    auto key = site_key(link);
    if (!key) return nullptr;
    if (!host_key(*key)) return get(*key);
    auto host = host_of(link);
    if (!host) return nullptr;
    const Record* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& r : sites) {
        auto h = host_key(r.site);
        if (!h || !host_under(*host, *h)) continue;
        if (!best || h->size() >= best_len) {
            best = &r;
            best_len = h->size();
        }
    }
    return best;
}

void Logins::mark(std::string_view key, How how, std::optional<std::int64_t> at) {
    for (auto& r : sites) {
        if (r.site != key) continue;
        if (!(how == How::Verify && r.how == How::Login)) r.how = how;
        if (at) r.at = at;
        return;
    }
    sites.push_back({std::string(key), how, at});
}

bool Logins::tell_once(std::string_view key) {
    if (std::find(told.begin(), told.end(), key) != told.end()) return false;
    told.emplace_back(key);
    return true;
}

Plan plan(std::string_view link, std::optional<std::string_view> page, bool has_cookies, bool youtube_ok,
          const Logins& logins, std::string_view browser_setting) {
    if (channels::is_share(link)) {
        if (logins.get("yuanbao")) return Plan::stored("yuanbao");
        return Plan::none();
    }
    if (!youtube_ok && (is_youtube(link) || (page && is_youtube(*page)))) return Plan::none();
    if (has_cookies) return Plan::fresh();
    const Record* rec = logins.find_for_url(link);
    if (!rec && page) rec = logins.find_for_url(*page);
    if (rec) return Plan::stored(rec->site);
    if (auto b = browser_arg(browser_setting)) return Plan::browser(std::string(*b));
    return Plan::none();
}

// ---------------------------------------------------------------------------------------------
// Cookies

std::vector<BrowserCookie> keep_related(const std::vector<BrowserCookie>& cookies,
                                        const std::vector<std::string>& domains) {
    std::vector<BrowserCookie> out;
    for (const auto& b : cookies) {
        if (!b.cookie.writable()) continue;
        if (std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return b.cookie.related_to(d); }))
            out.push_back(b);
    }
    return out;
}

bool logged_in(std::string_view key, const std::vector<Cookie>& cookies, std::int64_t now) {
    const Site* site = site_by_id(key);
    if (!site || cookies.empty() || site->key_cookies.empty()) return false;
    for (const auto& c : cookies) {
        if (std::find(site->key_cookies.begin(), site->key_cookies.end(), c.name) == site->key_cookies.end()) continue;
        if (c.value.empty() || (c.expires && *c.expires <= now)) continue;
        for (auto d : site->domains)
            if (host_under(c.bare_domain(), d)) return true;
    }
    return false;
}

std::vector<Cookie> from_header(std::string_view value, std::string_view link) {
    std::vector<Cookie> out;
    auto l = net::Url::try_parse(link);
    if (!l || l->host().empty()) return out;
    std::string_view rest = value;
    while (true) {
        auto semi = rest.find(';');
        auto piece = util::trim_space(rest.substr(0, semi));
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            auto name = util::trim_space(piece.substr(0, eq));
            if (!name.empty()) {
                Cookie c;
                c.name = std::string(name);
                c.value = std::string(util::trim_space(piece.substr(eq + 1)));
                c.domain = l->host();
                c.path = std::string(root_path);
                c.secure = l->scheme() == "https";
                c.host_only = true;
                out.push_back(std::move(c));
            }
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

std::vector<Cookie> take_cookie_header(std::map<std::string, std::string>& headers, std::string_view link) {
    std::vector<Cookie> out;
    for (auto it = headers.begin(); it != headers.end();) {
        if (iequals(it->first, "cookie")) {
            auto cookies = from_header(it->second, link);
            out.insert(out.end(), cookies.begin(), cookies.end());
            it = headers.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}


// ---------------------------------------------------------------------------------------------
// The cookie holder

// ---------------------------------------------------------------------------------------------
// Cookie files


std::string netscape(const std::vector<Cookie>& cookies, std::int64_t now) {
    std::string out(NETSCAPE_HEAD);
    for (const auto& c : cookies) {
        if (!c.writable() || (c.expires && *c.expires <= now)) continue;
        bool dom = c.is_domain_cookie();
        out += dom ? "." : "";
        out += c.bare_domain();
        out += dom ? "\tTRUE\t" : "\tFALSE\t";
        out += c.path.empty() ? std::string(root_path) : c.path;
        out += c.secure ? "\tTRUE\t" : "\tFALSE\t";
        out += c.expires ? std::to_string(*c.expires) : "0";
        out += '\t';
        out += c.name;
        out += '\t';
        out += c.value;
        out += '\n';
    }
    return out;
}

CookieFile CookieFile::write(const std::filesystem::path& folder, const std::vector<Cookie>& cookies) {
    namespace fs = std::filesystem;
    try {
        fs::create_directories(folder);
    } catch (...) {
        std::throw_with_nested(errors::Context(i18n::fill("建不了 {path}", {{"path", folder.string()}})));
    }
    fs::path path = folder / ("c-" + util::random_hex(12) + ".txt");
    std::string text = netscape(cookies, now_secs());
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);

    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw fs::filesystem_error("cannot create the cookie file", path, std::error_code(errno, std::generic_category()));
    CookieFile file(tasks::Scratch::adopt(path));  // from here on the file is removed if writing fails
    ::fchmod(fd.get(), 0600);
    std::string_view left(text);
    while (!left.empty()) {
        auto n = ::write(fd.get(), left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write the cookie file", path,
                                       std::error_code(errno, std::generic_category()));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return file;
}

std::filesystem::path auth_dir(const config::Paths& paths) { return paths.root / "auth"; }

void sweep(const config::Paths& paths, std::chrono::seconds max_age) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(auth_dir(paths), ec), end;
    if (ec) return;
    auto now = fs::file_time_type::clock::now();
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code e;
        if (it->symlink_status(e).type() == fs::file_type::directory) continue;
        auto mtime = it->last_write_time(e);
        bool young = !e && mtime <= now && now - mtime < max_age;
        if (!young) fs::remove(it->path(), e);
    }
}

// ---------------------------------------------------------------------------------------------
// Credentials of one download

Jar Auth::jar() const {
    JarInner inner;
    inner.cookies = cookies;
    if (!cookies.empty()) inner.user_agent = user_agent;
    return Jar(std::move(inner));
}

ToolArgs Auth::ytdlp() const {
    ToolArgs out;
    if (!cookies.empty()) {
        out.file = CookieFile::write(dir, cookies);
        out.args.push_back("--cookies");
        out.args.push_back(out.file->path().string());
    } else if (browser) {
        out.args.push_back("--cookies-from-browser");
        out.args.push_back(*browser);
    }
    bool chrome_like = impersonate && (impersonate->starts_with("chrome") || impersonate->starts_with("edge"));
    if (user_agent && !chrome_like) {
        out.args.push_back("--user-agent");
        out.args.push_back(*user_agent);
    }
    if (impersonate) {
        out.args.push_back("--impersonate");
        out.args.push_back(*impersonate);
    }
    return out;
}

ToolArgs Auth::aria2() const {
    ToolArgs out;
    if (cookies.empty()) return out;
    out.file = CookieFile::write(dir, cookies);
    out.args.push_back("--load-cookies=" + out.file->path().string());
    if (user_agent) out.args.push_back("--user-agent=" + *user_agent);
    return out;
}

std::string Auth::redact(std::string_view text) const { return login::redact(text, cookies); }

namespace {
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}
}  // namespace

std::string redact(std::string_view text, const std::vector<Cookie>& cookies) {
    // Every value is masked, however short: a short secret is still a secret.
    std::vector<std::string_view> values;
    for (const auto& c : cookies)
        if (!c.value.empty() && c.value != "***") values.push_back(c.value);
    std::stable_sort(values.begin(), values.end(), [](auto a, auto b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::set<std::string_view> done;
    std::string out(text);
    for (auto v : values) {
        if (!done.insert(v).second) continue;
        replace_all(out, v, "***");
        auto e = net::form_encode(v);
        if (e != v) replace_all(out, e, "***");
    }
    // Credential headers handed to a tool as arguments ("Authorization: Bearer …").
    static const RE2 header(R"((?i)((?:proxy-)?authorization|cookie)(\s*[:=]\s*)([^"'\n]+?)(\s--|["'\n]|$))");
    RE2::GlobalReplace(&out, header, R"(\1\2***\4)");
    // A password inside a link ("http://user:secret@proxy").
    static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@'"]*):[^@\s/'"]*@)");
    RE2::GlobalReplace(&out, userinfo, R"(\1:***@)");
    return out;
}

std::optional<std::string> browser_failure_hint(std::string_view tool_error, std::string_view browser) {
    auto t = ascii_lower(tool_error);
    auto name = browser_name(browser);
    if (contains(t, "failed to decrypt with dpapi") || contains(t, "cannot decrypt v20") || contains(t, "app-bound"))
        return i18n::fill("读不了 {browser} 里的登录状态：{browser} 在 Windows 上给登录信息加了只有它自己能解开的加密。请在设置里改读 Firefox，或者在 Klipso 里登录这个网站",
                          {{"browser", name}});
    if (contains(t, "could not copy chrome cookie database"))
        return i18n::fill("读不了 {browser} 里的登录状态：{browser} 开着时不让别的程序读。关掉 {browser} 再试，或者在 Klipso 里登录这个网站",
                          {{"browser", name}});
    if (contains(t, "failed to read from keyring") || contains(t, "secretstorage not available") ||
        contains(t, "kwallet-query") || contains(t, "failed to read networkwallet"))
        return i18n::fill("读不了 {browser} 里的登录状态：系统的密钥环（GNOME Keyring / KWallet）里取不到解密用的密钥。确认密钥环已经解锁，或者在 Klipso 里登录这个网站",
                          {{"browser", name}});
    if (contains(t, "could not find") && contains(t, "cookies database"))
        return i18n::fill("没找到 {browser} 的登录信息：{browser} 没装，或者装在了 yt-dlp 找不到的地方（Flatpak、Snap 版）",
                          {{"browser", name}});
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// User agents and impersonation

const std::string& safari_user_agent() {
    // There is no Safari here to ask for its version, so the sign-in windows and the downloads
    // that carry their cookies present the fixed current release.
    static const std::string UA =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.6 "
        "Safari/605.1.15";
    return UA;
}

std::string login_user_agent() { return safari_user_agent(); }

std::optional<std::string_view> ua_family(std::string_view user_agent) {
    auto ua = ascii_lower(user_agent);
    if (contains(ua, "firefox/")) return "firefox";
    if (contains(ua, "chrome/") || contains(ua, "chromium/") || contains(ua, "edg/")) return "chrome";
    if (contains(ua, "safari/") && contains(ua, "version/")) return "safari";
    return std::nullopt;
}

std::optional<std::string_view> ua_os(std::string_view user_agent) {
    auto ua = ascii_lower(user_agent);
    if (contains(ua, "windows nt")) return "windows";
    if (contains(ua, "iphone") || contains(ua, "ipad")) return "ios";
    if (contains(ua, "android")) return "android";
    if (contains(ua, "macintosh") || contains(ua, "mac os x")) return "macos";
    if (contains(ua, "linux") || contains(ua, "x11")) return "linux";
    return std::nullopt;
}

std::vector<Target> parse_targets(std::string_view text) {
    std::vector<Target> out;
    auto word_name = [](std::string_view word) { return ascii_lower(word.substr(0, word.find('-'))); };
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (contains(line, "unavailable") || line.empty() || line.front() == '-' || line.front() == '[') continue;
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            auto start = i;
            while (i < line.size() && !is_ascii_space(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 3) continue;
        auto family = word_name(words[0]);
        if (family == "client") continue;
        out.emplace_back(std::move(family), word_name(words[1]));
    }
    return out;
}

namespace {
// yt-dlp program path → its targets; filled once per path, never cleared.
struct TargetCache {
    std::mutex lock;
    std::map<std::filesystem::path, std::vector<Target>> known;  // guarded by `lock`
};
TargetCache& target_cache() {
    static TargetCache cache;
    return cache;
}
}  // namespace

std::vector<Target> impersonate_targets(const tools::Toolbox& box, std::stop_token stop) {
    std::filesystem::path program;
    try {
        program = box.runner->locate(box, tools::Tool::YtDlp);
    } catch (const std::exception&) {
        return {};
    }
    {
        std::lock_guard guard(target_cache().lock);
        if (auto it = target_cache().known.find(program); it != target_cache().known.end()) return it->second;
    }
    std::vector<Target> targets;
    // An engine too old for the option would only fail on it; it is not asked at all.
    auto version = tools::engine_version(*box.runner, program);
    if (!version || !updater::newer(IMPERSONATE_SINCE, *version)) {
        try {
            auto command = box.ytdlp_at(program);
            command.arg("--list-impersonate-targets");
            auto ran = tools::run_full(std::move(command), std::chrono::seconds(60), stop);
            if (ran.ok) targets = parse_targets(ran.out + "\n" + ran.err);
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("no impersonation targets from {}: {}", program.string(), errors::full_text(e));
        }
    }
    std::lock_guard guard(target_cache().lock);
    target_cache().known[program] = targets;
    return targets;
}

std::optional<std::string> pick_impersonate(const std::vector<Target>& targets, std::string_view family,
                                            std::optional<std::string_view> os) {
    if (os)
        for (const auto& [f, o] : targets)
            if (f == family && o == *os) return std::string(family) + ":" + std::string(*os);
    for (const auto& [f, o] : targets)
        if (f == family) return std::string(family);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Host hooks

namespace {
std::shared_mutex HANDOFF_LOCK;
std::shared_ptr<Handoff> HANDOFF;  // guarded by HANDOFF_LOCK
}  // namespace

void set_handoff(std::shared_ptr<Handoff> provider) {
    std::shared_ptr<Handoff> old;
    {
        std::unique_lock lock(HANDOFF_LOCK);
        old = std::exchange(HANDOFF, std::move(provider));
    }
}

std::shared_ptr<Handoff> handoff() {
    std::shared_lock lock(HANDOFF_LOCK);
    return HANDOFF;
}

errors::Coded handoff_gone() { return errors::Coded("LOGIN_GONE", i18n::text("这次登录已经结束了")); }

std::vector<std::string> handoff_domains(std::string_view key) {
    auto out = key_domains(key);
    if (auto* site = site_by_id(key)) out.insert(out.end(), site->extra_domains.begin(), site->extra_domains.end());
    return out;
}

std::array<std::uint8_t, 16> store_uuid(const std::optional<std::filesystem::path>& override_dir) {
    if (!override_dir)
        return {0x23, 0x4e, 0xe4, 0x60, 0x1d, 0x7f, 0x41, 0x48, 0x94, 0x0a, 0x61, 0x6b, 0x00, 0x40, 0x06, 0x20};
    std::string shown;
    icu::UnicodeString::fromUTF8(override_dir->native()).toUTF8String(shown);
    std::string input = "klipso-login-store:" + shown;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 16> id{};
    std::copy_n(digest, 16, id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace login
