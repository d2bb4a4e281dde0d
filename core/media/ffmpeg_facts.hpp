// The facts the system keeps for a media file, as ffprobe tells them. A header of its own so
// that the MP4 reader, which answers the same facts without ffprobe, need not include the
// ffmpeg module that uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ffmpeg {

struct Probe {
    std::optional<double> duration;  // seconds; never set for an image
    std::string kind;                // "video", "audio", "image", else the extension's kind
    std::string format;              // the extension in upper case ("MP4")
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    std::optional<double> fps;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
    std::uint64_t size = 0;
    std::optional<std::string> encoder;
    bool has_audio = false;
};

// Sets the format label and the kind from the file name and the streams found (a video stream
// that is not an attached picture, an audio stream), the way both readers of the facts do;
// an image keeps no duration.
void settle_kind(Probe& probe, bool video, bool audio, const std::filesystem::path& path) noexcept;

// The extension of a file name after its last "." (none for "name" or ".hidden"), ASCII
// lower-cased; empty when there is none.
[[nodiscard]] std::string ext_lower(const std::filesystem::path& path);
}  // namespace ffmpeg
