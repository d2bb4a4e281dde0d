// Site views on WebKitGTK: one website data manager on the sign-in store's folder, whose
// cookies persist in its SQLite file, and one web context made from it for every site view (the
// command bridge and our schemes live only in the default context of our own pages); the rule
// list compiled by a WebKitUserContentFilterStore; the sign-in window as an overlay of the site
// view over our bar page.
#include "desktop/shell/sites.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "core/platform/files.hpp"
#include "desktop/shell/inner.hpp"

namespace klipso_desktop::shell::sites {

namespace {

// ---- the store ----

struct Store {
    // The data manager and the context are owned references and are not released anywhere here,
    // which fits a store kept for the whole process.
    WebKitWebsiteDataManager* data = nullptr;
    WebKitWebContext* context = nullptr;
    // Borrowed from the data manager, which owns it, so it needs no release of its own.
    WebKitCookieManager* cookies = nullptr;
};

// `use_store` has to fill this before the first cookie call or the first site view, since either
// of them makes the store from whatever stands here at that moment.
StoreSetup& setup_slot() {
    static StoreSetup setup;
    return setup;
}

// Made on first use on the main thread and kept for the life of the process, whatever setup
// comes later: the views already made live in it.
Store& store() {
    static Store made = [] {
        Store s;
        const auto& setup = setup_slot();
        // A folder that cannot be made is logged and no more: the initialiser goes on, so callers
        // get a store in either case.
        try {
            platform::create_private_dir(setup.dir);
        } catch (const std::exception& error) {
            SPDLOG_WARN("登录存储的文件夹建不了：{}", error.what());
        }
        // Both paths are held in named strings because the constructor below is given raw pointers
        // into them.
        const std::string data = setup.dir.string();
        const std::string cache = (setup.dir / "cache").string();
        s.data = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                 cache.c_str(), nullptr);
        // The null second argument is the list of hosts to reach directly; without one, all hosts
        // go through the proxy. When no proxy is set the manager stays in its default mode, which
        // follows the system's settings.
        if (setup.proxy) {
            WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(setup.proxy->c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(s.data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
        }
        s.cookies = webkit_website_data_manager_get_cookie_manager(s.data);
        webkit_cookie_manager_set_persistent_storage(s.cookies, (setup.dir / "cookies.sqlite").c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        webkit_cookie_manager_set_accept_policy(s.cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
        // The context is built on the same data manager the cookie manager came from. That is what
        // lets cookies written by `set_cookies` reach the site views, and cookies set by sites
        // show up in `all_cookies`.
        s.context = webkit_web_context_new_with_website_data_manager(s.data);
        return s;
    }();
    return made;
}

// ---- cookies ----

using SoupList = std::unique_ptr<GList, void (*)(GList*)>;
// Frees the cookies along with the list nodes, so a cookie pointer taken out of a `SoupList` is
// dead once that list goes out of scope.
void free_soup_list(GList* list) { g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free)); }

// Copies all it needs out of the libsoup cookie and takes no ownership; the caller still frees
// `raw`. `to_soup` is the opposite direction, and the two must agree on the leading dot, the
// expiry and the SameSite words.
login::BrowserCookie from_soup(SoupCookie* raw) {
    login::BrowserCookie out;
    auto& c = out.cookie;
    c.name = soup_cookie_get_name(raw);
    c.value = soup_cookie_get_value(raw);
    c.domain = soup_cookie_get_domain(raw);
    const char* path = soup_cookie_get_path(raw);
    c.path = path ? path : "";
    c.secure = soup_cookie_get_secure(raw);
    c.http_only = soup_cookie_get_http_only(raw);
    // libsoup writes a cookie for the domain and its subdomains with a leading dot, one for the
    // host alone without.
    c.host_only = !c.domain.starts_with('.');
    // A cookie without an expiry lasts for the session, and `c.expires` then stays unset.
    // Otherwise the fraction is cut off: 12.9 seconds becomes 12 * 1000000 + 900000 = 12900000
    // microseconds, and `whole_seconds` gives 12.
    if (GDateTime* expires = soup_cookie_get_expires(raw))
        c.expires = whole_seconds(g_date_time_to_unix(expires) * 1000000 + g_date_time_get_microsecond(expires));
    // A policy of none, or one not listed, leaves `same_site` as it was constructed; `to_soup`
    // turns anything but the two words back into none.
    switch (soup_cookie_get_same_site_policy(raw)) {
        case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = "strict"; break;
        case SOUP_SAME_SITE_POLICY_LAX: out.same_site = "lax"; break;
        default: break;
    }
    return out;
}

// The cookie for the store; null for one it must not take.
SoupCookie* to_soup(const login::BrowserCookie& given) {
    const auto& c = given.cookie;
    if (!c.writable()) return nullptr;
    std::string domain(c.bare_domain());
    if (domain.empty()) return nullptr;
    // The dot carries `host_only` through libsoup. With a bare domain of "example.com" and
    // `host_only` false the store gets ".example.com", and `from_soup` reads `host_only` as false
    // again; without the dot the cookie would come back as valid for the one host.
    if (!c.host_only) domain.insert(0, ".");
    // A maximum age of -1 makes a session cookie, which the expiry below then overrides if there
    // is one. An empty path becomes "/", so a cookie given without a path reads back with "/".
    SoupCookie* raw = soup_cookie_new(c.name.c_str(), c.value.c_str(), domain.c_str(), c.path.empty() ? "/" : c.path.c_str(), -1);
    if (!raw) return nullptr;
    soup_cookie_set_secure(raw, c.secure);
    soup_cookie_set_http_only(raw, c.http_only);
    if (c.expires) {
        // GLib answers null for a time outside the range it can represent; the cookie then goes in
        // without an expiry, as a session cookie.
        GDateTime* at = g_date_time_new_from_unix_utc(*c.expires);
        if (at) {
            soup_cookie_set_expires(raw, at);
            g_date_time_unref(at);
        }
    }
    SoupSameSitePolicy policy = SOUP_SAME_SITE_POLICY_NONE;
    if (given.same_site == "strict") policy = SOUP_SAME_SITE_POLICY_STRICT;
    else if (given.same_site == "lax") policy = SOUP_SAME_SITE_POLICY_LAX;
    soup_cookie_set_same_site_policy(raw, policy);
    return raw;
}

// A count of answers that calls `done` with the total once the last one came.
struct Countdown {
    // Answers still to come. `total` keeps the starting number, because this one has reached zero
    // by the time `done` is called.
    std::size_t left = 0;
    std::size_t total = 0;
    std::function<void(std::size_t)> done;
    // Called once for each answer, on the main thread, so the count needs no lock. With three
    // cookies `left` goes 3, 2, 1, 0 and the last call runs `done(3)`.
    void one() {
        // The count is unsigned, so taking one from zero would wrap round to a huge number.
        if (left == 0) return;
        // `done` is emptied before it is run, so it cannot run twice, and whatever it captured is
        // released when the call returns.
        if (--left == 0 && done) std::exchange(done, nullptr)(total);
    }
};

// `data` is a heap-made `shared_ptr` belonging to this one write. Deleting it drops this write's
// share, and the countdown itself goes with the last share.
void on_cookie_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* count = static_cast<std::shared_ptr<Countdown>*>(data);
    GError* error = nullptr;
    // A failed write is logged and still counts down below; if it did not, `left` would never
    // reach zero and the caller would wait for `done` for ever.
    if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
        SPDLOG_INFO("登录存储写 cookie 出错：{}", error ? error->message : "");
        if (error) g_error_free(error);
    }
    (*count)->one();
    delete count;
}

// Works as `on_cookie_written` does, with its own share of the countdown, but drops an error
// without a log line. A failed deletion counts down too, so the caller's `done` is still reached.
void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
    auto* count = static_cast<std::shared_ptr<Countdown>*>(data);
    GError* error = nullptr;
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error) && error)
        g_error_free(error);
    (*count)->one();
    delete count;
}

