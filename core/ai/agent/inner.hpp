// What the tools' arms share inside the agent module: coded errors, schema properties, the
// readers of numbers and times, result paths written as text, and waiting on a background task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/tools/tasks.hpp"

namespace queue {
class Core;
}

namespace agent::detail {

// Throws the tool error "CODE: message".
[[noreturn]] void coded(std::string_view code, std::string message);

// The uncoded "需要 {name}" of a missing argument.
[[noreturn]] void missing(std::string_view name);

// {"type": type, "description": description}
[[nodiscard]] json::Value prop(std::string_view type, std::string_view description);
// {"type": "array", "items": {"type": "string"}}
[[nodiscard]] json::Value string_array();

// A decimal number written as text ("30", " 2.5 ", "+1", "-0"); none for anything else.
[[nodiscard]] std::optional<double> decimal(std::string_view text);

// A JSON integer that fits a signed 64-bit value; none for anything else (a fraction, 12.0,
// a larger number, a string).
[[nodiscard]] std::optional<std::int64_t> int64_of(const json::Value* value) noexcept;

// A result file's path for the answer. A path that is not UTF-8 cannot be written into JSON
// without changing it, so the call fails with an orderly error naming it instead.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// `path_text` of a file this call has just made; a made file whose path fails it is removed first.
[[nodiscard]] std::string result_text(const std::filesystem::path& made);

// Extra ffmpeg arguments pass the raw-arguments check before any work starts; a refusal is
// the coded tool error "UNSAFE_ARG: …".
void check_ffmpeg_args(const std::vector<std::string>& extra);

// Runs a background task and waits for it. A cancelled task ends with the error "CANCELLED";
// a failed body with its error. Abandoning the call (`stop`) cancels the task.
[[nodiscard]] json::Value wait_task(const queue::Core& core, std::string kind, std::string title,
                                    std::optional<std::int64_t> item, tasks::Tasks::Body body, std::stop_token stop);

}  // namespace agent::detail
