// What the sign-in windows let through the command door. The sign-in issue builds the rest of
// the sign-in code here.
#pragma once

#include <string_view>

namespace klipso_desktop::login {

// Whether the view labelled `label` may call `cmd`: the main view every command, the sign-in
// bar only its own few, every other view none.
[[nodiscard]] bool allowed(std::string_view label, std::string_view cmd) noexcept;

}  // namespace klipso_desktop::login
