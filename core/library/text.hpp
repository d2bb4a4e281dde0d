// Small text and time helpers of the library's own: trimming what users type, counting
// characters, and quoting user text for LIKE patterns and full-text phrases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace library::detail {

// TODO(util): use util::now_ms, util::clock and util::when once they are on main.
[[nodiscard]] std::int64_t now_ms() noexcept;
[[nodiscard]] std::string clock(double seconds);
[[nodiscard]] std::string when(std::int64_t ms);

// The text without white space (Unicode White_Space) at either end.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
// The number of Unicode scalar values of UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;
// One FTS5 phrase that matches the text literally: quotes doubled, quoted at both ends.
[[nodiscard]] std::string fts_phrase(std::string_view text);

}  // namespace library::detail
