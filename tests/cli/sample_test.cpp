// Samples of a link: the shared steps as tables, the direct-file, HLS and page methods against
// the loopback test server with the real ffmpeg and yt-dlp (a stand-in where the real one
// cannot show a case), and `klipso download --sample` run as a user would.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/sites/webpage.hpp"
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

// Made once per build: HLS streams of short segments (plain; encrypted with a key and no IV;
// with MP3 sound), one of large segments, a 30-second MP4 at 1 Mbit/s, and a picture track
// and a sound track.
fs::path more_media() {
    return testing_support::shared_fixture("sample-more-media", [](const fs::path& into) {
        auto hls = [&](const std::string& name, std::vector<std::string> input, std::vector<std::string> extra) {
            fs::create_directories(into / name);
            input.insert(input.end(), extra.begin(), extra.end());
            input.insert(input.end(), {"-f", "hls", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                                       "-hls_segment_filename", (into / name / "seg%d.ts").string(),
                                       (into / name / "index.m3u8").string()});
            return ffmpeg_ok(std::move(input));
        };
        const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=4"};
        bool ok = hls("plain", picture,
                      {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-sc_threshold", "0", "-hls_time", "0.5"});
        // The plain segments encrypted from media sequence 0x01000007 with a key that has no IV,
        // so each segment's IV is its sequence number: 00…00 01 00 00 07 for the first. Every
        // segment after the first starts with a picture packet (its tables are cut off), whose
        // first bytes a wrong IV would spoil.
        fs::create_directories(into / "aes");
        testing_support::write_text(into / "aes" / "key.bin", "0123456789abcdef");
        const std::uint64_t first_seq = 0x01000007;
        const std::string list = ok ? testing_support::read_text(into / "plain" / "index.m3u8") : "";
        std::string keyed;
        std::istringstream lines(list);
        int n = 0;
        for (std::string line; ok && std::getline(lines, line);) {
            if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
                keyed += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first_seq) + "\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
                continue;
            }
            keyed += line + "\n";
            if (line.empty() || line[0] == '#') continue;
            std::string bytes = testing_support::read_text(into / "plain" / line);
            auto pid = [&](std::size_t at) { return ((bytes[at + 1] & 0x1f) << 8) | static_cast<unsigned char>(bytes[at + 2]); };
            std::size_t cut = 0;
            while (n > 0 && cut + 188 <= bytes.size() && (pid(cut) == 0x11 || pid(cut) == 0 || pid(cut) == 0x1000))
                cut += 188;
            testing_support::write_text(into / "aes" / (line + ".plain"), bytes.substr(cut));
            ok = testing_support::run_quiet({"openssl", "aes-128-cbc", "-K", "30313233343536373839616263646566", "-iv",
                                             fmt::format("{:032x}", first_seq + static_cast<std::uint64_t>(n)), "-in",
                                             (into / "aes" / (line + ".plain")).string(), "-out",
                                             (into / "aes" / line).string()}) == 0;
            fs::remove(into / "aes" / (line + ".plain"));
            ++n;
        }
        testing_support::write_text(into / "aes" / "index.m3u8", keyed);
        auto with_sound = picture;
        with_sound.insert(with_sound.end(), {"-f", "lavfi", "-i", "sine=d=4"});
        ok = ok && hls("mp3", with_sound,
                       {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-c:a", "libmp3lame", "-hls_time", "0.5"});
        ok = ok && hls("big", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3"},
                       {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M",
                        "-bufsize", "2M", "-g", "25", "-sc_threshold", "0", "-hls_time", "1"});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=30", "-c:v", "libx264", "-preset",
                              "ultrafast", "-g", "25", "-b:v", "1M", "-minrate", "1M", "-maxrate", "1M", "-bufsize",
                              "2M", "-movflags", "+faststart", (into / "long.mp4").string()});
        // A picture track and a sound track of about 60 kB each, readable from their first bytes.
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-c:v", "libx264", "-preset",
                              "ultrafast", "-b:v", "240k", "-minrate", "240k", "-maxrate", "240k", "-bufsize",
                              "240k", "-movflags", "+faststart", (into / "picture.mp4").string()});
        ok = ok && ffmpeg_ok({"-f", "lavfi", "-i", "sine=d=8", "-c:a", "aac", "-b:a", "64k", "-movflags",
                              "+faststart", (into / "sound.m4a").string()});
        if (!ok) throw std::runtime_error("ffmpeg could not make the media");
    });
}

