// How user text reaches a full-text match: always as one literal phrase, never as syntax.
#pragma once

#include <string>
#include <string_view>

namespace library::detail {

// One FTS5 phrase that matches the text literally: quotes doubled, quoted at both ends.
[[nodiscard]] std::string fts_phrase(std::string_view text);

}  // namespace library::detail
