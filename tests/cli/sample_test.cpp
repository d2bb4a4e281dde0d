// Samples of a link: the shared steps as tables, the direct-file and HLS methods against the
// loopback test server with the real ffmpeg, and `klipso download --sample` run as a user would.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cli.hpp"
#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/net/http.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using cli_test::Program;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

bool ffmpeg_ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    return testing_support::run_quiet(std::move(args)) == 0;
}

// Made once per build: a 12 MB faststart MP4, the same media with its index at the end, a
// short MP4, half a second of sound, a picture, and an HLS master of three video variants
// with a separate audio rendition.
fs::path media() {
    return testing_support::shared_fixture("sample-media", [](const fs::path& into) {
        const std::string src = "testsrc2=s=640x360:r=25:d=12";
        bool ok = ffmpeg_ok({"-f", "lavfi", "-i", src, "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M",
                             "-minrate", "8M", "-maxrate", "8M", "-bufsize", "16M", "-movflags", "+faststart",
                             (into / "fast.mp4").string()});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", src, "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M",
                              "-minrate", "8M", "-maxrate", "8M", "-bufsize", "16M", (into / "tail.mp4").string()});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=2", "-c:v", "libx264", "-preset",
                              "ultrafast", (into / "small.mp4").string()});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", (into / "half.m4a").string()});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (into / "pic.png").string()});
        for (auto [name, size] : {std::pair{"v360", "640x360"}, std::pair{"v180", "320x180"}, std::pair{"v90", "160x90"}}) {
            fs::create_directories(into / "hls" / name);
            ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "testsrc2=s=" + std::string(size) + ":r=25:d=6", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "25", "-f", "hls", "-hls_time", "1", "-hls_list_size",
                                  "0", "-hls_playlist_type", "vod", (into / "hls" / name / "index.m3u8").string()});
        }
        fs::create_directories(into / "hls" / "audio");
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "sine=d=6", "-c:a", "aac", "-f", "hls", "-hls_time", "2",
                              "-hls_list_size", "0", "-hls_playlist_type", "vod",
                              (into / "hls" / "audio" / "index.m3u8").string()});
        if (!ok) throw std::runtime_error("ffmpeg could not make the media");
        testing_support::write_text(into / "hls" / "master.m3u8",
                                    "#EXTM3U\n"
                                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES,URI=\"audio/index.m3u8\"\n"
                                    "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,AUDIO=\"a\"\nv180/index.m3u8\n"
                                    "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,AUDIO=\"a\"\nv360/index.m3u8\n"
                                    "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90,AUDIO=\"a\"\nv90/index.m3u8\n");
    });
}

struct Site {
    TempDir root;
    testing_support::TestServer server{root.path()};
    Site() { fs::copy(media(), root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing); }
    [[nodiscard]] std::string url(const std::string& path) const { return server.url(path); }
};

// A sample in this process, into a folder of the test.
struct Sampler {
    TempDir out;
    tools::Toolbox box;
    http::Client client;
    sample::Result<sample::Sampled> go(const std::string& link, double mb, sample::Limits limits = {}) {
        box.proxy_mode = "none";
        return sample::run({link, out.path(), mb, {}}, box, client, limits);
    }
};

std::string codec_types(const fs::path& file) {
    return testing_support::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                 "default=nw=1:nk=1", file.string()})
        .out;
}

}  // namespace

