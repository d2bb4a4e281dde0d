/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL and writes bytes as hex or Base64. Both Base64
 * alphabets share one encoder and one decoder; the public functions choose the alphabet or its
 * reverse table and deal with padding. A failed one-shot digest throws errors::Error, while text
 * that does not decode gives nullopt. The streaming class holds one OpenSSL context for its
 * lifetime: pieces go in through update, in order, and one call to hex ends it.
 */
#include "core/base/digest.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base/errors.hpp"

namespace digest {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads each 3-byte group as a 24-bit number cut into four 6-bit indexes: "Man" is 4D 61 6E, which
// gives 19, 22, 5, 46 and so "TWFu".
std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The cast to uint8_t comes first because a signed char above 0x7F would spread ones over
        // the higher bits.
        std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                          std::uint8_t(in[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    std::size_t left = in.size() - i;
    // One byte left makes two characters and two make three: "M" ends as "TQ==" and "Ma" as "TWE="
    // when padded.
    if (left > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (left == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(left == 1 ? 2 : 1, '=');
    }
    return out;
}

// The value of each character of an alphabet; 0xFF for every other byte.
using Values = std::array<std::uint8_t, 256>;

// Alphabet values stay below 64, so only the 0xFF filler has bit 0x80, which the decoder tests.
constexpr Values values_of(std::string_view alphabet) {
    Values values{};
    values.fill(0xFF);
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[std::uint8_t(alphabet[i])] = std::uint8_t(i);
    return values;
}

constexpr Values STANDARD_VALUES = values_of(STANDARD);
constexpr Values URL_SAFE_VALUES = values_of(URL_SAFE);

// Unpadded text, four characters to three bytes at a time, straight into the result.
std::optional<std::string> decode(std::string_view text, const Values& value) {
    // A single leftover character holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    const auto* in = bytes_of(text);
    const std::size_t quads = text.size() / 4, left = text.size() % 4;
    // Any character outside the alphabet sets the high bit here.
    std::uint32_t outside = 0;
    // Seven characters are one quad and three left over: 3 + 2 = 5 bytes.
    const std::size_t size = quads * 3 + (left > 0 ? left - 1 : 0);
    std::string out;
    // The size handed to the writer can be the larger capacity (libstdc++ 12): it is not used.
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
        // Bad characters do not stop the loop; they write meaningless bytes that are dropped after
        // the final check.
        for (std::size_t q = 0; q < quads; ++q, in += 4, o += 3) {
            const std::uint32_t a = value[in[0]], b = value[in[1]], c = value[in[2]], d = value[in[3]];
            outside |= a | b | c | d;
            const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8);
            o[2] = static_cast<char>(v);
        }
        if (left > 0) {
            // With two characters left, c is 0, so in[2] is not read past the end. "TQ" gives 19
            // and 16, whose low four bits are zero; "TR" gives 17 and is refused.
            const std::uint32_t a = value[in[0]], b = value[in[1]], c = left == 3 ? value[in[2]] : 0;
            outside |= a | b | c;
            // The bits left over of a well-formed text are zero.
            if ((left == 2 ? b & 0x0F : c & 0x03) != 0) outside |= 0x80;
            o[0] = static_cast<char>(a << 2 | b >> 4);
            if (left == 3) o[1] = static_cast<char>(b << 4 | c >> 2);
        }
        return size;
    });
    if (outside & 0x80) return std::nullopt;
    return out;
}

}  // namespace

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1)
        throw errors::Error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure, otherwise a pointer to the output.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out, &length))
        throw errors::Error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast, a negative char would index before the table.
        out += DIGITS[std::uint8_t(c) >> 4];
        out += DIGITS[std::uint8_t(c) & 15];
    }
    return out;
}

std::string base64(std::string_view bytes) { return encode(bytes, STANDARD, true); }
std::string base64url(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

// Padding is removed only from text whose length is a multiple of four. In "TQ=" the sign stays
// and is refused as a character outside the alphabet. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 == 0 && text.ends_with("==")) text.remove_suffix(2);
    else if (text.size() % 4 == 0 && text.ends_with('=')) text.remove_suffix(1);
    return decode(text, STANDARD_VALUES);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, URL_SAFE_VALUES); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw errors::Error("SHA-256 failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &length);
    // The qualifier is needed because the member hex hides the free function.
    return digest::hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

}  // namespace digest
