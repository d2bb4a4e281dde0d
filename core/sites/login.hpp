// Site sign-in and download credentials: the sites whose downloads may need a sign-in, the
// sign-in records of logins.json, the credentials plan of one download, the cookie rules, and
// how each engine receives the credentials (a one-download cookie file for yt-dlp and aria2c,
// a shared cookie holder for our own requests). Also the host hooks for in-app sign-ins.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json_fwd.hpp"
#include "core/model/login.hpp"
#include "core/platform/fd.hpp"
#include "core/tools/tasks.hpp"

namespace config {
struct Paths;
}
namespace http {
struct Request;
}
namespace net {
class Url;
}
namespace tools {
class Toolbox;
}

namespace login {

// ---------------------------------------------------------------------------------------------
// Sites and sign-in records

struct Site {
    std::string_view id;
    std::string_view name;  // a catalogue key where it is Chinese; front ends show it translated
    std::span<const std::string_view> domains;
    std::span<const std::string_view> key_cookies;  // their presence proves a sign-in
    std::string_view login_url;
    std::string_view note;  // a message-catalogue key, translated on display
    std::span<const std::string_view> extra_domains;  // further cookie domains of a hand-off
    bool listed = false;  // shown on the sign-in page without a record or cookies
};

extern const std::array<Site, 12> SITES;

struct Browser {
    std::string_view id;
    std::string_view name;
};
extern const std::array<Browser, 8> BROWSERS;

// The link's http(s) host without its leading "www." (login::without_www).
[[nodiscard]] std::optional<std::string> host_of(std::string_view link);
[[nodiscard]] const Site* site_of(std::string_view link);
[[nodiscard]] const Site* site_by_id(std::string_view key) noexcept;
// The row's id, else "host:" and the host.
[[nodiscard]] std::optional<std::string> site_key(std::string_view link);
[[nodiscard]] std::string key_name(std::string_view key);
[[nodiscard]] bool url_in_key(std::string_view link, std::string_view key);
[[nodiscard]] std::vector<std::string> key_domains(std::string_view key);
[[nodiscard]] bool is_youtube(std::string_view link);
[[nodiscard]] std::optional<std::string_view> browser_arg(std::string_view setting);
[[nodiscard]] std::string browser_name(std::string_view id);

enum class How : std::uint8_t { Login, Verify };

struct Record {
    std::string site;
    How how = How::Login;
    std::optional<std::int64_t> at;  // ms since the epoch
    friend bool operator==(const Record&, const Record&) = default;
};

// The sign-in records of logins.json. A plain value: its owner locks and saves it.
struct Logins {
    std::vector<Record> sites;
    std::vector<std::string> told;  // one-time notices already shown

    // Missing file: empty records. A file that cannot be read is moved aside (".bad") and
    // logged, then the records start empty.
    [[nodiscard]] static Logins load(const std::filesystem::path& path);
    // Written whole through a temporary file and a rename. Throws on failure.
    void save(const std::filesystem::path& path) const;

    [[nodiscard]] const Record* get(std::string_view key) const noexcept;
    [[nodiscard]] const Record* find_for_url(std::string_view link) const;
    void mark(std::string_view key, How how, std::optional<std::int64_t> at);
    [[nodiscard]] bool tell_once(std::string_view key);
    friend bool operator==(const Logins&, const Logins&) = default;
};

[[nodiscard]] json::Value to_json(const Logins& logins);
[[nodiscard]] Logins read_logins(const json::Reader& reader);

// Which credentials one download carries.
struct Plan {
    enum class Kind : std::uint8_t { None, Fresh, Stored, Browser };
    Kind kind = Kind::None;
    std::string key;  // the site key of Stored, the browser id of Browser

    [[nodiscard]] static Plan none() { return {}; }
    [[nodiscard]] static Plan fresh() { return {Kind::Fresh, {}}; }
    [[nodiscard]] static Plan stored(std::string site) { return {Kind::Stored, std::move(site)}; }
    [[nodiscard]] static Plan browser(std::string id) { return {Kind::Browser, std::move(id)}; }
    friend bool operator==(const Plan&, const Plan&) = default;
};

[[nodiscard]] Plan plan(std::string_view link, std::optional<std::string_view> page, bool has_cookies,
                        bool youtube_ok, const Logins& logins, std::string_view browser_setting);

// ---------------------------------------------------------------------------------------------
// Cookies

[[nodiscard]] std::vector<BrowserCookie> keep_related(const std::vector<BrowserCookie>& cookies,
                                                      const std::vector<std::string>& domains);
[[nodiscard]] bool logged_in(std::string_view key, const std::vector<Cookie>& cookies, std::int64_t now);
// The cookies of a "Cookie" header value, host-only on the link's host.
[[nodiscard]] std::vector<Cookie> from_header(std::string_view value, std::string_view link);
// Removes every "Cookie" header (any letter case) from the map and answers its cookies.
[[nodiscard]] std::vector<Cookie> take_cookie_header(std::map<std::string, std::string>& headers,
                                                     std::string_view link);


// ---------------------------------------------------------------------------------------------
// Credentials of one download

// A one-download Netscape cookie file, deleted when the value is dropped.
class CookieFile {
public:
    // Creates the folder (0700; a symbolic link in its place is refused) and a new file
    // "c-<24 hex>.txt" (0600, exclusive), which this process holds locked while it lives and
    // removes if it ends by SIGTERM or SIGINT. Throws.
    [[nodiscard]] static CookieFile write(const std::filesystem::path& folder, const std::vector<Cookie>& cookies);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_.path(); }

private:
    // This file's place among those removed on a signal; given back when the value goes.
    struct LiveSlot {
        int index = -1;
        LiveSlot() = default;
        explicit LiveSlot(int i) noexcept : index(i) {}
        LiveSlot(LiveSlot&& other) noexcept : index(std::exchange(other.index, -1)) {}
        LiveSlot& operator=(LiveSlot&& other) noexcept {
            if (this != &other) {
                release();
                index = std::exchange(other.index, -1);
            }
            return *this;
        }
        ~LiveSlot() { release(); }
        void release() noexcept;
    };
    CookieFile(platform::Fd lock, int slot, tasks::Scratch file)
        : lock_(std::move(lock)), slot_(slot), file_(std::move(file)) {}
    // Declared in this order so that the file is removed first, then forgotten, then unlocked.
    platform::Fd lock_;      // the open file, locked shared while this process lives
    LiveSlot slot_;
    tasks::Scratch file_;    // removed when the download that needed it is over
};

