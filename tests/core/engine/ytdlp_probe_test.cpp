/*
 * Runs whole probes against a loopback server and a scripted yt-dlp, and checks both the answer
 * and how often the tool was started. The fixture resets the process-wide probe cache, retry pause
 * and endpoints, because these live outside the Toolbox and the client. Tests steer the script
 * through FAKE_YTDLP_STATE and FAKE_YTDLP_MODE, which must be set before probe_url is called, and
 * then read the files it leaves in the state directory. Failures arrive as FailureError
 * exceptions, which fail_of turns into text to compare. Two tests also install a process-wide
 * health check or page reader and take it out again through a guard object.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/base/i18n.hpp"
#include "support/engine_support.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/sites/webpage.hpp"
#include "core/tools/updater.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace y = engine::ytdlp;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;
using engine_test::read_all;

namespace {

// The parent directories come first, since an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed at the end of its statement, before anything tries
// to run it; Linux refuses to execute a file that is still open for writing.
void write_exe(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    // This replaces the mode instead of adding to it: the result is 0750, with nothing for others.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A tool runner of another kind than the desktop's, whose probes are cached.
class OtherRunner : public tools::Runner {
public:
    [[nodiscard]] std::string describe() const override { return "OtherRunner"; }
    [[nodiscard]] std::string kind() const override { return "android"; }
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        // Only the JavaScript runtime is missing here. The other tools go through the desktop
        // lookup, so an override in the toolbox still selects the scripted yt-dlp.
        if (tool == tools::Tool::Js) throw tools::missing("deno");
        return box.desktop_path(tool);
    }
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool) const override { return true; }
};

// Collects the progress notes of a probe. The mutex guards lines, so the callback may be called
// from another thread.
struct Notes {
    std::mutex m;
    std::vector<std::string> lines;
    // The callback keeps a bare pointer to this object, so Notes must outlive every request that
    // holds it.
    std::function<void(const std::string&)> fn() {
        return [this](const std::string& t) {
            std::lock_guard l(m);
            lines.push_back(t);
        };
    }
    [[nodiscard]] bool has_prefix(std::string_view p) {
        std::lock_guard l(m);
        return std::ranges::any_of(lines, [&](const std::string& s) { return s.starts_with(p); });
    }
};

// Turns the outcome of f into "code raw", for example "live_upcoming live_status=is_upcoming". The
// user-facing message is left out, so the result does not depend on the display language. An
// exception of another type passes through and fails the test.
std::string fail_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::FailureError& e) {
        return std::string(errors::code_str(e.failure.code)) + " " + e.failure.raw;
    }
    return "no failure";
}

class ProbeE2E : public ::testing::Test {
protected:
    // An answer cached by an earlier test would be returned without starting the tool and upset
    // the run counts. The short pause keeps the retry tests quick.
    void SetUp() override {
        y::probe_cache_clear();
        y::set_retry_pause(std::chrono::milliseconds(100));
        y::set_endpoints(y::Endpoints{});
    }
    // Leaves a two second pause and default endpoints to whatever runs next in the same process.
    void TearDown() override {
        y::set_retry_pause(std::chrono::seconds(2));
        y::set_endpoints(y::Endpoints{});
    }
    // The override names the executable directly, so neither a managed engine nor the system's
    // yt-dlp is started.
    tools::Toolbox fake_tools() {
        tools::Toolbox t;
        t.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
        return t;
    }
    // Number of times the script was started, read from the counter file in the state directory.
    // The count grows over a whole test, so later checks are running totals.
    int runs() { return std::atoi(read_all(state / "runs").c_str()); }
    // The first directory is what the test server serves, the second is where the script keeps its
    // counter and its last arguments.
    TempDir root, state;
    http::Client client;
};

}  // namespace

// The toolbox has no scripted yt-dlp here: the feeds themselves give the answers. A feed with
// several enclosures becomes a list, while a feed with one is followed as a link, but only once.
TEST_F(ProbeE2E, FeedEntriesAndTheSecondBareLink) {
    auto item = [&](const std::string& url) {
        return "<item><title>t</title><enclosure url=\"" + url + "\" type=\"video/mp4\"/></item>";
    };
    // The server must be up before the feeds are written, because their enclosures carry its
    // address.
    TestServer server(root.path());
    std::ofstream(root / "three.xml") << "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Three</title>" +
                                             item(server.url("/1.mp4")) + item(server.url("/2.mp4")) +
                                             item(server.url("/3.mp4")) + "</channel></rss>";
    std::ofstream(root / "one.xml") << "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>One</title>" +
                                           item(server.url("/two.xml")) + "</channel></rss>";
    std::ofstream(root / "two.xml") << "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Two</title>" +
                                           item(server.url("/end.mp4")) + "</channel></rss>";
    tools::Toolbox tools;
    y::ProbeReq req;
    req.link = server.url("/three.xml");
    auto probed = y::probe_url(tools, client, req);
    auto& entries = std::get<y::Entries>(probed);
    // A fatal check, since the loop below indexes three entries.
    ASSERT_EQ(entries.entries.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Entries are numbered from 1 in feed order: index 0 has n 1 and /1.mp4, index 2 has n 3
        // and /3.mp4.
        EXPECT_EQ(entries.entries[i].n, i + 1);
        EXPECT_EQ(entries.entries[i].url, server.url("/" + std::to_string(i + 1) + ".mp4"));
    }
    // one.xml holds a single link to two.xml, which is followed. two.xml again holds a single
    // link, to end.mp4, and this second hop is refused with that address in the raw text.
    req.link = server.url("/one.xml");
    EXPECT_EQ(fail_of([&] { (void)y::probe_url(tools, client, req); }),
              "no_media playlist entry is only a link: " + server.url("/end.mp4"));
}

TEST_F(ProbeE2E, StandInRunsRetriesAndRedaction) {
    auto tools = fake_tools();
    // The script is a child process and inherits the environment, so this is how it learns where
    // to keep its files.
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    Notes notes;
    y::ProbeReq req;
    req.link = "https://site.test/watch/1";
    req.note = notes.fn();
    {
        // Each block scopes its own mode, so the setting is gone before the next block chooses
        // another.
        ScopedEnv mode("FAKE_YTDLP_MODE", "network");
        auto probed = y::probe_url(tools, client, req);
        // The first start fails as a network error, the probe notes it and pauses, and the second
        // start answers with the title "Back". That makes two runs.
        EXPECT_EQ(std::get<y::Single>(probed).info.title, "Back");
        EXPECT_EQ(runs(), 2);
        EXPECT_TRUE(notes.has_prefix("读取失败（"));
        auto args = read_all(state / "args");
        // The file holds one argument per line, so the search also pins their order. The "--" has
        // to stand right before the link, because it ends the options and keeps a link that starts
        // with a dash from being read as one.
        EXPECT_NE(args.find("-J\n--no-playlist\n--flat-playlist\n--playlist-end\n500\n--\nhttps://site.test/watch/1\n"),
                  std::string::npos)
            << args;
    }
    {
        ScopedEnv mode("FAKE_YTDLP_MODE", "nonjson");
        // Only the code is compared, as the rest is whatever text the failure carries.
        EXPECT_TRUE(fail_of([&] { (void)y::probe_url(tools, client, req); }).starts_with("tool "));
    }
    {
        // A link read out of yt-dlp's answer that is no web address is not run again.
        ScopedEnv mode("FAKE_YTDLP_MODE", "follow-file");
        // The counter already holds the runs of the blocks above, so the check is relative: one
        // more start, for the first answer only.
        auto before = runs();
        EXPECT_EQ(fail_of([&] { (void)y::probe_url(tools, client, req); }),
                  "unsupported not an http(s) address: file:///etc/passwd");
        EXPECT_EQ(runs(), before + 1);
    }
    {
        ScopedEnv mode("FAKE_YTDLP_MODE", "cookies");
        // The script gets the same value as the login cookie below, so that its error output can
        // quote the secret.
        ScopedEnv cookie("FAKE_COOKIE", "verysecretcookie");
        login::Auth auth;
        auth.dir = state.path();
        auth.cookies.push_back(login::Cookie{.name = "SESSDATA", .value = "verysecretcookie", .domain = ".site.test"});
        req.auth = auth;
        auto raw = fail_of([&] { (void)y::probe_url(tools, client, req); });
        EXPECT_EQ(raw.find("verysecretcookie"), std::string::npos) << raw;
        // Checking only that the secret is absent would also pass if the output had never quoted
        // it. The mask shows that it was there and was replaced.
        EXPECT_NE(raw.find("***"), std::string::npos) << raw;
        req.auth.reset();
    }
}

// Follows the run counter through three probes of one link: a public video is tried again with
// other clients, a private one is not, and a caller who picks the clients gets a single run.
TEST_F(ProbeE2E, PublicYoutubeVideoGetsTheOtherClients) {
    TestServer server(root.path());
    auto tools = fake_tools();
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    ScopedEnv mode("FAKE_YTDLP_MODE", "flaky");
    Notes notes;
    y::ProbeReq req;
    req.link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    req.note = notes.fn();

    // The public check asks this endpoint, so the path on the test server decides the answer
    // without touching the real site.
    y::set_endpoints(y::Endpoints{.youtube_oembed = server.url("/public")});
    auto probed = y::probe_url(tools, client, req);
    auto& single = std::get<y::Single>(probed);
    // The first run fails, the check finds the video public, and the second run succeeds with the
    // alternative client arguments, which the result carries along.
    EXPECT_EQ(single.args, y::alt_clients());
    EXPECT_EQ(runs(), 2);
    EXPECT_TRUE(notes.has_prefix("YouTube 没给出视频（"));

    // Not public: no other clients; the one pause does not apply to "unavailable".
    y::set_endpoints(y::Endpoints{.youtube_oembed = server.url("/private")});
    // One more run, from 2 to 3: the failure goes straight to the caller.
    EXPECT_TRUE(fail_of([&] { (void)y::probe_url(tools, client, req); }).starts_with("unavailable "));
    EXPECT_EQ(runs(), 3);
    // The caller's own clients: no check at all.
    req.extra_args = {"--extractor-args", "youtube:player_client=web"};
    (void)y::probe_url(tools, client, req);
    // Again one run, from 3 to 4. It must have succeeded, since a failure would have thrown out of
    // the test.
    EXPECT_EQ(runs(), 4);
}

TEST_F(ProbeE2E, CacheOnlyForOtherRunners) {
    auto tools = fake_tools();
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    ScopedEnv mode("FAKE_YTDLP_MODE", "ok");
    y::ProbeReq req;
    req.link = "https://site.test/v/1";
    (void)y::probe_url(tools, client, req);
    (void)y::probe_url(tools, client, req);
    EXPECT_EQ(runs(), 2);  // the desktop's runner caches nothing

    // Only the runner changes. The first probe with it is the third start and fills the cache; the
    // second is answered from there, so the count stays at 3.
    tools.runner = std::make_shared<OtherRunner>();
    (void)y::probe_url(tools, client, req);
    // The redirect link is padded with spaces and percent-encoded, so it matches only after
    // trimming and unwrapping.
    req.link = " https://www.google.com/url?q=https%3A%2F%2Fsite.test%2Fv%2F1 ";  // the same canonical link
    auto again = y::probe_url(tools, client, req);
    EXPECT_EQ(std::get<y::Single>(again).info.title, "Fine");
    EXPECT_EQ(runs(), 3);
    // A request with extra arguments gets no key and so cannot share a cached answer.
    req.extra_args = {"--no-check-certificates"};
    EXPECT_FALSE(y::probe_cache_key(tools, req));
}

// This test does not use the fixture, so it clears the process-wide cache itself at both ends.
TEST(ProbeCache, KeysAndSweep) {
    y::probe_cache_clear();
    tools::Toolbox tools;
    tools.runner = std::make_shared<OtherRunner>();
    y::ProbeReq req;
    req.link = "https://site.test/a";
    req.headers = {{"Referer", "https://site.test/"}};
    req.playlist_item = 3;
    // The key joins four parts with line breaks, among them the playlist item as "Some(3)" and the
    // headers as JSON. Requests for the same link that differ in one of these get separate
    // entries.
    EXPECT_EQ(y::probe_cache_key(tools, req), "https://site.test/a\nSome(3)\nfalse\n{\"Referer\":\"https://site.test/\"}");
    login::Auth browser;
    browser.browser = "firefox";
    req.auth = browser;
    // Cookies taken from a browser rule out a key, whereas the empty Auth below does not.
    EXPECT_FALSE(y::probe_cache_key(tools, req));
    req.auth = login::Auth{};
    EXPECT_TRUE(y::probe_cache_key(tools, req));

    // Stores k0 to k100, which is 101 entries, and k0 is still there afterwards.
    for (int i = 0; i < 101; ++i) y::probe_remember("k" + std::to_string(i), y::Entries{});
    EXPECT_TRUE(y::probe_cached("k0"));
    y::probe_remember("k101", y::Entries{});  // the 102nd live entry empties the cache first
    EXPECT_FALSE(y::probe_cached("k0"));
    // The new entry goes in after the emptying, so it survives.
    EXPECT_TRUE(y::probe_cached("k101"));
    y::probe_cache_clear();
}

TEST_F(ProbeE2E, VettingOfDirectAndLiveItems) {
    TestServer server(root.path());
    // A web page behind a neutral extension: only reading its content shows that it is no media.
    std::ofstream(root / "page.bin") << "<!DOCTYPE html><html><body>not a video</body></html>";
    // The info must be read before the document is moved into the result, otherwise it would be
    // built from a moved-from value.
    auto single = [](json::Value j) {
        y::Single s;
        s.info = y::info_from_json(j);
        s.json = std::move(j);
        return s;
    };
    auto direct = json::Value{{"direct", true}, {"ext", "bin"}, {"url", server.url("/page.bin")}};
    // Nine characters are exactly "no_media ", so just the code is compared.
    EXPECT_EQ(fail_of([&] { (void)y::vet(client, server.url("/page.bin"), server.url("/page.bin"), single(direct), false); })
                  .substr(0, 9),
              "no_media ");
    direct["ext"] = "mp4";  // a media extension passes without a request
    EXPECT_NO_THROW((void)y::vet(client, "https://x.test/", "https://x.test/", single(direct), false));
    direct["ext"] = "bin";
    direct["url"] = "http://127.0.0.1:9/closed.bin";  // network errors pass
    EXPECT_NO_THROW((void)y::vet(client, "https://x.test/", "https://x.test/", single(direct), false));

    // The same live item is vetted twice. With the last argument false it fails as live; with true
    // it is kept, marked is_live, and loses the date and time at the end of its title.
    auto live = json::Value{{"url", server.url("/live/a.m3u8")}, {"protocol", "m3u8_native"}, {"title", "On 2024-01-02 10:00"}};
    EXPECT_EQ(fail_of([&] { (void)y::vet(client, "https://x.test/", "https://x.test/", single(live), false); }).substr(0, 5),
              "live ");
    auto kept = y::vet(client, "https://x.test/", "https://x.test/", single(live), true);
    EXPECT_EQ(kept.info.live_status, "is_live");
    EXPECT_EQ(kept.json["title"], "On");
}

// A managed engine that answers no JSON ("tool") is self-tested, compared with Debian's yt-dlp as
// the previous version and rolled back; the probe notes it once and runs again. A custom engine's
// outcomes are not counted, and a second "tool" failure within the hour starts no check.
TEST_F(ProbeE2E, FailingManagedEngineIsRolledBackOnce) {
    // The previous version planted below only forwards to this executable, so the rollback has
    // nothing working to fall back to without it.
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    TestServer server(root.path());
    // A real, tiny sound file lets the genuine yt-dlp succeed on the loopback server.
    std::ofstream(root / "silence.wav", std::ios::binary) << updater::tiny_wav();
    const auto link = server.url("/test-video/silence.wav");  // served as audio/x-wav
    TempDir data;
    auto engines = updater::engine_dir(data.path());
    // Installs an engine that answers no JSON. The variables are set on the wrapper's own command
    // line, so they win over the inherited ones, and the script reports the version its directory
    // is named after.
    auto plant_failing = [&](const std::string& version) {
        write_exe(engines / version / "yt-dlp_linux", "#!/bin/sh\nFAKE_YTDLP_MODE=nonjson FAKE_YTDLP_VERSION=" + version +
                                                           " exec '" + testing_support::fake_tool("yt-dlp-scripted") + "' \"$@\"\n");
    };
    plant_failing("2099.01.01");
    write_exe(engines / "2023.03.04" / "yt-dlp_linux", "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n");
    updater::State state;
    state.active = "2099.01.01";
    state.previous = "2023.03.04";
    updater::save(data.path(), state);

    updater::Options options;
    // The self-test uses the local file too, so no public page is needed.
    options.test_page = link;
    int checks = 0;
    // Wraps the real check to count its calls. It captures checks and options by reference.
    y::set_health_check([&](const tools::Toolbox& t, updater::Outcome outcome, std::stop_token stop) {
        ++checks;
        return y::engine_health(t, outcome, options, stop);
    });
    // Declared after the captured variables and so destroyed before them, which removes the hook
    // while they still exist.
    struct Restore {
        ~Restore() { y::set_health_check({}); }
    } restore;

    // A custom engine: its failures are the user's business, nothing is counted.
    tools::Toolbox custom;
    custom.data_dir = data.path();
    custom.proxy_mode = "none";
    custom.overrides = {{"yt-dlp", testing_support::fake_tool("yt-dlp-scripted")}};
    // This reaches the custom script only: the managed wrappers set their own mode, and the
    // system's yt-dlp does not know the variable.
    ScopedEnv mode("FAKE_YTDLP_MODE", "nonjson");
    Notes notes;
    y::ProbeReq req;
    req.link = link;
    req.note = notes.fn();
    EXPECT_TRUE(fail_of([&] { (void)y::probe_url(custom, client, req); }).starts_with("tool "));
    // The custom engine shares the data directory, so an unchanged state shows that its failure
    // was not counted there.
    EXPECT_EQ(updater::load(data.path()), state);

    tools::Toolbox managed;
    managed.data_dir = data.path();
    managed.proxy_mode = "none";
    // Without an override the active version in the data directory is used. All checks below
    // depend on that.
    ASSERT_EQ(managed.ytdlp_source(), "managed");
    auto probed = y::probe_url(managed, client, req);
    // Version 2099.01.01 answers no JSON, its self-test fails, 2023.03.04 becomes active, and the
    // second run reads the sound file.
    EXPECT_EQ(std::get<y::Single>(probed).info.ext, "wav");
    EXPECT_EQ(std::ranges::count(notes.lines, i18n::text("下载引擎的新版出了问题，已经退回上一个版本，再试一次")), 1);
    auto after = updater::load(data.path());
    EXPECT_EQ(after.active, "2023.03.04");
    // The failed version is remembered as bad and its directory removed, while the fault count
    // starts again from zero.
    EXPECT_EQ(after.bad, std::vector<std::string>{"2099.01.01"});
    EXPECT_EQ(after.faults, 0u);
    ASSERT_FALSE(after.log.empty());
    EXPECT_EQ(after.log.back().second, "已退回到 2023.03.04：2099.01.01 连续出错，体检没通过（下载组件返回的信息读不了）");
    EXPECT_FALSE(fs::exists(engines / "2099.01.01"));
    EXPECT_EQ(checks, 3);  // the custom run, the failed run, the run again

    // Another failing version within the hour: counted, but no self-test and no rollback.
    plant_failing("2099.02.02");
    // Uses a new number, because 2099.01.01 is now on the bad list.
    updater::update_state(data.path(), [](updater::State& s) { updater::switch_to(s, "2099.02.02"); });
    EXPECT_TRUE(fail_of([&] { (void)y::probe_url(managed, client, req); }).starts_with("tool "));
    after = updater::load(data.path());
    EXPECT_EQ(after.active, "2099.02.02");
    EXPECT_EQ(after.faults, 1u);
    // The notes are shared with the probe above, so a count that is still 1 means no second
    // rollback was announced.
    EXPECT_EQ(std::ranges::count(notes.lines, i18n::text("下载引擎的新版出了问题，已经退回上一个版本，再试一次")), 1);
}

// The system's own readers answer these links before yt-dlp is asked: a WeChat Channels share
// link through the resolver, a signed-in Xiaohongshu note page and a Douyin short link through
// the page reader. The sites' hosts are the loopback server, reached as the client's proxy.
TEST_F(ProbeE2E, NativeSiteProbesAnswerWithoutYtDlp) {
    TestServer server(root.path());
    // Drops the trailing slash, leaving the scheme, host and port.
    auto base = server.url("/").substr(0, server.url("/").size() - 1);
    http::Client proxied(http::Options{.proxy = base, .no_proxy = "127.0.0.1"});
    y::set_endpoints(y::Endpoints{.channels = channels::Config{.yuanbao = base, .channels = base,
                                                               .spacing = std::chrono::milliseconds(10)}});
    const std::string vid = "7301234567890123456";

    // A page reader that reports the item's detail answer among other responses of the page.
    struct Reader : webpage::Reader {
        std::string body;
        std::vector<std::string> pages;
        // Offers two responses in order, counts each in caught, and stops at the one the matcher
        // takes. The first is an unrelated "{}"; if the matcher took it, the title check for this
        // site would fail.
        webpage::Outcome capture(const webpage::Capture& c, std::stop_token) override {
            pages.push_back(c.url);
            webpage::Outcome out;
            for (const auto& [url, text] : std::vector<std::pair<std::string, std::string>>{
                     {"https://www.douyin.com/aweme/v1/web/other/", "{}"},
                     {"https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=7301234567890123456", body}}) {
                ++out.caught;
                if (c.matcher(url, text) == webpage::Verdict::Take) {
                    out.body = text;
                    break;
                }
                out.last = text;
            }
            return out;
        }
    };
    // Shared ownership lets the test read pages after the reader has been installed.
    auto reader = std::make_shared<Reader>();
    reader->body = R"({"status_code":0,"aweme_detail":{"aweme_id":")" + vid + R"(","desc":"Sunset","author":)"
                   R"({"nickname":"Nick","uid":"42"},"video":{"duration":15500,"play_addr":{"url_list":)"
                   R"(["https://v.test/play.mp4"],"width":720,"height":1280}}}})";
    webpage::set_reader(reader);
    // Uninstalls the reader on every way out of the test, as it is set for the whole process.
    struct Unset {
        ~Unset() { webpage::set_reader(nullptr); }
    } unset;

    auto fake_engine = fake_tools();
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    // Should a link fall through to yt-dlp, the answer would be no JSON and the probe would fail
    // visibly.
    ScopedEnv mode("FAKE_YTDLP_MODE", "nonjson");

    struct Case {
        std::string link;
        login::Cookie cookie;
        std::function<void(const y::Probed&)> check;
    };
    const Case cases[] = {
        {"https://weixin.qq.com/sph/object", login::Cookie{"hy_token", "secret", "127.0.0.1", "/", false, false, true},
         [](const y::Probed& p) {
             // Each check asks for one alternative of the result, so an answer of the wrong kind
             // throws.
             auto& v = std::get<channels::Video>(p);
             EXPECT_EQ(v.title, "Object title");
             EXPECT_EQ(v.url,
                       "https://finder.video.qq.com/251/20302/stodownload?encfilekey=abc&token=xyz&X-snsvideoflag=xWT112");
         }},
        {"http://www.xiaohongshu.com/explore/64b7c0a1000000001203d2ff", login::Cookie{"web_session", "s", ".xiaohongshu.com"},
         [](const y::Probed& p) {
             auto& g = std::get<engine::gallery::Gallery>(p);
             EXPECT_EQ(g.title, "First line of the note");
             EXPECT_EQ(g.author, "Alice");
             EXPECT_EQ(g.items.size(), 2u);
         }},
        {"http://v.douyin.com/iAbCdEf/", login::Cookie{},
         [&](const y::Probed& p) {
             auto& single = std::get<y::Single>(p);
             EXPECT_EQ(single.info.title, "Sunset");
             EXPECT_EQ(single.json["formats"][0]["url"], "https://v.test/play.mp4");
             // The short link was resolved to the video page before the reader was asked, and the
             // reader opened that page once.
             EXPECT_EQ(reader->pages, std::vector<std::string>{"https://www.douyin.com/video/" + vid});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        y::ProbeReq req;
        req.link = c.link;
        if (!c.cookie.name.empty()) {
            login::Auth auth;
            auth.cookies = {c.cookie};
            req.auth = auth;
        }
        // Catching here lets the remaining sites run and reports the code and raw text under the
        // link's trace.
        try {
            c.check(y::probe_url(fake_engine, proxied, req));
        } catch (const errors::FailureError& e) {
            ADD_FAILURE() << errors::code_str(e.failure.code) << " " << e.failure.raw;
        }
    }
    EXPECT_FALSE(fs::exists(state / "runs"));  // yt-dlp was never started
}
