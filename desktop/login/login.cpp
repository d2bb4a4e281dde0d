#include "desktop/login/login.hpp"

#include <algorithm>
#include <array>

namespace klipso_desktop::login {

bool allowed(std::string_view label, std::string_view cmd) noexcept {
    if (label == "main") return true;
    if (label != "login-bar") return false;
    static constexpr std::array<std::string_view, 6> BAR = {"js_log",          "login_done",      "login_cancel",
                                                            "login_browser",   "login_bar_state", "login_show_extension"};
    return std::ranges::find(BAR, cmd) != BAR.end();
}

}  // namespace klipso_desktop::login
