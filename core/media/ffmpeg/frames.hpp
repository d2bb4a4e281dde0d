// Pictures and sound taken out of media files: key frames after scene cuts, the library
// thumbnail, film-strip frames, 16 kHz speech audio and waveform peaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools {
class Toolbox;
}

namespace ffmpeg {

// One frame of the scan pass.
struct ScanFrame {
    double t = 0;        // presentation time, seconds
    double scene = 0.0;  // scene-change score 0..1
    double yavg = 128.0; // average luma 0..255
};

// Up to `n` representative frames as frame-01.jpg... in `dir`, with their times.
[[nodiscard]] std::vector<std::pair<double, std::filesystem::path>> keyframes(
    std::stop_token stop, const tools::Toolbox& toolbox, const std::filesystem::path& input,
    const std::filesystem::path& dir, std::uint32_t n, std::optional<double> duration);
// The scan pass: 4 frames per second at 160 px with scene score and brightness.
[[nodiscard]] std::vector<ScanFrame> scan(std::stop_token stop, const tools::Toolbox& toolbox,
                                          const std::filesystem::path& input);
[[nodiscard]] std::vector<ScanFrame> parse_scan(std::string_view text);
// One time per window of the duration: shortly after the window's strongest cut, else its
// middle, moved off near-black and near-white frames.
[[nodiscard]] std::vector<double> pick_times(const std::vector<ScanFrame>& frames, std::uint32_t n, double duration);
// A frame count for a duration: one per 20 s, from 6 to 12; 8 when unknown.
[[nodiscard]] std::uint32_t auto_frames(std::optional<double> duration) noexcept;

// The library thumbnail: one JPEG 960 px wide; a video is seeked a tenth in (at most 30 s).
void thumbnail(std::stop_token stop, const tools::Toolbox& toolbox, const std::filesystem::path& input,
               const std::filesystem::path& out, std::string_view kind, std::optional<double> duration);
// The seek time of a video's thumbnail.
[[nodiscard]] double thumbnail_seek(std::optional<double> duration) noexcept;

// Film-strip frames 00.jpg... in `dir`, 120 px high, at the middle of n equal slices.
[[nodiscard]] std::vector<std::filesystem::path> strip_frames(std::stop_token stop, const tools::Toolbox& toolbox,
                                                              const std::filesystem::path& input,
                                                              const std::filesystem::path& dir, double duration,
                                                              std::uint32_t n);

// Mono 16 kHz 16-bit PCM WAV for speech recognition.
void to_wav16k(std::stop_token stop, const tools::Toolbox& toolbox, const std::filesystem::path& input,
               const std::filesystem::path& out);

// Peak heights 0..1 of the sound (8 to 1000 buckets), read as mono 4 kHz samples.
[[nodiscard]] std::vector<float> waveform(std::stop_token stop, const tools::Toolbox& toolbox,
                                          const std::filesystem::path& input, std::uint32_t buckets);
// Peaks of signed 16-bit little-endian samples; exactly `buckets` values.
[[nodiscard]] std::vector<float> bucket_peaks(std::span<const std::uint8_t> pcm, std::uint32_t buckets);

// Time limits, in seconds, of the short ffmpeg runs: a stalled decoder (a hung network
// mount, a damaged file) would otherwise hold its caller for ever. A waveform is read for a
// preview beside the frames and the facts of a file, and gives up as soon as a probe does:
// decoding an hour of sound at 4 kHz takes seconds, not minutes.
inline constexpr int FRAME_LIMIT_SECS = 60;
inline constexpr int SCAN_LIMIT_SECS = 900;
inline constexpr int WAVEFORM_LIMIT_SECS = 120;

}  // namespace ffmpeg
