// The GTK clipboard writer.
#include "desktop/clipboard.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::clipboard {

namespace {

// The forms one change offers, kept by GTK until the clipboard changes again: a paste may come
// long after the copy, from any program.
enum Form : guint { Text, Html, UriList, GnomeFiles, FORMS };
using Offer = std::array<std::string, FORMS>;

void provide(GtkClipboard*, GtkSelectionData* data, guint form, gpointer owner) {
    const auto& bytes = (*static_cast<const Offer*>(owner))[form];
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void forget(GtkClipboard*, gpointer owner) { delete static_cast<Offer*>(owner); }

}  // namespace

void Writer::write(const pasteboard::Contents& contents) {
    if (!display_) throw errors::Error(i18n::text("没有图形界面，用不了剪贴板"));
    bool refused = false;
    bool in_time = main_loop::call(
        [&] {
            GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!board) {
                refused = true;
                return;
            }
            auto offer = std::make_unique<Offer>();
            std::vector<GtkTargetEntry> targets;
            auto offers = [&](const char* target, Form form, std::string bytes) {
                targets.push_back({const_cast<gchar*>(target), 0, form});
                (*offer)[form] = std::move(bytes);
            };
            if (contents.text) {
                offers("UTF8_STRING", Text, *contents.text);
                offers("text/plain;charset=utf-8", Text, *contents.text);
            }
            if (contents.html) offers("text/html", Html, *contents.html);
            if (contents.files) {
                offers("text/uri-list", UriList, pasteboard::uri_list(*contents.files));
                offers("x-special/gnome-copied-files", GnomeFiles, pasteboard::gnome_copied_files(*contents.files));
            }
            if (targets.empty()) {
                gtk_clipboard_clear(board);
                return;
            }
            refused = !gtk_clipboard_set_with_data(board, targets.data(), static_cast<guint>(targets.size()),
                                                   provide, forget, offer.get());
            if (!refused) (void)offer.release();  // GTK owns it now and frees it in `forget`
        },
        wait_);
    if (!in_time) throw errors::Error(i18n::text("剪贴板没有及时响应"));
    if (refused) throw errors::Error(i18n::text("剪贴板拒绝了这次复制"));
}

namespace {

// Changes are counted as GDK takes the server's notices off the connection, before they are
// dispatched: what `settled_change_count` adds is then exactly the notices still waiting in
// Xlib's queue.
std::atomic<std::int64_t> CHANGES{0};
int FIXES_EVENT = -1;  // the XFixes selection notice's event type; -1 without the extension
Atom BOARD = None;

bool is_board_notice(const XEvent& event) {
    return FIXES_EVENT >= 0 && event.type == FIXES_EVENT + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == BOARD;
}

GdkFilterReturn count_notice(GdkXEvent* raw, GdkEvent*, gpointer) {
    if (is_board_notice(*static_cast<const XEvent*>(raw))) CHANGES.fetch_add(1, std::memory_order_release);
    return GDK_FILTER_CONTINUE;
}

// Counts without taking anything off the queue (the predicate never matches).
Bool count_waiting(Display*, XEvent* event, XPointer waiting) {
    if (is_board_notice(*event)) ++*reinterpret_cast<std::int64_t*>(waiting);
    return False;
}

}  // namespace

void watch() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(x, "XFIXES", &opcode, &event, &error)) return;
    BOARD = gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD");
    FIXES_EVENT = event;
    gdk_window_add_filter(nullptr, count_notice, nullptr);
    (void)gdk_display_request_selection_notification(display, GDK_SELECTION_CLIPBOARD);
}

std::int64_t change_count() noexcept { return CHANGES.load(std::memory_order_acquire); }

std::int64_t settled_change_count() noexcept {
    GdkDisplay* display = gdk_display_get_default();
    if (FIXES_EVENT < 0 || !display || !GDK_IS_X11_DISPLAY(display)) return change_count();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // After the round trip every notice the server sent before it is on our side of the
    // connection: counted already, or waiting in Xlib's queue.
    XSync(x, False);
    std::int64_t waiting = 0;
    XEvent unused;
    (void)XCheckIfEvent(x, &unused, count_waiting, reinterpret_cast<XPointer>(&waiting));
    return change_count() + waiting;
}

std::optional<std::string> read_text(std::chrono::milliseconds wait) {
    if (!gdk_display_get_default()) return std::nullopt;
    std::optional<std::string> out;
    bool in_time = main_loop::call(
        [&] {
            GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!board) return;
            if (gchar* text = gtk_clipboard_wait_for_text(board)) {
                out = std::string(text);
                g_free(text);
            }
        },
        wait);
    if (!in_time) return std::nullopt;
    return out;
}

void install(bool display, std::chrono::milliseconds wait) {
    pasteboard::install(std::make_shared<Writer>(display, wait));
}

}  // namespace klipso_desktop::clipboard
