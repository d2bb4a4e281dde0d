/*
 * Checks the yt-dlp wrapper without running yt-dlp: the argument list built from a request, the
 * parsing of its output lines and the reading of its info JSON. Argument tests either compare
 * everything after the 19 fixed strings, so that an extra option fails too, or look for one run of
 * neighbouring strings and ignore the rest. The progress template in the fixed head and the sample
 * lines given to parse_line are two ends of one format, so a change to one needs the same change
 * in the other.
 */
#include <gtest/gtest.h>

#include "core/engine/ytdlp.hpp"

namespace y = engine::ytdlp;

namespace {
// n must not exceed args.size(), since an iterator past end() is undefined; the ASSERT_GE ahead of
// the first use checks that for the 19-string head.
std::vector<std::string> tail_after(const std::vector<std::string>& args, std::size_t n) {
    return {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()};
}
// Matches neighbouring strings in the given order, so a flag parted from its value does not count.
bool has_run(const std::vector<std::string>& args, std::vector<std::string> run) {
    return std::ranges::search(args, run).begin() != args.end();
}
}  // namespace

TEST(YtdlpArgs, FixedHeadAndOutputForms) {
    model::AddRequest r;
    r.url = "https://site.test/v";
    auto a = y::download_args(r, "/save", "/save/.klipso-tmp/abc", std::nullopt, std::nullopt, {});
    ASSERT_GE(a.size(), 19u);
    // The order of the template's fields is what parse_line relies on: status, downloaded bytes,
    // exact total, estimated total, format id. The F line is printed after_move, when the path is
    // the final one.
    const std::vector<std::string> head{
        "--newline", "--progress", "--no-playlist", "--no-mtime", "-c", "--progress-template",
        "download:KLIPSO|P|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
        "%(progress.total_bytes_estimate)s|%(info.format_id)s",
        "--print", "after_move:KLIPSO|N|%(format_note)s", "--print", "after_move:KLIPSO|F|%(filepath)s", "-P", "/save",
        "-P", "temp:/save/.klipso-tmp/abc", "-o", "%(title).150B.%(ext)s", "-f", "bv*+ba/b"};
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 19), head);
    EXPECT_EQ(tail_after(a, 19), (std::vector<std::string>{"-S", "vcodec:h264,ext:mp4:m4a,res,acodec:m4a",
                                                            "--merge-output-format", "mp4", "--remux-video", "mp4"}));
    // Without conversion the -S preference for MP4-friendly codecs stays, but both options that
    // force an MP4 container go.
    a = y::download_args(r, "/save", "/t", std::nullopt, std::nullopt, {.allow_convert = false});
    EXPECT_EQ(tail_after(a, 19), (std::vector<std::string>{"-S", "vcodec:h264,ext:mp4:m4a,res,acodec:m4a"}));

    r.audio_only = true;
    r.format = "aac";
    a = y::download_args(r, "/save", "/t", std::nullopt, std::nullopt, {});
    // A request for aac comes out as the m4a container, while ogg below adds no format option and
    // keeps the source's audio as it is.
    EXPECT_EQ(tail_after(a, 19), (std::vector<std::string>{"-x", "--audio-format", "m4a", "--audio-quality", "0"}));
    r.format = "ogg";
    a = y::download_args(r, "/save", "/t", std::nullopt, std::nullopt, {});
    EXPECT_EQ(tail_after(a, 19), (std::vector<std::string>{"-x"}));

    // An image gets neither section nor output form; the downloader still applies.
    r = {};
    r.url = "https://site.test/p";
    r.section = model::Section{.start = 5, .end = 10, .precise = true};
    a = y::download_args(r, "/save", "/t", std::nullopt, y::Aria2Downloader{"/usr/bin/aria2c", 40}, {.image = true});
    // The requested 40 connections are held to 16, the most aria2c accepts for -x. HLS and DASH
    // stay with yt-dlp's own downloader.
    EXPECT_EQ(tail_after(a, 19),
              (std::vector<std::string>{"--downloader", "/usr/bin/aria2c", "--downloader", "m3u8,dash:native",
                                        "--downloader-args", "aria2c:-x16 -s16 -k1M"}));
}

