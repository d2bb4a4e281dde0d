// The shell on GTK 3 and WebKitGTK 4.1. Pages reach the program through one script message
// handler with replies; the bridge that wraps it is put only into the top document of our own
// origin and carries a mark made anew at every run, so a frame or document that did not get the
// bridge cannot make a call that passes.
#include "desktop/shell/shell.hpp"
#include "desktop/shell/inner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <ranges>
#include <vector>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "desktop/assets/pages.hpp"
#include "desktop/permissions.hpp"
#include "desktop/shell/asset_serve.hpp"

namespace klipso_desktop::ui {
extern const std::string_view BRIDGE;
}  // namespace klipso_desktop::ui

namespace klipso_desktop::shell {

namespace {

// Calls larger than this are refused before they are parsed.
constexpr std::size_t MAX_CALL = 16 * 1024 * 1024;

// Limits of the event channel. A batch is one answer to a page's wait; a view's queue holds
// what its page has not fetched yet (a busy or hung page), the inbox what the main loop has not
// sorted yet. A queue over its limit loses its oldest events, as a receiver that falls behind
// the core's broadcast does.
constexpr std::size_t MAX_BATCH = 512 * 1024;
constexpr std::size_t MAX_QUEUED = 32 * 1024 * 1024;
constexpr std::size_t MAX_INBOX = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds BATCH_WAIT{16};

// One call's reply handle, held until the answer is sent on the main thread.
struct Pending {
    WebKitScriptMessageReply* reply = nullptr;
};

void send_now(Pending pending, const std::string& text);

// Events on their way into one view's document. The page's bridge keeps one call open (a
// wait); the shell answers it with the events queued since, as one batch of texts, and the
// bridge asks again. One long-lived receiver in the page and no script text per event: a new
// script per event costs the web process memory it never gives back.
class Mailbox {
public:
    Mailbox() = default;
    Mailbox(Mailbox&& other) noexcept { *this = std::move(other); }
    Mailbox& operator=(Mailbox&& other) noexcept {
        if (this == &other) return *this;
        reset();
        listening_ = std::exchange(other.listening_, false);
        queued_ = std::move(other.queued_);
        bytes_ = std::exchange(other.bytes_, 0);
        waiting_ = std::exchange(other.waiting_, Pending{});
        return *this;
    }
    ~Mailbox() { reset(); }