struct Site {
    TempDir root;
    testing_support::TestServer server{root.path()};
    Site() {
        for (const auto& from : {media(), more_media()})
            fs::copy(from, root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    [[nodiscard]] std::string url(const std::string& path) const { return server.url(path); }
    // How many requests asked for a path holding `part`.
    [[nodiscard]] std::size_t asked(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& line : server.requests())
            if (json::parse(line)["path"].get<std::string>().find(part) != std::string::npos) ++n;
        return n;
    }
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

// The one work folder a sampler's runs made so far.
fs::path only_folder(const fs::path& out) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(out)) found.push_back(entry.path());
    if (found.size() != 1) throw std::runtime_error("expected one work folder in " + out.string());
    return found.front();
}

// The MD5 of every decoded video frame, in order.
std::vector<std::string> frame_hashes(const std::string& input) {
    auto ran = testing_support::run({"ffmpeg", "-v", "error", "-i", input, "-map", "0:v", "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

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

    // Sound written to a pipe carries no length: readable, but nothing to play for a while.
    auto piped = testing_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "libopus",
                                       "-f", "matroska", "pipe:1"});
    ASSERT_EQ(piped.status, 0);
    testing_support::write_text(dir / "piped.mka", piped.out);
    auto endless = sample::check(box, dir / "piped.mka", "x");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "样片下载了，但里面没有能读的视频或音频");
    EXPECT_TRUE(endless.error().raw.starts_with("ffprobe: kind=audio format=")) << endless.error().raw;
    EXPECT_TRUE(endless.error().raw.ends_with(" duration=None")) << endless.error().raw;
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

// The first megabytes of a file whose index is at its end cannot be read, so ffmpeg cuts the
// stream's start: for the seconds the budget buys at ffprobe's bit rate, with room for three
// budgets; without a rate, bound by the budget's size alone. An empty header map gives no tool
// a header block.
TEST(SampleFileE2E, TheCutFollowsTheBitRate) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    struct Case {
        double mb;
        const char* rate;  // what ffprobe says of the stream
        std::string note;
        std::vector<std::string> bounds;
    };
    const Case cases[] = {
        {4.9, "", "开头 4 MB 读不了（", {"-fs", "4900000"}},
        {5, R"("bit_rate":"8000000","duration":"60")", "开头 5 MB 读不了（", {"-t", "5.00", "-fs", "15000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mb);
        TempDir log;
        testing_support::ScopedEnv noted("FAKE_TOOL_LOG", (log / "args").c_str());
        testing_support::ScopedEnv rate("FAKE_RATE", c.rate);
        Sampler run;
        run.box.overrides = {{"ffmpeg", testing_support::fake_tool("ffmpeg-noted")},
                             {"ffprobe", testing_support::fake_tool("ffmpeg-noted")}};
        auto cut = run.go(site.url("/tail.mp4"), c.mb);
        ASSERT_TRUE(cut) << cut.error().message << " " << cut.error().raw;
        EXPECT_EQ(cut->method, "ffmpeg");
        ASSERT_EQ(cut->notes.size(), 1u);
        EXPECT_TRUE(cut->notes[0].starts_with(c.note)) << cut->notes[0];

        std::vector<std::vector<std::string>> runs;
        std::istringstream in(testing_support::read_text(log / "args"));
        for (std::string line; std::getline(in, line);) {
            if (line == "--- run") runs.emplace_back();
            else if (!runs.empty()) runs.back().push_back(line);
        }
        std::vector<std::string> cutting;
        for (const auto& args : runs) {
            EXPECT_EQ(std::find(args.begin(), args.end(), "-headers"), args.end());
            if (std::find(args.begin(), args.end(), "-map") != args.end()) cutting = args;
        }
        // The bounds come right after the stream copy and before the output.
        auto copy = std::find(cutting.begin(), cutting.end(), "copy");
        ASSERT_NE(copy, cutting.end());
        EXPECT_EQ(std::vector<std::string>(std::next(copy), std::prev(cutting.end())), c.bounds);
    }
}

// Without a length the server never says the file ended within the budget, and sound without
// one may be an endless stream even when no "icy-" header says so.
TEST(SampleFileE2E, WithoutALength) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    Sampler run;
    auto small = run.go(site.url("/nolength/small.mp4"), 5);
    ASSERT_TRUE(small) << small.error().message << " " << small.error().raw;
    EXPECT_EQ(small->method, "range");
    EXPECT_EQ(small->bytes, fs::file_size(media() / "small.mp4"));

    auto sound = run.go(site.url("/nolength/half.m4a"), 5);
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error().code, errors::ErrorCode::Live);
    EXPECT_NE(sound.error().raw.find("icy=false"), std::string::npos) << sound.error().raw;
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