// Arguments for a tool and the cookie file they name, which must outlive the tool run.
struct ToolArgs {
    std::vector<std::string> args;
    std::optional<CookieFile> file;
};

struct Auth {
    std::vector<Cookie> cookies;
    std::optional<std::string> user_agent;
    std::optional<std::string> impersonate;  // yt-dlp's impersonation target
    std::optional<std::string> browser;      // yt-dlp reads this browser's cookies itself
    std::string source;                      // where the credentials came from, for the job log
    std::filesystem::path dir;               // where cookie files go: `auth_dir`

    [[nodiscard]] Jar jar() const;
    [[nodiscard]] ToolArgs ytdlp() const;
    [[nodiscard]] ToolArgs aria2() const;
    [[nodiscard]] std::string redact(std::string_view text) const;
};

// The text with every cookie value (and its form-encoded spelling), every Authorization,
// Proxy-Authorization and Cookie header value and every password inside a link replaced by "***".
[[nodiscard]] std::string redact(std::string_view text, const std::vector<Cookie>& cookies);

[[nodiscard]] std::string netscape(const std::vector<Cookie>& cookies, std::int64_t now);

// The "auth" folder of one-download cookie files in the data folder.
[[nodiscard]] std::filesystem::path auth_dir(const config::Paths& paths);
// Deletes the cookie files that no living process holds, whatever their age, and other files
// older than `max_age` (or dated in the future, or of unknown age); the core calls it once at
// start-up with 600 s. A symbolic link in place of the folder is left alone.
void sweep(const config::Paths& paths, std::chrono::seconds max_age) noexcept;

[[nodiscard]] std::optional<std::string> browser_failure_hint(std::string_view tool_error, std::string_view browser);

// ---------------------------------------------------------------------------------------------
// User agents and impersonation

// The Safari-like user agent of in-app sign-ins, built once per process.
[[nodiscard]] const std::string& safari_user_agent();
[[nodiscard]] std::string login_user_agent();
[[nodiscard]] std::optional<std::string_view> ua_family(std::string_view user_agent);
[[nodiscard]] std::optional<std::string_view> ua_os(std::string_view user_agent);

using Target = std::pair<std::string, std::string>;  // (family, operating system)
// The first yt-dlp release that knows "--impersonate" and its target listing.
inline constexpr std::string_view IMPERSONATE_SINCE = "2024.03.10";
// The impersonation targets of the tool box's yt-dlp, asked once per program path for the life
// of the process. Empty when yt-dlp cannot be found, predates impersonation, fails or lists none.
[[nodiscard]] std::vector<Target> impersonate_targets(const tools::Toolbox& box, std::stop_token stop = {});
[[nodiscard]] std::vector<Target> parse_targets(std::string_view text);
[[nodiscard]] std::optional<std::string> pick_impersonate(const std::vector<Target>& targets,
                                                          std::string_view family,
                                                          std::optional<std::string_view> os);

// ---------------------------------------------------------------------------------------------
// Host hooks

// The in-app sign-in cookie store (the desktop implements it).
class Store {
public:
    virtual ~Store() = default;
    // The cookies of the in-app sign-ins that concern these domains. Throws on failure.
    virtual std::vector<Cookie> cookies(const std::vector<std::string>& domains, std::stop_token stop) = 0;
};

// A sign-in the user performs in their own browser through the browser extension.
class Handoff {
public:
    virtual ~Handoff() = default;
    virtual json::Value begin(const std::string& token, std::stop_token stop) = 0;
    virtual json::Value cookies(const std::string& token, const std::vector<BrowserCookie>& cookies,
                                std::stop_token stop) = 0;
};

void set_handoff(std::shared_ptr<Handoff> provider);
[[nodiscard]] std::shared_ptr<Handoff> handoff();
// "LOGIN_GONE": a hand-off arrived that no sign-in waits for.
[[nodiscard]] errors::Coded handoff_gone();
[[nodiscard]] std::vector<std::string> handoff_domains(std::string_view key);
// The identifier of the web data store of the in-app sign-ins; each data-folder override has its own.
[[nodiscard]] std::array<std::uint8_t, 16> store_uuid(const std::optional<std::filesystem::path>& override_dir);

}  // namespace login
