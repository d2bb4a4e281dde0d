#include <gtest/gtest.h>

#include "core/engine/hls.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "support/test_support.hpp"

namespace hls = engine::hls;

namespace {
const net::Url BASE = net::Url::parse("https://cdn.example.com/v/master.m3u8?tok=1");
}

TEST(HlsMaster, VariantsLabelsAudioAndOrder) {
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
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].p, "360p");
    EXPECT_EQ(v[1].p, "540p");
}

TEST(HlsMaster, RatesBeyondAnIntegerAreNoRate) {
    auto v = hls::parse_master("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1e300,RESOLUTION=640x360\nlow.m3u8\n", BASE);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bandwidth, 0u);
}

TEST(HlsMedia, SegmentsKeysRangesAndMarkers) {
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
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    EXPECT_EQ(m.segments[0].key->iv, one);
    EXPECT_EQ(m.segments[0].key->method, "AES-128");
    EXPECT_FALSE(m.segments[2].key->iv);  // 34 digits: more than 16 bytes, but the key counts
    EXPECT_DOUBLE_EQ(m.duration(), 9.005);
}

TEST(HlsMedia, SequenceDefaultsAndRefusals) {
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
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("\"X-Probe\": \"yes\""), std::string::npos);

    EXPECT_THROW((void)hls::media_of(client, server.url("/missing.m3u8"), {}), errors::FailureError);
    EXPECT_THROW((void)hls::media_of(client, "file:///etc/passwd", {}), std::exception);
}