TEST(SampleSteps, BudgetJsonAndTheSmallRules) {
    EXPECT_EQ(sample::budget(0.05), 100'000u);
    EXPECT_EQ(sample::budget(5), 5'000'000u);

    sample::Sampled plain{"file", "range", std::nullopt, "/s/a.mp4", 10, {}, std::nullopt, {}};
    auto value = sample::to_json(plain);
    std::vector<std::string> keys;
    for (const auto& [key, v] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "method", "title", "path", "bytes", "media"}));
    EXPECT_TRUE(value["title"].is_null());
    plain.entries = 3;
    plain.notes = {"a", "b"};
    EXPECT_EQ(json::dump(sample::to_json(plain)["notes"]), R"(["a","b"])");
    EXPECT_EQ(sample::to_json(plain)["entries"], 3);

    struct Secs {
        const char* info;
        std::optional<double> seconds;
    };
    for (const auto& c : std::vector<Secs>{{R"({"duration":30,"tbr":1000})", std::nullopt},
                                           {R"({"duration":300,"tbr":1000})", 40.0},
                                           {R"({"filesize":1000000})", 20.0},
                                           {R"({})", 20.0},
                                           {R"({"duration":21})", std::nullopt},
                                           {R"({"duration":300,"requested_formats":[{"tbr":600},{"tbr":400}]})", 40.0}})
        EXPECT_EQ(sample::sample_secs(json::parse(c.info), 5'000'000), c.seconds) << c.info;

    struct Cut {
        const char* probe;
        std::optional<double> seconds;
    };
    for (const auto& c : std::vector<Cut>{{R"({"format":{"bit_rate":"800000"}})", 50.0},
                                          {R"({"format":{"bit_rate":"800000","duration":"20.5"}})", 20.5},
                                          {R"({"format":{"bit_rate":800000}})", std::nullopt},
                                          {R"({"format":{"size":"10000000","duration":"80"}})", 40.0},
                                          {R"({})", std::nullopt}})
        EXPECT_EQ(sample::cut_seconds_of(json::parse(c.probe), 5'000'000), c.seconds) << c.probe;

    using Files = std::vector<std::pair<fs::path, std::uint64_t>>;
    EXPECT_EQ(sample::partial_of(Files{{"a.mp4.part", 10}, {"a.mp4.part-Frag3", 900}}), fs::path("a.mp4.part"));
    EXPECT_EQ(sample::partial_of(Files{{"x", 5}, {"y", 5}}), fs::path("y"));
    EXPECT_EQ(sample::partial_of(Files{{"a.ytdl", 50}, {"b.part", 0}}), std::nullopt);
    EXPECT_TRUE(sample::walk("/nonexistent/klipso-sample").empty());

    auto first = sample::folder_name(1000, "https://a.test/x.mp4");
    auto second = sample::folder_name(1001, "https://a.test/x.mp4");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(first.find('-')), second.substr(second.find('-')));
    EXPECT_EQ(first.size() - first.find('-') - 1, 8u);
}

TEST(SampleStepsE2E, CheckAcceptsWhatCanBePlayed) {
    i18n::set_current(i18n::Lang::ZhCN);
    tools::Toolbox box;
    EXPECT_TRUE(sample::check(box, media() / "half.m4a", "x"));
    EXPECT_TRUE(sample::check(box, media() / "pic.png", "x"));
    TempDir dir;
    testing_support::write_text(dir / "junk.mp4", std::string(4096, 'j'));
    auto junk = sample::check(box, dir / "junk.mp4", "x");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, errors::ErrorCode::Unknown);
    EXPECT_EQ(junk.error().message, "样片下载了，但 ffprobe 读不了");
}

TEST(SampleFileE2E, RangesWholeFilesAndCuts) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    Sampler run;
    // A server that ignores the range still gives exactly the budget.
    auto ranged = run.go(site.url("/norange/fast.mp4"), 5);
    ASSERT_TRUE(ranged) << ranged.error().raw;
    EXPECT_EQ(ranged->method, "range");
    EXPECT_EQ(ranged->bytes, 5'000'000u);
    EXPECT_EQ(sample::size_of(ranged->path), 5'000'000u);
    EXPECT_EQ(ranged->title, "fast.mp4");
    EXPECT_TRUE(ranged->path.string().starts_with(run.out.path().string()));

    auto whole = run.go(site.url("/small.mp4"), 5);
    ASSERT_TRUE(whole) << whole.error().raw;
    EXPECT_EQ(whole->method, "whole");
    EXPECT_EQ(whole->bytes, fs::file_size(media() / "small.mp4"));

    // The index at the end: the first bytes cannot be read, ffmpeg cuts about the budget's
    // seconds instead and only its file is left.
    auto cut = run.go(site.url("/tail.mp4"), 5);
    ASSERT_TRUE(cut) << cut.error().raw;
    EXPECT_EQ(cut->method, "ffmpeg");
    EXPECT_EQ(cut->path.filename(), "ffmpeg-tail.mp4");
    ASSERT_EQ(cut->notes.size(), 1u);
    EXPECT_TRUE(cut->notes[0].starts_with("开头 5 MB 读不了（")) << cut->notes[0];
    auto rate = std::stod(testing_support::run({"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of",
                                                "default=nw=1:nk=1", (media() / "tail.mp4").string()})
                              .out);
    EXPECT_NEAR(*cut->media.duration, 5'000'000 * 8 / rate, 1.0);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(cut->path.parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"ffmpeg-tail.mp4"});
}

TEST(SampleFileE2E, StreamsAndSilence) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    Sampler run;
    auto radio = run.go(site.url("/icy/half.m4a"), 1);
    ASSERT_FALSE(radio);
    EXPECT_EQ(radio.error().code, errors::ErrorCode::Live);
    EXPECT_NE(radio.error().raw.find("icy=true"), std::string::npos) << radio.error().raw;

    sample::Limits quick;
    quick.idle = std::chrono::milliseconds(1500);
    auto stalled = run.go(site.url("/stall/fast.mp4"), 5, quick);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, errors::ErrorCode::Network);
    EXPECT_EQ(stalled.error().raw, "no data for 30s: " + site.url("/stall/fast.mp4"));

    // The whole run's limit stops the transfer where it stands.
    sample::Limits short_run;
    short_run.whole = std::chrono::milliseconds(1500);
    auto late = run.go(site.url("/stall/fast.mp4"), 5, short_run);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, errors::ErrorCode::Network);
    EXPECT_TRUE(late.error().raw.starts_with("sample timed out after 1s: ")) << late.error().raw;
    EXPECT_TRUE(tools::sys::children(static_cast<std::uint32_t>(::getpid())).size() <= 1u);
}

