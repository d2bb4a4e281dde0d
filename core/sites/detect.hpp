// Link and file detection: what a link points at (a known video or social site, an HLS playlist, a media
// file or any other web page), without touching the network, and the links in pasted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/detect.hpp"

namespace detect {

enum class LinkKind : std::uint8_t { Page = 0, Hls = 1, File = 2 };

// The classification of one link.
struct Detected {
    std::string host;                      // lower case, every leading "www." removed
    std::optional<std::string_view> site;  // key of a known site ("youtube", "tiktok", ...)
    LinkKind kind = LinkKind::Page;
};

// Classifies an http, https or ftp link that has a host; none for anything else.
[[nodiscard]] std::optional<Detected> detect(std::string_view link) noexcept;

// The links in a pasted text, in the order they stand; a text that is itself one clean web
// link comes back alone and unchanged.
[[nodiscard]] std::vector<std::string> pick_links(std::string_view text) noexcept;

}  // namespace detect
