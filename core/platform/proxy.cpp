#include "core/platform/proxy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "core/base/logging.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"
#include "core/platform/gio.hpp"

namespace platform {
namespace {

std::optional<std::string> env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto cut = text.find(',');
        out.emplace_back(text.substr(0, cut));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

struct Unref {
    void operator()(gpointer object) const noexcept { gio().g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// A schema that is not installed would abort the process in g_settings_new; ask first.
Settings open_schema(const Gio& g, const char* id) {
    GSettingsSchemaSource* source = g.g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g.g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return nullptr;
    g.g_settings_schema_unref(schema);
    return Settings(g.g_settings_new(id));
}

std::string get_string(const Gio& g, GSettings* settings, const char* key) {
    gchar* value = g.g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g.g_free(value);
    return out;
}

// "host:port" as the system report gives it, the host alone without a port.
std::optional<std::string> gnome_proxy(const Gio& g, const char* id) {
    Settings settings = open_schema(g, id);
    if (!settings) return std::nullopt;
    std::string host = get_string(g, settings.get(), "host");
    if (host.empty()) return std::nullopt;
    int port = g.g_settings_get_int(settings.get(), "port");
    return port > 0 ? host + ":" + std::to_string(port) : host;
}

namespace fs = std::filesystem;

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) || ec;  // what cannot be looked at may be there
}

// A vendor's override of the proxy schema's defaults in one of the schema folders.
bool overridden(const fs::path& schemas) {
    std::error_code ec;
    for (fs::directory_iterator it(schemas, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().native().ends_with(".override")) continue;
        // Such files are a few lines; one that cannot be read, or a large one, may say anything.
        try {
            if (read_regular(it->path(), 1 << 20).find("org.gnome.system.proxy") != std::string::npos) return true;
        } catch (const std::exception&) {
            return true;
        }
    }
    return false;
}

// False only when GNOME's settings cannot hold anything but the schema's defaults, whose mode
// is "none": no other settings back end is asked for, dconf has no profile but its default
// and no user database, GIO no settings file of its own, and no vendor overrides the proxy
// schema. Loading GIO and starting dconf to read those defaults costs a command several
// milliseconds before its first request, on every machine without a desktop.
bool may_be_set() {
    for (const char* name : {"GSETTINGS_BACKEND", "DCONF_PROFILE", "GSETTINGS_SCHEMA_DIR"})
        if (const char* value = std::getenv(name); value && *value) return true;
    if (present(fs::path("/run/dconf/user") / std::to_string(::getuid()))) return true;
    const auto dirs = data_dirs();
    if (present("/etc/dconf/profile/user")) return true;
    for (const auto& dir : dirs)
        if (present(dir / "dconf" / "profile" / "user")) return true;
    const auto config = config_home();
    if (!config) return true;  // without a home folder GIO decides
    // dconf's user database, or the key file GIO keeps its settings in without dconf.
    if (present(*config / "dconf" / "user") || present(*config / "glib-2.0" / "settings" / "keyfile")) return true;
    if (auto data = data_home(); data && overridden(*data / "glib-2.0" / "schemas")) return true;
    for (const auto& dir : dirs)
        if (overridden(dir / "glib-2.0" / "schemas")) return true;
    return false;
}

std::optional<SystemProxy> gnome() {
    if (!may_be_set()) return SystemProxy{};
    const Gio& g = gio();
    Settings proxy = open_schema(g, "org.gnome.system.proxy");
    if (!proxy) return std::nullopt;
    SystemProxy out;
    const std::string mode = get_string(g, proxy.get(), "mode");
    if (mode == "auto") out.pac = true;
    if (mode != "manual") return out;
    out.http = gnome_proxy(g, "org.gnome.system.proxy.http");
    out.https = gnome_proxy(g, "org.gnome.system.proxy.https");
    out.socks = gnome_proxy(g, "org.gnome.system.proxy.socks");
    gchar** hosts = g.g_settings_get_strv(proxy.get(), "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) out.exceptions.emplace_back(*h);
    g.g_strfreev(hosts);
    return out;
}

}  // namespace

std::optional<SystemProxy> system_proxy() noexcept {
    try {
        SystemProxy out;
        out.http = env("http_proxy", "HTTP_PROXY");
        out.https = env("https_proxy", "HTTPS_PROXY");
        // all_proxy is mostly a SOCKS proxy; one written with its scheme keeps it.
        out.socks = env("all_proxy", "ALL_PROXY");
        if (auto list = env("no_proxy", "NO_PROXY")) out.exceptions = split_list(*list);
        if (out.http || out.https || out.socks) return out;
        if (auto desktop = gnome()) return desktop;
        return out;
    } catch (const std::exception& e) {
        SPDLOG_WARN("reading the system proxy: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace platform
