// The real outside programs of this machine: what they print when a loopback server refuses
// them, classified; and the tool status report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/model/config.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "core/tools/failures.hpp"
#include "support/test_support.hpp"

using errors::ErrorCode;
using namespace std::chrono_literals;

namespace {

struct Expect {
    std::string path;  // on the test server; "refused" for a port nobody listens on
    ErrorCode code;
    // Compared as a whole with the text shown to the user, so a change of wording has to be made
    // here too.
    std::string message;
};

// A port that refuses connections: bound, never listened on.
int refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. getsockname then reads
    // back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Passed by pointer because getsockname takes the buffer size from it and writes the real
    // length back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Kept open (and not listening) for the life of the test program.
    return ntohs(addr.sin_port);
}

// Gives each test its own temporary folder, a local server on top of it and a port that refuses
// connections. The tests run a real program against those links and compare what the classifier
// makes of its output.
class ClassifyE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is a process-wide setting, and the expected messages below are the Chinese
        // ones, so it is fixed before each test.
        i18n::set_current(i18n::Lang::ZhCN);
        server_ = std::make_unique<testing_support::TestServer>(root_.path());
        port_ = refused_port();
    }
    std::string link(const std::string& path) const {
        // "refused" is a marker, not a path: it leads to the port nobody listens on. Anything else
        // is a path on the test server.
        if (path == "refused") return "http://127.0.0.1:" + std::to_string(port_) + "/video.mp4";
        return server_->url(path);
    }
    static tools::Command program(const char* name) {
        auto found = tools::which(name);
        // Without an installed program the bare name is used, so the command can still be built.
        tools::Command c(found ? *found : std::filesystem::path(name));
        // Loopback only, whatever proxy this machine sets.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            c.remove_env(v);
        return c;
    }
    static void skip_without(const char* name) {
        if (!tools::which(name)) GTEST_SKIP() << name << " is not installed";
    }

    testing_support::TempDir root_;
    std::unique_ptr<testing_support::TestServer> server_;
    int port_ = 0;
};

// Shared by all three tables: a refused connection has to read the same to the user whichever
// program met it.
const std::string NOT_REACHED = "网络不稳定，没连上对方网站";

}  // namespace

TEST_F(ClassifyE2E, YtDlpOutput) {
    skip_without("yt-dlp");
    // The codes follow the HTTP status, while the wording may depend on the program: 403 and 404
    // read differently here than in the two tables below. An ordinary web page counts as an
    // unsupported site.
    const Expect cases[] = {
        {"/status/401/video.mp4", ErrorCode::NeedLogin, "这个视频要登录才能看"},
        {"/status/403/video.mp4", ErrorCode::NeedVerify, "网站要先在网页里确认一下（人机验证）"},
        {"/status/404/video.mp4", ErrorCode::Unavailable, "视频已被删除或不存在"},
        {"/status/410/video.mp4", ErrorCode::Unavailable, "视频已被删除或不存在"},
        {"/status/429/video.mp4", ErrorCode::RateLimited, "网站让我们慢一点，稍后自动重试"},
        {"/status/451/video.mp4", ErrorCode::Geo, "这个视频在你所在的地区看不了"},
        {"/status/503/video.mp4", ErrorCode::Network, "对方网站暂时出了问题（HTTP 503），稍后再试"},
        {"/html", ErrorCode::Unsupported, "Klipso 还不认识这个网站，可以用浏览器插件在网页里下"},
        {"refused", ErrorCode::Network, NOT_REACHED},
    };
    for (const auto& c : cases) {
        auto command = program("yt-dlp");
        // Ignoring the user's own configuration keeps the output the same on every machine, and
        // anything written would land in the temporary folder. The "--" below ends the options, so
        // the link cannot be read as one.
        command.arg("--ignore-config").arg("--no-playlist").arg("-o").arg((root_ / "%(id)s.%(ext)s").string());
        command.arg("--").arg(link(c.path));
        auto ran = tools::run_full(command, 120s);
        // If the program succeeded there would be no error text to classify, so the test stops at
        // that case.
        ASSERT_FALSE(ran.ok) << c.path;
        auto f = errors::classify(ran.err, link(c.path));
        EXPECT_EQ(f.code, c.code) << c.path << "\n" << ran.err;
        EXPECT_EQ(f.message, c.message) << c.path << "\n" << ran.err;
        // The program's own words are kept beside the friendly message, so the cause can still be
        // looked up.
        EXPECT_FALSE(f.raw.empty());
    }
}

TEST_F(ClassifyE2E, Aria2cOutput) {
    skip_without("aria2c");
    // There is no row for a web page as in the other two tables: aria2c saves whatever the server
    // sends, so fetching a page is no failure to it.
    const Expect cases[] = {
        {"/status/401/video.mp4", ErrorCode::NeedLogin, "这个视频要登录才能看"},
        {"/status/403/video.mp4", ErrorCode::NeedVerify, "对方网站拒绝了下载请求（403），可能要用浏览器插件下载"},
        {"/status/404/video.mp4", ErrorCode::Unavailable, "文件不存在（404），链接可能已经失效"},
        {"/status/410/video.mp4", ErrorCode::Unavailable, "文件不存在（410），链接可能已经失效"},
        {"/status/429/video.mp4", ErrorCode::RateLimited, "网站让我们慢一点，稍后自动重试"},
        {"/status/451/video.mp4", ErrorCode::Geo, "这个视频在你所在的地区看不了"},
        {"/status/503/video.mp4", ErrorCode::Network, "对方网站暂时出了问题（HTTP 503），稍后再试"},
        {"refused", ErrorCode::Network, NOT_REACHED},
    };
    for (const auto& c : cases) {
        auto command = program("aria2c");
        command.arg("--no-conf").arg("--dir=" + (root_ / "aria2").string()).arg("--out=x.mp4");
        // One try only, so that a 503 or a refused connection is reported at once instead of being
        // repeated. Overwriting is allowed because every case uses the same output name.
        command.arg("--allow-overwrite=true").arg("--max-tries=1").arg("--").arg(link(c.path));
        // The exit code is passed to the classifier along with the text, since aria2c gives
        // different kinds of failure different codes.
        auto ran = tools::run_full(command, 120s);
        ASSERT_FALSE(ran.ok) << c.path;
        // aria2c reports on standard output.
        auto f = errors::classify_aria2(ran.code, ran.out + ran.err, link(c.path));
        EXPECT_EQ(f.code, c.code) << c.path << "\n" << ran.out;
        EXPECT_EQ(f.message, c.message) << c.path << "\n" << ran.out;
    }
}

