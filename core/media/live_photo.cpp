/*
 * Writes an identifier into a JPEG and a QuickTime file so that the two can be paired. For the
 * still, the leading application segments are walked, old Exif data is dropped except for its
 * orientation, and a newly built Exif segment goes in. For the clip, a metadata box is built and
 * added to the end of the final moov box. Both rewrites return a new buffer and share the
 * big-endian writers; the caller must pass the same identifier to both.
 */
#include "core/media/live_photo.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/base/util.hpp"

namespace live_photo {

namespace {

// The metadata key under which QuickTime keeps a live photo's identifier.
constexpr std::string_view MOV_KEY = "com.apple.quicktime.content.identifier";

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Big-endian, and only the low 32 bits are kept, so mov_with_id checks the grown size before
// writing it.
void put32(Bytes& out, std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// The orientation in an Exif segment's TIFF data, if it has one.
std::optional<std::uint16_t> orientation_of(const std::uint8_t* tiff, std::size_t n) {
    if (n < 2) return std::nullopt;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
    else return std::nullopt;
    if (n < 8) return std::nullopt;
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (std::uint32_t{tiff[at + 1]} << 8) | tiff[at] : be16(tiff + at);
    };
    auto u32 = [&](std::size_t at) -> std::uint64_t {
        return little ? (std::uint64_t{u16(at + 2)} << 16) | u16(at) : be32(tiff + at);
    };
    std::uint64_t ifd = u32(4);
    if (ifd + 2 > n) return std::nullopt;
    auto count = std::min<std::uint32_t>(u16(ifd), 256);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{k};
        if (entry + 12 > n) continue;
        // A SHORT sits in the first two bytes of the entry's four-byte value field in either byte
        // order, so offset 8 works for both.
        if (u16(entry) == 0x0112) return static_cast<std::uint16_t>(u16(entry + 8));
    }
    return std::nullopt;
}

Bytes exif_segment(std::string_view id, std::optional<std::uint16_t> orientation) {
    Bytes note;
    // The explicit length keeps the closing zero byte, which a view made from the literal alone
    // would lose.
    put(note, std::string_view("Apple iOS\0", 10));
    put16(note, 1);  // version
    put(note, "MM");
    put16(note, 1);  // one entry
    put16(note, 0x0011);
    put16(note, 2);  // ASCII
    put32(note, id.size() + 1);
    // Bytes before the text: 10 for the name, 2 version, 2 byte order, 2 count, 12 entry and 4 for
    // the next directory's offset, 32 in all.
    put32(note, 32);  // the value's offset inside the note
    put32(note, 0);
    put(note, id);
    note.push_back(0);

    // Offsets move by one 12-byte entry when IFD0 carries the orientation too.
    std::uint32_t shift = orientation ? 12 : 0;
    Bytes tiff;
    put(tiff, "MM");
    put16(tiff, 0x002A);
    put32(tiff, 8);
    put16(tiff, orientation ? 2 : 1);
    if (orientation) {
        put16(tiff, 0x0112);
        put16(tiff, 3);  // SHORT
        put32(tiff, 1);
        put16(tiff, *orientation);
        put16(tiff, 0);
    }
    put16(tiff, 0x8769);  // the Exif directory
    put16(tiff, 4);       // LONG
    put32(tiff, 1);
    // The 8-byte header, 2-byte count, 12-byte entry and 4-byte next offset end at 26; the Exif
    // directory takes another 18, which puts the maker note at 44. With orientation these become
    // 38 and 56.
    put32(tiff, 26 + shift);
    put32(tiff, 0);
    put16(tiff, 1);
    put16(tiff, 0x927C);  // the maker note
    put16(tiff, 7);       // UNDEFINED
    put32(tiff, note.size());
    put32(tiff, 44 + shift);
    put32(tiff, 0);
    tiff.insert(tiff.end(), note.begin(), note.end());

    Bytes segment{0xFF, 0xE1};
    // The length counts its own two bytes but not the marker: a 36-character identifier without
    // orientation gives 2 + 6 + 113 = 121.
    put16(segment, static_cast<std::uint32_t>(2 + 6 + tiff.size()));
    put(segment, std::string_view("Exif\0\0", 6));
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    return segment;
}

Bytes meta_box(std::string_view id) {
    Bytes hdlr;
    put32(hdlr, 33);
    put(hdlr, "hdlr");
    zeros(hdlr, 8);
    put(hdlr, "mdta");
    zeros(hdlr, 13);

    Bytes keys;
    put32(keys, 16 + 8 + MOV_KEY.size());
    put(keys, "keys");
    put32(keys, 0);  // version and flags
    put32(keys, 1);  // one key
    put32(keys, 8 + MOV_KEY.size());
    put(keys, "mdta");
    put(keys, MOV_KEY);

    Bytes data;
    put32(data, 16 + id.size());
    put(data, "data");
    put32(data, 1);  // UTF-8 text
    put32(data, 0);  // locale
    put(data, id);

    Bytes item;
    put32(item, 8 + data.size());
    // Where other boxes have a four-letter type, an item here holds the position of its key in the
    // keys box, counted from 1.
    put32(item, 1);  // the item of key 1
    item.insert(item.end(), data.begin(), data.end());

    Bytes ilst;
    put32(ilst, 8 + item.size());
    put(ilst, "ilst");
    ilst.insert(ilst.end(), item.begin(), item.end());

    Bytes meta;
    put32(meta, 8 + hdlr.size() + keys.size() + ilst.size());
    put(meta, "meta");
    for (const Bytes* part : {&hdlr, &keys, &ilst}) meta.insert(meta.end(), part->begin(), part->end());
    return meta;
}

}  // namespace

