// The command-line program `klipso`: its dispatcher and commands, the small argument and
// output helpers they share, the back ends that run AI tool calls in the desktop application
// or in-process, and the signal watchers that save a live recording on the first Ctrl-C.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/tools/tools.hpp"

namespace http {
class Client;
}

namespace klipso {

class CoreSlot;

using Args = std::span<const std::string>;
// Wrong usage: the entry prints its text alone and exits with 2.
using Usage = errors::Usage;

inline constexpr std::string_view VERSION = "0.5.0";
// What AI tool calls of the command line are logged as.
inline constexpr std::string_view CALLER = "命令行";

// ---- Arguments ----

// Whether an argument equals the option exactly.
[[nodiscard]] bool has(Args args, std::string_view option) noexcept;
// The argument after the option's first occurrence; none when that occurrence is the last.
[[nodiscard]] std::optional<std::string> arg_val(Args args, std::string_view option);
// The link, always the second argument; throws Usage with the translation of the catalogue key
// `usage` (and a word on the link when the argument is there but is not one). The key is looked
// up only then: reading a language's catalogue is a measurable part of a command's start.
[[nodiscard]] std::string url_arg(Args args, std::string_view usage);
// Every "--header 'Name: value'", trimmed, the later of two equal names winning. Throws Usage.
[[nodiscard]] std::map<std::string, std::string> headers(Args args);

// ---- Output ----

// The lines of a failure for a person: what failed, the tool's own words when they differ,
// and what to do next; each ends with a newline.
[[nodiscard]] std::string fail_text(const errors::Failure& failure);
// Writes `fail_text` to standard error.
void print_fail(const errors::Failure& failure);
// One compact line of JSON on standard output.
void print_json(const json::Value& value);
// A line of results on standard output, a line for people on standard error.
void out_line(std::string_view text);
void err_line(std::string_view text);
// {"ok","url","ms", then the body's keys}; a body key of the same name takes the head's place.
[[nodiscard]] json::Value with_head(bool ok, std::string_view url, std::uint64_t ms, const json::Value& body);
// with_head(false, ...) of {"code", "fail"}.
[[nodiscard]] json::Value fail_json(std::string_view url, std::uint64_t ms, const errors::Failure& failure);
// "1.2 MB" (one decimal in the current language's style), or "大小未知".
[[nodiscard]] std::string mb(std::optional<std::uint64_t> bytes);
// The clock text of the seconds, or "?".
[[nodiscard]] std::string secs(std::optional<double> seconds);
// The translated word for a switch of the settings that is on or off.
[[nodiscard]] std::string switch_text(bool on);
// The JavaScript runtime's line from its JSON record (kind, path, source), or the line saying
// that none was found when it is not an object.
[[nodiscard]] std::string js_line(const json::Value* runtime);
// The error's text with every cause after ": "; a file error in the catalogue's words.
[[nodiscard]] std::string chain_text(std::exception_ptr error);
// A file error in the catalogue's words: the path it names and why it failed.
[[nodiscard]] std::string io_text(const std::system_error& error);

// ---- Data paths and in-process work ----

// KLIPSO_HOME's folder when it is set and not empty, else the user's folders. Throws when the
// user's folders cannot be found.
[[nodiscard]] config::Paths paths();
// This program's own executable. Throws when /proc cannot tell it.
[[nodiscard]] std::filesystem::path self_exe();
// The folder of the tools shipped beside this program; none when the program's path is unknown.
[[nodiscard]] std::optional<std::filesystem::path> sidecar_dir();
// The HTTP client of the settings' proxy choice.
[[nodiscard]] std::shared_ptr<const http::Client> build_client(const config::Settings& settings);
// What in-process work needs without a core: settings, tool box, HTTP client.
[[nodiscard]] std::tuple<config::Settings, tools::Toolbox, std::shared_ptr<const http::Client>> local_tools(
    const config::Paths& paths);
// ---- Signals and unfinished recordings ----

// What a download leaves for the signal watchers.
struct Saver {
    bool recording = false;  // --record-live: a first Ctrl-C stops and saves
    config::Paths paths;
    std::vector<std::uint64_t> known_ids;  // the desktop application's jobs before this command
    std::string link;                      // canonical
    std::string typed;                     // as the user wrote it
    std::shared_ptr<CoreSlot> local_core;

    // True when at least one recording of this command accepted a stop request.
    [[nodiscard]] bool stop_recording() const;
    // The raw folders of the in-process core's unfinished recordings that exist on disk.
    [[nodiscard]] std::vector<std::filesystem::path> leftovers() const;
    // Lists the folders in recordings-left.json and tells the user where each one is.
    void left_behind(const std::vector<std::filesystem::path>& folders) const;
    // Removes the files that the in-process core's downloads were still writing and tells
    // the user each one.
    void drop_unfinished() const;
};

// Sets the process's saver once; later ones are dropped.
void set_saver(std::shared_ptr<const Saver> saver);
[[nodiscard]] std::shared_ptr<const Saver> saver();
// Set when a first Ctrl-C got a recording to stop and save.
extern std::atomic<bool> CTRL_C_SAVED;

// Which of the desktop application's jobs a first Ctrl-C stops: new since the command began,
// this command's link or its first log line, downloading, recording without a limit reached.
[[nodiscard]] std::vector<std::uint64_t> remote_targets(const json::Value& jobs, const Saver& saver);

// Ignores SIGPIPE: a reader that went away ends a write with an error, not the program.
void ignore_broken_pipes() noexcept;
// Blocks SIGTERM, SIGINT and SIGHUP in this thread (and so in every thread started after it)
// and ignores SIGPIPE; call first in main.
void block_signals() noexcept;
// Starts the one watcher thread that takes the blocked signals.
void on_signals();
// Kills the tools, flushes standard output and ends the process with the status.
[[noreturn]] void finish(int status) noexcept;

// ---- Commands ----

[[nodiscard]] std::string usage_text();
// Whether the command line asks only for the usage (none, "help", "-h", "--help").
[[nodiscard]] bool asks_usage(const Args& args) noexcept;
// Runs one command line; answers its exit status or throws (Usage: status 2).
[[nodiscard]] int run(Args args);
[[nodiscard]] int probe(Args args);
[[nodiscard]] int download(Args args);
[[nodiscard]] int status(Args args);
// The argument object of the "download" tool from the command line; throws Usage.
[[nodiscard]] json::Value download_args(Args args, const std::string& link);
// Lists library items ("library_query"); the count goes to standard error.
[[nodiscard]] int query(Args args);
// "cues search <words>" ("search_cues") and "cues get <number> [--lang L]" ("get_cues").
[[nodiscard]] int cues(Args args);
// The tool and its arguments for a cues command line; throws Usage.
[[nodiscard]] std::pair<std::string, json::Value> cues_request(Args args);
// What a command prints for a tool's result: lines for standard output, and the summary or
// notice for standard error. Missing or ill-typed keys print as empty texts, 0 s or null.
struct Printed {
    std::string out;
    std::string err;
};
[[nodiscard]] Printed query_text(const json::Value& result);
[[nodiscard]] Printed cues_search_text(const json::Value& result);
[[nodiscard]] Printed cues_get_text(const json::Value& result);

}  // namespace klipso
