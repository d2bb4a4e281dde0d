#include "core/media/mp4.hpp"

#include <algorithm>
#include <numeric>


#include "core/base/text.hpp"
#include "core/media/remux.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"

namespace mp4 {

namespace {

using remux::be16;
using remux::be32;
using remux::be64;
using remux::Bits;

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
        p.format = text::ascii_upper(text::lossy_utf8(ext));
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

namespace {

struct Moov {
    std::string payload;
    std::uint64_t file_size = 0;
    bool fragmented = false;  // a moof box follows
};

// Box headers are read through a window of this many bytes, so that the boxes of a small file,
// or boxes that sit close together, cost one read rather than one each.
constexpr std::size_t WINDOW = 64 * 1024;

// The moov payload of the file and what lies around it; none when the boxes do not add up.
std::optional<Moov> read_moov(const std::filesystem::path& path) {
    const auto fd = platform::open_regular(path);
    const auto size = platform::file_size(fd);
    std::string window;
    std::uint64_t window_at = 0;
    // Copies `n` bytes at `at` (all within the file), from the window when they lie in it;
    // false when fewer could be read.
    auto read = [&](std::uint64_t at, char* out, std::size_t n) {
        if (at < window_at || at - window_at > window.size() || window.size() - (at - window_at) < n) {
            if (n >= WINDOW) return platform::read_at(fd, at, out, n) == n;
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, size - at)));
            window.resize(platform::read_at(fd, at, window.data(), window.size()));
            window_at = at;
            if (window.size() < n) return false;
        }
        std::copy_n(window.data() + (at - window_at), n, out);
        return true;
    };
    std::optional<Moov> found;
    std::uint64_t at = 0;
    char head[16];
    // Past the moov only a moof matters; what cannot be read there leaves the moov standing.
    while (size - at >= 8) {
        if (!read(at, head, 8)) return found;
        const std::string_view h(head, 16);
        std::uint64_t box = be32(h, 0);
        std::uint64_t header = 8;
        if (box == 1) {
            if (size - at < 16 || !read(at + 8, head + 8, 8)) return found;
            box = be64(h, 8);
            header = 16;
        } else if (box == 0) {
            box = size - at;
        }
        if (box < header || box > size - at) return found;
        const auto type = h.substr(4, 4);
        if (type == "moov" && !found) {
            const auto length = box - header;
            if (length > MOOV_LIMIT) return std::nullopt;
            Moov m{std::string(static_cast<std::size_t>(length), '\0'), size, false};
            if (!read(at + header, m.payload.data(), m.payload.size())) return std::nullopt;
            found = std::move(m);
        } else if (type == "moof" && found) {
            found->fragmented = true;
            return found;
        }
        at += box;
    }
    return found;
}

std::optional<std::string_view> path_to(std::string_view box, std::initializer_list<std::string_view> types) {
    std::optional<std::string_view> at = box;
    for (auto type : types) {
        at = remux::child(*at, type);
        if (!at) return std::nullopt;
    }
    return at;
}

// The only sample entry of a track's stsd, with its type; none for none or several.
std::optional<remux::Box> only_entry(std::string_view stsd, std::string_view& payload) {
    if (stsd.size() < 8 || be32(stsd, 4) != 1) return std::nullopt;
    payload = stsd.substr(8);
    const auto entries = remux::children(payload);
    if (entries.size() != 1) return std::nullopt;
    return entries.front();
}

// The length of a descriptor in an esds box (one to four bytes of seven bits); advances `at`.
std::optional<std::uint32_t> descriptor_length(std::string_view b, std::size_t& at) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= b.size()) return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(b[at++]);
        length = (length << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) return length;
    }
    return std::nullopt;
}

