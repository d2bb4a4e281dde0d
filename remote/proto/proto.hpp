// What the phone and the computer both compute: random identifiers in unpadded URL-safe
// Base64 and the certificate fingerprint that phones pin.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace klipso_remote::proto {

// `n` secure random bytes as unpadded URL-safe Base64 (16 bytes: 22 characters, 32: 43).
[[nodiscard]] std::string random_b64(std::size_t n);
// The SHA-256 of the certificate's DER bytes as unpadded URL-safe Base64: 43 characters.
[[nodiscard]] std::string fingerprint(std::string_view certificate_der);

}  // namespace klipso_remote::proto
