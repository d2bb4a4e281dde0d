// Site subtitle tracks with the real yt-dlp against loopback pages whose <video> carries
// <track> elements (tests/support/handlers/subtitles.py).
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/media/subtitle.hpp"
#include "core/sites/login.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"

namespace subtitle_site_test {

namespace fs = std::filesystem;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::TempDir;
using testing_support::TestServer;

class SubtitleSiteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    }
    // How many requests so far asked for a path holding `part`.
    [[nodiscard]] std::size_t asked(std::string_view part) const {
        std::size_t n = 0;
        // The path is matched by substring, so a short part such as "page.html" counts requests to
        // several folders together.
        for (const auto& line : server.requests())
            if (json::parse(line)["path"].get<std::string>().find(part) != std::string::npos) ++n;
        return n;
    }
    TempDir root, work;
    // The server is given the root folder, so root must be declared before it; destruction runs in
    // reverse, and the server goes before its folder does.
    TestServer server{root.path()};
    tools::Toolbox toolbox;
    LangGuard zh{i18n::Lang::ZhCN};
    // Three short waits, the first of zero, keep the tests with refused requests fast. The page
    // that keeps refusing is asked three times under these limits.
    subtitle::Limits quick{.waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(100)}};
};

TEST_F(SubtitleSiteE2E, ListsAndFetchesTracks) {
    auto page = server.url("/subs/ok/page.html");
    EXPECT_EQ(subtitle::tracks(toolbox, page),
              (std::vector<subtitle::Track>{{"de", "de", false}, {"en", "en", false}}));

    auto folder = work / "subs-en";
    auto text = subtitle::fetch_one(toolbox, page, "en", folder);
    EXPECT_NE(text.find("Hello from en"), std::string::npos) << text;
    // The text is returned by value and the folder made for the download is removed before the
    // call returns.
    EXPECT_FALSE(fs::exists(folder));

    auto before = asked("/subs/ok/page.html");
    EXPECT_EQ(error_text([&] { (void)subtitle::fetch_one(toolbox, page, "fr", work / "subs-fr"); }),
              "这个视频在网站上没有这条字幕");
    // A missing language costs one page request: it is a final answer, not a reason to try again.
    EXPECT_EQ(asked("/subs/ok/page.html"), before + 1);

    // A folder left by an earlier run is refused and kept, not read as this run's answer.
    testing_support::write_text(work / "subs-old" / "sub.old.srt", "1\n00:00:01,000 --> 00:00:02,000\nold\n");
    // The existing folder is reported as a system error, not as one of the user-facing messages.
    EXPECT_THROW((void)subtitle::fetch_one(toolbox, page, "en", work / "subs-old"), std::system_error);
    EXPECT_TRUE(fs::exists(work / "subs-old" / "sub.old.srt"));

    auto requests = server.requests().size();
    // yt-dlp reads a comma as a list and "all" as every language, so such codes would ask for more
    // than one track. They are refused in any case of letters, before a request is sent or a
    // folder made, as the checks after the loop show.
    for (const char* code : {"", "en;x", "en x", "en/x", "en,de", "all", "ALL", "All"})
        EXPECT_EQ(error_text([&] { (void)subtitle::fetch_one(toolbox, page, code, work / "subs-bad"); }),
                  "不认识的字幕语言 " + std::string(code));
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_FALSE(fs::exists(work / "subs-bad"));
}

TEST_F(SubtitleSiteE2E, ListingFailures) {
    tools::Toolbox fake;
    fake.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    subtitle::Limits hurried = quick;
    // Only the listing limit is cut, to 300 ms, so that the "sleep" mode runs into it quickly.
    hurried.listing = std::chrono::milliseconds(300);
    struct Case {
        const char* mode;
        const char* error;  // how the error text begins
    };
    for (auto c : {Case{"sleep", "读取网站信息超时了"}, Case{"text", "网站信息无法解析: "},
                   Case{"tool", "ERROR: [generic] x: Unable to extract"}}) {
        testing_support::ScopedEnv scripted("FAKE_YTDLP_MODE", c.mode);
        auto error = error_text([&] { (void)subtitle::tracks(fake, server.url("/subs/ok/page.html"), {}, hurried); });
        // rfind with position 0 tests for a prefix; what follows it, such as the parser's own
        // detail, is left open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.mode << ": " << error;
    }
}

// What a download wrote is read only when it is a regular file of a sane size in the folder.
TEST_F(SubtitleSiteE2E, OnlyAPlainWrittenFileIsRead) {
    testing_support::ScopedEnv target("FAKE_TARGET", (root / "secret.txt").c_str());
    // The target outside the download folder holds valid subtitles, so following the link would
    // succeed and return the text instead of failing unnoticed.
    testing_support::write_text(root / "secret.txt", "WEBVTT\n\n00:01.000 --> 00:02.000\nsecret\n");
    tools::Toolbox fake;
    fake.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    subtitle::Limits small = quick;
    // The limit is 1024 bytes, yet the message below speaks of 1 MB, the smallest size it has to
    // name here.
    small.max_file = 1024;
    for (const char* mode : {"sub-link", "sub-fifo", "sub-big"}) {
        testing_support::ScopedEnv scripted("FAKE_YTDLP_MODE", mode);
        auto error = error_text([&] {
            (void)subtitle::fetch_one(fake, server.url("/subs/ok/page.html"), "en", work / "subs-fake", {}, {}, small);
        });
        // The word is in both the target's name and its content, so this one search catches a leak
        // of either into the message.
        EXPECT_EQ(error.find("secret"), std::string::npos) << mode;
        // A file too large is said in the user's words, without the scratch folder's path.
        if (std::string_view(mode) == "sub-big") EXPECT_EQ(error, "网站给的字幕文件太大了（超过 1 MB），没有读取");
        else EXPECT_NE(error.find("sub.en.vtt"), std::string::npos) << mode << ": " << error;
        EXPECT_FALSE(fs::exists(work / "subs-fake")) << mode;
    }
}

