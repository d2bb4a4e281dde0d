// The media facts of one item of yt-dlp's info JSON.
#include <algorithm>

#include "core/engine/ytdlp.hpp"

namespace engine::ytdlp {
namespace {

// Gives a count only for a whole number of zero or more: 0 passes, while -1, 12.5, null and the
// text "12" give none.
std::optional<std::uint64_t> non_negative(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint32_t> low32(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    auto n = non_negative(*it);
    if (!n) return std::nullopt;
    // Keeps the low 32 bits instead of rejecting or capping a larger value, so 4294967297 (2^32 +
    // 1) becomes 1.
    return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}

}  // namespace

// Nothing escapes from here: when a read throws, the fields set before it are kept and the rest
// stay at their defaults. A value that is not an object gives an untouched MediaInfo.
MediaInfo info_from_json(const json::Value& v) noexcept {
    MediaInfo info;
    if (!v.is_object()) return info;
    try {
        info.title = json::string_at(v, {"title"});
        info.description = json::string_at(v, {"description"});
        info.uploader = json::string_at(v, {"uploader"});
        if (!info.uploader) info.uploader = json::string_at(v, {"channel"});
        if (auto it = v.find("duration"); it != v.end() && it->is_number()) info.duration = it->get<double>();
        info.thumbnail = json::string_at(v, {"thumbnail"});
        info.webpage_url = json::string_at(v, {"webpage_url"});
        info.extractor = json::string_at(v, {"extractor_key"});
        if (!info.extractor) info.extractor = json::string_at(v, {"extractor"});
        info.width = low32(v, "width");
        info.height = low32(v, "height");
        info.ext = json::string_at(v, {"ext"});
        // A present "filesize" decides, even when it is null.
        auto size = v.find("filesize");
        if (size == v.end()) size = v.find("filesize_approx");
        // Only whole numbers count as a size, so an approximate size of 1234.5 leaves filesize
        // empty.
        if (size != v.end()) info.filesize = non_negative(*size);
        if (auto it = v.find("subtitles"); it != v.end() && it->is_object()) {
            for (auto s = it->begin(); s != it->end(); ++s) info.subtitles.push_back(s.key());
            // Sorting gives the languages one fixed order, whatever order the object yields its
            // keys in.
            std::ranges::sort(info.subtitles);
        }
        info.live_status = json::string_at(v, {"live_status"});
    } catch (...) {
    }
    return info;
}

}  // namespace engine::ytdlp
