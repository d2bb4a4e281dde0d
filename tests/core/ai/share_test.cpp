// Send-to-AI bundles: paragraphs, frame counts, folder names, context.md, the bundle of a
// library item (no transcript, key frames from a generated clip, meta.json), links through the
// queue (a file, a feed of several videos), and the clipboard copies through a recording
// clipboard writer.
#include <gtest/gtest.h>

#include <thread>

#include "core/ai/share.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/platform/pasteboard.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace share_test {

namespace fs = std::filesystem;
using subtitle::Cue;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;


TEST(Share, Paragraphs) {
    EXPECT_EQ(share::paragraphs({}), "");
    // Cues are trimmed and joined until the span from the first start to the latest end is long
    // enough. At 20 seconds the paragraph is still open, at 31 it closes, and the next one starts
    // at 0:31. A closed paragraph ends with a blank line, the open last one with a single newline.
    EXPECT_EQ(share::paragraphs({{0, 10, " one "}, {10, 20, "two"}, {20, 31, "three"}, {31, 40, "four"}}),
              "[0:00] one two three\n\n[0:31] four\n");
    // 3725.4 seconds are 1 hour, 2 minutes and 5 seconds. The cue lasts 34.6 seconds, enough to
    // close the paragraph by itself.
    EXPECT_EQ(share::paragraphs({{3725.4, 3760, "late"}}), "[1:02:05] late\n\n");
    // Stamps are rounded to the nearest second and not cut off, so 59.5 becomes 1:00.
    EXPECT_EQ(share::paragraphs({{59.5, 61, "x"}}), "[1:00] x\n");
    // A start before zero is shown as 0:00.
    EXPECT_EQ(share::paragraphs({{-1, 2, "neg"}}), "[0:00] neg\n");
    EXPECT_EQ(share::paragraphs({{0, 40, " "}}), "[0:00] \n\n") << "a closed paragraph is written even when empty";
    EXPECT_EQ(share::paragraphs({{0, 4, " "}}), "") << "an open empty one is not";
}

TEST(Share, FrameCountsAndFolderNames) {
    // A requested count is held between 1 and 20, so 0 gives 1, 50 gives 20 and 7 stays. With no
    // request the duration decides: 6 frames for 60 seconds, 9 for 180 and 12 for 600. An unknown
    // or zero duration gives 8.
    struct Case {
        std::optional<std::uint64_t> max;
        std::optional<double> duration;
        std::uint32_t want;
    } cases[] = {{0, 60, 1}, {50, 60, 20}, {7, std::nullopt, 7}, {std::nullopt, 60, 6}, {std::nullopt, 180, 9},
                 {std::nullopt, 600, 12}, {std::nullopt, std::nullopt, 8}, {std::nullopt, 0, 8}};
    for (const auto& c : cases) EXPECT_EQ(share::frame_count(c.max, c.duration), c.want);
    // The cut is made by character and not by byte. This character takes three bytes in UTF-8, so
    // 40 of them are 120 bytes.
    EXPECT_EQ(text::count_chars(share::folder_title(testing_support::repeat("标", 100))), 40u);
    // An empty title still needs a usable folder name.
    EXPECT_EQ(share::folder_title(""), "klipso");
    // A slash left in the title would turn one folder into two levels.
    EXPECT_EQ(share::folder_title("a/b").find('/'), std::string::npos);
}

TEST(Share, MarkdownGolden) {
    // The wording depends on the current language, and the golden file is in Chinese.
    LangGuard zh(i18n::Lang::ZhCN);
    auto md = share::markdown(3725.4, "YouTube", "Talk <1>", "Ann", "https://example.com/v?a=1&b=2",
                              "line one\nline two", std::string_view("[0:00] hello\n"), {1.2, 62, 3700});
    EXPECT_EQ(md, testing_support::read_text(testing_support::source_dir() / "tests/core/data/share.context.golden.md"));

    // With no duration, author or real description, those lines are left out and not printed
    // empty. An empty site is called a web page, and a missing transcript gets a fixed sentence.
    auto bare = share::markdown(std::nullopt, "", "T", "", "u", "  ", std::nullopt, {});
    EXPECT_EQ(bare, "这是一个来自 网页 的视频。下面是它的文字稿和 0 张关键帧，你不需要打开视频就能理解内容。\n\n"
                    "- 标题：T\n- 链接：u\n\n## 文字稿\n\n（这个视频没有可识别的语音）\n");

    // 3000 characters with 1000 line breaks, so both the joining into one line and the cut at 600
    // are exercised.
    auto long_desc = testing_support::repeat("a\nb", 1000);
    auto with_desc = share::markdown(60, "X", "T", "", "u", long_desc, std::nullopt, {});
    auto at = with_desc.find("- 简介：");
    // Stops here when the label is missing, because the position is used in the substr below.
    ASSERT_NE(at, std::string::npos);
    auto line = with_desc.substr(at + std::string("- 简介：").size());
    line = line.substr(0, line.find('\n'));
    // size counts bytes, which equals characters here because the description is plain ASCII.
    EXPECT_EQ(line.size(), 600u) << "one line of 600 characters";
    // The duration has to follow the opening words directly, so its position must equal their
    // length in bytes.
    EXPECT_EQ(with_desc.find("时长"), std::string("这是一个来自 X 的视频，").size()) << "a known duration is named";
}

