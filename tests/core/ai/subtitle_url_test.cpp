// Subtitles for a page link: the loopback page with <track> elements read by Debian's
// yt-dlp, the library item of the page, the save folder, translation with the chat stand-in,
// and the limits on the file name and the answer's text.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace subtitle_url_test {

namespace fs = std::filesystem;
using testing_support::LangGuard;
using testing_support::TempDir;
using testing_support::TestServer;

// Reading checks types only. A missing url or code comes out as an empty string, and from_url is
// what turns it down later.
TEST(UrlSubs, Reading) {
    auto r = subtitle::read_url_subs(json::Reader(json::parse(
        R"({"url":"https://x","code":"en","title":null,"translate":true,"user_agent":"UA","extra":1,
            "cookies":[{"name":"a","value":"b","domain":".x","expirationDate":1900000000.5}]})")));
    EXPECT_EQ(r.url, "https://x");
    EXPECT_EQ(r.code, "en");
    EXPECT_FALSE(r.title);
    EXPECT_TRUE(r.translate);
    EXPECT_EQ(r.user_agent, "UA");
    ASSERT_EQ(r.cookies.size(), 1u);
    // Browsers give the expiry as a fraction of seconds; the part after the point is dropped, so
    // 1900000000.5 becomes 1900000000.
    EXPECT_EQ(r.cookies[0].expires, std::optional<std::int64_t>(1900000000));
    auto empty = subtitle::read_url_subs(json::Reader(json::parse("{}")));
    EXPECT_TRUE(empty.url.empty() && empty.code.empty() && !empty.translate && empty.cookies.empty());
    for (auto bad : {R"({"url":1})", R"({"translate":"yes"})", R"({"cookies":{}})"})
        EXPECT_THROW((void)subtitle::read_url_subs(json::Reader(json::parse(bad))), std::exception) << bad;
}

// Requests pass through a real task registry, so a test sees the answer, the progress notes and
// the library rows of one call. No recognition is set up, as the lines come from the page's track.
class SubtitleUrlE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
        auto o = testing_support::core_options(data.path());
        core = queue::Core::open(std::move(o));
        json::Value patch = json::Value::object();
        patch["llmBaseUrl"] = server.url("/llm/translate");
        patch["llmModel"] = "m";
        core->patch_settings(patch);
        // Keeps a note only when its text differs from the last one, along with the percentage it
        // first came with. Further progress under the same text adds nothing, which keeps the
        // expected lists short and exact.
        registry = tasks::Tasks::create([this](const json::Value& t) {
            // Guards the list in case the registry reports from another thread than the test's.
            std::lock_guard lock(notes_lock);
            if (t.contains("note") && t["note"].is_string() && (notes.empty() || notes.back().second != t["note"]))
                notes.emplace_back(t["pct"].get<double>(), t["note"].get<std::string>());
        });
        fs::create_directories(videos.path());
    }
    void TearDown() override {
        if (core) core->shutdown();
    }
    // Reads the body as a request, runs it as a task and hands back the task's result. An
    // exception from from_url reaches the caller, which error_of relies on.
    json::Value run(const std::string& body) {
        auto request = subtitle::read_url_subs(json::Reader(json::parse(body)));
        // The task holds its own Core object, but it works on the same library: tests read the
        // results through the fixture's core.
        auto c = *core;
        return registry->run_task("subs", "t", std::nullopt,
                                  [request, c](tasks::Reporter& r) { return subtitle::from_url(request, c, r); });
    }
    std::string error_of(const std::string& body) {
        return testing_support::error_text([&] { (void)run(body); });
    }
    // The path need not exist, so a test can add an item whose file is gone.
    std::int64_t add(const std::string& kind, const fs::path& path, const std::string& page) {
        library::NewAsset a;
        a.kind = kind;
        a.title = "Talk";
        a.path = path;
        a.page_url = page;
        return core->library().add(a);
    }
    // Counting empties the receiver, so a call whose result is ignored clears the events of the
    // preparation steps.
    std::size_t library_events(queue::Receiver& rx) {
        std::size_t n = 0;
        while (auto item = rx.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*item); e && (*e)->type() == "library") ++n;
        return n;
    }
    // The server is built from root's path, so root has to be declared before it.
    TempDir root, data, videos;
    TestServer server{root.path()};
    std::optional<queue::Core> core;
    std::shared_ptr<tasks::Tasks> registry;
    std::mutex notes_lock;
    std::vector<std::pair<double, std::string>> notes;
    // The core applies the language at opening and at every settings change.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    LangGuard zh{i18n::Lang::ZhCN};
};

