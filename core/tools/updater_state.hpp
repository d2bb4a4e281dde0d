// The engine updater's record of the managed yt-dlp engines under the data folder
// (engines/yt-dlp/state.json), the one way it is changed, the version rules that checks,
// installations and the tool box share, and the release flavour of each host. The tool layer
// reads it to find the managed engine; the check and installation build on it (updater.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/platform/lock.hpp"

namespace updater {

using Path = std::filesystem::path;

// ---- The state file ----

// A catalogue text with its values, kept so that it is shown in the language of whoever reads
// it rather than of whoever wrote it.
struct Message {
    std::string key;
    std::vector<std::pair<std::string, std::string>> values;
    friend bool operator==(const Message&, const Message&) = default;
};

// The persisted record, engines/yt-dlp/state.json. Times are milliseconds since the epoch.
struct State {
    std::optional<std::string> active;    // version folder of the managed engine in use
    std::optional<std::string> previous;  // the version active before the last switch
    std::optional<std::int64_t> last_check;
    std::optional<std::string> latest;
    std::optional<std::string> last_result;
    std::optional<std::string> last_error;
    std::uint32_t faults = 0;  // consecutive engine failures counted by the health bookkeeping
    std::vector<std::string> bad;  // versions an automatic check never installs again
    std::optional<std::int64_t> last_health;
    std::vector<std::pair<std::int64_t, std::string>> log;  // newest 30 notes, oldest first
    std::optional<Message> last_message;  // what last_result says, for showing it in any language

    // Logs the text and appends it to the log with the system clock's time, keeping 30 entries.
    void note(std::string text);
    friend bool operator==(const State&, const State&) = default;
};

inline constexpr std::size_t LOG_KEEP = 30;

[[nodiscard]] Path engine_dir(const Path& data_dir);
[[nodiscard]] Path state_file(const Path& data_dir);
// The record; a missing, unreadable or damaged file is the empty State. Never fails.
[[nodiscard]] State load(const Path& data_dir) noexcept;
// The record read from text; none when it is not a valid state object.
[[nodiscard]] std::optional<State> parse_state(std::string_view text);
// The file's text: all ten keys in their order (then "lastMessage" when there is one),
// two-space indent, no final newline.
[[nodiscard]] std::string state_text(const State& state);
// Writes the record whole (temporary file, flush, rename). Throws
// std::filesystem::filesystem_error; the old file is then unchanged.
void save(const Path& data_dir, const State& state);

namespace detail {
// A lock file in the engine folder (made with the folder when missing). With `wait` false,
// none when another holder has it.
[[nodiscard]] std::optional<platform::FileLock> lock_engine(const Path& data_dir, std::string_view name, bool wait);
// Loads the State afresh under the state lock, applies `change`, and saves when the State
// differs (a damaged file is first kept as state.json.bad). A failed save is logged only.
void change_state(const Path& data_dir, const std::function<void(State&)>& change);
}  // namespace detail

// The one way to change the record: load, change, save when changed. Answers what the change
// answers. Changes of one data folder take turns, across processes too.
template <class Change>
auto update_state(const Path& data_dir, Change&& change) -> std::invoke_result_t<Change&, State&> {
    using Result = std::invoke_result_t<Change&, State&>;
    if constexpr (std::is_void_v<Result>) {
        detail::change_state(data_dir, [&](State& s) { change(s); });
    } else {
        std::optional<Result> result;
        detail::change_state(data_dir, [&](State& s) { result.emplace(change(s)); });
        return std::move(*result);
    }
}

// ---- Version rules and flavours ----

// 1 to 32 characters, digits and dots, starting with a digit.
[[nodiscard]] bool valid_version(std::string_view text) noexcept;
// "v2025.01.15" → 2025, 1, 15; a piece without leading digits (or too large) is 0.
[[nodiscard]] std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether version a is strictly newer than version b, number by number.
[[nodiscard]] bool newer(std::string_view a, std::string_view b);

// The release asset to download and the program inside a version folder.
struct Flavor {
    std::string asset;
    std::string exe;
    bool zipped = false;
    friend bool operator==(const Flavor&, const Flavor&) = default;
};

// The flavour of a tool runner's kind: "desktop" (the Linux build here) and "android".
[[nodiscard]] std::optional<Flavor> flavor(std::string_view runner_kind);
// The folder of a version the state file names; none unless it is a version text, so that a
// damaged file ("../x") never leads outside the engine folder.
[[nodiscard]] std::optional<Path> version_dir(const Path& data_dir, const std::optional<std::string>& version);
[[nodiscard]] Path exe_as(const Path& folder, const Flavor& flavor);
// The engine program in a folder: "yt-dlp_linux", else "yt-dlp", whichever is a regular file;
// "yt-dlp_linux" when neither is.
[[nodiscard]] Path exe_in(const Path& folder);
// The managed engine in use: (version, program path) when the active version's program is a
// regular file. Never fails.
[[nodiscard]] std::optional<std::pair<std::string, Path>> active_engine_as(const Path& data_dir,
                                                                         const Flavor& flavor) noexcept;

// ---- Changes to the record, one per purpose ----

// Makes an installed version active; the old active one becomes previous.
void switch_to(State& state, std::string_view version);
// Puts a version on the bad list once.
void mark_bad(State& state, std::string_view version);

// What one run of the engine came to: none when it succeeded, else its failure's code. The
// probe's outcome numbers 13, 14 and 15 are errors::ErrorCode::Tool, errors::ErrorCode::Unknown
// and success (none); no other form is used.
using Outcome = std::optional<errors::ErrorCode>;
inline constexpr std::uint64_t HEALTH_EVERY_MS = 3'600'000;
// Counts an outcome; answers whether a health check is due. "tool" adds a fault, "unknown" adds
// one and counts from the third fault; either is due only when no health check was asked for
// within HEALTH_EVERY_MS (and then remembers now); success clears the faults; other codes change
// nothing.
bool count_outcome(State& state, Outcome outcome, std::int64_t now_ms);
// `count_outcome` through `update_state` with the current time.
bool note_result(const Path& data_dir, Outcome outcome);
// The health check found the engine working: the faults are cleared.
void health_passed(State& state);
// Neither the active nor the comparison engine read the test video: the faults are cleared and
// the doubt noted.
void health_inconclusive(State& state, std::string_view version, std::string_view why);

}  // namespace updater
