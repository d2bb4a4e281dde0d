// The menu bar in the current interface language.
#pragma once

#include "desktop/shell/menu_bar.hpp"

namespace klipso_desktop::menu {

// The whole bar, its titles translated now.
[[nodiscard]] shell::MenuBar build();
// At start-up (main thread): the bar, or with a warning none beyond the shell's own.
void initial() noexcept;
// Rebuilds the bar in the current language and installs it; a failure keeps the bar shown.
void apply() noexcept;

}  // namespace klipso_desktop::menu
