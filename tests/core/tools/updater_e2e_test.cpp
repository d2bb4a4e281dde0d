// The engine updater against a loopback release feed, with stand-in engines that hand their
// real work to Debian's yt-dlp: installation, the refusals of a bad release, the version
// check, the self-test verdicts, the daily loop and an installation killed at random moments.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/net/http.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "tests/core/tools/updater_support.hpp"

using namespace updater_test;
using namespace std::chrono_literals;
using testing_support::TestServer;

namespace {

const char* const ASSET = "yt-dlp_linux";
// A sanitized test program takes several times longer to start, so its children are given
// proportionally longer before they are killed.
#if defined(__SANITIZE_ADDRESS__)
constexpr int SLOW_START = 4;
#else
constexpr int SLOW_START = 1;
#endif

std::string sha256_by_tool(const std::string& data) {
    auto file = fs::temp_directory_path() / ("klipso-sha-" + std::to_string(::getpid()));
    write(file, data);
    auto ran = testing_support::run({"sha256sum", file.string()});
    fs::remove(file);
    return ran.out.substr(0, 64);
}

bool has_debian_ytdlp() { return fs::exists("/usr/bin/yt-dlp"); }

// A loopback release feed, a data folder and the test key.
class Feed {
public:
    Feed() : server_(root_.path()) {
        write(root_ / "media" / "silence.wav", updater::tiny_wav());
        data_ = root_.path().parent_path() / (root_.path().filename().string() + "-data");
        fs::create_directories(data_);
    }
    ~Feed() {
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    // Publishes a release: its asset, the checksum list (`lines` before the asset's own line)
    // and the list's signature by `signer` (the primary key when empty).
    void release(const std::string& tag, const std::string& asset, std::string lines = "",
                 std::string signer = "", std::optional<std::string> digest = std::nullopt) {
        auto dir = root_ / "yt-dlp" / "yt-dlp" / "releases" / "download" / tag;
        write(dir / ASSET, asset);
        auto sums = lines + digest.value_or(sha256_by_tool(asset)) + " *" + ASSET + "\r\n";
        write(dir / "SHA2-256SUMS", sums);
        write(dir / "SHA2-256SUMS.sig", key_.sign(sums, signer.empty() ? key_.primary() : signer));
    }
    void latest(const std::string& tag, int status = 200) {
        write(root_ / "api.json", json::dump({{"status", status}, {"body", json::dump({{"tag_name", tag}})}}));
    }
    void page(const std::string& tag) { write(root_ / "page.json", json::dump({{"tag", tag}})); }

    [[nodiscard]] updater::Options options() const {
        auto o = loopback_feed(server_.url(""), key_);
        o.idle_limit = 2s;
        return o;
    }
    [[nodiscard]] tools::Toolbox box() const {
        tools::Toolbox b;
        b.data_dir = data_;
        b.proxy_mode = "none";
        return b;
    }
    updater::Report check(updater::CheckMode mode, std::optional<updater::Options> o = std::nullopt) {
        return updater::run_check(data_, box(), client_, mode, o.value_or(options()));
    }
    [[nodiscard]] const fs::path& data() const { return data_; }
    [[nodiscard]] fs::path engines() const { return updater::engine_dir(data_); }
    [[nodiscard]] fs::path root() const { return root_.path(); }
    [[nodiscard]] const TestServer& server() const { return server_; }
    [[nodiscard]] TestKey& key() { return key_; }
    [[nodiscard]] std::size_t requests() const { return server_.requests().size(); }

private:
    TempDir root_;
    TestServer server_;
    fs::path data_;
    TestKey key_;
    http::Client client_;
};

// The version the tool box's yt-dlp reports now, as a user's download would start it.
std::string running_version(const tools::Toolbox& box) {
    return testing_support::run({box.path(tools::Tool::YtDlp).string(), "--version"}).out;
}

class UpdaterE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_debian_ytdlp()) GTEST_SKIP() << "Debian's yt-dlp is not installed";
        i18n::set_current(i18n::Lang::ZhCN);
    }
};

}  // namespace

