/*
 * Checks how HLS playlists are read and refused. Most tests hand playlist text and BASE straight
 * to the parsers and compare the variants, segments, keys and ranges that come back. The E2E tests
 * write playlists into a temporary folder, serve it over a loopback server and read them through
 * media_of or probe_live. Refusals arrive as errors::FailureError, whose code and sometimes raw
 * text is compared. Apart from the constant BASE, each test builds all it needs, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/engine/hls.hpp"
#include "core/engine/quick.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "support/test_support.hpp"

namespace hls = engine::hls;

namespace {
// Relative addresses are resolved against this one, and its last path part and query give way:
// 1080.m3u8 lands in /v/ without tok=1, and ../keys/k1 lands in /keys/. The query comes back only
// where the address itself is quoted, as in the refusal of an HTML page.
const net::Url BASE = net::Url::parse("https://cdn.example.com/v/master.m3u8?tok=1");
}

TEST(HlsMaster, VariantsLabelsAudioAndOrder) {
    // Six stream tags go in and four entries come out, highest rate first. A stream tag pairs with
    // the next address line, even across another tag such as the I-FRAME one, and is used up by
    // it: stray.m3u8 follows an address that already took the tag, so it yields nothing. The
    // carriage return after 1080.m3u8 must not end up in the address.
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"one\",URI=\"a1.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"two\",DEFAULT=YES,URI=\"a2.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"b1\",URI=\"b1.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"b2\",URI=\"b2.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",URI=\"subs.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"a\"\n"
        "720.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,AVERAGE-BANDWIDTH=4800000,RESOLUTION=1920x1080,AUDIO=\"b\"\n"
        "1080.m3u8\r\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2400000,RESOLUTION=1280x720\n"
        "720b.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1080x1920,AUDIO=\"none\"\n"
        "portrait.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframe.m3u8\"\n"
        "audio-only.m3u8\n"
        "stray.m3u8\n"
        "#EXT-X-STREAM-INF:CODECS=\"x\"\n"
        "nobw.m3u8\n";
    auto v = hls::parse_master(text, BASE);
    // The 720p twins keep the higher one; the portrait 1080x1920 shares the 1080p label and is
    // dropped after the landscape one, which has the higher rate.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].p, "1080p");
    EXPECT_EQ(v[0].r, "1920\u00d71080");
    // AVERAGE-BANDWIDTH wins over BANDWIDTH when both are given: 4800000, not 5000000, is kept,
    // and b is that rate in millions.
    EXPECT_DOUBLE_EQ(v[0].b, 4.8);
    EXPECT_EQ(v[0].bandwidth, 4800000u);
    EXPECT_EQ(v[0].url, "https://cdn.example.com/v/1080.m3u8");
    EXPECT_EQ(v[0].audio, "https://cdn.example.com/v/b1.m3u8");  // no default: the first wins
    EXPECT_EQ(v[1].p, "720p");
    EXPECT_DOUBLE_EQ(v[1].b, 2.5);
    EXPECT_EQ(v[1].audio, "https://cdn.example.com/v/a2.m3u8");  // the later default wins
    EXPECT_EQ(v[2].p, "64 kbps");
    EXPECT_EQ(v[2].r, "");
    EXPECT_EQ(v[2].url, "https://cdn.example.com/v/audio-only.m3u8");
    EXPECT_EQ(v[3].p, "0 kbps");
    EXPECT_DOUBLE_EQ(v[3].b, 0);
    EXPECT_FALSE(v[3].audio);

    EXPECT_TRUE(hls::is_master(text));
    EXPECT_FALSE(hls::is_master("#EXTM3U\n#EXTINF:1,\na.ts\n"));
}

TEST(HlsMaster, EqualRoundedRatesKeepPlaylistOrder) {
    auto v = hls::parse_master(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=640x360\nlow.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3040000,RESOLUTION=960x540\nhigh.m3u8\n",
        BASE);
    // To one decimal, 3.00 and 3.04 million are both 3.0, so neither outranks the other. Ordering
    // by the raw rate would put 540p first.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].p, "360p");
    EXPECT_EQ(v[1].p, "540p");
}

TEST(HlsMaster, RatesBeyondAnIntegerAreNoRate) {
    // 1e300 is a finite double but far outside any 64-bit integer, and C++ leaves such a
    // conversion undefined. The rate becomes 0 instead, and the variant itself stays.
    auto v = hls::parse_master("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1e300,RESOLUTION=640x360\nlow.m3u8\n", BASE);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bandwidth, 0u);
}

TEST(HlsMaster, UnreadableRatesAreNoRate) {
    // A floating-point parser can accept these texts, so accepting is not enough: 2e19 is just
    // above 2^64, about 1.8447e19, and the long row of digits is 2^64 times 1000.
    for (const char* rate : {"nan", "inf", "-inf", "-5000", "-0", "-nan", "18446744073709551616000", "2e19"}) {
        auto v = hls::parse_master(fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={}\nlow.m3u8\n", rate), BASE);
        ASSERT_EQ(v.size(), 1u) << rate;
        EXPECT_EQ(v[0].p, "0 kbps") << rate;
        // Negative zero also equals 0.0, so this check alone cannot tell them apart; the label
        // above would show the minus sign.
        EXPECT_EQ(v[0].b, 0.0) << rate;
        EXPECT_EQ(v[0].bandwidth, 0u) << rate;
    }
}

// A master playlist at the size cap may list hundreds of thousands of variants: only the first
// MAX_VARIANTS are read.
TEST(HlsMaster, VariantsPastTheCapAreNotRead) {
    std::string text = "#EXTM3U\n";
    for (std::size_t i = 1; i <= 20'000; ++i) text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}\nv{}.m3u8\n", i * 1000, i);
    auto v = hls::parse_master(text, BASE);
    ASSERT_EQ(v.size(), hls::MAX_VARIANTS);
    // Rates rise down the list. A reader that took in everything and then kept the highest rates
    // would also return MAX_VARIANTS entries, but with rates above this bound.
    EXPECT_TRUE(std::ranges::all_of(v, [](const auto& x) { return x.bandwidth <= hls::MAX_VARIANTS * 1000; }));
}

// A playlist at the size cap holds millions of segments; reading them all once took half a
// minute and a gigabyte. Refused by count, in the reader and the quick probe that uses it.
TEST(HlsMediaE2E, MillionsOfSegmentsAreRefused) {
    // One segment takes 13 bytes, 11 for the EXTINF line and 2 for the address, so the loop stops
    // just within MAX_PLAYLIST_BYTES. The refusal must therefore come from the segment count, not
    // from the size.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    while (text.size() + 13 <= hls::MAX_PLAYLIST_BYTES) text += "#EXTINF:1,\na\n";
    auto t0 = std::chrono::steady_clock::now();
    try {
        (void)hls::parse_media(text, BASE);
        ADD_FAILURE() << "accepted";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::NoMedia);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    testing_support::TempDir dir;
    std::ofstream(dir / "huge.m3u8") << text;
    testing_support::TestServer server(dir.path());
    http::Client client;
    login::Jar jar;
    try {
        (void)hls::probe_live(client, server.url("/huge.m3u8"), {}, jar, false);
        ADD_FAILURE() << "accepted";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::NoMedia);
    }
    // Just under the count still reads.
    std::string fine = "#EXTM3U\n";
    // Exactly MAX_SEGMENTS entries go in, so the limit itself is still accepted.
    for (std::size_t i = 0; i < hls::MAX_SEGMENTS; ++i) fine += "#EXTINF:1,\na\n";
    EXPECT_EQ(hls::parse_media(fine + "#EXT-X-ENDLIST\n", BASE).segments.size(), hls::MAX_SEGMENTS);
}

// No range may end before it starts: one whose end would pass the largest offset is unreadable.
TEST(HlsMedia, RangesPastTheLargestOffsetAreUnreadable) {
    // The largest offset is 2^64 - 1. Ten bytes from there do not fit, and 2 bytes from 2^64 - 2
    // would end at 2^64, one too far. But 2^64 - 1 bytes from 0, and 1 byte from 2^64 - 2, both
    // end exactly on the largest offset and are kept. Only the range is dropped, not the map or
    // segment that carried it.
    auto m = hls::parse_media(
        "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@18446744073709551615\"\n"
        "#EXT-X-BYTERANGE:2@18446744073709551614\na.ts\n"
        "#EXT-X-BYTERANGE:18446744073709551615@0\nb.ts\n"
        "#EXT-X-BYTERANGE:5\nb.ts\n"
        "#EXT-X-BYTERANGE:1@18446744073709551614\nc.ts\n",
        BASE);
    ASSERT_TRUE(m.init);
    EXPECT_EQ(m.init->range, std::nullopt);
    ASSERT_EQ(m.segments.size(), 4u);
    EXPECT_EQ(m.segments[0].range, std::nullopt);
    EXPECT_EQ(m.segments[1].range, (hls::ByteRange{18446744073709551615u, 0}));
    EXPECT_EQ(m.segments[2].range, std::nullopt);  // would continue past the end
    EXPECT_EQ(m.segments[3].range, (hls::ByteRange{1, 18446744073709551614u}));
}

// A range line that is empty, negative or beyond 64 bits is unreadable, as if it were not there.
TEST(HlsMedia, MalformedRangesAreUnreadable) {
    // 18446744073709551616 is 2^64, one more than 64 bits hold. In "5@" the offset is announced
    // but absent, which differs from a plain "5", a valid range that continues from the one
    // before.
    for (const char* range : {"0@5", "-5@5", "18446744073709551616", "18446744073709551616@0", "5@-1", "5@", "x", ""}) {
        auto m = hls::parse_media(fmt::format("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"{}\"\n"
                                              "#EXT-X-BYTERANGE:{}\na.ts\n",
                                              range, range),
                                  BASE);
        ASSERT_TRUE(m.init) << range;
        EXPECT_EQ(m.init->range, std::nullopt) << range;
        ASSERT_EQ(m.segments.size(), 1u) << range;
        EXPECT_EQ(m.segments[0].range, std::nullopt) << range;
    }
}

TEST(HlsMedia, SegmentsKeysRangesAndMarkers) {
    // Blank text before #EXTM3U is allowed. A key tag covers the segments after it until the next
    // key tag, so k1 serves both 100 and 101. Durations that are empty or no number count as 0,
    // and numbering goes up by one per segment from MEDIA-SEQUENCE.
    const std::string text =
        "  \n#EXTM3U\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-MEDIA-SEQUENCE:100\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@16\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1\",IV=0x1\n"
        "#EXTINF:5.005,title one\n"
        "#EXT-X-BYTERANGE:1000@0\n"
        "media.mp4\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXTINF:,\n"
        "#EXT-X-BYTERANGE:500\n"
        "media.mp4\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0x0102030405060708090a0b0c0d0e0f1011\n"
        "#EXTINF:4\n"
        "#EXT-X-BYTERANGE:300\n"
        "other.mp4\n"
        "#EXT-X-KEY:METHOD=NONE\n"
        "#EXTINF:bad\n"
        "plain.ts\n"
        "#EXT-X-ENDLIST\n";
    auto m = hls::parse_media(text, BASE);
    EXPECT_EQ(m.target_duration, 6.0);
    ASSERT_TRUE(m.init);
    EXPECT_EQ(m.init->url, "https://cdn.example.com/v/init.mp4");
    EXPECT_EQ(m.init->range, (hls::ByteRange{720, 16}));
    EXPECT_TRUE(m.ended);
    ASSERT_EQ(m.segments.size(), 4u);

    struct Want {
        std::uint64_t seq;
        double duration;
        std::optional<hls::ByteRange> range;
        std::optional<std::string> key_uri;
    };
    const Want want[] = {
        {100, 5.005, hls::ByteRange{1000, 0}, "https://cdn.example.com/keys/k1"},
        {101, 0, hls::ByteRange{500, 1000}, "https://cdn.example.com/keys/k1"},  // continues the same address
        {102, 4, hls::ByteRange{300, 0}, "https://cdn.example.com/v/k2"},        // another address starts at 0
        {103, 0, std::nullopt, std::nullopt},                                    // METHOD=NONE ends encryption
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& s = m.segments[i];
        EXPECT_EQ(s.seq, want[i].seq) << i;
        EXPECT_DOUBLE_EQ(s.duration, want[i].duration) << i;
        EXPECT_EQ(s.range, want[i].range) << i;
        EXPECT_EQ(s.key ? s.key->uri : std::nullopt, want[i].key_uri) << i;
    }
    // IV=0x1 is short and is filled with zeros on the left, so the 1 lands in the last of the 16
    // bytes.
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    EXPECT_EQ(m.segments[0].key->iv, one);
    EXPECT_EQ(m.segments[0].key->method, "AES-128");
    EXPECT_FALSE(m.segments[2].key->iv);  // 34 digits: more than 16 bytes, but the key counts
    EXPECT_DOUBLE_EQ(m.duration(), 9.005);
}

TEST(HlsMedia, SequenceDefaultsAndRefusals) {
    // An unreadable MEDIA-SEQUENCE counts as 0, so the three segments are numbered 0, 1 and 2.
    // Address lines make segments even with no EXTINF before them.
    auto m = hls::parse_media("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:x\na.ts\nb.ts\nc.ts\n", BASE);
    ASSERT_EQ(m.segments.size(), 3u);
    EXPECT_EQ(m.segments[2].seq, 2u);
    EXPECT_FALSE(m.ended);
    EXPECT_FALSE(m.target_duration);

    try {
        (void)hls::parse_media("<!doctype html><html></html>", BASE);
        FAIL() << "an HTML page parsed";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::NoMedia);
        EXPECT_NE(e.failure.raw.find("not an M3U8 playlist (https://cdn.example.com/v/master.m3u8?tok=1): <!doctype"),
                  std::string::npos);
    }
}

TEST(HlsDrm, KeyTagsAndSessionKeys) {
    struct Case {
        std::optional<std::string> master;
        std::string media;
        std::optional<std::string> found;
    };
    // SAMPLE-AES counts as DRM by its method alone. AES-128 counts when KEYFORMAT names a DRM
    // system, but not when it is identity, so the third case finds nothing. In the last case the
    // media playlist has no key tag and the session key is found in the master text.
    const Case cases[] = {
        {std::nullopt, "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n",
         "EXT-X-KEY: METHOD=SAMPLE-AES KEYFORMAT="},
        {std::nullopt, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\na.ts\n",
         "EXT-X-KEY: METHOD=AES-128 KEYFORMAT=com.apple.streamingkeydelivery"},
        {std::nullopt, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"\na.ts\n", std::nullopt},
        {"#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
         "#EXTM3U\na.ts\n", "EXT-X-SESSION-KEY: METHOD=SAMPLE-AES,URI=\"skd://x\""},
    };
    for (const auto& c : cases) {
        auto media = hls::parse_media(c.media, BASE);
        auto master = c.master ? std::optional<std::string_view>(*c.master) : std::nullopt;
        EXPECT_EQ(hls::drm_in(master, media), c.found) << c.media;
    }
    auto f = hls::drm_failure("https://x/y", "EXT-X-KEY: METHOD=SAMPLE-AES KEYFORMAT=");
    EXPECT_EQ(f.code, errors::ErrorCode::Drm);
    EXPECT_EQ(f.raw, "EXT-X-KEY: METHOD=SAMPLE-AES KEYFORMAT= (https://x/y)");
    EXPECT_EQ(hls::live_failure("https://x/l.m3u8").raw, "M3U8 has no #EXT-X-ENDLIST: https://x/l.m3u8");
}

TEST(HlsAttrs, QuotedValuesAndTrailingNames) {
    // The comma inside quotes does not split B, and C is dropped because it has no value. Space
    // before a name is skipped, while space after the equals sign belongs to an unquoted value.
    auto a = hls::attrs("A=1, B=\"x,y\",C");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a["A"], "1");
    EXPECT_EQ(a["B"], "x,y");
    EXPECT_EQ(hls::attrs("A= 1")["A"], " 1");
}

TEST(HlsFetchE2E, MasterLeadsToTheFirstVariantWithHeaders) {
    testing_support::TempDir dir;
    {
        std::ofstream(dir / "master.m3u8") << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=2x2\nmedia.m3u8\n";
        std::ofstream(dir / "media.m3u8") << "#EXTM3U\n#EXTINF:2,\ns0.ts\n#EXT-X-ENDLIST\n";
        std::ofstream(dir / "page.m3u8") << std::string(64, 'x');
    }
    testing_support::TestServer server(dir.path());
    http::Client client;
    auto m = hls::media_of(client, server.url("/master.m3u8"), {{"X-Probe", "yes"}});
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].url, server.url("/s0.ts"));
    EXPECT_TRUE(m.ended);
    auto log = server.requests();
    // One request is for the master and one for its variant. Looking at the second shows that the
    // caller's headers are passed on, not just used for the first address.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("\"X-Probe\": \"yes\""), std::string::npos);

    EXPECT_THROW((void)hls::media_of(client, server.url("/missing.m3u8"), {}), errors::FailureError);
    EXPECT_THROW((void)hls::media_of(client, "file:///etc/passwd", {}), std::exception);
}

// Addresses that are not http(s), given or read from a master playlist, are refused as
// unsupported by both readers before anything is fetched from them.
TEST(HlsFetchE2E, NonWebAddressesAreUnsupported) {
    testing_support::TempDir dir;
    std::ofstream(dir / "to-file.m3u8") << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nfile:///etc/passwd\n";
    std::ofstream(dir / "to-ftp.m3u8") << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nftp://example.com/v.m3u8\n";
    testing_support::TestServer server(dir.path());
    http::Client client;
    login::Jar jar;
    const std::string links[] = {"file:///etc/passwd", "ftp://example.com/m.m3u8", server.url("/to-file.m3u8"),
                                 server.url("/to-ftp.m3u8")};
    for (const auto& link : links) {
        for (int reader = 0; reader < 2; ++reader) {
            try {
                if (reader == 0) (void)hls::media_of(client, link, {});
                else (void)hls::probe_live(client, link, {}, jar, true);
                ADD_FAILURE() << link;
            } catch (const errors::FailureError& e) {
                EXPECT_EQ(e.failure.code, errors::ErrorCode::Unsupported) << link << " reader " << reader;
            }
        }
    }
}