TEST(YtdlpArgs, SelectorsThreadsAndChunks) {
    model::AddRequest r;
    r.quality = "1080p";
    // The last flag marks a portrait video, where quality caps the width: a 1080x1920 clip counts
    // as 1080p, though height<=1080 would refuse it. The uncapped tail still finds something when
    // no format is small enough.
    EXPECT_EQ(y::format_selector(r, false, true), "bv*[width<=1080]+ba/b[width<=1080]/bv*+ba/b");
    r.quality = "720";
    EXPECT_EQ(y::format_selector(r, false, false), "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b");
    r.quality = "best";
    EXPECT_EQ(y::format_selector(r, false, false), "bv*+ba/b");
    r.audio_only = true;
    // The watermark filter comes first and the plain ba/b last, so a marked format is taken only
    // when nothing else fits.
    EXPECT_EQ(y::format_selector(r, true, false),
              "ba[format_note!*=watermark]/b[format_note!*=watermark]/ba/b");

    // Half the thread count, rounded down and kept within 1 to 8: 15 gives 7, and 40 gives 20, cut
    // to 8. A request that never sets threads gets no -N, as the exact tails above show.
    const std::pair<std::uint32_t, std::string> threads[] = {{0, "1"},  {1, "1"},  {2, "1"},  {3, "1"},
                                                              {4, "2"},  {15, "7"}, {16, "8"}, {40, "8"}};
    for (const auto& [t, n] : threads) {
        model::AddRequest q;
        q.url = "https://site.test/v";
        q.threads = t;
        EXPECT_TRUE(has_run(y::download_args(q, "/s", "/t", {}, {}, {}), {"-N", n})) << t;
    }

    model::AddRequest b;
    b.url = "https://www.bilibili.com/video/BV1";
    // 8388608 bytes is 8 MiB. The site.test tails above hold no such option, so it depends on the
    // address.
    auto chunk = std::vector<std::string>{"--http-chunk-size", "8388608"};
    EXPECT_TRUE(has_run(y::download_args(b, "/s", "/t", {}, {}, {}), chunk));
    auto a = y::download_args(b, "/s", "/t", {}, y::Aria2Downloader{"aria2c", 0}, {});
    // A count of 0 is raised to 1, and plain http is handed back to yt-dlp's own downloader after
    // the aria2c arguments.
    EXPECT_TRUE(has_run(a, {"aria2c:-x1 -s1 -k1M", "--downloader", "http:native"}));
    // Each case starts again from b, so each of the three reasons alone must drop the chunk size:
    // the caller's own option, here in its = form, a Range header, or a live recording.
    auto no = b;
    no.raw_args = std::vector<std::string>{"--http-chunk-size=1M"};
    EXPECT_FALSE(has_run(y::download_args(no, "/s", "/t", {}, {}, {}), chunk));
    no = b;
    no.headers["Range"] = "bytes=0-";
    EXPECT_FALSE(has_run(y::download_args(no, "/s", "/t", {}, {}, {}), chunk));
    no = b;
    no.record_live = true;
    EXPECT_FALSE(has_run(y::download_args(no, "/s", "/t", {}, {}, {}), chunk));
}

