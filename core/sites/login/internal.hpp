// Private to the login module: what its source files share.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/text.hpp"

namespace login {

using text::ascii_lower;
using text::contains;
using text::iequals;
using text::is_ascii_space;

}  // namespace login

namespace login::detail {

// The host of a "host:" key; none for any other key.
[[nodiscard]] std::optional<std::string_view> host_key(std::string_view key) noexcept;

}  // namespace login::detail