TEST_F(SubtitleSiteE2E, SignInGoesAlongForOneAttemptAtATime) {
    login::Auth auth;
    auth.dir = work / "auth";
    login::Cookie cookie;
    cookie.name = "sid";
    cookie.value = "secret";
    cookie.domain = "127.0.0.1";
    // The cookie belongs to exactly this host, the loopback address the test server answers on.
    cookie.host_only = true;
    auth.cookies.push_back(cookie);
    auto login = subtitle::login_for(auth);
    ASSERT_TRUE(login);
    auto text = subtitle::fetch_one(toolbox, server.url("/subs/r1/page.html"), "de", work / "subs-login", login, {},
                                    quick);
    EXPECT_NE(text.find("Hello from de"), std::string::npos);
    std::size_t signed_pages = 0;
    for (const auto& line : server.requests()) {
        auto request = json::parse(line);
        // Requests without a Cookie header give the empty default here instead of an exception.
        if (request["path"] == "/subs/r1/page.html" && request["headers"].value("Cookie", "") == "sid=secret")
            ++signed_pages;
    }
    EXPECT_EQ(signed_pages, 2u) << "both attempts signed in";
    // is_empty throws for a folder that does not exist, so this also requires that the folder
    // itself is left in place.
    EXPECT_TRUE(fs::is_empty(auth.dir)) << "each attempt's cookie file is gone";
    EXPECT_FALSE(subtitle::login_for(login::Auth{}));
}

TEST_F(SubtitleSiteE2E, TooManyRequestsAreWaitedOut) {
    auto text = subtitle::fetch_one(toolbox, server.url("/subs/r2/page.html"), "en", work / "subs-r2", {}, {}, quick);
    EXPECT_NE(text.find("Hello from en"), std::string::npos);
    // Two refusals and then the file: the third request is the one that brings the text.
    EXPECT_EQ(asked("/subs/r2/en.vtt"), 3u);

    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The sink writes into the local stream, so it has to be taken off the global logger before
    // that stream is destroyed. error_text catches the expected error, which lets the pop below be
    // reached.
    spdlog::default_logger()->sinks().push_back(sink);
    auto error = error_text(
        [&] { (void)subtitle::fetch_one(toolbox, server.url("/subs/r9/page.html"), "en", work / "subs-r9", {}, {}, quick); });
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_EQ(error, "网站一时不让下字幕（请求太多），过一会儿再试");
    EXPECT_EQ(asked("/subs/r9/en.vtt"), 3u);
    EXPECT_NE(log.str().find("下字幕一直被 429 拦："), std::string::npos) << log.str();
    // Different first and last positions mean that 429 occurs at least twice: in the log's own
    // sentence and in the tool's error line after it.
    EXPECT_NE(log.str().find("429"), log.str().rfind("429")) << "the last error line follows";
}

TEST_F(SubtitleSiteE2E, PlatformListsOnlyForShortCodes) {
    auto page = server.url("/subs/ok/page.html");
    // A short code such as "en" may stand for several site tracks, so the page is listed first and
    // the chosen track downloaded next, two page requests in all.
    auto [code, cues] = subtitle::platform(toolbox, page, "en", work / "subs-p1", {}, quick);
    EXPECT_EQ(code, "en");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0], (subtitle::Cue{1.0, 2.5, "Hello from en"}));
    EXPECT_EQ(asked("page.html"), 2u) << "listed, then downloaded";

    // A code with a region is taken as exact and skips the listing, which adds one request. "zh-"
    // below has nothing after its hyphen and is listed like a short code; with no match, the count
    // again rises by just one.
    EXPECT_EQ(error_text([&] { (void)subtitle::platform(toolbox, page, "en-US", work / "subs-p2", {}, quick); }),
              "这个视频在网站上没有这条字幕");
    EXPECT_EQ(asked("page.html"), 3u) << "downloaded at once";

    EXPECT_EQ(error_text([&] { (void)subtitle::platform(toolbox, page, "zh-", work / "subs-p3", {}, quick); }),
              "这个视频在网站上没有字幕");
    EXPECT_EQ(asked("page.html"), 4u) << "listed, nothing to download";

    {
        // Without a wanted code the interface language chooses. The inner scope ends before the
        // next table, whose messages are expected in Chinese again.
        LangGuard de(i18n::Lang::De);
        EXPECT_EQ(subtitle::platform(toolbox, page, std::nullopt, work / "subs-p4", {}, quick).first, "de");
    }

    struct Case {
        std::string link;
        const char* error;
    };
    // Links with a scheme other than the web's get the same answer as a page without subtitles, so
    // the user sees no tool error for them.
    const Case cases[] = {
        {"", "这个素材没有来源链接，没法下载网站字幕"},
        {server.url("/subs/bare/page.html"), "这个视频在网站上没有字幕"},
        {server.url("/subs/empty/page.html"), "网站字幕是空的"},
        {"httpx://127.0.0.1/page.html", "这个视频在网站上没有字幕"},
        {"file:///etc/passwd", "这个视频在网站上没有字幕"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { (void)subtitle::platform(toolbox, c.link, "en", work / "subs-case", {}, quick); }),
                  c.error)
            << c.link;
    EXPECT_FALSE(fs::exists(work / "subs-case"));
}

}  // namespace subtitle_site_test
