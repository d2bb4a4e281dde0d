// The engine updater's record of the managed yt-dlp engines under the data folder, the
// version rules that checks and installations share, and the release flavour of each host.
// (The daily check, installation and rollback build on these.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

// The persisted record, engines/yt-dlp/state.json.
struct State {
    std::optional<std::string> active;
    std::optional<std::string> previous;
    std::optional<std::int64_t> last_check;
    std::optional<std::string> latest;
    std::optional<std::string> last_result;
    std::optional<std::string> last_error;
    std::uint32_t faults = 0;
    std::vector<std::string> bad;
    std::optional<std::int64_t> last_health;
    std::vector<std::pair<std::int64_t, std::string>> log;  // newest 30 notes, oldest first
    friend bool operator==(const State&, const State&) = default;
};

// The release asset to download and the program inside a version folder.
struct Flavor {
    std::string asset;
    std::string exe;
    bool zipped = false;
    friend bool operator==(const Flavor&, const Flavor&) = default;
};

[[nodiscard]] std::filesystem::path engine_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path state_file(const std::filesystem::path& data_dir);
// The record; a missing, unreadable or damaged file is the empty State. Never fails.
[[nodiscard]] State load(const std::filesystem::path& data_dir) noexcept;
// The record read from text; none when it is not a valid state object.
[[nodiscard]] std::optional<State> parse_state(std::string_view text);

// 1 to 32 characters, digits and dots, starting with a digit.
[[nodiscard]] bool valid_version(std::string_view text) noexcept;
// "v2025.01.15" → 2025, 1, 15; a piece without leading digits (or too large) is 0.
[[nodiscard]] std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether version a is strictly newer than version b, number by number.
[[nodiscard]] bool newer(std::string_view a, std::string_view b);
// The flavour of a tool runner's kind: "desktop" (the Linux build here) and "android".
[[nodiscard]] std::optional<Flavor> flavor(std::string_view runner_kind);
// The managed engine in use: (version, program path) when the active version's program is a
// regular file. Never fails.
[[nodiscard]] std::optional<std::pair<std::string, std::filesystem::path>> active_engine_as(
    const std::filesystem::path& data_dir, const Flavor& flavor) noexcept;

}  // namespace updater
