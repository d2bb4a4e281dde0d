/*
 * Drives http::Client end to end against a loopback TestServer that serves a TempDir. The tests
 * that need content write the files first, then start the server on that folder and send requests
 * to URLs built by server.url(). Expected failures come as a thrown http::Error, so a call that
 * returns instead runs into FAIL or ADD_FAILURE, and the caught error's kind or predicate is
 * checked. What reached the server is read back through server.requests(), which tells a request
 * refused by the client from one that was sent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/net/address.hpp"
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
    // Both ends of the range count, so bytes=3-5 of the ten-byte file is the three bytes 345.
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "345");
    EXPECT_EQ(r.header("content-range"), "bytes 3-5/10");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("sid=secret"), std::string::npos);

    // Without error_for_status a 404 comes back as an ordinary response; with it, the 503 below is
    // thrown.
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
    // A false from the callback ends the transfer early, yet the call still returns the 200
    // response instead of throwing.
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
    // Declared after stop, so its destructor joins the thread while the stop source still exists.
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

// A client held to public addresses fails on the first one that is not, before sending there.
// Each redirect hop is looked at the same way: with "localhost" standing in for an address the
// client refuses, a redirect from an allowed one into it ends at the redirect, with or without
// cookies to choose.
TEST(HttpClientE2E, RefusedHostsAreNeverSentToRedirectsIncluded) {
    TempDir dir;
    std::ofstream(dir / "a.txt") << "0123456789";
    TestServer server(dir.path());
    http::Client public_only(http::Options{.refuse_host = [](std::string_view h) { return net::local_host(h); }});
    auto local = server.url("/a.txt");
    // Keeps everything after the last colon, port and path, so the URL names the same server under
    // the host that no_localhost refuses.
    auto as_localhost = "http://localhost:" + local.substr(local.rfind(':') + 1);
    http::Client no_localhost(http::Options{.refuse_host = [](std::string_view h) { return h == "localhost"; }});
    struct Case {
        const http::Client* client;
        std::string url;
        bool cookies;
        std::size_t requests;  // reaching the server
    };
    const Case cases[] = {
        {&public_only, local, false, 0},
        {&public_only, server.url("/login/redirect?to=/a.txt"), false, 0},
        {&no_localhost, server.url("/login/redirect?to=" + as_localhost), false, 1},
        {&no_localhost, server.url("/login/redirect?to=" + as_localhost), true, 1},
    };
    for (const auto& c : cases) {
        // The log grows over all cases, so each case counts from its own starting size.
        const auto before = server.requests().size();
        http::Request request{.url = c.url};
        if (c.cookies) request.cookies = [](const std::string&) { return std::optional<std::string>("a=b"); };
        try {
            (void)c.client->send(request);
            ADD_FAILURE() << c.url;
        } catch (const http::Error& e) {
            EXPECT_EQ(e.kind, http::Error::Kind::Connect) << c.url;
        }
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.url;
    }
    // Has to run before the two sends below: those do fetch /a.txt and would add entries without
    // the redirect path.
    for (const auto& r : server.requests()) EXPECT_NE(r.find("/login/redirect"), std::string::npos) << r;
    EXPECT_EQ(no_localhost.send({.url = server.url("/login/redirect?to=/a.txt")}).body, "0123456789");
    EXPECT_EQ(http::Client().send({.url = as_localhost}).body, "0123456789");
}