// A link named like a file is what its server says it is: a playlist goes to HLS sampling, a
// page to the download engine with the page note first.
TEST(SampleFileE2E, TheServersTypeChoosesTheMethod) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    fs::copy_file(site.root / "hls" / "v90" / "index.m3u8", site.root / "hls" / "v90" / "stream.mp4");
    testing_support::write_text(site.root / "page.mp4",
                                "<html><head><title>Small clip</title></head><body>"
                                "<video src=\"/small.mp4\"></video></body></html>");
    Sampler run;
    auto hls = run.go(site.url("/as/application%2Fvnd.apple.mpegurl/hls/v90/stream.mp4"), 50);
    ASSERT_TRUE(hls) << hls.error().message << " " << hls.error().raw;
    EXPECT_EQ(hls->kind, "hls");
    EXPECT_EQ(hls->method, "hls-segments");

    auto page = run.go(site.url("/as/text%2Fhtml/page.mp4"), 5);
    ASSERT_TRUE(page) << page.error().message << " " << page.error().raw;
    EXPECT_EQ(page->kind, "page");
    ASSERT_FALSE(page->notes.empty());
    EXPECT_EQ(page->notes[0], "这个地址打开是网页，不是文件，改用下载引擎读取");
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
    // The video playlist read to choose the variant serves the segments too.
    EXPECT_EQ(site.asked("/hls/v360/index.m3u8"), 1u);
    EXPECT_EQ(site.asked("/hls/audio/index.m3u8"), 1u);

    auto plain = run.go(site.url("/hls/v90/index.m3u8"), 50);
    ASSERT_TRUE(plain) << plain.error().raw;
    EXPECT_EQ(plain->title, std::nullopt);
    EXPECT_TRUE(plain->notes.empty());
    EXPECT_NEAR(*plain->media.duration, 6.0, 0.5);

    // One variant: the note names it without counting "the highest of one".
    testing_support::write_text(site.root / "hls" / "one.m3u8",
                                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90\nv90/index.m3u8\n");
    auto one = run.go(site.url("/hls/one.m3u8"), 50);
    ASSERT_TRUE(one) << one.error().raw;
    EXPECT_EQ(one->notes, std::vector<std::string>{"只有一种清晰度：90p"});
}

TEST(SampleHlsE2E, KeysAndSoundThatRefusesTheAacFilter) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    Sampler run;
    // The key has no IV: each segment's IV is its media sequence number. A wrong one (zeros, or
    // the number in the wrong byte order) spoils the first packet of the segments after the
    // first and loses their pictures, which ffmpeg's own reading of the stream keeps.
    auto keyed = run.go(site.url("/aes/index.m3u8"), 0.1);
    ASSERT_TRUE(keyed) << keyed.error().message << " " << keyed.error().raw;
    EXPECT_EQ(site.asked("/aes/key.bin"), 1u);
    auto ours = frame_hashes(keyed->path.string());
    auto theirs = frame_hashes(site.url("/aes/index.m3u8"));
    EXPECT_EQ(theirs.size(), 40u);
    EXPECT_EQ(ours, theirs);

    // MP3 sound refuses the AAC bitstream filter: the second mux, without it, keeps the sound.
    auto mp3 = run.go(site.url("/mp3/index.m3u8"), 5);
    ASSERT_TRUE(mp3) << mp3.error().message << " " << mp3.error().raw;
    EXPECT_EQ(codec_types(mp3->path), "video\naudio\n");
    EXPECT_EQ(mp3->media.audio_codec, "mp3");
    EXPECT_NEAR(*mp3->media.duration, 4.0, 0.5);
}

