// The application's menu bar: standard items only, each of a fixed kind that performs its own
// action (about, hide, show all, quit, closing, editing in the web view, full screen, minimise,
// maximise), with the titles the caller hands over.
#pragma once

#include <string>
#include <vector>

namespace klipso_desktop::shell {

enum class MenuAction { About, Hide, ShowAll, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll,
                        FullScreen, Minimize, Zoom };

struct MenuItem {
    std::string title;
    MenuAction action = MenuAction::About;
};

// A menu; its items in sections, drawn with a separator between them.
struct Menu {
    std::string title;
    std::vector<std::vector<MenuItem>> sections;
};

struct MenuBar {
    std::string name;     // the application's name, for the about box
    std::string version;  // its version
    std::vector<Menu> menus;
};

// Installs the bar in place of the current one (main thread). Throws std::runtime_error when
// the application is not running.
void set_menubar(const MenuBar& bar);

}  // namespace klipso_desktop::shell
