/*
 * Decides which stored cookies a request may carry and builds its "Cookie" header from them.
 * `Jar::apply` asks `header_for`, which parses the link, tests each cookie with `applies_to` and
 * joins those that pass; `applies_to` ends in `writable`, so a malformed cookie is dropped at
 * sending time too. Host comparisons rest on `host_under`, while `ip_like` and `public_suffix`
 * pick out the names that need stricter treatment. The JSON readers only convert values and leave
 * the checks on domain and name to `writable`.
 */
#include "core/model/login.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"

namespace login {

using text::iequals;

std::string_view without_final_dot(std::string_view host) noexcept {
    while (host.ends_with('.')) host.remove_suffix(1);
    return host;
}

bool ip_like(std::string_view host) noexcept {
    host = without_final_dot(host);
    if (host.empty()) return false;
    if (host.find(':') != std::string_view::npos || host.front() == '[') return true;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

namespace {
// A whole IPv4 or IPv6 address (brackets allowed around the latter).
bool full_address(std::string_view host) noexcept {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // INET6_ADDRSTRLEN counts the closing zero, so a host shorter than that leaves at least one
    // zero byte in `text`, which `inet_pton` needs to find the end.
    if (host.size() >= INET6_ADDRSTRLEN) return false;
    char text[INET6_ADDRSTRLEN] = {};
    std::copy(host.begin(), host.end(), text);
    unsigned char out[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text, out) == 1 || ::inet_pton(AF_INET6, text, out) == 1;
}
}  // namespace

bool public_suffix(std::string_view domain) noexcept {
    std::string d = text::ascii_lower(without_final_dot(domain));
    while (!d.empty() && d.front() == '.') d.erase(0, 1);
    if (d.empty()) return false;
    // The list's own rules only: "*" would make every unlisted name, "localhost" too, a suffix.
    static const psl_ctx_t* list = psl_builtin();
    return list && psl_is_public_suffix2(list, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::string_view without_www(std::string_view host) noexcept {
    while (host.starts_with("www.")) host.remove_prefix(4);
    return host;
}

bool host_under(std::string_view host, std::string_view domain) noexcept {
    while (host.starts_with('.')) host.remove_prefix(1);
    while (domain.starts_with('.')) domain.remove_prefix(1);
    host = without_final_dot(host);
    domain = without_final_dot(domain);
    if (domain.empty()) return false;
    if (host.size() == domain.size()) return iequals(host, domain);
    if (domain.size() >= host.size()) return false;
    // The character before the match must be a dot. "a.example.com" (13) under "example.com" (11)
    // looks at index 1, a dot; "badexample.com" (14) looks at index 2, a "d", and is refused.
    return host[host.size() - domain.size() - 1] == '.' && iequals(host.substr(host.size() - domain.size()), domain);
}

std::string_view Cookie::bare_domain() const noexcept {
    std::string_view d(domain);
    while (d.starts_with('.')) d.remove_prefix(1);
    return d;
}

bool Cookie::is_domain_cookie() const noexcept { return !host_only && domain.starts_with('.'); }

// Looks both ways: for "example.com" a cookie of "a.example.com" counts, and for "a.example.com"
// one of ".example.com" does, but a host-only cookie of the parent does not.
bool Cookie::related_to(std::string_view d) const noexcept {
    if (host_under(bare_domain(), d)) return true;
    return is_domain_cookie() && host_under(d, bare_domain());
}

bool Cookie::applies_to(const net::Url& link, std::int64_t now) const noexcept {
    const std::string_view host = without_final_dot(link.host());
    const auto& link_path = link.path();
    if (host.empty()) return false;
    // An address by number has no parent domains: only its own cookies go there.
    if (is_domain_cookie() && !ip_like(host) && !ip_like(bare_domain())) {
        if (!host_under(host, bare_domain())) return false;
    } else if (!iequals(host, without_final_dot(bare_domain()))) {
        return false;
    }
    bool path_ok = path.empty() || path == "/" || path == link_path;
    if (!path_ok) {
        std::string_view p(path);
        while (p.ends_with('/')) p.remove_suffix(1);
        // The added slash keeps the match on whole path segments: a cookie path "/docs" covers
        // "/docs" and "/docs/a" but not "/docsearch".
        std::string prefix = std::string(p) + "/";
        path_ok = link_path.starts_with(prefix) || (path.ends_with('/') && link_path.starts_with(path));
    }
    if (!path_ok) return false;
    if (secure && link.scheme() != "https") return false;
    if (expires && *expires <= now) return false;
    return writable();
}

namespace {
// Control characters U+0000–U+001F and U+007F–U+009F (the latter as UTF-8: C2 80 … C2 9F).
bool has_control(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // In UTF-8 these characters start with C2, so U+0085 (C2 85) is caught while the no-break
        // space U+00A0 (C2 A0) passes.
        if (c == 0xc2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}
}  // namespace

bool Cookie::writable() const noexcept {
    if (name.empty() || has_control(name) || has_control(value)) return false;
    if (name.find_first_of(" ;=") != std::string::npos) return false;
    // A semicolon separates the pairs of a "Cookie" header, so one inside a value would make the
    // rest read as another cookie.
    if (value.find(';') != std::string::npos) return false;
    if (bare_domain().empty() || has_control(domain) || domain.find(' ') != std::string::npos) return false;
    // A cookie for a whole public suffix (".com", ".co.uk") would reach every site under it;
    // one for a part of a numeric address ("0.0.1") names no host at all.
    if (public_suffix(bare_domain())) return false;
    // ".0.0.1" consists of digits and dots but is no whole address, so it is refused; ".127.0.0.1"
    // gets through this test.
    if (is_domain_cookie() && ip_like(bare_domain()) && !full_address(without_final_dot(bare_domain())))
        return false;
    return !has_control(path);
}

std::optional<std::int64_t> de_secs(const json::Value& value) noexcept {
    if (!value.is_number()) return std::nullopt;
    double v = value.get<double>();
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
    // Converting a double outside the range of the integer type is undefined. 9.2e18 lies just
    // under 2^63, about 9.223e18, so the cast below fits.
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::floor(v));
}

json::Value to_json(const Cookie& c) {
    json::Value j = json::Value::object();
    j["name"] = c.name;
    j["value"] = c.value;
    j["domain"] = c.domain;
    j["path"] = c.path;
    j["secure"] = c.secure;
    j["httpOnly"] = c.http_only;
    j["hostOnly"] = c.host_only;
    if (c.expires) j["expires"] = *c.expires;
    return j;
}

Cookie read_cookie(const json::Reader& r) {
    r.object("struct Cookie");
    Cookie c;
    auto name = r.need("name");
    c.name = name.str();
    if (auto v = r.get("value")) c.value = v->str();
    auto domain = r.need("domain");
    c.domain = domain.str();
    if (auto v = r.get("path")) c.path = v->str();
    if (auto v = r.get("secure")) c.secure = v->boolean();
    if (auto v = r.get("httpOnly")) c.http_only = v->boolean();
    if (auto v = r.get("hostOnly")) c.host_only = v->boolean();
    // Presence decides, not the value: when "expires" is there but gives no expiry,
    // "expirationDate" is not consulted and the cookie counts as a session cookie.
    if (auto v = r.get("expires")) c.expires = de_secs(v->value());
    else if (auto e = r.get("expirationDate")) c.expires = de_secs(e->value());
    return c;
}

BrowserCookie read_browser_cookie(const json::Reader& r) {
    BrowserCookie b;
    b.cookie = read_cookie(r);
    if (auto v = r.opt("sameSite")) b.same_site = v->str();
    return b;
}

std::int64_t now_secs() noexcept {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, secs.count());
}

std::optional<std::string> Jar::header_for(std::string_view link) const {
    auto l = net::Url::try_parse(link);
    if (!l) return std::nullopt;
    auto now = now_secs();
    std::vector<const Cookie*> chosen;
    for (const auto& c : inner_->cookies)
        if (c.applies_to(*l, now)) chosen.push_back(&c);
    if (chosen.empty()) return std::nullopt;
    // Among paths of equal length the stable sort keeps the jar's order. The pointers stay good
    // because the shared list is const and outlives this call.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    std::string header;
    for (const auto* c : chosen) {
        if (!header.empty()) header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

// The `cookies` callback holds its own copy of the jar, which shares ownership of the inner data,
// so it keeps working after this Jar is gone.
void Jar::apply(http::Request& request) const {
    bool caller_ua = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const http::Header& h) { return iequals(h.name, "user-agent"); });
    if (auto header = header_for(request.url)) request.headers.push_back({"Cookie", std::move(*header), true});
    // Each redirect hop is asked afresh: a cookie of one path or host never follows to another.
    request.cookies = [jar = *this](const std::string& url) { return jar.header_for(url); };
    if (inner_->user_agent && !caller_ua) request.headers.push_back({"User-Agent", *inner_->user_agent, false});
}

}  // namespace login
