// What the parts of the categorize module share: white-space squeezing, and the id check of model
// answers.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ai/categorize.hpp"
#include "core/base/json.hpp"

namespace categorize::detail {

// Every run of white space one space, none at either end.
[[nodiscard]] std::string squeeze(std::string_view text);
// An id the model gave: a JSON integer that fits a signed 64-bit value; none otherwise
// (a floating-point number included).
[[nodiscard]] std::optional<std::int64_t> id_of(const json::Value& value);

}  // namespace categorize::detail
