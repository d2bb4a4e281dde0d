// The menu bar on GtkApplication: a menu model of "app." actions, which the application also
// publishes on the session bus. Each action acts on the window that has the focus.
#include "desktop/shell/menu_bar.hpp"

#include <array>
#include <mutex>
#include <stdexcept>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace klipso_desktop::shell {

namespace {

// Ties an enum value to its GAction name and shortcut. The name is stored bare; the "app." prefix
// is added where a menu entry or a shortcut refers to it.
struct Kind {
    MenuAction action;
    const char* name;
    const char* accel;  // nullptr: none
};

// A new MenuAction needs a row here, a higher count and a case in run(). A count above the number
// of rows would leave a zeroed row whose name is null.
constexpr std::array<Kind, 14> KINDS = {{
    {MenuAction::About, "about", nullptr},
    {MenuAction::Hide, "hide", "<Control>h"},
    {MenuAction::ShowAll, "show-all", nullptr},
    {MenuAction::Quit, "quit", "<Control>q"},
    {MenuAction::CloseWindow, "close-window", "<Control>w"},
    {MenuAction::Undo, "undo", "<Control>z"},
    {MenuAction::Redo, "redo", "<Control><Shift>z"},
    {MenuAction::Cut, "cut", "<Control>x"},
    {MenuAction::Copy, "copy", "<Control>c"},
    {MenuAction::Paste, "paste", "<Control>v"},
    {MenuAction::SelectAll, "select-all", "<Control>a"},
    {MenuAction::FullScreen, "fullscreen", "F11"},
    {MenuAction::Minimize, "minimize", "<Control>m"},
    {MenuAction::Zoom, "zoom", nullptr},
}};

const Kind& kind_of(MenuAction action) {
    for (const auto& k : KINDS)
        if (k.action == action) return k;
    // Reached only for a value with no row in the table, so a forgotten row shows up when a bar
    // using it is built.
    throw std::logic_error("menu action without a kind");
}

struct About {
    std::string name, version;
};
// Written by set_menubar and read when the About action runs, so the box shows the name and
// version of the latest bar.
About& about() {
    static About a;
    return a;
}

// Null when there is no default application or it has no active window; callers have to check.
GtkWindow* active() {
    auto* app = GTK_APPLICATION(g_application_get_default());
    return app ? gtk_application_get_active_window(app) : nullptr;
}

void editing(const char* command) {
    GtkWindow* window = active();
    if (!window) return;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    // Only a web view that is the window's direct child gets the command; with another kind of
    // child the action does nothing.
    if (child && WEBKIT_IS_WEB_VIEW(child)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(child), command);
}

void run(MenuAction action) {
    auto* app = GTK_APPLICATION(g_application_get_default());
    GtkWindow* window = active();
    switch (action) {
        case MenuAction::About: {
            GtkWidget* box = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(box), about().name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(box), about().version.c_str());
            if (window) gtk_window_set_transient_for(GTK_WINDOW(box), window);
            // The signal's first argument is the dialog itself, so gtk_widget_destroy can serve as
            // the handler; without it the box would stay open after its close button.
            g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show(box);
            break;
        }
        case MenuAction::Hide:
            // Hidden windows remain in the application's list, which is how ShowAll finds them
            // again. The list belongs to GTK and is not freed here.
            for (GList* w = gtk_application_get_windows(app); w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
            break;
        case MenuAction::ShowAll:
            for (GList* w = gtk_application_get_windows(app); w; w = w->next) gtk_window_present(GTK_WINDOW(w->data));
            break;
        // Ends the main loop directly, without sending the windows the close request that
        // CloseWindow sends.
        case MenuAction::Quit: g_application_quit(G_APPLICATION(app)); break;
        case MenuAction::CloseWindow:
            if (window) gtk_window_close(window);
            break;
        case MenuAction::Undo: editing(WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuAction::Redo: editing(WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuAction::Cut: editing(WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuAction::Copy: editing(WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuAction::Paste: editing(WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuAction::SelectAll: editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuAction::FullScreen:
            if (!window) break;
            // GTK 3 has no fullscreen query on GtkWindow to match gtk_window_is_maximized, so the
            // state is read from the underlying GDK window.
            if (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window))) & GDK_WINDOW_STATE_FULLSCREEN)
                gtk_window_unfullscreen(window);
            else
                gtk_window_fullscreen(window);
            break;
        case MenuAction::Minimize:
            if (window) gtk_window_iconify(window);
            break;
        case MenuAction::Zoom:
            if (!window) break;
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
            break;
    }
}

// The enum value is carried in the pointer itself, so there is nothing to allocate or free:
// CloseWindow, the fifth enumerator, arrives as 4.
void on_action(GSimpleAction*, GVariant*, gpointer data) {
    run(static_cast<MenuAction>(GPOINTER_TO_INT(data)));
}

// The actions exist once for the life of the application; a new bar only retitles them.
void add_actions(GtkApplication* app) {
    static std::once_flag once;
    std::call_once(once, [app] {
        for (const auto& k : KINDS) {
            GSimpleAction* action = g_simple_action_new(k.name, nullptr);
            g_signal_connect(action, "activate", G_CALLBACK(on_action), GINT_TO_POINTER(static_cast<int>(k.action)));
            g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
            // The action map holds its own reference, so ours is dropped.
            g_object_unref(action);
            if (k.accel) {
                // GTK expects a null-terminated list, here with a single shortcut in it.
                const char* accels[] = {k.accel, nullptr};
                gtk_application_set_accels_for_action(app, (std::string("app.") + k.name).c_str(), accels);
            }
        }
    });
}

}  // namespace

// Builds the whole model first and installs it with one call at the end, so the old bar stays in
// place until the new one is complete.
void set_menubar(const MenuBar& bar) {
    auto* app = GTK_APPLICATION(g_application_get_default());
    if (!app) throw std::runtime_error("no application to hold a menu bar");
    add_actions(app);
    about() = About{bar.name, bar.version};
    GMenu* top = g_menu_new();
    for (const auto& menu : bar.menus) {
        // Each append below takes its own reference to the model it is given, so every level is
        // released here as soon as it is attached to its parent.
        GMenu* items = g_menu_new();
        for (const auto& section : menu.sections) {
            GMenu* part = g_menu_new();
            for (const auto& item : section) {
                const auto& k = kind_of(item.action);
                GMenuItem* entry = g_menu_item_new(item.title.c_str(), (std::string("app.") + k.name).c_str());
                // The same string that add_actions bound to the action, so the entry and the
                // working shortcut agree.
                if (k.accel) g_menu_item_set_attribute(entry, "accel", "s", k.accel);
                g_menu_append_item(part, entry);
                g_object_unref(entry);
            }
            // A section without a label: a menu whose sections hold three and two items becomes
            // one submenu with two untitled groups.
            g_menu_append_section(items, nullptr, G_MENU_MODEL(part));
            g_object_unref(part);
        }
        g_menu_append_submenu(top, menu.title.c_str(), G_MENU_MODEL(items));
        g_object_unref(items);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(top));
    g_object_unref(top);
}

}  // namespace klipso_desktop::shell
