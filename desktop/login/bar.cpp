// What the sign-in bar shows and what the main window hears of a sign-in. Both go out through
// the shell's queue, so that callers on the main thread never wait for its loop.
#include "core/base/i18n.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop::login {

json::Value bar_state(const Session& session) {
    const bool verify = session.kind == Kind::Verify;
    json::Value out = json::Value::object();
    out["kind"] = std::string(to_text(session.kind));
    out["site"] = session.site;
    out["name"] = ::login::key_name(session.site);
    out["host"] = session.host;
    out["secure"] = session.secure;
    out["waiting"] = session.jobs.size();
    out["lang"] = std::string(i18n::current().code());
    // False for a verification and for a site outside the table. The hand-off can't confirm such a
    // site from its cookies, so it leaves them pending until the user confirms in the bar.
    out["auto"] = !verify && ::login::site_by_id(session.site) != nullptr;
    if (verify) {
        out["browser"] = nullptr;
    } else {
        json::Value browser = json::Value::object();
        // A timed-out hand-off stays in the session so that a late extension can still match its
        // token. The bar treats it as none, and since give_up_browser also sets `noext`, it shows
        // "noext" until begin() clears both.
        if (session.via && !session.via->timed_out) {
            browser["state"] = "waiting";
            browser["name"] = session.via->browser;
        } else {
            browser["state"] = session.noext ? "noext" : "ready";
        }
        out["browser"] = std::move(browser);
    }
    return out;
}

// Builds the script on the calling thread from the caller's copy, so the posted work owns its text
// and needs no session lock. The `&&` makes it a no-op while the page has not defined the function
// yet.
void push_bar(const Session& session) {
    std::string script = "window.klipsoLoginBar&&window.klipsoLoginBar(" + json::dump(bar_state(session)) + ")";
    (void)shell::post([script = std::move(script)] {
        // Checked when the work runs, as the bar may have closed since it was posted.
        if (shell::exists(BAR)) shell::evaluate(BAR, script);
    });
}

void tell_main(std::string_view state, const Session& session, std::size_t retried, std::optional<::login::How> how) {
    try {
        json::Value payload = json::Value::object();
        payload["type"] = "login";
        payload["state"] = std::string(state);
        payload["site"] = session.site;
        payload["name"] = ::login::key_name(session.site);
        payload["kind"] = std::string(to_text(session.kind));
        json::Value jobs = json::Value::array();
        for (auto id : session.jobs) jobs.push_back(id);
        payload["jobs"] = std::move(jobs);
        payload["retried"] = retried;
        payload["how"] = how ? json::Value(std::string(how == ::login::How::Verify ? "verify" : "login")) : json::Value(nullptr);
        shell::emit("klipso://event", payload, std::string("main"));
    } catch (...) {
        // The main window hears nothing; the sign-in itself went on.
    }
}

// Answers a copy taken under the lock. It can be out of date at once, so code that later changes
// the session compares `gen` first.
std::optional<Session> current() {
    std::lock_guard guard(state().session_lock);
    return state().session;
}

}  // namespace klipso_desktop::login
