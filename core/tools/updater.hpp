// The engine updater: keeps a verified, self-tested copy of the yt-dlp engine in the data
// folder's engines/yt-dlp, one folder per installed version. Owns the daily check, the release
// download with its signed checksum list, the self-tests, installation, rollback and pruning;
// the state file and the version rules are in updater_state.hpp, included here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/errors.hpp"
#include "core/base/util.hpp"
#include "core/tools/updater_state.hpp"

namespace http {
class Client;
}
namespace tools {
class Toolbox;
}

namespace updater {

// The flavour of the tool box's runner.
[[nodiscard]] std::optional<Flavor> flavor(const tools::Toolbox& box);

// ---- The release feed and its limits ----

// The engine project's release-signing key a checksum list must be signed with: the armoured
// public key block and its primary key's fingerprint (40 lower-case hex digits).
struct Trust {
    std::string key_block;
    std::string fingerprint;
    // The key built into the program. Settings never replace it; only code (tests) passes another.
    [[nodiscard]] static Trust builtin();
};

// An injectable clock for the daily loop and the recorded check times.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::int64_t now_ms() const;
    // Sleeps; false when stop was requested first.
    virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) const;
};

// Where the release feed and the test video are, and the limits of the download. The defaults
// are the public feed; tests point every address at a loopback server.
struct Options {
    std::string api_base = "https://api.github.com";  // + "/repos/yt-dlp/yt-dlp/releases/latest"
    std::string web_base = "https://github.com";      // + "/yt-dlp/yt-dlp/releases/latest"
    std::string download_base = "https://github.com";  // + "/yt-dlp/yt-dlp/releases/download/<tag>/…"
    std::string test_page = "https://www.youtube.com/watch?v=jNQXAC9IVRw";
    // Silence allowed between two pieces of the asset (and before its first).
    std::chrono::milliseconds idle_limit{60000};
    // The asset is refused past this size; the checksum list and its signature past SMALL_CAP.
    std::uint64_t asset_cap = 512ull << 20;
    Trust trust = Trust::builtin();
    std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
    // Whether a reinstall may swap the old and new version folders in one step; off, it runs
    // as on a file system without that (the program file is replaced in place instead).
    bool swap_folders = true;
    // Called at named points of an installation ("switch": the new program is about to take
    // the old one's place; "switched": it has), so that a test can end the process exactly there.
    std::function<void(std::string_view)> on_step;
};

inline constexpr std::uint64_t SMALL_CAP = 1u << 20;

// The body of a GET as bytes (60 s for the whole request, at most `cap` bytes). Throws
// errors::FailureError for a failed request or a status outside 2xx.
[[nodiscard]] std::string fetch_bytes(const http::Client& client, const std::string& url,
                                      std::uint64_t cap = SMALL_CAP, std::stop_token stop = {});
// Streams a GET into `file` and answers the lower-case hex SHA-256 of the bytes written. Fails
// when `idle` passes without a piece ("下载新版引擎时 60 秒没有收到数据"), the answer exceeds
// `cap`, or the request or the file fails; a partly written file is left behind.
[[nodiscard]] std::string download_to(const http::Client& client, const std::string& url, const Path& file,
                                      std::chrono::milliseconds idle, std::uint64_t cap, std::stop_token stop = {});
// Checks the detached signature (binary or armoured) of the checksum list against the trusted
// key. Only the primary key or a subkey that may sign, is not expired and is not revoked counts.
// Throws errors::Error with the translated reason.
void verify_sums(std::string_view sums, std::string_view signature, const Trust& trust = Trust::builtin());
// Checks a file against its minisign signature: `signature` is the .minisig file as text or
// as the base64 of that text, `public_key` the key file (or its key line) the same way. Both
// forms are read: the prehashed one ("ED", the file streamed through BLAKE2b-512) and the
// legacy one ("Ed", the whole file signed). The key id must match and the trusted comment must
// verify too. Answers that trusted comment (what the signer vouched for beside the bytes).
// Throws errors::Error with the translated reason; the file is never changed.
std::string verify_minisign(const Path& file, std::string_view signature, std::string_view public_key);
// Unpacks the gzip-compressed tar archive `archive` into `dest`, a folder the caller has just
// made for it: only regular files, folders and symbolic links pointing down into the archive
// pass; a name that is absolute or holds "..", a hard link, a device, a set-id bit, or more
// than `cap` bytes of content stops it with errors::Error naming the entry. Whatever was
// unpacked stays for the caller to remove.
void unpack_archive(const Path& archive, const Path& dest, std::uint64_t cap);
// The lower-cased digest the list gives for a file name ("*" markers ignored), or none.
[[nodiscard]] std::optional<std::string> sum_of(std::string_view sums, std::string_view name);
// The newest release tag: the API's "tag_name", else the final address of the release page.
// Throws errors::Error with the translated reason.
[[nodiscard]] std::string latest_tag(const http::Client& client, const Options& options = {},
                                     std::stop_token stop = {});

// ---- Self-tests ----

// The version a program reports (first line of "--version", trimmed; 120 s). Throws
// errors::FailureError when it cannot run, errors::Error "{path} --version 失败：{error}" otherwise.
[[nodiscard]] std::string exe_version(const tools::Toolbox& box, const Path& program, std::stop_token stop = {});
// The online test: the number of formats the program lists for the test video, trying the
// other player clients once for a passing YouTube failure.
[[nodiscard]] std::expected<std::size_t, errors::Failure> probe_selftest(const tools::Toolbox& box,
                                                                         const Path& program,
                                                                         const Options& options = {},
                                                                         std::stop_token stop = {});
