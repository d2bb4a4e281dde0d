// In-app sign-ins: the one sign-in window (our bar page around a site's own pages), the sign-in
// state it belongs to, the content rules every site view carries, the sign-in cookie store
// that downloads read, and the gate that says which commands the bar page may call. The
// window's and the store's WebKit side is the shell's (desktop/shell/sites.hpp); this module
// owns the rules and the waits around it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/sites/login.hpp"
#include "desktop/shell/sites.hpp"

namespace klipso_desktop::login {

// Whether the view labelled `label` may call `cmd`: the main view every command, the sign-in
// bar only its own few, every other view none.
[[nodiscard]] bool allowed(std::string_view label, std::string_view cmd) noexcept;

// ---- state ----

enum class Kind { Login, Verify };
[[nodiscard]] std::string_view to_text(Kind kind) noexcept;  // "login" / "verify"

// A hand-off of the sign-in to the user's browser.
struct Via {
    std::string token;
    std::string browser;
    bool begun = false;
    bool timed_out = false;
};

// One open sign-in.
struct Session {
    std::string site;                 // a row id of the site table, or "host:" and a host
    std::vector<std::uint64_t> jobs;  // downloads retried when it succeeds
    std::string host;                 // host of the page now shown
    std::vector<std::string> marks;   // the site's sign-in marks when the window opened
    std::string url;                  // where the window was opened
    std::vector<::login::BrowserCookie> pending;
    std::optional<Via> via;
    std::uint64_t gen = 0;
    Kind kind = Kind::Login;
    bool secure = false;
    bool noext = false;
};

// A one-shot signal without payload: fired once, waited for with a time limit. Dropping the
// last sender without firing counts as "closed".
class Signal {
public:
    void fire();
    void close();
    // True when fired within `wait`.
    [[nodiscard]] bool wait(std::chrono::milliseconds wait);

private:
    std::mutex lock_;  // guards the two flags
    std::condition_variable changed_;
    bool fired_ = false;
    bool closed_ = false;
};

// The sign-in state, one for the life of the process.
struct Login {
    std::mutex blank_lock;  // guards blank_signal
    std::shared_ptr<Signal> blank_signal;
    std::mutex session_lock;  // guards session
    std::optional<Session> session;
    std::atomic<std::uint64_t> next_gen{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> replacing{false};
};
[[nodiscard]] Login& state();

// ---- the window ----

inline constexpr std::string_view WINDOW = "login";
inline constexpr std::string_view BAR = "login-bar";
inline constexpr std::string_view SITE = "login-site";
// Never resolved: a name under the reserved ".invalid" domain.
inline constexpr std::string_view PLACEHOLDER_HOST = "blank.klipso.invalid";
inline constexpr double BAR_TOP = 58;
inline constexpr double BAR_BOTTOM = 52;

// Waits of the window and its endings, shortened by tests.
struct Waits {
    std::chrono::milliseconds main_thread{10000};  // for the main thread to take a step up
    std::chrono::milliseconds blank{2000};         // for the site view to blank before destruction
    std::chrono::milliseconds poll{1000};          // between two looks of the completion poller
    std::chrono::milliseconds settle{60};          // from "done" or "cancel" to the ending
    std::chrono::milliseconds gone_step{50};       // between two looks for a window going away
    int gone_looks = 60;
    std::chrono::milliseconds browser{10000};      // for the extension to take a hand-off up
};
void set_waits(Waits waits);
[[nodiscard]] Waits waits();

// The sign-in store's identifier: of KLIPSO_HOME when it is set (even empty), else the fixed one.
[[nodiscard]] std::array<std::uint8_t, 16> store_id();
// The store's folder: webkit/<identifier in hex>/ in the data folder.
[[nodiscard]] std::filesystem::path store_dir();
[[nodiscard]] std::string title_of(const Session& session);
// Opens or reuses the window for the session; answers an error text. Never on the main thread.
[[nodiscard]] std::optional<std::string> show(const Session& session, const std::string& url);
[[nodiscard]] bool may_navigate(std::string_view url) noexcept;

// The two views' places for a content area of `width` × `height` points under a title-bar
// inset of `inset` points.
struct Layout {
    shell::sites::Rect bar;
    shell::sites::Rect site;
};
[[nodiscard]] Layout layout(double width, double height, double inset) noexcept;
void relayout();
void destroy_window();
void on_window_event(shell::WindowEvent event);
void close_all();
[[nodiscard]] std::string e(std::exception_ptr error);

// ---- content rules ----

inline constexpr std::string_view RULES_ID = "klipso-login-site-v2";
[[nodiscard]] std::string rules_json();

struct BlockerLimits {
    int attempts = 30;
    std::chrono::milliseconds answer{2000};
    std::chrono::milliseconds pause{100};
};
void set_blocker_limits(BlockerLimits limits);

namespace blocker {
// Starts compiling the rule list once per process while it succeeds. Main thread only.
void prepare();
// Where the compiled lists live: webkit/filters in the data folder.
[[nodiscard]] std::filesystem::path dir();
}  // namespace blocker

// Attaches the compiled rule list to the view; false after every attempt failed. Never on the
// main thread: it waits for it.
[[nodiscard]] bool attach_blocker(std::string_view view_label);

// ---- the cookie store ----

inline constexpr std::chrono::milliseconds STORE_WAIT{10000};
void set_store_wait(std::chrono::milliseconds wait);

// Every cookie of the store, in its order. Throws with the time-out text after the wait.
[[nodiscard]] std::vector<::login::Cookie> all_cookies(std::stop_token stop = {});
// The same with each cookie's SameSite policy as the store holds it.
[[nodiscard]] std::vector<::login::BrowserCookie> all_stored(std::stop_token stop = {});
// The number of cookies the store confirmed; an empty list answers 0 without a WebKit call.
std::size_t set_cookies(const std::vector<::login::BrowserCookie>& cookies);
// The number of cookies deleted.
std::size_t delete_cookies(const std::vector<std::string>& domains);

// The store as the core's downloads read it.
class DesktopStore final : public ::login::Store {
public:
    std::vector<::login::Cookie> cookies(const std::vector<std::string>& domains, std::stop_token stop) override;
};

// ---- the site list and sign-out ----

// The key cookies that prove a sign-in to a table site, as "name=value", sorted, once each.
[[nodiscard]] std::vector<std::string> login_marks(std::string_view site, const std::vector<::login::Cookie>& cookies);
[[nodiscard]] json::Value login_sites(const queue::Core& core);
[[nodiscard]] json::Value login_logout(const queue::Core& core, std::string_view site);

// ---- the bar and the main window ----

[[nodiscard]] json::Value bar_state(const Session& session);
// Into the bar view when it exists; never waits.
void push_bar(const Session& session);
// A sign-in event to the main view only.
void tell_main(std::string_view state, const Session& session, std::size_t retried, std::optional<::login::How> how);
[[nodiscard]] std::optional<Session> current();

// ---- opening and ending ----

struct Opened {
    std::string site;
    std::string url;
    Kind kind = Kind::Login;
    std::size_t waiting = 0;
};
[[nodiscard]] json::Value to_json(const Opened& opened);
// Throws Refusal with the text the page shows.
[[nodiscard]] Opened login_open(const queue::Core& core, std::optional<std::string> url, std::optional<std::string> site,
                                std::optional<std::uint64_t> job, std::optional<std::string> kind);
// Where the window opens, or the error text.
[[nodiscard]] std::expected<std::string, std::string> target_url(std::string_view site, bool verify,
                                                                const std::optional<std::string>& url);
void spawn_poller(const queue::Core& core, std::uint64_t gen);
void login_done(const queue::Core& core);
void login_cancel(const queue::Core& core);
void login_close(const queue::Core& core, std::optional<std::uint64_t> job);
// Ends the open session (of `gen` when given); none when there was none to end, else the
// number of downloads retried.
std::optional<std::size_t> end(const queue::Core& core, std::optional<::login::How> how,
                               std::optional<std::uint64_t> gen = std::nullopt);
// The window's own endings (close button, destruction): no outcome and no generation, so no
// core is needed. True when a session was ended.
bool end_unchecked();

// ---- the hand-off to the user's browser ----

void login_browser(const queue::Core& core, bool on);
void give_up_browser(std::uint64_t gen, const std::string& token, bool keep);

class DesktopHandoff final : public ::login::Handoff {
public:
    explicit DesktopHandoff(queue::Core core) : core_(std::move(core)) {}
    struct Of {
        std::string site;
        std::uint64_t gen = 0;
    };
    // The session the token stands for; throws the core's "gone" error.
    [[nodiscard]] static Of session_of(const std::string& token);
    json::Value begin(const std::string& token, std::stop_token stop) override;
    json::Value cookies(const std::string& token, const std::vector<::login::BrowserCookie>& cookies,
                        std::stop_token stop) override;

private:
    queue::Core core_;
};

}  // namespace klipso_desktop::login
