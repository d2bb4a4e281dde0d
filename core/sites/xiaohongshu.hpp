// Xiaohongshu (and RedNote) image notes, which yt-dlp cannot read: the link tests, the note
// page fetch, the state the page embeds, and the conversion of a note into an image gallery
// with live photos and unprocessed image addresses.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/model/gallery.hpp"
#include "core/base/json.hpp"
#include "core/sites/login.hpp"

namespace http {
class Client;
}

namespace xiaohongshu {

// The site's addresses.
inline constexpr std::string_view MAIN_DOMAIN = "xiaohongshu.com";
inline constexpr std::string_view REDNOTE_DOMAIN = "rednote.com";
inline constexpr std::string_view SHORT_DOMAIN = "xhslink.com";
inline constexpr std::string_view HOME = "https://www.xiaohongshu.com/";
inline constexpr std::string_view REDNOTE_HOME = "https://www.rednote.com/";
inline constexpr std::string_view IMAGE_CDN = "xhscdn.com";
inline constexpr std::string_view REDNOTE_IMAGE_CDN = "rednotecdn.com";
inline constexpr std::string_view ORIGINAL_HOST = "ci.xhscdn.com";

[[nodiscard]] bool is_short(std::string_view link);
// The note's 24-hex-digit id.
[[nodiscard]] std::optional<std::string> note_id(std::string_view link);
// The lower-case host; empty when the link has none.
[[nodiscard]] std::string host_of(std::string_view link);
// Whether the jar holds cookies for Xiaohongshu or RedNote.
[[nodiscard]] bool signed_in(const login::Jar& jar);

struct Page {
    std::string url;  // after redirects
    std::string text;
};

// The largest note page read; a longer one fails as "network".
inline constexpr std::size_t MAX_PAGE = 8 * 1024 * 1024;

// Fetches a note page. With `base` ("http://host:port"), the link's path and query are asked of
// that origin instead, without cookies. Any HTTP status answers its body. Throws
// errors::FailureError ("network") on transport errors and time-outs: `limit` for the answer
// to begin and again for its body.
[[nodiscard]] Page fetch_page(std::string_view link, std::optional<std::string_view> base, const login::Jar* jar,
                              const http::Client& client, std::stop_token stop = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// The value the page assigns to `window.__INITIAL_STATE__` (bare `undefined` read as null).
[[nodiscard]] std::optional<json::Value> initial_state(std::string_view page);
[[nodiscard]] std::optional<json::Value> note_in_state(const json::Value& state, std::string_view id);
[[nodiscard]] std::optional<engine::gallery::Gallery> to_gallery(const json::Value& note, std::string_view page);
// The address of the unprocessed image, or the address unchanged.
[[nodiscard]] std::string original(std::string_view url);

}  // namespace xiaohongshu