std::string new_id() {
    std::array<std::uint8_t, 16> b{};
    util::random_bytes(b);
    // The high half of this byte becomes the version, 4, so 0xAB turns into 0x4B. In byte 8 the
    // top two bits become binary 10, so 0xFF turns into 0xBF.
    b[6] = static_cast<std::uint8_t>(0x40 + (b[6] & 0x0F));
    b[8] = static_cast<std::uint8_t>(0x80 + (b[8] & 0x3F));
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02X}", b[i]);
    }
    return out;
}

Bytes jpeg_with_id(const Bytes& jpeg, std::string_view id) {
    const auto n = jpeg.size();
    if (n < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw Error("不是 JPEG");
    struct Slice {
        std::size_t begin, end;
        bool app0;
    };
    std::vector<Slice> kept;
    std::optional<std::uint16_t> orientation;
    std::size_t pos = 2;
    while (n - pos >= 4) {
        // Only the unbroken run of APP0 to APP15 segments at the start is looked at; from the
        // first other marker on, the bytes are copied unchanged.
        if (jpeg[pos] != 0xFF || jpeg[pos + 1] < 0xE0 || jpeg[pos + 1] > 0xEF) break;
        std::size_t length = be16(&jpeg[pos + 2]);
        std::size_t end = pos + 2 + length;
        if (end > n) throw Error("JPEG 的段长度不对");
        static constexpr std::uint8_t EXIF[] = {'E', 'x', 'i', 'f', 0, 0};
        // APP1 can also carry other data, such as XMP, which is kept. With several Exif segments
        // the last one decides the orientation, even if it has none.
        bool exif = jpeg[pos + 1] == 0xE1 && length >= 8 && std::equal(EXIF, EXIF + 6, jpeg.begin() + pos + 4);
        // Through data(): an Exif segment that ends the file has its TIFF data start at the
        // end, where indexing the vector would already be past it.
        if (exif) orientation = orientation_of(jpeg.data() + pos + 10, length - 8);
        else kept.push_back({pos, end, jpeg[pos + 1] == 0xE0});
        pos = end;
    }
    auto segment = exif_segment(id, orientation);

    Bytes out{0xFF, 0xD8};
    out.reserve(n + segment.size());
    auto append = [&](const Slice& s) { out.insert(out.end(), jpeg.begin() + s.begin, jpeg.begin() + s.end); };
    std::size_t first = 0;
    // A JFIF header must stay the first segment.
    if (!kept.empty() && kept.front().app0) append(kept[first++]);
    out.insert(out.end(), segment.begin(), segment.end());
    for (std::size_t i = first; i < kept.size(); ++i) append(kept[i]);
    out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
    return out;
}

Bytes mov_with_id(const Bytes& mov, std::string_view id) {
    const std::uint64_t n = mov.size();
    if (n < 8) throw Error("不是 MOV");
    std::uint64_t pos = 0, size = 0;
    for (;;) {
        std::uint64_t field = be32(&mov[pos]);
        if (field == 1) throw Error("盒子是 64 位长度，不处理");
        size = field == 0 ? n - pos : field;
        if (size < 8) throw Error("MOV 的盒子长度不对");
        std::uint64_t end = pos + size;
        // Going on only with 8 bytes left keeps the next header read in bounds. A box that
        // overshoots, or 1 to 7 stray bytes at the end, then fails the check after the loop.
        if (end > n || n - end < 8) break;
        pos = end;
    }
    if (pos + size != n || std::string_view(reinterpret_cast<const char*>(&mov[pos + 4]), 4) != "moov")
        throw Error("moov 不在文件最后");
    auto meta = meta_box(id);
    std::uint64_t grown = size + meta.size();
    if (grown >= (std::uint64_t{1} << 32)) throw Error("moov 太大");

    Bytes out;
    out.reserve(n + meta.size());
    out.insert(out.end(), mov.begin(), mov.begin() + static_cast<std::ptrdiff_t>(pos));
    // An explicit size is written even where the old field was 0. Because the box grows at the end
    // of the file, nothing before it moves and the chunk offsets inside moov still hold.
    put32(out, grown);
    out.insert(out.end(), mov.begin() + static_cast<std::ptrdiff_t>(pos + 4), mov.end());
    out.insert(out.end(), meta.begin(), meta.end());
    return out;
}

}  // namespace live_photo
