// How the browser extension reaches Klipso: the command-line program registered as the
// native-messaging host "app.klipso.bridge" of the user's Chromium-family browsers (a shell
// wrapper in the data folder, a host manifest in each browser's folder), the check and repair
// of that registration, and the host itself: its length-prefixed frames, its run loop with one
// writer of replies, which browser started it, how it reaches or starts the desktop
// application, and the extension's messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/config.hpp"

namespace library {
class Library;
}
namespace api {
class Client;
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
    std::string bundle;  // its macOS application bundle ("Google Chrome.app")
    // Paths of its Linux program, lower case, matched segment by segment from the end, '*'
    // standing for any run of characters ("google/chrome/chrome").
    std::vector<std::string> patterns;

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
// ---- Frames ----

// Incoming bodies up to this size are parsed; larger ones up to MAX_HELD are held only to guess
// their id; larger still are drained unread.
inline constexpr std::uint32_t MAX_PARSED = 8 * 1024 * 1024;
inline constexpr std::uint32_t MAX_HELD = 64 * 1024 * 1024;
// A parsed body of tiny items costs many times its text (a value takes 16 bytes and more, a
// member of an object more still): past this many values a body is refused as too large
// unparsed. No message of the extension comes near it; its largest are pieces of text.
inline constexpr std::size_t MAX_ITEMS = 100'000;
// What one value of a parsed body costs at most, roughly, beside its text.
inline constexpr std::size_t ITEM_WEIGHT = 64;
// The largest frame Chromium-family browsers take from a host: a larger one makes the browser
// drop the host with every reply still in flight, so it is answered as REPLY_TOO_LARGE instead.
inline constexpr std::size_t MAX_REPLY = 1024 * 1024;

// One parsed message. The parse is lenient (a key given twice keeps its last value); for the
// types whose records refuse a repeated key, the paths of those keys ("item.url") come along.
struct Incoming {
    json::Value message;
    std::vector<std::string> repeated;
    // What holding the parsed message costs, roughly: its text and its values.
    std::size_t weight = 0;
};

// Where read_frames hands what it read: a parsed message, or an unreadable frame's error reply.
struct FrameSink {
    std::function<bool(Incoming)> message;  // false: nobody listens any more
    std::function<bool(json::Value)> reply;
};

// Reads frames from the descriptor until the input ends, a frame is cut short or a sink
// refuses; every frame that cannot be used gets {"id", "ok": false, "error", "code"} on the
// reply sink and reading goes on.
void read_frames(int in, const FrameSink& sink);
// The one non-negative number that follows "id": in broken bytes (up to 15 digits); null when
// there is none or there are two different ones.
[[nodiscard]] json::Value guess_id(std::string_view bytes);
// The frame of a reply that the browser accepts: the reply itself, or REPLY_TOO_LARGE with its
// "id" when it is larger than MAX_REPLY. Throws only when the value cannot be printed.
[[nodiscard]] std::string reply_frame(const json::Value& reply);

// The error of a message that needs the desktop application and found none.
[[nodiscard]] std::exception_ptr not_running();
// {"id", "ok": false, "error"[, "code", "fail"]} for a failed message. A "download" or "probe"
// error that carries no classified failure is classified with the request's link. Never fails.
[[nodiscard]] json::Value error_reply(const json::Value& id, std::string_view type, const json::Value& request,
                                      std::exception_ptr error) noexcept;

// ---- The host ----

inline constexpr std::string_view HOST_VERSION = "0.5.0";

// What every message of one host process shares.
struct Host {
    config::Paths paths;
    std::optional<std::filesystem::path> sidecar;
    std::optional<std::string> browser;
    std::atomic<std::uint64_t> pending{0};  // messages taken whose reply is not queued yet
    std::atomic<std::uint64_t> taken{0};    // messages taken since the start
    std::atomic<bool> exit_when_idle{false};  // the desktop application is newer than this host
    // Requested once replies can no longer be written (the browser has gone): what a message
    // waits for then (the desktop application it started) is given up.
    std::stop_source ending;

    // A running desktop application (a few pings while its process lives); never starts it.
    [[nodiscard]] std::optional<api::Client> app() const;
    // The reply's data for one message; throws the message's error.
    [[nodiscard]] json::Value handle(std::string_view type, const json::Value& message,
                                     const std::vector<std::string>& repeated = {});
};

// Runs the host on this process's standard input and output until the input ends (or, once a
// newer desktop application was seen, until it is idle). Returns normally in every case.
void run(const config::Paths& paths, const std::optional<std::filesystem::path>& sidecar);

// Whether a first argument is what a browser passes a host it starts (its extension's origin).
[[nodiscard]] bool is_browser_origin(std::string_view argument) noexcept;
// The browser that started this process, looking through up to three shell wrappers.
[[nodiscard]] std::optional<std::string> detect_browser() noexcept;
// The row whose bundle or Linux program the path belongs to.
[[nodiscard]] std::optional<std::string> browser_of_path(std::string_view path, const std::vector<Browser>& rows);
// Whether the rest of one path segment matches the rest of a pattern segment after a '*'.
[[nodiscard]] bool glob_seg_rest(std::string_view pattern, std::string_view text) noexcept;

// ---- The desktop application ----

// How long the host waits for an application it started.
struct Patience {
    int tries = 40;
    std::chrono::milliseconds pause{250};
};
// A running desktop application, else one started hidden from the path in app_path. The wait
// for it ends early when `stop` is requested.
[[nodiscard]] std::optional<api::Client> ensure_app(const config::Paths& paths, Patience patience = {},
                                                    std::stop_token stop = {});
// Starts the program at `app` (an absolute path) with "--background" to outlive this process,
// its standard error in the emptied `log`; false when it could not start.
bool launch_app(const std::filesystem::path& app, const std::filesystem::path& log);

// ---- Messages ----

// The extension's compact copy of a job record: 15 keys in a fixed order, null where missing.
[[nodiscard]] json::Value job_lite(const json::Value& job);

}  // namespace native_host
