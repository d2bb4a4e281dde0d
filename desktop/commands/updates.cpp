// The self-update's commands: its status, a check, a download and the restart that installs.
#include "core/base/i18n.hpp"
#include "desktop/app_update/app_update.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop {

namespace {

namespace au = app_update;

// Throws a Refusal when there is no updater, so callers can dereference the result unchecked. The
// returned shared_ptr keeps the updater alive for the whole call.
std::shared_ptr<au::AppUpdate> required() {
    auto update = au::current();
    if (!update) throw Refusal(i18n::text("这个版本的 Klipso 不能自动更新"));
    return update;
}

json::Value status(const shell::Invocation&, const Args&) { return au::status_now(); }

// Unlike download and restart, a missing updater is no refusal here: the page gets a default
// status.
json::Value check(const shell::Invocation&, const Args&) {
    auto update = au::current();
    if (!update) return au::default_status("0.5.0");
    return au::check(*update);
}

json::Value download(const shell::Invocation&, const Args&) {
    auto update = required();
    try {
        return au::download(*update);
    } catch (const errors::Error&) {
        // Must be called inside the handler, where current_exception still holds the caught error.
        // Exceptions other than errors::Error pass through unchanged.
        throw Refusal(error_text(std::current_exception()));
    }
}

json::Value restart(const shell::Invocation&, const Args&) {
    // Outside the try, so its Refusal reaches the caller as it is.
    auto update = required();
    try {
        au::restart(*update);
    } catch (const errors::Error&) {
        throw Refusal(error_text(std::current_exception()));
    }
    return nullptr;
}

}  // namespace

const Group& updates_rows() {
    using enum Mode;
    // Built on the first call; the returned reference stays valid until the program exits.
    static const Group ROWS = {
        {"app_update_status", Main, "", status, false},
        {"app_update_check", Async, "", check, false},
        {"app_update_download", Async, "", download, false},
        {"app_update_restart", Async, "", restart, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
