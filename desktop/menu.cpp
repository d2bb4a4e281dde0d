// The menu bar: the standard items of a desktop application, every title translated. Services
// and Hide Others have no meaning on Linux and are left out.
#include "desktop/menu.hpp"

#include <chrono>

#include <spdlog/spdlog.h>

#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::menu {

namespace {

using shell::MenuAction;

// The key is looked up at the moment of the call, so an item carries the language current then and
// does not follow a later change.
shell::MenuItem item(std::string_view key, MenuAction action) { return {i18n::dynamic(key), action}; }

// Titles are built on the calling thread; only the hand-over to the shell goes through the main
// loop. The lambda may hold `bar` by reference because call() returns only once the work has ended
// or been dropped for good.
void install(const char* when) {
    auto bar = build();
    // The ten seconds limit how long the loop may take to start the work; once begun, it is waited
    // for to its end.
    bool ran = main_loop::call([&bar] { shell::set_menubar(bar); }, std::chrono::seconds(10));
    if (!ran) throw std::runtime_error(std::string("the main loop did not take the menu bar ") + when);
}

}  // namespace

shell::MenuBar build() {
    using K = std::string_view;
    // The keys are compile-time constants; translation happens below, on every build.
    constexpr K ABOUT = i18n::key("关于 Klipso§macOS 菜单栏"), HIDE = i18n::key("隐藏 Klipso§macOS 菜单栏"),
                SHOW_ALL = i18n::key("全部显示§macOS 菜单栏"), QUIT = i18n::key("退出 Klipso§macOS 菜单栏"),
                FILE = i18n::key("文件§macOS 菜单栏"), CLOSE = i18n::key("关闭窗口§macOS 菜单栏"),
                EDIT = i18n::key("编辑§macOS 菜单栏"), UNDO = i18n::key("撤销§macOS 菜单栏"),
                REDO = i18n::key("重做§macOS 菜单栏"), CUT = i18n::key("剪切§macOS 菜单栏"),
                COPY = i18n::key("拷贝§macOS 菜单栏"), PASTE = i18n::key("粘贴§macOS 菜单栏"),
                SELECT_ALL = i18n::key("全选§macOS 菜单栏"), VIEW = i18n::key("显示§macOS 菜单栏"),
                FULL = i18n::key("进入全屏幕§macOS 菜单栏"), WINDOW = i18n::key("窗口§macOS 菜单栏"),
                MINIMIZE = i18n::key("最小化§macOS 菜单栏"), ZOOM = i18n::key("缩放§macOS 菜单栏"),
                HELP = i18n::key("帮助§macOS 菜单栏");
    shell::MenuBar bar;
    bar.name = "Klipso";
    bar.version = std::string(api::VERSION);
    // Inner braces group related items: this menu has three groups, of one, two and one items.
    bar.menus.push_back({bar.name,
                         {{item(ABOUT, MenuAction::About)},
                          {item(HIDE, MenuAction::Hide), item(SHOW_ALL, MenuAction::ShowAll)},
                          {item(QUIT, MenuAction::Quit)}}});
    bar.menus.push_back({i18n::dynamic(FILE), {{item(CLOSE, MenuAction::CloseWindow)}}});
    bar.menus.push_back({i18n::dynamic(EDIT),
                         {{item(UNDO, MenuAction::Undo), item(REDO, MenuAction::Redo)},
                          {item(CUT, MenuAction::Cut), item(COPY, MenuAction::Copy), item(PASTE, MenuAction::Paste),
                           item(SELECT_ALL, MenuAction::SelectAll)}}});
    bar.menus.push_back({i18n::dynamic(VIEW), {{item(FULL, MenuAction::FullScreen)}}});
    bar.menus.push_back({i18n::dynamic(WINDOW),
                         {{item(MINIMIZE, MenuAction::Minimize), item(ZOOM, MenuAction::Zoom)},
                          {item(CLOSE, MenuAction::CloseWindow)}}});
    // A title with no groups under it.
    bar.menus.push_back({i18n::dynamic(HELP), {}});
    return bar;
}

// A failed install ends here as a warning, so start-up goes on.
void initial() noexcept {
    try {
        install("at start");
    } catch (const std::exception& error) {
        SPDLOG_WARN("菜单栏没建起来，用界面自带的默认菜单：{}", error.what());
    }
}

// Builds a complete new bar instead of retitling the old one, so a failure before the hand-over
// leaves the shown bar untouched.
void apply() noexcept {
    try {
        install("for the new language");
    } catch (const std::exception& error) {
        SPDLOG_WARN("菜单栏没能按新的语言重建：{}", error.what());
    }
}

}  // namespace klipso_desktop::menu
