// The host's pure parts: the id guess of a broken frame, the error envelopes, the reply limit,
// which browser a program path belongs to, the compact job record, and the end of the wait
// for a started application.
#include <gtest/gtest.h>

#include <thread>

#include "core/api/client.hpp"
#include "core/api/native_host.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/sites/login.hpp"
#include "support/test_support.hpp"

using json::Value;

namespace {

TEST(NativeHostFrames, GuessIdTakesOneDistinctNumber) {
    struct Case {
        std::string bytes;
        Value id;
    } cases[] = {
        {R"({"id": 12, "x": [ "id" : 12 })", 12},
        {R"({"id":12,"b":{"id":13}})", nullptr},
        {R"({"id":1234567890123456})", nullptr},      // 16 digits
        {R"({"id":123456789012345, )", 123456789012345},  // 15 digits
        {R"({"id":"12"})", nullptr},
        {"\xff\xfe{\"id\" :\t7", 7},                  // not UTF-8
        {"", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(native_host::guess_id(c.bytes), c.id) << c.bytes;
}

TEST(NativeHostFrames, ReplyAboveTheBrowsersLimitBecomesAnError) {
    // {"id":5,"ok":true,"data":"xxx"}: 28 bytes around the text.
    auto reply_of = [](std::size_t body) {
        Value reply = {{"id", 5}, {"ok", true}, {"data", std::string(body - 28, 'x')}};
        return reply;
    };
    auto at_limit = native_host::reply_frame(reply_of(native_host::MAX_REPLY));
    EXPECT_EQ(at_limit.size(), native_host::MAX_REPLY + 4);
    auto over = native_host::reply_frame(reply_of(native_host::MAX_REPLY + 1));
    EXPECT_EQ(json::parse(over.substr(4)),
              json::parse(R"j({"id":5,"ok":false,"error":"reply too large (1048577 bytes)","code":"REPLY_TOO_LARGE"})j"));
}

TEST(NativeHostFrames, ErrorRepliesByKindOfError) {
    errors::Failure gone = errors::Failure::make(errors::ErrorCode::Unavailable, "视频没了", "ERROR: gone");
    auto nested_failure = [&] {
        try {
            try {
                throw errors::FailureError(gone);
            } catch (...) {
                std::throw_with_nested(errors::Context("probing"));
            }
        } catch (...) {
            return std::current_exception();
        }
    }();
    auto plain = std::make_exception_ptr(errors::Error("boom"));
    auto coded = [] {
        try {
            try {
                throw errors::Error("inner");
            } catch (...) {
                std::throw_with_nested(errors::Coded("LOGIN_GONE", "gone"));
            }
        } catch (...) {
            return std::current_exception();
        }
    }();
    auto network = std::make_exception_ptr(errors::Error("Could not resolve host: example.invalid"));

    Value id = 9;
    // Plain: the text alone.
    EXPECT_EQ(native_host::error_reply(id, "job", nullptr, plain), json::parse(R"({"id":9,"ok":false,"error":"boom"})"));
    // Coded: the code comes last.
    EXPECT_EQ(native_host::error_reply(id, "jobs", nullptr, coded).dump(),
              R"({"id":9,"ok":false,"error":"gone","code":"LOGIN_GONE"})");
    // A failure anywhere in the chain wins, for any type.
    auto with_failure = native_host::error_reply(id, "jobs", nullptr, nested_failure);
    EXPECT_EQ(with_failure["error"], "视频没了");
    EXPECT_EQ(with_failure["code"], "unavailable");
    EXPECT_EQ(with_failure["fail"]["raw"], "ERROR: gone");
    // "download" and "probe" classify what is left, with the request's link.
    Value probe = {{"type", "probe"}, {"url", "https://www.youtube.com/watch?v=x"}};
    auto classified = native_host::error_reply(id, "probe", probe, network);
    EXPECT_EQ(classified["code"], "network");
    ASSERT_TRUE(classified.contains("fail"));
    Value download = {{"type", "download"}, {"req", {{"url", "https://www.bilibili.com/video/x"}}}};
    auto from_req = native_host::error_reply(id, "download", download, network);
    EXPECT_EQ(from_req["code"], "network");
    EXPECT_TRUE(from_req["fail"].contains("site")) << from_req.dump();  // the link came from "req"
    // A missing application is never classified.
    EXPECT_EQ(native_host::error_reply(nullptr, "download", download, native_host::not_running()),
              json::parse(R"({"id":null,"ok":false,"error":"APP_NOT_RUNNING"})"));
}

TEST(NativeHostDetect, BrowserOfPath) {
    auto rows = native_host::browsers("/home/u");
    struct Case {
        std::string path;
        std::optional<std::string> id;
    } cases[] = {
        {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "chrome"},
        {"/Applications/GOOGLE CHROME.APP/Contents/Frameworks/x", "chrome"},
        {"/Users/u/Renamed.app/Contents/MacOS/Google Chrome", "chrome"},           // the program in a bundle
        {"/Users/u/Renamed.app/Contents/MacOS/Microsoft Edge Beta", "edge-beta"},
        {"/Users/u/Renamed.app/contents/MacOS/Google Chrome", std::nullopt},       // "Contents" exactly
        {"/usr/lib/chromium/chromium", "chromium"},
        {"/opt/google/chrome/chrome", "chrome"},
        {"/opt/google/chrome-beta/chrome", "chrome-beta"},
        {"/OPT/Google/Chrome/CHROME", "chrome"},                                   // the path is lowered
        {"/opt/microsoft/msedge/msedge", "edge"},
        {"/opt/brave.com/brave/brave", "brave"},
        {"/opt/vivaldi/vivaldi-bin", "vivaldi"},
        {"/usr/lib/x86_64-linux-gnu/opera/opera", "opera"},
        {"/usr/bin/chromium", std::nullopt},
        {"/usr/lib/firefox/firefox", std::nullopt},
        {"chromium", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(native_host::browser_of_path(c.path, rows), c.id) << c.path;

    // Patterns are matched as written: an upper-case one never matches the lowered path, and
    // a star stands for any run of characters within one segment.
    std::vector<native_host::Browser> own(1);
    own[0].id = "x";
    own[0].bundle = "X.app";
    own[0].patterns = {"Opt/x/x"};
    EXPECT_EQ(native_host::browser_of_path("/opt/x/x", own), std::nullopt);
    own[0].patterns = {"opt/*-bin*/a*b*c"};
    EXPECT_EQ(native_host::browser_of_path("/opt/x-bin/abbc", own), "x");
    EXPECT_EQ(native_host::browser_of_path("/opt/x-bin2/ac", own), std::nullopt);
    EXPECT_EQ(native_host::browser_of_path("/opt/-bin/abc", own), "x");
    EXPECT_EQ(native_host::browser_of_path("/opt/x/bin/abc", own), std::nullopt);
    EXPECT_TRUE(native_host::glob_seg_rest("", "anything"));
    EXPECT_FALSE(native_host::glob_seg_rest("z", "abc"));

    EXPECT_TRUE(native_host::is_browser_origin("chrome-extension://"));
    EXPECT_FALSE(native_host::is_browser_origin("chrome-extension:/"));
    EXPECT_TRUE(native_host::is_browser_origin("chrome-extension://abc/"));
}

TEST(NativeHostJobs, JobLiteKeepsFifteenKeysInOrder) {
    Value job = json::parse(
        R"({"id":3,"url":"https://x","log":[[0,"a"]],"title":"t","state":"run","phase":"dl","got":1,
            "rec":{"since":1,"until":2,"raw":"/r","out":"/o","secs":3,"stopping":true,"interrupted":false,"max":9,"full":true}})");
    auto lite = native_host::job_lite(job);
    EXPECT_EQ(lite.dump(),
              R"({"id":3,"title":"t","state":"run","phase":"dl","got":1,"size":null,"err":null,"path":null,"fmt":null,)"
              R"("assetId":null,"fail":null,"choose":null,"entries":null,"live":null,)"
              R"("rec":{"since":1,"until":2,"secs":3,"stopping":true,"interrupted":false,"max":9,"full":true}})");
    EXPECT_EQ(native_host::job_lite(json::parse(R"({"rec":{}})"))["rec"], Value::object());
    EXPECT_EQ(native_host::job_lite(json::parse(R"({"rec":5})"))["rec"], nullptr);
    EXPECT_EQ(native_host::job_lite(json::parse("[]")).size(), 15u);
}

}  // namespace

// The wait for a desktop application the host started ends once the host is ending: a browser
// that went away leaves no message waiting out the whole patience.
TEST(NativeHostLaunch, TheWaitForTheApplicationEndsOnStop) {
    testing_support::TempDir home;
    const auto paths = config::Paths::portable(home.path());
    std::filesystem::create_directories(paths.root);
    // A program that starts and never answers.
    testing_support::write_text(paths.root / "app_path", "/bin/true");
    std::stop_source ending;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ending.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(native_host::ensure_app(paths, {.tries = 400, .pause = std::chrono::milliseconds(250)},
                                         ending.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
