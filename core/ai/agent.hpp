// The AI tool interface: the one table of the tools that AI assistants may call, the entry that
// runs one tool call (settings gates, the call log, the "agent_call" events, coded errors), the
// input and output path rules every file tool shares, and the tools' arms on `queue::Core`.
// The control API, the MCP server and the command-line program all call tools through `call`.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/agent.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"

namespace library {
struct Asset;
struct Category;
}
namespace queue {
class Core;
}

namespace agent {

// ---- The tool table ----

// One tool as AI clients see it; every field is fixed at build time.
struct Tool {
    std::string_view name;         // canonical: lower case with underscores, the key of every lookup
    std::string_view title;        // a catalogue key, translated where it is shown
    std::string_view description;  // English, given to AI clients unchanged
    json::Value (*schema)();       // builds the input schema anew on each call
    bool read_only = false;        // reported to clients; nothing in the call path checks it
};

// The fourteen tools in their fixed order, the order of every tool list.
extern const std::array<Tool, 14> TOOLS;

// The entry a name finds: "download", "klipso.download", "klipso_download" and repetitions of
// those prefixes, with "." read as "_"; none otherwise (case and blanks count).
[[nodiscard]] const Tool* tool(std::string_view name) noexcept;
// "klipso." and the canonical name with its first "_" read as "." (klipso.library.set_category).
[[nodiscard]] std::string display_name(std::string_view name);
// Whether the user switched the tool off: an entry of `toolsOff` that finds this tool.
[[nodiscard]] bool tool_off(const config::Settings& settings, std::string_view name);

// ---- Lenient argument getters: a value of the wrong JSON type counts as absent ----

// A string member with at least one non-blank character, unchanged (not trimmed).
[[nodiscard]] std::optional<std::string> s(const json::Value& args, std::string_view key);
// True only for JSON true.
[[nodiscard]] bool flag(const json::Value& args, std::string_view key) noexcept;
// The string items of an array member in order, other items skipped, empty strings kept.
[[nodiscard]] std::optional<std::vector<std::string>> strs(const json::Value& args, std::string_view key);

// ---- Shared schema pieces ----

// {"path", "asset_id"}: the input of the tools that act on one item or file.
[[nodiscard]] json::Value target_props();
// {"output", "overwrite"} for a tool that writes a file; `noun` names the file.
[[nodiscard]] json::Value output_props(std::string_view noun);
// {"ffmpeg_args"}: extra ffmpeg arguments of the advanced mode.
[[nodiscard]] json::Value adv_ffmpeg();
// The keys of `extra` copied into `base` (a key it holds keeps its place); `base` unchanged
// when either is not an object.
[[nodiscard]] json::Value merge(json::Value base, json::Value extra);
// {"type": "object", "properties": ..., ["required": ...]}
[[nodiscard]] json::Value schema_frame(json::Value properties, std::vector<std::string_view> required = {});
// The tools' input schemas; `library_categories` and `preset_list` share the empty one.
[[nodiscard]] json::Value download_schema();
[[nodiscard]] json::Value convert_schema();
[[nodiscard]] json::Value subtitle_schema();
[[nodiscard]] json::Value trim_schema();
[[nodiscard]] json::Value concat_schema();
[[nodiscard]] json::Value library_query_schema();
[[nodiscard]] json::Value search_cues_schema();
[[nodiscard]] json::Value get_cues_schema();
[[nodiscard]] json::Value empty_schema();
[[nodiscard]] json::Value set_category_schema();
[[nodiscard]] json::Value add_tag_schema();
[[nodiscard]] json::Value preset_run_schema();
[[nodiscard]] json::Value share_video_schema();

// ---- The call entry and the error convention ----

// Runs one tool call: re-reads the settings, finds the tool, records the call in the library's
// call log and announces it ("agent_call" events), applies the gates (AI access, switched-off
// tools, advanced mode) and runs the tool's arm. Answers the tool's result; throws the tool's
// error unchanged (its text "CODE: message" or a plain message), an unknown tool's
// "没有这个工具：{name}" (nothing recorded), or a call-log write failure. `stop` abandons the
// waits of the arm; a download's job goes on in the queue.
[[nodiscard]] json::Value call(const queue::Core& core, std::string_view who, std::string_view name,
                               const json::Value& args, std::stop_token stop = {});
// The arm of a canonical tool name, after the gates. Called only by `call`.
[[nodiscard]] json::Value dispatch(std::string_view who, std::string_view name, const queue::Core& core,
                                   const json::Value& args, bool adv, std::stop_token stop = {});

// The code of an error text "CODE: message" (upper-case letters and "_" before the first ": ")
// and its message; "FAILED" and the whole text otherwise.
[[nodiscard]] std::pair<std::string, std::string> split_error(std::string_view text);
// {"error": code, "message": ...} of the error's outermost text, then the keys of the failure
// found in its chain (all but "message"), in the failure's order.
[[nodiscard]] json::Value error_json(std::exception_ptr error);
// The arguments as the call log and the events keep them: credentials in the raw argument lists
// (password options, Authorization, Cookie and Proxy-Authorization headers) masked.
[[nodiscard]] json::Value recorded_args(const json::Value& args);

// ---- Input and output paths ----

// "~/x" names x in the home folder; every other text (a bare "~" included) is used as written.
[[nodiscard]] std::filesystem::path expand(std::string_view text);
// The item and file a tool works on, from "asset_id" (a JSON integer; wins) or "path". A file
// the library does not know yet is imported first. Throws "FILE_NOT_FOUND: …" for a path that
// cannot be read, plain messages otherwise.
[[nodiscard]] std::pair<std::int64_t, std::filesystem::path> target(const queue::Core& core, const json::Value& args,
                                                                    std::stop_token stop = {});
// Checks an exact "output" before any work: absolute, a file name with the result's extension
// (added when missing), not the input itself, not inside the data folder `data`, and nothing
// there unless advanced mode and `overwrite` both allow it. Answers the full path or throws
// "BAD_OUTPUT: …" / "OUTPUT_EXISTS: …".
[[nodiscard]] std::filesystem::path resolve_output(const std::filesystem::path& input, std::string_view output,
                                                   std::string_view ext, bool adv, bool overwrite,
                                                   const std::filesystem::path& data);
// The "output_dir" folder, home-expanded and created with its parents; none without one.
// Throws "BAD_OUTPUT: …" before creating anything for a name with a line break or a folder
// inside the data folder `data`, "OUTPUT_NOT_WRITABLE: …" when it cannot be created.
[[nodiscard]] std::optional<std::filesystem::path> check_dir(const std::optional<std::string>& output_dir,
                                                             const std::filesystem::path& data);
// The work that makes a result file: handed a folder (or none: next to its input), answers the
// produced file.
using Make = std::function<std::filesystem::path(const std::optional<std::filesystem::path>& folder)>;
// Runs `make` into its automatic place, or, with an exact output, into a new scratch folder
// beside it and then `place`s the result there; the scratch folder goes whatever ends the call.
// Answers the final path.
[[nodiscard]] std::filesystem::path produce_at(const std::optional<std::filesystem::path>& output,
                                               const std::optional<std::filesystem::path>& output_dir, bool overwrite,
                                               const Make& make, std::stop_token stop = {});
// At start: removes what calls that a killed process left unfinished (rows still "run", or
// already marked interrupted) left beside their exact outputs, as `produce_at` does in the
// folder it writes to. Never fails.
void sweep_interrupted(const queue::Core& core) noexcept;
// Moves a finished file to `dest`, copying across file systems. Without `overwrite` nothing at
// `dest` (a link, even a dangling one, included) is ever replaced, not even one that appears
// meanwhile. A failed copy leaves nothing at `dest`. Throws "OUTPUT_EXISTS: …" or
// "OUTPUT_NOT_WRITABLE: …"; the source stays then.
void place(const std::filesystem::path& produced, const std::filesystem::path& dest, bool overwrite);

// ---- The download tool ----

// What the tool hands the queue as extra engine arguments, by the link's kind; none when no
// list applies. Throws "BAD_ARGS: …" for a list the link's engine cannot use.
enum class LinkKind : std::uint8_t { Page, Hls, File, Undetected };
[[nodiscard]] std::optional<std::vector<std::string>> raw_args_for(LinkKind kind,
                                                                   const std::optional<std::vector<std::string>>& ytdlp,
                                                                   const std::optional<std::vector<std::string>>& aria2);
// The recording limit in seconds from "max_minutes" (10 minutes by default, at most 180; the
// command line has neither). Throws "BAD_ARGS: …".
[[nodiscard]] std::optional<std::uint64_t> live_limit(std::string_view who, const json::Value& args);
// The time section from "start", "end" and "precise". Throws "BAD_ARGS: …".
[[nodiscard]] std::optional<model::Section> section_arg(const json::Value& args);
// The entries named by "items"; none when it names none.
[[nodiscard]] std::optional<std::vector<std::string>> item_list(const json::Value& args);
// The tool's answer for one job: the done form, or {"job_id", "title", "url", "ok": false, "error"}.
[[nodiscard]] json::Value job_result(const queue::Core& core, const model::Job& job);
// The download arm.
[[nodiscard]] json::Value download(const queue::Core& core, std::string_view who, const json::Value& args,
                                   std::stop_token stop = {});

// ---- The media tools: a new file by ffmpeg, filed as a child of its source ----

// Seconds from a JSON number, or from a text of ":"-separated decimal parts ("1:30", "90.5");
// no range check. Throws "时间格式不对：{time}" for a text that does not read, "时间格式不对" for
// any other JSON type.
[[nodiscard]] double parse_time(const json::Value& value);
// {"path", "asset_id"}: the converted file, made in a "convert" task the call waits for.
[[nodiscard]] json::Value convert(const queue::Core& core, const json::Value& args, bool adv, std::stop_token stop = {});
// {"path", "asset_id", "duration"}: the clip, cut inside the call.
[[nodiscard]] json::Value trim(const queue::Core& core, const json::Value& args, bool adv, std::stop_token stop = {});
// {"path", "asset_id", "duration", "inputs"}: the joined file, made in a "concat" task.
[[nodiscard]] json::Value concat(const queue::Core& core, const json::Value& args, std::stop_token stop = {});
// {"path", "source", "language", "cues"[, "burned_path", "burned_asset_id"]}, made in a
// "subtitle" task.
[[nodiscard]] json::Value subtitle(const queue::Core& core, const json::Value& args, bool adv,
                                   std::stop_token stop = {});

// ---- The library tools ----

// The record of one item in tool results; its category's name is looked up in `categories`.
[[nodiscard]] json::Value asset_json(const library::Asset& asset, std::span<const library::Category> categories);
[[nodiscard]] json::Value library_query(const queue::Core& core, const json::Value& args);
[[nodiscard]] json::Value search_cues(const queue::Core& core, const json::Value& args);
[[nodiscard]] json::Value get_cues(const queue::Core& core, const json::Value& args);
[[nodiscard]] json::Value library_categories(const queue::Core& core);
[[nodiscard]] json::Value library_set_category(const queue::Core& core, const json::Value& args,
                                               std::stop_token stop = {});
[[nodiscard]] json::Value library_add_tag(const queue::Core& core, const json::Value& args, std::stop_token stop = {});

// ---- The preset and share tools ----

[[nodiscard]] json::Value preset_list(const queue::Core& core);
// With "url" a queue job the call waits for; else the preset's later steps on an item.
[[nodiscard]] json::Value preset_run(const queue::Core& core, std::string_view who, const json::Value& args,
                                     std::stop_token stop = {});
[[nodiscard]] json::Value share_video(const queue::Core& core, const json::Value& args, std::stop_token stop = {});

}  // namespace agent