// The address is checked first and the language code second, both before any work starts.
TEST_F(SubtitleUrlE2E, RefusedBeforeAnyTool) {
    EXPECT_EQ(error_of(R"({"url":"example.com/watch","code":"en"})"), "链接不完整");
    EXPECT_EQ(error_of(R"({"url":"file:///etc/passwd","code":"en"})"), "链接不完整");
    // The address is valid here, so the check of the code is reached. The message ends in a space
    // because the empty code is appended to it.
    EXPECT_EQ(error_of(R"({"url":")" + server.url("/subs/ok/page.html") + "\"}"), "不认识的字幕语言 ");
    // yt-dlp takes "all" as a word for every language, so it cannot pass as a code, in this
    // spelling either.
    EXPECT_EQ(error_of(R"({"url":")" + server.url("/subs/ok/page.html") + R"(","code":"All"})"), "不认识的字幕语言 All");
    // An empty request list proves that the page was not fetched before the refusal.
    EXPECT_TRUE(server.requests().empty());
}

// The steps build on each other: items, files and notes from one request remain for the next, so
// their order matters.
TEST_F(SubtitleUrlE2E, SavedBesideTheLibraryVideoOrInTheVideoFolder) {
    const auto page = server.url("/subs/ok/page.html");
    auto rx = core->subscribe();

    // No item: the default video folder, named after "字幕"; nothing stored, no event.
    auto out = run(R"({"url":")" + page + R"(","code":"en"})");
    EXPECT_EQ(out["path"], (core->paths().videos / "字幕.en.srt").string());
    EXPECT_EQ(out["file"], "字幕.en.srt");
    EXPECT_TRUE(out["assetId"].is_null());
    EXPECT_EQ(out["lang"], "en");
    EXPECT_EQ(out["cues"], 2);
    EXPECT_EQ(out["text"], "Hello from en\nSecond line");
    EXPECT_EQ(library_events(rx), 0u);
    // Without a translation there are two stages, and the note at 30 percent is absent.
    EXPECT_EQ(notes, (std::vector<std::pair<double, std::string>>{{5, "正在下载字幕…"}, {95, "正在保存字幕…"}}));

    // An audio item and a video whose file is gone are not used.
    add("audio", videos / "talk.m4a", page);
    // The audio file does exist, so the item can only be passed over for its kind. The video item
    // below has the right kind but no file.
    testing_support::write_text(videos / "talk.m4a", "x");
    add("video", videos / "gone.mp4", page);
    out = run(R"({"url":")" + page + R"(","code":"en","title":"My page"})");
    // The request's title replaces the default stem.
    EXPECT_EQ(out["path"], (core->paths().videos / "My page.en.srt").string());
    EXPECT_TRUE(out["assetId"].is_null());

    // A library video of the page: beside it, with transcript, lines and one event.
    testing_support::write_text(videos / "Talk.mp4", "video");
    auto id = add("video", videos / "Talk.mp4", page);
    (void)library_events(rx);
    out = run(R"({"url":")" + page + R"(","code":"en"})");
    // Three items now share the page, and the one that is a video with an existing file is chosen.
    // The name follows that file, not a title in the request.
    EXPECT_EQ(out["path"], (videos / "Talk.en.srt").string());
    EXPECT_EQ(out["assetId"], id);
    EXPECT_EQ(core->library().transcript(id), "Hello from en\nSecond line");
    auto langs = core->library().cue_langs(id);
    ASSERT_EQ(langs.size(), 1u);
    EXPECT_EQ(langs[0].lang, "en");
    EXPECT_EQ(langs[0].src, "platform");
    EXPECT_EQ(library_events(rx), 1u);

    // Translated into the interface language.
    notes.clear();
    out = run(R"({"url":")" + page + R"(","code":"en","translate":true})");
    // The file carries the target language, taken from the interface language that the fixture
    // fixes to zh-CN.
    EXPECT_EQ(out["path"], (videos / "Talk.zh-CN.srt").string());
    EXPECT_EQ(out["lang"], "zh-CN");
    EXPECT_EQ(out["text"], "<T> Hello from en\n<T> Second line");
    std::map<std::string, std::string> stored;
    for (const auto& l : core->library().cue_langs(id)) stored[l.lang] = l.src;
    // The translation is added next to the original lines and does not replace them.
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"en", "platform"}, {"zh-CN", "translated"}}));
    EXPECT_EQ(notes, (std::vector<std::pair<double, std::string>>{
                         {5, "正在下载字幕…"}, {30, "正在翻译字幕…"}, {95, "正在保存字幕…"}}));

    // A second request for the same page gets a name of its own.
    out = run(R"({"url":")" + page + R"(","code":"en"})");
    // Talk.en.srt from the earlier request is still there and must not be overwritten.
    EXPECT_EQ(out["path"], (videos / "Talk.en (2).srt").string());
}