using AllDone = std::function<void(SoupList)>;

// Reads the whole store and hands the list, with ownership, to `done`. The callback is moved to
// the heap because WebKit carries just one plain pointer through to the answer.
void read_all(AllDone done) {
    webkit_cookie_manager_get_all_cookies(
        store().cookies, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taking the pointer into a `unique_ptr` first frees the callback on every way out, an
            // exception from `done` included.
            std::unique_ptr<AllDone> done(static_cast<AllDone*>(data));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            // On an error the list is null, which is also an empty list to GLib. `done` still runs
            // and sees no cookies, so callers cannot tell a failed read from an empty store except
            // by the log.
            if (error) {
                SPDLOG_INFO("登录存储读 cookie 出错：{}", error->message);
                g_error_free(error);
            }
            (*done)(SoupList(list, free_soup_list));
        },
        new AllDone(std::move(done)));
}

// ---- rules ----

struct Rules {
    // Made by the first `compile_rules` that gets its folder, then reused for later compilations.
    WebKitUserContentFilterStore* store = nullptr;
    // The newest list that compiled, held by one reference; null until the first success, which is
    // what `rules_ready` reports.
    WebKitUserContentFilter* compiled = nullptr;
};
Rules& rules() {
    static Rules r;
    return r;
}

using CompileDone = std::function<void(std::optional<std::string>)>;