TEST(SampleHlsE2E, SegmentsRetriedStoppedAndLeftBehind) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    sample::Limits quick;
    quick.hls_retry = std::chrono::milliseconds(50);

    // A segment that fails twice is in the sample after its third attempt.
    Sampler retried;
    auto back = retried.go(site.url("/hlsplan/twice/seg1.ts:2:503/plain/index.m3u8"), 5, quick);
    ASSERT_TRUE(back) << back.error().message << " " << back.error().raw;
    EXPECT_EQ(site.asked("/twice/seg1.ts:2:503/plain/seg1.ts"), 3u);
    EXPECT_NEAR(*back->media.duration, 4.0, 0.5);

    // One segment above the budget is the whole sample.
    Sampler big;
    auto one = big.go(site.url("/big/index.m3u8"), 0.1, quick);
    ASSERT_TRUE(one) << one.error().message << " " << one.error().raw;
    EXPECT_EQ(site.asked("/big/seg0.ts"), 1u);
    EXPECT_EQ(site.asked("/big/seg1.ts"), 0u);
    EXPECT_NEAR(*one->media.duration, 1.0, 0.2);

    // A segment that keeps failing ends the sample; the parts fetched so far stay.
    Sampler failed;
    auto gone = failed.go(site.url("/hlsplan/gone/seg2.ts:3:404/plain/index.m3u8"), 5, quick);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().raw.find("HTTP 404"), std::string::npos) << gone.error().raw;
    EXPECT_EQ(site.asked("/gone/seg2.ts:3:404/plain/seg2.ts"), 3u);
    auto parts = only_folder(failed.out.path()) / "parts";
    EXPECT_GT(sample::size_of(parts / "video.ts"), 0u);
    EXPECT_FALSE(fs::exists(parts.parent_path() / "sample.mp4"));
}

// SAMPLE-AES is a DRM system: named in the video playlist it is refused before any segment is
// asked for; in a separate audio playlist, which the first look does not read, its segment
// fails three times and ends the sample as DRM.
TEST(SampleHlsE2E, SampleAesIsRefused) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    std::string keyed = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n";
    for (int i = 0; i < 4; ++i) keyed += "#EXTINF:0.5,\nseg" + std::to_string(i) + ".ts\n";
    keyed += "#EXT-X-ENDLIST\n";
    testing_support::write_text(site.root / "plain" / "drm.m3u8", keyed);
    testing_support::write_text(site.root / "drm-audio.m3u8",
                                "#EXTM3U\n"
                                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",URI=\"plain/drm.m3u8\"\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=96x64,AUDIO=\"a\"\nplain/index.m3u8\n");
    sample::Limits quick;
    quick.hls_retry = std::chrono::milliseconds(50);

    Sampler video;
    auto refused = video.go(site.url("/plain/drm.m3u8"), 5, quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, errors::ErrorCode::Drm);
    EXPECT_EQ(site.asked("/plain/seg"), 0u);

    Sampler audio;
    auto failed = audio.go(site.url("/drm-audio.m3u8"), 5, quick);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, errors::ErrorCode::Drm);
    EXPECT_NE(failed.error().raw.find("SAMPLE-AES"), std::string::npos) << failed.error().raw;
    // The video track took its segments once each; the audio track's first segment three times.
    EXPECT_EQ(site.asked("/plain/seg0.ts"), 4u);
    EXPECT_EQ(site.asked("/plain/seg1.ts"), 1u);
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