// A clipboard that records what it was given, or refuses.
struct Recorder : pasteboard::Writer {
    // Contents are kept in order, so the tests can check both the latest write and that a failed
    // call added none.
    std::vector<pasteboard::Contents> writes;
    bool refuse = false;
    void write(const pasteboard::Contents& contents) override {
        if (refuse) throw errors::Error("no display");
        writes.push_back(contents);
    }
};

TEST(Share, ClipboardCopies) {
    LangGuard zh(i18n::Lang::ZhCN);
    // The writer is shared by the whole process, so it is removed first to get the answer for a
    // missing clipboard.
    pasteboard::install(nullptr);
    EXPECT_EQ(error_text([] { share::copy_files({"/a"}); }), "这里没有可用的剪贴板");

    auto rec = std::make_shared<Recorder>();
    // The test keeps its own share of the pointer to read the writes after the clipboard has used
    // it.
    pasteboard::install(rec);
    share::copy_bundle("a < b && c > d", {"/x/frame-01.jpg", "/x/frame 02.jpg"});
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0].text, "a < b && c > d");
    // Only the HTML form is escaped, with & and < replaced and > left as it is. The plain text
    // goes out untouched.
    EXPECT_EQ(rec->writes[0].html, "<pre>a &lt; b &amp;&amp; c > d</pre>");
    EXPECT_EQ(rec->writes[0].files, (std::vector<std::string>{"/x/frame-01.jpg", "/x/frame 02.jpg"}));

    // The frame that is not a string, the number 3, is passed over and the others keep their
    // order.
    share::recopy(json::parse(R"({"markdown":"m","frames":["/f1",3,"/f2"]})"));
    EXPECT_EQ(rec->writes.back().files, (std::vector<std::string>{"/f1", "/f2"}));
    share::recopy(json::parse(R"({"markdown":"m"})"));
    EXPECT_EQ(rec->writes.back().files, std::vector<std::string>{}) << "no frames: an empty file list";
    auto count = rec->writes.size();
    // Without markdown there is nothing to paste, so the call fails before it reaches the writer,
    // which the unchanged count confirms.
    EXPECT_EQ(error_text([] { share::recopy(json::parse(R"({"frames":[]})")); }), "这次整理的内容已经找不到了");
    EXPECT_EQ(rec->writes.size(), count) << "the clipboard is left as it was";

    share::copy_files({"/a b/ü.mp4"});
    // Text and HTML are unset, not empty, so that a copy of files offers nothing but files.
    EXPECT_FALSE(rec->writes.back().text);
    EXPECT_FALSE(rec->writes.back().html);
    // Paths are percent-encoded by UTF-8 byte, so ü becomes %C3%BC, while slashes stay. Each line
    // ends with CR and LF.
    EXPECT_EQ(pasteboard::uri_list({"/a b/ü.mp4"}), "file:///a%20b/%C3%BC.mp4\r\n");
    // This format starts with the word copy, separates entries with plain newlines and has none at
    // the end.
    EXPECT_EQ(pasteboard::gnome_copied_files({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
    pasteboard::install(nullptr);
}

// Whether `holds` comes true within a minute, asked every 5 ms.
bool eventually(const std::function<bool()>& holds) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < until;) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return holds();
}

