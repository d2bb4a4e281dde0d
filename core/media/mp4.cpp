#include "core/media/mp4.hpp"

#include <unistd.h>

#include "core/base/text.hpp"
#include "core/media/remux.hpp"
#include "core/media/remux/bytes.hpp"

namespace mp4 {

namespace {

using remux::detail::be32;
using remux::detail::be64;

std::string codec_name(std::string_view type) {
    if (type == "avc1" || type == "avc3") return "h264";
    if (type == "hev1" || type == "hvc1") return "hevc";
    if (type == "mp4a") return "aac";
    return std::string(text::trim(text::lossy_utf8(type)));
}

// The type of the first sample entry; none without one.
std::optional<std::string_view> entry_type(std::string_view trak) {
    auto stsd = remux::child(trak, "mdia");
    if (stsd) stsd = remux::child(*stsd, "minf");
    if (stsd) stsd = remux::child(*stsd, "stbl");
    if (stsd) stsd = remux::child(*stsd, "stsd");
    if (!stsd || stsd->size() < 8) return std::nullopt;
    const auto entries = remux::children(stsd->substr(8));
    if (entries.empty()) return std::nullopt;
    return entries.front().type;
}

}  // namespace

ffmpeg::Probe moov_info(std::string_view moov, const std::filesystem::path& path, std::uint64_t file_size) noexcept {
    ffmpeg::Probe p;
    try {
        auto ext = path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        p.format = text::lossy_utf8(ext);
        for (auto& c : p.format)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        p.size = file_size;
        if (auto mvhd = remux::child(moov, "mvhd"); mvhd && !mvhd->empty()) {
            std::uint64_t scale = 0, duration = 0;
            const auto version = static_cast<std::uint8_t>((*mvhd)[0]);
            if (version == 0 && mvhd->size() >= 20) {
                scale = be32(*mvhd, 12);
                duration = be32(*mvhd, 16);
            } else if (version == 1 && mvhd->size() >= 32) {
                scale = be32(*mvhd, 20);
                duration = be64(*mvhd, 24);
            }
            if (scale != 0 && duration != 0) p.duration = static_cast<double>(duration) / static_cast<double>(scale);
        }
        bool wide_video = false;
        for (const auto& box : remux::children(moov)) {
            if (box.type != "trak") continue;
            const auto trak = moov.substr(box.payload, box.length);
            auto hdlr = remux::child(trak, "mdia");
            if (hdlr) hdlr = remux::child(*hdlr, "hdlr");
            if (!hdlr || hdlr->size() < 12) continue;
            const auto handler = hdlr->substr(8, 4);
            const auto entry = entry_type(trak);
            if (handler == "soun" && !p.audio_codec) {
                if (entry) p.audio_codec = codec_name(*entry);
                p.has_audio = true;
            } else if (handler == "vide" && !p.video_codec) {
                if (auto tkhd = remux::child(trak, "tkhd"); tkhd && tkhd->size() > 83) {
                    const auto w = be32(*tkhd, tkhd->size() - 8) >> 16;
                    const auto h = be32(*tkhd, tkhd->size() - 4) >> 16;
                    p.width = w ? std::optional<std::uint32_t>(w) : std::nullopt;
                    p.height = h ? std::optional<std::uint32_t>(h) : std::nullopt;
                    wide_video = w != 0;
                }
                if (entry) p.video_codec = codec_name(*entry);
            }
        }
        if (p.video_codec && wide_video) p.kind = "video";
        else if (p.has_audio) p.kind = "audio";
    } catch (...) {
        // only allocation can throw here; the facts gathered so far stand
    }
    return p;
}

std::optional<ffmpeg::Probe> info(const std::filesystem::path& path) noexcept {
    try {
        const auto fd = remux::detail::open_read(path);
        const auto size = remux::detail::size_of(fd);
        std::uint64_t at = 0;
        char head[16];
        while (size - at >= 8) {
            if (::pread(fd.get(), head, 8, static_cast<off_t>(at)) != 8) return std::nullopt;
            const std::string_view h(head, 16);
            std::uint64_t box = be32(h, 0);
            std::uint64_t header = 8;
            if (box == 1) {
                if (size - at < 16 || ::pread(fd.get(), head + 8, 8, static_cast<off_t>(at + 8)) != 8) return std::nullopt;
                box = be64(h, 8);
                header = 16;
            } else if (box == 0) {
                box = size - at;
            }
            if (box < header || box > size - at) return std::nullopt;
            if (h.substr(4, 4) == "moov") {
                const auto length = box - header;
                if (length > MOOV_LIMIT) return std::nullopt;
                std::string payload(static_cast<std::size_t>(length), '\0');
                if (::lseek(fd.get(), static_cast<off_t>(at + header), SEEK_SET) < 0) return std::nullopt;
                if (remux::read_full(fd.get(), payload.data(), payload.size()) != payload.size()) return std::nullopt;
                return moov_info(payload, path, size);
            }
            at += box;
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace mp4
