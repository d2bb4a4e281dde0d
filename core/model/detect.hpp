// The kind of media a file extension names: the one part of link detection that the media
// and library layers need.
#pragma once

#include <string_view>

namespace detect {

// "video", "audio", "image", "subtitle" or "other" for a file extension without its dot (any
// ASCII case; the empty text is "other").
[[nodiscard]] std::string_view media_kind_of_ext(std::string_view ext) noexcept;

}  // namespace detect
