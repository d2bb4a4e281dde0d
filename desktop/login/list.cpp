// The sites the user is signed in to inside the program, and signing out of one. A site counts
// as signed in from the store's cookies and the core's sign-in records together: the cookies
// say whether a sign-in is still there, the records say when and how it was made.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop::login {

namespace {

std::int64_t now_secs() { return util::now_ms() / 1000; }

// A cookie without an expiry counts as live; one whose expiry equals `now` is already expired.
bool unexpired(const ::login::Cookie& c, std::int64_t now) { return !c.expires || *c.expires > now; }

bool any_related(const std::vector<::login::Cookie>& cookies, const auto& domains, std::int64_t now) {
    return std::ranges::any_of(cookies, [&](const ::login::Cookie& c) {
        return unexpired(c, now) && std::ranges::any_of(domains, [&](const auto& d) { return c.related_to(d); });
    });
}

// Null both without a record and for a record that has no time, such as one login_sites adds
// itself.
json::Value at_of(const ::login::Record* record) {
    return record && record->at ? json::Value(*record->at) : json::Value(nullptr);
}

json::Value entry(std::string site, std::string name, std::string_view state, std::string gain, json::Value at,
                  std::string note) {
    json::Value out = json::Value::object();
    out["site"] = std::move(site);
    out["name"] = std::move(name);
    out["state"] = std::string(state);
    out["gain"] = std::move(gain);
    out["at"] = std::move(at);
    out["note"] = std::move(note);
    return out;
}

}  // namespace

// Lists the live sign-in cookies of a table site as "name=value"; empty for a site outside the
// table. Sorting makes the result independent of the order the store gives, and entries hold the
// raw cookie values.
std::vector<std::string> login_marks(std::string_view site, const std::vector<::login::Cookie>& cookies) {
    const auto* row = ::login::site_by_id(site);
    if (!row) return {};
    const auto now = now_secs();
    std::vector<std::string> out;
    for (const auto& c : cookies) {
        if (c.value.empty() || !unexpired(c, now)) continue;
        if (std::ranges::find(row->key_cookies, c.name) == row->key_cookies.end()) continue;
        const auto domain = c.bare_domain();
        if (!std::ranges::any_of(row->domains, [&](std::string_view d) { return ::login::host_under(domain, d); }))
            continue;
        out.push_back(c.name + "=" + c.value);
    }
    std::ranges::sort(out);
    // std::unique drops only neighbours that are equal, so it relies on the sort above. The same
    // name and value on two domains gives one entry.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

json::Value login_sites(const queue::Core& core) {
    std::vector<::login::Cookie> cookies;
    try {
        cookies = all_cookies();
    } catch (...) {
        // The list is still built, from no cookies: rows of the table can appear, while "host:"
        // records drop out because they need a live cookie.
        SPDLOG_WARN("读登录存储失败：{}", errors::full_text(std::current_exception()));
    }
    const auto records = core.logins();
    const auto now = now_secs();
    json::Value out = json::Value::array();
    for (const auto& row : ::login::SITES) {
        const bool signed_in = ::login::logged_in(row.id, cookies, now);
        const auto* record = records.get(row.id);
        if (!record && !signed_in && !row.listed) continue;
        // A sign-in the records do not know yet: remembered now, without a time.
        if (!record && signed_in) core.login_mark(row.id, ::login::How::Login, std::nullopt);
        // A live sign-in wins over a verification. "verified" needs both a Verify record and a
        // live cookie of the site: once those cookies expire the row falls back to "out" and keeps
        // its usual note, since the expired-login note is for Login records only.
        std::string_view state = "out";
        if (signed_in) state = "in";
        else if (record && record->how == ::login::How::Verify && any_related(cookies, row.domains, now))
            state = "verified";
        std::string gain = i18n::dynamic(row.note);
        std::string note = gain;
        if (state == "out" && record && record->how == ::login::How::Login)
            note = i18n::text("登录已经失效，重新登录一次");
        else if (state == "verified")
            note = i18n::text("验证过");
        out.push_back(entry(std::string(row.id), std::string(row.name), state, std::move(gain), at_of(record), note));
    }
    for (const auto& record : records.sites) {
        // "host:" is five characters, so a key of that length or less names no host and is
        // skipped.
        if (!record.site.starts_with("host:") || record.site.size() <= 5) continue;
        // These sites have no row and so no key cookies to look for; a live cookie related to the
        // host is the only evidence, and without one the record is not listed.
        if (!any_related(cookies, ::login::key_domains(record.site), now)) continue;
        const bool verified = record.how == ::login::How::Verify;
        out.push_back(entry(record.site, ::login::key_name(record.site), verified ? "verified" : "in", "",
                            at_of(&record), verified ? i18n::text("验证过") : i18n::text("登录过")));
    }
    return out;
}

// Refuses an unknown site before anything is deleted. The cookies go before the record: if
// deleting throws, the record keeps its time and kind, whereas forgetting first could let
// login_sites mark the site again without a time.
json::Value login_logout(const queue::Core& core, std::string_view site) {
    auto domains = ::login::key_domains(site);
    if (domains.empty()) throw Refusal(i18n::fill("不认识的网站：{site}", {{"site", site}}));
    if (const auto* row = ::login::site_by_id(site))
        for (auto d : row->extra_domains) domains.emplace_back(d);
    const auto removed = delete_cookies(domains);
    (void)core.login_forget(site);
    SPDLOG_INFO("已清除 {} 的登录状态（{} 个 cookie）", site, removed);
    json::Value out = json::Value::object();
    out["site"] = std::string(site);
    out["removed"] = removed;
    return out;
}

}  // namespace klipso_desktop::login
