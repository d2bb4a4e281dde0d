/*
 * Downloads galleries of generated pictures from a local server, covering file naming, type
 * sniffing, partial failure, live photos, HEIC alternatives and the limit on parallel items.
 * gallery::download gives one optional result per item, in item order, and names files by item
 * position, so a second call on the same folder can skip what is already saved. Faults are written
 * into the request path as name:count:status. The tests share one picture folder but save into
 * folders of their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "support/engine_support.hpp"
#include "core/engine/gallery.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
namespace gallery = engine::gallery;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

// Pictures and a clip, made once per run.
const fs::path& pictures() {
    // Two tests add files of their own to this folder later, so no test may assume that it holds
    // just the names made here.
    return made_once("gallery-pictures", [](const fs::path& dir) {
        fs::create_directories(dir / "gal");
        for (int i = 1; i <= 5; ++i)
            ff({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (dir / "gal" / fmt::format("p{}.jpg", i)).string()});
        ff({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (dir / "gal/still.png").string()});
        ff({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
            (dir / "gal/clip.mp4").string()});
    });
}

// The 20 ms retry step keeps an item that fails all its attempts from slowing the run.
const gallery::Limits FAST_GALLERY{.head = std::chrono::milliseconds(3000), .body = std::chrono::milliseconds(5000),
                           .retry_step = std::chrono::milliseconds(20)};

// Each call gets a new client, so when a second download skips items it can have learned that only
// from the files in the save folder.
gallery::Env env_for() {
    gallery::Env env;
    env.client = std::make_shared<http::Client>();
    return env;
}

}  // namespace

TEST(Gallery, StemsAndSniffing) {
    // The index counts from zero and the name from one. Names have at least two digits and widen
    // with the total: index 9 of 150 is 010, which keeps them in order when sorted as text.
    EXPECT_EQ(gallery::stem(0, 5), "01");
    EXPECT_EQ(gallery::stem(4, 5), "05");
    EXPECT_EQ(gallery::stem(9, 150), "010");
    struct Case {
        std::string head;
        std::optional<std::string> ext;
    };
    // The s suffix keeps the embedded zero bytes, where a plain C string would end at the first.
    // The literals are split before ftyp because f is a hex digit and would be read into the
    // escape. RIFF alone is not enough, since AVI uses it too. The brand mif1 is generic, so the
    // compatible brands after it decide between heic and avif.
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0", "jpg"},
        {"GIF89a", "gif"},
        {"\x89PNG\r\n", "png"},
        {"RIFF\0\0\0\0WEBPVP8 "s, "webp"},
        {"RIFF\0\0\0\0AVI LIST"s, std::nullopt},
        {"\0\0\0\x18" "ftypheic\0\0\0\0mif1"s, "heic"},
        {"\0\0\0\x1c" "ftypmif1\0\0\0\0mif1avif"s, "avif"},
        {"\0\0\0\x18" "ftypmif1\0\0\0\0mif1heic"s, "heic"},
        {"\0\0\0\x18" "ftypavis"s, "avif"},
        {"ab", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gallery::image_ext(c.head), c.ext) << c.head;
    EXPECT_EQ(gallery::video_ext("\0\0\0\x18" "ftypisom"s), "mp4");
    // A size followed by some other box type is not taken for a video; ftyp has to come first.
    EXPECT_FALSE(gallery::video_ext("\0\0\0\x18" "moov"s));
}

TEST(GalleryE2E, FailedItemsCountAndARetryFillsTheSameFolder) {
    TestServer server(pictures());
    TempDir save;
    gallery::Gallery g;
    g.title = "Post";
    g.referer = "https://example.com/post";
    // Each of the two pictures is refused three times, which uses up the attempts of the first
    // download. The second download then finds them answering.
    const std::string plan = "p3.jpg:3:404,p5.jpg:3:404";
    for (int i = 1; i <= 5; ++i)
        g.items.push_back({.url = server.url(fmt::format("/hlsplan/gal/{}/gal/p{}.jpg", plan, i))});
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> calls;
    auto progress = [&](std::uint64_t done, std::uint64_t failed, std::uint64_t bytes, double secs) {
        // The elapsed time has a floor of half a second, so dividing bytes by it never divides by
        // zero.
        EXPECT_GE(secs, 0.5);
        calls.emplace_back(done, failed, bytes);
    };
    auto first = gallery::download(env_for(), g, save.path(), progress, {}, FAST_GALLERY);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(std::ranges::count_if(first, [](const auto& r) { return r.has_value(); }), 3);
    // A failed item leaves its slot empty instead of shifting the later ones: p3 and p5 are at
    // indexes 2 and 4.
    EXPECT_FALSE(first[2]);
    EXPECT_FALSE(first[4]);
    EXPECT_EQ(first[0]->picture, save / "01.jpg");
    // Progress is reported once per item, failed ones included, and the last call carries the
    // final tally.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(std::get<0>(calls.back()), 3u);
    EXPECT_EQ(std::get<1>(calls.back()), 2u);
    // Every picture request carried the post's Referer.
    for (const auto& line : server.requests())
        EXPECT_EQ(json::parse(line)["headers"]["Referer"], "https://example.com/post");

    auto before = server.requests().size();
    auto second = gallery::download(env_for(), g, save.path(), {}, {}, FAST_GALLERY);
    EXPECT_TRUE(std::ranges::all_of(second, [](const auto& r) { return r.has_value(); }));
    EXPECT_EQ(server.requests().size(), before + 2);  // only the two missing pictures
    EXPECT_EQ(read_all(save / "03.jpg"), read_all(pictures() / "gal/p3.jpg"));
    // Counts the pictures to show that the retry filled 03 and 05 and did not save anything under
    // further names. The comparison adds one or zero.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(save.path())) files += e.path().extension() == ".jpg";
    EXPECT_EQ(files, 5u);
}

TEST(GalleryE2E, StillAndClipArePairedAsALivePhoto) {
    TestServer server(pictures());
    TempDir save;
    gallery::Gallery g;
    g.referer = "https://example.com/";
    // Both items use the same clip, so the format of the still is the only reason for their
    // different results.
    g.items.push_back({.url = server.url("/gal/p1.jpg"), .live = server.url("/gal/clip.mp4")});
    g.items.push_back({.url = server.url("/gal/still.png"), .live = server.url("/gal/clip.mp4")});
    auto got = gallery::download(env_for(), g, save.path(), {}, {}, FAST_GALLERY);
    ASSERT_TRUE(got[0] && got[0]->live);
    EXPECT_EQ(*got[0]->live, save / "01.mov");
    // The fetched clip and the half-written pairing file are intermediate steps and must not stay
    // behind in the user's folder.
    EXPECT_FALSE(fs::exists(save / "01.live.mp4"));
    EXPECT_FALSE(fs::exists(save / "01.live.pairing.mov"));
    auto mov = read_all(save / "01.mov");
    auto jpg = read_all(save / "01.jpg");
    std::smatch m;
    // Matches an upper-case version 4 UUID, whose third group starts with 4.
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}");
    ASSERT_TRUE(std::regex_search(mov, m, uuid));
    // The same identifier has to be in both files, because that is what ties the still and the
    // clip together. The match refers into mov, so that string must stay alive until here.
    EXPECT_NE(jpg.find(m.str()), std::string::npos);
    // A PNG still cannot carry the identifier: its clip stays unpaired.
    ASSERT_TRUE(got[1] && got[1]->live);
    EXPECT_EQ(*got[1]->live, save / "02.mp4");
    // An unpaired clip is kept exactly as served, without rewriting.
    EXPECT_EQ(read_all(save / "02.mp4"), read_all(pictures() / "gal/clip.mp4"));

    // Nothing is fetched again for items already saved.
    auto before = server.requests().size();
    (void)gallery::download(env_for(), g, save.path(), {}, {}, FAST_GALLERY);
    // Clips count as well as pictures: both 01.mov and 02.mp4 must be recognised as finished.
    EXPECT_EQ(server.requests().size(), before);
}

TEST(GalleryE2E, NonWebAddressesAndNonPicturesFail) {
    TestServer server(pictures());
    TempDir save;
    // The name says JPEG, but the content is RIFF without the WEBP tag, so only a check of the
    // bytes can reject it.
    std::ofstream(pictures() / "gal/fake.jpg") << "RIFFxxxxAVI nope";
    for (const auto& address : {std::string("file:///etc/passwd"), server.url("/gal/fake.jpg")}) {
        try {
            (void)gallery::fetch(*env_for().client, address, "", std::nullopt, save.path(), "01", gallery::image_ext,
                                 {}, FAST_GALLERY);
            ADD_FAILURE() << address;
        } catch (const errors::Error& e) {
            // The file: address is refused for its scheme, and the fake picture for its content
            // after being fetched.
            EXPECT_TRUE(std::string(e.what()).starts_with(address.starts_with("file") ? "not an http(s)" : "not an image/video: "))
                << e.what();
        }
    }
    // Neither failure may leave a partial file behind.
    EXPECT_TRUE(fs::is_empty(save.path()));
}

TEST(GalleryE2E, HeicPicturesGiveWayToTheirAlternative) {
    TestServer server(pictures());
    TempDir save;
    // Only the leading brand makes this a HEIC; the rest is not a real picture, so the test covers
    // choosing between files, not decoding.
    write_file(pictures() / "gal/h.heic", "\0\0\0\x18" "ftypheic\0\0\0\0mif1heic-picture-bytes"s);
    gallery::Gallery g;
    g.referer = "https://example.com/";
    // A HEIC with a JPEG alternative; a HEIC whose alternative never answers; a JPEG with one.
    // (The paths are this test's own: the server's log holds every request made to the folder.)
    auto at = [&](std::string_view plan, std::string_view name) {
        return server.url(fmt::format("/hlsplan/heic/{}/gal/{}", plan, name));
    };
    g.items.push_back({.url = at("-", "h.heic"), .alt = at("-", "p1.jpg")});
    // Nine refusals exceed the three attempts, so within this download the alternative never
    // arrives.
    g.items.push_back({.url = at("-", "h.heic"), .alt = at("p2.jpg:9:404", "p2.jpg")});
    g.items.push_back({.url = at("-", "p3.jpg"), .alt = at("-", "p4.jpg")});
    auto got = gallery::download(env_for(), g, save.path(), {}, {}, FAST_GALLERY);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0] && got[1] && got[2]);
    EXPECT_EQ(got[0]->picture, save / "01.jpg");
    EXPECT_EQ(read_all(save / "01.jpg"), read_all(pictures() / "gal/p1.jpg"));
    // The HEIC had already been fetched, so it must be removed once the JPEG takes its place, or
    // the item would have two pictures.
    EXPECT_FALSE(fs::exists(save / "01.heic"));
    EXPECT_EQ(got[1]->picture, save / "02.heic");  // the HEIC is kept when nothing better comes
    EXPECT_EQ(got[2]->picture, save / "03.jpg");
    EXPECT_EQ(read_all(save / "03.jpg"), read_all(pictures() / "gal/p3.jpg"));

    EXPECT_EQ(paths_requested(server, "/heic/-/gal/h.heic").size(), 2u);  // once per item, not again on retries
    EXPECT_EQ(paths_requested(server, "/heic/p2.jpg:9:404/").size(), 3u);  // the alternative, three attempts
    // A picture that is not HEIC needs no substitute, so its alternative is not even requested.
    EXPECT_TRUE(paths_requested(server, "/heic/-/gal/p4.jpg").empty());
}

TEST(GalleryE2E, AtMostThreeItemsInFlight) {
    TestServer server(pictures());
    TempDir save;
    gallery::Gallery g;
    g.referer = "https://example.com/";
    // Twelve items cycle through the five pictures, enough to keep every slot busy for several
    // rounds.
    for (int i = 0; i < 12; ++i) g.items.push_back({.url = server.url(fmt::format("/counted/gal3/300/gal/p{}.jpg", i % 5 + 1))});
    auto got = gallery::download(env_for(), g, save.path(), {}, {}, FAST_GALLERY);
    EXPECT_TRUE(std::ranges::all_of(got, [](const auto& r) { return r.has_value(); }));
    auto seen = most_in_flight(server, "gal3");
    // The lower bound matters as well: a download that fetched items one by one would pass the
    // limit of three without showing any overlap.
    EXPECT_GE(seen, 2);
    EXPECT_LE(seen, 3);
}
