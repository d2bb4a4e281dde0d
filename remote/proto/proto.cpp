#include "remote/proto/proto.hpp"

#include <cstdint>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/util.hpp"

namespace klipso_remote::proto {

std::string random_b64(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    util::random_bytes(bytes);
    return digest::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string fingerprint(std::string_view certificate_der) { return digest::base64url(digest::sha256(certificate_der)); }

}  // namespace klipso_remote::proto