    // The document listens for events from now on (its first listener, or its first wait).
    void listen() { listening_ = true; }
    void put(const std::string& text) {
        if (!listening_) return;
        queued_.push_back(text);
        bytes_ += text.size();
        while (bytes_ > MAX_QUEUED && queued_.size() > 1) {
            if (!dropping_) SPDLOG_WARN("页面没有及时取走事件，丢掉了最早的一些");
            dropping_ = true;
            bytes_ -= queued_.front().size();
            queued_.pop_front();
        }
    }
    // The page waits for the next batch; an earlier wait of the same view is let go.
    void wait(Pending pending) {
        listening_ = true;
        release(std::exchange(waiting_, pending));
        deliver();
    }
    // Answers the wait with what is queued, when both are there.
    void deliver() {
        if (!waiting_.reply || queued_.empty()) return;
        std::string batch = "[";
        while (!queued_.empty() && (batch.size() == 1 || batch.size() + queued_.front().size() < MAX_BATCH)) {
            if (batch.size() > 1) batch += ',';
            batch += queued_.front();
            bytes_ -= queued_.front().size();
            queued_.pop_front();
        }
        batch += ']';
        dropping_ = false;
        send_now(std::exchange(waiting_, Pending{}), batch);
    }
    // A new document, or none: what was queued for the old one goes with it.
    void reset() {
        listening_ = false;
        dropping_ = false;
        queued_.clear();
        bytes_ = 0;
        release(std::exchange(waiting_, Pending{}));
    }

private:
    // A wait let go unanswered settles in the page as an undefined answer.
    static void release(Pending pending) { send_now(pending, {}); }
    bool listening_ = false;
    bool dropping_ = false;
    std::deque<std::string> queued_;
    std::size_t bytes_ = 0;
    Pending waiting_;
};

struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    Mailbox events;
    // Deaths of the view's web process in a row, each within a minute of the one before.
    int deaths = 0;
    std::chrono::steady_clock::time_point died;
};

struct State {
    Options options;
    Hooks hooks;
    GtkApplication* app = nullptr;
    std::map<std::string, View, std::less<>> views;
    std::string token;
    std::string bridge;
    bool started = false;
    std::exception_ptr setup_error;
};

State& state() {
    static State s;
    return s;
}

std::string make_token() {
    std::array<unsigned char, 16> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string out;
    for (auto b : bytes) {
        static constexpr char HEX[] = "0123456789abcdef";
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

bool ours(std::string_view uri) {
    return uri.size() > ORIGIN.size() && uri.starts_with(ORIGIN) && uri[ORIGIN.size()] == '/';
}

View* find(std::string_view label) {
    auto& views = state().views;
    auto it = views.find(label);
    return it == views.end() ? nullptr : &it->second;
}

// ---- our pages ----

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<assets::Page> found;
    if (uri && ours(uri) && path) found = assets::serve(path);
    if (!found) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(found->body.data(), found->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->body.size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(found->type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    if (found->policy) {
        const Options& options = state().options;
        const std::string policy = options.automation && !options.automation_connect.empty()
                                       ? assets::policy_connecting(options.automation_connect)
                                       : std::string(*found->policy);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- the shell's own operations ----

json::Value window_state(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    json::Value out = json::Value::object();
    out["maximized"] = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    out["minimized"] = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    out["fullscreen"] = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    out["focused"] = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
    out["visible"] = gtk_widget_get_visible(window) != FALSE;
    return out;
}

// One granted operation on the caller's own window; the answer's value.
json::Value run_op(View& view, std::string_view op) {
    GtkWindow* window = GTK_WINDOW(view.window);
    if (op == "start_dragging") {
        // The press that started the drag is the pointer's current one.
        GdkDisplay* display = gtk_widget_get_display(view.window);
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
    } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    } else if (op == "minimize") {
        gtk_window_iconify(window);
    } else if (op == "close") {
        gtk_window_close(window);
    } else if (op == "window_state") {
        return window_state(view.window);
    }
    return nullptr;  // "listen": the page keeps its listeners itself
}

// ---- the command channel ----

// On the main thread.
void send_now(Pending pending, const std::string& text) {
    if (!pending.reply) return;
    // The answer goes as the reply's text, which the bridge reads back, not as a script value.
    // A script value must be made in a script context of this process, and the engine here
    // crashes, some time later, when a context its call came with is let go after WebKit has
    // made its next one (WebKit lets its context go about ten seconds after the last call, and
    // an answer may come long after its call: a page's wait for events, a dialog). So no context
    // is held or made for an answer at all.
    if (!text.empty()) webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
    webkit_script_message_reply_unref(pending.reply);
}

class ScriptReply final : public Reply {
public:
    explicit ScriptReply(WebKitScriptMessageReply* reply) : pending_{webkit_script_message_reply_ref(reply)} {}
    ~ScriptReply() override {
        // A call nobody answered still settles, so a page never waits forever.
        if (!answered_.exchange(true)) send(R"({"ok":false,"error":"no answer"})");
    }
    void resolve(const json::Value& value) override {
        json::Value answer = json::Value::object();
        answer["ok"] = true;
        answer["value"] = value;
        answer_with(json::dump(answer));
    }
    void reject(std::string text) override {
        json::Value answer = json::Value::object();
        answer["ok"] = false;
        answer["error"] = std::move(text);
        answer_with(json::dump(answer));
    }

    // The call's handle itself, for an answer that waits on the main thread (an event wait).
    Pending take() {
        answered_ = true;
        return std::exchange(pending_, Pending{});
    }

private:
    void answer_with(std::string text) {
        if (answered_.exchange(true)) return;
        send(std::move(text));
    }
    void send(std::string text) {
        Pending pending = std::exchange(pending_, Pending{});
        if (g_main_context_is_owner(g_main_context_default())) return send_now(pending, text);
        (void)post([pending, text = std::move(text)] { send_now(pending, text); });
    }
    Pending pending_;
    std::atomic<bool> answered_{false};
};

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw, gpointer data) {
    const std::string label = static_cast<const char*>(data);
    auto reply = std::make_shared<ScriptReply>(raw);
    View* view = find(label);
    const char* at = view ? webkit_web_view_get_uri(view->view) : nullptr;
    const std::string where = at ? at : "";
    std::string text;
    if (jsc_value_is_string(message)) {
        char* chars = jsc_value_to_string(message);
        text = chars ? chars : "";
        g_free(chars);
    }
    json::Value call;
    try {
        if (text.size() > MAX_CALL) throw errors::Error("call too large");
        call = json::parse(text);
        if (!call.is_object()) throw errors::Error("call is not an object");
    } catch (const std::exception& error) {
        // The parser's own words (a lone surrogate, a byte offset) go to the log, not to the page.
        SPDLOG_WARN("界面调用读不了（{}）：{}", label, error.what());
        reply->reject(i18n::text("这次调用的内容读不懂，没有执行"));
        return TRUE;
    }
    // What was asked: a command, or else one of the shell's own operations.
    std::string cmd = call.contains("cmd") ? call.value("cmd", std::string()) : call.value("op", std::string());
    const auto* token = json::at(call, {"token"});
    if (!ours(where) || !token || !token->is_string() || token->get<std::string>() != state().token) {
        // A frame or document that never got the bridge (a subframe, a data:, blob: or remote
        // document) called the handler by hand.
        SPDLOG_WARN("拒绝了不是 Klipso 页面的调用：{} 在 {}（{}）", cmd, label, where);
        reply->reject(i18n::fill("{cmd} 不允许在这里调用", {{"cmd", cmd}}));
        return TRUE;
    }
    json::Value args = json::Value::object();
    if (auto it = call.find("args"); it != call.end() && !it->is_null()) args = std::move(*it);
    if (auto op = call.find("op"); op != call.end()) {
        const std::string name = op->is_string() ? op->get<std::string>() : std::string();
        if (!permissions::allowed(label, where, name)) {
            SPDLOG_WARN("拒绝了窗口操作：{} 在 {}（{}）", name, label, where);
            reply->reject(i18n::fill("{cmd} 不允许在这里调用", {{"cmd", name}}));
            return TRUE;
        }
        if (name == "listen" && view) view->events.listen();
        if (view) reply->resolve(run_op(*view, name));
        return TRUE;
    }
    if (call.contains("pull")) {
        // The page's one open wait for events; only a document that may listen gets any.
        if (!view || !permissions::allowed(label, where, "listen")) {
            reply->reject(i18n::fill("{cmd} 不允许在这里调用", {{"cmd", "listen"}}));
            return TRUE;
        }
        view->events.wait(reply->take());
        return TRUE;
    }
    if (!state().hooks.command) {
        reply->reject("Command " + cmd + " not found");
        return TRUE;
    }
    try {
        state().hooks.command(Invocation{label, std::move(cmd), std::move(args), reply});
    } catch (const std::exception& error) {
        // A thread the system refused, a full queue: the system's own words stay in the log.
        SPDLOG_WARN("界面调用 {} 没能交出去：{}", label, error.what());
        reply->reject(i18n::text("出了点意外，这次没有完成"));
    }
    return TRUE;
}

// ---- views and windows ----

WebKitWebContext* context() { return webkit_web_context_get_default(); }

gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
    if (!state().hooks.window_event) return FALSE;
    state().hooks.window_event(static_cast<const char*>(data),
                               event->type == GDK_FOCUS_CHANGE && event->focus_change.in ? WindowEvent::FocusIn
                                                                                         : WindowEvent::FocusOut);
    return FALSE;
}

void on_destroy(GtkWidget* window, gpointer data) {
    std::string label = static_cast<const char*>(data);
    state().views.erase(label);
    // A window of several views goes with all their labels.
    std::erase_if(state().views, [window](const auto& entry) { return entry.second.window == window; });
    if (state().hooks.window_event) {
        try {
            state().hooks.window_event(label, WindowEvent::Destroyed);
        } catch (const std::exception& error) {
            SPDLOG_WARN("窗口 {} 关闭时出错：{}", label, error.what());
        }
    }
}

// Every navigation and new-window request of a view passes the program's navigation hook.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    const auto& hook = state().hooks.navigation;
    if (!hook) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    bool allowed = true;
    try {
        allowed = hook(static_cast<const char*>(data), uri ? uri : "");
    } catch (const std::exception& error) {
        SPDLOG_WARN("导航检查出错：{}", error.what());
        allowed = false;
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A new document in the view: the events queued for the old one are not for it.
void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (View* v = find(static_cast<const char*>(data)); v && v->view == web) v->events.reset();
}

// How long a view waits before loading its page again after its web process died: at once,
// unless it keeps dying, when a page that kills its process at every start would otherwise
// keep a core busy.
std::chrono::milliseconds reload_delay(View& v) {
    const auto now = std::chrono::steady_clock::now();
    v.deaths = v.deaths > 0 && now - v.died < std::chrono::minutes(1) ? v.deaths + 1 : 1;
    v.died = now;
    if (v.deaths <= 3) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(30), std::chrono::seconds(5) * (v.deaths - 3));
}

// The web process of a view of ours died (killed, crashed, or over its memory limit): the view
// would stay an empty rectangle, so our page is loaded again at the address it had, its route
// included; the page asks the core for its state as at every start.
void on_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
    const std::string label = static_cast<const char*>(data);
    View* v = find(label);
    if (!v || v->view != web) return;
    v->events.reset();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* at = webkit_web_view_get_uri(web);
    const std::string address = at ? at : "";
    SPDLOG_WARN("窗口 {} 的页面进程{}，重新打开页面", label,
                reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "用的内存超了限度" : "意外结束了");
    if (!ours(address)) return;
    const auto delay = reload_delay(*v);
    struct Again {
        std::string label, address;
        WebKitWebView* view;
    };
    auto* again = new Again{label, address, WEBKIT_WEB_VIEW(g_object_ref(web))};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer p) -> gboolean {
            auto* a = static_cast<Again*>(p);
            if (View* now = find(a->label); now && now->view == a->view) webkit_web_view_load_uri(a->view, a->address.c_str());
            return G_SOURCE_REMOVE;
        },
        again,
        [](gpointer p) {
            auto* a = static_cast<Again*>(p);
            g_object_unref(a->view);
            delete a;
        });
}

