// The probe route with a stand-in yt-dlp that records its arguments and wants a cookie file
// for some links, a loopback MP4 probed end to end, and the share task's frame thumbnails
// made by the real ffmpeg.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "core/base/digest.hpp"
#include "core/base/util.hpp"
#include "core/tools/tasks.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"
#include "tests/core/api/served_api.hpp"

namespace fs = std::filesystem;
using json::Value;
using testing_support::TempDir;

namespace {

// Serves the API with its default services except for the share work, which is replaced by one
// that answers `bundle`. The probe route and the making of thumbnails therefore run the real code,
// while a test chooses which frames a share task finds.
class ApiE2E : public api_test::ServedApi {
protected:
    void SetUp() override {
        ServedApi::SetUp();
        fs::create_directories(state.path());
        auto services = api::default_services();
        // The lambda reads `bundle` when a task runs, not when the service is set up, so a test
        // has to fill it before it posts to the share route.
        services.share = [this](const queue::Core&, const Value&, tasks::Reporter&) { return bundle; };
        open(root.path(), {}, std::move(services));
    }

    // The argument lists of the stand-in's runs since the last call.
    std::vector<std::vector<std::string>> runs() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(state.path() / "args");
        for (std::string line; std::getline(in, line);) {
            if (line == "--- run") {
                out.emplace_back();
            } else if (!out.empty()) {
                out.back().push_back(line);
            }
        }
        // Removing the record makes the next call report only later runs, so a test can look at
        // one request at a time.
        fs::remove(state.path() / "args");
        return out;
    }
    // Compares whole arguments, so a value that merely contains the text does not count.
    static bool has(const std::vector<std::string>& args, const std::string& arg) {
        return std::find(args.begin(), args.end(), arg) != args.end();
    }
    // Changes one field of the current settings and stores them again, so the rest keep their
    // values.
    void use_standin() {
        auto s = core->settings();
        s.ytdlp_path = testing_support::fake_tool("yt-dlp-probe");
        core->set_settings(s);
    }

    // `state` has to stand before `recorder`: members are built in the order they are declared,
    // and the variable takes its value from this folder's path.
    TempDir root, state;
    testing_support::ScopedEnv recorder{"FAKE_YTDLP_STATE", state.path().c_str()};
    Value bundle;
};

// The signed-in probe below expects the impersonation target chrome:macos for this user agent.
const char* const MAC_CHROME =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

}  // namespace