TEST(YtdlpArgs, ScratchFoldersAndLines) {
    auto a = y::temp_dir("/save", "https://site.test/v", std::nullopt);
    auto b = y::temp_dir("/save", "https://site.test/v", 2);
    EXPECT_EQ(a.parent_path(), "/save/.klipso-tmp");
    EXPECT_EQ(a.filename().string().size(), 12u);
    EXPECT_NE(a, b);
    // The folder name depends on the inputs alone, so a later run finds the same folder, and the
    // live test can work out the path beforehand.
    EXPECT_EQ(a, y::temp_dir("/save", "https://site.test/v", std::nullopt));

    auto p = std::get<y::Progress>(y::parse_line("KLIPSO|P|downloading|100|NA|2000.5|137"));
    EXPECT_EQ(p.status, "downloading");
    EXPECT_EQ(p.downloaded, 100);
    // The exact total is NA, so the estimate stands in. With both NA, as below, total stays empty.
    EXPECT_EQ(p.total, 2000.5);
    EXPECT_EQ(p.format_id, "137");
    EXPECT_FALSE(std::get<y::Progress>(y::parse_line("KLIPSO|P|x|NA|NA|NA|1")).total);
    // Four values follow P where five are needed, so the line is passed on as plain text instead
    // of half-read progress.
    EXPECT_TRUE(std::holds_alternative<y::TextLine>(y::parse_line("KLIPSO|P|x|1|2|3")));
    EXPECT_TRUE(std::holds_alternative<y::TextLine>(y::parse_line("KLIPSO|F")));
    EXPECT_EQ(std::get<y::FileLine>(y::parse_line("KLIPSO|F| /a/b.mp4 ")).path, "/a/b.mp4");
    EXPECT_EQ(std::get<y::ScratchFileLine>(y::parse_line("KLIPSO|W|/t/b.mp4")).path, "/t/b.mp4");
    EXPECT_EQ(std::get<y::NoteLine>(y::parse_line("KLIPSO|N|watermarked ")).note, "watermarked");
}

TEST(YtdlpInfo, FactsFromJson) {
    auto info = y::info_from_json(json::Value::parse(
        R"({"title":"T","uploader":null,"channel":"C","duration":12,"width":-1,"height":720,
            "filesize":null,"filesize_approx":1000,"subtitles":{"zh-Hans":[],"en":[],"de":[]},"extractor":"generic"})"));
    // A null uploader falls through to channel, unlike a null filesize, which blocks its
    // approximate partner.
    EXPECT_EQ(info.uploader, "C");
    EXPECT_EQ(info.duration, 12.0);
    EXPECT_FALSE(info.width);
    EXPECT_EQ(info.height, 720u);
    EXPECT_FALSE(info.filesize);  // a present null decides
    // Names come out sorted, whatever their order in the JSON.
    EXPECT_EQ(info.subtitles, (std::vector<std::string>{"de", "en", "zh-Hans"}));
    EXPECT_EQ(info.extractor, "generic");
    EXPECT_EQ(y::info_from_json(json::Value::parse(R"({"filesize_approx":1000})")).filesize, 1000u);

    engine::MediaInfo tall{.width = 720, .height = 1280, .ext = "jpg"};
    auto shape = y::Shape::of(&tall);
    EXPECT_TRUE(shape.portrait);
    EXPECT_TRUE(shape.image);
    EXPECT_FALSE(y::Shape::of(nullptr).portrait);
    EXPECT_EQ(y::title_or(engine::MediaInfo{.title = "   "}, "fallback"), "fallback");
}

TEST(YtdlpInfo, LoginCookiesStripped) {
    login::Auth auth;
    auth.cookies.push_back(login::Cookie{.name = "SESSDATA", .value = "secret-value", .domain = ".bilibili.com"});
    auto v = json::Value::parse(
        R"({"cookies":"SESSDATA=secret-value; Domain=.bilibili.com; Path=/; other=1; Domain=cdn.test",
            "http_headers":{"Cookie":"x","User-Agent":"u"},
            "formats":[{"cookies":"SESSDATA=\"secret-value\"; domain=bilibili.com"}]})");
    // Removing a cookie must take its own attributes along and leave the Domain that follows
    // other=1. The match has to survive a quoted value, a lower-case domain and a missing leading
    // dot; a field left with nothing is erased.
    y::strip_auth_cookies(v, auth);
    EXPECT_EQ(v["cookies"], "other=1; Domain=cdn.test");
    EXPECT_FALSE(v["http_headers"].contains("Cookie"));
    EXPECT_FALSE(v["formats"][0].contains("cookies"));

    auto g = json::Value::parse(R"({"formats":[{"url":"https://media.giphy.com/a.mp4",
        "http_headers":{"Accept":"video/*","Sec-Fetch-Mode":"navigate"}}]})");
    y::prepare_info(g);
    // Compares the whole object, so Sec-Fetch-Mode has to be gone as well as Accept replaced.
    EXPECT_EQ(g["formats"][0]["http_headers"], json::Value::parse(R"({"Accept":"*/*"})"));
}