TEST_F(UpdaterE2E, InstallsKeepsThePreviousAndPrunes) {
    Feed feed;
    feed.latest("2099.01.01");
    // A malformed line for the asset before the good one, "*" markers and CRLF line ends.
    feed.release("2099.01.01", engine_script("2099.01.01"), std::string(63, 'a') + " yt-dlp_linux\r\n");
    auto r = feed.check(updater::CheckMode::Manual);
    ASSERT_EQ(r.result, "updated") << r.message;
    EXPECT_EQ(r.message, "下载引擎已从 2023.03.04 更新到 2099.01.01");
    EXPECT_EQ(r.active, "2099.01.01");
    ASSERT_EQ(r.steps.size(), 5u);
    EXPECT_EQ(r.steps[0], "现在用的版本：2023.03.04");
    EXPECT_EQ(r.steps[2], "SHA2-256SUMS 的签名验证通过（yt-dlp 官方公钥）");
    EXPECT_EQ(r.steps[3], "yt-dlp_linux 的 SHA256 和签过名的清单一致（" +
                              sha256_by_tool(engine_script("2099.01.01")).substr(0, 12) + "…）");
    EXPECT_TRUE(r.steps[4].starts_with("自检通过：读自检视频成功（1 个格式）")) << r.steps[4];

    auto text = read(updater::state_file(feed.data()));
    EXPECT_FALSE(text.ends_with("\n"));
    auto state = json::parse(text);
    // The ten keys and the outcome's text with its values.
    EXPECT_EQ(state.size(), 11u);
    EXPECT_TRUE(state["lastMessage"]["key"].is_string()) << state;
    EXPECT_EQ(state["active"], "2099.01.01");
    EXPECT_TRUE(state["previous"].is_null());
    EXPECT_EQ(state["log"].back()[1], r.message);
    EXPECT_EQ(running_version(feed.box()), "2099.01.01\n");
    EXPECT_FALSE(fs::exists(feed.engines() / ".2099.01.01.partial"));
    EXPECT_FALSE(fs::exists(feed.engines() / ".download" / "2099.01.01-yt-dlp_linux"));

    // Nothing newer: "latest", no download.
    r = feed.check(updater::CheckMode::Auto);
    EXPECT_EQ(r.result, "latest");
    EXPECT_EQ(r.message, "已经是最新版（2099.01.01）");

    for (auto tag : {"2099.02.01", "2099.03.01"}) {
        feed.latest(tag);
        feed.release(tag, engine_script(tag));
        r = feed.check(updater::CheckMode::Auto);
        ASSERT_EQ(r.result, "updated") << r.message;
    }
    EXPECT_EQ(r.message, "下载引擎已从 2099.02.01 更新到 2099.03.01");
    auto s = updater::load(feed.data());
    EXPECT_EQ(s.active, "2099.03.01");
    EXPECT_EQ(s.previous, "2099.02.01");
    EXPECT_FALSE(fs::exists(feed.engines() / "2099.01.01"));
    EXPECT_TRUE(fs::exists(feed.engines() / "2099.02.01" / ASSET));

    // Force reinstalls the active version; the program stays in place all along.
    r = feed.check(updater::CheckMode::Force);
    EXPECT_EQ(r.result, "updated") << r.message;
    EXPECT_EQ(r.message, "下载引擎已重新安装 2099.03.01");
    EXPECT_FALSE(fs::exists(feed.engines() / ".2099.03.01.old"));
    EXPECT_EQ(running_version(feed.box()), "2099.03.01\n");
}

