// Link and file detection: what a link points at (a known video or social site, an HLS playlist, a media
// file or any other web page), without touching the network; the one canonical form under which the
// system stores, caches and downloads a link; the short links of two sites resolved over HTTP; and
// the links in pasted text.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/detect.hpp"
#include "core/model/model.hpp"

namespace http {
class Client;
}

namespace detect {

enum class LinkKind : std::uint8_t { Page = 0, Hls = 1, File = 2 };

inline constexpr std::string_view VIDEO_EXTS[] = {"mp4", "mov", "webm", "mkv",  "m4v", "flv", "ts",  "ogv",
                                                  "avi", "wmv", "mpg",  "mpeg", "3gp", "mts", "m2ts"};
inline constexpr std::string_view AUDIO_EXTS[] = {"mp3", "m4a", "flac", "wav", "aac", "ogg",
                                                  "opus", "oga", "aif",  "aiff", "wma"};
inline constexpr std::string_view IMAGE_EXTS[] = {"png", "jpg", "jpeg", "webp", "avif", "gif",
                                                  "heic", "heif", "tif",  "tiff", "bmp"};

// The classification of one link.
struct Detected {
    std::string label;                     // "YouTube 视频", "在线视频", "MP4 文件", "网页"
    std::string host;                      // lower case, every leading "www." removed
    std::optional<std::string> ext;        // a media file's extension; "m3u8" for HLS
    std::optional<std::string_view> site;  // key of a known site ("youtube", "tiktok", ...)
    model::Engine engine = model::Engine::YtDlp;
    LinkKind kind = LinkKind::Page;
};

// Classifies an http, https or ftp link that has a host; none for anything else.
[[nodiscard]] std::optional<Detected> detect(std::string_view link) noexcept;

// The link without redirect wrappers (at most three) and in its site's canonical form, without
// the download engine's "__youtubedl_smuggle" fragment; the trimmed text when it is no link.
[[nodiscard]] std::string canonical(std::string_view link) noexcept;

// The target of a LinkedIn or Xiaohongshu short link, asked over HTTP (15 s); none for every
// other link and on any network error.
[[nodiscard]] std::optional<std::string> unwrap_remote(const http::Client& client, std::string_view link,
                                                       std::stop_token stop = {});
// The note address a Xiaohongshu address (or its sign-in page) leads to.
[[nodiscard]] std::optional<std::string> xhs_target(std::string_view address);
// The outside link of LinkedIn's interstitial page.
[[nodiscard]] std::optional<std::string> lnkd_target(std::string_view html);

// The short source text of a job list: host and path (a YouTube query kept), 64 characters.
[[nodiscard]] std::string short_src(std::string_view link) noexcept;

// The links in a pasted text, in the order they stand; a text that is itself one clean web
// link comes back alone and unchanged.
[[nodiscard]] std::vector<std::string> pick_links(std::string_view text) noexcept;
// The distinct links in a text, in order of first appearance.
[[nodiscard]] std::vector<std::string> extract_links(std::string_view text) noexcept;

}  // namespace detect
