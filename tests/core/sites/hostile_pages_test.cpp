// The site resolvers against pages and answers written to hurt: nesting deep enough to exhaust
// the stack, bodies too large to hold, and resolutions that fail or are stopped half way.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/errors.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/sites/channels.hpp"
#include "core/sites/douyin.hpp"
#include "core/sites/login.hpp"
#include "core/sites/webpage.hpp"
#include "core/sites/xiaohongshu.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

using testing_support::repeat;

using testing_support::failure_of;

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

const std::string NOTE = "64b7c0a1000000001203d2ff";

// A loopback stand-in whose answers a test sets: the note page, Yuanbao's parse answer and
// the feed answer, each text or a (sparse) file of any size. Parse requests may be held.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        httpd::Router router;
        auto answer = [this](httpd::Request& r, const std::string& which) {
            std::unique_lock l(lock);
            wake.wait(l, [&] { return held != which; });
            auto& body = bodies[which];
            if (body.starts_with("@"))
                return httpd::serve_file(r, dir.path(), body.substr(1), "application/json");
            return httpd::Response::text(200, body, "application/json");
        };
        router.get("/explore/*id", [=](httpd::Request& r) { return answer(r, "page"); });
        router.post("/api/weixin/get_parse_result", [=](httpd::Request& r) { return answer(r, "parse"); });
        router.post("/finder-preview/api/feed/get_feed_info", [=](httpd::Request& r) { return answer(r, "feed"); });
        server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router));
        base = "http://127.0.0.1:" + std::to_string(server->port());
        config.yuanbao = config.channels = base;
        config.spacing = 1500ms;
        auth.cookies = {login::Cookie{"hy_token", "secret", "127.0.0.1", "/", false, false, true}};
        bodies["parse"] = R"({"code":0,"data":{"playable_url":"https://x/?token=t&eid=e"}})";
        bodies["feed"] = R"({"errCode":0,"data":{"feedInfo":{"h264VideoInfo":{"videoUrl":"https://v.qq.com/v.mp4"}}}})";
    }

    void set(const std::string& which, std::string body) {
        std::lock_guard l(lock);
        bodies[which] = std::move(body);
    }
    void big_file(const std::string& which, std::uint64_t size) {
        { std::ofstream(dir / "big.bin"); }
        std::filesystem::resize_file(dir / "big.bin", size);
        set(which, "@big.bin");
    }
    // Answers to `which` wait until another is held ("" for none).
    void hold_only(std::string which) {
        std::lock_guard l(lock);
        held = std::move(which);
        wake.notify_all();
    }
    void TearDown() override { hold_only(""); }
    static void quiet(const std::string&) {}
    channels::Video resolve(const channels::Note& note = quiet, std::stop_token stop = {}) {
        return channels::resolve(client, "https://weixin.qq.com/sph/x", auth.jar(), note, stop, config);
    }
    xiaohongshu::Page page() {
        return xiaohongshu::fetch_page("https://www.xiaohongshu.com/explore/" + NOTE, base, nullptr, client);
    }

    testing_support::TempDir dir;
    std::mutex lock;
    std::condition_variable wake;
    std::string held;
    std::map<std::string, std::string> bodies;
    std::unique_ptr<httpd::Server> server;
    std::string base;
    http::Client client;
    channels::Config config;
    login::Auth auth;
};

}  // namespace

// Nesting far past any real page's yields "none" (or a coded failure), never a crash.
TEST_F(Hostile, DeeplyNestedPagesAndAnswers) {
    const std::string arrays = repeat("[", 200 * 1024);
    const std::string objects = repeat("{\"a\":", 40 * 1024);
    for (const auto& deep : {arrays, objects}) {
        SCOPED_TRACE(deep.substr(0, 6));
        EXPECT_FALSE(xiaohongshu::initial_state("<script>window.__INITIAL_STATE__=" + deep + "</script>"));
        EXPECT_FALSE(douyin::usable(deep));
        EXPECT_FALSE(douyin::usable("{\"aweme_detail\":" + deep));
        set("parse", deep);
        EXPECT_EQ(failure_of([&] { (void)resolve(); }).code, errors::ErrorCode::Unavailable);
    }
    // Nesting within the limit still reads, and the note (with a deep part) comes out whole.
    const std::string state = R"({"note":{"noteDetailMap":{")" + NOTE + R"(":{"note":{"imageList":[],"x":)" +
                              repeat("[", 200) + repeat("]", 200) + "}}}}}";
    auto value = xiaohongshu::initial_state("<script>window.__INITIAL_STATE__=" + state + "</script>");
    ASSERT_TRUE(value);
    auto note = xiaohongshu::note_in_state(*value, NOTE);
    ASSERT_TRUE(note);
    EXPECT_TRUE((*note)["x"].is_array());
}