// ---- views ----

// Each view's placement, by label, for the overlay to ask.
std::map<std::string, Rect, std::less<>>& places() {
    // `std::less<>` allows lookups by `string_view` or C string without building a `std::string`.
    static std::map<std::string, Rect, std::less<>> all;
    return all;
}

// Null for a widget that never got a label. The string belongs to the widget, so the pointer must
// not outlive it.
const char* label_of(GtkWidget* widget) { return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "klipso-view")); }

// Decides where a site view may go. Navigations are put to `navigate`; a link that wants a new
// window is reported to `popup` and then refused. TRUE tells WebKit the decision was made here,
// FALSE leaves other kinds, such as responses, to its default handling.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* handlers = static_cast<SiteHandlers*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    // Refusal is the default: a missing `navigate`, an exception in a handler and a new-window
    // request all end in `ignore`.
    bool use = false;
    // Handlers are called from inside GTK's C code, which a C++ exception must not unwind through,
    // so it is caught and logged here.
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (handlers->popup) handlers->popup(uri);
        } else {
            use = handlers->navigate && handlers->navigate(uri);
        }
    } catch (const std::exception& error) {
        SPDLOG_WARN("网页跳转处理出错：{}", error.what());
    }
    if (use) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* handlers = static_cast<SiteHandlers*>(data);
    // Redirects and commits are left out, since the handler takes one flag that can tell just a
    // start from a finish.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (!handlers->load) return;
    const char* raw = webkit_web_view_get_uri(view);
    try {
        handlers->load(event == WEBKIT_LOAD_STARTED, raw ? raw : "");
    } catch (const std::exception& error) {
        SPDLOG_WARN("网页加载处理出错：{}", error.what());
    }
}

// Scripts' window.open comes here without a policy decision; links with a target come as a
// new-window decision above.
GtkWidget* no_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* handlers = static_cast<SiteHandlers*>(data);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    try {
        if (raw && handlers->popup) handlers->popup(raw);
    } catch (const std::exception& error) {
        SPDLOG_WARN("网页弹窗处理出错：{}", error.what());
    }
    // Null tells WebKit that no view was made, so the script's `window.open` yields no window.
    return nullptr;
}

// Builds a view for an outside site in the store's context. The returned widget has a floating
// reference, which the container it is added to takes over.
WebKitWebView* make_site_view(const SiteView& site) {
    // A content manager for each view keeps its script, and a list added by `attach_rules`, from
    // applying to other views.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (site.script) {
        WebKitUserScript* script = webkit_user_script_new(site.script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, site.user_agent.c_str());
    // A page's popup becomes a navigation of this view (or nothing); no window is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Autoplay is denied from the view's creation; `silence` later adds just the muting.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr);
    // The context, the content manager and the website policies can be set at construction only,
    // so the view is made through `g_object_new` with all of them at once.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", store().context, "user-content-manager",
                                              content, "settings", settings, "website-policies", policies, nullptr));
    // The view holds its own references now, so the ones made here are given up.
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    g_object_set_data_full(G_OBJECT(view), "klipso-view", g_strdup(site.label.c_str()), g_free);
    // The view owns this copy of the handlers and deletes it when it is finalised. The signals
    // below get the raw pointer, which therefore stays valid for as long as they can fire, even
    // after the caller's `SiteView` is gone.
    auto* handlers = new SiteHandlers(site.handlers);
    g_object_set_data_full(G_OBJECT(view), "klipso-handlers", handlers,
                           [](gpointer p) { delete static_cast<SiteHandlers*>(p); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), handlers);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), handlers);
    g_signal_connect(view, "create", G_CALLBACK(no_window), handlers);
    return view;
}