TEST_F(UpdaterE2E, RefusedReleasesChangeNothing) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "updated");
    const auto good = engine_script("2099.02.01");
    const std::string tag = "2099.02.01";
    feed.latest(tag);

    struct Case {
        const char* name;
        std::function<void(Feed&)> publish;
        std::function<void(updater::Options&)> adjust;
        std::string message;
        bool asset_left = false;
    };
    const std::string refused = "SHA2-256SUMS 的签名验证没有通过（不是 yt-dlp 官方签的，或文件被改过）";
    const Case cases[] = {
        {"another key", [&](Feed& f) { f.release(tag, good, "", f.key().other()); }, {}, refused},
        {"bad signature",
         [&](Feed& f) {
             f.release(tag, good);
             auto list = f.root() / "yt-dlp/yt-dlp/releases/download" / tag / "SHA2-256SUMS";
             write(list, read(list) + "\n");
         },
         {}, refused},
        {"asset differs", [&](Feed& f) { f.release(tag, good, "", "", std::string(64, 'e')); }, {},
         "yt-dlp_linux 的 SHA256 对不上（清单 " + std::string(64, 'e') + "，实际 " + sha256_by_tool(good) + "）"},
        {"stalled download", [&](Feed& f) { f.release(tag, good + std::string(4096, '#')); },
         [&](updater::Options& o) { o.download_base = feed.server().url("/stall"); },
         "下载新版引擎失败: 下载新版引擎时 60 秒没有收到数据", true},
        {"asset over the cap", [&](Feed& f) { f.release(tag, good); },
         [&](updater::Options& o) { o.asset_cap = 10; },
         "下载新版引擎失败: answer larger than 10 bytes: " + feed.server().url("/yt-dlp/yt-dlp/releases/download/") +
             tag + "/yt-dlp_linux"},
    };
    for (const auto& c : cases) {
        c.publish(feed);
        auto o = feed.options();
        if (c.adjust) c.adjust(o);
        auto r = feed.check(updater::CheckMode::Manual, o);
        EXPECT_EQ(r.result, "failed") << c.name;
        EXPECT_EQ(r.message, "更新到 2099.02.01 失败，继续用原来的版本：" + c.message) << c.name;
        auto s = updater::load(feed.data());
        EXPECT_EQ(s.active, "2099.01.01") << c.name;
        EXPECT_EQ(s.last_error, r.message) << c.name;
        EXPECT_FALSE(fs::exists(feed.engines() / ".2099.02.01.partial")) << c.name;
        EXPECT_FALSE(fs::exists(feed.engines() / "2099.02.01")) << c.name;
        EXPECT_EQ(fs::exists(feed.engines() / ".download" / "2099.02.01-yt-dlp_linux"), c.asset_left) << c.name;
        EXPECT_EQ(running_version(feed.box()), "2099.01.01\n") << c.name;
    }
}

// A download broken off or refused leaves nothing of its tag behind once another tag is tried,
// and writes of the state file that a kill broke off leave nothing past the next check.
TEST_F(UpdaterE2E, LeftoversOfEarlierRunsAreCleared) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "updated");
    write(feed.engines() / ".state.json.0123456789ab.tmp", "{");
    write(feed.engines() / ".state.json.keep", "not ours");
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "latest");
    EXPECT_FALSE(fs::exists(feed.engines() / ".state.json.0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(feed.engines() / ".state.json.keep"));
    auto o = feed.options();
    o.download_base = feed.server().url("/stall");
    feed.latest("2099.02.01");
    feed.release("2099.02.01", engine_script("2099.02.01") + std::string(4096, '#'));
    ASSERT_EQ(feed.check(updater::CheckMode::Manual, o).result, "failed");
    ASSERT_TRUE(fs::exists(feed.engines() / ".download" / "2099.02.01-yt-dlp_linux"));
    feed.latest("2099.03.01");
    feed.release("2099.03.01", engine_script("2099.03.01"), "", feed.key().other());
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "failed");
    EXPECT_TRUE(fs::is_empty(feed.engines() / ".download"));
}

// Engine folders that lead elsewhere (a symbolic link for engines/yt-dlp or its .download) and a
// link planted as the check's lock: nothing outside the data folder is created or deleted.
TEST_F(UpdaterE2E, LinkedFoldersAndLocksChangeNothingElsewhere) {
    const std::string why = "{path} 是一个符号链接，下载引擎不会在那里安装或删除任何东西";
    {
        Feed feed;
        feed.latest("2099.01.01");
        feed.release("2099.01.01", engine_script("2099.01.01"));
        TempDir outside;
        write(outside / "2000.01.01" / ASSET, "kept");
        fs::create_directories(feed.engines().parent_path());
        fs::create_directory_symlink(outside.path(), feed.engines());
        auto r = feed.check(updater::CheckMode::Manual);
        EXPECT_EQ(r.result, "failed");
        EXPECT_EQ(r.message, i18n::fill(why, {{"path", feed.engines().string()}}));
        updater::prune(feed.data());
        updater::rollback(feed.data(), "test");
        EXPECT_EQ(read(outside / "2000.01.01" / ASSET), "kept");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    }
    {
        Feed feed;
        feed.latest("2099.01.01");
        feed.release("2099.01.01", engine_script("2099.01.01"));
        ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "updated");
        TempDir outside;
        write(outside / "kept", "kept");
        fs::remove_all(feed.engines() / ".download");
        fs::create_directory_symlink(outside.path(), feed.engines() / ".download");
        feed.latest("2099.02.01");
        feed.release("2099.02.01", engine_script("2099.02.01"));
        auto r = feed.check(updater::CheckMode::Manual);
        EXPECT_EQ(r.message, i18n::fill(why, {{"path", (feed.engines() / ".download").string()}}));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
        EXPECT_EQ(updater::load(feed.data()).active, "2099.01.01");
        EXPECT_EQ(running_version(feed.box()), "2099.01.01\n");
    }
    {
        Feed feed;
        feed.latest("2099.01.01");
        feed.release("2099.01.01", engine_script("2099.01.01"));
        TempDir outside;
        fs::create_directories(feed.engines());
        fs::create_symlink(outside / "lock", feed.engines() / ".check.lock");
        auto r = feed.check(updater::CheckMode::Manual);
        EXPECT_EQ(r.message, "正在检查更新，稍等");
        EXPECT_FALSE(fs::exists(outside / "lock"));
        EXPECT_FALSE(updater::load(feed.data()).active);
        EXPECT_FALSE(updater::load(feed.data()).last_check);
    }
}