WebKitWebView* make_view(const std::string& label, bool automation) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"klipso-app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(state().bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "klipso", nullptr);
    g_signal_connect_data(content, "script-message-with-reply-received::klipso", G_CALLBACK(on_call),
                          g_strdup(label.c_str()), [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager",
                                              content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_policy), g_strdup(label.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), g_strdup(label.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), g_strdup(label.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    return view;
}

GtkWidget* make_window(const std::string& label, WebKitWebView* view, int width, int height) {
    GtkWidget* window = gtk_application_window_new(state().app);
    gtk_window_set_title(GTK_WINDOW(window), state().options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    inner::add_window(label, window, view);
    return window;
}

// ---- the main window's dress: its colour before the page paints, its icon, drops ----

std::vector<std::string> uri_lines(GtkSelectionData* data) {
    std::vector<std::string> out;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) out.emplace_back(*u);
        g_strfreev(uris);
    } else if (guchar* text = gtk_selection_data_get_text(data)) {
        std::string all(reinterpret_cast<char*>(text));
        g_free(text);
        for (auto line : std::views::split(all, '\n')) {
            std::string one(line.begin(), line.end());
            while (!one.empty() && (one.back() == '\r' || one.back() == ' ')) one.pop_back();
            if (!one.empty() && !one.starts_with('#')) out.push_back(std::move(one));
        }
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// While a drag from another program moves over the window, GTK's motion says nothing of what it
// carries: the data is asked for at its first motion, and the page hears "enter" when it comes,
// with its paths, so that the overlay can say what letting go will do. What it carries is also
// what `drag_link` answers from then on.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer) {
    if (!g_object_get_data(G_OBJECT(drag), "klipso-entered")) {
        g_object_set_data(G_OBJECT(drag), "klipso-entered", GINT_TO_POINTER(1));
        g_object_set_data(G_OBJECT(drag), "klipso-at", GINT_TO_POINTER((x << 16) | (y & 0xffff)));
        GdkAtom target = gtk_drag_dest_find_target(widget, drag, nullptr);
        if (target == GDK_NONE) drag_drop(context::MAIN, "enter", {}, x, y);
        else gtk_drag_get_data(widget, drag, target, time);
    } else {
        drag_drop(context::MAIN, "over", {}, x, y);
    }
    gdk_drag_status(drag, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer) {
    // GTK also leaves before a drop; the drop itself tells the page then.
    g_object_ref(drag);
    (void)post([drag] {
        if (!g_object_get_data(G_OBJECT(drag), "klipso-dropping")) drag_drop(context::MAIN, "leave", {}, 0, 0);
        g_object_unref(drag);
    });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    g_object_set_data(G_OBJECT(drag), "klipso-dropping", GINT_TO_POINTER(1));
    GdkAtom target = gtk_drag_dest_find_target(widget, drag, nullptr);
    if (target == GDK_NONE) {
        gtk_drag_finish(drag, FALSE, FALSE, time);
        return TRUE;
    }
    gtk_drag_get_data(widget, drag, target, time);
    return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data, guint, guint time, gpointer) {
    auto uris = uri_lines(data);
    if (!g_object_get_data(G_OBJECT(drag), "klipso-dropping")) {
        // The answer to the first motion's question: the drag is still going on.
        const auto at = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(drag), "klipso-at"));
        if (!uris.empty()) record_drop(join_lines(uris), std::nullopt);
        drag_drop(context::MAIN, "enter", uris, at >> 16, static_cast<std::int16_t>(at & 0xffff));
        return;
    }
    drag_drop(context::MAIN, "drop", uris, x, y);
    gtk_drag_finish(drag, !uris.empty(), FALSE, time);
}