// GTK asks this for each widget laid over the overlay's main child, whenever it lays out. TRUE
// means `allocation` was filled in from `places`; FALSE falls back to GTK's own placement by
// alignment. Fractions of a point are cut off.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
    const char* label = label_of(child);
    if (!label) return FALSE;
    auto it = places().find(label);
    if (it == places().end()) return FALSE;
    allocation->x = static_cast<int>(it->second.x);
    allocation->y = static_cast<int>(it->second.y);
    allocation->width = static_cast<int>(it->second.width);
    allocation->height = static_cast<int>(it->second.height);
    return TRUE;
}

// TRUE stops GTK's default answer to the close button, which would destroy the window. The
// listener hears of the click and closes through `destroy` if it wants to.
gboolean on_close_button(GtkWidget* window, GdkEvent*, gpointer) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "klipso-label"));
    if (label) inner::window_event(label, WindowEvent::CloseRequested);
    return TRUE;
}

gboolean on_configure(GtkWidget* window, GdkEvent*, gpointer) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "klipso-label"));
    if (label) inner::window_event(label, WindowEvent::Resized);
    // FALSE lets GTK go on with its own handling of the event, which it needs to lay the window
    // out in its new size.
    return FALSE;
}

// The provider is added to this window's own style context, so other windows keep their
// background. `background` goes into the rule as it stands and has to be a colour in CSS notation.
void paint(GtkWidget* window, std::string_view background) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + std::string(background) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

// ---- the store ----

void use_store(StoreSetup setup) { setup_slot() = std::move(setup); }

std::int64_t whole_seconds(std::int64_t micros) noexcept { return micros / 1000000; }

// Runs the cookie through both conversions without touching the store. An empty path, for example,
// comes back as "/", and a cookie `to_soup` refuses comes back as a default one.
login::BrowserCookie stored_form(const login::BrowserCookie& cookie) {
    SoupCookie* raw = to_soup(cookie);
    if (!raw) return {};
    auto out = from_soup(raw);
    soup_cookie_free(raw);
    return out;
}

void all_cookies(std::function<void(std::vector<login::BrowserCookie>)> done) {
    read_all([done = std::move(done)](SoupList list) {
        std::vector<login::BrowserCookie> out;
        // Each cookie is copied before the list is freed at the end of this callback, so the
        // result depends on nothing from libsoup.
        for (GList* at = list.get(); at; at = at->next) out.push_back(from_soup(static_cast<SoupCookie*>(at->data)));
        done(std::move(out));
    });
}

std::size_t set_cookies(const std::vector<login::BrowserCookie>& cookies, std::function<void(std::size_t)> done) {
    // All cookies are converted before the first write, because the countdown must start from the
    // number that will really be written. Of five given with two refused, it starts at 3.
    std::vector<SoupCookie*> made;
    for (const auto& c : cookies) {
        if (SoupCookie* raw = to_soup(c)) made.push_back(raw);
        else SPDLOG_INFO("登录存储没收下 cookie {}@{}", c.cookie.name, c.cookie.domain);
    }
    // Nothing will be written, so no answer would ever start a countdown; the caller has to look
    // at the 0.
    if (made.empty()) return 0;
    auto count = std::make_shared<Countdown>(Countdown{made.size(), made.size(), std::move(done)});
    for (SoupCookie* raw : made) {
        webkit_cookie_manager_add_cookie(store().cookies, raw, nullptr, on_cookie_written,
                                         new std::shared_ptr<Countdown>(count));
        soup_cookie_free(raw);
    }
    return made.size();
}

