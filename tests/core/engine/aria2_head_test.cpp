/*
 * Checks what is learned about a link before its download begins: length, stream flag, file name
 * and page type. The end-to-end tests send aria2::head to a local server whose path picks the kind
 * of answer. The remaining tests call the decision helpers on hand-built values without a network.
 * Expectations sit in tables, and the row's path, type or link is printed when a check fails.
 */
#include <gtest/gtest.h>

#include "core/engine/aria2.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace aria2 = engine::aria2;

TEST(HeadProbeE2E, SizesStreamsAndNames) {
    testing_support::TempDir dir;
    testing_support::TestServer server(dir.path());
    http::Client client;
    struct Case {
        std::string path;
        std::optional<std::uint64_t> length;
        bool stream;
        std::string name;
    };
    // In the row with %25E4 the escapes are doubled because the query is decoded once on its way
    // into the header. The header then holds %E4%B8%AD%20a.mp4, which the probe decodes to the
    // expected name. In the last row both filename forms are present and the plain one, which
    // comes first, is expected.
    const Case cases[] = {
        // HEAD refused: the ranged GET's Content-Range total counts.
        {"/head/405/clip.mp4", 1048576, false, "clip.mp4"},
        {"/head/star/clip.mp4", std::nullopt, false, "clip.mp4"},
        // A server that ignores Range: its Content-Length counts.
        {"/head/full/file.bin", 5000, false, "file.bin"},
        // An icy- header makes a stream, whatever the length says.
        {"/head/icy/radio?t=audio/mpeg", std::nullopt, true, "radio.mp3"},
        {"/head/plain/nothing?t=video/mp4;%20codecs=avc1", std::nullopt, false, "nothing.mp4"},
        {"/head/plain/?t=image/png", std::nullopt, false, "download.png"},
        {"/head/plain/x?d=attachment;%20filename*=UTF-8''%25E4%25B8%25AD%2520a.mp4", std::nullopt, false,
         "\u4e2d a.mp4"},
        {"/head/plain/x?d=attachment;%20filename=\"first.mp4\";%20filename*=UTF-8''second.mp4", std::nullopt, false,
         "first.mp4"},
    };
    for (const auto& c : cases) {
        auto h = aria2::head(client, server.url(c.path), {}, login::Jar{});
        EXPECT_EQ(h.length, c.length) << c.path;
        EXPECT_EQ(h.stream, c.stream) << c.path;
        EXPECT_EQ(h.is_stream(), c.stream) << c.path;
        EXPECT_EQ(h.name, c.name) << c.path;
    }
    // A refused link must end in an error, not in a Head whose name was merely taken from the
    // address.
    try {
        (void)aria2::head(client, server.url("/status/404/x.mp4"), {}, login::Jar{});
        FAIL() << "a 404 answered";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Unavailable);
    }
}

TEST(HeadProbeE2E, RedirectAwayFromHttpIsUnsupported) {
    testing_support::TempDir dir;
    testing_support::TestServer server(dir.path());
    http::Client client;
    // Once decoded, the redirect target is a file: address, so following it would leave http and
    // reach a local path.
    try {
        (void)aria2::head(client, server.url("/login/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd"), {}, login::Jar{});
        ADD_FAILURE() << "no failure";
    } catch (const errors::FailureError& e) {
        EXPECT_EQ(e.failure.code, errors::ErrorCode::Unsupported);
    }
}

TEST(HeadProbe, StreamAndPageQuestions) {
    struct Case {
        std::optional<std::string> type;
        std::optional<std::uint64_t> length;
        bool stream, html;
    };
    // Type and length decide together: audio/mpeg without a length is a stream, with length 100 it
    // is a plain file. audio/mpegurl is a playlist type and does not count, despite its audio/
    // prefix. The HTML check ignores letter case and parameters such as charset.
    const Case cases[] = {
        {"audio/mpeg", std::nullopt, true, false},
        {"audio/mpeg", 100, false, false},
        {"audio/mpegurl", std::nullopt, false, false},
        {"application/ogg", std::nullopt, true, false},
        {"Text/HTML; charset=utf-8", std::nullopt, false, true},
        {"application/xhtml+xml", 5, false, true},
        {std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // The stored flag is false in each row, so a true is_stream() can come only from the type
        // and length.
        aria2::Head h{.length = c.length, .name = "x", .content_type = c.type, .stream = false};
        EXPECT_EQ(h.is_stream(), c.stream) << c.type.value_or("none");
        EXPECT_EQ(h.is_html(), c.html) << c.type.value_or("none");
    }
}

TEST(HeadProbe, FileNames) {
    struct Case {
        std::string link;
        std::optional<std::string> type;
        std::string name;
    };
    // The type supplies an extension only where the last path segment has none: clip becomes
    // clip.mp4, while my.clip stays. The dot in v1.2 belongs to a folder and does not count. An
    // empty segment becomes download, and a&b.mp4 is cut to a before audio/mpeg adds .mp3.
    const Case cases[] = {
        {"https://x.test/a/clip", "video/mp4; codecs=\"avc1\"", "clip.mp4"},
        {"https://x.test/a/v1.2/clip", "video/mp4", "clip.mp4"},
        {"https://x.test/a/my.clip", "video/mp4", "my.clip"},
        {"https://x.test/a/", "image/png", "download.png"},
        {"https://x.test/a/a+b.mp4", std::nullopt, "a b.mp4"},
        {"https://x.test/a/a&b.mp4", "audio/mpeg", "a.mp3"},
        {"https://x.test/a/odd", "application/x-unknown", "odd"},
    };
    for (const auto& c : cases) {
        // The view points into the row's own string, which outlives the call.
        auto type = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
        EXPECT_EQ(aria2::filename_from(c.link, std::nullopt, type), c.name) << c.link;
    }
    // The title keeps its spelling, but ext is lower-cased and has no dot.
    auto info = aria2::probe_info(aria2::Head{.length = 42, .name = "Movie.MP4", .content_type = {}, .stream = false});
    EXPECT_EQ(info.title, "Movie.MP4");
    EXPECT_EQ(info.ext, "mp4");
    EXPECT_EQ(info.filesize, 42u);
}
