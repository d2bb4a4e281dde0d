// Klipso's MCP side: the back end through which the MCP server and the command line run one
// AI tool call (the running desktop application, an in-process core, or whichever of the two
// answers); the tool list and tool results as MCP content; the session with one client and
// the presence record it keeps for the desktop application; Klipso's entry in an AI client's
// configuration file; and which assistants are connected, from those records.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/config.hpp"

namespace mcp {

// Shared by every request of a server at once, so implementations must be thread-safe.
class Backend {
public:
    virtual ~Backend() = default;
    // Runs the tool for the caller named `client` and answers its JSON result; throws the
    // tool's error (its text a code in capitals, ": " and the message) or the transport's.
    virtual json::Value call(std::string_view client, std::string_view tool, const json::Value& args) = 0;
    // The settings as they are on disk now; when settings.json cannot be read, those last read
    // (a process that only reads the file never moves or replaces it). Throws errors::Error
    // naming the file when none were ever read.
    [[nodiscard]] virtual config::Settings settings() = 0;
    // The data paths; none when there is no data folder.
    [[nodiscard]] virtual std::optional<config::Paths> paths() = 0;
};

// ---- Tool listing and tool results ----

// The names of the tools a client may see, in table order: none while AI access is off,
// else every tool the user did not switch off.
[[nodiscard]] std::vector<std::string> visible_tools(const config::Settings& settings);
// {"tools": [...]}: each visible tool with its title in the current interface language, its
// description, input schema and annotations.
[[nodiscard]] json::Value tools_list(const config::Settings& settings);
// The MCP result of a tool's JSON answer: {"content", "structuredContent", "isError": false}.
// share_video (exactly that name) also gets its Markdown and up to 20 key frames as images.
[[nodiscard]] json::Value to_content(std::string_view tool, const json::Value& result);
// The MCP result of a failed call: its error JSON as text and structured content, "isError" true.
[[nodiscard]] json::Value error_content(std::exception_ptr error);

// ---- The session with one client and its presence record ----

// The display name of a client that reported no name.
inline constexpr std::string_view DEFAULT_CLIENT = "AI 助手";

// What mcp_clients/<pid>.json holds for one MCP server process.
struct ClientRecord {
    std::uint32_t pid = 0;
    std::string name;
    std::string raw_name;
    std::string version;
    std::string protocol;
    std::int64_t started = 0;
    std::int64_t seen = 0;
    std::optional<std::int64_t> last_call;
    std::optional<std::string> last_tool;
    std::uint64_t calls = 0;
    bool ended = false;
};

// The record's JSON, keys in the file's order.
[[nodiscard]] json::Value to_json(const ClientRecord& record);
// Reads a record leniently: a missing member takes its empty value. Throws json::DataError for
// a member of the wrong type.
[[nodiscard]] ClientRecord read_client_record(const json::Value& value);
// Writes <dir>/<pid>.json whole (compact, no final newline), creating the folder; a reader
// sees the old or the new record, never a part. The temporary file's name never ends in
// ".json". Throws the I/O error; the file is then unchanged.
void write_record(const std::filesystem::path& dir, const ClientRecord& record);
// "Claude Code", "Claude Desktop", "Cursor" or "Pi Agent" for the names those clients report;
// any other name unchanged.
[[nodiscard]] std::string pretty_client(std::string_view raw);

// What a server knows about its one client. Its three parts have locks of their own, never
// held together.
class Session {
public:
    // The records folder is mcp_clients in `data_dir`.
    explicit Session(const std::filesystem::path& data_dir);

    // A client's "initialize": its display name becomes the caller label and a new record
    // (calls 0, this process's pid) is written. A repeated start begins a fresh record.
    void start(std::string_view raw_name, std::string_view version, std::string_view protocol);

    struct Change {
        bool seen = false;                   // seen = now
        std::optional<std::string> tool;     // a tools/call of this name: lastCall, lastTool, calls + 1
        bool end = false;                    // ended = true
    };
    // Applies the change and writes the record; nothing before a start. Write failures are
    // dropped: the next touch tries again.
    void touch(const Change& change);
    // Shorthands for the four uses.
    void heartbeat() { touch({.seen = true}); }
    void called(std::string_view tool) { touch({.seen = true, .tool = std::string(tool)}); }
    void ended() { touch({.seen = true, .end = true}); }

    // The caller label of tool calls.
    [[nodiscard]] std::string client_name() const;
    // The record as it stands; none before a start.
    [[nodiscard]] std::optional<ClientRecord> record() const;
    [[nodiscard]] const std::filesystem::path& records_dir() const noexcept { return records_dir_; }

    // Remembers the names a tools/list answer showed.
    void listed(std::vector<std::string> names);
    // Whether the visible tools differ from those last listed (and remembers the new ones);
    // false, storing nothing, before any tools/list.
    [[nodiscard]] bool tools_changed(const config::Settings& settings);

private:
    std::filesystem::path records_dir_;
    mutable std::mutex name_lock_;
    std::string client_name_{DEFAULT_CLIENT};
    mutable std::mutex record_lock_;
    std::optional<ClientRecord> record_;
    std::mutex listed_lock_;
    std::optional<std::vector<std::string>> listed_;
};

// ---- Serving one client ----

// Answers one JSON-RPC message: the answer object, or none for a notification, a message
// without an id or one that is not an object. Tool failures are answered as results with
// "isError"; settings are read from the back end anew for each message.
[[nodiscard]] std::optional<json::Value> handle(const json::Value& message, Backend& backend, Session& session);

// What a line of input may hold before it is answered as a line that is not JSON.
inline constexpr std::size_t MAX_LINE = 16 * 1024 * 1024;

struct ServeOptions {
    std::chrono::milliseconds poll{2000};       // how often settings.json is looked at
    std::chrono::milliseconds heartbeat{20000};  // how often the presence record is refreshed
};

// Serves JSON-RPC, one value a line, from `input` to `output` (file descriptors) until the
// input ends; then marks the record ended and returns once every answer in flight is written.
// Each message but "initialize" is handled on a thread of its own, so answers leave in the
// order they are ready. Throws at once when the input cannot be read or is not UTF-8, leaving
// the calls still running behind.
void serve(int input, int output, std::shared_ptr<Backend> backend, const std::filesystem::path& data_dir,
           ServeOptions options = {});
// `serve` on standard input and output with the back end's data folder; the arguments
// ("--stdio" and the back-end choice) are not examined here.
void serve_stdio(std::span<const std::string> args, std::shared_ptr<Backend> backend);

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