// The test without network: the program must read a generated silent sound file in `work_dir`.
// Throws on failure.
void offline_selftest(const tools::Toolbox& box, const Path& program, const Path& work_dir,
                      std::stop_token stop = {});

struct Verdict {
    bool passed = false;
    std::string why;  // translated
};
// Decides whether a new program works: online first; a failure counts against the new program
// when the program in use passes online, else the offline test decides.
[[nodiscard]] Verdict selftest(const tools::Toolbox& box, const Path& program, const std::optional<Path>& in_use,
                               const Path& work_dir, const Options& options = {}, std::stop_token stop = {});
// 0.2 s of silence as an 8 kHz mono 16-bit WAVE file, 3,244 bytes.
[[nodiscard]] std::string tiny_wav();

// ---- Installation, rollback, pruning ----

// Downloads, proves, version-checks and self-tests one release and puts it in its version
// folder. Answers the self-test's verdict (failed: nothing of the release is kept); throws
// when it could not be installed. The state file is not touched. Steps are appended to `steps`.
[[nodiscard]] Verdict install(const tools::Toolbox& box, const http::Client& client, const Path& data_dir,
                              const std::string& tag, const Flavor& flavor, const std::optional<Path>& in_use,
                              std::vector<std::string>& steps, const Options& options = {},
                              std::stop_token stop = {});
// Takes the failing active engine out of use: it goes on the bad list, the previous version (when
// its program is still there) becomes active, the reason is noted and the folder deleted.
void rollback(const Path& data_dir, std::string_view why);
// Deletes version folders that are neither active nor previous, and leftovers of installations.
void prune(const Path& data_dir);

// ---- Health ----

// The health check of the managed engine in use after it kept failing: it is self-tested; when
// it fails and a comparison engine (the previous version's program, else the tool box's base
// yt-dlp) reads the test video, the engine is rolled back; when neither reads it the doubt is
// noted and nothing changes. One check at a time in the process: a caller that finds one running
// answers false at once. Answers whether the engine was rolled back. Never fails.
bool health_check(const Path& data_dir, const tools::Toolbox& box, const Options& options = {},
                  std::stop_token stop = {});
// The check itself, without the one-at-a-time guard.
bool health_inner(const Path& data_dir, const tools::Toolbox& box, const Options& options = {},
                  std::stop_token stop = {});

// ---- What is in use ----

// The engine as a user or support person sees it, one JSON object with the keys "version",
// "source", "path", "bundled", "autoUpdate", "checking", "active", "previous", "latest",
// "lastCheck", "lastResult", "lastError", "bad", "log" (the newest ten notes, newest first, each
// [time, text]) and "jsRuntime"; what cannot be learned is null. Never fails.
[[nodiscard]] nlohmann::ordered_json status(const Path& data_dir, const tools::Toolbox& box, bool auto_update);

// ---- The check ----

enum class CheckMode {
    Auto,    // the daily loop: known-bad versions are skipped
    Manual,  // a user's check: known-bad versions are installed all the same
    Force,   // a user's forced check: reinstalls even when nothing is newer
};

// The outcome of one check.
struct Report {
    std::string result;  // "updated", "latest", "skipped", "failed", "rejected"
    std::string message;
    std::optional<std::string> current;
    std::optional<std::string> latest;
    std::optional<std::string> active;
    std::vector<std::string> steps;
    std::optional<Message> said;  // `message` before translation
    friend bool operator==(const Report&, const Report&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Report& report);
// The state change that records a check's outcome: last check, result, latest, error, and a
// note unless it was "skipped" or "latest".
void record_check(State& state, const Report& report, std::int64_t now_ms);

// The recorded outcome of the last check in the current language: its message rendered anew
// when it is one of the check's own texts, else the text as it was recorded.
[[nodiscard]] std::optional<std::string> last_result_text(const State& state);

// Whether a check runs in this process now.
[[nodiscard]] bool checking() noexcept;
// The one entry for a check: one at a time per data folder (in this process and across
// processes), the outcome recorded in the state file. Never fails.
[[nodiscard]] Report run_check(const Path& data_dir, const tools::Toolbox& box, const http::Client& client,
                               CheckMode mode, const Options& options = {}, std::stop_token stop = {});
// The check itself, without the one-at-a-time guard and without recording.
[[nodiscard]] Report check_inner(const Path& data_dir, const tools::Toolbox& box, const http::Client& client,
                                 CheckMode mode, const Options& options = {}, std::stop_token stop = {});

// What the daily loop reads afresh at every wake-up; `queue::Core::open` fills it from the core.
struct Daily {
    Path data_dir;
    std::function<bool()> auto_update;  // the "autoUpdate" setting
    std::function<tools::Toolbox()> toolbox;
    std::function<std::shared_ptr<const http::Client>()> http;
    Options options{};
};
inline constexpr std::chrono::milliseconds DAILY_FIRST{30'000};
inline constexpr std::chrono::milliseconds DAILY_EVERY{3'600'000};
using util::DAY_MS;
// Whether a day has passed since the last recorded check (a signed difference: a last check
// in the future is not due).
[[nodiscard]] bool due(const State& state, std::int64_t now_ms) noexcept;
// The daily loop on the calling thread: 30 s after the start, then hourly, a check in `Auto`
// mode when one is due and automatic updates are on. Returns when stop is requested.
void daily_loop(std::stop_token stop, Daily daily);
// Starts `daily_loop` on its own thread; dropping the thread stops it.
[[nodiscard]] std::jthread spawn_daily(Daily daily);

}  // namespace updater
