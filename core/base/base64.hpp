// Base64 text of bytes, the one encoder for data URLs and for images sent to AI clients.
#pragma once

#include <string>
#include <string_view>

namespace base64 {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
[[nodiscard]] std::string encode(std::string_view bytes);

}  // namespace base64
