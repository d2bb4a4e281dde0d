/*
 * Sorts a file extension into one of five fixed media words by a case-insensitive lookup in
 * constant lists, with "other" for whatever matches none; the returned views point at string
 * literals, so they outlive the call.
 */
#include "core/model/detect.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <array>

namespace detect {

// Expects the extension without its dot: "MP4" gives "video", while ".mp4" matches no entry and
// gives "other".
std::string_view media_kind_of_ext(std::string_view ext) noexcept {
    static constexpr std::array<std::string_view, 15> VIDEO{"ts",  "mp4", "mov", "mkv", "m4v", "flv",  "ogv", "avi",
                                                            "wmv", "mpg", "3gp", "mts", "webm", "mpeg", "m2ts"};
    static constexpr std::array<std::string_view, 11> AUDIO{"mp3", "m4a", "wav",  "aac",  "ogg", "oga",
                                                            "aif", "wma", "flac", "opus", "aiff"};
    static constexpr std::array<std::string_view, 11> IMAGE{"png",  "jpg",  "gif", "tif",  "bmp", "jpeg",
                                                            "webp", "avif", "heic", "heif", "tiff"};
    static constexpr std::array<std::string_view, 3> SUBTITLE{"srt", "vtt", "ass"};
    // This bound keeps the copy below inside `buf`; a listed extension longer than 8 characters
    // would need both raised.
    if (ext.empty() || ext.size() > 8) return "other";
    char buf[8];
    for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = text::ascii_lower(ext[i]);
    const std::string_view low(buf, ext.size());
    auto in = [&](const auto& list) { return std::ranges::find(list, low) != list.end(); };
    // No extension stands in two lists, so the order of these tests does not affect the result.
    if (in(VIDEO)) return "video";
    if (in(AUDIO)) return "audio";
    if (in(IMAGE)) return "image";
    if (in(SUBTITLE)) return "subtitle";
    return "other";
}

}  // namespace detect
