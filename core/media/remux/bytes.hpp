// Big-endian reading and writing of box fields, buffered file access and the second reading of
// MPEG-TS input for the remuxer.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/remux.hpp"
#include "core/platform/process.hpp"

namespace remux::detail {

// A growing byte string with big-endian writers and boxes whose size is filled in at the end.
class Out {
public:
    std::string bytes;
    void u8(std::uint32_t v) { bytes.push_back(static_cast<char>(v & 0xFF)); }
    void u16(std::uint32_t v) { u8(v >> 8); u8(v); }
    void u24(std::uint32_t v) { u8(v >> 16); u8(v >> 8); u8(v); }
    void u32(std::uint32_t v) { u16(v >> 16); u16(v); }
    void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)); u32(static_cast<std::uint32_t>(v)); }
    void zeros(std::size_t n) { bytes.append(n, '\0'); }
    void raw(std::string_view s) { bytes.append(s); }
    // Starts a box; `end` fills in its size.
    std::size_t open(std::string_view type) {
        const auto at = bytes.size();
        u32(0);
        raw(type);
        return at;
    }
    std::size_t full(std::string_view type, std::uint32_t version, std::uint32_t flags) {
        const auto at = open(type);
        u8(version);
        u24(flags);
        return at;
    }
    void end(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(bytes.size() - at);
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
    }
};

// A buffer left uninitialised, so that only the pages a run touches are ever mapped.
class Buffer {
public:
    explicit Buffer(std::size_t n) : data_(new char[n]), size_(n) {}
    [[nodiscard]] char* data() noexcept { return data_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// A buffered sequential reader that can seek.
class Reader {
public:
    Reader(platform::Fd fd, std::size_t capacity);
    // Bytes read into `out`, fewer only at the end of the file.
    std::size_t read(char* out, std::size_t n);
    void seek(std::uint64_t pos);
    [[nodiscard]] std::uint64_t pos() const noexcept { return pos_; }

private:
    platform::Fd fd_;
    Buffer buf_;
    std::size_t at_ = 0, have_ = 0;
    std::uint64_t pos_ = 0;       // logical position
    std::uint64_t file_pos_ = 0;  // where the descriptor stands
};

// Buffered positioned writes: bytes that continue the ones gathered are added to them, a jump
// writes out what was gathered first.
class PlacedWriter {
public:
    PlacedWriter(const platform::Fd& fd, const std::filesystem::path& path, std::size_t capacity);
    void write(std::uint64_t at, std::string_view bytes);
    void flush();

private:
    const platform::Fd& fd_;
    const std::filesystem::path& path_;
    Buffer buf_;
    std::size_t have_ = 0;
    std::uint64_t at_ = 0;  // where the gathered bytes go
};

inline constexpr std::size_t BUFFER = 1 << 20;

// Receives the bytes of one demuxed stream as they are cut out: `at` is their position in the
// stream, the same positions the samples' offsets count in.
using Emit = std::function<void(std::uint64_t at, std::string_view bytes)>;

// `remux::demux_ts`, handing each stream's bytes to its receiver (none: only measured).
Loaded demux_ts(const std::filesystem::path& input, bool take_video, bool take_audio, const Emit& video,
                const Emit& audio);

}  // namespace remux::detail
