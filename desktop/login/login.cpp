// The sign-in state, the gate of the bar page, and the small rules the window and the store
// share: the store's identifier and folder, the window's title and its navigation rule.
#include "desktop/login/login.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "desktop/desktop.hpp"

namespace klipso_desktop::login {

// Labels and commands are compared whole and case-sensitively, so a command the bar page starts
// using is refused until it is added to BAR.
bool allowed(std::string_view label, std::string_view cmd) noexcept {
    if (label == "main") return true;
    if (label != "login-bar") return false;
    static constexpr std::array<std::string_view, 6> BAR = {"js_log",          "login_done",      "login_cancel",
                                                            "login_browser",   "login_bar_state", "login_show_extension"};
    return std::ranges::find(BAR, cmd) != BAR.end();
}

std::string_view to_text(Kind kind) noexcept { return kind == Kind::Verify ? "verify" : "login"; }

// The flag is set under the lock so that a waiter cannot check it, miss the change and then sleep
// through the notify. Nothing resets it, so a later wait returns at once.
void Signal::fire() {
    {
        std::lock_guard guard(lock_);
        fired_ = true;
    }
    changed_.notify_all();
}

void Signal::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool Signal::wait(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, wait, [&] { return fired_ || closed_; });
    // Answers fired_ alone, so closing and running out of time both give false, while a signal
    // fired before it was closed still gives true.
    return fired_;
}

Login& state() {
    static Login held;
    return held;
}

std::array<std::uint8_t, 16> store_id() {
    // Presence decides, as it does for the shell's data folder: an empty value counts.
    const char* home = std::getenv("KLIPSO_HOME");
    return ::login::store_uuid(home ? std::optional<std::filesystem::path>(home) : std::nullopt);
}

std::filesystem::path store_dir() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name;
    for (auto b : store_id()) {
        // The high half of the byte comes first: 0xa7 adds "a7", and the 16 bytes make a name of
        // 32 characters.
        name += HEX[b >> 4];
        name += HEX[b & 15];
    }
    return config::Paths::from_env().root / "webkit" / name;
}

std::string title_of(const Session& session) {
    const std::string site = i18n::dynamic(::login::key_name(session.site));
    return session.kind == Kind::Verify ? i18n::fill("在{site}验证", {{"site", site}})
                                        : i18n::fill("登录{site}", {{"site", site}});
}

bool may_navigate(std::string_view url) noexcept {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = text::ascii_lower(text::trim(url.substr(0, colon)));
    static constexpr std::array<std::string_view, 5> SCHEMES = {"http", "https", "about", "data", "blob"};
    return std::ranges::find(SCHEMES, scheme) != SCHEMES.end();
}

std::string e(std::exception_ptr error) { return klipso_desktop::e(std::move(error)); }

}  // namespace klipso_desktop::login