TEST(SampleHlsE2E, HighestVariantWithItsAudio) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    Sampler run;
    auto sampled = run.go(site.url("/hls/master.m3u8"), 0.1);
    ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
    EXPECT_EQ(sampled->kind, "hls");
    EXPECT_EQ(sampled->title, "360p");
    EXPECT_EQ(sampled->notes, std::vector<std::string>{"有 3 种清晰度，下的是最高的 360p（声音单独一路）"});
    EXPECT_EQ(sampled->path.filename(), "sample.mp4");
    EXPECT_EQ(codec_types(sampled->path), "video\naudio\n");
    EXPECT_FALSE(fs::exists(sampled->path.parent_path() / "parts"));

    auto plain = run.go(site.url("/hls/v90/index.m3u8"), 50);
    ASSERT_TRUE(plain) << plain.error().raw;
    EXPECT_EQ(plain->title, std::nullopt);
    EXPECT_TRUE(plain->notes.empty());
    EXPECT_NEAR(*plain->media.duration, 6.0, 0.5);
}

TEST(SampleEntryE2E, RefusalsMakeNoFolder) {
    i18n::set_current(i18n::Lang::ZhCN);
    Sampler run;
    auto share = run.go("https://weixin.qq.com/sph/AbCdEf", 5);
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().code, errors::ErrorCode::Unsupported);
    EXPECT_EQ(share.error().raw, "wechat channels");
    auto bare = run.go("media.test/a.mp4", 5);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().raw, "invalid url: media.test/a.mp4");
    EXPECT_TRUE(fs::is_empty(run.out.path()));
}

TEST(SampleRoadE2E, PrintsThePathAndTheFacts) {
    Site site;
    TempDir home;
    std::map<std::string, std::optional<std::string>> env{
        {"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
        {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
    auto link = site.url("/fast.mp4");
    Program ran({cli_test::klipso_bin(), "download", link, "--sample", "5"}, env);
    ASSERT_EQ(ran.wait(), 0) << ran.err();
    auto lines = ran.out();
    auto newline = lines.find('\n');
    auto path = fs::path(lines.substr(0, newline));
    EXPECT_TRUE(path.string().starts_with((config::Paths::portable(home.path()).root / "samples").string())) << path;
    EXPECT_EQ(fs::file_size(path), 5'000'000u);
    EXPECT_TRUE(lines.substr(newline + 1).starts_with("5000000 字节（range），ffprobe：video MP4 ")) << lines;
    EXPECT_NE(lines.find("，用了 "), std::string::npos);

    Program as_json({cli_test::klipso_bin(), "download", link, "--sample", "5", "--json"}, env);
    ASSERT_EQ(as_json.wait(), 0) << as_json.err();
    auto value = json::parse(as_json.out());
    std::vector<std::string> keys;
    for (const auto& [key, v] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "url", "ms", "kind", "method", "title", "path", "bytes", "media"}));
    EXPECT_EQ(as_json.err(), "");

    Program failed({cli_test::klipso_bin(), "download", site.url("/status/404/gone.mp4"), "--sample", "5", "--json"}, env);
    EXPECT_EQ(failed.wait(), 1);
    auto failure = json::parse(failed.out());
    EXPECT_EQ(failure["ok"], false);
    EXPECT_TRUE(failure.contains("fail"));
}

TEST(SamplePageE2E, AnItemWithoutLengthIsDownloadedUntilTheBudget) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    testing_support::write_text(site.root / "page.html",
                                "<html><head><title>Small clip</title></head><body>"
                                "<video src=\"/small.mp4\"></video></body></html>");
    Sampler run;
    auto sampled = run.go(site.url("/page.html"), 5.999999);
    ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
    EXPECT_EQ(sampled->kind, "page");
    // Every format says it is small: yt-dlp finishes by itself.
    EXPECT_EQ(sampled->method, "ytdlp-whole");
    EXPECT_EQ(sampled->notes, std::vector<std::string>{"没有时长，整段下载、够 5 MB 就停"});
    EXPECT_EQ(sampled->bytes, fs::file_size(media() / "small.mp4"));
    EXPECT_TRUE(sampled->path.string().starts_with(run.out.path().string())) << sampled->path;
    EXPECT_FALSE(fs::exists(sampled->path.parent_path() / "info.json"));
}
