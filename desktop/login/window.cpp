// The sign-in window: built on a worker step by step on the main thread (the rule list must be
// attached before the site view loads anything), reused for the next site, laid out on every
// resize, and torn down quietly: hidden at once, media silenced, pages blanked, destroyed once
// the site view shows "about:" or after a while.
#include <algorithm>
#include <chrono>
#include <thread>

#include <glib.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "desktop/login/login.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::login {

namespace {

std::mutex WAITS_LOCK;
Waits WAITS;  // guarded by WAITS_LOCK

constexpr std::string_view SILENCE =
    "document.querySelectorAll('video,audio').forEach(m=>{try{m.muted=true;m.pause()}catch(e){}})";

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `work` on the main thread and waits for it; an error text when the loop did not take it
// up in time.
std::optional<std::string> on_main(std::function<void()> work) {
    if (main_loop::call(std::move(work), waits().main_thread)) return std::nullopt;
    return i18n::text("登录窗口没有及时打开");
}

std::optional<Session> take_session() {
    auto& s = state();
    std::lock_guard guard(s.session_lock);
    return std::exchange(s.session, std::nullopt);
}

// The site view's page loads: "about:" pages finish the teardown's wait, and every http(s)
// page that starts loading becomes the session's host. The page a load finishes on has the
// last word: a load that cut short another one that was failing can be followed by a start
// event carrying the old page's address, and the bar would go on naming that page.
void on_site_load(bool started, const std::string& uri) {
    if (!started && uri.starts_with("about:")) {
        std::shared_ptr<Signal> blank;
        {
            std::lock_guard guard(state().blank_lock);
            blank = std::exchange(state().blank_signal, nullptr);
        }
        if (blank) blank->fire();
        return;
    }
    auto url = net::Url::try_parse(uri);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host() == PLACEHOLDER_HOST) return;
    Session now;
    {
        std::lock_guard guard(state().session_lock);
        auto& s = state().session;
        if (!s) return;
        const std::string host(::login::without_www(url->host()));
        const bool secure = url->scheme() == "https";
        if (!started && s->host == host && s->secure == secure) return;
        s->host = host;
        s->secure = secure;
        now = *s;
    }
    push_bar(now);
}

void on_site_popup(const std::string& uri) {
    if (!uri.starts_with("http:") && !uri.starts_with("https:")) return;
    (void)shell::post([uri] { shell::load(SITE, uri); });
}

shell::sites::SiteView site_view() {
    shell::sites::SiteView site;
    site.label = std::string(SITE);
    site.user_agent = ::login::login_user_agent();
    site.handlers.navigate = [](const std::string& uri) { return may_navigate(uri); };
    site.handlers.load = on_site_load;
    site.handlers.popup = on_site_popup;
    return site;
}

// The teardown's steps on the main thread.
void tear_down() {
    if (!shell::exists(WINDOW)) return;
    auto& s = state();
    s.closing = true;
    s.replacing = true;
    shell::hide(WINDOW);
    const bool had_site = shell::exists(SITE);
    auto blank = std::make_shared<Signal>();
    {
        std::lock_guard guard(s.blank_lock);
        if (auto old = std::exchange(s.blank_signal, blank)) old->close();
    }
    for (auto label : {SITE, BAR}) {
        if (!shell::exists(label)) continue;
        shell::evaluate(label, std::string(SILENCE));
        shell::load(label, "about:blank");
    }
    const auto wait = waits().blank;
    std::thread([blank, had_site, wait] {
        const auto start = std::chrono::steady_clock::now();
        const bool came = had_site && blank->wait(wait);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        SPDLOG_INFO("登录窗口：网页{}卸掉，{} 毫秒后销毁", came ? "已经" : "没等到", ms.count());
        (void)shell::post([] { shell::sites::destroy(WINDOW); });
    }).detach();
}

}  // namespace

Waits waits() {
    std::lock_guard guard(WAITS_LOCK);
    return WAITS;
}

void set_waits(Waits given) {
    std::lock_guard guard(WAITS_LOCK);
    WAITS = given;
}

Layout layout(double width, double height, double inset) noexcept {
    inset = std::clamp(inset, 0.0, std::max(height, 0.0));
    const double content = std::max(height, 0.0) - inset;
    return Layout{.bar = {0, inset, width, content},
                  .site = {0, inset + BAR_TOP, width, std::max(content - BAR_TOP - BAR_BOTTOM, 0.0)}};
}

void relayout() {
    if (!shell::exists(WINDOW)) return;
    auto inner = shell::sites::inner_size(WINDOW);
    if (!inner || inner->scale <= 0) return;
    // GTK draws the title bar outside the content area: no inset.
    auto places = layout(inner->size.width / inner->scale, inner->size.height / inner->scale, 0);
    shell::sites::place(BAR, places.bar);
    shell::sites::place(SITE, places.site);
}

std::optional<std::string> show(const Session& session, const std::string& url) {
    try {
        (void)net::Url::parse(url);
    } catch (...) {
        return e(std::current_exception());
    }
    const std::string title = title_of(session);
    bool reused = false;
    std::optional<std::string> failed;
    auto late = on_main([&] {
        try {
            if (shell::exists(WINDOW)) {
                reused = true;
                shell::sites::set_title(WINDOW, title);
                if (shell::exists(SITE)) shell::load(SITE, url);
                push_bar(session);
                shell::deiconify(WINDOW);
                shell::show(WINDOW);
                shell::focus(WINDOW);
                return;
            }
            const auto places = layout(1080, 800, 0);
            shell::sites::open_two_views(std::string(WINDOW), title, {1080, 800}, {560, 520}, "#F6F6F6",
                                         std::string(BAR), std::string(shell::ORIGIN) + "/index.html#/login-bar",
                                         site_view(), places.bar, places.site);
        } catch (...) {
            failed = e(std::current_exception());
        }
    });
    if (late) return late;
    if (failed) return failed;
    if (reused) return std::nullopt;

    if (!attach_blocker(SITE)) {
        destroy_window();
        return i18n::text("登录窗口没准备好（网页拦截规则没加上），请再试一次");
    }
    return on_main([&] {
        (void)shell::post([] { relayout(); });
        shell::load(SITE, url);
        shell::show(WINDOW);
        shell::focus(WINDOW);
    });
}

void destroy_window() {
    if (on_main_thread()) return tear_down();
    (void)main_loop::call(tear_down, waits().main_thread);
}

void on_window_event(shell::WindowEvent event) {
    switch (event) {
        case shell::WindowEvent::Resized: (void)shell::post([] { relayout(); }); break;
        case shell::WindowEvent::CloseRequested:
            // Without an outcome and whatever its generation: the sign-in just ends.
            if (!end_unchecked()) destroy_window();
            break;
        case shell::WindowEvent::Destroyed:
            if (!state().closing.exchange(false)) (void)end_unchecked();
            break;
        default: break;
    }
}

void close_all() {
    (void)take_session();
    if (!shell::exists(WINDOW)) return;
    state().closing = true;
    state().replacing = true;
    shell::sites::destroy(WINDOW);
}

}  // namespace klipso_desktop::login
