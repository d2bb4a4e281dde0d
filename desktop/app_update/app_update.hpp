// The desktop program's own update: the one self-update object of the process with its state
// file (app-update/state.json) and the status the interface shows; the start-up that reads it,
// decides how this copy was installed and whether it may update itself, and the daily check;
// the check of the signed release feed and the package download; the install at quit or on the
// restart command, and the relaunch that waits for this process to end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"

namespace klipso_desktop::app_update {

namespace fs = std::filesystem;

// ---- Configuration ----

// What the self-update works with: the application's version, release feed, signing key and
// install kind as built, the running executable as found at start, and the clock and waits.
// `from_context` gives the program's; tests pass their own.
struct Config {
    std::string version = "0.5.0";
    std::vector<std::string> endpoints;  // release feed addresses, tried in order
    std::string public_key;              // the minisign key file as base64 (the key line alone works too)
    std::string official_prefix;         // the address prefix of the public release host
    std::string kind = "app";            // "app", "deb", "appimage", "nsis", "unknown"
    std::optional<fs::path> exe;         // the running executable, read at start
    std::vector<std::string> args;       // the arguments this process was started with
    pid_t waited = 0;                    // the process a relaunch waits for (0: this one)
    std::shared_ptr<const updater::Clock> clock = std::make_shared<updater::Clock>();
    std::chrono::milliseconds first_wait{60'000};
    std::chrono::milliseconds every{600'000};
    std::chrono::milliseconds feed_limit{30'000};   // the whole feed request
    std::chrono::milliseconds stall_limit{30'000};  // silence inside the package download
    std::chrono::milliseconds emit_every{250};
    std::uint64_t package_cap = 1ull << 30;
    // Feed and package come over https only; plain http to this machine itself (127.0.0.1,
    // [::1], localhost) too when this is set: a build made to test against a loopback feed.
    bool loopback_http = false;
    // Where the "app_update" events go (default: every page of ours as "klipso://event").
    std::function<void(const json::Value&)> emit;
    // The opened core, when there is one (default: the desktop's managed state).
    std::function<std::optional<queue::Core>()> core;
    // Asks the application to end with status 0 (default: the shell's loop ends).
    std::function<void()> exit_app;
    // Whether `init` starts the daily check.
    bool schedule = true;
    // Called at named points of an install ("switched": the new bundle has taken the old one's
    // place), so that a test can end the process exactly there.
    std::function<void(std::string_view)> on_step;

    [[nodiscard]] static Config from_context(std::vector<std::string> args);
};

// ---- State and status ----

struct Problem {
    std::string step;  // "check", "download", "install"
    std::string message;
    std::int64_t at = 0;
    friend bool operator==(const Problem&, const Problem&) = default;
};

struct Ready {
    std::string version;
    std::string file;  // a name inside the update folder
    json::Value raw;   // the release record as the feed answered it
    friend bool operator==(const Ready&, const Ready&) = default;
};

// The persisted part, app-update/state.json.
struct Saved {
    std::optional<std::int64_t> last_check;
    std::optional<Problem> error;
    std::map<std::string, std::uint32_t> fails;
    std::optional<std::string> last_run;
    std::optional<Ready> ready;
    friend bool operator==(const Saved&, const Saved&) = default;
};

// The five keys in their order, absent values null.
[[nodiscard]] json::Value to_json(const Saved& saved);
// The record read from the file's text; none when the text breaks the file's rules (not an
// object, a key twice, an error or ready record lacking a field, a ready file that is not the
// package name of its version).
[[nodiscard]] std::optional<Saved> parse_saved(std::string_view text, std::string_view kind);

struct Inner {
    Saved saved;
    std::optional<double> progress;
    std::optional<std::string> latest;
    std::optional<std::string> notes;
    std::optional<std::string> updated_from;
    std::string state = "idle";
    std::string kind = "unknown";
    std::optional<std::string> blocked;
    bool needs_password = false;
};

// The package's file name: "Klipso_", the version, "." and the kind's extension.
[[nodiscard]] std::string file_name(std::string_view kind, std::string_view version);
// The status without a self-update object.
[[nodiscard]] json::Value default_status(std::string_view version);

class AppUpdate {
public:
    AppUpdate(Config config, config::Paths paths, Inner inner);

    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] const config::Paths& paths() const noexcept { return paths_; }
    [[nodiscard]] fs::path folder() const { return paths_.root / "app-update"; }

    // The status record: twelve keys in their order.
    [[nodiscard]] json::Value status() const;
    void set_state(std::string state);
    void emit() const;
    // Writes the state file whole; a failure is logged and changes nothing in memory.
    void save(const Saved& copy) const;
    // Records a failed step: error, the version's count, the next state; then saves and emits.
    void fail(std::string step, std::string message, std::optional<std::string> version, std::string next);
    [[nodiscard]] std::uint32_t fails(std::string_view version) const;
    // The "appAutoUpdate" setting, read afresh.
    [[nodiscard]] bool auto_update() const;
    [[nodiscard]] bool just_updated() const;
    // The waiting package and its path, when its file is there.
    [[nodiscard]] std::optional<std::pair<Ready, fs::path>> ready_path() const;
    void drop_ready();

    // Changes `Inner` under the lock and answers a copy of `Saved` taken there.
    Saved change(const std::function<void(Inner&)>& edit);
    [[nodiscard]] Inner snapshot() const;

    // One check, download or install at a time: false when one runs.
    [[nodiscard]] bool try_busy() noexcept { return !busy_.exchange(true); }
    void clear_busy() noexcept { busy_.store(false); }
    [[nodiscard]] bool busy() const noexcept { return busy_.load(); }

private:
    Config config_;
    config::Paths paths_;
    mutable std::mutex mutex_;  // guards inner_
    Inner inner_;
    std::atomic<bool> busy_{false};
};

// The process's object; null before `init` (or when it was never made).
[[nodiscard]] std::shared_ptr<AppUpdate> current() noexcept;
void set_current(std::shared_ptr<AppUpdate> update) noexcept;
// The status of the process's object, else the default status of `version`.
[[nodiscard]] json::Value status_now(std::string_view version = "0.5.0");
// An environment variable's value; none when it is unset or empty.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// ---- Start-up and schedule ----

// Reads the state, notices an installed update, releases the held downloads, sweeps the update
// folder, decides the install kind's blocked reason, makes the process's object and starts the
// schedule. Never fails.
std::shared_ptr<AppUpdate> init(const config::Paths& paths, Config config);
// The background schedule: the first check after `first_wait`, then every `every` a check when
// a day has passed since the last one. Returns when stop is requested or the object is gone.
void daily(const std::shared_ptr<AppUpdate>& update, std::stop_token stop);

// Whether a probe file can be made in the folder; the file error otherwise.
[[nodiscard]] std::error_code writable(const fs::path& folder);
[[nodiscard]] bool bundle_is_mine(const fs::path& bundle, const fs::path& parent);
// The executable's folder when its name ends ".app".
[[nodiscard]] std::optional<fs::path> app_bundle(const fs::path& exe);
[[nodiscard]] std::string blocked_text(std::string_view blocked);

struct Blocking {
    std::optional<std::string> blocked;
    bool needs_password = false;
};
// The blocked reason and the password flag of a copy of `config`'s kind and executable.
[[nodiscard]] Blocking decide(const Config& config);

// ---- Check and download ----

// What a check found: a newer release and its package.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    json::Value raw;
};
// The update a release record offers to `config`: none when it is not newer than the running
// version. Throws errors::Error for a record that offers nothing usable.
[[nodiscard]] std::optional<Update> read_release(const json::Value& record, const Config& config);
// Asks the release feed. Throws errors::Error with the text to show.
[[nodiscard]] std::optional<Update> ask_feed(const AppUpdate& update, std::stop_token stop = {});

// Whether the self-update may fetch from `url` (https, or loopback http where allowed).
[[nodiscard]] bool fetchable(std::string_view url, const Config& config);
// The file names a package of `version` goes by: the one it is kept under here and, for a
// Debian package, the archive's own.
[[nodiscard]] std::vector<std::string> package_names(std::string_view kind, std::string_view version);
// Checks a package against the release's signature: the key's, and signed for this very
// version, its trusted comment naming one of the version's package names (a word, alone or
// after "file:"), so that a genuinely signed older package cannot be offered as a newer one.
// Throws errors::Error.
void verify_package(const Config& config, const fs::path& file, const Update& release);

[[nodiscard]] json::Value check(AppUpdate& update);
[[nodiscard]] json::Value download_update(AppUpdate& update, const Update& release);
// The download command; throws errors::Error with the text of a refusal.
[[nodiscard]] json::Value download(AppUpdate& update);

// ---- Install and relaunch ----

struct InstallError {
    bool cancelled = false;  // the password prompt was cancelled
    std::string message;
    [[nodiscard]] std::string text() const;
};
// Installs the waiting package; answers its version.
[[nodiscard]] std::expected<std::string, InstallError> install(AppUpdate& update);
// At the orderly end: installs the waiting package when everything allows it. Never fails.
void on_exit(bool quitting) noexcept;
// The restart command: installs and relaunches. Throws errors::Error with the text to show.
void restart(AppUpdate& update);
// The program and arguments that start the new version.
[[nodiscard]] tools::Command relaunch_command(const Config& config);
// Starts the script that waits for this process to end and then runs `command`, its error
// output into relaunch.log; then asks the application to end. Answers the start error's text.
[[nodiscard]] std::optional<std::string> relaunch_after_exit(AppUpdate& update, const tools::Command& command);

}  // namespace klipso_desktop::app_update
