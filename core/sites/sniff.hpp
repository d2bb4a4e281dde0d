// The sniffed-media record: one media request that the browser extension saw on a page (a video
// file, an HLS playlist, an audio stream), offered to the user for download. Owns the record,
// its fixed JSON form, its reader and the masked form sent to front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace sniff {

struct Sniffed {
    std::string t;     // title line
    std::string m;     // description line written by the extension
    std::string host;  // host of the media address
    std::string url;   // the media address: the record's identity in the queue's list
    std::string i;     // icon key: "list", "film", "music", "image"
    std::string page_url;
    std::string page_title;
    std::optional<std::uint64_t> size;  // bytes
    std::optional<std::string> content_type;
    std::vector<std::string> variants;           // passed on unchanged
    std::map<std::string, std::string> headers;  // sent again by the download, in name order
    std::int64_t at = 0;                         // ms since the epoch
    friend bool operator==(const Sniffed&, const Sniffed&) = default;
};

// Request headers come from a page's traffic: a record carries at most this many, each name and
// value at most this long, all of them together at most `MAX_HEADER_BYTES`.
inline constexpr std::size_t MAX_HEADERS = 64;
inline constexpr std::size_t MAX_HEADER_NAME = 256;
inline constexpr std::size_t MAX_HEADER_VALUE = 8192;
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;

// {"t","m","host","url","i","page_url","page_title","size","content_type","variants","headers","at"},
// every key always ("size" and "content_type" null when absent).
[[nodiscard]] json::Value to_json(const Sniffed& item);
[[nodiscard]] std::string to_text(const Sniffed& item);
// The same form with the values of credential headers (Cookie, Authorization,
// Proxy-Authorization) replaced by "***": what events and other front-end views carry.
[[nodiscard]] json::Value to_event_json(const Sniffed& item);

// Reads any subset of the twelve keys (unknown keys ignored); a missing key reads as empty,
// absent or 0. Throws json::DataError naming the path of a field of the wrong type or of a
// header beyond the limits.
[[nodiscard]] Sniffed read_sniffed(const json::Reader& reader);

// An item as the browser extension sends it: an object of the twelve keys, or an array of up to
// twelve values in the keys' order. A key given twice is refused; `repeated` lists the paths
// of the keys that the text gave twice ("item.url"), which a lenient parse hides. Throws
// json::DataError naming the path.
[[nodiscard]] Sniffed read_item(const json::Reader& reader, const std::vector<std::string>& repeated = {});

}  // namespace sniff