TEST_F(ClassifyE2E, FfmpegOutput) {
    skip_without("ffmpeg");
    // The web page row differs from yt-dlp's: ffmpeg opens the body itself and finds no audio or
    // video in it, so the answer is NoMedia rather than Unsupported.
    const Expect cases[] = {
        {"/status/401/video.mp4", ErrorCode::NeedLogin, "这个视频要登录才能看"},
        {"/status/403/video.mp4", ErrorCode::NeedVerify, "对方网站拒绝了下载请求（403），可能要用浏览器插件下载"},
        {"/status/404/video.mp4", ErrorCode::Unavailable, "文件不存在（404），链接可能已经失效"},
        {"/status/410/video.mp4", ErrorCode::Unavailable, "文件不存在（410），链接可能已经失效"},
        {"/status/429/video.mp4", ErrorCode::RateLimited, "网站让我们慢一点，稍后自动重试"},
        {"/status/451/video.mp4", ErrorCode::Geo, "这个视频在你所在的地区看不了"},
        {"/status/503/video.mp4", ErrorCode::Network, "对方网站暂时出了问题（HTTP 503），稍后再试"},
        {"/html", ErrorCode::NoMedia, "下载到的不是视频或音频，可能是网页或别的文件"},
        {"refused", ErrorCode::Network, NOT_REACHED},
    };
    for (const auto& c : cases) {
        auto command = program("ffmpeg");
        // With -nostdin ffmpeg does not read keys from the terminal running the tests. The null
        // format throws the output away, so no file is left even if a link could be read.
        command.arg("-hide_banner").arg("-nostdin").arg("-i").arg(link(c.path)).arg("-f").arg("null").arg("-");
        auto ran = tools::run_full(command, 120s);
        ASSERT_FALSE(ran.ok) << c.path;
        auto f = errors::classify_ffmpeg(ran.err, link(c.path));
        EXPECT_EQ(f.code, c.code) << c.path << "\n" << ran.err;
        EXPECT_EQ(f.message, c.message) << c.path << "\n" << ran.err;
    }
}

// The machine set up by scripts/setup: real versions for yt-dlp, ffmpeg, aria2c and node, and
// no speech recognition (faster-whisper is installed by the program itself, later).
TEST(ToolsE2E, StatusReportOnThisMachine) {
    for (const char* name : {"yt-dlp", "ffmpeg", "aria2c", "node", "python3"})
        if (!tools::which(name)) GTEST_SKIP() << name << " is not installed";
    // Default settings name no tool paths, so the rows show what is found on the machine itself,
    // which is why the sources below are "system".
    auto box = tools::Toolbox::from_settings(config::Settings{}, std::nullopt, std::nullopt);
    auto rows = box.status();
    // The checks below index the rows by position, so a different number has to stop the test
    // here.
    ASSERT_EQ(rows.size(), 5u);
    std::string all;
    for (const auto& row : rows) all += tools::to_json(row).dump() + "\n";
    // Adds the full report to each failure message that follows, since a single failed check says
    // little about what this machine has installed.
    SCOPED_TRACE(all);
    EXPECT_EQ(rows[0].key, "ytdlp");
    EXPECT_TRUE(rows[0].ok);
    // A version has to be present and also pass the updater's own check, so that the two parts
    // agree on what a yt-dlp version looks like.
    EXPECT_TRUE(rows[0].version && updater::valid_version(*rows[0].version)) << rows[0].version.value_or("");
    EXPECT_EQ(rows[0].source, "system");
    EXPECT_TRUE(rows[1].ok);
    EXPECT_TRUE(rows[1].version->starts_with("ffmpeg version ")) << *rows[1].version;
    EXPECT_FALSE(rows[1].source);
    EXPECT_TRUE(rows[2].ok);
    EXPECT_TRUE(rows[2].version->starts_with("aria2 version ")) << *rows[2].version;
    // The row is named "deno" whichever JavaScript runtime fills it. Here that is node, which
    // js_kind tells from the path and which prints its version with a leading "v".
    EXPECT_EQ(rows[3].key, "deno");
    EXPECT_TRUE(rows[3].ok);
    EXPECT_TRUE(rows[3].version->starts_with("v")) << *rows[3].version;
    EXPECT_EQ(tools::js_kind(*rows[3].path), "node");
    EXPECT_EQ(rows[3].source, "system");
    EXPECT_EQ(rows[4].key, "whisper");
    EXPECT_FALSE(rows[4].ok);
    EXPECT_FALSE(rows[4].version);
    // A path is reported even though the tool is not usable, so a filled path must not be taken as
    // a sign that it works; ok decides that.
    EXPECT_TRUE(rows[4].path);
}
