// Image posts: the record of a post that the gallery engine downloads picture by picture
// (and pairs a picture with its video into a live photo). The record is the lower half of
// `engine::gallery` and keeps that namespace: the site resolvers below the engines fill it,
// and the downloader itself lives in core/engine/gallery.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace engine::gallery {

struct Item {
    std::string url;                 // the picture
    std::optional<std::string> alt;  // fetched instead of `url` when that gives a HEIC image
    std::optional<std::string> live;  // the video of a live photo
    friend bool operator==(const Item&, const Item&) = default;
};

struct Gallery {
    std::string title;
    std::optional<std::string> author;
    std::string page;     // the page the post came from
    std::string site;     // the site's display name
    std::string referer;  // sent as "Referer" when the pictures are fetched
    std::vector<Item> items;
    friend bool operator==(const Gallery&, const Gallery&) = default;
};

[[nodiscard]] json::Value to_json(const Item& item);
[[nodiscard]] json::Value to_json(const Gallery& gallery);
// The record `to_json` wrote: "title", "page" and "items" (each with "url") required; "author",
// "site", "referer", "alt" and "live" may be missing or null. Throws json::DataError.
[[nodiscard]] Gallery read_gallery(const json::Reader& reader);

}  // namespace engine::gallery
