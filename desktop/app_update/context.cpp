// The self-update's part of the application context: the release feed, its signing key, the
// package kind and whether a loopback feed may be plain http come from the build's settings;
// the running executable and the arguments from this start.
#include "core/platform/process.hpp"
#include "desktop/app_update/app_update.hpp"
#include "desktop/desktop.hpp"

#ifndef KLIPSO_PACKAGE_KIND
#define KLIPSO_PACKAGE_KIND ""
#endif
#ifndef KLIPSO_UPDATE_FEED
#define KLIPSO_UPDATE_FEED ""
#endif
#ifndef KLIPSO_RELEASE_PUBLIC_KEY
#define KLIPSO_RELEASE_PUBLIC_KEY ""
#endif
#ifndef KLIPSO_UPDATE_LOOPBACK_HTTP
#define KLIPSO_UPDATE_LOOPBACK_HTTP 0
#endif
#ifndef KLIPSO_UPDATE_OFFICIAL_PREFIX
#define KLIPSO_UPDATE_OFFICIAL_PREFIX ""
#endif
// Only the self-update's own tests build a program of another version.
#ifndef KLIPSO_UPDATE_VERSION
#define KLIPSO_UPDATE_VERSION "0.5.0"
#endif

namespace klipso_desktop::app_update {

Config Config::from_context(std::vector<std::string> args) {
    Config config;
    config.version = KLIPSO_UPDATE_VERSION;
    if (std::string_view feed = KLIPSO_UPDATE_FEED; !feed.empty()) config.endpoints.emplace_back(feed);
    config.public_key = KLIPSO_RELEASE_PUBLIC_KEY;
    config.loopback_http = KLIPSO_UPDATE_LOOPBACK_HTTP != 0;
    config.official_prefix = KLIPSO_UPDATE_OFFICIAL_PREFIX;
    std::string_view kind = KLIPSO_PACKAGE_KIND;
    config.kind = kind == "deb" || kind == "appimage" ? std::string(kind) : std::string("app");
    config.exe = app_path();
    config.args = std::move(args);
    config.waited = platform::own_pid();
    config.emit = [](const json::Value& event) { shell::emit("klipso://event", event); };
    config.core = []() -> std::optional<queue::Core> {
        if (auto held = app()) return held->core;
        return std::nullopt;
    };
    config.exit_app = [] { shell::quit(); };
    return config;
}

}  // namespace klipso_desktop::app_update
