/*
 * Checks how a link becomes a ProbeInfo answer, and how that answer is written, cached or refused.
 * The first tests need no network: they feed values and info documents to the two JSON writers,
 * tracks_from_info and from_ytdlp. QuickCache drives the age of cached answers with a clock of its
 * own, and QuickE2E runs whole probes against a loopback server and a shell script in place of
 * yt-dlp. The caches, clock, limits and page reader live outside the fixtures, so whatever a test
 * sets there must be put back before the next one runs.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "core/base/i18n.hpp"
#include "core/engine/quick.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/sites/webpage.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using probe::ProbeInfo;
using probe::Quality;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

using testing_support::read_text;

using testing_support::replace_all;

// Both writers, checked to agree; the direct text is answered.
std::string written_probe(const ProbeInfo& info) {
    auto text = probe::to_text(info);
    EXPECT_EQ(json::dump(probe::to_json(info)), text);
    return text;
}

using testing_support::failure_of;

// How many requests of the log asked for a path.
std::size_t hits(const TestServer& server, std::string_view path) {
    std::size_t n = 0;
    for (const auto& line : server.requests())
        if (json::parse(line).value("path", "") == path) ++n;
    return n;
}

}  // namespace

// ---- The answer's JSON ----

TEST(QuickJson, KeysOrderAndOmissions) {
    // Unset fields follow two rules: duration, audio, size and the like are written as null, while
    // id, choose, entries, playlist, isLive, subs and lang are left out altogether.
    ProbeInfo file;
    file.kind = "file";
    file.title = "clip.mp4";
    EXPECT_EQ(written_probe(file),
              R"({"kind":"file","title":"clip.mp4","duration":null,"thumbnail":null,"site":null,"width":null,)"
              R"("height":null,"qualities":[],"audio":null,"size":null})");

    ProbeInfo page;
    page.kind = "page";
    page.id = "x1";
    page.duration = 60;
    page.width = 1920;
    page.height = 1080;
    // The second quality has no height or bytes, and these become null, not missing. The uri and
    // separateAudio keys work the other way: they appear only on a quality that has them.
    page.qualities = {Quality{"1080p", 1080, 53000000, std::nullopt, false},
                      Quality{"800 kbps", std::nullopt, std::nullopt, "https://h/v.m3u8", true}};
    page.audio = 3000000;
    page.choose = true;
    page.entries = {model::Entry{"e1", "First", 12.5, std::nullopt, "https://h/1", 1, std::nullopt}};
    page.playlist = model::PlaylistRef{"pl", "https://h/pl", 3, 1};
    page.is_live = true;
    page.subs = {subtitle::Track{"en", "English", false}};
    page.lang = "en";
    EXPECT_EQ(written_probe(page),
              R"({"kind":"page","id":"x1","title":null,"duration":60.0,"thumbnail":null,"site":null,"width":1920,)"
              R"("height":1080,"qualities":[{"label":"1080p","height":1080,"bytes":53000000},)"
              R"({"label":"800 kbps","height":null,"bytes":null,"uri":"https://h/v.m3u8","separateAudio":true}],)"
              R"("audio":3000000,"size":null,"choose":true,"entries":[{"id":"e1","title":"First","dur":12.5,)"
              R"("thumb":null,"url":"https://h/1","n":1}],"playlist":{"id":"pl","url":"https://h/pl","count":3,)"
              R"("index":1},"isLive":true,"subs":[{"code":"en","name":"English","auto":false}],"lang":"en"})");
    // Text that is not UTF-8 and characters that need escapes come out alike from both writers.
    page.title = std::string("bad \xff \"quoted\"\n\x01");
    (void)written_probe(page);
    EXPECT_EQ(probe::to_json(page.qualities[0]).dump(), R"({"label":"1080p","height":1080,"bytes":53000000})");
}

// ---- Site subtitle tracks ----

TEST(QuickSubs, TracksFromInfo) {
    // The site's own tracks come first, ordered by code, then the generated ones. live_chat is
    // dropped. A blank name (de) or a value that is no list (en-GB) falls back to the code. ai-zh
    // counts as generated although it is listed under subtitles, and its name, which only repeats
    // the code, becomes zh. Where "-orig" tracks exist, a translation such as fr is left out;
    // en-orig is not offered beside the site's own en, and ja-orig loses the bracketed part of its
    // name.
    auto tracks = subtitle::tracks_from_info(json::parse(R"j({
        "subtitles": {"live_chat": [], "en": [{"name": "English"}], "ai-zh": [{"name": "ai-zh"}], "de": [{"name": "  "}],
                      "en-GB": "not a list"},
        "automatic_captions": {"en-orig": [{"name": "English (Original)"}], "fr": [{"name": "French"}],
                               "ja-orig": [{"name": "日本語（原始）"}]}})j"));
    std::vector<subtitle::Track> want{{"de", "de", false},       {"en", "English", false}, {"en-GB", "en-GB", false},
                                      {"ai-zh", "zh", true},     {"ja-orig", "日本語", true}};
    EXPECT_EQ(tracks, want);
    // Without an "-orig" track, at most six generated tracks are offered, all or none.
    json::Value seven = json::Value::object();
    for (auto code : {"a", "b", "c", "d", "e", "f", "g"}) seven["automatic_captions"][code] = json::Value::array();
    EXPECT_TRUE(subtitle::tracks_from_info(seven).empty());
    seven["automatic_captions"].erase("g");
    EXPECT_EQ(subtitle::tracks_from_info(seven).size(), 6u);
    EXPECT_TRUE(subtitle::tracks_from_info(json::parse(R"({"subtitles": null})")).empty());
    // The "ai-" prefix goes first, then everything from the first "-" or "_" on: ai-zh-Hans gives
    // zh. With nothing behind the prefix, it is kept as the code itself, so "ai-" gives ai.
    EXPECT_EQ(subtitle::lang_base("ai-zh-Hans"), "zh");
    EXPECT_EQ(subtitle::lang_base("pt_BR"), "pt");
    EXPECT_EQ(subtitle::lang_base("ai-"), "ai");
}

// ---- Qualities from a yt-dlp info document ----

TEST(QuickInfo, QualitiesAndSizes) {
    struct Case {
        const char* name;
        const char* doc;
        std::vector<Quality> qualities;
        // The size of the chosen audio track. In the abr case the bitrates are 0, 128 and 128: the
        // null abr does not borrow its tbr of 160, the third row uses its tbr because it has no
        // abr at all, and as the later of the tie it wins with size 3. The row with acodec none is
        // no audio track, whatever its abr.
        std::optional<std::uint64_t> audio;
        // The height of the best quality, which for a portrait picture is its short side; unset
        // when there are no qualities.
        std::optional<std::uint32_t> height;
    };
    auto q = [](std::uint32_t h, std::optional<std::uint64_t> bytes) {
        return Quality{std::to_string(h) + "p", h, bytes, std::nullopt, false};
    };
    // Sizes traced: video-only rows carry the audio too, 50000000 + 3000000 = 53000000. With no
    // usable size, 800 kbps over 10 seconds is 800 * 1000 / 8 * 10 = 1000000 bytes; the fractional
    // 12345.6 is passed over for it. Rows with the same short side compete by tbr first, so the
    // row at 3000 wins even though its size is unknown, and a size only decides between equal
    // rates.
    const Case cases[] = {
        {"video-only rows add the audio track",
         R"({"formats":[{"vcodec":"avc1","acodec":"none","width":1920,"height":1080,"filesize":50000000},
                        {"vcodec":"avc1","acodec":"none","width":1280,"height":720,"filesize":20000000},
                        {"vcodec":"none","acodec":"mp4a","filesize":3000000}]})",
         {q(1080, 53000000), q(720, 23000000)}, 3000000, 1080},
        {"portrait pictures are named by their short side",
         R"({"formats":[{"vcodec":"avc1","width":1080,"height":1920,"filesize":10}]})", {q(1080, 10)}, std::nullopt, 1080},
        {"same size: the higher tbr wins; a tie keeps the first unless only the second has a size",
         R"({"formats":[{"width":1280,"height":720,"tbr":1000,"filesize":1},{"width":1280,"height":720,"tbr":2000,"filesize":2},
                        {"width":1280,"height":720,"tbr":2000,"filesize":3},
                        {"width":640,"height":360,"tbr":500},{"width":640,"height":360,"tbr":500,"filesize":4}]})",
         {q(720, 2), q(360, 4)}, std::nullopt, 720},
        {"a higher tbr without a size replaces a row that had one",
         R"({"formats":[{"width":1280,"height":720,"tbr":1000,"filesize":1},{"width":1280,"height":720,"tbr":3000}]})",
         {q(720, std::nullopt)}, std::nullopt, 720},
        {"144 is the smallest short side",
         R"({"formats":[{"width":256,"height":144,"filesize":1},{"width":192,"height":108,"filesize":2},{"height":0}]})",
         {q(144, 1)}, std::nullopt, 144},
        {"the item itself when there are no formats",
         R"({"width":640,"height":360,"filesize":777})", {q(360, 777)}, std::nullopt, 360},
        {"null and fractional sizes fall back, finally to tbr over the duration",
         R"({"duration":10,"formats":[{"width":1280,"height":720,"filesize":null,"filesize_approx":5000},
                                      {"width":640,"height":360,"filesize_approx":12345.6,"tbr":800}]})",
         {q(720, 5000), q(360, 1000000)}, std::nullopt, 720},
        {"without a duration a tbr gives no size",
         R"({"formats":[{"width":640,"height":360,"tbr":800}]})", {q(360, std::nullopt)}, std::nullopt, 360},
        {"a null abr is a bitrate of 0, not a fall-back to tbr; a later tie wins",
         R"({"formats":[{"vcodec":"none","acodec":"opus","abr":null,"tbr":160,"filesize":1},
                        {"vcodec":"none","acodec":"mp4a","abr":128,"filesize":2},
                        {"vcodec":"none","acodec":"mp4a","tbr":128,"filesize":3},
                        {"vcodec":"none","acodec":"none","abr":999,"filesize":4}]})",
         {}, 3, std::nullopt},
        {"hostile numbers leave sizes unknown",
         R"({"duration":-5,"formats":[{"width":640,"height":360,"tbr":1e300},{"width":1280,"height":720,"filesize":-4},
                                      {"width":1e12,"height":4294967296480}]})",
         {q(720, std::nullopt), q(480, std::nullopt), q(360, std::nullopt)}, std::nullopt, 720},
    };
    // In the last case the height 4294967296480 is 2^32 * 1000 + 480 and ends up as its low 32
    // bits, 480, which is below the width and so names the row. The negative size, the negative
    // duration and the rate of 1e300 each leave bytes unset.
    for (const auto& c : cases) {
        auto info = probe::from_ytdlp(json::parse(c.doc));
        EXPECT_EQ(info.kind, "page") << c.name;
        EXPECT_EQ(info.qualities, c.qualities) << c.name;
        EXPECT_EQ(info.audio, c.audio) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        // The size of the whole answer stays unset for a page, even when the item has a filesize
        // of its own: the 777 goes to its quality row.
        EXPECT_FALSE(info.size) << c.name;
    }
}

TEST(QuickInfo, PlainFacts) {
    // A width of 0 is passed through as 0, whereas a height of 0 makes no quality and stays unset.
    // The en track has an empty list and is still offered, under its code.
    auto info = probe::from_ytdlp(json::parse(R"({"id":"v1","title":"T","thumbnail":"https://t/1.jpg","duration":61.5,
        "extractor":"generic","width":0,"height":0,"live_status":"is_live","language":"de",
        "subtitles":{"de":[{"name":"Deutsch"}],"en":[]}})"));
    EXPECT_EQ(info.id, "v1");
    EXPECT_EQ(info.title, "T");
    EXPECT_EQ(info.thumbnail, "https://t/1.jpg");
    EXPECT_EQ(info.site, "generic");
    EXPECT_EQ(info.duration, 61.5);
    EXPECT_EQ(info.width, 0u);
    EXPECT_FALSE(info.height);
    EXPECT_TRUE(info.qualities.empty());
    EXPECT_TRUE(info.is_live);
    EXPECT_EQ(info.lang, "de");
    EXPECT_EQ(info.subs, (std::vector<subtitle::Track>{{"de", "Deutsch", false}, {"en", "en", false}}));
    // extractor_key is preferred to extractor, an upcoming stream is not yet live, and a title
    // that is a number counts as no title.
    auto other = probe::from_ytdlp(json::parse(R"({"extractor_key":"Youtube","extractor":"youtube",
        "live_status":"is_upcoming","title":5})"));
    EXPECT_EQ(other.site, "Youtube");
    EXPECT_FALSE(other.is_live);
    EXPECT_FALSE(other.title);
    EXPECT_FALSE(other.width);
    EXPECT_EQ(probe::from_ytdlp(json::parse("[1,2]")).kind, "page");
}

// ---- The answer cache ----

class QuickCache : public ::testing::Test {
protected:
    void SetUp() override {
        probe::detail::cache_clear();
        // The lambda reads now through this, so TearDown must take the clock off again before the
        // fixture is destroyed. Time stands still unless a test adds to now.
        probe::detail::set_clock([this] { return now; });
    }
    void TearDown() override {
        probe::detail::set_clock(nullptr);
        probe::detail::cache_clear();
    }
    static ProbeInfo answer(std::string title) {
        ProbeInfo p;
        p.kind = "file";
        p.title = std::move(title);
        return p;
    }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(QuickCache, Keys) {
    const std::string link = "https://site.test/v/1";
    login::Auth none;
    // Without credentials the key is the link alone; Referer and User-Agent do not enter it, so
    // callers that differ only in these share one answer.
    EXPECT_EQ(probe::cache_key(link, {{"Referer", "https://a"}, {"User-Agent", "x"}}, none), link);
    login::Auth a, b, browser;
    a.cookies = {login::Cookie{"sid", "alice", ".site.test"}};
    a.user_agent = "ua one";
    b.cookies = {login::Cookie{"sid", "bob", ".site.test"}};
    browser.browser = "firefox";
    auto ka = probe::cache_key(link, {}, a);
    EXPECT_TRUE(ka.starts_with(link + "#login")) << ka;
    EXPECT_TRUE(probe::cache_key(link, {}, browser).starts_with(link + "#login"));
    // The same account gives the same key whatever the other headers and user agent; another
    // account, or a credential header, gives another.
    auto a2 = a;
    a2.user_agent = "ua two";
    EXPECT_EQ(probe::cache_key(link, {{"Referer", "r"}}, a2), ka);
    EXPECT_NE(probe::cache_key(link, {}, b), ka);
    auto with_token = probe::cache_key(link, {{"authorization", "Bearer one"}}, none);
    EXPECT_NE(with_token, link);
    // Header names are compared without regard to case, so authorization and Authorization with
    // the same token share a key. The token's text itself must not appear in it.
    EXPECT_EQ(probe::cache_key(link, {{"Authorization", "Bearer one"}}, none), with_token);
    EXPECT_NE(probe::cache_key(link, {{"Authorization", "Bearer two"}}, none), with_token);
    EXPECT_EQ(with_token.find("Bearer"), std::string::npos);
}

TEST_F(QuickCache, AgeAndSize) {
    probe::remember("k", answer("one"));
    // The limit is 600 seconds and is exclusive: at 599.9 the answer is served, and 100 ms later,
    // at exactly 600, it is not. The expired entry still takes up room until remember sweeps it
    // out.
    now += 599s + 900ms;
    EXPECT_EQ(probe::cached("k"), answer("one"));
    now += 100ms;
    EXPECT_FALSE(probe::cached("k"));
    EXPECT_EQ(probe::detail::cache_size(), 1u);  // stays until the next insert
    probe::remember("other", answer("two"));
    EXPECT_EQ(probe::detail::cache_size(), 1u);

    probe::detail::cache_clear();
    // Size is checked on insert, before the new entry goes in. The insert that finds 200 entries
    // keeps them and makes 201; the next one finds 201 fresh entries, drops them all and leaves
    // only its own.
    for (int i = 0; i < 200; ++i) probe::remember("k" + std::to_string(i), answer("x"));
    probe::remember("new", answer("x"));
    EXPECT_EQ(probe::detail::cache_size(), 201u);
    probe::remember("newer", answer("y"));
    EXPECT_EQ(probe::detail::cache_size(), 1u);
    EXPECT_EQ(probe::cached("newer"), answer("y"));
    // A stored answer is served before the link is even looked at.
    probe::remember("not a link", answer("kept"));
    tools::Toolbox tools;
    http::Client client;
    EXPECT_EQ(probe::probe(tools, client, "not a link", {}).title, "kept");
    probe::detail::cache_clear();
    // An incomplete link must end in a plain errors::Error. The handler for FailureError stands
    // first, so that a classified failure is reported as the wrong kind before any text is
    // compared.
    try {
        (void)probe::probe(tools, client, "not a link", {});
        ADD_FAILURE() << "expected the incomplete-link message";
    } catch (const errors::FailureError&) {
        ADD_FAILURE() << "a plain message was expected";
    } catch (const errors::Error& e) {
        EXPECT_EQ(std::string(e.what()), i18n::text("链接不完整"));
    }
    EXPECT_EQ(probe::detail::cache_size(), 0u);
}

// ---- Against the loopback server ----

namespace {

// A stand-in yt-dlp, written for the test: QUICK_MODE picks what it does, QUICK_STATE names a
// folder where it finds its document and leaves its arguments and pid.
constexpr std::string_view STAND_IN = R"(#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && { echo 2023.03.04; exit 0; }; done
printf '%s\n' "--- run" "$@" >> "$QUICK_STATE/args"
case "$QUICK_MODE" in
  doc) cat "$QUICK_STATE/doc.json" ;;
  sleep) echo $$ > "$QUICK_STATE/pid"; exec sleep 60 ;;
  signin)
    for a in "$@"; do case "$a" in --cookies*) cat "$QUICK_STATE/doc.json"; exit 0 ;; esac; done
    echo "ERROR: [youtube] dQw4w9WgXcQ: Private video. Sign in if you've been granted access to this video" >&2
    exit 1 ;;
  *) echo "ERROR: unknown mode" >&2; exit 1 ;;
esac
)";

// Runs probes with a served folder (root), a folder holding the engine script (bin) and the
// script's own folder (state). The script answers --version before it writes anything, so such
// calls do not show up in runs(). Any other call appends "--- run" and its arguments to
// state/args, then acts on QUICK_MODE: print doc.json, sleep, demand cookies, or fail. A test that
// reaches the page step must therefore set QUICK_MODE first.
class QuickE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Two caches could answer in place of a real run, the one for finished answers and the one
        // inside the yt-dlp engine, so both are emptied.
        probe::detail::cache_clear();
        engine::ytdlp::probe_cache_clear();
        auto script = bin.path() / "yt-dlp";
        std::ofstream(script) << STAND_IN;
        // The script needs the execute bit to be started. The unnamed stream above is already
        // closed by now; a file still open for writing could not be executed.
        fs::permissions(script, fs::perms::owner_all);
        tools.overrides = {{"yt-dlp", script}};
        std::ofstream(state / "doc.json") << R"({"id":"abc","title":"A page video","extractor_key":"Generic",
            "duration":10,"formats":[{"vcodec":"avc1","acodec":"mp4a","width":640,"height":360,"filesize":1234}]})";
    }
    void TearDown() override {
        probe::set_limits({});
        probe::detail::cache_clear();
        engine::ytdlp::probe_cache_clear();
    }
    std::size_t runs() {
        auto args = read_text(state / "args");
        std::size_t n = 0;
        for (auto pos = args.find("--- run"); pos != std::string::npos; pos = args.find("--- run", pos + 1)) ++n;
        return n;
    }
    // The order of these members matters: state must come before state_env, which reads its path
    // while the fixture is being built.
    TempDir root, bin, state;
    ScopedEnv state_env{"QUICK_STATE", state.path().c_str()};
    tools::Toolbox tools;
    http::Client client;
};

}  // namespace

TEST_F(QuickE2E, HlsMasterMatchesTheGoldenFileInTwoRequests) {
    TestServer server(root.path());
    auto info = probe::probe(tools, client, server.url("/quick/master/two.m3u8"), {});
    auto golden = replace_all(read_text(testing_support::source_dir() / "tests/core/data/quick.master_two.golden.json"),
                              "{base}", server.url(""));
    golden.pop_back();  // the file's final line feed
    EXPECT_EQ(written_probe(info), golden);
    // One request is for the master and one for the 1080 variant, which supplies the length used
    // for the sizes. Fetching the other variants or sending a HEAD first would raise the count.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(hits(server, "/quick/media/600/1080.m3u8"), 1u);
}

TEST_F(QuickE2E, HlsSizesAndRefusals) {
    TestServer server(root.path());
    const auto link = [&](const std::string& path) { return server.url(path); };
    // Two decimals of a megabyte before bytes; a bitrate label has no height.
    auto odd = probe::probe(tools, client, link("/quick/master/odd.m3u8"), {});
    ASSERT_EQ(odd.qualities.size(), 2u);
    // Sizes are rate times length, rounded to hundredths of a megabyte, here 1.23. The 800 kbps
    // row gives 800000 / 8 = 100000 bytes for a playlist of one second. Audio is estimated at
    // 16000 bytes per second, so the 42.5 seconds below give 680000.
    EXPECT_EQ(odd.qualities[0].bytes, 1230000u);
    EXPECT_EQ(odd.qualities[0].height, 360u);
    EXPECT_EQ(odd.qualities[1].label, "800 kbps");
    EXPECT_FALSE(odd.qualities[1].height);
    EXPECT_EQ(odd.qualities[1].bytes, 100000u);
    EXPECT_EQ(odd.audio, 16000u);

    // A finished media playlist: its length and the audio estimate, no qualities and no height.
    auto media = probe::probe(tools, client, link("/quick/media/42.5/only.m3u8"), {});
    EXPECT_EQ(media.kind, "hls");
    EXPECT_EQ(media.duration, 42.5);
    EXPECT_EQ(media.audio, 680000u);
    EXPECT_TRUE(media.qualities.empty());
    EXPECT_FALSE(media.height);

    struct Case {
        std::string path;
        errors::ErrorCode code;
        std::string raw;
    };
    // raw is only the expected beginning of the text, and the empty one matches anything. Live and
    // DRM are each refused on two routes, for a media playlist given directly and by way of a
    // master.
    const Case refusals[] = {
        {"/quick/media/6-live/a.m3u8", errors::ErrorCode::Live, "M3U8 has no #EXT-X-ENDLIST: "},
        {"/quick/master/live.m3u8", errors::ErrorCode::Live, "M3U8 has no #EXT-X-ENDLIST: "},
        {"/quick/master/sessionkey.m3u8", errors::ErrorCode::Drm, "EXT-X-SESSION-KEY: METHOD=SAMPLE-AES"},
        {"/quick/media/6-drm/a.m3u8", errors::ErrorCode::Drm, "EXT-X-KEY: METHOD=SAMPLE-AES"},
        {"/quick/master/empty.m3u8", errors::ErrorCode::NoMedia, "master playlist has no variants: "},
        {"/quick/master/missing.m3u8", errors::ErrorCode::Unavailable, ""},
    };
    for (const auto& c : refusals) {
        auto f = failure_of([&] { (void)probe::probe(tools, client, link(c.path), {}); });
        EXPECT_EQ(f.code, c.code) << c.path << ": " << f.raw;
        EXPECT_TRUE(f.raw.starts_with(c.raw)) << c.path << ": " << f.raw;
        // The failure names the address the caller gave: for /quick/master/live.m3u8 that is the
        // master, not the variant that has no end tag.
        if (c.code == errors::ErrorCode::Live || c.code == errors::ErrorCode::NoMedia) {
            EXPECT_TRUE(f.raw.ends_with(link(c.path))) << f.raw;
        }
    }
    EXPECT_EQ(probe::detail::cache_size(), 2u);  // the two answers; no failure

    // Lengths that are no number of seconds give no sizes, never a crash.
    for (std::string path : {"/quick/media/10-huge/a.m3u8", "/quick/media/10-negative/a.m3u8"}) {
        auto hostile = probe::probe(tools, client, link(path), {});
        EXPECT_FALSE(hostile.duration) << path;
        EXPECT_FALSE(hostile.audio) << path;
        EXPECT_EQ(written_probe(hostile).find("null") != std::string::npos, true);
    }
}

TEST_F(QuickE2E, FileRouting) {
    TestServer server(root.path());
    {
        std::ofstream out(root / "clip.mp4", std::ios::binary);
        out << std::string(4321, 'v');
    }
    auto sized = probe::probe(tools, client, server.url("/clip.mp4"), {});
    EXPECT_EQ(written_probe(sized), R"({"kind":"file","title":"clip.mp4","duration":null,"thumbnail":null,"site":null,)"
                              R"("width":null,"height":null,"qualities":[],"audio":null,"size":4321})");
    // No length in the head: one more HEAD asks for it; a length of 0 is no size.
    EXPECT_EQ(probe::probe(tools, client, server.url("/quick/sized/777/late.mp4"), {}).size, 777u);
    auto zero = probe::probe(tools, client, server.url("/head/plain/zero.mp4"), {});
    EXPECT_EQ(zero.kind, "file");
    EXPECT_FALSE(zero.size);

    // A content type naming "mpegurl" in any case is an HLS playlist.
    for (std::string type : {"application/vnd.apple.mpegurl", "Application/X-MpegURL", "AUDIO/MPEGURL"}) {
        // The slash inside the type is sent as %2F so that it stays within one path part. The
        // address ends in .mp4, so only the content type can lead to the HLS step.
        auto hls = probe::probe(tools, client, server.url("/quick/ct/" + replace_all(type, "/", "%2F") + "/v.mp4"), {});
        EXPECT_EQ(hls.kind, "hls") << type;
        EXPECT_EQ(hls.duration, 10.0) << type;
    }

    auto radio = failure_of([&] { (void)probe::probe(tools, client, server.url("/head/icy/radio.mp3"), {}); });
    EXPECT_EQ(radio.reason, "radio");
    EXPECT_EQ(radio.raw, "audio stream without length (icy=true): " + server.url("/head/icy/radio.mp3"));

    // A server that answers a web page sends the link to the page step.
    ScopedEnv mode("QUICK_MODE", "doc");
    // The address looks like a video file, but the answer's type decides. The 360p row below comes
    // from the 640x360 format in doc.json, and the single run shows that the engine was asked
    // once.
    auto page = probe::probe(tools, client, server.url("/quick/html/clip.mp4"), {});
    EXPECT_EQ(page.kind, "page");
    EXPECT_EQ(page.title, "A page video");
    EXPECT_EQ(page.qualities, (std::vector<Quality>{{"360p", 360, 1234, std::nullopt, false}}));
    EXPECT_EQ(runs(), 1u);
}

TEST_F(QuickE2E, CacheAcrossCallers) {
    TestServer server(root.path());
    const auto path = std::string("/quick/master/two.m3u8");
    // A wrapped link with other headers is the same probe: the server is asked once.
    auto wrapped = "https://www.google.com/url?q=" + server.url(path);
    auto first = probe::probe(tools, client, wrapped, {{"Referer", "https://one.test/"}});
    auto second = probe::probe(tools, client, server.url(path), {{"Referer", "https://two.test/"}});
    EXPECT_EQ(first, second);
    EXPECT_EQ(hits(server, path), 1u);

    // An answer fetched with credentials is served only to the same credentials.
    const auto secret = std::string("/quick/master/odd.m3u8");
    (void)probe::probe(tools, client, server.url(secret), {{"Authorization", "Bearer alice"}});
    (void)probe::probe(tools, client, server.url(secret), {{"Authorization", "Bearer alice"}});
    EXPECT_EQ(hits(server, secret), 1u);
    (void)probe::probe(tools, client, server.url(secret), {{"Authorization", "Bearer bob"}});
    (void)probe::probe(tools, client, server.url(secret), {});
    // One fetch for the first token, one for the second and one without credentials. The plain
    // request must not be given an answer that was fetched with a token.
    EXPECT_EQ(hits(server, secret), 3u);
    login::Auth alice, bob;
    alice.cookies = {login::Cookie{"sid", "alice", "127.0.0.1"}};
    bob.cookies = {login::Cookie{"sid", "bob", "127.0.0.1"}};
    (void)probe::probe_with(tools, client, server.url(secret), {}, alice);
    (void)probe::probe_with(tools, client, server.url(secret), {}, alice);
    (void)probe::probe_with(tools, client, server.url(secret), {}, bob);
    // Two more than before: one for each cookie account, while the repeated call is answered from
    // the cache. A cookie login does not share a key with a token either.
    EXPECT_EQ(hits(server, secret), 5u);

    // Failures are not kept.
    const auto missing = std::string("/quick/master/missing.m3u8");
    for (int i = 0; i < 2; ++i) (void)failure_of([&] { (void)probe::probe(tools, client, server.url(missing), {}); });
    EXPECT_EQ(hits(server, missing), 2u);
}

TEST_F(QuickE2E, PageStepTimeLimitKillsTheEngine) {
    TestServer server(root.path());
    // Only the page limit is named here; the other limits take their defaults. TearDown puts this
    // one back.
    probe::set_limits({.page = 1500ms});
    ScopedEnv mode("QUICK_MODE", "sleep");
    const auto link = server.url("/some/page");
    auto started = std::chrono::steady_clock::now();
    auto f = failure_of([&] { (void)probe::probe(tools, client, link, {}); });
    // The script sleeps for 60 seconds, so finishing within 30 shows that the probe stopped
    // waiting, with room for a slow machine above the 1.5 second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(f.code, errors::ErrorCode::Network);
    EXPECT_EQ(f.message, i18n::text("读取视频信息太久了，网络可能不稳定"));
    EXPECT_EQ(f.raw, "probe timed out: " + link);
    // The script writes its pid and then uses exec, so the number belongs to the sleeping process
    // itself. atoi gives 0 for an empty file, and the check below keeps that from reaching kill,
    // where 0 means the whole process group.
    auto pid = std::atoi(read_text(state / "pid").c_str());
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 sends nothing and only asks whether the process exists. A killed child still
        // exists until it is reaped, so this is asked again for up to 100 * 100 ms = 10 seconds.
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "yt-dlp still runs";

    // The HLS step has its own limit.
    probe::set_limits({.hls = 1500ms});
    const auto slow = server.url("/slow/20000/never.m3u8");
    started = std::chrono::steady_clock::now();
    auto g = failure_of([&] { (void)probe::probe(tools, client, slow, {}); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(g.raw, "probe timed out: " + slow);
}

TEST_F(QuickE2E, ExtensionTriesYouTubeWithoutCookiesFirst) {
    // In this mode the script fails with a sign-in error unless some argument starts with
    // --cookies. The first run is therefore bound to fail, and the title can only come from a
    // second run that had the cookies.
    ScopedEnv mode("QUICK_MODE", "signin");
    std::vector<login::Cookie> cookies{login::Cookie{"SID", "secret-value", ".youtube.com"}};
    TempDir auth_dir;
    const std::string video = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    auto info = probe::probe_ext(tools, client, video, {}, cookies, std::nullopt, auth_dir.path());
    EXPECT_EQ(info.title, "A page video");
    auto args = read_text(state / "args");
    // The first marker stands at position 0, so searching from 1 finds the second run. The text is
    // cut there to check the arguments of each run on their own.
    auto second = args.find("--- run", 1);
    ASSERT_NE(second, std::string::npos) << args;
    EXPECT_EQ(args.substr(0, second).find("--cookies"), std::string::npos);
    EXPECT_NE(args.substr(second).find("--cookies"), std::string::npos);
    EXPECT_EQ(args.find("secret-value"), std::string::npos);  // cookies travel in a file, not on argv

    // A video that needs no sign-in never uses the cookies.
    probe::detail::cache_clear();
    // The script appends to this file, so the earlier runs have to go before runs() can count from
    // zero.
    fs::remove(state / "args");
    // This covers the signin value set above. Scoped values end in reverse order, so signin comes
    // back first and then whatever was set before the test.
    ScopedEnv doc("QUICK_MODE", "doc");
    (void)probe::probe_ext(tools, client, "https://www.youtube.com/watch?v=aaaaaaaaaaa", {}, cookies, std::nullopt,
                           auth_dir.path());
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(read_text(state / "args").find("--cookies"), std::string::npos);

    auto ext = probe::extension_auth(tools, cookies, "Mozilla/5.0 Firefox/128.0", auth_dir.path());
    EXPECT_EQ(ext.source, i18n::text("浏览器插件带来的登录状态"));
    EXPECT_EQ(ext.user_agent, "Mozilla/5.0 Firefox/128.0");
    EXPECT_FALSE(ext.impersonate);  // this engine lists no targets
}

namespace {

// A page reader that hands every page the answer of one image post.
struct PostReader : webpage::Reader {
    std::string body;
    // Plays the part of a browser that loaded the page: the id is the last part of the page's
    // address, and the matcher is shown one response, the detail address with that id and body. If
    // the matcher takes it, body is returned as the captured text; if not, the outcome has no
    // captured text and only the page's.
    webpage::Outcome capture(const webpage::Capture& capture, std::stop_token) override {
        auto id = capture.url.substr(capture.url.rfind('/') + 1);
        if (capture.matcher("https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=" + id, body) ==
            webpage::Verdict::Take)
            return {body, body, 1};
        return {std::nullopt, body, 1};
    }
};

}  // namespace

TEST_F(QuickE2E, ImagePostThroughThePageReader) {
    TestServer server(root.path());
    auto reader = std::make_shared<PostReader>();
    // The picture addresses contain the server's own address, so the body can only be put together
    // once the server is up. Parsing and dumping it again makes malformed JSON fail here and not
    // inside the probe.
    reader->body = json::dump(json::parse(R"({"status_code":0,"aweme_detail":{"aweme_id":"7301234567890123456",
        "desc":"Two pictures","author":{"nickname":"Nick"},"images":[{"url_list":[")" +
                                          server.url("/p/one.jpeg") + R"("]},{"url_list":[")" +
                                          server.url("/p/two.jpeg") + R"("]}]}})"));
    webpage::set_reader(reader);
    // No branch of the script is called none, so an engine run would end in an error. The gallery
    // answer can then only come from the page reader.
    ScopedEnv mode("QUICK_MODE", "none");
    ProbeInfo info;
    // The reader is shared by the whole process. It has to be taken off on the way out of a failed
    // probe too, or later tests would be handed this post.
    try {
        info = probe::probe(tools, client, "https://www.douyin.com/note/7301234567890123456", {});
    } catch (...) {
        webpage::set_reader(nullptr);
        throw;
    }
    webpage::set_reader(nullptr);
    // The post's desc becomes the title and its first picture the thumbnail. A gallery has no
    // length, qualities or size, and those fields are still written as null or an empty list.
    EXPECT_EQ(written_probe(info), R"({"kind":"gallery","title":"Two pictures","duration":null,"thumbnail":")" +
                                 server.url("/p/one.jpeg") + R"(","site":")" + i18n::dynamic("抖音") +
                                 R"(","width":null,"height":null,"qualities":[],"audio":null,"size":null})");
}