// A check that is called off records nothing, so the daily check stays due.
TEST_F(UpdaterE2E, CancelledCheckRecordsNothing) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    std::stop_source stop;
    stop.request_stop();
    auto r = updater::run_check(feed.data(), feed.box(), http::Client(), updater::CheckMode::Manual, feed.options(),
                                stop.get_token());
    EXPECT_NE(r.result, "updated");
    auto s = updater::load(feed.data());
    EXPECT_FALSE(s.last_check);
    EXPECT_TRUE(s.log.empty());
    EXPECT_TRUE(updater::due(s, 0));
}

TEST_F(UpdaterE2E, VersionMustBeTheTag) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.010"));
    auto r = feed.check(updater::CheckMode::Auto);
    EXPECT_EQ(r.result, "rejected");
    EXPECT_EQ(r.message, "新版 2099.01.01 自检没通过，继续用 2023.03.04：版本号对不上：期望 2099.01.01，实际 2099.01.010");
    EXPECT_EQ(updater::load(feed.data()).bad, std::vector<std::string>{"2099.01.01"});
    EXPECT_FALSE(fs::exists(feed.engines() / ".2099.01.01.partial"));
    EXPECT_FALSE(fs::exists(feed.engines() / "2099.01.01"));

    // The daily check skips a known-bad tag; a user's check installs it (a fixed asset here).
    r = feed.check(updater::CheckMode::Auto);
    EXPECT_EQ(r.result, "skipped");
    EXPECT_EQ(r.message, "2099.01.01 之前自检没通过，不再自动安装");
    feed.release("2099.01.01", engine_script("2099.01.01 (pip)"));
    r = feed.check(updater::CheckMode::Manual);
    EXPECT_EQ(r.result, "updated") << r.message;
    EXPECT_TRUE(updater::load(feed.data()).bad.empty());
}

TEST_F(UpdaterE2E, LatestTagFromTheFeed) {
    Feed feed;
    http::Client client;
    feed.latest("2099.05.06", 403);  // the API refuses: the release page's final address decides
    feed.page("2099.05.06");
    EXPECT_EQ(updater::latest_tag(client, feed.options()), "2099.05.06");
    auto api = feed.server().requests();
    EXPECT_NE(api[0].find("application/vnd.github+json"), std::string::npos);

    fs::remove(feed.root() / "page.json");  // no redirect: the address ends in "latest"
    auto o = feed.options();
    try {
        (void)updater::latest_tag(client, o);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "GitHub API 返回 403；release 页面地址里没有版本号：" + o.web_base + "/yt-dlp/yt-dlp/releases/latest");
    }
    feed.latest("v2099.01.01");  // a tag that is no version fails without the page
    auto before = feed.requests();
    try {
        (void)updater::latest_tag(client, o);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "版本号格式不对：v2099.01.01");
    }
    EXPECT_EQ(feed.requests(), before + 1);
}

