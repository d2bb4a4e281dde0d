#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/base/text.hpp"

namespace login {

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

// A value this long is masked wherever it stands: that many characters in a row are no accident
// of the text around them. A shorter one only where it stands as a value, a whole token (after
// "=" or ": ", between quotes, tabs or blanks), or "l" would mask every "l" of an error text.
constexpr std::size_t MASK_ANYWHERE = 8;

bool word_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

void mask_value(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    const bool anywhere = what.size() >= MASK_ANYWHERE;
    for (auto pos = text.find(what); pos != std::string::npos;) {
        const std::size_t end = pos + what.size();
        // Only a word character next to one of the value's own makes it part of a longer word.
        const bool joined_before = pos > 0 && word_byte(what.front()) && word_byte(text[pos - 1]);
        const bool joined_after = end < text.size() && word_byte(what.back()) && word_byte(text[end]);
        if (anywhere || (!joined_before && !joined_after)) {
            text.replace(pos, what.size(), with);
            pos = text.find(what, pos + with.size());
        } else {
            pos = text.find(what, pos + 1);
        }
    }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<Cookie>& cookies) {
    // Every value is masked where it stands as one, however short: a short secret is still a
    // secret.
    std::vector<std::string_view> values;
    for (const auto& c : cookies)
        if (!c.value.empty() && c.value != "***") values.push_back(c.value);
    std::stable_sort(values.begin(), values.end(), [](auto a, auto b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::set<std::string_view> done;
    std::string out(text);
    for (auto v : values) {
        if (!done.insert(v).second) continue;
        mask_value(out, v, "***");
        auto e = net::form_encode(v);
        if (e != v) mask_value(out, e, "***");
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

}  // namespace login