void dress_main(GtkWidget* window, WebKitWebView* view) {
    const auto bg = context::BACKGROUND;
    GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window.klipso-main { background-color: #%02X%02X%02X; }", bg.red, bg.green, bg.blue);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "klipso-main");
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The page draws the title bar and the window's buttons itself. An empty bar of our own in
    // place of the system's keeps what GTK draws around its own bars: the shadow and the resize
    // edges. It stays hidden, so it takes no room above the page.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);

    const auto& pixels = context::icon();
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::ICON_SIZE,
                                               context::ICON_SIZE, context::ICON_SIZE * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    if constexpr (context::FILE_DROPS) {
        // Ours run before the view's own handlers and end the signal: a drop never navigates.
        GtkWidget* widget = GTK_WIDGET(view);
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        gtk_target_list_add_text_targets(targets, 1);
        gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_set_target_list(widget, targets);
        gtk_target_list_unref(targets);
        g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
        g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
        g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
        g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    }
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
    View* main = find("main");
    return main ? main->view : nullptr;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state().options.title.c_str());
    webkit_application_info_set_version(info, state().options.version[0], state().options.version[1],
                                        state().options.version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

void on_activate(GtkApplication*, gpointer) {
    auto& s = state();
    if (s.started) {
        if (s.hooks.second_instance) s.hooks.second_instance();
        return;
    }
    s.started = true;
    WebKitWebView* view = make_view("main", s.options.automation);
    GtkWidget* window = make_window("main", view, s.options.width, s.options.height);
    dress_main(window, view);
    // The least size is the page's: asked of the view, GTK adds the frame's edges around it.
    gtk_widget_set_size_request(GTK_WIDGET(view), s.options.min_width, s.options.min_height);
    webkit_web_view_load_uri(view, (std::string(ORIGIN) + std::string(context::START_PAGE)).c_str());
    gtk_widget_show_all(window);
    if (!s.hooks.setup) return;
    try {
        s.hooks.setup();
    } catch (...) {
        s.setup_error = std::current_exception();
        g_application_quit(G_APPLICATION(s.app));
    }
}

}  // namespace

std::vector<std::string> drop_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (const auto& uri : uris) {
        if (uri.starts_with("file:")) {
            gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
            if (path) out.emplace_back(path);
            g_free(path);
        } else {
            out.push_back(uri);
        }
    }
    return out;
}

