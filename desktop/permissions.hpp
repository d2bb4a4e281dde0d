// Who may call the shell's own operations: the built-in grant of the main window's page. The
// program's named commands are not governed here; the command door's label rule decides them.
#pragma once

#include <array>
#include <string_view>

namespace klipso_desktop::permissions {

// The operations granted, all to the top document of our own pages in the window "main":
// listening for the desktop's events, and the title bar's window operations.
inline constexpr std::array<std::string_view, 6> GRANTED = {"listen",   "start_dragging", "toggle_maximize",
                                                            "minimize", "close",          "window_state"};

// Whether the view labelled `label`, showing `document`, may call the shell operation
// `operation`. Nothing else is granted: no dialogs of the shell, no self-update, no other view.
[[nodiscard]] bool allowed(std::string_view label, std::string_view document, std::string_view operation) noexcept;

}  // namespace klipso_desktop::permissions