TEST_F(UpdaterE2E, OutcomesWithoutAnInstallation) {
    Feed feed;
    // The feed's host refuses connections: the outcome is recorded and nothing else changes.
    auto o = feed.options();
    o.api_base = o.web_base = "http://127.0.0.1:1";
    auto r = feed.check(updater::CheckMode::Auto, o);
    EXPECT_EQ(r.result, "failed");
    EXPECT_TRUE(r.message.starts_with("检查更新失败：")) << r.message;
    auto s = updater::load(feed.data());
    EXPECT_TRUE(s.last_check);
    EXPECT_EQ(s.last_result, r.message);
    EXPECT_EQ(s.last_error, r.message);
    EXPECT_EQ(s.log.size(), 1u);
    updater::State expected;
    expected.last_check = s.last_check;
    expected.last_result = expected.last_error = r.message;
    expected.log = s.log;
    expected.last_message = r.said;
    EXPECT_EQ(s, expected);

    // The user's own yt-dlp: skipped in every mode, recorded, no request.
    auto box = feed.box();
    box.overrides.emplace_back("yt-dlp", "/usr/bin/yt-dlp");
    http::Client client;
    auto before = feed.requests();
    for (auto mode : {updater::CheckMode::Auto, updater::CheckMode::Force}) {
        r = updater::run_check(feed.data(), box, client, mode, feed.options());
        EXPECT_EQ(r.result, "skipped");
        EXPECT_EQ(r.message, "设置里指定了 yt-dlp 的路径，不自动更新");
    }
    EXPECT_EQ(feed.requests(), before);
    EXPECT_EQ(updater::load(feed.data()).last_result, r.message);
    EXPECT_EQ(updater::load(feed.data()).log.size(), 1u);
}

TEST_F(UpdaterE2E, TwoChecksAtOnceRunOnce) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01") + std::string(4096, '#'));
    auto o = feed.options();
    o.download_base = feed.server().url("/drip/1000");  // slow enough for the three to overlap
    std::vector<updater::Report> reports(3);
    {
        std::vector<std::jthread> threads;
        for (auto& r : reports) threads.emplace_back([&] { r = feed.check(updater::CheckMode::Manual, o); });
    }
    int updated = 0, busy = 0;
    for (auto& r : reports) {
        updated += r.result == "updated";
        busy += r.message == "正在检查更新，稍等";
    }
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(updater::load(feed.data()).log.size(), 1u);  // a turned-away check is not recorded
}

TEST_F(UpdaterE2E, SelfTestVerdicts) {
    Feed feed;
    const auto box = feed.box();
    const auto o = feed.options();
    TempDir work_root;
    const auto work = work_root / "a b#%";  // a file link must carry these encoded
    fs::create_directories(work);
    const auto log = work_root / "calls.log";
    const std::string refuse = "echo 'ERROR: [generic] x: Unable to download webpage: HTTP Error 500' >&2; exit 1\n";
    const std::string online_fails = "case \"$*\" in *--enable-file-urls*) ;; *) " + refuse + ";; esac\n";

    // The new program fails online while the one in use passes: rejected, no offline test.
    program(work_root / "new", engine_script("1", online_fails, log));
    auto v = updater::selftest(box, work_root / "new", fs::path("/usr/bin/yt-dlp"), work, o);
    EXPECT_FALSE(v.passed);
    EXPECT_TRUE(v.why.starts_with("新版读不了自检视频（")) << v.why;
    auto calls = read(log);
    EXPECT_EQ(calls.find("--enable-file-urls"), std::string::npos);
    EXPECT_EQ(calls.find("player_client"), std::string::npos);  // not a passing YouTube failure

    // Both fail online: the offline test decides, through a percent-encoded file link.
    program(work_root / "old", engine_script("0", refuse));
    v = updater::selftest(box, work_root / "new", work_root / "old", work, o);
    EXPECT_TRUE(v.passed) << v.why;
    EXPECT_TRUE(v.why.starts_with("连不上自检视频（")) << v.why;
    EXPECT_NE(read(log).find("file://" + work_root.path().string() + "/a%20b%23%25/selftest.wav"), std::string::npos)
        << read(log);
    EXPECT_FALSE(fs::exists(work / "selftest.wav"));
    // A work folder given relative to the current one still makes a whole file link.
    {
        fs::remove(log);
        const auto here = fs::current_path();
        fs::current_path(work_root.path());
        v = updater::selftest(box, work_root / "new", work_root / "old", "a b#%", o);
        fs::current_path(here);
        EXPECT_TRUE(v.passed) << v.why;
        EXPECT_NE(read(log).find("file://" + work_root.path().string() + "/a%20b%23%25/selftest.wav"), std::string::npos)
            << read(log);
    }
    v = updater::selftest(box, work_root / "old", std::nullopt, work, o);
    EXPECT_FALSE(v.passed);
    EXPECT_TRUE(v.why.find("离线自检也失败：离线自检失败：ERROR: [generic] x") != std::string::npos) << v.why;

    // A passing YouTube failure gets a second attempt with the other player clients.
    fs::remove(log);
    program(work_root / "flaky",
            engine_script("1", "case \"$*\" in *player_client=tv_simply,web_embedded*) ;; *) "
                               "echo 'ERROR: [youtube] abc: Video unavailable' >&2; exit 1;; esac\n",
                          log));
    auto count = updater::probe_selftest(box, work_root / "flaky", o);
    ASSERT_TRUE(count) << count.error().raw;
    EXPECT_EQ(*count, 1u);
    EXPECT_NE(read(log).find("--extractor-args youtube:player_client=tv_simply,web_embedded"), std::string::npos);

    // "--version": the first line, trimmed; a failing exit names the last error line.
    program(work_root / "v", "#!/bin/sh\necho '  2099.01.01 x '; echo second; echo 'oops' >&2; exit ${CODE:-0}\n");
    EXPECT_EQ(updater::exe_version(box, work_root / "v"), "2099.01.01 x");
    program(work_root / "v1", "#!/bin/sh\necho 1; echo 'first' >&2; echo ' last ' >&2; exit 1\n");
    try {
        (void)updater::exe_version(box, work_root / "v1");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), (work_root / "v1").string() + " --version 失败：last");
    }
}