// Reading an engine's version costs a start of it: a second run on the same engine file finds
// the version the first one kept in the data folder, and an engine rewritten in place is read
// again.
TEST(SampleRoadE2E, TheEngineVersionIsReadOncePerEngineFile) {
    TempDir home, bin;
    auto engine = bin / "yt-dlp";
    auto write_engine = [&](const std::string& version) {
        testing_support::write_text(engine, "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --version ]; then echo " +
                                                version + " >> \"$0.versions\"; echo " + version +
                                                "; exit 0; fi\ndone\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n"
                                                "echo 'ERROR: Unsupported URL' >&2\nexit 1\n");
        fs::permissions(engine, fs::perms::owner_all);
    };
    write_engine("2025.12.08");
    testing_support::write_text(bin / "deno", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "deno", fs::perms::owner_all);
    auto paths = config::Paths::portable(home.path());
    fs::create_directories(paths.root);
    testing_support::write_text(paths.settings(),
                                json::dump(json::Value{{"proxyMode", "none"},
                                                       {"ytdlpPath", engine.string()},
                                                       {"jsRuntimePath", (bin / "deno").string()}}));
    std::map<std::string, std::optional<std::string>> env{
        {"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt}};
    auto sample_once = [&] {
        Program ran({cli_test::klipso_bin(), "download", "https://site.test/v/1", "--sample", "5", "--json"}, env);
        EXPECT_EQ(ran.wait(), 1) << ran.err();
    };
    sample_once();
    sample_once();
    EXPECT_EQ(testing_support::read_text(bin / "yt-dlp.versions"), "2025.12.08\n");
    // Both runs knew the engine takes the runtime options.
    auto args = testing_support::read_text(bin / "yt-dlp.args");
    auto count = [&](std::string_view line) {
        std::size_t n = 0;
        for (auto at = args.find(line); at != std::string::npos; at = args.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("--ignore-config\n"), 2u) << args;
    EXPECT_EQ(count("--js-runtimes\n"), count("--ignore-config\n")) << args;

    write_engine("2023.03.04");
    fs::remove(bin / "yt-dlp.args");
    sample_once();
    EXPECT_EQ(testing_support::read_text(bin / "yt-dlp.versions"), "2025.12.08\n2023.03.04\n");
    args = testing_support::read_text(bin / "yt-dlp.args");
    EXPECT_GE(count("--ignore-config\n"), 1u) << args;
    EXPECT_EQ(count("--js-runtimes\n"), 0u) << args;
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

TEST(SamplePageE2E, AListSamplesItsFirstEntry) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    fs::copy_file(media() / "small.mp4", site.root / "b.mp4");
    testing_support::write_text(site.root / "two.html",
                                "<html><head><title>Two clips</title></head><body><video src=\"/small.mp4\">"
                                "</video><video src=\"/b.mp4\"></video></body></html>");
    Sampler run;
    auto sampled = run.go(site.url("/two.html"), 5);
    ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
    EXPECT_EQ(sampled->kind, "page");
    EXPECT_EQ(sampled->entries, 2u);
    ASSERT_FALSE(sampled->notes.empty());
    EXPECT_TRUE(sampled->notes[0].starts_with("这里有 2 个视频，只下第一个：")) << sampled->notes[0];
    EXPECT_EQ(site.asked("/b.mp4"), 0u);
    EXPECT_EQ(sample::to_json(*sampled)["entries"], 2);
}

// Length and bit rate from the page's JSON-LD: 30 s at 1000 kbit/s, so 0.5 MB are 4 s, and
// only those are cut.
TEST(SamplePageE2E, LengthAndRateCutTheFirstSeconds) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    testing_support::write_text(
        site.root / "ld.html",
        "<html><head><title>Long clip</title><script type=\"application/ld+json\">"
        "{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Long clip\",\"contentUrl\":\"" +
            site.url("/long.mp4") +
            "\",\"duration\":\"PT30S\",\"bitrate\":\"1000\",\"encodingFormat\":\"video/mp4\","
            "\"uploadDate\":\"2024-01-01\"}</script></head><body></body></html>");
    Sampler run;
    auto sampled = run.go(site.url("/ld.html"), 0.5);
    ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
    EXPECT_EQ(sampled->method, "ytdlp-sections");
    EXPECT_EQ(sampled->title, "Long clip");
    EXPECT_TRUE(sampled->notes.empty()) << sampled->notes.front();
    EXPECT_NEAR(*sampled->media.duration, 4.0, 1.0);
    EXPECT_LT(sampled->bytes, fs::file_size(more_media() / "long.mp4") / 3);
}

// A Douyin image post, read through the hidden page (a stand-in here), has nothing to sample.
TEST(SamplePageE2E, AnImagePostDownloadsNothing) {
    i18n::set_current(i18n::Lang::ZhCN);
    const std::string id = "7301234567890123456";
    struct Reader : webpage::Reader {
        std::string id;
        webpage::Outcome capture(const webpage::Capture& c, std::stop_token) override {
            const std::string url = "https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=" + id;
            const std::string body = R"({"status_code":0,"aweme_detail":{"aweme_id":")" + id +
                                     R"(","desc":"Two pictures","images":[{"url_list":["https://p.test/1.jpeg"]},)"
                                     R"({"url_list":["https://p.test/2.jpeg"]}]}})";
            webpage::Outcome out;
            out.caught = 1;
            if (c.matcher(url, body) == webpage::Verdict::Take) out.body = body;
            return out;
        }
    };
    auto reader = std::make_shared<Reader>();
    reader->id = id;
    webpage::set_reader(reader);
    struct Unset {
        ~Unset() { webpage::set_reader(nullptr); }
    } unset;
    Sampler run;
    auto sampled = run.go("https://www.douyin.com/note/" + id, 5);
    ASSERT_FALSE(sampled);
    EXPECT_EQ(sampled.error().code, errors::ErrorCode::NoMedia);
    EXPECT_EQ(sampled.error().message, "这是图集，没有视频，用不着试看片段");
    EXPECT_EQ(sampled.error().raw, "gallery");
    EXPECT_TRUE(sample::walk(run.out.path()).empty());
}

// YouTube refusing the media with a 403 is tried once more with other player clients; a second
// 403 is the answer, a second attempt that works is the sample.
TEST(SamplePageE2E, YouTube403IsRetriedOnceWithOtherClients) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    TempDir state;
    testing_support::write_text(state / "probe.json",
                                R"({"id":"dQw4w9WgXcQ","title":"Refused","extractor":"youtube","extractor_key":"Youtube",)"
                                R"("webpage_url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ","duration":300,"tbr":1000,)"
                                R"("ext":"mp4","url":")" + site.url("/small.mp4") + R"("})");
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "youtube-403");
    testing_support::ScopedEnv probe("FAKE_PROBE", (state / "probe.json").c_str());
    testing_support::ScopedEnv runs("FAKE_YTDLP_STATE", state.path().c_str());
    const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    const std::string retry_note = "YouTube 拒绝了下载（403），换一组客户端（tv_simply,web_embedded）重新读取，再下一次";
    auto probes = [&] {
        std::vector<std::string> found;
        std::istringstream in(testing_support::read_text(state / "args"));
        std::string line, run;
        bool probing = false;
        auto close = [&] {
            if (probing) found.push_back(run);
        };
        while (std::getline(in, line)) {
            if (line.starts_with("--- run")) {
                close();
                run.clear();
                probing = false;
                continue;
            }
            if (line == "-J") probing = true;
            if (line.find("player_client") != std::string::npos) run = "clients";
        }
        close();
        return found;
    };

    for (bool second_works : {false, true}) {
        SCOPED_TRACE(second_works);
        engine::ytdlp::probe_cache_clear();
        fs::remove(state / "args");
        testing_support::ScopedEnv media_file("FAKE_MEDIA", second_works ? (media() / "small.mp4").c_str() : nullptr);
        Sampler run;
        run.box.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
        auto sampled = run.go(link, 5);
        // Two probes: the first as it is, the second with the other clients.
        EXPECT_EQ(probes(), (std::vector<std::string>{"", "clients"}));
        if (!second_works) {
            ASSERT_FALSE(sampled);
            EXPECT_EQ(sampled.error().code, errors::ErrorCode::NeedVerify);
            EXPECT_NE(sampled.error().raw.find("403"), std::string::npos) << sampled.error().raw;
            continue;
        }
        ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
        EXPECT_EQ(sampled->method, "ytdlp-sections");
        EXPECT_EQ(sampled->title, "Refused");
        EXPECT_NE(std::find(sampled->notes.begin(), sampled->notes.end(), retry_note), sampled->notes.end())
            << json::dump(sample::to_json(*sampled)["notes"]);
    }
}

