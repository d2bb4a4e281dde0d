#include "core/base/base64.hpp"

#include <openssl/evp.h>

namespace base64 {

std::string encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // The encoder counts in int: a large input goes in pieces of whole 3-byte groups, which
    // encode exactly as the whole would.
    constexpr std::size_t PIECE = 3 * (std::size_t{1} << 24);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
        auto piece = bytes.substr(at, PIECE);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(piece.data()),
                                                            static_cast<int>(piece.size())));
    }
    out.resize(written);
    return out;
}

}  // namespace base64
