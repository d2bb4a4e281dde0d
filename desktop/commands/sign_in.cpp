// The sign-in commands: opening the sign-in window, the bar's "done" and "cancel", closing it
// for a job, the list of sites with their sign-in state, signing out, signing in through the
// user's browser, the bar's state and the way from the bar to the extension page.
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop {

namespace {

namespace dl = login;

json::Value open_body(const shell::Invocation&, const Args& a) {
    auto job = a.get("jobId") ? std::optional<std::uint64_t>(a.u64("jobId")) : std::nullopt;
    return dl::to_json(dl::login_open(core_of(), a.opt_text("url"), a.opt_text("site"), job, a.opt_text("kind")));
}

json::Value done_body(const shell::Invocation&, const Args&) {
    dl::login_done(core_of());
    return nullptr;
}

json::Value cancel_body(const shell::Invocation&, const Args&) {
    dl::login_cancel(core_of());
    return nullptr;
}

json::Value close_body(const shell::Invocation&, const Args& a) {
    dl::login_close(core_of(), a.get("jobId") ? std::optional<std::uint64_t>(a.u64("jobId")) : std::nullopt);
    return nullptr;
}

json::Value sites_body(const shell::Invocation&, const Args&) { return dl::login_sites(core_of()); }

json::Value logout_body(const shell::Invocation&, const Args& a) { return dl::login_logout(core_of(), a.text("site")); }

json::Value browser_body(const shell::Invocation&, const Args& a) {
    dl::login_browser(core_of(), a.flag("on"));
    return nullptr;
}

json::Value bar_state_body(const shell::Invocation&, const Args&) {
    auto now = dl::current();
    return now ? dl::bar_state(*now) : json::Value(nullptr);
}

json::Value show_extension_body(const shell::Invocation&, const Args&) {
    show_main();
    go_to("/extension");
    return nullptr;
}

}  // namespace

const Group& sign_in_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"login_open", Async, "url:text? site:text? jobId:u64? kind:text?", open_body},
        {"login_done", Async, "", done_body},
        {"login_close", Main, "jobId:u64?", close_body},
        {"login_cancel", Main, "", cancel_body},
        {"login_sites", Async, "", sites_body},
        {"login_logout", Async, "site:text", logout_body},
        {"login_browser", Async, "on:flag", browser_body},
        {"login_bar_state", Main, "", bar_state_body, false},
        {"login_show_extension", Main, "", show_extension_body, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