void delete_cookies(const std::vector<std::string>& domains, std::function<void(std::size_t)> done) {
    read_all([domains, done = std::move(done)](SoupList list) mutable {
        // These pointers are borrowed from `list`, which lives until this callback returns, so
        // they may be used for the deletions below but not kept.
        std::vector<SoupCookie*> doomed;
        for (GList* at = list.get(); at; at = at->next) {
            auto* raw = static_cast<SoupCookie*>(at->data);
            const auto c = from_soup(raw).cookie;
            for (const auto& d : domains)
                if (c.related_to(d)) {
                    doomed.push_back(raw);
                    // One match is enough. Going on would enter a cookie related to two of the
                    // domains twice, delete it twice and raise the number reported.
                    break;
                }
        }
        if (doomed.empty()) return done(0);
        auto count = std::make_shared<Countdown>(Countdown{doomed.size(), doomed.size(), std::move(done)});
        for (SoupCookie* raw : doomed)
            webkit_cookie_manager_delete_cookie(store().cookies, raw, nullptr, on_cookie_deleted,
                                                new std::shared_ptr<Countdown>(count));
    });
}

// ---- rules ----

bool compile_rules(const std::filesystem::path& dir, std::string_view id, const std::string& text, CompileDone done) {
    auto& r = rules();
    // One filter store serves the process, so `dir` matters until the first success and is not
    // looked at afterwards. When the folder cannot be made the slot stays null, and the next call
    // tries again.
    if (!r.store) {
        try {
            platform::create_private_dir(dir);
        } catch (const std::exception& error) {
            SPDLOG_DEBUG("拦截规则的文件夹建不了：{}", error.what());
            return false;
        }
        r.store = webkit_user_content_filter_store_new(dir.c_str());
    }
    // GLib copies the text, so the caller's string need not live until the compilation ends.
    GBytes* source = g_bytes_new(text.data(), text.size());
    webkit_user_content_filter_store_save(
        r.store, std::string(id).c_str(), source, nullptr,
        [](GObject* from, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CompileDone> done(static_cast<CompileDone*>(data));
            GError* error = nullptr;
            WebKitUserContentFilter* filter =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, &error);
            if (filter) {
                // The new list is in place before `done` runs, so `done` can call `attach_rules`
                // straight away. A failed compilation leaves the previous list in use. Views that
                // already have an earlier list are not touched here.
                auto& slot = rules().compiled;
                if (slot) webkit_user_content_filter_unref(slot);
                slot = filter;
                (*done)(std::nullopt);
                return;
            }
            // The message is copied before the error that owns it is freed. Even an empty text is
            // a failure to the caller, since success is told by `nullopt`.
            std::string text = error && error->message ? error->message : "";
            if (error) g_error_free(error);
            (*done)(std::move(text));
        },
        new CompileDone(std::move(done)));
    g_bytes_unref(source);
    return true;
}

bool rules_ready() { return rules().compiled != nullptr; }

// Needs a finished compilation and a view already registered under its label, so it comes after
// the `done` of `compile_rules` and after the window is opened.
bool attach_rules(std::string_view view_label) {
    WebKitWebView* view = inner::view_of(view_label);
    if (!view || !rules().compiled) return false;
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), rules().compiled);
    return true;
}

// ---- windows ----

