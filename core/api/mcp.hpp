// Klipso's MCP side as the rest of the system sees it: the back end through which the MCP
// server and the command line run one AI tool call (the running desktop application, an
// in-process core, or whichever of the two answers); Klipso's entry in an AI client's
// configuration file; and which assistants are connected, from the presence records the
// running servers keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace mcp {

class Backend {
public:
    virtual ~Backend() = default;
    // Runs the tool for the caller named `client` and answers its JSON result; throws the
    // tool's error (its text a code in capitals, ": " and the message) or the transport's.
    virtual json::Value call(std::string_view client, std::string_view tool, const json::Value& args) = 0;
};

// ---- AI client configuration ----

struct ConfigPlan {
    std::filesystem::path path;
    bool exists = false;
    std::string snippet;                  // {"mcpServers": {"klipso": entry}}, indented
    json::Value previous = nullptr;       // the file's current "klipso" entry, or null
    bool unchanged = false;               // previous equals the entry (member order aside)
    std::vector<std::string> others;      // the other servers' names, in the file's order
};

struct ConfigWritten {
    std::filesystem::path path;
    std::optional<std::filesystem::path> backup;
    bool unchanged = false;
};

[[nodiscard]] json::Value to_json(const ConfigPlan& plan);
[[nodiscard]] json::Value to_json(const ConfigWritten& written);

// The configuration file of a supported client ("claude", "cursor"), or none.
[[nodiscard]] std::optional<std::filesystem::path> client_config_path(std::string_view client,
                                                                      const std::filesystem::path& home);
// {"command": program, "args": ["mcp", "--stdio"]}.
[[nodiscard]] json::Value server_entry(const std::filesystem::path& program);
// The document object of a configuration text (blank text: an empty object). Throws
// errors::Error with the translated reason.
[[nodiscard]] json::Value parse_config(std::string_view text);
// The whole new text with "klipso" set under "mcpServers", every other member kept in order.
[[nodiscard]] std::string merge_config(std::string_view text, const json::Value& entry);
[[nodiscard]] ConfigPlan plan_config(const std::filesystem::path& file, const json::Value& entry);
// Writes the entry into the file: a backup copy first, then the file replaced in one step,
// keeping its permission bits. Every failure leaves the file as it was.
ConfigWritten write_config(const std::filesystem::path& file, const json::Value& entry);

// ---- Connected assistants ----

// A client counts as connected this long after the last sign of life its server recorded.
inline constexpr std::int64_t CONNECTED_MS = 65'000;
// A record whose last activity is older than this is deleted.
inline constexpr std::int64_t STALE_MS = 2'592'000'000;

struct ClientStatus {
    std::string name;
    std::string version;
    std::int64_t last_seen = 0;
    std::optional<std::int64_t> last_call;
    std::optional<std::string> last_tool;
    std::int64_t calls = 0;
    bool connected = false;
};

[[nodiscard]] json::Value to_json(const ClientStatus& status);

// The assistants whose servers left records in data_dir/mcp_clients, connected first, one
// entry per name; long-stale records are deleted. Never fails: what cannot be read is skipped
// and left on disk.
[[nodiscard]] std::vector<ClientStatus> client_status(const std::filesystem::path& data_dir, std::int64_t now_ms) noexcept;

}  // namespace mcp