// The decoder-specific configuration in an esds box when the stream is of the given object
// type (0x40 MPEG-4 audio, 0x20 MPEG-4 visual); none for any other.
std::optional<std::string_view> decoder_config(std::string_view esds, std::uint8_t object) {
    if (esds.size() < 4) return std::nullopt;
    std::size_t at = 4;  // version and flags
    if (at >= esds.size() || esds[at++] != 0x03) return std::nullopt;
    auto length = descriptor_length(esds, at);
    if (!length || at + 3 > esds.size()) return std::nullopt;
    const auto flags = static_cast<std::uint8_t>(esds[at + 2]);
    at += 3;
    if (flags & 0x80) at += 2;
    if (flags & 0x40) {
        if (at >= esds.size()) return std::nullopt;
        at += 1 + static_cast<std::uint8_t>(esds[at]);
    }
    if (flags & 0x20) at += 2;
    if (at >= esds.size() || esds[at++] != 0x04) return std::nullopt;
    length = descriptor_length(esds, at);
    if (!length || at + 13 > esds.size()) return std::nullopt;
    if (static_cast<std::uint8_t>(esds[at]) != object) return std::nullopt;
    at += 13;
    if (at >= esds.size() || esds[at++] != 0x05) return std::nullopt;
    length = descriptor_length(esds, at);
    if (!length || *length < 2 || at + *length > esds.size()) return std::nullopt;
    return esds.substr(at, *length);
}

// The picture size a video object layer header in an MPEG-4 visual decoder configuration
// declares, which is what a decoder (and so ffprobe) reports; none for a layer that is not a
// plain rectangle or a header this reader does not follow to the end of the size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> vol_size(std::string_view config) {
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i + 4 <= config.size(); ++i)
        if (config[i] == 0 && config[i + 1] == 0 && config[i + 2] == 1 && (static_cast<std::uint8_t>(config[i + 3]) & 0xF0) == 0x20) {
            start = i + 4;
            break;
        }
    if (start == std::string_view::npos) return std::nullopt;
    Bits b(config, start);
    auto marker = [&b] { return b.u(1) == 1u; };
    if (!b.skip(1 + 8)) return std::nullopt;  // random access, object type
    auto identifier = b.u(1);
    if (!identifier || (*identifier && !b.skip(4 + 3))) return std::nullopt;  // version, priority
    auto aspect = b.u(4);
    if (!aspect || (*aspect == 0x0F && !b.skip(16))) return std::nullopt;
    auto control = b.u(1);
    if (!control) return std::nullopt;
    if (*control) {
        if (!b.skip(2 + 1)) return std::nullopt;  // chroma format, low delay
        auto vbv = b.u(1);
        if (!vbv || (*vbv && !b.skip(79))) return std::nullopt;
    }
    auto shape = b.u(2);
    if (shape != 0u) return std::nullopt;  // rectangular only
    if (!marker()) return std::nullopt;
    auto resolution = b.u(16);
    if (!resolution || *resolution == 0 || !marker()) return std::nullopt;
    auto fixed = b.u(1);
    if (!fixed) return std::nullopt;
    if (*fixed) {
        unsigned bits = 1;
        while (bits < 16 && (1u << bits) < *resolution) ++bits;
        if (!b.skip(bits)) return std::nullopt;
    }
    if (!marker()) return std::nullopt;
    auto width = b.u(13);
    if (!width || !marker()) return std::nullopt;
    auto height = b.u(13);
    if (!height || !marker()) return std::nullopt;
    return std::pair{*width, *height};
}

constexpr std::uint32_t AAC_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