// Picture and sound downloaded apart each stay below the budget but together reach it, and
// the sound's server gives no length: the run is stopped there rather than left to finish.
TEST(SamplePageE2E, PictureAndSoundCountTogether) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    const auto picture = fs::file_size(more_media() / "picture.mp4");
    const auto sound = fs::file_size(more_media() / "sound.m4a");
    const std::uint64_t budget = 100'000;
    ASSERT_LT(picture, budget);
    ASSERT_LT(sound, budget);
    ASSERT_GE(picture + sound, budget);
    TempDir state;
    testing_support::write_text(
        state / "probe.json",
        R"({"id":"tracks","title":"Two tracks","extractor":"generic","extractor_key":"Generic","webpage_url":")" +
            site.url("/tracks.html") + R"(","formats":[{"format_id":"v","url":")" + site.url("/picture.mp4") +
            R"(","ext":"mp4","vcodec":"avc1.64000d","acodec":"none","protocol":"http"},{"format_id":"a","url":")" +
            site.url("/nolength/sound.m4a") +
            R"(","ext":"m4a","vcodec":"none","acodec":"mp4a.40.2","protocol":"http"}]})");
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "probe-only");
    testing_support::ScopedEnv probe("FAKE_PROBE", (state / "probe.json").c_str());
    engine::ytdlp::probe_cache_clear();
    Sampler run;
    run.box.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    auto sampled = run.go(site.url("/tracks.html"), 0.1);
    ASSERT_TRUE(sampled) << sampled.error().message << " " << sampled.error().raw;
    EXPECT_EQ(sampled->method, "ytdlp-capped");
    EXPECT_EQ(sampled->notes, std::vector<std::string>{"没有时长，整段下载、够 0 MB 就停"});
    EXPECT_GE(site.asked("/picture.mp4"), 1u);
    EXPECT_GE(site.asked("/nolength/sound.m4a"), 1u);
}