TEST_F(ApiE2E, ProbeTakesTheBrowsersSignInOnlyWhereItIsNeeded) {
    use_standin();

    // A user agent alone: no credentials, and no question about impersonation targets.
    auto plain = post("/v1/probe", std::string(R"({"url": "https://site.test/v/ua-only", "user_agent": ")") + MAC_CHROME + "\"}");
    ASSERT_EQ(plain.status, 200) << plain.body;
    for (const auto& run : runs()) {
        EXPECT_FALSE(has(run, "--list-impersonate-targets"));
        EXPECT_FALSE(has(run, "--cookies"));
    }

    // A cookie header in any letter case is the browser's sign-in: it leaves the headers and
    // becomes a cookie file; other headers that merely look alike stay.
    auto signed_in = post("/v1/probe", std::string(R"({"url": "https://site.test/v/with-cookie", "headers": {"COOKIE": "sid=abc", "Set-Cookie": "a=1", "cookie2": "b=2"}, "user_agent": ")") + MAC_CHROME + "\"}");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    // The loop above has already used up the first request's runs, so these belong to the
    // signed-in probe alone.
    auto all = runs();
    bool listed = false, probed = false;
    for (const auto& run : all) {
        if (has(run, "--list-impersonate-targets")) {
            listed = true;
            continue;
        }
        // Only runs with -J are probes; the checks below do not apply to other calls.
        if (!has(run, "-J")) continue;
        probed = true;
        EXPECT_TRUE(has(run, "--cookies"));
        // Joining the arguments lets one search look inside all of them: the cookie's value must
        // not stand anywhere on the command line, while the two other headers must.
        std::string joined;
        for (const auto& a : run) joined += a + "\n";
        EXPECT_EQ(joined.find("sid=abc"), std::string::npos);
        EXPECT_NE(joined.find("Set-Cookie:a=1"), std::string::npos) << joined;
        EXPECT_NE(joined.find("cookie2:b=2"), std::string::npos) << joined;
        // The target is the argument after the flag, so the flag has to be found before the next
        // element is read.
        auto at = std::find(run.begin(), run.end(), "--impersonate");
        ASSERT_NE(at, run.end()) << joined;
        EXPECT_EQ(*std::next(at), "chrome:macos");
    }
    // The checks in the loop run only for matching runs; these two flags make sure that both kinds
    // took place.
    EXPECT_TRUE(listed);
    EXPECT_TRUE(probed);

    // YouTube: without the cookies first; with them only after a sign-in failure.
    struct Case {
        std::string link;
        int status;
        // How many -J runs the request may cause.
        int probes;
        // The expected fail code in the answer; empty where the probe succeeds.
        std::optional<std::string> code;
    };
    // The first link works at once, so one probe is enough. The second fails without cookies and
    // succeeds on a second probe with them. The third fails with geo, which is no sign-in failure,
    // so there is no second probe although the request holds cookies.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=plain000001", 200, 1, std::nullopt},
        {"https://www.youtube.com/watch?v=needlogin01", 200, 2, std::nullopt},
        {"https://www.youtube.com/watch?v=geo00000001", 400, 1, "geo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto got = post("/v1/probe", R"({"url": ")" + c.link + R"(", "cookies": [{"name": "SID", "value": "v", "domain": ".youtube.com"}]})");
        EXPECT_EQ(got.status, c.status) << got.body;
        int probes = 0;
        // One entry for each probe in the order they ran, so the front is the first attempt and
        // the back the last.
        std::vector<bool> with_cookies;
        for (const auto& run : runs())
            if (has(run, "-J")) {
                ++probes;
                with_cookies.push_back(has(run, "--cookies"));
            }
        EXPECT_EQ(probes, c.probes);
        // front() must not be called on an empty vector; if no probe ran, the count above has
        // already failed the test.
        if (!with_cookies.empty()) {
            EXPECT_FALSE(with_cookies.front());
        }
        if (c.probes == 2) {
            EXPECT_TRUE(with_cookies.back());
        }
        if (c.code) {
            EXPECT_EQ(Value::parse(got.body)["fail"]["code"], *c.code);
        }
    }
}

// Translation is offered only if the link has subtitles and both the service address and the model
// hold more than white space; the cases each take away one of these.
TEST_F(ApiE2E, ProbeSaysWhetherSubtitlesCanBeTranslated) {
    use_standin();
    struct Case {
        std::string link, base_url, model;
        bool can;
    };
    const Case cases[] = {
        {"https://site.test/v/subs", "http://127.0.0.1:9/v1", "m", true},
        {"https://site.test/v/subs", "", "m", false},
        {"https://site.test/v/subs", "http://127.0.0.1:9/v1", "   ", false},
        {"https://site.test/v/subs", " \t", "m", false},
        {"https://site.test/v/nosubs", "http://127.0.0.1:9/v1", "m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " [" + c.base_url + "] [" + c.model + "]");
        // The settings change while the server runs, so each request has to be answered from the
        // current ones.
        auto s = core->settings();
        s.llm_base_url = c.base_url;
        s.llm_model = c.model;
        core->set_settings(s);
        auto got = post("/v1/probe", R"({"url": ")" + c.link + R"("})");
        ASSERT_EQ(got.status, 200) << got.body;
        auto answer = Value::parse(got.body);
        // When translation is not possible the key is left out, not sent as false.
        EXPECT_EQ(answer.contains("canTranslate"), c.can);
        if (c.can) {
            // Pins the place of the key as well: it is the last member of the answer.
            EXPECT_EQ(std::prev(answer.end()).key(), "canTranslate");
            EXPECT_EQ(answer["canTranslate"], true);
        }
    }
}

TEST_F(ApiE2E, ProbeOfALoopbackFile) {
    TempDir media;
    // Two seconds at ten frames a second make a small but real MP4.
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                                          "-t", "2", "-pix_fmt", "yuv420p", (media.path() / "v.mp4").string()}),
              0);
    // `media` is declared first and so outlives the server that hands out its files.
    testing_support::TestServer server(media.path());
    auto got = post("/v1/probe", R"({"url": ")" + server.url("/v.mp4") + R"("})");
    ASSERT_EQ(got.status, 200) << got.body;
    auto answer = Value::parse(got.body);
    EXPECT_EQ(answer["kind"], "file");
    // The size has to be the exact byte count of the file on disk.
    EXPECT_EQ(answer["size"], fs::file_size(media.path() / "v.mp4")) << got.body;
    EXPECT_FALSE(answer.contains("canTranslate"));
}

TEST_F(ApiE2E, ShareThumbnailsOfTheBundlesFrames) {
    TempDir frames;
    // ffmpeg numbers its images from 1, so 19 frames become f01.jpg to f19.jpg, the names the loop
    // below builds.
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=640x360:rate=1", "-frames:v", "19",
                                          (frames.path() / "f%02d.jpg").string()}),
              0);
    std::vector<fs::path> list;
    for (int i = 1; i <= 19; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.jpg", i);
        list.push_back(frames.path() / name);
        // The unreadable file goes in after f03.jpg, at index 3, early enough to fall among the
        // first twelve frames.
        if (i == 3) {
            list.push_back(frames.path() / "broken.jpg");
            std::ofstream(frames.path() / "broken.jpg") << "not a picture";
        }
    }
    ASSERT_EQ(list.size(), 20u);
    // The bundle is complete before the share request is posted, because the task may read it at
    // once.
    bundle = Value::object();
    bundle["dir"] = frames.path().string();
    bundle["markdown"] = "m";
    bundle["frames"] = Value::array();
    for (const auto& f : list) bundle["frames"].push_back(f.string());
    bundle["asset_id"] = 5;

    auto started = post("/v1/share", R"({"url": "https://a.test/v"})");
    ASSERT_EQ(started.status, 200);
    auto id = Value::parse(started.body)["task"].get<std::uint64_t>();
    std::optional<tasks::TaskStatus> done;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < end) {
        done = core->tasks().task(id);
        // An unknown task and a running one both keep the loop going; any other state ends it, and
        // the deadline bounds the wait.
        if (done && done->st != "run") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done && done->st == "ok") << (done ? done->st : "none");
    auto thumbs = (*done->result)["thumbs"];
    // There are 19 readable frames but only twelve thumbnails, and the broken file does not use up
    // one of the twelve places.
    ASSERT_EQ(thumbs.size(), 12u);

    // In the frames' order, the broken one left out: each as ffmpeg makes it of that frame alone.
    std::vector<fs::path> readable = list;
    // Drops broken.jpg, so index 3 is now f04.jpg and the list lines up with the thumbnails.
    readable.erase(readable.begin() + 3);
    for (std::size_t i = 0; i < 12; ++i) {
        auto alone = api::frame_thumbs(*core, {readable[i]});
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(thumbs[i], alone[0]) << i;
    }
    const std::string prefix = "data:image/jpeg;base64,";
    auto first = thumbs[0].get<std::string>();
    ASSERT_TRUE(first.starts_with(prefix));
    auto jpeg = digest::base64_decode(first.substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    // The limit applies to the decoded JPEG, not to the longer base64 text.
    EXPECT_LT(jpeg->size(), 60000u);
    auto file = scratch.path() / "thumb.jpg";
    // The temporary stream is closed at the end of this statement, so ffprobe finds the whole
    // file.
    std::ofstream(file, std::ios::binary) << *jpeg;
    auto width = testing_support::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=width", "-of", "csv=p=0", file.string()});
    // The 640 pixel wide frame has been scaled down to 160; ffprobe ends its line with a newline.
    EXPECT_EQ(width.out, "160\n");
}

// An ffmpeg that prints without end gives no thumbnail, and its output is no longer read once
// it passes what a thumbnail may hold.
TEST_F(ApiE2E, ShareThumbnailOfAFloodingFfmpegIsSkipped) {
    auto program = root.path() / "ffmpeg-flood";
    // It notes whether all it printed was read or its output was closed before the end.
    testing_support::write_text(program, "#!/bin/sh\nif head -c 10000000 /dev/zero; then echo whole > \"$0.end\"; "
                                         "else echo cut > \"$0.end\"; fi\n");
    // The script needs the execute permission to be started as a program.
    fs::permissions(program, fs::perms::owner_all);
    auto s = core->settings();
    s.ffmpeg_path = program.string();
    core->set_settings(s);
    auto frame = root.path() / "frame.jpg";
    testing_support::write_text(frame, "x");
    EXPECT_TRUE(api::frame_thumbs(*core, {frame}).empty());
    // The note is read straight after the call, so the script must have ended by the time
    // frame_thumbs returns.
    EXPECT_EQ(testing_support::read_text(root.path() / "ffmpeg-flood.end"), "cut\n");
}