// Sound facts of the track: AAC-LC only, with a rate the sample entry and the decoder
// configuration agree on; none for anything ffprobe might tell otherwise.
bool read_sound(std::string_view trak, ffmpeg::Probe& p) {
    auto stsd = path_to(trak, {"mdia", "minf", "stbl", "stsd"});
    if (!stsd) return false;
    std::string_view entries;
    auto entry = only_entry(*stsd, entries);
    if (!entry || entry->type != "mp4a") return false;
    const auto body = entries.substr(entry->payload, entry->length);
    if (body.size() < 28) return false;
    // The entry's channel count is a fixed 2 in MP4 files; the decoder configuration tells.
    const std::uint32_t rate = be32(body, 24) >> 16;
    std::optional<std::string_view> esds;
    const auto version = be16(body, 8);
    if (version == 0) {
        esds = remux::child(body.substr(28), "esds");
    } else if (version == 1 && body.size() >= 44) {
        // QuickTime's first later version adds four packet sizes and keeps the decoder
        // configuration in a "wave" box.
        if (auto wave = remux::child(body.substr(44), "wave")) esds = remux::child(*wave, "esds");
    }
    if (!esds) return false;
    auto config = decoder_config(*esds, 0x40);
    if (!config) return false;
    const auto c0 = static_cast<std::uint8_t>((*config)[0]), c1 = static_cast<std::uint8_t>((*config)[1]);
    const unsigned object = c0 >> 3;
    const unsigned rate_index = ((c0 & 0x07) << 1) | (c1 >> 7);
    const unsigned layout = (c1 >> 3) & 0x0F;
    // Low-complexity AAC; a core rate below 32 kHz may carry SBR that only decoding reveals.
    if (object != 2 || rate_index >= std::size(AAC_RATES) || AAC_RATES[rate_index] != rate || rate < 32000) return false;
    if (layout < 1 || layout > 6) return false;
    p.has_audio = true;
    p.audio_codec = "aac";
    p.sample_rate = rate;
    p.channels = layout;
    return true;
}

// Picture facts of the track: H.264 or HEVC, the size the sample entry and the track header
// agree on, the average frame rate of its sample times and the encoder the entry names.
bool read_picture(std::string_view trak, ffmpeg::Probe& p) {
    // Track metadata could set or replace the encoder tag.
    if (remux::child(trak, "udta") || remux::child(trak, "meta")) return false;
    auto mdhd = path_to(trak, {"mdia", "mdhd"});
    auto stbl = path_to(trak, {"mdia", "minf", "stbl"});
    auto tkhd = remux::child(trak, "tkhd");
    if (!mdhd || !stbl || !tkhd || mdhd->empty() || tkhd->size() < 84) return false;
    auto stsd = remux::child(*stbl, "stsd");
    auto stts = remux::child(*stbl, "stts");
    if (!stsd || !stts) return false;
    std::string_view entries;
    auto entry = only_entry(*stsd, entries);
    if (!entry) return false;
    std::string codec;
    if (entry->type == "avc1" || entry->type == "avc3") codec = "h264";
    else if (entry->type == "hvc1" || entry->type == "hev1") codec = "hevc";
    else if (entry->type == "mp4v") codec = "mpeg4";
    else return false;
    const auto body = entries.substr(entry->payload, entry->length);
    if (body.size() < 78) return false;
    const std::uint32_t width = be16(body, 24), height = be16(body, 26);
    if (codec == "mpeg4") {
        // Only MPEG-4 visual is told by this entry type and its layer header alone; other
        // object types in an mp4v entry are other codecs.
        auto esds = remux::child(body.substr(78), "esds");
        auto config = esds ? decoder_config(*esds, 0x20) : std::nullopt;
        auto size = config ? vol_size(*config) : std::nullopt;
        if (!size || size->first != width || size->second != height) return false;
    }
    if (width == 0 || height == 0 || (be32(*tkhd, tkhd->size() - 8) >> 16) != width ||
        (be32(*tkhd, tkhd->size() - 4) >> 16) != height)
        return false;
    // The compressor name: a length byte and up to 31 characters, plain ASCII only.
    const auto length = static_cast<std::uint8_t>(body[42]);
    if (length > 31) return false;
    const auto name = body.substr(43, length);
    for (char c : name)
        if (c < 0x20 || c > 0x7E) return false;
    if (!name.empty()) p.encoder = std::string(name);

    const auto version = static_cast<std::uint8_t>((*mdhd)[0]);
    std::uint64_t scale = 0;
    if (version == 0 && mdhd->size() >= 20) scale = be32(*mdhd, 12);
    else if (version == 1 && mdhd->size() >= 32) scale = be32(*mdhd, 20);
    else return false;
    if (stts->size() < 8) return false;
    const std::uint32_t count = be32(*stts, 4);
    if (stts->size() < 8 + std::uint64_t{count} * 8) return false;
    std::uint64_t frames = 0, ticks = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t n = be32(*stts, 8 + i * 8), delta = be32(*stts, 12 + i * 8);
        frames += n;
        ticks += n * delta;
    }
    if (scale == 0 || frames == 0 || ticks == 0) return false;
    // The rate as the reduced fraction ffprobe prints, which must fit its 32-bit terms.
    std::uint64_t num = scale * frames, den = ticks;
    const auto g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num > 0x7FFFFFFF || den > 0x7FFFFFFF) return false;
    p.fps = static_cast<double>(num) / static_cast<double>(den);
    p.video_codec = std::move(codec);
    p.width = width;
    p.height = height;
    return true;
}

}  // namespace