void drag_drop(std::string_view label, std::string_view type, const std::vector<std::string>& uris, double x, double y) {
    json::Value payload = json::Value::object();
    payload["type"] = std::string(type);
    const auto paths = drop_paths(uris);
    payload["paths"] = paths;
    payload["position"] = json::Value{{"x", x}, {"y", y}};
    emit("klipso://drag-drop", payload, std::string(label));
    if (type != "drop") return;
    // The same drop is what `drag_link` later reads: the lines as dropped, not the paths.
    if (label == context::MAIN && !uris.empty()) record_drop(join_lines(uris), std::nullopt);
    if (!paths.empty() && state().hooks.dropped) state().hooks.dropped(paths);
}

int run(const Options& options, Hooks hooks) {
    gdk_set_allowed_backends("x11");
    int argc = 0;
    char** argv = nullptr;
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "cannot open display";
        if (error) g_error_free(error);
        throw StartError(text);
    }
    attach(options, std::move(hooks));
    auto& s = state();
    s.app = gtk_application_new(options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
    char name[] = "klipso_desktop";
    char* args[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(s.app), 1, args);
    s.views.clear();
    if (s.setup_error) std::rethrow_exception(s.setup_error);
    return status;
}

void attach(const Options& options, Hooks hooks) {
    auto& s = state();
    s.options = options;
    s.hooks = std::move(hooks);
    s.token = make_token();
    s.bridge = std::string(ui::BRIDGE);
    // Every mark, not the first: the bridge's own comment names it before the script uses it.
    constexpr std::string_view MARK = "__TOKEN__";
    for (auto at = s.bridge.find(MARK); at != std::string::npos; at = s.bridge.find(MARK, at + s.token.size()))
        s.bridge.replace(at, MARK.size(), s.token);

    WebKitWebContext* web = context();
    webkit_web_context_register_uri_scheme(web, "klipso-app", serve_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "klipso-app");
    asset_protocol::install(web);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation), nullptr);
    }
}

