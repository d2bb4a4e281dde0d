// Link and file detection: what kind of media a file extension names.
#pragma once

#include <string_view>

namespace detect {

// "video", "audio", "image", "subtitle" or "other" for an extension without its dot (any
// ASCII case; the empty text is "other").
[[nodiscard]] std::string_view media_kind_of_ext(std::string_view ext) noexcept;

}  // namespace detect
