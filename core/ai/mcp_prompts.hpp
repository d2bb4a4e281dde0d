// What the MCP server offers besides tools: four ready-made prompts for studying one video,
// the send-to-AI bundles in the shares folder as readable resources, and the timed subtitle
// lines of a library item behind a resource template. All of it is English and is not
// translated; every refusal is a JSON-RPC error pair.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.hpp"
#include "core/model/config.hpp"

namespace mcp_prompts {

// A JSON-RPC error: {"code", "message"}.
struct Error {
    int code = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
using Answer = std::expected<json::Value, Error>;

inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int NOT_FOUND = -32002;
inline constexpr int INTERNAL = -32603;

// The largest file a share read answers.
inline constexpr std::uint64_t MAX_READ = 4 * 1024 * 1024;

// ---- Prompts ----

// {"prompts": [...]}: the four prompts, or none while AI access or share_video is off.
[[nodiscard]] json::Value prompts_list(const config::Settings& settings);
// {"description", "messages"} of the prompt the params name, its target filled in from
// "asset_id" or "url"; every refusal is -32602.
[[nodiscard]] Answer prompt_get(const config::Settings& settings, const json::Value& params);

// ---- Resources ----

// "klipso://share/<folder, percent-encoded>/<file>".
[[nodiscard]] std::string share_uri(std::string_view folder, std::string_view file);
// {"resources": [...]}: context.md and transcript.srt of the 20 newest bundles.
[[nodiscard]] json::Value resources_list(const config::Settings& settings, const std::optional<config::Paths>& paths);
// {"resourceTemplates": [...]}: the cue template while get_cues may be used.
[[nodiscard]] json::Value templates_list(const config::Settings& settings);
// The read of a share URI; none for a URI that is no share URI. Only the two files of a
// bundle folder directly inside the shares folder are read, never through a link.
[[nodiscard]] std::optional<Answer> read_share(const config::Settings& settings, const std::optional<config::Paths>& paths,
                                               std::string_view uri);
// The item id of a cue URI "klipso://asset/<id>/cues", or its -32002; none for a URI that is
// no cue URI.
[[nodiscard]] std::optional<std::expected<std::int64_t, Error>> cues_call(std::string_view uri);
// -32002 "Resource not found: <uri>".
[[nodiscard]] Error not_found(std::string_view uri);

}  // namespace mcp_prompts
