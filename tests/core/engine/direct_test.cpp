/*
 * Runs direct::run against a local server that drops, stalls, refuses or redirects transfers, and
 * compares the saved file byte for byte with a random body. Resuming rests on a pair of files: the
 * partial output and a mark beside it, named with the suffix .aria2. Tests either let an
 * interrupted run leave that pair or write it by hand, then read the server's request log to see
 * whether a Range was asked for. The last test checks mark text and Content-Range parsing without
 * a server.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/engine/direct.hpp"
#include "support/engine_support.hpp"
#include "core/net/http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace direct = engine::direct;
using testing_support::TempDir;
using testing_support::TestServer;
using namespace engine_test;

namespace {

// The 1.5 s stall limit is what ends the attempt in the silent-server case; the 50 ms wait keeps
// runs with many retries short.
const direct::Limits FAST_DIRECT{.retry_wait = std::chrono::milliseconds(50), .stall = std::chrono::milliseconds(1500)};

// Requests of the server's log whose path contains `needle`.
std::vector<json::Value> requests_to(const TestServer& server, std::string_view needle) {
    std::vector<json::Value> out;
    for (const auto& line : server.requests()) {
        auto v = json::parse(line);
        // Header names as sent; looked up here in the usual spelling.
        json::Value headers = json::Value::object();
        // Header names are case-insensitive and clients differ in how they send them, so they are
        // rebuilt in one spelling before tests look them up.
        for (const auto& [k, value] : v["headers"].items()) {
            std::string name = k;
            // A letter is raised at the start or after a hyphen and lowered elsewhere, so if-range
            // becomes If-Range. Testing i == 0 first keeps name[i - 1] inside the string.
            for (std::size_t i = 0; i < name.size(); ++i)
                name[i] = static_cast<char>(i == 0 || name[i - 1] == '-' ? std::toupper(name[i]) : std::tolower(name[i]));
            headers[name] = value;
        }
        v["headers"] = headers;
        // This is a substring match over the whole log, so a needle must be specific enough to
        // leave out a test's other requests.
        if (v["path"].get<std::string>().find(needle) != std::string::npos) out.push_back(v);
    }
    return out;
}

// Declaration order matters: body is filled before the constructor writes it, and server is
// destroyed before the root folder it serves. The job is shared by the runs of one test, so its
// log and sizes carry over between them.
struct DirectRig {
    TempDir root, save, data;
    std::string body = random_bytes(3'000'000);
    std::unique_ptr<TestServer> server;
    std::shared_ptr<engine_test::MemoryJob> job = std::make_shared<engine_test::MemoryJob>();
    DirectRig() {
        write_file(root / "f.bin", body);
        server = std::make_unique<TestServer>(root.path());
    }
};

}  // namespace

TEST(DirectE2E, ResumesAfterADropWithRangeAndIfRange) {
    DirectRig f;
    auto link = f.server->url("/plan/drop40/1200000/f.bin");
    auto out = f.save / "f.bin";
    auto ctx = make_ctx(f.job, f.data.path());
    auto got = direct::run(ctx, link, out, {}, FAST_DIRECT);
    EXPECT_FALSE(got.final_form);
    EXPECT_EQ(got.path, out);
    EXPECT_EQ(read_all(out), f.body);
    EXPECT_FALSE(fs::exists(out.string() + ".aria2"));

    // Nothing was on disk at first, so the first request has no Range. The second starts at the
    // 1,200,000 bytes already saved. Its If-Range makes the server send the whole file should it
    // have changed, so two versions are never joined.
    auto sent = requests_to(*f.server, "/plan/drop40/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0]["headers"].contains("Range"));
    EXPECT_EQ(sent[1]["headers"]["Range"], "bytes=1200000-");
    EXPECT_TRUE(sent[1]["headers"].contains("If-Range"));
    auto log = f.job->log();
    EXPECT_NE(std::ranges::find(log, "从 1.2 MB 处接着下"), log.end());
    auto job = f.job->snapshot();
    // The job counts in millions of bytes: 3,000,000 becomes 3.0.
    EXPECT_DOUBLE_EQ(job.size, 3.0);
    EXPECT_DOUBLE_EQ(job.got, 3.0);
}

TEST(DirectE2E, KilledDownloadContinuesInALaterCall) {
    DirectRig f;
    auto link = f.server->url("/plan/later/s1000000/f.bin");
    auto out = f.save / "f.bin";
    auto ctx = make_ctx(f.job, f.data.path());
    std::stop_source drop;
    // Stops the run only once the first 1,000,000 bytes are on disk, so the second call has
    // something to continue. exists is tested first because file_size throws for a missing path.
    std::jthread dropper([&] {
        while (!fs::exists(out) || fs::file_size(out) < 1000000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drop.request_stop();
    });
    EXPECT_THROW((void)direct::run(ctx, link, out, drop.get_token(), FAST_DIRECT), errors::Cancelled);
    // A cancelled run has to leave its mark, or the next call could not tell which link the
    // partial file belongs to.
    ASSERT_TRUE(fs::exists(out.string() + ".aria2"));
    auto mark = direct::read_mark(read_all(out.string() + ".aria2"));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->url, link);
    EXPECT_EQ(mark->size, 3'000'000u);
    EXPECT_TRUE(mark->etag);

    // A new empty token is passed because a stop source that has been triggered stays triggered.
    auto got = direct::run(ctx, link, out, {}, FAST_DIRECT);
    EXPECT_EQ(read_all(got.path), f.body);
    auto sent = requests_to(*f.server, "/plan/later/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["headers"]["Range"], "bytes=1000000-");
}

TEST(DirectE2E, RestartsFromZeroWhenTheContinuationCannotBeTrusted) {
    struct Case {
        std::string path;
        bool mark_size;  // the mark knows the size
        bool longer = false;  // what is on disk runs past the served file: its tail must go
    };
    const Case cases[] = {
        {"/norange/f.bin", false},        // 200 to a Range request
        {"/norange/f.bin", false, true},  // the same over a file longer than the answer
        {"/r416/bare/f.bin", false},      // 416 without Content-Range and no size to compare
        {"/r416/total/f.bin", false},     // 416 whose total is not what is on disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.longer ? " over a longer file" : ""));
        DirectRig f;
        auto link = f.server->url(c.path);
        auto out = f.save / "f.bin";
        // The longer variant puts 3,500,000 bytes on disk for a 3,000,000-byte answer. Overwriting
        // from the start without truncating would leave 500,000 x characters at the end, and the
        // comparison below would fail.
        write_file(out, c.longer ? f.body + std::string(500'000, 'x') : f.body.substr(0, 1'500'000));
        // The link matches, so the partial file is a candidate for resuming, but without a size in
        // the mark its length proves nothing.
        direct::save_mark(out.string() + ".aria2", direct::Mark{.url = link, .etag = std::string("\"x\"")});
        auto ctx = make_ctx(f.job, f.data.path());
        // This case ends in a failure that carries the 416, so there is no finished file to
        // compare.
        if (c.path.starts_with("/r416/total")) {
            try {
                (void)direct::run(ctx, link, out, {}, FAST_DIRECT);
                ADD_FAILURE() << "a 416 whose total differs must fail";
            } catch (const errors::FailureError& e) {
                EXPECT_NE(e.failure.raw.find("416"), std::string::npos) << e.failure.raw;
            }
            continue;
        }
        auto got = direct::run(ctx, link, out, {}, FAST_DIRECT);
        EXPECT_EQ(read_all(got.path), f.body);
    }
}

TEST(DirectE2E, CompleteFileWithMatchingMarkNeedsNoRequest) {
    DirectRig f;
    auto link = f.server->url("/f.bin");
    auto out = f.save / "f.bin";
    write_file(out, f.body);
    // The marked size equals the length on disk, which is enough to call the file complete without
    // asking the server.
    direct::save_mark(out.string() + ".aria2", direct::Mark{.size = f.body.size(), .url = link});
    auto ctx = make_ctx(f.job, f.data.path());
    (void)direct::run(ctx, link, out, {}, FAST_DIRECT);
    EXPECT_TRUE(requests_to(*f.server, "/f.bin").empty());
    EXPECT_FALSE(fs::exists(out.string() + ".aria2"));

    // A 416 that names the size on disk as the total is complete too.
    write_file(out, f.body);
    // No size is marked this time, so one request is needed. The total in its 416 equals the
    // 3,000,000 bytes on disk, and the file is kept.
    direct::save_mark(out.string() + ".aria2", direct::Mark{.url = f.server->url("/r416/total/f.bin")});
    (void)direct::run(ctx, f.server->url("/r416/total/f.bin"), out, {}, FAST_DIRECT);
    EXPECT_EQ(read_all(out), f.body);
    EXPECT_EQ(requests_to(*f.server, "/r416/").size(), 1u);
}

TEST(DirectE2E, MarkOfAnotherLinkIsIgnored) {
    DirectRig f;
    auto link = f.server->url("/f.bin");
    auto out = f.save / "f.bin";
    write_file(out, "garbage that must go");
    // Even a differing query makes it another link. The bytes on disk are then worthless, and the
    // file is fetched whole, without a Range.
    direct::save_mark(out.string() + ".aria2", direct::Mark{.url = link + "?other"});
    auto ctx = make_ctx(f.job, f.data.path());
    (void)direct::run(ctx, link, out, {}, FAST_DIRECT);
    EXPECT_EQ(read_all(out), f.body);
    auto sent = requests_to(*f.server, "/f.bin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]["headers"].contains("Range"));
}

TEST(DirectE2E, AttemptCounterResetsAfterProgressAndEndsPastFive) {
    struct Case {
        std::string plan;
        std::size_t requests;
        bool ok;
    };
    // A run ends when its count of failed attempts passes five, and an attempt that brought bytes
    // starts the count again at one. In row two the productive attempt is one and five barren ones
    // make six. In row three the counts run 1 to 5, restart at the second 1000, reach 5 again, and
    // the eleventh request delivers the rest.
    const Case cases[] = {
        {"0,0,0,0,0,0", 6, false},                    // never productive: six attempts
        {"1000,0,0,0,0,0", 6, false},                 // productive, then five barren ones
        {"1000,0,0,0,0,1000,0,0,0,0", 11, true},      // each productive attempt resets the count
        {"s100000", 2, true},                         // a silent server hits the stall limit
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        DirectRig f;
        auto key = "k" + std::to_string(n++);
        auto link = f.server->url("/plan/" + key + "/" + c.plan + "/f.bin");
        auto out = f.save / "f.bin";
        auto ctx = make_ctx(f.job, f.data.path());
        if (c.ok) {
            (void)direct::run(ctx, link, out, {}, FAST_DIRECT);
            EXPECT_EQ(read_all(out), f.body);
        } else {
            EXPECT_ANY_THROW((void)direct::run(ctx, link, out, {}, FAST_DIRECT));
            EXPECT_TRUE(fs::exists(out.string() + ".aria2"));  // kept for a later call
        }
        // The exact number matters in both outcomes: one request too few means giving up early,
        // one too many means the count was reset without progress.
        EXPECT_EQ(requests_to(*f.server, "/plan/" + key + "/").size(), c.requests);
    }
}

TEST(DirectE2E, RefusesLiveJobsAndOtherSchemes) {
    DirectRig f;
    model::Job live;
    // The link itself is good, so the refusal can come only from this flag.
    live.live = true;
    auto ctx = make_ctx(std::make_shared<engine_test::MemoryJob>(live), f.data.path());
    try {
        (void)direct::run(ctx, f.server->url("/f.bin"), f.save / "x", {}, FAST_DIRECT);
        ADD_FAILURE();
    } catch (const errors::Error& e) {
        // The text shown to the user says that live radio cannot be recorded on the phone yet.
        EXPECT_STREQ(e.what(), "手机上还不能录电台直播");
    }
    auto plain = make_ctx(f.job, f.data.path());
    EXPECT_THROW((void)direct::run(plain, "file:///etc/passwd", f.save / "x", {}, FAST_DIRECT), errors::FailureError);
    EXPECT_FALSE(fs::exists(f.save / "x"));
    // Redirected away from http(s): unsupported at once, and nothing of the run is left.
    for (const char* target : {"file%3A%2F%2F%2Fetc%2Fpasswd", "ftp%3A%2F%2F127.0.0.1%2Fx"}) {
        const auto link = f.server->url(std::string("/login/redirect?to=") + target);
        // Both targets use the same server log, so the count is compared with its value before the
        // run. A rise of exactly one shows that the redirect was not retried.
        const auto before = engine_test::paths_requested(*f.server, "/login/redirect").size();
        try {
            (void)direct::run(plain, link, f.save / "r", {}, FAST_DIRECT);
            ADD_FAILURE() << target;
        } catch (const errors::FailureError& e) {
            EXPECT_EQ(e.failure.code, errors::ErrorCode::Unsupported) << target;
        }
        EXPECT_EQ(engine_test::paths_requested(*f.server, "/login/redirect").size(), before + 1) << "retried";
        EXPECT_FALSE(fs::exists(f.save / "r")) << target;
        EXPECT_FALSE(fs::exists(f.save / "r.aria2")) << target;
    }
}

TEST(Direct, MarkTextAndContentRange) {
    // Absent values are written as null rather than left out, and the keys keep a fixed order.
    EXPECT_EQ(direct::to_text(direct::Mark{.url = "http://a/b"}),
              R"({"url":"http://a/b","size":null,"etag":null,"modified":null})");
    direct::Mark m{.size = 5, .url = "u", .etag = "\"e\"", .modified = "Mon"};
    EXPECT_EQ(direct::read_mark(direct::to_text(m)), m);
    // A mark without a link is unusable, since it could not be matched to a download; it reads as
    // no mark, just like text that is not JSON.
    EXPECT_FALSE(direct::read_mark("{\"size\":1}"));
    EXPECT_FALSE(direct::read_mark("nope"));
    // The total is the number after the slash. A bare number is accepted too, with spaces and a
    // plus sign around it, while a star means the total is unknown and gives no value.
    EXPECT_EQ(direct::total_of("bytes 0-99/1000"), 1000u);
    EXPECT_EQ(direct::total_of(" +42 "), 42u);
    EXPECT_FALSE(direct::total_of("bytes 0-99/*"));
    // Only a real range has a start; the form sent with a 416, a star before the slash, has none.
    EXPECT_EQ(direct::start_of("bytes 100-199/1000"), 100u);
    EXPECT_FALSE(direct::start_of("bytes */1000"));
}
