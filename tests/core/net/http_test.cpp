#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/net/http.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;
using testing_support::TestServer;

TEST(HttpClientE2E, GetsRangesAndHeaders) {
    TempDir dir;
    std::ofstream(dir / "a.txt") << "0123456789";
    TestServer server(dir.path());
    http::Client client;
    auto r = client.send({.url = server.url("/a.txt"),
                          .headers = {{"Range", "bytes=3-5"}, {"Cookie", "sid=secret", true}}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "345");
    EXPECT_EQ(r.header("content-range"), "bytes 3-5/10");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("sid=secret"), std::string::npos);

    auto status = client.send({.url = server.url("/status/404")});
    EXPECT_EQ(status.status, 404);
    try {
        (void)client.send({.url = server.url("/status/503"), .error_for_status = true});
        FAIL();
    } catch (const http::Error& e) {
        EXPECT_EQ(e.kind, http::Error::Kind::Status);
        EXPECT_EQ(e.status, 503);
    }
}

TEST(HttpClientE2E, StreamsStopsAndTimesOut) {
    TempDir dir;
    std::string big(1 << 20, 'x');
    std::ofstream(dir / "big.bin") << big;
    TestServer server(dir.path());
    http::Client client;
    std::size_t got = 0;
    auto r = client.stream({.url = server.url("/big.bin")}, [&](std::string_view chunk) {
        got += chunk.size();
        return got < 100000;
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(got, big.size());

    try {
        (void)client.send({.url = server.url("/slow/3000/big.bin"), .timeout = std::chrono::milliseconds(300)});
        FAIL();
    } catch (const http::Error& e) {
        EXPECT_TRUE(e.is_timeout());
    }

    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    try {
        (void)client.send({.url = server.url("/slow/5000/big.bin")}, stop.get_token());
        FAIL();
    } catch (const http::Error& e) {
        EXPECT_EQ(e.kind, http::Error::Kind::Cancelled);
    }
}

TEST(HttpClientE2E, RefusedPortIsAConnectionFailure) {
    http::Client client;
    try {
        (void)client.send({.url = "http://127.0.0.1:9/"});
        FAIL();
    } catch (const http::Error& e) {
        EXPECT_TRUE(e.is_connect());
    }
}

// A request held to public addresses fails on the first one that is not, before sending there
// (each redirect hop is looked at the same way).
TEST(HttpClientE2E, PublicOnlyRequestsNeverReachALocalAddress) {
    TempDir dir;
    std::ofstream(dir / "a.txt") << "0123456789";
    TestServer server(dir.path());
    http::Client client;
    for (const auto& url : {server.url("/a.txt"), server.url("/redirect?to=/a.txt")}) {
        try {
            (void)client.send({.url = url, .public_only = true});
            ADD_FAILURE() << url;
        } catch (const http::Error& e) {
            EXPECT_EQ(e.kind, http::Error::Kind::Connect) << url;
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(client.send({.url = server.url("/a.txt")}).body, "0123456789");
}
