/*
 * Checks how a Douyin link is turned into something to download by reading the site's own page.
 * Links are recognised first, then the answer caught from the page is judged, and it is converted
 * either to an info object for yt-dlp or to a gallery of images. A scripted page reader takes the
 * place of a real web view, so the probe's retries and failures can be played through without the
 * site. The reader is installed globally, so every test that needs one holds a ReaderScope. The
 * final test lets the real yt-dlp download from such an info object.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "core/sites/douyin.hpp"
#include "core/base/i18n.hpp"
#include "support/test_support.hpp"

namespace {

// Kept as text because it is spliced into links and JSON. Its 19 digits would also lose precision
// in a double.
const std::string VID = "7301234567890123456";

using testing_support::failure_of;

// A page reader that answers scripted captures and remembers what it was asked.
struct ScriptedReader : webpage::Reader {
    // One step is used for each capture, in order.
    std::vector<std::function<webpage::Outcome(const webpage::Capture&)>> steps;
    std::vector<std::string> pages;
    // The address is recorded before the step runs, so a capture that throws is counted as well.
    // The count also picks the step: clearing pages starts the script again from its first step,
    // and a capture beyond the script throws from at().
    webpage::Outcome capture(const webpage::Capture& capture, std::stop_token) override {
        pages.push_back(capture.url);
        auto step = steps.at(pages.size() - 1);
        return step(capture);
    }
};

// Installs a reader for one test.
struct ReaderScope {
    explicit ReaderScope(std::shared_ptr<webpage::Reader> reader) { webpage::set_reader(std::move(reader)); }
    // Takes the reader away even when a test stops early, because later tests count on starting
    // without one.
    ~ReaderScope() { webpage::set_reader(nullptr); }
};

// Builds one quality entry of the answer. The arguments go into the JSON text unescaped, so they
// must not contain quotes. The first address in url_list is an /aweme/v1/ one, and the url passed
// in comes second, so a test sees its own address only if the other is passed over.
json::Value gear(const std::string& name, std::int64_t bit_rate, int h265, const std::string& key,
                 const std::string& url) {
    return json::parse(R"({"gear_name":")" + name + R"(","bit_rate":)" + std::to_string(bit_rate) +
                       R"(,"FPS":30,"is_h265":)" + std::to_string(h265) + R"(,"play_addr":{"url_key":")" + key +
                       R"(","url_list":["https://www.douyin.com/aweme/v1/play/?x=1",")" + url +
                       R"("],"width":1080,"height":1920,"data_size":1000}})");
}

// The types are mixed on purpose: create_time and comment_count are strings, the other counts are
// numbers, and the cover list begins with a bare 1 that has to be skipped. The play_addr directly
// under video is the stream used when there are no gears.
json::Value answer_with(json::Value gears) {
    auto a = json::parse(R"({"status_code":0,"aweme_detail":{"aweme_id":")" + VID + R"(",
        "desc":"Sunset over the sea #travel @friend","create_time":"1700000000",
        "author":{"nickname":"Nick","uid":"42","sec_uid":"MS4wLjAB"},
        "statistics":{"digg_count":5,"comment_count":"6","share_count":7},
        "video":{"duration":15500,"play_addr":{"url_list":["https://v/play.mp4"],"width":720,"height":1280},
                 "origin_cover":{"url_list":[1,"https://p/aweme/v1/cover.jpg"]}}}})");
    a["aweme_detail"]["video"]["bit_rate"] = std::move(gears);
    return a;
}

}  // namespace

TEST(DouyinLinks, IdsAndHosts) {
    struct Case {
        std::string link;
        std::optional<std::string> video, note;
    };
    // Video ids need at least six digits: 123456 is taken and 12345 is not. Only the first
    // modal_id is looked at, so a first value of 12 fails even with a good one after it. The live
    // and v subdomains give no id, notes must have a numeric one, and notdouyin.com is a different
    // host.
    const Case cases[] = {
        {"https://www.douyin.com/video/" + VID, VID, std::nullopt},
        {"https://www.douyin.com/video/123456", "123456", std::nullopt},
        {"https://www.douyin.com/video/12345", std::nullopt, std::nullopt},
        {"https://www.iesdouyin.com/share/video/" + VID + "/?region=CN", VID, std::nullopt},
        {"https://live.douyin.com/video/" + VID, std::nullopt, std::nullopt},
        {"https://v.douyin.com/video/" + VID, std::nullopt, std::nullopt},
        {"https://www.douyin.com/jingxuan?modal_id=" + VID + "&modal_id=999999", VID, std::nullopt},
        {"https://www.douyin.com/jingxuan?modal_id=12&modal_id=" + VID, std::nullopt, std::nullopt},
        {"https://www.douyin.com/note/" + VID, std::nullopt, VID},
        {"https://www.iesdouyin.com/share/slides/" + VID, std::nullopt, VID},
        {"https://www.douyin.com/note/abc123def", std::nullopt, std::nullopt},
        {"https://www.notdouyin.com/video/" + VID, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(douyin::video_id(c.link), c.video) << c.link;
        EXPECT_EQ(douyin::note_id(c.link), c.note) << c.link;
    }
    EXPECT_TRUE(douyin::is_short("https://v.douyin.com/AbCd/"));
    EXPECT_FALSE(douyin::is_short("https://x.v.douyin.com/AbCd/"));
    // Blanks are trimmed and the host is lowercased before it is compared.
    auto host = douyin::host_of(" https://WWW.Douyin.com/x ");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->first, "www.douyin.com");

    const std::string video = "https://www.douyin.com/video/" + VID;
    EXPECT_FALSE(douyin::handles(video));
    // A reader with no steps is enough: the same link was refused two lines earlier and is handled
    // now just because a reader is installed.
    ReaderScope scope(std::make_shared<ScriptedReader>());
    EXPECT_TRUE(douyin::handles(video));
    EXPECT_TRUE(douyin::handles("https://v.douyin.com/AbCd/"));
    EXPECT_FALSE(douyin::handles("https://www.douyin.com/discover"));
}

TEST(DouyinAnswer, UsableBodiesAndMatcher) {
    // A null aweme_detail is still an answer when filter_detail explains it, but not if
    // status_code is anything but 0, as the 8 shows. An array at the root or broken JSON is
    // unusable.
    EXPECT_TRUE(douyin::usable(" \n{\"aweme_detail\":{}}"));
    EXPECT_FALSE(douyin::usable(R"({"status_code":0,"aweme_detail":null})"));
    EXPECT_TRUE(douyin::usable(R"({"status_code":0,"aweme_detail":null,"filter_detail":{}})"));
    EXPECT_FALSE(douyin::usable(R"({"status_code":8,"aweme_detail":null,"filter_detail":{}})"));
    EXPECT_FALSE(douyin::usable("[{\"aweme_detail\":{}}]"));
    EXPECT_FALSE(douyin::usable("{broken"));

    // The matcher keeps count between calls, so the order of the calls below matters. The body for
    // another id is ignored and not counted; otherwise the second empty body of this id would
    // already be the third.
    douyin::Matcher m(VID);
    const std::string mine = "https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=" + VID;
    EXPECT_EQ(m("https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=1", "{\"aweme_detail\":{}}"),
              webpage::Verdict::Wait);
    EXPECT_EQ(m(mine, "{}"), webpage::Verdict::Wait);
    EXPECT_EQ(m(mine, "{}"), webpage::Verdict::Wait);
    EXPECT_EQ(m(mine, "{\"aweme_detail\":{}}"), webpage::Verdict::Take);
    // This is the third unusable body for the id and ends the waiting. The Take in between did not
    // reset the count.
    EXPECT_EQ(m(mine, "{}"), webpage::Verdict::GiveUp);
}

TEST(DouyinAnswer, Helpers) {
    // Without the Trim option a blank inside the string makes it no number, so " 5" is empty.
    // Twenty digits overflow 64 bits and are refused as well.
    auto v = json::parse(R"({"a":{"b":{"c":"-9"}},"s":" 5","f":1.5,"big":"99999999999999999999","p":"+3"})");
    EXPECT_EQ(json::integer_at(v, {"a", "b", "c"}), -9);
    EXPECT_FALSE(json::integer_at(v, {"s"}));
    EXPECT_FALSE(json::integer_at(v, {"f"}));
    EXPECT_FALSE(json::integer_at(v, {"big"}));
    EXPECT_EQ(json::integer_at(v, {"p"}), 3);

    // An address without /aweme/v1/ is preferred wherever it stands in the list, and one with it
    // is taken only if there is no other. A plain string in place of a list gives nothing.
    EXPECT_EQ(douyin::pick_url(json::parse(R"(["x","https://a/aweme/v1/p","https://b/p"])")), "https://b/p");
    EXPECT_EQ(douyin::pick_url(json::parse(R"(["https://a/aweme/v1/p"])")), "https://a/aweme/v1/p");
    EXPECT_FALSE(douyin::pick_url(json::parse(R"("https://a")")));

    // Tags and mentions are cut and runs of white space collapse to one blank, but the # in "C#"
    // starts no tag and stays. If cutting would leave nothing, the tags are kept, and an empty
    // text gives the id.
    EXPECT_EQ(douyin::title_of("  Learning C# today\n\tis  fun #code @me", "1"), "Learning C# today is fun");
    EXPECT_EQ(douyin::title_of("#tag only words ", "1"), "#tag only words");
    EXPECT_EQ(douyin::title_of("", "42"), "42");
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "山";
    auto t = douyin::title_of(long_text, "1");
    // The character takes three bytes in UTF-8, so 69 * 3 bytes are 69 whole characters, 72 with
    // the dots. Cutting by bytes could split a character.
    EXPECT_EQ(t, long_text.substr(0, 69 * 3) + "...");
}

TEST(DouyinAnswer, InfoFormats) {
    // Expected to survive are normal_1080 and h265_high. h265_low, with 800000, lies below the
    // H.264 gear's 1000000; dup repeats the url_key k265b; and new has bytevc2 in its key, which
    // rules it out despite the highest bit rate.
    json::Value gears = json::Value::array();
    gears.push_back(gear("normal_1080", 1000000, 0, "k264", "https://v/264.mp4"));
    gears.push_back(gear("h265_low", 800000, 1, "k265a", "https://v/265a.mp4"));
    gears.push_back(gear("h265_high", 1200000, 1, "k265b", "https://v/265b.mp4"));
    gears.push_back(gear("dup", 1200000, 1, "k265b", "https://v/dup.mp4"));
    gears.push_back(gear("new", 9000000, 1, "x_bytevc2_y", "https://v/vc2.mp4"));
    const std::string link = "https://www.douyin.com/video/" + VID;
    auto info = douyin::to_info(answer_with(gears), link);
    std::vector<std::string> ids;
    for (const auto& f : info["formats"]) ids.push_back(f["format_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"normal_1080", "h265_high"}));
    // Compared as text, so the key order counts. The tbr is the bit rate divided by a thousand:
    // 1000000 gives 1000.0.
    EXPECT_EQ(json::dump(info["formats"][0]),
              R"({"format_id":"normal_1080","url":"https://v/264.mp4","ext":"mp4","protocol":"https","vcodec":"h264",)"
              R"("acodec":"aac","http_headers":{"Referer":"https://www.douyin.com/"},"width":1080,"height":1920,)"
              R"("filesize":1000,"fps":30,"tbr":1000.0})");
    EXPECT_EQ(info["title"], "Sunset over the sea");
    EXPECT_EQ(info["webpage_url"], "https://www.douyin.com/video/" + VID);
    // The string "1700000000" has become a number, and below it 15500 milliseconds have become
    // 15.5 seconds.
    EXPECT_EQ(info["timestamp"], 1700000000);
    EXPECT_EQ(info["duration"], 15.5);
    EXPECT_EQ(info["uploader_id"], "42");
    EXPECT_EQ(info["uploader_url"], "https://www.douyin.com/user/MS4wLjAB");
    // This address contains /aweme/v1/ but is the sole usable one in its list, so it is taken all
    // the same.
    EXPECT_EQ(info["thumbnail"], "https://p/aweme/v1/cover.jpg");
    EXPECT_EQ(info["comment_count"], 6);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"_type", "id", "title", "description", "webpage_url", "original_url",
                                              "webpage_url_domain", "extractor", "extractor_key", "ext", "epoch",
                                              "timestamp", "duration", "uploader", "channel", "uploader_id",
                                              "channel_id", "uploader_url", "thumbnail", "width", "height",
                                              "like_count", "comment_count", "repost_count", "formats"}));

    // Only H.265 gears: all kept. No gear at all: the default stream.
    json::Value only265 = json::Value::array();
    only265.push_back(gear("a", 500000, 1, "ka", "https://v/a.mp4"));
    only265.push_back(gear("b", 700000, 1, "kb", "https://v/b.mp4"));
    // The gear with 500000 stays although another has 700000, because there is no H.264 gear to
    // measure against.
    EXPECT_EQ(douyin::to_info(answer_with(only265), link)["formats"].size(), 2u);
    auto fallback = douyin::to_info(answer_with(json::Value::array()), link);
    ASSERT_EQ(fallback["formats"].size(), 1u);
    EXPECT_EQ(fallback["formats"][0]["format_id"], "play_addr");
    // The default stream comes without a bit rate, so the key is left out instead of being set to
    // zero.
    EXPECT_FALSE(fallback["formats"][0].contains("tbr"));
}

TEST(DouyinAnswer, Failures) {
    const std::string link = "https://www.douyin.com/video/" + VID;
    struct Case {
        const char* answer;
        errors::ErrorCode code;
        std::string raw;
    };
    // detail_msg is preferred to filter_reason, and a null detail without either has a text of its
    // own. Image posts are named by the aweme_id in the answer, not by the link. In the last
    // answer a gear exists, but its ftp address does not count as playable.
    const Case cases[] = {
        {R"({"aweme_detail":null,"filter_detail":{"detail_msg":"withheld","filter_reason":"r"}})",
         errors::ErrorCode::Unavailable, "douyin page: withheld: " + link},
        {R"({"aweme_detail":null,"filter_detail":{"filter_reason":"r"}})", errors::ErrorCode::Unavailable,
         "douyin page: r: " + link},
        {R"({"aweme_detail":null})", errors::ErrorCode::Unavailable, "douyin page: aweme_detail is null: " + link},
        {R"({"aweme_detail":{"aweme_id":"5","images":[{}]}})", errors::ErrorCode::Unsupported,
         "douyin page: image post 5: " + link},
        {R"({"aweme_detail":{"video":{"bit_rate":[{"play_addr":{"url_list":["ftp://x"]}}]}}})",
         errors::ErrorCode::NoMedia, "douyin page: no playable address in aweme detail: " + link},
    };
    for (const auto& c : cases) {
        auto f = failure_of([&] { (void)douyin::to_info(json::parse(c.answer), link); });
        EXPECT_EQ(f.code, c.code) << c.answer;
        EXPECT_EQ(f.raw, c.raw) << c.answer;
    }
    // Index 3 is the image post, so rows added above it in the table shift this check. The reason
    // lets callers tell this refusal from others with the same code.
    auto image = failure_of([&] { (void)douyin::to_info(json::parse(cases[3].answer), link); });
    EXPECT_EQ(image.reason, "image_post");
}

TEST(DouyinAnswer, Gallery) {
    // The format is judged by the path and not by the query, so a.webp?x=jpeg loses to a.jpeg. The
    // second image has no web address and is dropped, which leaves two items of three. The clip
    // belonging to the first image follows the same address preference as a video.
    auto answer = json::parse(R"({"aweme_detail":{"desc":"","author":{"nickname":""},"images":[
        {"url_list":["https://p/a.webp?x=jpeg","https://p/a.jpeg?x=1"],
         "video":{"play_addr":{"url_list":["https://v/aweme/v1/live.mp4","https://v/live.mp4"]}}},
        {"url_list":["ftp://nothing"]},
        {"url_list":["https://p/b.webp","https://p/b.jpg"]}]}})");
    const std::string link = "https://www.douyin.com/note/" + VID;
    auto g = douyin::to_gallery(answer, link);
    ASSERT_TRUE(g);
    // The description is empty and the answer has no id, so the title comes from the link. The
    // empty nickname becomes no author.
    EXPECT_EQ(g->title, VID);
    EXPECT_FALSE(g->author);
    EXPECT_EQ(g->site, "抖音");
    EXPECT_EQ(g->referer, "https://www.douyin.com/");
    ASSERT_EQ(g->items.size(), 2u);
    EXPECT_EQ(g->items[0], (engine::gallery::Item{"https://p/a.jpeg?x=1", std::nullopt, "https://v/live.mp4"}));
    EXPECT_EQ(g->items[1], (engine::gallery::Item{"https://p/b.jpg", std::nullopt, std::nullopt}));
    // No gallery is returned if there are no images, or if none of them has an address.
    EXPECT_FALSE(douyin::to_gallery(json::parse(R"({"aweme_detail":{"images":[]}})"), link));
    EXPECT_FALSE(douyin::to_gallery(json::parse(R"({"aweme_detail":{"images":[{"url_list":[]}]}})"), link));
}

TEST(DouyinProbe, PageCaptureFlow) {
    const std::string link = "https://www.douyin.com/video/" + VID;
    std::vector<std::string> notes;
    auto note = [&](const std::string& text) { notes.push_back(text); };
    EXPECT_FALSE(douyin::probe(link, note, {}));  // no reader: yt-dlp reads the link

    auto reader = std::make_shared<ScriptedReader>();
    ReaderScope scope(reader);
    EXPECT_FALSE(douyin::probe("https://www.douyin.com/discover", note, {}));

    // A page that cannot be opened hands the link back to yt-dlp.
    reader->steps = {[](const webpage::Capture&) -> webpage::Outcome { throw std::runtime_error("no web view"); }};
    // The exception from the reader must not escape: an empty result leaves the link to the other
    // route.
    EXPECT_FALSE(douyin::probe(link, note, {}));

    // Three captures without an answer: a verification failure, after two notes.
    reader->pages.clear();
    // An outcome with no answer but with a 200-character body. The error below quotes just the
    // first 120 characters, so a large page cannot flood the message.
    auto nothing = [](const webpage::Capture&) { return webpage::Outcome{std::nullopt, std::string(200, 'r'), 4}; };
    reader->steps = {nothing, nothing, nothing};
    auto f = failure_of([&] { (void)douyin::probe(link, note, {}); });
    EXPECT_EQ(f.code, errors::ErrorCode::NeedVerify);
    EXPECT_EQ(f.raw, "douyin page: no aweme detail after 3 tries (last: " + std::string(120, 'r') +
                         "): https://www.douyin.com/video/" + VID);
    // One note falls between each pair of tries, so three tries give two. The earlier probes must
    // have added none, since the vector was not cleared.
    EXPECT_EQ(notes, std::vector<std::string>(2, i18n::text("抖音网页这次没给出视频信息，重新打开再试一次")));
    EXPECT_EQ(reader->pages, std::vector<std::string>(3, "https://www.douyin.com/video/" + VID));

    // The answer the matcher takes becomes the probe's result.
    reader->pages.clear();
    json::Value gears = json::Value::array();
    gears.push_back(gear("g", 1000000, 0, "k", "https://v/g.mp4"));
    auto body = json::dump(answer_with(gears));
    // The expectations sit inside the step because the capture, with its time limit and matcher,
    // is available only while the probe is running.
    reader->steps = {[&](const webpage::Capture& c) {
        EXPECT_EQ(c.limit, std::chrono::seconds(20));
        // The capture arrives as const, so the matcher is called on a copy.
        auto matcher = c.matcher;
        EXPECT_EQ(matcher("https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=" + VID, body),
                  webpage::Verdict::Take);
        return webpage::Outcome{body, body, 1};
    }};
    auto probed = douyin::probe(link, note, {});
    ASSERT_TRUE(probed);
    // The result can hold more than one kind of value; a video must arrive as the info object.
    ASSERT_TRUE(std::holds_alternative<json::Value>(*probed));
    EXPECT_EQ(std::get<json::Value>(*probed)["formats"][0]["url"], "https://v/g.mp4");

    reader->pages.clear();
    reader->steps = {[](const webpage::Capture&) { return webpage::Outcome{"{not json", std::nullopt, 1}; }};
    // A body that was accepted but cannot be parsed ends the probe at once. The script has this
    // single step, so a retry would run past its end.
    EXPECT_EQ(failure_of([&] { (void)douyin::probe(link, note, {}); }).code, errors::ErrorCode::Unknown);
}

// The info object is what yt-dlp downloads from, with the site's Referer on every request.
TEST(DouyinE2E, YtDlpDownloadsFromTheInfoJson) {
    testing_support::TempDir root, out;
    std::filesystem::create_directories(root.path() / "media");
    auto run = testing_support::run_quiet;
    // Makes a one-second clip in H.264 and AAC, the codecs the info object states for this gear.
    // It has to exist before yt-dlp asks the server for it.
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi",
                   "-i", "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-shortest",
                   (root.path() / "media" / "v.mp4").string()}),
              0);
    testing_support::TestServer server(root.path());

    json::Value gears = json::Value::array();
    gears.push_back(gear("normal", 1000000, 0, "k", server.url("/media/v.mp4")));
    auto info = douyin::to_info(answer_with(gears), "https://www.douyin.com/video/" + VID);
    auto info_path = out / "info.json";
    std::ofstream(info_path) << json::dump(info);
    // Ignoring the user's configuration and cache keeps the run the same on every machine. With
    // --load-info-json the formats come from the file, so the Douyin page is not visited.
    ASSERT_EQ(run({"yt-dlp", "--ignore-config", "--no-cache-dir", "--load-info-json", info_path.string(), "-o",
                   (out.path() / "%(id)s.%(ext)s").string()}),
              0);
    // The output pattern is id and extension, so the file name also proves that both were read
    // from the info object.
    EXPECT_GT(std::filesystem::file_size(out / (VID + ".mp4")), 0u);
    // Counted because the loop would pass without checking anything if no request had reached the
    // file. The Referer was not given on the command line; it comes from http_headers in the
    // format.
    int media_requests = 0;
    for (const auto& line : server.requests()) {
        auto entry = json::parse(line);
        if (entry["path"] != "/media/v.mp4") continue;
        ++media_requests;
        EXPECT_EQ(entry["headers"].value("Referer", ""), "https://www.douyin.com/");
    }
    EXPECT_GT(media_requests, 0);
}
