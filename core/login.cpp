/*
 * Turns cookie records into JSON and back. The browser-extension reader builds on the plain cookie
 * reader and adds one field. Expiries under either key pass through de_secs, so one that is not a
 * positive finite number leaves a session cookie.
 */
#include "core/login.hpp"

#include <cmath>

namespace login {

std::string_view Cookie::bare_domain() const noexcept {
    // The view points into this cookie's domain, so it must not outlive the cookie or a change to
    // that field.
    std::string_view d(domain);
    while (d.starts_with('.')) d.remove_prefix(1);
    return d;
}

std::optional<std::int64_t> de_secs(const json::Value& value) noexcept {
    if (!value.is_number()) return std::nullopt;
    double v = value.get<double>();
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
    // The int64 limit is about 9.22e18 and casting a double beyond it is undefined, so huge values
    // saturate before the cast.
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
    auto name = r.get("name");
    if (!name) r.fail("missing field `name`");
    c.name = name->str();
    if (auto v = r.get("value")) c.value = v->str();
    auto domain = r.get("domain");
    if (!domain) r.fail("missing field `domain`");
    c.domain = domain->str();
    if (auto v = r.get("path")) c.path = v->str();
    if (auto v = r.get("secure")) c.secure = v->boolean();
    if (auto v = r.get("httpOnly")) c.http_only = v->boolean();
    if (auto v = r.get("hostOnly")) c.host_only = v->boolean();
    // An "expires" that is found wins even when de_secs rejects its value; "expirationDate" is not
    // consulted then.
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

}  // namespace login
