// The shell's own windows and views as the other shell sources reach them: a window of the
// program's GTK application, the bridged view our pages run in, and the registry of labels that
// `exists`, `show`, `load` and `evaluate` go through. Only sources in this folder include it.
#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/shell.hpp"

namespace klipso_desktop::shell::inner {

// A top-level window of the application (a plain one when the shell runs without one).
[[nodiscard]] GtkWidget* new_window(const std::string& title);
// A view with the command bridge, answering as `label`; floating until it is added somewhere.
[[nodiscard]] WebKitWebView* bridged_view(const std::string& label);
// Records the window under `label` with its main view: its focus and destruction reach the
// shell's window-event listener under that label, and its destruction forgets every label of it.
void add_window(const std::string& label, GtkWidget* window, WebKitWebView* view);
// Records one more view of a recorded window.
void add_view(const std::string& label, GtkWidget* window, WebKitWebView* view);
[[nodiscard]] WebKitWebView* view_of(std::string_view label);
[[nodiscard]] GtkWidget* window_of(std::string_view label);
// Hands an event of a recorded window to the shell's window-event listener.
void window_event(std::string_view label, WindowEvent event);

// A message from the session bus as the file dialogs let GTK read it (any thread): a portal's
// answer to a request that names no chosen files (the portal names none when the user cancels)
// gets an empty list of them; every other message comes back as it was. Takes the message and
// answers one to pass on, as a GDBus filter does.
[[nodiscard]] GDBusMessage* with_chosen_files(GDBusMessage* message);

}  // namespace klipso_desktop::shell::inner
