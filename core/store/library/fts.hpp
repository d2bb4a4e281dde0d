// How user text reaches a full-text match: always as one literal phrase, never as syntax.
#pragma once

#include <string>
#include <string_view>

namespace library::detail {

// One FTS5 phrase that matches the text literally: quotes doubled, quoted at both ends.
[[nodiscard]] std::string fts_phrase(std::string_view text);

// The user's search text without U+0000, which the full-text query parser reads as the end of
// its input ("unterminated string") and which no stored text is searched for.
[[nodiscard]] std::string without_nul(std::string_view text);

}  // namespace library::detail