// Opens a working core with queue and speech recogniser in one temporary folder and serves another
// over a loopback server. Tests place a file in root when they want it downloaded.
class ShareE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto o = testing_support::core_options(data.path());
        // Sharing a link waits for a queued download, which needs a core that runs its own jobs.
        o.scheduler = true;
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        // A fixed clock makes the bundle's folder name and the golden meta.json repeatable. It
        // also lets two shares fall in the same millisecond.
        o.clock = [] { return std::int64_t{1700000000000}; };
        core = queue::Core::open(std::move(o));
        auto s = core->settings();
        s.save_dir = (root / "out").string();
        s.python_path = testing_support::python();
        core->set_settings(s);
        testing_support::put_model(core->paths().root / "models", "small");
        testing_support::write_text(core->paths().root / "models/plan.json", R"({"segments":[],"language":"en","duration":5})");
        clip = root / "clip.mp4";
        ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=10:duration=5", "-f", "lavfi", "-i", "sine=d=5",
                                              "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                              clip.string()}),
                  0);
    }
    void TearDown() override {
        // Done here and not at the end of a test, so a recording clipboard is removed even when a
        // check stops the test early.
        pasteboard::install(nullptr);
        if (core) core->shutdown();
    }
    // The duration is stored as given and not measured, so std::nullopt makes an item of unknown
    // length although the clip lasts 5 seconds. The source address is the one the link test asks
    // for.
    std::int64_t add_item(std::optional<double> duration, const std::string& desc = {}) {
        library::NewAsset a;
        a.kind = "video";
        a.title = "Talk";
        a.path = clip;
        a.source_url = "https://example.com/talk.mp4";
        a.site = "YouTube";
        a.description = desc;
        a.duration = duration;
        return core->library().add(a);
    }
    // Declared before the server, whose initialiser reads root.
    TempDir root, data;
    TestServer server{root.path()};
    std::optional<queue::Core> core;
    fs::path clip;
    // Set while the fixture is being built, before SetUp opens the core, and restored when it is
    // destroyed.
    ScopedEnv site{"PYTHONPATH", testing_support::stub_site().c_str()};
    // The core applies the language at opening and at every settings change.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(ShareE2E, LibraryItemWithoutSpeech) {
    // No site track and a recogniser that fails: no transcript at all.
    testing_support::write_text(core->paths().root / "models/plan.json", R"({"segments":[],"raise_after":0})");
    auto id = add_item(std::nullopt, testing_support::repeat("d", 2000));
    // Collects the fraction and text of each progress call, so that the first and last can be
    // compared exactly.
    std::vector<std::pair<double, std::string>> steps;
    share::ShareOpts opts;
    opts.asset_id = id;
    opts.max_frames = 2;
    opts.copy = true;  // no clipboard here: the share still succeeds
    auto bundle = share::share(*core, opts, [&](double f, const std::string& t) { steps.emplace_back(f, t); });
    ASSERT_FALSE(steps.empty());
    // The same opening step is told for an item already in the library, although no job is added
    // for it.
    EXPECT_EQ(steps.front(), (std::pair<double, std::string>{0.02, "正在下载视频"}));
    EXPECT_EQ(steps.back(), (std::pair<double, std::string>{1.0, "完成"}));
    EXPECT_TRUE(core->jobs().empty()) << "an item alone adds no job";

    // The copy was asked for but no clipboard is installed. That is reported in this flag and does
    // not fail the share.
    EXPECT_FALSE(bundle.copied);
    EXPECT_FALSE(bundle.transcript_source);
    EXPECT_EQ(bundle.asset_id, id);
    // The folder name joins the fixed clock value and the item's title.
    EXPECT_EQ(bundle.dir, core->paths().shares / "1700000000000-Talk");
    EXPECT_FALSE(fs::exists(bundle.dir / "transcript.srt"));
    EXPECT_NE(bundle.markdown.find("（这个视频没有可识别的语音）"), std::string::npos);
    // No duration was stored with the item, so the text does not mention one.
    EXPECT_EQ(bundle.markdown.find("时长"), std::string::npos);
    EXPECT_EQ(testing_support::read_text(bundle.dir / "context.md"), bundle.markdown);
    ASSERT_EQ(bundle.frames.size(), 2u);
    EXPECT_EQ(bundle.frames[0], bundle.dir / "frames/frame-01.jpg");
    // The whole record, keys in order, two-space indentation; the frame times are those the
    // scan of the generated clip picks.
    EXPECT_EQ(testing_support::read_text(bundle.dir / "meta.json"),
              testing_support::read_text(testing_support::source_dir() / "tests/core/data/share.meta.golden.json"));

    // A second share of the same item in the same millisecond gets a folder of its own.
    auto again = share::share(*core, opts, {});
    // Clock and title are the same as before, so without a check for a taken name the second
    // bundle would write over the first.
    EXPECT_NE(again.dir, bundle.dir);

    auto rec = std::make_shared<Recorder>();
    pasteboard::install(rec);
    auto copied = share::share(*core, opts, {});
    EXPECT_TRUE(copied.copied);
    // One write, because the two earlier shares ran before this clipboard was installed.
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0].text, copied.markdown);
}

