// Digests and their text forms, one place for the whole system: SHA-256 (token hashes, cache
// keys, certificate fingerprints), HMAC-SHA256 (pairing confirmations) and Base64 in its
// standard and its unpadded URL-safe alphabet (identifiers and fingerprints phones read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace digest {

// The 32 raw bytes of the SHA-256 digest.
[[nodiscard]] std::string sha256(std::string_view data);
// The SHA-256 digest as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);
// The 32 raw bytes of HMAC-SHA256 of `data` under `key`.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

// Bytes as lower-case hex digits.
[[nodiscard]] std::string hex(std::string_view bytes);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string base64(std::string_view bytes);
// URL-safe Base64 ("-" and "_") without padding.
[[nodiscard]] std::string base64url(std::string_view bytes);
// Reads standard Base64, padded or not; none for any other character, a length no encoding
// has, or stray bits after the last byte.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);
// Reads unpadded URL-safe Base64 with the same strictness.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

// A SHA-256 over data handed in pieces (files read in chunks).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    [[nodiscard]] std::string hex();

private:
    void* ctx_;
};

}  // namespace digest