void open_two_views(const std::string& window_label, const std::string& title, Size size, Size min,
                    std::string_view background, const std::string& bar_label, const std::string& bar_uri,
                    const SiteView& site, Rect bar, Rect at) {
    GtkWidget* window = inner::new_window(title);
    // The site's page and its bar fill the window: the application's menu bar would push the bar's
    // footer under the site's view, whose place is counted from the window's top.
    if (GTK_IS_APPLICATION_WINDOW(window))
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    // No larger than the screen's work area, with room for the frame the window manager adds.
    int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may name no primary monitor; the first one is then taken. With no monitor at all
    // the asked size is used as it is.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        constexpr int FRAME = 48;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // The minimum wins over the screen. For a height of 900 with a minimum of 600, a work area
        // 768 high gives min(900, 720) = 720, while one 600 high gives 552, raised back to 600.
        width = std::max(static_cast<int>(min.width), std::min(width, area.width - FRAME));
        height = std::max(static_cast<int>(min.height), std::min(height, area.height - FRAME));
    }
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(min.width);
    hints.min_height = static_cast<int>(min.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    paint(window, background);

    GtkWidget* overlay = gtk_overlay_new();
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    WebKitWebView* bar_view = inner::bridged_view(bar_label);
    g_object_set_data_full(G_OBJECT(bar_view), "klipso-view", g_strdup(bar_label.c_str()), g_free);
    // The bar view is the overlay's main child and fills it; the site view is laid over it. The
    // difference matters for placing: `on_child_position` is asked about the site view but not
    // about the main child.
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(bar_view));
    WebKitWebView* site_view = make_site_view(site);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(site_view));
    gtk_container_add(GTK_CONTAINER(window), overlay);

    // The window is registered with the bar view as its view, and then both views go in under
    // their own labels, which is how `place`, `attach_rules` and `silence` find them.
    inner::add_window(window_label, window, bar_view);
    inner::add_view(bar_label, window, bar_view);
    inner::add_view(site.label, window, site_view);
    // Recorded before the widgets are shown, since the first layout already asks
    // `on_child_position` for the site view's place.
    places()[bar_label] = bar;
    places()[site.label] = at;
    // The bar view is moved down by a margin, as the overlay gives its main child no position; of
    // `bar`, just `y` has an effect.
    gtk_widget_set_margin_top(GTK_WIDGET(bar_view), static_cast<int>(bar.y));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_button), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
    // This shows the overlay with both views, not the window itself.
    gtk_widget_show_all(overlay);
    webkit_web_view_load_uri(bar_view, bar_uri.c_str());
}

// The single site view fills the window, so there is no overlay and no entry in `places`, and
// `place` does nothing for it.
void open_hidden(const std::string& window_label, const std::string& title, Size size, const SiteView& site) {
    GtkWidget* window = inner::new_window(title);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(size.width), static_cast<int>(size.height));
    WebKitWebView* view = make_site_view(site);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    inner::add_window(window_label, window, view);
    inner::add_view(site.label, window, view);
    gtk_widget_show(GTK_WIDGET(view));
    // Realising creates the window's native resources without putting it on the screen.
    gtk_widget_realize(window);
}

bool silence(std::string_view view_label) {
    WebKitWebView* view = inner::view_of(view_label);
    if (!view) return false;
    webkit_web_view_set_is_muted(view, TRUE);
    return true;
}

void place(std::string_view view_label, Rect at) {
    auto it = places().find(view_label);
    // An unchanged place asks for no new layout, so a caller may place the view on every Resized
    // event without causing needless work.
    if (it == places().end() || it->second == at) return;
    // Stored before the resize is queued, because `on_child_position` reads it during the layout
    // that follows.
    it->second = at;
    WebKitWebView* view = inner::view_of(view_label);
    if (!view) return;
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view)); parent && GTK_IS_OVERLAY(parent)) {
        // The main child is moved by its margin, as when the window was opened; a view laid over
        // it needs just the new layout queued below.
        if (gtk_bin_get_child(GTK_BIN(parent)) == GTK_WIDGET(view))
            gtk_widget_set_margin_top(GTK_WIDGET(view), static_cast<int>(at.y));
        gtk_widget_queue_resize(parent);
    }
}

void set_title(std::string_view window_label, const std::string& title) {
    if (GtkWidget* window = inner::window_of(window_label)) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

// Takes the window down with its views, without the "delete-event" that `on_close_button` would
// stop. An unknown label does nothing, so a second call does no harm once the window is no longer
// registered.
void destroy(std::string_view window_label) {
    if (GtkWidget* window = inner::window_of(window_label)) gtk_widget_destroy(window);
}

std::optional<Inner> inner_size(std::string_view window_label) {
    GtkWidget* window = inner::window_of(window_label);
    if (!window) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // GTK reports logical units, so the size is multiplied up: 800 by 600 at a factor of 2 gives
    // 1600 by 1200. The factor is kept at 1 or more, which lets callers divide by it.
    const double scale = std::max(1, gtk_widget_get_scale_factor(window));
    return Inner{Size{width * scale, height * scale}, scale};
}

}  // namespace klipso_desktop::shell::sites