// yt-dlp hanging in a capped run is given up at the run's limit, its process gone with it.
TEST(SamplePageE2E, AHungDownloadIsGivenUp) {
    i18n::set_current(i18n::Lang::ZhCN);
    Site site;
    TempDir state;
    testing_support::write_text(state / "probe.json",
                                R"({"id":"hung","title":"Hung","extractor":"generic","extractor_key":"Generic",)"
                                R"("webpage_url":")" + site.url("/hung.html") + R"(","ext":"mp4","url":")" +
                                    site.url("/small.mp4") + R"("})");
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "probe-then-hang");
    testing_support::ScopedEnv probe("FAKE_PROBE", (state / "probe.json").c_str());
    testing_support::ScopedEnv runs("FAKE_YTDLP_STATE", state.path().c_str());
    engine::ytdlp::probe_cache_clear();
    Sampler run;
    run.box.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    sample::Limits quick;
    quick.capped = std::chrono::milliseconds(1500);
    auto sampled = run.go(site.url("/hung.html"), 5, quick);
    ASSERT_FALSE(sampled);
    EXPECT_EQ(sampled.error().code, errors::ErrorCode::Network);
    EXPECT_EQ(sampled.error().raw, "capped sample timed out: " + site.url("/hung.html"));
    auto pids = testing_support::read_text(state / "pids");
    ASSERT_FALSE(pids.empty());
    const auto pid = std::stoi(pids);
    EXPECT_TRUE(cli_test::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30))) << pid;
}
