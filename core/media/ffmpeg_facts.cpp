/*
 * Works out a file's extension and, from it, the streams found and the duration, what kind of
 * media the file is.
 */
#include "core/media/ffmpeg_facts.hpp"

#include "core/base/text.hpp"
#include "core/model/detect.hpp"

namespace ffmpeg {

std::string ext_lower(const std::filesystem::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

void settle_kind(Probe& p, bool video, bool audio, const std::filesystem::path& path) noexcept {
    std::string ext;
    try {
        ext = ext_lower(path);
    } catch (...) {
    }
    const auto ext_kind = detect::media_kind_of_ext(ext);
    // An image extension wins over any stream. Otherwise a video stream of 0.4 s counts as audio
    // when there is sound and as an image when there is none.
    if (ext_kind == "image") p.kind = "image";
    else if (video && p.duration && *p.duration > 0.5) p.kind = "video";
    else if (audio) p.kind = "audio";
    else if (video) p.kind = "image";
    else p.kind = std::string(ext_kind);
    if (p.kind == "image") p.duration.reset();

    p.format = text::ascii_upper(ext);
}

}  // namespace ffmpeg