// A page or answer of a gigabyte fails as "network" after a few megabytes.
TEST_F(Hostile, HugePagesAndAnswersFailAsNetwork) {
    big_file("page", 1ull << 30);
    const long before = peak_kib();
    auto f = failure_of([&] { (void)page(); });
    EXPECT_EQ(f.code, errors::ErrorCode::Network);
    EXPECT_NE(f.raw.find("larger than"), std::string::npos) << f.raw;
    big_file("parse", 1ull << 30);
    EXPECT_EQ(failure_of([&] { (void)resolve(); }).code, errors::ErrorCode::Network);
    EXPECT_LT(peak_kib() - before, 100 * 1024) << "KiB more at the peak";
    // A page of ordinary size still reads.
    set("page", "<html>note</html>");
    EXPECT_EQ(page().text, "<html>note</html>");
}

// A resolution that fails while queued, or is stopped there, gives up its place: the next
// one starts within the spacing instead of waiting for ever.
TEST_F(Hostile, ChannelsTurnIsReleasedOnEveryWayOut) {
    hold_only("parse");
    std::jthread first([&] { EXPECT_EQ(resolve().url, "https://v.qq.com/v.mp4"); });
    std::this_thread::sleep_for(300ms);  // `first` holds the turn, waiting for its answer

    auto throwing = [](const std::string&) { throw std::runtime_error("the job is gone"); };
    EXPECT_THROW((void)resolve(throwing), std::runtime_error);

    std::stop_source stopper;
    std::jthread stopped([&] { EXPECT_THROW((void)resolve(quiet, stopper.get_token()), errors::Cancelled); });
    std::this_thread::sleep_for(300ms);
    stopper.request_stop();
    stopped.join();

    set("parse", R"({"code":0,"data":{"playable_url":"https://x/?token=t&eid=e"}})");
    hold_only("");
    first.join();
    auto t0 = std::chrono::steady_clock::now();
    std::stop_source limit;
    std::jthread watchdog([&](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        if (!cv.wait_for(l, done, 20s, [] { return false; })) limit.request_stop();
    });
    auto video = resolve(quiet, limit.get_token());
    EXPECT_EQ(video.url, "https://v.qq.com/v.mp4");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, config.spacing + 5s);
}

namespace {

// A page reader whose capture waits for the stop, as a hidden page would while loading.
struct StoppedReader : webpage::Reader {
    std::atomic<int> captures{0};
    webpage::Outcome capture(const webpage::Capture&, std::stop_token stop) override {
        ++captures;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait(l, stop, [] { return false; });
        throw std::runtime_error("page closed");
    }
};

}  // namespace

// Stopping a probe or a page fetch ends it as cancelled, with nothing after the stop.
TEST_F(Hostile, StoppedProbesAndFetchesEndCancelled) {
    auto reader = std::make_shared<StoppedReader>();
    webpage::set_reader(reader);
    std::stop_source stopper;
    std::vector<std::string> notes;
    std::jthread later([&] {
        std::this_thread::sleep_for(300ms);
        stopper.request_stop();
    });
    EXPECT_THROW((void)douyin::probe("https://www.douyin.com/video/7300000000000000000",
                                     [&](const std::string& n) { notes.push_back(n); }, stopper.get_token()),
                 errors::Cancelled);
    webpage::set_reader(nullptr);
    EXPECT_EQ(reader->captures, 1);
    EXPECT_TRUE(notes.empty());
    later.join();

    hold_only("page");
    std::stop_source page_stop;
    std::jthread page_later([&] {
        std::this_thread::sleep_for(300ms);
        page_stop.request_stop();
    });
    EXPECT_THROW((void)xiaohongshu::fetch_page("https://www.xiaohongshu.com/explore/" + NOTE, base, nullptr, client,
                                                page_stop.get_token()),
                 errors::Cancelled);
    hold_only("");
}