void quit() noexcept {
    (void)post([] {
        if (state().app) g_application_quit(G_APPLICATION(state().app));
    });
}

bool post(std::function<void()> work) noexcept {
    try {
        auto* held = new std::function<void()>(std::move(work));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                try {
                    (*static_cast<std::function<void()>*>(data))();
                } catch (const std::exception& error) {
                    SPDLOG_WARN("主线程上的工作出错：{}", error.what());
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    } catch (...) {
        return false;
    }
}

bool exists(std::string_view label) { return find(label) != nullptr; }

void show(std::string_view label) {
    if (auto* v = find(label)) gtk_widget_show(v->window);
}
void hide(std::string_view label) {
    if (auto* v = find(label)) gtk_widget_hide(v->window);
}
void deiconify(std::string_view label) {
    if (auto* v = find(label)) gtk_window_deiconify(GTK_WINDOW(v->window));
}
void focus(std::string_view label) {
    if (auto* v = find(label)) gtk_window_present(GTK_WINDOW(v->window));
}
bool visible(std::string_view label) {
    auto* v = find(label);
    return v && gtk_widget_get_visible(v->window);
}

std::optional<Monitor> monitor_of(std::string_view label) {
    auto* v = find(label);
    GdkDisplay* display = v ? gtk_widget_get_display(v->window) : gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (v) {
        if (GdkWindow* window = gtk_widget_get_window(v->window)) monitor = gdk_display_get_monitor_at_window(display, window);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor{area.width * scale, area.height * scale, scale};
}

std::optional<Size> outer_size(std::string_view label) {
    auto* v = find(label);
    if (!v) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    const double scale = std::max(1, gtk_widget_get_scale_factor(v->window));
    return Size{width * scale, height * scale};
}

void set_size(std::string_view label, Size logical) {
    if (auto* v = find(label))
        gtk_window_resize(GTK_WINDOW(v->window), static_cast<int>(logical.width), static_cast<int>(logical.height));
}

void centre(std::string_view label, std::optional<Size> logical) {
    auto* v = find(label);
    if (!v) return;
    GdkDisplay* display = gtk_widget_get_display(v->window);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* window = gtk_widget_get_window(v->window)) monitor = gdk_display_get_monitor_at_window(display, window);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    if (logical) {
        width = static_cast<int>(logical->width);
        height = static_cast<int>(logical->height);
    }
    gtk_window_move(GTK_WINDOW(v->window), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
}

void iconify(std::string_view label) {
    if (auto* v = find(label)) gtk_window_iconify(GTK_WINDOW(v->window));
}
bool maximized(std::string_view label) {
    auto* v = find(label);
    return v && gtk_window_is_maximized(GTK_WINDOW(v->window));
}
void maximize(std::string_view label) {
    if (auto* v = find(label)) gtk_window_maximize(GTK_WINDOW(v->window));
}
void unmaximize(std::string_view label) {
    if (auto* v = find(label)) gtk_window_unmaximize(GTK_WINDOW(v->window));
}
void close(std::string_view label) {
    if (auto* v = find(label)) gtk_window_close(GTK_WINDOW(v->window));
}

namespace {
std::mutex DROP_LOCK;
std::optional<std::string> LAST_DROP;
}  // namespace

void record_drop(std::optional<std::string> uris, std::optional<std::string> text) {
    std::lock_guard guard(DROP_LOCK);
    LAST_DROP = uris ? std::move(uris) : std::move(text);
}

std::optional<std::string> last_drop() {
    std::lock_guard guard(DROP_LOCK);
    return LAST_DROP;
}

std::optional<std::string> uri(std::string_view label) {
    auto* v = find(label);
    if (!v) return std::nullopt;
    const char* at = webkit_web_view_get_uri(v->view);
    if (!at) return std::nullopt;
    return std::string(at);
}

void load(std::string_view label, const std::string& target) {
    if (auto* v = find(label)) webkit_web_view_load_uri(v->view, target.c_str());
}

void evaluate(std::string_view label, const std::string& script) {
    if (auto* v = find(label))
        webkit_web_view_evaluate_javascript(v->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
}

void open_view(std::string_view label, const std::string& target, bool shown) {
    if (find(label)) return;
    std::string name(label);
    WebKitWebView* view = make_view(name, state().options.automation);
    GtkWidget* window = make_window(name, view, 800, 600);
    webkit_web_view_load_uri(view, target.c_str());
    if (shown) gtk_widget_show_all(window);
    else gtk_widget_realize(window);
}

namespace {

// Events from any thread on their way to the main loop, which sorts them into the views' queues.
struct Inbox {
    struct Entry {
        std::optional<std::string> only;
        std::string text;
    };
    std::mutex lock;  // guards the fields below
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    bool posted = false;
};

Inbox& inbox() {
    static Inbox box;
    return box;
}

// On the main thread: everything in the inbox into the queues of the views it is for.
void sort_inbox() {
    std::deque<Inbox::Entry> entries;
    {
        std::lock_guard guard(inbox().lock);
        entries.swap(inbox().entries);
        inbox().bytes = 0;
        inbox().posted = false;
    }
    for (auto& [label, v] : state().views) {
        const char* at = webkit_web_view_get_uri(v.view);
        if (!at || !ours(at)) continue;
        for (const auto& entry : entries)
            if (!entry.only || *entry.only == label) v.events.put(entry.text);
        v.events.deliver();
    }
}

}  // namespace

void emit_text(std::string_view event, std::string payload, std::optional<std::string> only) noexcept {
    try {
        std::string text = "[" + json::dump(json::Value(std::string(event))) + ",";
        text += payload;
        text += ']';
        bool post_now = false;
        {
            auto& box = inbox();
            std::lock_guard guard(box.lock);
            box.bytes += text.size();
            box.entries.push_back({std::move(only), std::move(text)});
            while (box.bytes > MAX_INBOX && box.entries.size() > 1) {
                box.bytes -= box.entries.front().text.size();
                box.entries.pop_front();
            }
            post_now = !std::exchange(box.posted, true);
        }
        // The inbox is sorted a moment after the first event that finds it empty, with whatever
        // came meanwhile: a burst reaches the page in a few large batches, not one call each.
        if (post_now)
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(BATCH_WAIT.count()),
                               [](gpointer) -> gboolean {
                                   sort_inbox();
                                   return G_SOURCE_REMOVE;
                               },
                               nullptr, nullptr);
    } catch (...) {
    }
}

void emit(std::string_view event, const json::Value& payload, std::optional<std::string> only) noexcept {
    try {
        emit_text(event, json::dump(payload), std::move(only));
    } catch (...) {
    }
}

// ---- windows that other shell sources build ----

namespace inner {

GtkWidget* new_window(const std::string& title) {
    GtkWidget* window = state().app ? gtk_application_window_new(state().app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    return window;
}

// Under a WebDriver every view of ours is one it can reach, the sign-in windows' included.
WebKitWebView* bridged_view(const std::string& label) { return make_view(label, state().options.automation); }

void add_window(const std::string& label, GtkWidget* window, WebKitWebView* view) {
    char* name = g_strdup(label.c_str());
    g_object_set_data_full(G_OBJECT(window), "klipso-label", name, g_free);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), name);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), name);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), name);
    state().views[label] = View{window, view};
}

void add_view(const std::string& label, GtkWidget* window, WebKitWebView* view) { state().views[label] = View{window, view}; }

WebKitWebView* view_of(std::string_view label) {
    auto* v = find(label);
    return v ? v->view : nullptr;
}

GtkWidget* window_of(std::string_view label) {
    auto* v = find(label);
    return v ? v->window : nullptr;
}

void window_event(std::string_view label, WindowEvent event) {
    if (state().hooks.window_event) state().hooks.window_event(label, event);
}

}  // namespace inner

}  // namespace klipso_desktop::shell
