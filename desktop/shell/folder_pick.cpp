/*
 * Builds a native folder chooser on the main thread and turns its response into one call of the
 * caller's callback. The posted closure allocates a Pending that travels as the signal's user
 * data; the response handler owns it from then on and frees it together with the dialog.
 */
#include "desktop/shell/folder_pick.hpp"

#include <gtk/gtk.h>

#include "desktop/shell/shell.hpp"

namespace klipso_desktop::shell {

namespace {

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(FolderChoice)> done;
};

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    FolderChoice choice;
    // Other responses leave both fields empty, which the caller reads as a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        if (path) choice.folder = std::filesystem::path(path);
        else choice.error = "the chosen folder is not a local path";
        g_free(path);
        if (file) g_object_unref(file);
    }
    // The callback is moved out before the struct holding it is deleted, and runs last, with the
    // dialog's reference already dropped.
    auto done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    done(std::move(choice));
}

}  // namespace

bool choose_folder(std::string title, std::function<void(FolderChoice)> done) {
    return post([title = std::move(title), done = std::move(done)]() mutable {
        auto* pending = new Pending{nullptr, std::move(done)};
        pending->dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                      nullptr, nullptr);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(pending->dialog), TRUE);
        g_signal_connect(pending->dialog, "response", G_CALLBACK(answered), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
    });
}

}  // namespace klipso_desktop::shell
