// HLS playlists without yt-dlp: fetching a playlist as text with a job's headers and cookies,
// telling master from media playlists, the quality variants of a master playlist (each with its
// separate audio rendition), the segments of a media playlist with their keys, byte ranges and
// sequence numbers, DRM key tags, and the failures that refuse DRM and ongoing live streams.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/model/model.hpp"

namespace http {
class Client;
}
namespace login {
class Jar;
}
namespace net {
class Url;
}

namespace engine::hls {

// The most of a playlist body this reader takes; a longer answer is refused, not truncated.
inline constexpr std::size_t MAX_PLAYLIST_BYTES = 32 * 1024 * 1024;

struct ByteRange {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset;  // the parser always fills it
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Key {
    std::string method;  // as written; empty when missing
    std::optional<std::string> uri;
    std::optional<std::string> keyformat;
    std::optional<std::array<std::uint8_t, 16>> iv;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Init {
    std::string url;
    std::optional<ByteRange> range;
    friend bool operator==(const Init&, const Init&) = default;
};

struct Segment {
    std::optional<ByteRange> range;
    std::string url;
    std::optional<Key> key;  // the key in force when the address line was read
    double duration = 0;
    std::uint64_t seq = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct Media {
    std::optional<double> target_duration;
    std::optional<Init> init;
    std::vector<Segment> segments;
    bool ended = false;  // #EXT-X-ENDLIST: a finished stream

    // The sum of the segment durations.
    [[nodiscard]] double duration() const noexcept;
};

using Headers = std::map<std::string, std::string>;

// The playlist body as text (broken UTF-8 replaced). Throws errors::FailureError for a client
// error, a status outside 2xx or a body over MAX_PLAYLIST_BYTES.
[[nodiscard]] std::string fetch_text(const http::Client& client, std::string_view address, const Headers& headers,
                                     const login::Jar& jar, std::stop_token stop = {});
// The media playlist behind an address that may be a master playlist (its first variant).
// Only http(s) addresses are fetched, the variant's included. Throws.
[[nodiscard]] Media media_of(const http::Client& client, std::string_view address, const Headers& headers,
                             std::stop_token stop = {});

[[nodiscard]] bool is_master(std::string_view text) noexcept;
// The variants, best first, one per quality label; never fails.
[[nodiscard]] std::vector<model::Variant> parse_master(std::string_view text, const net::Url& base);
// Throws errors::FailureError ("no_media") for a text that is not an M3U8 playlist.
[[nodiscard]] Media parse_media(std::string_view text, const net::Url& base);
// The attribute list of one tag (the text after its colon); a repeated name keeps the last value.
[[nodiscard]] std::map<std::string, std::string> attrs(std::string_view text);
// A reference resolved against the base; the reference itself when that fails.
[[nodiscard]] std::string join(const net::Url& base, std::string_view reference);

// Whether a key's method or key format names a DRM system.
[[nodiscard]] bool drm_key(std::string_view method, std::optional<std::string_view> keyformat);
// The text naming the first DRM key of the master's session keys or the media's segment keys.
[[nodiscard]] std::optional<std::string> drm_in(std::optional<std::string_view> master, const Media& media);
[[nodiscard]] errors::Failure drm_failure(std::string_view link, std::string_view marker);
[[nodiscard]] errors::Failure live_failure(std::string_view link);

}  // namespace engine::hls
