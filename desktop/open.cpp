// Opening web links and files with the user's default programs, showing a file in the file
// manager, opening a link in one named browser, and the media address the desktop never serves.
// Programs opened for the user are started by GIO without a shell and reaped when they end;
// they are never taken for a tool's leftovers.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop {

namespace {

struct OpenError : errors::Error {
    using errors::Error::Error;
};

// GIO's words ("No application is registered as handling this file") stay in the log; the
// reader gets `shown`.
[[noreturn]] void fail(GError* error, std::string shown) {
    SPDLOG_INFO("没能打开：{}", error ? error->message : "");
    if (error) g_error_free(error);
    throw OpenError(std::move(shown));
}

// A path that cannot be opened or shown, with what its file error means.
[[noreturn]] void unusable(const fs::path& path, std::error_code error) {
    SPDLOG_INFO("没能打开 {}：{}", path.string(), error.message());
    throw OpenError(i18n::fill("用不了 {path}：{reason}", {{"path", path.string()}, {"reason", reason_text(error)}}));
}

void reap_when_ended(GDesktopAppInfo*, GPid pid, gpointer) {
    g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

// Starts `app` with one URI: a program described by a desktop file is started by us and reaped
// when it ends; any other kind of handler is left to GIO.
void launch(GAppInfo* app, const std::string& uri) {
    GError* error = nullptr;
    GList uris{};
    uris.data = const_cast<char*>(uri.c_str());
    bool started = false;
    if (G_IS_DESKTOP_APP_INFO(app)) {
        started = g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app), &uris, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, reap_when_ended, nullptr, &error);
    } else {
        started = g_app_info_launch_uris(app, &uris, nullptr, &error);
    }
    g_object_unref(app);
    if (!started) fail(error, i18n::text("打开它的程序没能启动"));
}

void open_uri(const std::string& uri) {
    GError* error = nullptr;
    GFile* file = g_file_new_for_uri(uri.c_str());
    GAppInfo* app = g_file_query_default_handler(file, nullptr, &error);
    g_object_unref(file);
    if (!app) fail(error, i18n::text("没有能打开它的程序"));
    launch(app, uri);
}

std::string file_uri(const fs::path& path) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) fail(error, i18n::text("出了点意外，这次没有完成"));
    std::string out = uri;
    g_free(uri);
    return out;
}

// The file manager's "show these items" call on the session bus, made without waiting: a file
// manager that is slow or never answers must not hold the main loop (and every window and
// command with it). Without an answer the folder is opened instead.
struct Reveal {
    std::string item;
    std::string folder;
};

void open_folder_instead(const Reveal& reveal) {
    try {
        open_uri(reveal.folder);
    } catch (const std::exception& error) {
        SPDLOG_INFO("没能打开文件夹 {}：{}", reveal.folder, error.what());
    }
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer) {
        g_variant_unref(answer);
        return;
    }
    SPDLOG_DEBUG("文件管理器没有接 ShowItems：{}", error ? error->message : "");
    if (error) g_error_free(error);
    open_folder_instead(*reveal);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        if (error) g_error_free(error);
        open_folder_instead(*reveal);
        return;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", reveal->item.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_shown, reveal.release());
    g_object_unref(bus);
}

// On the main loop, whose context the answers come back to.
void show_items(Reveal reveal) {
    (void)shell::post([reveal = std::move(reveal)] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal(reveal)); });
}

}  // namespace

void open_url(std::string_view url) {
    const bool web = (url.starts_with("http://") && url.size() >= 7) || (url.starts_with("https://") && url.size() >= 8);
    if (!web) throw OpenError(i18n::text("只能打开网页链接"));
    open_uri(std::string(url));
}

void open_path(const std::string& path) {
    std::error_code error;
    (void)fs::status(path, error);
    if (!error && !fs::exists(path, error)) error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error) unusable(path, error);
    open_uri(file_uri(fs::absolute(path)));
}

void reveal(const std::optional<std::string>& path) {
    if (!path) throw OpenError(i18n::text("文件还没有生成"));
    reveal_path(*path);
}

void reveal_path(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error) unusable(path, error);
    show_items(Reveal{file_uri(canonical), file_uri(canonical.parent_path())});
}

namespace media_server {

void media_src(std::string_view) { throw errors::Error("media server not running"); }

}  // namespace media_server

}  // namespace klipso_desktop
