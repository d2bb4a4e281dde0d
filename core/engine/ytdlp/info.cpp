// The media facts of one item of yt-dlp's info JSON.
#include <algorithm>

#include "core/engine/ytdlp.hpp"

namespace engine::ytdlp {
namespace {

std::optional<std::string> str(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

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
    return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}

}  // namespace

MediaInfo info_from_json(const json::Value& v) noexcept {
    MediaInfo info;
    if (!v.is_object()) return info;
    try {
        info.title = str(v, "title");
        info.description = str(v, "description");
        info.uploader = str(v, "uploader");
        if (!info.uploader) info.uploader = str(v, "channel");
        if (auto it = v.find("duration"); it != v.end() && it->is_number()) info.duration = it->get<double>();
        info.thumbnail = str(v, "thumbnail");
        info.webpage_url = str(v, "webpage_url");
        info.extractor = str(v, "extractor_key");
        if (!info.extractor) info.extractor = str(v, "extractor");
        info.width = low32(v, "width");
        info.height = low32(v, "height");
        info.ext = str(v, "ext");
        // A present "filesize" decides, even when it is null.
        auto size = v.find("filesize");
        if (size == v.end()) size = v.find("filesize_approx");
        if (size != v.end()) info.filesize = non_negative(*size);
        if (auto it = v.find("subtitles"); it != v.end() && it->is_object()) {
            for (auto s = it->begin(); s != it->end(); ++s) info.subtitles.push_back(s.key());
            std::ranges::sort(info.subtitles);
        }
        info.live_status = str(v, "live_status");
    } catch (...) {
    }
    return info;
}

}  // namespace engine::ytdlp
