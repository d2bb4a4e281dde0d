// Live-photo pairing: a still (JPEG) and a clip (QuickTime MOV) form one live photo when both
// carry the same content identifier. This module makes identifiers and rewrites the bytes of
// both files to carry one; it works on byte buffers and never touches files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"

namespace live_photo {

using Bytes = std::vector<std::uint8_t>;

// A rewrite that cannot be done; the text is plain (not translated).
class Error : public errors::Error {
public:
    using errors::Error::Error;
};

// A fresh random version-4 UUID, upper case, 8-4-4-4-12.
[[nodiscard]] std::string new_id();

// The JPEG with its Exif data replaced by a maker note carrying the identifier (the
// orientation is kept). Throws live_photo::Error.
[[nodiscard]] Bytes jpeg_with_id(const Bytes& jpeg, std::string_view id);

// The MOV with a metadata box carrying the identifier appended to its moov box, which must be
// the file's last box. Throws live_photo::Error.
[[nodiscard]] Bytes mov_with_id(const Bytes& mov, std::string_view id);

}  // namespace live_photo