namespace {

// A clock whose sleeps return at once and move its time on; it stops the loop after `wakes`.
class FakeClock : public updater::Clock {
public:
    FakeClock(std::int64_t start, int wakes, std::stop_source stop) : now_(start), left_(wakes), stop_(stop) {}
    std::int64_t now_ms() const override { return now_; }
    bool sleep_for(std::chrono::milliseconds d, std::stop_token) const override {
        sleeps.push_back(d.count());
        now_ += d.count();
        if (left_-- <= 0) {
            stop_.request_stop();
            return false;
        }
        return true;
    }
    mutable std::vector<std::int64_t> sleeps;

private:
    mutable std::int64_t now_;
    mutable int left_;
    std::stop_source stop_;
};

}  // namespace

TEST_F(UpdaterE2E, DailyLoop) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    const std::int64_t start = 1'900'000'000'000;
    auto run = [&](int wakes, bool auto_update, std::optional<std::int64_t> last_check) {
        updater::update_state(feed.data(), [&](updater::State& s) { s.last_check = last_check; });
        std::stop_source stop;
        auto clock = std::make_shared<FakeClock>(start, wakes, stop);
        updater::Daily daily{.data_dir = feed.data(),
                             .auto_update = [=] { return auto_update; },
                             .toolbox = [&] { return feed.box(); },
                             .http = [] { return std::make_shared<const http::Client>(); },
                             .options = feed.options()};
        daily.options.clock = clock;
        updater::daily_loop(stop.get_token(), daily);
        return clock->sleeps;
    };
    // Due by a hair less than a day: no request at all.
    auto before = feed.requests();
    auto sleeps = run(1, true, start + 30'000 - 86'399'999);
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{30'000, 3'600'000}));
    EXPECT_EQ(feed.requests(), before);
    run(1, true, start + 30'000 + 1000);  // a last check in the future
    EXPECT_EQ(feed.requests(), before);
    run(1, false, std::nullopt);  // automatic updates off
    EXPECT_EQ(feed.requests(), before);
    // Exactly a day: the first wake-up checks and installs; the next one, an hour later, does not.
    run(2, true, start + 30'000 - 86'400'000);
    auto s = updater::load(feed.data());
    EXPECT_EQ(s.active, "2099.01.01");
    EXPECT_EQ(s.last_check, start + 30'000);
    EXPECT_EQ(s.log.size(), 1u);
}

namespace {

// Starts the test program as the child that runs one forced installation; `kill_at` names the
// step at which it ends itself.
pid_t start_child(Feed& feed, const updater::Options& o, const std::string& kill_at = "") {
    const auto self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=UpdaterChildE2E.ForcedInstallation";
    std::vector<std::string> env_strings{"KLIPSO_UPDATER_CHILD_DATA=" + feed.data().string(),
                                         "KLIPSO_UPDATER_CHILD_FEED=" + o.api_base,
                                         "KLIPSO_UPDATER_CHILD_FPR=" + o.trust.fingerprint, "PATH=/usr/bin:/bin"};
    if (!kill_at.empty()) env_strings.push_back("KLIPSO_UPDATER_CHILD_KILL_AT=" + kill_at);
    std::vector<char*> env, argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

// Run by the test below in a child process: one forced installation, killed at a random moment.
TEST(UpdaterChildE2E, ForcedInstallation) {
    const char* data = std::getenv("KLIPSO_UPDATER_CHILD_DATA");
    if (!data) GTEST_SKIP() << "runs only as the child of KilledInstallationsLeaveAWorkingEngine";
    updater::Options o;
    o.api_base = o.web_base = o.download_base = std::getenv("KLIPSO_UPDATER_CHILD_FEED");
    o.test_page = o.api_base + "/test-video/media/silence.wav";
    o.trust = {updater_test::read(std::string(data) + ".key"), std::getenv("KLIPSO_UPDATER_CHILD_FPR")};
    // Killed exactly at a named step, on a file system that cannot swap folders.
    if (const char* step = std::getenv("KLIPSO_UPDATER_CHILD_KILL_AT")) {
        o.swap_folders = false;
        o.on_step = [at = std::string(step)](std::string_view now) {
            if (now == at) ::raise(SIGKILL);
        };
    }
    tools::Toolbox box;
    box.data_dir = data;
    box.proxy_mode = "none";
    http::Client client;
    (void)updater::run_check(data, box, client, updater::CheckMode::Force, o);
}

TEST_F(UpdaterE2E, KilledInstallationsLeaveAWorkingEngine) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "updated");
    auto o = feed.options();
    write(feed.data().string() + ".key", o.trust.key_block);
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        // Alternate between reinstalling the active tag and installing a newer one.
        const std::string tag =
            round % 2 ? *updater::load(feed.data()).active : "2099.02." + std::to_string(10 + round);
        feed.latest(tag);
        feed.release(tag, engine_script(tag));
        pid_t pid = start_child(feed, o);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 2500)(random) * SLOW_START));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        // Whatever the moment, the state file names a folder whose program works.
        auto s = updater::load(feed.data());
        ASSERT_TRUE(s.active) << round;
        auto active = feed.engines() / *s.active / ASSET;
        EXPECT_EQ(testing_support::run({active.string(), "--version"}).out, *s.active + "\n") << round;
    }
    // The children got as far as downloading releases (not all of them stopped at the start).
    auto downloads = 0;
    for (const auto& line : feed.server().requests()) downloads += line.find("/yt-dlp_linux\"") != std::string::npos;
    EXPECT_GT(downloads, 4);
    // The next check recovers from whatever was left behind.
    feed.latest("2099.09.09");
    feed.release("2099.09.09", engine_script("2099.09.09"));
    auto r = feed.check(updater::CheckMode::Manual);
    EXPECT_EQ(r.result, "updated") << r.message;
    EXPECT_EQ(running_version(feed.box()), "2099.09.09\n");
    for (auto& e : fs::directory_iterator(feed.engines())) {
        auto name = e.path().filename().string();
        EXPECT_FALSE(name.ends_with(".partial") || name.ends_with(".old")) << name;
    }
}

