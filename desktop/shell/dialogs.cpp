// File and folder dialogs as GtkFileChooserNative: with GTK_USE_PORTAL, or inside a sandbox,
// they go through the desktop portal; else GTK's own dialog stands in.
#include "desktop/shell/dialogs.hpp"

#include <future>

#include <gtk/gtk.h>

#include "desktop/shell/inner.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop::shell {

namespace inner {

GDBusMessage* with_chosen_files(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.portal.Request") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Response") != 0)
        return message;
    GVariant* body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) return message;
    guint32 response = 0;
    GVariant* results = nullptr;
    g_variant_get(body, "(u@a{sv})", &response, &results);
    GVariantDict dict;
    g_variant_dict_init(&dict, results);
    g_variant_unref(results);
    GDBusMessage* out = message;
    if (!g_variant_dict_contains(&dict, "uris")) {
        // A received message is locked: the answer passed on is a copy.
        if (GDBusMessage* copy = g_dbus_message_copy(message, nullptr)) {
            g_variant_dict_insert_value(&dict, "uris", g_variant_new_strv(nullptr, 0));
            g_dbus_message_set_body(copy, g_variant_new("(u@a{sv})", response, g_variant_dict_end(&dict)));
            g_object_unref(message);
            out = copy;
        }
    }
    g_variant_dict_clear(&dict);
    return out;
}

}  // namespace inner

namespace {

// GTK 3's portal dialog reads the chosen files from the portal's answer without looking whether
// they are there; the portal names none when the user cancels, and GTK then reads a pointer it
// never set, which has crashed the program. The program's session bus hands every answer to
// GTK with its list of files, empty when none was chosen.
GDBusMessage* fill_answer(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    return incoming ? inner::with_chosen_files(message) : message;
}

void mend_portal_answers() {
    static const bool DONE = [] {
        // The connection GTK's dialogs ask through: the program's shared one, kept for its life.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
            g_dbus_connection_add_filter(bus, fill_answer, nullptr, nullptr);
        return true;
    }();
    (void)DONE;
}

struct Open {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(Picked)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<Open*>(data);
    Picked picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        if (path) picked.path = path;
        else picked.error = "the chosen entry is not a local file path";
        g_free(path);
        if (file) g_object_unref(file);
    }
    auto done = std::move(open->done);
    g_object_unref(open->dialog);
    delete open;
    if (done) done(std::move(picked));
}

void show(GtkFileChooserAction action, const std::string& title, const std::vector<FileFilter>& filters,
          std::function<void(Picked)> done) {
    mend_portal_answers();
    auto* open = new Open{};
    open->done = std::move(done);
    open->dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(open->dialog), filter);  // takes the filter
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(open->dialog), TRUE);
    g_signal_connect(open->dialog, "response", G_CALLBACK(on_response), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dialog));
}

Picked wait(std::function<void(std::function<void(Picked)>)> open) {
    auto answer = std::make_shared<std::promise<Picked>>();
    auto future = answer->get_future();
    if (!post([open = std::move(open), answer] {
            try {
                open([answer](Picked picked) { answer->set_value(std::move(picked)); });
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        }))
        return Picked{std::nullopt, "the dialog could not be opened"};
    return future.get();  // a dropped dialog breaks the promise: its text is the failure
}

}  // namespace

void pick_file(const std::string& title, const std::vector<FileFilter>& filters, std::function<void(Picked)> done) {
    show(GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, std::move(done));
}

void pick_folder(const std::string& title, std::function<void(Picked)> done) {
    show(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, std::move(done));
}

Picked ask_file(const std::string& title, const std::vector<FileFilter>& filters) {
    return wait([title, filters](auto done) { pick_file(title, filters, std::move(done)); });
}

Picked ask_folder(const std::string& title) {
    return wait([title](auto done) { pick_folder(title, std::move(done)); });
}

}  // namespace klipso_desktop::shell
