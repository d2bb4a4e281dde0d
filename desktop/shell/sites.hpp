// The shell's side of the views that show outside sites (the sign-in window and the hidden page
// reader): the one sign-in web data store of the data folder with its cookies, the content rule
// list that keeps site pages away from our schemes, the two-view sign-in window and hidden
// windows. Site views live in a web context of their own: no command bridge, none of our schemes.
//
// Every function runs on the main thread; answers given through a callback come later on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/login.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop::shell::sites {

// ---- the sign-in store ----

// Where the store keeps its data and which proxy it uses (none: the system's). Read when the
// store is first needed; the store then stays for the life of the process.
struct StoreSetup {
    std::filesystem::path dir;
    std::optional<std::string> proxy;
};
void use_store(StoreSetup setup);

// Every cookie of the store with its SameSite policy ("strict", "lax", or none), in the store's
// order. `done` is called once.
void all_cookies(std::function<void(std::vector<login::BrowserCookie>)> done);
// Writes the cookies; `done` gets the number written once every write is confirmed. A cookie
// the store cannot take is skipped with an INFO line. Answers the number handed to the store: 0
// means `done` is never called.
std::size_t set_cookies(const std::vector<login::BrowserCookie>& cookies, std::function<void(std::size_t)> done);
// Deletes every cookie related to one of the domains; `done` gets the number deleted (0 at
// once when none is).
void delete_cookies(const std::vector<std::string>& domains, std::function<void(std::size_t)> done);

// The cookie as the store would hold it and give it back: what a write and a read do to it.
[[nodiscard]] login::BrowserCookie stored_form(const login::BrowserCookie& cookie);
// Seconds since the epoch of an expiry in microseconds, cut toward zero.
[[nodiscard]] std::int64_t whole_seconds(std::int64_t micros) noexcept;

// ---- the content rule list ----

// Starts compiling the rule list into the filter store in `dir`; `done` gets none on success,
// else WebKit's description. Answers false (and never calls `done`) when no filter store can be
// made in `dir`.
bool compile_rules(const std::filesystem::path& dir, std::string_view id, const std::string& rules,
                   std::function<void(std::optional<std::string> error)> done);
[[nodiscard]] bool rules_ready();
// Adds the compiled list to the view; false when there is none yet or no such view.
bool attach_rules(std::string_view view_label);

// ---- site views ----

struct SiteHandlers {
    // Whether the view may go to this address (main document or frame).
    std::function<bool(const std::string& uri)> navigate;
    // A load started (true) or finished (false).
    std::function<void(bool started, const std::string& uri)> load;
    // A page asked for a new window on this address; no window is ever made.
    std::function<void(const std::string& uri)> popup;
    // A text the page posted to the script message handler named `message_name` (set: the page
    // gets that handler and nothing else of ours). Texts past `message_cap` bytes are dropped.
    std::string message_name;
    std::size_t message_cap = 0;
    std::function<void(const std::string& text)> message;
};

// A rectangle in logical points, relative to the window's content area.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct SiteView {
    std::string label;
    std::string user_agent;
    SiteHandlers handlers;
    // Put into the top document of every page at document start.
    std::optional<std::string> script;
};

// The sign-in window: a window of `size` (at least `min`) on `background`, our page `bar_uri`
// in a bridged view `bar_label` over the whole content, and the site view above it at `site`.
// Loads nothing into the site view. Resizes and the close button reach the shell's
// window-event listener as Resized and CloseRequested.
void open_two_views(const std::string& window_label, const std::string& title, Size size, Size min,
                    std::string_view background, const std::string& bar_label, const std::string& bar_uri,
                    const SiteView& site, Rect bar, Rect at);
// A hidden window of `size` holding only the site view; it is never shown.
void open_hidden(const std::string& window_label, const std::string& title, Size size, const SiteView& site);
// Whether the view could be silenced (muted, and autoplay denied from its next page on).
bool silence(std::string_view view_label);
void place(std::string_view view_label, Rect at);
void set_title(std::string_view window_label, const std::string& title);
void destroy(std::string_view window_label);
// The window's content size in physical pixels and its scale factor.
struct Inner {
    Size size;
    double scale = 1;
};
[[nodiscard]] std::optional<Inner> inner_size(std::string_view window_label);

}  // namespace klipso_desktop::shell::sites
