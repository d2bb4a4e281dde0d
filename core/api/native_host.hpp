// How the browser extension reaches Klipso: the command-line program registered as the
// native-messaging host "app.klipso.bridge" of the user's Chromium-family browsers (a shell
// wrapper in the data folder, a host manifest in each browser's folder), the check and repair
// of that registration, and the length-prefixed frames the host answers with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/config.hpp"

namespace library {
class Library;
}

namespace native_host {

inline constexpr std::string_view HOST_NAME = "app.klipso.bridge";
inline constexpr std::string_view WRAPPER_NAME = "klipso-native-host";
// The store identifier of the browser extension that ships with Klipso, used when an
// installation names none.
inline constexpr std::string_view DEFAULT_EXTENSION_ID = "bkmdcligpojeafhnaeoipkcgbmfdlhjo";

// The inputs of one installation.
struct Install {
    std::filesystem::path exe;   // the command-line program the wrapper starts
    std::filesystem::path dir;   // the data folder; receives the wrapper
    std::filesystem::path home;  // HOME, else USERPROFILE, else empty
    // Folders searched for a browser's program, in order: "/usr/bin", then ~/.local/bin.
    std::vector<std::filesystem::path> apps;
    std::optional<std::string> extension_id;          // none: DEFAULT_EXTENSION_ID
    std::optional<std::filesystem::path> data_home;   // exported to the host as KLIPSO_HOME
    bool all = false;                                 // every browser, installed or not

    Install(std::filesystem::path exe, std::filesystem::path dir);

    [[nodiscard]] std::filesystem::path wrapper() const;
    [[nodiscard]] std::string_view extension() const noexcept;
};

// One supported browser, its folders computed for one home folder.
struct Browser {
    std::string id;
    std::string name;
    std::filesystem::path data_dir;
    // data_dir/NativeMessagingHosts first, then the extra folders that browser also reads.
    std::vector<std::filesystem::path> manifest_dirs;
    std::string app;  // the browser's program name

    // "Local State" in data_dir, else the program in one of `apps`.
    [[nodiscard]] bool installed(const std::vector<std::filesystem::path>& apps) const;
};

struct BrowserStatus {
    std::string id;
    std::string name;
    bool installed = false;
    bool registered = false;
    std::filesystem::path manifest;
    std::vector<std::filesystem::path> also;  // written only when not empty
};

struct Status {
    std::filesystem::path exe;
    std::filesystem::path wrapper;
    bool wrapper_ok = false;
    std::vector<BrowserStatus> browsers;
    bool ok = false;
};

[[nodiscard]] json::Value to_json(const BrowserStatus& status);
[[nodiscard]] json::Value to_json(const Status& status);

// HOME when set and not empty, else USERPROFILE (even empty), else none.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// The regular file "klipso" beside the given executable, or none.
[[nodiscard]] std::optional<std::filesystem::path> cli_next_to(const std::filesystem::path& exe);
// The sixteen supported browsers in their fixed order, under the configuration home
// ($XDG_CONFIG_HOME when set to an absolute path, else home/.config).
[[nodiscard]] std::vector<Browser> browsers(const std::filesystem::path& home);
// Every browser with `all`, else the installed ones, else the first (Chrome) alone.
[[nodiscard]] std::vector<Browser> targets(const Install& install);
// The wrapper's shell script.
[[nodiscard]] std::string wrapper_script(const std::filesystem::path& exe,
                                         const std::optional<std::filesystem::path>& data_root);
[[nodiscard]] json::Value manifest(const std::filesystem::path& wrapper, std::string_view extension_id);
// Writes the wrapper and every target's manifests; answers the written paths. Throws on the
// first failure; files written before it stay.
std::vector<std::filesystem::path> install(const Install& install);
// Whether every manifest of the browser names this wrapper and the extension in use.
[[nodiscard]] bool registered(const Install& install, const Browser& browser) noexcept;
[[nodiscard]] Status status(const Install& install) noexcept;
// Installs when the status is not ok; answers whether it did. Throws what `install` throws.
bool ensure(const Install& install);

// Appends one frame to `out`: the byte length in native byte order (32 bits), then the value as
// compact JSON. Throws when the value cannot be printed; `out` is then unchanged.
void write_msg(std::string& out, const json::Value& value);

// ---- Whether the library already holds what a page shows ----

// The browser extension's question: media links seen on a page, in the order to try them,
// and the page's own address.
struct CheckReq {
    std::vector<std::string> urls;
    std::optional<std::string> page_url;
};
// Reads {"urls": [text...], "page_url": text or null}, both optional; other keys are ignored.
// Throws json::DataError naming a field of the wrong type.
[[nodiscard]] CheckReq read_check_req(const json::Reader& reader);

// The first link of `urls` that the library holds as a source link, else a video whose page
// is `page_url`: {"found": true, "assetId", "title", "where", "dur", "kind"}, or
// {"found": false}. Reads only; throws the library's failure.
[[nodiscard]] json::Value check(library::Library& library, const config::Paths& paths, const CheckReq& request);

}  // namespace native_host
