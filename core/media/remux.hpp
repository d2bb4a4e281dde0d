// The own remuxer: MPEG-TS or fragmented-MP4 input (a concatenation of downloaded segments)
// copied into one progressive MP4 file without ffmpeg. Sample bytes are copied, never decoded,
// and written once, straight to their place in the output; only sample records (offsets, sizes,
// times) are held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace remux {

namespace fs = std::filesystem;

// One access unit.
struct Sample {
    std::int64_t dts = 0;         // decode time in track units
    std::uint64_t offset = 0;     // byte offset in the track's source file, or in its demuxed stream
    std::uint32_t duration = 0;   // track units
    std::int32_t cts = 0;         // presentation minus decode time
    std::uint32_t size = 0;
    bool sync = false;
};

// One output track.
struct Track {
    std::optional<double> edit_start;  // seconds of leading empty edits (fragmented MP4 only)
    std::int64_t edit_media_time = 0;  // with edit_start: media time of the first real edit
    std::string entry;                 // the whole sample-entry box
    std::vector<Sample> samples;       // decode order
    fs::path source;
    bool demuxed = false;  // sample offsets count in the stream cut out of an MPEG-TS source
    std::uint32_t timescale = 1;  // never 0
    std::uint32_t width = 0, height = 0;
    bool video = false;
};

// What one input gave: its tracks, and the codecs of streams that could not be carried
// (for example MP3 sound beside H.264 pictures).
struct Loaded {
    std::vector<Track> tracks;
    std::vector<std::string> dropped;
};

// ---- Boxes ----

// The big-endian field of 2, 4 or 8 bytes at `at`; the caller has checked that it lies in `b`.
inline std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}
inline std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}
inline std::uint64_t be64(std::string_view b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// A bit reader, most significant bit first, starting at byte `byte`; a read past the end fails.
class Bits {
public:
    explicit Bits(std::string_view b, std::size_t byte = 0) : b_(b), pos_(byte * 8) {}
    std::optional<std::uint32_t> u(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= b_.size() * 8) return std::nullopt;
            v = (v << 1) | ((static_cast<std::uint8_t>(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    std::optional<std::uint32_t> ue() {
        int zeros = 0;
        for (;;) {
            const auto bit = u(1);
            if (!bit) return std::nullopt;
            if (*bit) break;
            if (++zeros >= 32) return std::nullopt;
        }
        const auto rest = u(zeros);
        if (!rest) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }
    std::optional<std::int64_t> se() {
        const auto v = ue();
        if (!v) return std::nullopt;
        return (*v & 1) ? std::int64_t{(*v + 1) / 2} : -std::int64_t{*v / 2};
    }
    bool skip(std::size_t n) {
        if (pos_ + n > b_.size() * 8) return false;
        pos_ += n;
        return true;
    }

private:
    std::string_view b_;
    std::size_t pos_;
};


struct Box {
    std::size_t start = 0;
    std::uint64_t size = 0;
    std::string_view type;  // four characters, inside the listed bytes
    std::size_t payload = 0;
    std::size_t length = 0;
};
// The boxes lying one after another in `bytes`; stops at the first one that does not fit.
[[nodiscard]] std::vector<Box> children(std::string_view bytes);
// The payload of the first box of that type; none when there is none.
[[nodiscard]] std::optional<std::string_view> child(std::string_view bytes, std::string_view type);

// ---- Input ----

// Reads one input as MPEG-TS or fragmented MP4; nothing is written. Throws errors::Error with
// a translated text for input that cannot be carried, std::system_error for file errors.
[[nodiscard]] Loaded load(const fs::path& input, bool take_video, bool take_audio);
[[nodiscard]] Loaded demux_ts(const fs::path& input, bool take_video, bool take_audio);
// The name of an MPEG-TS stream type for messages ("MP3", "stream_type 0x42").
[[nodiscard]] std::string stream_name(std::uint8_t type);

// Emulation-prevention bytes removed.
[[nodiscard]] std::string rbsp(std::string_view nal);
// A video sample entry ("avc1", "avc3", "hvc1", "hev1") around a configuration box.
[[nodiscard]] std::string visual_entry(std::string_view fourcc, std::uint32_t width, std::uint32_t height,
                                       std::string_view config);

// ---- Output ----

struct Remuxed {
    double duration = 0;  // seconds, the longest track
    bool video = false;
    bool audio = false;
    // Codecs of the inputs that were left out ("MP3"); empty when everything was carried.
    std::vector<std::string> dropped;
};

// Called with a fraction from 0 to 1, at most once per whole percent.
using Progress = std::function<void(double)>;

// One run of consecutive samples of one track stored together.
struct Chunk {
    std::size_t track = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    double time = 0;
    std::uint64_t bytes = 0;
    std::uint64_t offset = 0;
};

// The whole moov box for these tracks and their chunk lists (chunks in file order).
[[nodiscard]] std::string moov(const std::vector<Track>& tracks, const std::vector<std::vector<Chunk>>& chunks,
                               bool co64);

// Where everything goes in the output file: chunks in file order with their offsets, whether
// 64-bit chunk offsets and a 64-bit mdat size are needed, and the finished moov box.
struct Layout {
    std::vector<Chunk> chunks;
    std::uint64_t payload = 0;
    bool co64 = false;
    bool big_mdat = false;
    std::string moov;
};
[[nodiscard]] Layout plan(const std::vector<Track>& tracks);

// Writes `output` from the main input (video, and its audio unless `audio` is given) and an
// optional separate audio input. The inputs are read once to measure every sample, then once
// more to place each sample's bytes at its offset in the output, so every byte is written once
// and nothing else is written. On failure the output is removed.
// A stop request ends the copy before the next sample with errors::Cancelled.
Remuxed remux_with(const fs::path& main, const std::optional<fs::path>& audio, const fs::path& output,
                   const Progress& progress, std::stop_token stop);

// The job-log line naming the codecs of the streams a remux left out ("MP3, AC-3").
[[nodiscard]] std::string dropped_line(const std::vector<std::string>& codecs);

// `remux_with` on a worker thread of its own, stopped when `stop` is requested. A failure of
// the worker itself becomes an errors::Error "remux: " and its description.
Remuxed remux(std::stop_token stop, const fs::path& main, const std::optional<fs::path>& audio,
              const fs::path& output, Progress progress = {});

}  // namespace remux