std::optional<ffmpeg::Probe> info(const std::filesystem::path& path) noexcept {
    try {
        if (auto moov = read_moov(path)) return moov_info(moov->payload, path, moov->file_size);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<ffmpeg::Probe> exact_info(const std::filesystem::path& path) noexcept {
    try {
        const auto ext = ffmpeg::ext_lower(path);
        if (ext != "mp4" && ext != "m4v" && ext != "m4a" && ext != "mov") return std::nullopt;
        auto moov = read_moov(path);
        // Fragmented files take their length from elsewhere than the movie header.
        if (!moov || moov->fragmented || remux::child(moov->payload, "mvex")) return std::nullopt;
        const std::string_view box = moov->payload;
        ffmpeg::Probe p;
        p.size = moov->file_size;
        auto mvhd = remux::child(box, "mvhd");
        if (!mvhd || mvhd->empty()) return std::nullopt;
        std::uint64_t scale = 0, duration = 0;
        const auto version = static_cast<std::uint8_t>((*mvhd)[0]);
        if (version == 0 && mvhd->size() >= 20) {
            scale = be32(*mvhd, 12);
            duration = be32(*mvhd, 16);
            if (duration == 0xFFFFFFFF) return std::nullopt;
        } else if (version == 1 && mvhd->size() >= 32) {
            scale = be32(*mvhd, 20);
            duration = be64(*mvhd, 24);
            if (duration == ~std::uint64_t{0}) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (scale == 0 || duration == 0 || duration > (std::uint64_t{1} << 50)) return std::nullopt;
        // ffprobe's duration is whole microseconds, rounded half away from zero.
        const auto micros = (static_cast<unsigned __int128>(duration) * 1'000'000 + scale / 2) / scale;
        p.duration = static_cast<double>(static_cast<std::uint64_t>(micros)) / 1e6;

        bool video = false, audio = false;
        for (const auto& b : remux::children(box)) {
            if (b.type != "trak") continue;
            const auto trak = box.substr(b.payload, b.length);
            auto hdlr = path_to(trak, {"mdia", "hdlr"});
            if (!hdlr || hdlr->size() < 12) return std::nullopt;
            const auto handler = hdlr->substr(8, 4);
            if (handler == "vide" && !video) {
                if (!read_picture(trak, p)) return std::nullopt;
                video = true;
            } else if (handler == "soun" && !audio) {
                if (!read_sound(trak, p)) return std::nullopt;
                audio = true;
            } else if (handler == "vide" || handler == "soun") {
                return std::nullopt;  // a second picture or sound track: keep to the plain case
            }
        }
        // A cover picture in the item list shows in ffprobe as a stream of its own.
        if (auto udta = remux::child(box, "udta"); udta && udta->find("covr") != std::string_view::npos)
            return std::nullopt;
        ffmpeg::settle_kind(p, video, audio, path);
        return p;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace mp4
