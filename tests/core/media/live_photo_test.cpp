/*
 * Checks the functions that stamp an identifier into a JPEG and a MOV so the two can be paired.
 * Small inputs are put together byte by byte from helpers, passed through jpeg_with_id or
 * mov_with_id, and compared with output spelled out by hand, so a wrong offset or length shows up
 * as a byte difference. Malformed inputs are matched against the exact error text. The last test
 * runs real encoder output through the same calls and reads the identifier back with outside
 * tools, so it needs ffmpeg, ffprobe and exiftool on the path.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>

#include "core/media/live_photo.hpp"
#include "support/test_support.hpp"

using live_photo::Bytes;

namespace {

// The hand-written sizes below count on these 36 characters: 37 with the closing NUL in the maker
// note, 52 in the MOV data box. An identifier of another length would make those constants wrong.
const std::string PHOTO_ID = "0F1E2D3C-4B5A-4987-A6B5-C4D3E2F10A0B";

// Takes ints so that character literals and values above 127 can share one braced list without
// narrowing errors; only the low 8 bits of each are kept.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void add(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void add32(Bytes& out, std::uint32_t v) { add(out, bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)})); }

// Half-open range [from, to) with no bounds check, so callers must know the size first.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The new Exif segment written out by hand from the layout, for a byte-exact comparison.
Bytes expected_exif(std::optional<std::uint16_t> orientation) {
    Bytes note;
    // The length is given because the text ends in a NUL, which a plain literal converted to a
    // string_view would lose.
    add(note, std::string_view("Apple iOS\0", 10));
    add(note, bytes({0, 1}));
    add(note, "MM");
    // One big-endian entry: tag 0x11, ASCII, 37 bytes. Its offset counts from the start of the
    // note, not of the TIFF data: 10 + 2 + 2 + 18 = 32 = 0x20.
    add(note, bytes({0, 1, 0, 0x11, 0, 2, 0, 0, 0, 37, 0, 0, 0, 0x20, 0, 0, 0, 0}));
    add(note, PHOTO_ID);
    note.push_back(0);
    Bytes tiff = bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8});
    if (orientation) {
        // Only the low byte of the orientation is written, which is enough for the values used
        // here. The two zeros after it fill the 4-byte value field.
        add(tiff, bytes({0, 2, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, *orientation, 0, 0}));
        // The pointer to the Exif directory is the offset right after this one: 8 header + 14 + 16
        // = 38 = 0x26. The note then starts 18 bytes later, at 0x38.
        add(tiff, bytes({0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0x26, 0, 0, 0, 0}));
        add(tiff, bytes({0, 1, 0x92, 0x7C, 0, 7, 0, 0, 0, 69, 0, 0, 0, 0x38, 0, 0, 0, 0}));
    } else {
        // Without an orientation there is one entry less, so both offsets drop by 12: 8 + 18 =
        // 0x1A, and 0x2C for the note.
        add(tiff, bytes({0, 1, 0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0x1A, 0, 0, 0, 0}));
        add(tiff, bytes({0, 1, 0x92, 0x7C, 0, 7, 0, 0, 0, 69, 0, 0, 0, 0x2C, 0, 0, 0, 0}));
    }
    add(tiff, note);
    Bytes seg = bytes({0xFF, 0xE1});
    // The segment length covers its own 2 bytes and the 6 of the Exif signature, but not the
    // marker: 8 + 113 = 121 without an orientation, 8 + 125 = 133 with one.
    seg.push_back(static_cast<std::uint8_t>((8 + tiff.size()) >> 8));
    seg.push_back(static_cast<std::uint8_t>(8 + tiff.size()));
    add(seg, std::string_view("Exif\0\0", 6));
    add(seg, tiff);
    return seg;
}

// An Exif APP1 segment holding only an orientation, in either byte order.
Bytes old_exif(bool little, int orientation) {
    auto u16 = [&](int v) { return little ? bytes({v & 255, v >> 8}) : bytes({v >> 8, v & 255}); };
    Bytes tiff = little ? bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0}) : bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8});
    add(tiff, u16(2));
    add(tiff, u16(0x010F));  // Make, passed over
    add(tiff, u16(2));
    // A value of up to 4 bytes sits in the entry itself, so no offset is needed here.
    add(tiff, little ? bytes({4, 0, 0, 0, 'A', 'b', 'c', 0}) : bytes({0, 0, 0, 4, 'A', 'b', 'c', 0}));
    add(tiff, u16(0x0112));
    add(tiff, u16(3));
    add(tiff, little ? bytes({1, 0, 0, 0}) : bytes({0, 0, 0, 1}));
    add(tiff, u16(orientation));
    // Two bytes pad the orientation to its 4-byte field; the other four are a next-directory
    // offset of 0, which ends the chain.
    add(tiff, bytes({0, 0, 0, 0, 0, 0}));
    Bytes seg = bytes({0xFF, 0xE1, 0, int(8 + tiff.size())});
    add(seg, std::string_view("Exif\0\0", 6));
    add(seg, tiff);
    return seg;
}

const Bytes APP0 = bytes({0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
const Bytes APP2 = bytes({0xFF, 0xE2, 0, 6, 'I', 'C', 'C', 0});
const Bytes REST = bytes({0xFF, 0xDB, 0, 4, 1, 2, 0xFF, 0xD9});

std::string photo_error_of(const std::function<void()>& work) {
    return testing_support::error_message<live_photo::Error>(work);
}

// The size field counts the 8-byte header, so box("moov", 50) states 58.
Bytes box(std::string_view type, std::size_t payload) {
    Bytes out;
    add32(out, static_cast<std::uint32_t>(8 + payload));
    add(out, type);
    out.insert(out.end(), payload, 0xAB);
    return out;
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Captures standard output only and drops the exit status, which is why callers that need success
// append "&& echo ok". Trailing line ends are stripped so results compare directly; a pipe that
// cannot be opened gives an empty string.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(LivePhoto, NewIdsAreRandomVersionFourUuids) {
    // The fixed 4 is the version digit and [89AB] holds the variant bits; lower-case hex does not
    // match.
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = live_photo::new_id();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(LivePhoto, JpegGetsOneExifSegmentInTheRightPlace) {
    auto exif = expected_exif(std::nullopt);
    ASSERT_EQ(exif.size(), 2u + 121u);
    struct Case {
        const char* name;
        Bytes input;
        Bytes want;
    };
    // Puts the start-of-image marker in front, so the cases list only what follows it.
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out = bytes({0xFF, 0xD8});
        for (const auto& p : parts) add(out, p);
        return out;
    };
    // The rules these cases fix: old Exif segments are removed, their orientation is carried over,
    // and the new segment goes after APP0 if there is one, otherwise straight after the start
    // marker, and before APP2. A tail too short to hold a segment header is kept as it is.
    const Case cases[] = {
        {"no APPn", concat({REST}), concat({exif, REST})},
        {"APP0 and Exif, big-endian", concat({APP0, old_exif(false, 6), REST}),
         concat({APP0, expected_exif(6), REST})},
        {"Exif before APP0, little-endian", concat({old_exif(true, 6), APP0, APP2, REST}),
         concat({APP0, expected_exif(6), APP2, REST})},
        {"only APP2", concat({APP2, REST}), concat({exif, APP2, REST})},
        {"two Exif segments: the last decides", concat({old_exif(false, 3), APP0, old_exif(true, 8)}),
         concat({APP0, expected_exif(8)})},
        {"too short to walk", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0}), concat({exif, bytes({0xFF, 0xE1, 0})})},
        {"Exif segment without TIFF data ends the file", concat({bytes({0xFF, 0xE1, 0, 8, 'E', 'x', 'i', 'f', 0, 0})}),
         concat({exif})},
        {"Exif segment cut inside its TIFF header ends the file",
         concat({bytes({0xFF, 0xE1, 0, 12, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42})}), concat({exif})},
    };
    for (const auto& c : cases) EXPECT_EQ(live_photo::jpeg_with_id(c.input, PHOTO_ID), c.want) << c.name;
    EXPECT_EQ(expected_exif(6)[3], 133);
}

TEST(LivePhoto, JpegRefusals) {
    EXPECT_EQ(photo_error_of([] { (void)live_photo::jpeg_with_id(bytes({0x89, 'P', 'N', 'G'}), PHOTO_ID); }), "不是 JPEG");
    EXPECT_EQ(photo_error_of([] { (void)live_photo::jpeg_with_id(bytes({0xFF}), PHOTO_ID); }), "不是 JPEG");
    // The segment claims 40 bytes, but only 4 remain counting the length field itself.
    EXPECT_EQ(photo_error_of([] { (void)live_photo::jpeg_with_id(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 40, 1, 2}), PHOTO_ID); }),
              "JPEG 的段长度不对");
}

TEST(LivePhoto, MovGetsAMetadataBoxAtTheEndOfMoov) {
    Bytes input = box("ftyp", 12);
    add(input, box("mdat", 100));
    auto moov_at = input.size();
    add(input, box("moov", 50));
    auto out = live_photo::mov_with_id(input, PHOTO_ID);
    // Must stop the test on a mismatch, since the slices below index by these sizes. 171 is the
    // 8-byte meta header plus hdlr 33, keys 62 and ilst 68.
    ASSERT_EQ(out.size(), input.size() + 171);
    // Only the moov size and the tail change.
    EXPECT_EQ(slice(out, 0, moov_at), slice(input, 0, moov_at));
    // Growing the last box moves nothing before it, so offsets into mdat stay valid; that is why
    // moov has to come last.
    EXPECT_EQ(slice(out, moov_at, moov_at + 4), bytes({0, 0, 0, 58 + 171}));
    EXPECT_EQ(slice(out, moov_at + 4, input.size()), slice(input, moov_at + 4, input.size()));

    Bytes meta;
    add32(meta, 171);
    add(meta, "meta");
    add(meta, bytes({0, 0, 0, 0x21}));
    add(meta, "hdlr");
    meta.insert(meta.end(), 8, 0);
    add(meta, "mdta");
    meta.insert(meta.end(), 13, 0);
    add(meta, bytes({0, 0, 0, 0x3E}));
    add(meta, "keys");
    // One key of 0x2E = 46 bytes: 8 for size and namespace, 38 for the name.
    add(meta, bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x2E}));
    add(meta, "mdta");
    add(meta, "com.apple.quicktime.content.identifier");
    add(meta, bytes({0, 0, 0, 68}));
    add(meta, "ilst");
    // Sizes nest: the data box is 16 + 36 = 52, the item around it 60, and ilst 68. The 1 between
    // them is the item's key index, counted from 1.
    add(meta, bytes({0, 0, 0, 60, 0, 0, 0, 1, 0, 0, 0, 52}));
    add(meta, "data");
    add(meta, bytes({0, 0, 0, 1, 0, 0, 0, 0}));
    add(meta, PHOTO_ID);
    EXPECT_EQ(slice(out, input.size(), out.size()), meta);

    // A moov whose size field is 0 runs to the end of the file.
    Bytes open_ended = box("ftyp", 4);
    add(open_ended, bytes({0, 0, 0, 0}));
    add(open_ended, "moov");
    open_ended.insert(open_ended.end(), 20, 1);
    auto grown = live_photo::mov_with_id(open_ended, PHOTO_ID);
    // The open size becomes a real one: 8 header + 20 payload = 28, plus the added 171.
    EXPECT_EQ(slice(grown, 12, 16), bytes({0, 0, 0, 28 + 171}));
}

TEST(LivePhoto, MovRefusals) {
    auto moov_first = box("moov", 10);
    add(moov_first, box("mdat", 10));
    auto trailing = box("moov", 10);
    add(trailing, bytes({1, 2, 3}));
    // A size field of 1 means that a 64-bit size follows the type.
    auto big = bytes({0, 0, 0, 1});
    add(big, "mdat");
    add(big, bytes({0, 0, 0, 0, 0, 0, 0, 16}));
    auto past_end = box("mdat", 4);  // then a moov whose size runs past the end
    add32(past_end, 500);
    add(past_end, "moov");
    // A box cannot be smaller than its own 8-byte header.
    auto tiny = bytes({0, 0, 0, 4});
    add(tiny, "moov");
    const std::pair<Bytes, const char*> cases[] = {
        {bytes({0, 0, 0, 8, 'm', 'o', 'o'}), "不是 MOV"},
        {moov_first, "moov 不在文件最后"},
        {trailing, "moov 不在文件最后"},
        {past_end, "moov 不在文件最后"},
        {big, "盒子是 64 位长度，不处理"},
        {tiny, "MOV 的盒子长度不对"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(photo_error_of([&] { (void)live_photo::mov_with_id(input, PHOTO_ID); }), want);
}

// The pair made from real encoder output is read back by exiftool and ffprobe.
TEST(LivePhotoE2E, ExiftoolAndFfprobeReadTheSameIdentifier) {
    testing_support::TempDir dir;
    auto jpg = dir / "still.jpg", mov = dir / "clip.mov";
    ASSERT_EQ(shell_output("ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 '" + jpg.string() + "' && echo ok"), "ok");
    // Without the faststart flag ffmpeg writes moov after mdat, the order mov_with_id requires.
    ASSERT_EQ(shell_output("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4 '" + mov.string() +
                  "' && echo ok"),
              "ok");
    auto id = live_photo::new_id();
    // The file is read completely before write_bytes opens and truncates the same path.
    write_bytes(jpg, live_photo::jpeg_with_id(read_bytes(jpg), id));
    write_bytes(mov, live_photo::mov_with_id(read_bytes(mov), id));

    // Older exiftool releases call the maker-note entry MediaGroupUUID.
    EXPECT_EQ(shell_output("exiftool -s3 -MakerNotes:ContentIdentifier -MakerNotes:MediaGroupUUID '" + jpg.string() + "'"), id);
    EXPECT_EQ(shell_output("exiftool -s3 -ContentIdentifier '" + mov.string() + "'"), id);
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries format_tags=com.apple.quicktime.content.identifier -of "
                  "default=nw=1:nk=1 '" +
                  mov.string() + "'"),
              id);
    // The pictures still decode.
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=width -of default=nw=1:nk=1 '" + jpg.string() + "'"), "64");
    // Counts frames by decoding them: one second at 10 per second gives 10.
    EXPECT_EQ(shell_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of default=nw=1:nk=1 '" +
                  mov.string() + "'"),
              "10");
}