// On a file system that cannot swap folders, a reinstall or an upgrade killed at the very
// moment of the switch, or just after it, leaves the state file naming a folder whose program runs.
TEST_F(UpdaterE2E, KilledAtTheSwitchLeavesAWorkingEngine) {
    Feed feed;
    feed.latest("2099.01.01");
    feed.release("2099.01.01", engine_script("2099.01.01"));
    ASSERT_EQ(feed.check(updater::CheckMode::Manual).result, "updated");
    auto o = feed.options();
    write(feed.data().string() + ".key", o.trust.key_block);
    struct Case {
        std::string tag, step;
    };
    const Case cases[] = {{"2099.01.01", "switch"}, {"2099.01.01", "switched"}, {"2099.02.01", "switch"},
                          {"2099.02.01", "switched"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag + " " + c.step);
        feed.latest(c.tag);
        feed.release(c.tag, engine_script(c.tag));
        pid_t pid = start_child(feed, o, c.step);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Only the step can have ended it so: the installation reached the switch.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        auto s = updater::load(feed.data());
        ASSERT_TRUE(s.active);
        EXPECT_EQ(s.active, "2099.01.01");
        auto version = testing_support::run({(feed.engines() / *s.active / ASSET).string(), "--version"}).out;
        EXPECT_TRUE(version == "2099.01.01\n" || (c.tag == *s.active && version == c.tag + "\n")) << version;
    }
}