TEST_F(ShareE2E, LinksAndFailures) {
    // Empty options name neither an item nor a link, and this is refused before any work.
    EXPECT_EQ(error_text([&] { (void)share::share(*core, {}, {}); }), "需要一个链接或素材");
    share::ShareOpts missing;
    missing.asset_id = 999;
    EXPECT_EQ(error_text([&] { (void)share::share(*core, missing, {}); }), "素材不存在");

    // A link the library holds as a video is not downloaded again.
    auto id = add_item(5);
    share::ShareOpts known;
    known.url = "https://example.com/talk.mp4";
    known.max_frames = 1;
    // The address equals the source address stored by add_item, which is how the item is found
    // again.
    EXPECT_EQ(share::share(*core, known, {}).asset_id, id);
    EXPECT_TRUE(core->jobs().empty());

    // A loopback file is downloaded through the queue.
    fs::copy_file(clip, root / "remote.mp4");
    share::ShareOpts link;
    link.url = server.url("/as/video%2Fmp4/remote.mp4");
    link.max_frames = 1;
    auto bundle = share::share(*core, link, {});
    auto jobs = core->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The caller gave just an address and a frame count. Origin, quality and format are filled in
    // by the share itself.
    EXPECT_EQ(jobs[0]->req.origin, "share");
    EXPECT_EQ(jobs[0]->req.quality, "720p");
    EXPECT_EQ(jobs[0]->req.format, "MP4");
    EXPECT_EQ(jobs[0]->assetId, bundle.asset_id);

    // The link is in the library now: not downloaded again, unless an entry of a post is asked for.
    EXPECT_EQ(share::share(*core, link, {}).asset_id, bundle.asset_id);
    // The count is still one, so the second share reused the downloaded item.
    EXPECT_EQ(core->jobs().size(), 1u);
    auto entry = link;
    // The same address can stand for several videos once an entry is named, so the library item
    // found by address alone is not taken and a second job is added.
    entry.playlist_item = 1;
    auto fetched = share::share(*core, entry, {});
    jobs = core->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]->req.playlist_item, std::optional<std::uint32_t>(1));
    EXPECT_EQ(jobs[1]->assetId, fetched.asset_id);
}

TEST_F(ShareE2E, AFeedOfSeveralVideosFailsAndItsJobIsGone) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    std::string items;
    // The three files are not created under root. The feed text alone is enough to count its
    // entries.
    for (const char* name : {"1.mp4", "2.mp4", "3.mp4"})
        items += "<item><title>t</title><enclosure url=\"" + server.url(std::string("/") + name) +
                 "\" type=\"video/mp4\"/></item>";
    testing_support::write_text(root / "three.xml", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel>"
                                                    "<title>Three</title>" + items + "</channel></rss>");
    share::ShareOpts feed;
    feed.url = server.url("/three.xml");
    // The message carries the number of videos found, 3, and no frames or transcript are asked of
    // any of them.
    EXPECT_EQ(error_text([&] { (void)share::share(*core, feed, {}); }),
              "这条帖子里有 3 个视频，不知道要发给 AI 的是哪一个。在网页上那个视频自己的「发给 AI」再点一次，"
              "或者先在 Klipso 里选好下载，再从素材库发给 AI");
    // Polled, as the job may leave the list a little after the error reaches the caller.
    EXPECT_TRUE(eventually([&] { return core->jobs().empty(); })) << "the guard cancelled the list";
}

TEST_F(ShareE2E, StoppedWhileWaitingCancelsItsJob) {
    share::ShareOpts link;
    link.url = server.url("/slow/60000/never.mp4");
    std::stop_source stop;
    std::string error;
    // share blocks until its download ends, so it runs on its own thread and the test can stop it
    // from outside. The error is written there and read only after join, so it needs no lock.
    std::thread run([&] { error = error_text([&] { (void)share::share(*core, link, {}, stop.get_token()); }); });
    // The stop is held back until the job exists. Sent earlier, it could end the share before
    // there was a download to cancel.
    ASSERT_TRUE(eventually([&] { return !core->jobs().empty(); }));
    stop.request_stop();
    run.join();
    EXPECT_EQ(error, "CANCELLED");
    EXPECT_TRUE(eventually([&] { return core->jobs().empty(); })) << "the guard cancelled the download";
}

}  // namespace share_test