// A long track code is cut in the file name only; a transcript past 200,000 characters is
// stored whole and only the answer's "text" is cut.
TEST_F(SubtitleUrlE2E, LongCodeAndLongTranscript) {
    const auto page = server.url("/subs/long/page.html");
    // "en-" and 40 letters make 43 characters, past the 32 that the file name allows.
    const std::string code = "en-" + testing_support::repeat("abcdefghij", 4);  // the page's track
    testing_support::write_text(videos / "Talk.mp4", "video");
    auto id = add("video", videos / "Talk.mp4", page);
    auto out = run(R"({"url":")" + page + R"(","code":")" + code + R"("})");
    // The first 32 characters remain: "en-" and 29 letters.
    EXPECT_EQ(out["path"], (videos / ("Talk." + code.substr(0, 32) + ".srt")).string());
    EXPECT_EQ(out["lang"], code);
    auto langs = core->library().cue_langs(id);
    ASSERT_EQ(langs.size(), 1u);
    EXPECT_EQ(langs[0].lang, code);

    // 2,100 different lines of 100 characters and the line breaks between them.
    EXPECT_EQ(out["cues"], 2100);
    auto transcript = core->library().transcript(id);
    // 210,000 characters of text and 2,099 breaks make 212,099, so the answer's text loses the
    // last 12,099.
    EXPECT_EQ(text::count_chars(transcript), 2100u * 100 + 2099);
    auto cut = out["text"].get<std::string>();
    EXPECT_EQ(text::count_chars(cut), 200'000u);
    EXPECT_EQ(cut, text::first_chars(transcript, 200'000));
}

// The extension's cookies reach a YouTube download only when the site asks for a sign-in.
TEST_F(SubtitleUrlE2E, YouTubeSecondTryWithTheCookies) {
    TempDir state;
    testing_support::ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    auto s = core->settings();
    s.ytdlp_path = testing_support::fake_tool("yt-dlp-subs");
    core->set_settings(s);
    const std::string body = R"({"url":"https://www.youtube.com/watch?v=abc","code":"en",)"
                             R"("cookies":[{"name":"SID","value":"s3cr3t-value","domain":".youtube.com"}]})";
    // Gives one entry per download, in order, true when cookies were passed. The record has a "---
    // run" line before each call and one argument per line after it.
    auto downloads = [&] {
        std::vector<bool> with_cookies;
        std::istringstream in(testing_support::read_text(state / "args"));
        std::string line, run;
        auto flush = [&] {
            // Calls without --sub-langs are not downloads and are left out. The line break in the
            // search makes it match the whole argument, not a longer option that begins the same
            // way.
            if (run.find("--sub-langs") != std::string::npos) with_cookies.push_back(run.find("--cookies\n") != std::string::npos);
        };
        while (std::getline(in, line)) {
            if (line == "--- run") {
                flush();
                run.clear();
            } else {
                run += line + "\n";
            }
        }
        // No header follows the last call, so it has to be counted here.
        flush();
        // Removing the record lets the next mode start from nothing.
        fs::remove(state / "args");
        return with_cookies;
    };

    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // Attached before both modes, so the log holds the lines of the successful retry and of the
    // failure.
    spdlog::default_logger()->sinks().push_back(sink);
    {
        testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "login");
        auto out = run(body);
        EXPECT_EQ(out["text"], "Signed in");
        // The first try goes without cookies and is asked to sign in; the second passes them and
        // succeeds.
        EXPECT_EQ(downloads(), (std::vector<bool>{false, true}));
    }
    {
        testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "limit");
        // The wording of the message is left open; what counts is that the request fails after one
        // try.
        EXPECT_NE(error_of(body), "no error");
        EXPECT_EQ(downloads(), (std::vector<bool>{false})) << "a rate limit is no reason to sign in";
    }
    spdlog::default_logger()->sinks().pop_back();
    // The cookie's value must not show up in the log, even on the path where it was used.
    EXPECT_EQ(log.str().find("s3cr3t"), std::string::npos) << log.str();
}

}  // namespace subtitle_url_test
