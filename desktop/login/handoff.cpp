// Signing in through the user's own browser: the bar asks for it, the extension's hand-off page
// opens in the browser with a one-time token, the extension asks which site the token stands
// for and sends the site's cookies back. They replace the site's cookies in the store only when
// the store then shows a sign-in; otherwise the old ones go back unchanged.
#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/api/native_host.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/net/httpd.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop::login {

namespace {

std::int64_t now_secs() { return util::now_ms() / 1000; }

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

std::vector<::login::Cookie> plain(const std::vector<::login::BrowserCookie>& cookies) {
    std::vector<::login::Cookie> out;
    out.reserve(cookies.size());
    for (const auto& c : cookies) out.push_back(c.to_cookie());
    return out;
}

bool store_signed_in(std::string_view site) {
    try {
        return ::login::logged_in(site, all_cookies(), now_secs());
    } catch (...) {
        return false;
    }
}

}  // namespace

void login_browser(const queue::Core& core, bool on) {
    const auto status = core.tasks().extension_status();
    // The extension's browser: a row of the browser table, else the id it reported, else none.
    std::optional<native_host::Browser> row;
    std::optional<std::string> id;
    if (status.can_login()) {
        id = status.browser;
        for (auto& b : native_host::browsers(native_host::home_dir().value_or(std::filesystem::path())))
            if (b.id == *id) row = std::move(b);
    }
    const auto token = util::random_hex(16);

    Session now;
    {
        std::lock_guard guard(state().session_lock);
        auto& s = state().session;
        if (!s || s->kind == Kind::Verify) return;
        s->pending.clear();
        if (on && !id) {
            s->via.reset();
            s->noext = true;
        } else if (on) {
            s->via = Via{.token = token, .browser = row ? row->name : *id};
            s->noext = false;
        } else {
            s->via.reset();
            s->noext = false;
        }
        now = *s;
    }
    push_bar(now);
    if (!on) return;
    if (!id) {
        SPDLOG_INFO("在浏览器里登录：没见过能在浏览器里登录的插件（{} {}）", status.browser.value_or(""), joined(status.caps));
        return;
    }
    // The address carries the token: the log names the browser and the site only.
    const std::string address = "chrome-extension://" + std::string(native_host::DEFAULT_EXTENSION_ID) +
                                "/popup/login.html#" + token;
    SPDLOG_INFO("在浏览器里登录：用 {} 打开插件的过渡页（{}）", now.via->browser, now.site);
    try {
        open_browser::open(*id, row ? &*row : nullptr, address);
    } catch (...) {
        SPDLOG_INFO("在浏览器里登录：浏览器打不开：{}", e(std::current_exception()));
        give_up_browser(now.gen, token, false);
        return;
    }
    std::thread([gen = now.gen, token, wait = waits().browser] {
        std::this_thread::sleep_for(wait);
        give_up_browser(gen, token, true);
    }).detach();
}

void give_up_browser(std::uint64_t gen, const std::string& token, bool keep) {
    Session now;
    {
        std::lock_guard guard(state().session_lock);
        auto& s = state().session;
        if (!s || s->gen != gen || !s->via || !httpd::same_secret(s->via->token, token) || s->via->begun) return;
        SPDLOG_INFO("在浏览器里登录：插件没来报到，当成没连上（{}）", s->site);
        if (keep) s->via->timed_out = true;
        else s->via.reset();
        s->noext = true;
        now = *s;
    }
    push_bar(now);
}

DesktopHandoff::Of DesktopHandoff::session_of(const std::string& token) {
    std::lock_guard guard(state().session_lock);
    const auto& s = state().session;
    if (token.empty() || !s || !s->via || !httpd::same_secret(s->via->token, token)) throw ::login::handoff_gone();
    return {s->site, s->gen};
}

json::Value DesktopHandoff::begin(const std::string& token, std::stop_token) {
    const auto of = session_of(token);
    std::optional<Session> back;
    std::string url;
    {
        std::lock_guard guard(state().session_lock);
        auto& s = state().session;
        if (s && s->gen == of.gen && s->via) {
            s->via->begun = true;
            if (std::exchange(s->via->timed_out, false)) {
                s->noext = false;
                back = *s;
            }
        }
        if (s && s->gen == of.gen) url = s->url;
    }
    if (back) push_bar(*back);
    SPDLOG_INFO("在浏览器里登录：插件来报到了（{}）", of.site);
    json::Value out = json::Value::object();
    out["site"] = of.site;
    out["name"] = i18n::dynamic(::login::key_name(of.site));
    out["url"] = url;
    json::Value domains = json::Value::array();
    for (auto& d : ::login::handoff_domains(of.site)) domains.push_back(std::move(d));
    out["domains"] = std::move(domains);
    return out;
}

json::Value DesktopHandoff::cookies(const std::string& token, const std::vector<::login::BrowserCookie>& given,
                                    std::stop_token) {
    const auto of = session_of(token);
    const auto domains = ::login::handoff_domains(of.site);
    auto kept = ::login::keep_related(given, domains);
    const json::Value not_done = json::Value{{"done", false}};
    if (!::login::site_by_id(of.site)) {
        // Written when the user confirms in the bar.
        std::lock_guard guard(state().session_lock);
        if (state().session && state().session->gen == of.gen) state().session->pending = std::move(kept);
        return not_done;
    }
    if (!::login::logged_in(of.site, plain(kept), now_secs())) return not_done;

    // The store's own cookies of the site, kept as the store holds them (SameSite and host-only
    // included) so that a failed hand-off puts them back unchanged.
    std::vector<::login::BrowserCookie> backup;
    try {
        backup = ::login::keep_related(all_stored(), domains);
    } catch (...) {
    }
    const auto deleted = delete_cookies(domains);
    std::size_t written = 0;
    try {
        written = set_cookies(kept);
    } catch (...) {
        SPDLOG_WARN("在浏览器里登录：{} 的 cookie 写登录存储出错：{}", of.site, errors::full_text(std::current_exception()));
    }
    if (store_signed_in(of.site)) {
        SPDLOG_INFO("在浏览器里登录：{} 换上了浏览器里的 {} 个 cookie（删掉原来的 {} 个）", of.site, written, deleted);
        (void)end(core_, ::login::How::Login, of.gen);
        (void)shell::post([] { show_main(); });
        return json::Value{{"done", true}};
    }
    try {
        (void)delete_cookies(domains);
    } catch (...) {
    }
    std::size_t restored = 0;
    try {
        restored = set_cookies(backup);
    } catch (...) {
    }
    SPDLOG_WARN("在浏览器里登录：{} 写进 {} 个以后存储里还是没有登录 cookie，放回了原来的 {} 个（删掉的是 {} 个），接着等", of.site,
                written, restored, deleted);
    return not_done;
}

}  // namespace klipso_desktop::login
