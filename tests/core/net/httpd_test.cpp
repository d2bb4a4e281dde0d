/*
 * Exercises the httpd server from its parsing helpers up to real sockets. The first tests call
 * parse_range, the text helpers and Router::handle directly; the others fill a Router, move it
 * into Server::start with a listener bound to port 0, and talk to server->port() over loopback
 * through curl, a Python script or a raw socket. The helpers connect_to, receive_more and
 * closed_within let a test decide when bytes are sent and see when the server hangs up. Handlers
 * often capture a test's locals by reference, so these are declared before the server and outlive
 * it. Limits are set short in Options and checked with wide margins, as the timing depends on the
 * machine.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/text.hpp"
#include "core/net/httpd.hpp"
#include "core/platform/beneath.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using testing_support::curl;
using testing_support::run;

namespace {

// One row of the range table: the header as it arrives, or nullopt for a request without one, the
// size of the content, and the outcome as NoRange, ByteRange or Unsatisfiable. Both ends of a
// ByteRange are included.
struct RangeCase {
    std::optional<std::string> header;
    std::uint64_t total;
    httpd::RangeAsk expected;
};

TEST(HttpdRange, ReadsOneRangeHeader) {
    using httpd::ByteRange, httpd::NoRange, httpd::Unsatisfiable;
    // A suffix counts from the end: -100 of 1000 starts at 1000 - 100 = 900, and -5000, longer
    // than the content, gives all of it. An end past the last byte is cut to 999, while a start
    // there, 1000 of 1000, cannot be met. Of a list only the first range is taken. Malformed text,
    // another unit, a capitalised unit and a start too large for 64 bits all come out as
    // Unsatisfiable, not as NoRange.
    const RangeCase cases[] = {
        {std::nullopt, 1000, NoRange{}},
        {"bytes=0-99", 1000, ByteRange{0, 99}},
        {"bytes=-100", 1000, ByteRange{900, 999}},
        {"bytes=900-", 1000, ByteRange{900, 999}},
        {"bytes=0-5000", 1000, ByteRange{0, 999}},
        {"  bytes= 1 - 2 ", 1000, ByteRange{1, 2}},
        {"bytes=+5-+6", 1000, ByteRange{5, 6}},
        {"bytes=-5000", 1000, ByteRange{0, 999}},
        {"bytes=0-1, 5-6", 1000, ByteRange{0, 1}},
        {"bytes=1000-", 1000, Unsatisfiable{}},
        {"bytes=5-2", 1000, Unsatisfiable{}},
        {"items=0-5", 1000, Unsatisfiable{}},
        {"bytes=abc-7", 1000, Unsatisfiable{}},
        {"Bytes=0-1", 1000, Unsatisfiable{}},
        {"bytes=-0", 1000, Unsatisfiable{}},
        {"bytes=-", 1000, Unsatisfiable{}},
        {"bytes=5", 1000, Unsatisfiable{}},
        {"bytes=0-0", 0, Unsatisfiable{}},
        {"bytes=99999999999999999999-", 1000, Unsatisfiable{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpd::parse_range(c.header, c.total), c.expected) << c.header.value_or("(none)");
}

TEST(HttpdText, DecodesAndComparesSecrets) {
    EXPECT_EQ(httpd::percent_decode("a+b%20c%2B%26"), "a+b c+&");
    EXPECT_EQ(httpd::percent_decode("100%"), "100%");
    // %zz has no hex digits and %4 has only one before the text ends, so both stay as they are.
    EXPECT_EQ(httpd::percent_decode("%zz%4"), "%zz%4");
    // E4 B8 AD is the UTF-8 form of the character expected. FF cannot occur in UTF-8 and is
    // replaced by EF BF BD, which encodes U+FFFD.
    EXPECT_EQ(httpd::percent_decode("%FF%E4%B8%AD"), "\xEF\xBF\xBD中");
    EXPECT_TRUE(httpd::same_secret("abc", "abc"));
    EXPECT_FALSE(httpd::same_secret("abc", "abd"));
    EXPECT_FALSE(httpd::same_secret("abc", "abcd"));
    // Tab passes along with the printable range, which ends at the tilde, 0x7e; the next code,
    // 0x7f, is already refused.
    EXPECT_TRUE(httpd::visible_ascii("a\tb ~"));
    EXPECT_FALSE(httpd::visible_ascii("a\x7f"));
}

// The router alone, without sockets: HEAD falls back to GET and keeps the body's length.
TEST(HttpdRouter, RoutesWithoutSockets) {
    httpd::Router router;
    router.get("/a/:x/*rest", [](httpd::Request& r) {
        return httpd::Response::text(200, std::string(r.param("x")) + "|" + std::string(r.param("rest")));
    });
    httpd::Request req;
    req.method = "HEAD";
    // The path is split into segments before it is decoded: the %2F does not separate, so x
    // becomes b/c and rest takes the remaining d/e.
    req.path = "/a/b%2Fc/d/e";
    auto res = router.handle(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.bytes(), "b/c|d/e");
    req.method = "GET";
    // The path ends where x would begin, so the pattern does not match.
    req.path = "/a/";
    EXPECT_EQ(router.handle(req).status, 404);

    // A known path asked with another method: 405 naming the methods, or the hook's answer.
    req.method = "DELETE";
    req.path = "/a/b/c";
    res = router.handle(req);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("allow"), "GET");
    // Installed only after the plain 405 was seen, so one router shows both outcomes. The hook
    // gets the request and can answer by its method.
    router.other_method([](httpd::Request& r) { return httpd::Response::text(403, r.method); });
    res = router.handle(req);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.bytes(), "DELETE");
}

// The route an inline request goes to is the one `handle` would pick: an earlier pattern that
// takes the path keeps it on a worker, HEAD goes where GET does, other methods and unknown paths
// stay on workers.
TEST(HttpdRouter, TellsWhichRequestsRunInline) {
    httpd::Router router;
    router.get("/items/:id", [](httpd::Request& r) { return httpd::Response::text(200, "worker " + std::string(r.param("id"))); });
    // Added after /items/:id, which matches this path too, so this handler is not reached. If it
    // were, its text would show up in the body.
    router.get_inline("/items/quick", [](httpd::Request&) { return httpd::Response::text(200, "never"); });
    router.post("/info/:what", [](httpd::Request&) { return httpd::Response::text(200, "posted"); });
    router.get_inline("/info/:what", [](httpd::Request& r) { return httpd::Response::text(200, "inline " + std::string(r.param("what"))); });
    const struct {
        const char* method;
        const char* path;
        bool inline_;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/info/a%20b", true, 200, "inline a b"},
        {"HEAD", "/info/x", true, 200, "inline x"},
        {"POST", "/info/x", false, 200, "posted"},
        {"GET", "/items/quick", false, 200, "worker quick"},
        {"DELETE", "/info/x", false, 405, ""},
        {"GET", "/nope", false, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httpd::Request req;
        req.method = c.method;
        req.path = c.path;
        EXPECT_EQ(router.runs_inline(req), c.inline_);
        auto res = router.handle(req);
        EXPECT_EQ(res.status, c.status);
        // The router leaves the body in place for HEAD, so that row expects the full text;
        // FramesEachAnswerOnTheWire checks that the body is not sent.
        EXPECT_EQ(res.body.bytes(), c.body);
    }
    httpd::Router plain;
    plain.get("/info", [](httpd::Request&) { return httpd::Response::text(200, "worker"); });
    httpd::Request req;
    req.method = "GET";
    req.path = "/info";
    // The path is known to this router, but its route was added with get, and that alone keeps it
    // on a worker.
    EXPECT_FALSE(plain.runs_inline(req));
}

// n bytes of a pattern that a shifted or lost piece would not match.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 7 and 251 share no factor, so the sequence repeats only after 251 bytes, a length that does
    // not line up with power-of-two buffers. Losing 4096 bytes, for example, shifts the pattern by
    // 4096 - 16 * 251 = 80 places. The seed moves the start: seed 1 begins 1, 8, 15.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

// A server on 127.0.0.1 with the routes the table below exercises, in both of its shapes:
// handlers on the worker pool with one io loop, and handlers on the connections' own threads
// spread over several loops.
class HttpdE2E : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::ofstream(dir / "ten.bin", std::ios::binary) << "0123456789";
        // A folder and a FIFO stand beside the regular file, and the route table expects 404 for
        // both. The FIFO matters most: a plain blocking open of one for reading waits until
        // somebody writes to it.
        std::filesystem::create_directory(dir / "sub");
        ::mkfifo((dir / "fifo").c_str(), 0600);
        httpd::Router router;
        // Wraps the routes: next runs the rest of the chain, and the answer is marked on the way
        // back. FramesEachAnswerOnTheWire looks for this field on each of its answers, those
        // without a body included.
        router.use([](httpd::Request& req, const httpd::Next& next) {
            auto res = next(req);
            res.set("x-served-by", "klipso");
            return res;
        });
        router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
        router.get("/shared", [shared = std::make_shared<const std::string>("one copy")](httpd::Request&) {
            return httpd::Response(200, "text/plain", httpd::Body(shared));
        });
        // Larger than a loopback socket takes at once: the answer cannot leave in one call.
        router.get("/big", [big = std::make_shared<const std::string>(pattern(8 << 20, 4))](httpd::Request&) {
            return httpd::Response(200, "application/octet-stream", httpd::Body(big));
        });
        router.get("/nothing", [](httpd::Request&) { return httpd::Response(204); });
        router.get("/unchanged", [](httpd::Request&) { return httpd::Response(304); });
        router.get("/odd", [](httpd::Request&) { return httpd::Response::text(299, "odd"); });
        // A handler that frames its answer itself, badly: the server's framing wins.
        router.get("/framed", [](httpd::Request&) {
            auto res = httpd::Response::text(200, "four");
            res.add("content-length", "99");
            res.add("connection", "keep-alive");
            return res;
        });
        router.get("/items/:id", [](httpd::Request& r) { return httpd::Response::text(200, std::string(r.param("id"))); });
        router.get("/files/*rest", [](httpd::Request& r) { return httpd::Response::text(200, std::string(r.param("rest"))); });
        router.get("/query", [](httpd::Request& r) { return httpd::Response::text(200, r.query_value("a").value_or("-")); });
        router.post("/items", [](httpd::Request& r) {
            // No error is caught here, so the server has to turn each one into an answer. The
            // table expects 400 for text that does not parse, 422 for a wrong type or a repeated
            // key, and 415 for another content type. An absent count becomes 0, while an absent
            // name goes through body.fail.
            auto [name, count] = r.json([](const json::Reader& body) {
                body.object("struct Item");
                auto name = body.get("name");
                if (!name) body.fail("missing field `name`");
                auto count = body.opt("count");
                return std::pair{name->str(), count ? count->u32() : 0u};
            });
            return httpd::Response::json(201, json::Value{{"name", name}, {"count", count}});
        });
        router.post("/echo", [](httpd::Request& r) { return httpd::Response::json(200, r.json()); });
        router.get("/named/*rest", [this](httpd::Request& r) {
            return httpd::serve_file(r, dir.path(), r.param("rest"), "application/octet-stream");
        });
        router.get("/file", [this](httpd::Request& r) {
            return httpd::serve_file(r, platform::open_beneath(dir.path(), "ten.bin"), "application/octet-stream");
        });
        // A guard for a single route: it answers 401 without calling next, so the wrapped handler
        // does not run unless the whole header value matches.
        auto bearer = [](httpd::Request& req, const httpd::Next& next) {
            auto auth = req.header("authorization");
            if (!auth || !httpd::same_secret(*auth, "Bearer s3cret")) return httpd::Response::text(401, "no");
            return next(req);
        };
        router.get("/private", httpd::with(bearer, [](httpd::Request&) { return httpd::Response::text(200, "yes"); }));
        router.get("/boom", [](httpd::Request&) -> httpd::Response { throw std::runtime_error("boom"); });
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // the number picked is asked from the server below.
        auto listener = httpd::Listener::bind("127.0.0.1", 0);
        httpd::Options options;
        if (GetParam()) {
            options.inline_handlers = true;
            options.io_threads = 3;
        }
        server = httpd::Server::start(std::move(listener), std::move(router), options);
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }

    // Members are destroyed in reverse order, so server goes before dir. The handlers reach dir
    // through this, and need the folder as long as the server can call them.
    testing_support::TempDir dir;
    std::unique_ptr<httpd::Server> server;
    std::string base;
};

TEST_P(HttpdE2E, AnswersTheRouteTable) {
    const std::string big = (dir / "big.json").string();
    {
        // The inner scope closes the stream, so the whole file is on disk before curl reads it.
        std::ofstream out(big);
        out << "{\"name\":\"" << std::string(3 * 1024 * 1024, 'x') << "\"}";
    }
    // Returns the path with a leading @, curl's way of saying that the data is in a file. A single
    // argument of 200 KB would be more than Linux passes to a program.
    auto write = [&](const char* name, const std::string& part, std::size_t n) {
        std::ofstream out(dir / name, std::ios::binary);
        for (std::size_t i = 0; i < n; ++i) out << part;
        return "@" + (dir / name).string();
    };
    // The brackets are never closed, so the depth limit has to stop the reader early; otherwise
    // the complaint would be about the missing ends. Both files have the same size: 40 * 1024
    // repeats of five bytes are 204800, as are 200 * 1024 repeats of one.
    const std::string deep_arrays = write("deep1.json", "[", 200 * 1024);
    const std::string deep_objects = write("deep2.json", "{\"a\":", 40 * 1024);
    struct Case {
        std::string what, path;
        std::vector<std::string> args;
        int status;
        std::string body;       // expected body, or a part of it when `contains`
        bool contains = false;
        std::string header = {};  // "name: value" expected in the answer
    };
    auto json_body = [](std::string body) {
        return std::vector<std::string>{"-H", "content-type: application/json", "--data-binary", std::move(body)};
    };
    const Case cases[] = {
        {"plain route", "/hello", {}, 200, "hi", false, "x-served-by: klipso"},
        {"path parameter", "/items/42", {}, 200, "42"},
        {"decoded parameter", "/items/a%20b", {}, 200, "a b"},
        {"rest of the path", "/files/a/b.txt", {}, 200, "a/b.txt"},
        {"query, last pair wins", "/query?a=1&a=x+y", {}, 200, "x y"},
        {"unknown path", "/nope", {}, 404, ""},
        {"wrong method", "/hello", {"-X", "DELETE"}, 405, "", false, "allow: GET"},
        {"HEAD keeps the length", "/hello", {"-I"}, 200, "", false, "content-length: 2"},
        {"bytes shared between answers", "/shared", {}, 200, "one copy", false, "content-length: 8"},
        {"JSON body", "/items", json_body(R"({"name":"a","count":3})"), 201,
         "{\"name\":\"a\",\"count\":3}"},
        {"text that is not JSON", "/items", json_body(R"({"name":)"), 400, "line 1", true},
        {"a field of the wrong type", "/items", json_body(R"({"name":"a","count":"x"})"), 422,
         "count", true},
        {"a repeated key", "/items", json_body(R"({"name":"a","name":"b"})"), 422, "name", true},
        {"200 KB of nested arrays", "/items", json_body(deep_arrays), 400, "depth limit", true},
        {"200 KB of nested objects, whole value", "/echo", json_body(deep_objects), 400, "depth limit", true},
        {"whole value echoed", "/echo", json_body(R"([[{"a":[1]}]])"), 200, R"([[{"a":[1]}]])"},
        {"not JSON at all", "/items", {"-H", "content-type: text/plain", "--data-binary", "{}"}, 415, "application/json", true},
        {"body over the limit", "/items", json_body("@" + big), 413, ""},
        {"one range", "/file", {"-H", "Range: bytes=2-4"}, 206, "234", false, "content-range: bytes 2-4/10"},
        {"suffix range", "/file", {"-H", "Range: bytes=-3"}, 206, "789"},
        {"whole file", "/file", {}, 200, "0123456789", false, "accept-ranges: bytes"},
        {"range past the end", "/file", {"-H", "Range: bytes=20-"}, 416, "", false, "content-range: bytes */10"},
        {"named file", "/named/ten.bin", {"-H", "Range: bytes=8-"}, 206, "89"},
        {"named file leaving the folder", "/named/%2E%2E/x", {}, 404, "Not Found"},
        {"absolute name", "/named/%2Fetc%2Fpasswd", {}, 404, "Not Found"},
        {"missing name", "/named/nope", {}, 404, "Not Found"},
        {"named folder", "/named/sub", {}, 404, "Not Found"},
        {"named FIFO", "/named/fifo", {}, 404, "Not Found"},
        {"no token", "/private", {}, 401, "no"},
        {"token", "/private", {"-H", "Authorization: Bearer s3cret"}, 200, "yes"},
        {"handler throws", "/boom", {}, 500, "Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = curl(dir.path(), base + c.path, c.args);
        EXPECT_EQ(got.status, c.status);
        // Rows marked contains give only a telling part of an error message, so its wording can
        // change around that part. A 413 row has its body left unchecked.
        if (c.contains) {
            EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
        } else if (c.status != 413 && c.args != std::vector<std::string>{"-I"}) {  // curl -I prints the head as the body
            EXPECT_EQ(got.body, c.body);
        }
        if (!c.header.empty()) {
            // Splits at the first colon and space only, so a value may hold colons of its own.
            auto colon = c.header.find(": ");
            EXPECT_EQ(got.header(c.header.substr(0, colon)), c.header.substr(colon + 2));
        }
    }
}

// Runs each TEST_P of the fixture once per shape, under names such as
// Shapes/HttpdE2E.AnswersTheRouteTable/inline_handlers.
INSTANTIATE_TEST_SUITE_P(Shapes, HttpdE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "inline_handlers" : "worker_pool"; });

// Opens a TCP connection to 127.0.0.1:port.
platform::Fd connect_to(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of the programs that tests start, such as curl. A copy
    // held by a child would keep the connection open after the test had closed its own, and the
    // server would not see the peer leave.
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty Fd stands for failure, which callers test with ASSERT_TRUE.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return platform::Fd();
    return fd;
}

// Appends what arrives next on the connection to `have`; false when nothing came within
// `within` or the peer closed it.
bool receive_more(const platform::Fd& fd, std::string& have, int within_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    // poll gives 0 when the time ran out and -1 on an error, and both count as nothing received.
    // One call appends at most 65536 bytes, so callers loop until they hold what they need.
    if (::poll(&p, 1, within_ms) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    have.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Whether the peer closed the connection within `within` (reads and drops anything else).
bool closed_within(const platform::Fd& fd, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        // Waits in slices of 50 ms, so the deadline is looked at again that often and may be
        // overrun by about one slice. recv gives 0 after an orderly close and -1 after a reset;
        // both count as closed.
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            if (::recv(fd.get(), buf, sizeof buf, 0) <= 0) return true;
        }
    }
    return false;
}

// What goes on the wire before the body: the status line with its reason, the handler's fields,
// Content-Length except where a status has no body, and "Connection: close" (the connection
// then ending) when the request asked for it or HTTP/1.0 did not ask to keep it.
TEST_P(HttpdE2E, FramesEachAnswerOnTheWire) {
    struct Case {
        std::string what, request;
        std::string start;            // the status line
        std::string length;           // the Content-Length field's value; empty: none
        std::string body;
        bool closes = false;
    };
    // The 204 and 304 rows expect no length at all, while the HEAD row expects the length of a
    // body that is not sent. The framed route sets a length of 99 for four bytes and asks for
    // keep-alive; the row expects only the true length, 4.
    const Case cases[] = {
        {"text", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "2", "hi"},
        {"no content", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 204 No Content", "", ""},
        {"not modified", "GET /unchanged HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 304 Not Modified", "", ""},
        {"a status without a name", "GET /odd HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 299 <unknown-status>", "3", "odd"},
        {"HEAD", "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "2", ""},
        {"the handler's own framing", "GET /framed HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "4", "four"},
        {"a file", "GET /file HTTP/1.1\r\nHost: t\r\nRange: bytes=1-3\r\n\r\n", "HTTP/1.1 206 Partial Content", "3", "123"},
        {"asked to close", "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "2", "hi", true},
        {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "2", "hi", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fd = connect_to(server->port());
        ASSERT_TRUE(fd);
        // MSG_NOSIGNAL makes a send on a connection the server has closed return an error; without
        // it SIGPIPE could end the whole test program.
        ASSERT_EQ(::send(fd.get(), c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
        std::string have;
        std::size_t end = std::string::npos;
        // Reads until the blank line and as many body bytes as the row expects. Waiting for the
        // end of the stream would not do, since most rows leave the connection open.
        while ((end = have.find("\r\n\r\n")) == std::string::npos || have.size() < end + 4 + c.body.size()) {
            pollfd p{fd.get(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0) << have;
            char buf[4096];
            auto n = ::recv(fd.get(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << have;
            have.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        // end is where the blank line's four bytes begin, and the first two of them finish the
        // last field. Each search therefore finds a line end, and after the last field at becomes
        // end + 2, which ends the loop.
        for (std::size_t at = 0; at < end;) {
            auto eol = have.find("\r\n", at);
            lines.push_back(have.substr(at, eol - at));
            at = eol + 2;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.start);
        std::vector<std::string> lengths, connections;
        for (const auto& line : lines) {
            auto colon = line.find(": ");
            if (colon == std::string::npos) continue;
            auto name = text::ascii_lower(line.substr(0, colon));
            if (name == "content-length") lengths.push_back(line.substr(colon + 2));
            if (name == "connection") connections.push_back(line.substr(colon + 2));
        }
        // Compares the whole list of values, so a second Content-Length beside the right one fails
        // as well as a wrong one.
        EXPECT_EQ(lengths, c.length.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.length});
        EXPECT_NE(std::find(lines.begin(), lines.end(), "x-served-by: klipso"), lines.end());
        // Takes all that has arrived after the head, so body bytes wrongly sent for HEAD or 204
        // show up if they came with it.
        EXPECT_EQ(have.substr(end + 4), c.body);
        if (c.closes) {
            EXPECT_EQ(connections, std::vector<std::string>{"close"});
            EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(2000)));
        } else {
            EXPECT_TRUE(std::ranges::none_of(connections, [](const auto& v) { return text::ascii_lower(v) == "close"; }));
            // HTTP/1.1 keeps a connection by default, so the answer need not say so; staying open
            // for 50 ms is the sign looked for.
            EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(50)));
        }
    }
}

// File answers on both sides of the size where the body leaves by sendfile rather than with
// its header, and answers from memory small and larger than the socket takes at once, one
// after the other on one connection: every body whole and in its place.
TEST_P(HttpdE2E, SendsAnswersOfAnySizeOnOneConnection) {
    // edge.bin is exactly 16384 bytes and over.bin one more. Each file has its own seed, so a body
    // taken from the wrong one does not match either.
    const std::pair<const char*, std::string> files[] = {{"edge.bin", pattern(16 * 1024, 1)},
                                                         {"over.bin", pattern(16 * 1024 + 1, 2)},
                                                         {"large.bin", pattern(300'000, 3)}};
    for (const auto& [name, data] : files) std::ofstream(dir / name, std::ios::binary) << data;
    struct Ask {
        std::string path;
        std::string range;
        std::string body;
    };
    const auto& large = files[2].second;
    // Large and small answers alternate, so a byte left over from one body would be read as the
    // start of the next head. Both ends of a range count: 1000-70999 is 70999 - 1000 + 1 = 70000
    // bytes. The suffix -20000 of 300000 starts at 280000.
    const Ask asks[] = {{"/named/large.bin", "", large},
                        {"/big", "", pattern(8 << 20, 4)},
                        {"/hello", "", "hi"},
                        {"/named/edge.bin", "", files[0].second},
                        {"/big", "", pattern(8 << 20, 4)},
                        {"/named/over.bin", "", files[1].second},
                        {"/named/large.bin", "bytes=1000-70999", large.substr(1000, 70000)},
                        {"/named/over.bin", "bytes=0-15", files[1].second.substr(0, 16)},
                        {"/named/large.bin", "bytes=-20000", large.substr(large.size() - 20000)}};
    auto fd = connect_to(server->port());
    ASSERT_TRUE(fd);
    std::string have;
    auto fill = [&] { return receive_more(fd, have, 10000); };
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.path + " " + ask.range);
        std::string request = "GET " + ask.path + " HTTP/1.1\r\nHost: t\r\n";
        if (!ask.range.empty()) request += "Range: " + ask.range + "\r\n";
        request += "\r\n";
        ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::size_t end;
        while ((end = have.find("\r\n\r\n")) == std::string::npos) ASSERT_TRUE(fill());
        const std::string head = have.substr(0, end + 4);
        // Only the head is removed. A read may bring the beginning of the body with it, and those
        // bytes must stay in have to be counted below.
        have.erase(0, end + 4);
        EXPECT_TRUE(head.starts_with(ask.range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206")) << head;
        auto at = head.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << head;
        // 16 is the length of the field name with its colon and space; stoull then stops at the
        // line end. The name is searched in this exact spelling, so a change of case in the
        // server's output fails the ASSERT above.
        const auto length = std::stoull(head.substr(at + 16));
        while (have.size() < length) ASSERT_TRUE(fill());
        // The first half checks the bytes announced and the second that the announced number is
        // itself right. As the result is a plain bool, a mismatch does not print megabytes of
        // pattern.
        EXPECT_TRUE(have.compare(0, length, ask.body) == 0 && length == ask.body.size());
        have.erase(0, length);
    }
}

// Between requests a connection is read without being polled again: each way a request can
// reach the socket (late, in pieces, two at once, more than one read holds) must still wake it
// well before the idle limit.
TEST_P(HttpdE2E, ReadsEveryRequestHoweverItsBytesArrive) {
    auto fd = connect_to(server->port());
    ASSERT_TRUE(fd);
    auto send_all = [&](std::string_view bytes) {
        return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    std::string have;
    // Reads until `count` answers of "hi" are in; false when the server goes quiet for 5 s.
    auto answers = [&](std::size_t count) {
        // A blank line followed by the body marks one answer, which works because each request in
        // this test asks for /hello.
        const std::string one = "\r\n\r\nhi";
        auto seen = [&] {
            std::size_t n = 0;
            for (auto at = have.find(one); at != std::string::npos; at = have.find(one, at + 1)) ++n;
            return n;
        };
        while (seen() < count)
            if (!receive_more(fd, have, 5000)) return false;
        // Drops all that was read, so each step must wait for all its answers before the next
        // request goes out; a late one would be counted for the wrong step.
        have.clear();
        return true;
    };
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    ASSERT_TRUE(send_all(hello));
    ASSERT_TRUE(answers(1));
    // Gives the server time to finish its read after the answer and go back to waiting, so that
    // the next request has to wake it.
    pause();
    ASSERT_TRUE(send_all(hello));
    ASSERT_TRUE(answers(1)) << "a request sent after the connection went quiet";
    // These five bytes are "GET /", not even a whole request line; the rest follows 50 ms later in
    // a send of its own.
    ASSERT_TRUE(send_all(hello.substr(0, 5)));
    pause();
    ASSERT_TRUE(send_all(hello.substr(5)));
    ASSERT_TRUE(answers(1)) << "a request whose first bytes came alone";
    ASSERT_TRUE(send_all(hello + hello));
    ASSERT_TRUE(answers(2)) << "two requests in one packet";
    // Longer than the first read takes: its end is in the socket when that read returns.
    const std::string padded = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
    ASSERT_TRUE(send_all(padded));
    ASSERT_TRUE(answers(1)) << "a request longer than one read";
    pause();
    ASSERT_TRUE(send_all(hello));
    ASSERT_TRUE(answers(1)) << "a request after the long one";
    // The peer ends its side: the server closes the connection rather than wait for the limit.
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    // SHUT_WR ends only the sending side, so the client can still read. recv giving 0 is then the
    // server's orderly close, with no stray bytes before it.
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);
}

TEST(HttpdLimitsE2E, IdleConnectionsNeitherExhaustWorkersNorBlockOthers) {
    testing_support::TempDir dir;
    httpd::Router router;
    router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    httpd::Options options;
    // Two workers face 200 open connections: if a connection that only waits held a worker, the
    // curl below would find none free.
    options.workers = 2;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    std::vector<platform::Fd> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_to(server->port()));
        ASSERT_TRUE(idle.back());
    }
    // Half of them have begun a request and stopped.
    for (int i = 0; i < 100; ++i) ASSERT_GT(::send(idle[i].get(), "GET /hello HTTP/1.1\r\n", 21, MSG_NOSIGNAL), 0);
    // connect returns once the system has queued the connection, which can be before the server
    // accepts it, so the count is awaited for up to 100 * 10 ms = 1 s.
    for (int i = 0; i < 100 && server->connections() < 200; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->connections(), 200u);
    auto t0 = std::chrono::steady_clock::now();
    auto got = curl(dir.path(), "http://127.0.0.1:" + std::to_string(server->port()) + "/hello");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hi");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Linux lists each thread of the process as one entry in this folder. The count covers the whole
// process, so tests compare it with one taken earlier.
std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A server that waits holds no workers; they are made as requests come, never more than the
// bound (the rest wait their turn), and end once left idle.
TEST(HttpdLimitsE2E, WorkersAreMadeAsWorkComesWithinTheirBoundAndEndWhenIdle) {
    // m guards entered and release, and changed is notified when either changes, so the handlers
    // and the test wait on the same condition variable, each with its own predicate.
    std::mutex m;
    std::condition_variable changed;
    int entered = 0;
    bool release = false;
    httpd::Router router;
    router.get("/hold", [&](httpd::Request&) {
        std::unique_lock lock(m);
        ++entered;
        changed.notify_all();
        // wait gives up the lock while it sleeps, so more handlers can enter and be counted while
        // the earlier ones are held.
        changed.wait(lock, [&] { return release; });
        return httpd::Response::text(200, "held");
    });
    httpd::Options options;
    options.workers = 3;
    options.worker_idle = 200ms;
    const auto before = threads_now();
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    const auto idle = threads_now();
    // No request has come yet, so the start may add the io threads and at most one more, but none
    // of the three workers.
    EXPECT_LE(idle, before + options.io_threads + 1);

    std::vector<platform::Fd> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(connect_to(server->port()));
        static constexpr std::string_view ask = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_GT(::send(peers.back().get(), ask.data(), ask.size(), MSG_NOSIGNAL), 0);
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 3; }));
        // Passes by running out of time: for 200 ms a fourth handler gets the chance to enter
        // while two requests are still waiting.
        EXPECT_FALSE(changed.wait_for(lock, 200ms, [&] { return entered > 3; })) << "more workers than the bound";
        // The three handlers cannot return while release is false, so the number of workers is
        // fixed at this point.
        EXPECT_EQ(threads_now(), idle + 3);
        // Changed under the lock, so that a handler cannot read the old value and fall asleep
        // after the notification has gone out. All five requests then finish, the two waiting ones
        // on workers that have become free.
        release = true;
    }
    changed.notify_all();
    for (auto& peer : peers) {
        std::string got;
        // The work is done in the condition: each turn reads more, until the word is there or
        // nothing comes for 10 s.
        while (got.find("held") == std::string::npos && receive_more(peer, got, 10'000)) {
        }
        EXPECT_NE(got.find("held"), std::string::npos);
    }
    // Workers may end 200 ms after their last request; up to 500 * 10 ms = 5 s are allowed for it
    // before the exact count is checked.
    for (int i = 0; i < 500 && threads_now() > idle; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_now(), idle) << "idle workers end";
}

// With the only worker held, an inline route still answers, on the connection's thread; a
// route of the pool waits for the worker.
TEST(HttpdLimitsE2E, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
    testing_support::TempDir dir;
    std::atomic<bool> release{false};
    std::atomic<int> entered{0};
    httpd::Router router;
    router.get("/hold", [&](httpd::Request&) {
        entered.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return httpd::Response::text(200, "held");
    });
    router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    router.get_inline("/info", [](httpd::Request&) { return httpd::Response::text(200, "here"); });
    httpd::Options options;
    options.workers = 1;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    std::jthread holder([&] { (void)curl(dir.path(), base + "/hold"); });
    // Sets the flag when the test is left by any path. A failing ASSERT returns early, and the
    // destructor of holder then joins a curl whose handler is still held. let_go is declared after
    // holder and so destroyed before it, which frees the handler in time; the other order would
    // hang.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } let_go{release};
    for (int i = 0; i < 1000 && entered.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(entered.load(), 1);
    auto info = curl(dir.path(), base + "/info", {"--max-time", "5"});
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, "here");
    // curl gives up after half a second, and status 0 stands for no answer at all. The same route
    // answers below, once the worker is free.
    EXPECT_EQ(curl(dir.path(), base + "/hello", {"--max-time", "0.5"}).status, 0);  // still waiting
    release = true;
    holder.join();
    EXPECT_EQ(curl(dir.path(), base + "/hello").body, "hi");
}

// A handler that waits learns that its peer hung up, or that the server stops, and gives its
// worker back; a peer that only pipelines its next request does not stop it.
TEST(HttpdLimitsE2E, AHandlerThatWaitsIsStoppedWhenItsPeerLeaves) {
    std::atomic<int> stopped{0};
    std::atomic<int> entered{0};
    httpd::Router router;
    router.get("/hold", [&](httpd::Request& request) {
        entered.fetch_add(1);
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is false at each check, so only request.stop can end this wait. It takes
        // condition_variable_any, since the plain condition_variable has no wait with a stop
        // token. Nobody else notifies cv, so it and m can be local.
        cv.wait(lock, request.stop, [] { return false; });
        stopped.fetch_add(1);
        return httpd::Response::text(200, "late");
    });
    httpd::Options options;
    options.workers = 2;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    // Looks every 10 ms for up to 10 s and then asks once more, so the caller can assert on the
    // result.
    auto wait_for = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    static constexpr std::string_view ask = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        // Lives only in this block. Its end closes the connection while the handler is waiting,
        // and that must trigger request.stop.
        auto leaving = connect_to(server->port());
        ASSERT_GT(::send(leaving.get(), ask.data(), ask.size(), MSG_NOSIGNAL), 0);
        ASSERT_TRUE(wait_for([&] { return entered.load() == 1; }));
    }
    EXPECT_TRUE(wait_for([&] { return stopped.load() == 1; }));

    auto staying = connect_to(server->port());
    // Both requests go out together, so the second lies behind the first while the handler waits.
    // Bytes to read on the connection must not be taken for the peer leaving.
    std::string two = std::string(ask) + std::string(ask);
    ASSERT_GT(::send(staying.get(), two.data(), two.size(), MSG_NOSIGNAL), 0);
    ASSERT_TRUE(wait_for([&] { return entered.load() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stopped.load(), 1);  // still held: the peer is there
    server->stop();                // returns only once the held handler let go
    // One for the peer that left and one for the stop. Had the second pipelined request been run
    // as well, its handler would have raised the count to 3.
    EXPECT_EQ(stopped.load(), 2);
}

TEST(HttpdLimitsE2E, SlowClientsAreDroppedAfterTheTimeLimits) {
    httpd::Router router;
    router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    httpd::Options options;
    options.read_timeout = 300ms;
    options.idle_timeout = 600ms;
    options.max_connections = 3;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);

    // The 30 bytes hold the request line, 21, and the Host field, 9, but not the blank line, so
    // the request stays incomplete.
    auto half = connect_to(server->port());
    ASSERT_GT(::send(half.get(), "GET /hello HTTP/1.1\r\nHost: x\r\n", 30, MSG_NOSIGNAL), 0);
    auto silent = connect_to(server->port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(half, 3s)) << "half a request is dropped after the read limit";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(closed_within(silent, 3s)) << "a silent client is dropped after the idle limit";

    // Kept alive after an answer, then silent: the idle limit holds again from the answer on,
    // and not before it has run out.
    auto answered = connect_to(server->port());
    static constexpr std::string_view ask = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(answered.get(), ask.data(), ask.size(), MSG_NOSIGNAL), 0);
    char got[512];
    ASSERT_GT(::recv(answered.get(), got, sizeof got, 0), 0);
    // Half the idle limit of 600 ms, so the connection has to be open still.
    std::this_thread::sleep_for(300ms);
    ASSERT_GT(::send(answered.get(), ask.data(), ask.size(), MSG_NOSIGNAL), 0);
    ASSERT_GT(::recv(answered.get(), got, sizeof got, 0), 0) << "a second request within the limit is answered";
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(answered, 3s)) << "a kept-alive client that goes silent is dropped";
    // Below the 600 ms of the limit, because the clock of the server may have started a little
    // before t0, but above the 300 ms of the read limit, so a connection dropped by the wrong
    // limit fails here.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 400ms);

    // Connections over the limit are closed at once.
    std::vector<platform::Fd> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_to(server->port()));
    for (int i = 0; i < 100 && server->connections() < 3; ++i) std::this_thread::sleep_for(10ms);
    auto extra = connect_to(server->port());
    EXPECT_TRUE(closed_within(extra, 2s));
}

TEST(HttpdWebSocketE2E, SendsTextFramesAndTheGivenCloseCode) {
    std::atomic<bool> stopped_seen{false};
    httpd::Router router;
    // Runs before the upgrade, so a request without the key gets an ordinary 401 and the WebSocket
    // handler is not started.
    auto need_key = [](httpd::Request& req, const httpd::Next& next) {
        if (req.header("x-key") != "k") return httpd::Response::text(401, "no");
        return next(req);
    };
    router.websocket(
        "/events",
        [](httpd::WebSocket& ws, const httpd::Request& req) {
            // Waits up to 5 s, or until the socket ends. Without a message first is empty, and the
            // answer below says so instead of reading from it.
            auto first = ws.receive(ws.ended(), 5s);
            ws.send_text("hello " + std::string(req.query_value("who").value_or("?")));
            ws.send_text(first ? "got " + first->data : "nothing");
            ws.ping("p");
            // Codes from 4000 to 4999 are left to applications by the protocol; this one and its
            // reason must reach the client unchanged.
            ws.close(4001, "revoked");
        },
        {need_key});
    router.websocket("/wait", [&](httpd::WebSocket& ws, const httpd::Request&) {
        ws.send_text("ready");
        // Messages are dropped until receive returns without one. That happens after 10 s of
        // silence too, so the stop token is asked which of the two it was.
        while (ws.receive(ws.ended(), 10s)) {
        }
        stopped_seen = ws.ended().stop_requested();
    });
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router));
    const std::string port = std::to_string(server->port());
    // Runs the Python client and returns what it printed, one JSON object per line for each event,
    // which the tests compare as plain text.
    auto client = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{testing_support::python(), (testing_support::support_dir() / "ws_client.py").string(),
                                      "127.0.0.1", port};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(std::move(argv)).out;
    };

    auto out = client({"/events?who=me", "--header", "x-key: k", "--send", "abc"});
    EXPECT_EQ(out,
              "{\"text\": \"hello me\"}\n{\"text\": \"got abc\"}\n{\"ping\": \"p\"}\n"
              "{\"close\": 4001, \"reason\": \"revoked\"}\n");
    EXPECT_EQ(client({"/events"}), "{\"status\": 401}\n");
    testing_support::TempDir dir;
    // The key is right, so the guard lets the request through, but it does not ask for an upgrade
    // and gets 426, Upgrade Required.
    EXPECT_EQ(curl(dir.path(), "http://127.0.0.1:" + port + "/events", {"-H", "x-key: k"}).status, 426);

    // Stopping the server ends a handler that waits on its socket.
    std::thread waiter([&] { client({"/wait", "--timeout", "20"}); });
    for (int i = 0; i < 200 && server->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The count can rise before the upgrade is done, so the handler gets a little longer to reach
    // its receive.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    server->stop();
    // The handler's own wait lasts 10 s, so a stop that returns in under 5 has ended that wait
    // early.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    waiter.join();
    EXPECT_TRUE(stopped_seen);
}

TEST(HttpdTlsE2E, HandshakesWithAGeneratedSelfSignedCertificate) {
    testing_support::TempDir dir;
    auto cert = httpd::self_signed({.common_name = "Klipso test", .dns_names = {"klipso.local"}});
    {
        std::ofstream(dir / "cert.der", std::ios::binary) << cert.der;
    }
    // openssl reads the certificate independently of the code that made it, so an encoding that
    // only httpd understands would fail here.
    auto san = run({"openssl", "x509", "-inform", "DER", "-noout", "-ext", "subjectAltName", "-in", (dir / "cert.der").string()}).out;
    EXPECT_NE(san.find("DNS:klipso.local"), std::string::npos) << san;

    httpd::Router router;
    // Tells the handler's view of the connection: the expected length 6 below is that of "secure",
    // where "plain" would give 5.
    router.get("/hello", [](httpd::Request& r) { return httpd::Response::text(200, r.secure ? "secure" : "plain"); });
    router.websocket("/ws", [](httpd::WebSocket& ws, const httpd::Request&) {
        ws.send_text("over tls");
        ws.close(4002, "stopped");
    });
    // Long enough for a client on a loaded machine to finish its handshake; the silent client
    // below is given a multiple of it.
    httpd::Options options;
    options.handshake_timeout = 3s;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options,
                                       httpd::Tls{cert.der, cert.key_der});
    const std::string port = std::to_string(server->port());
    // Pins one TLS version as both minimum and maximum, offers h2 and http/1.1, and sends three
    // requests at once. It reads until the server closes, which the third request asks for, and
    // then cuts the data into answers by their Content-Length. The second answers a HEAD, so its
    // body is taken as empty whatever length it names. Checking the certificate is turned off
    // because no authority has signed it.
    const std::string script = R"(
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
v = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[sys.argv[2]]
ctx.minimum_version = ctx.maximum_version = v
ctx.set_alpn_protocols(["h2", "http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
          b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
data = b""
while True:
    c = s.recv(4096)
    if not c: break
    data += c
# Three answers on one connection, the second (HEAD) with a length and no body.
heads = []
while data:
    head, _, data = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    length = int([l.split(": ")[1] for l in lines if l.lower().startswith("content-length:")][0])
    body = b"" if len(heads) == 1 else data[:length]
    data = data[len(body):]
    heads.append(lines[0] + " " + str(length) + " " + body.decode())
print(s.version(), s.selected_alpn_protocol(), " | ".join(heads))
)";
    std::ofstream(dir / "tls.py") << script;
    // The server has to choose http/1.1 although the client names h2 first. In the expected text,
    // two spaces follow the second 6 because the body after it is empty.
    for (const auto& [version, name] : {std::pair{"1.2", "TLSv1.2"}, std::pair{"1.3", "TLSv1.3"}}) {
        auto out = run({testing_support::python(), (dir / "tls.py").string(), port, version}).out;
        EXPECT_EQ(out, std::string(name) +
                           " http/1.1 HTTP/1.1 200 OK 6 secure | HTTP/1.1 200 OK 6  | HTTP/1.1 200 OK 6 secure\n");
    }
    auto ws = run({testing_support::python(), (testing_support::support_dir() / "ws_client.py").string(), "127.0.0.1", port,
                   "/ws", "--tls"})
                  .out;
    EXPECT_EQ(ws, "{\"text\": \"over tls\"}\n{\"close\": 4002, \"reason\": \"stopped\"}\n");

    // Plain HTTP to the TLS port gets no HTTP answer, and a silent client is dropped after the
    // handshake limit.
    EXPECT_EQ(curl(dir.path(), "http://127.0.0.1:" + port + "/hello").status, 0);
    auto silent = connect_to(server->port());
    EXPECT_TRUE(closed_within(silent, 3 * options.handshake_timeout));
}

}  // namespace

namespace {

// Sends raw bytes on a fresh connection and reads the status code of the first answer.
int raw_status(std::uint16_t port, const std::string& request) {
    auto fd = connect_to(port);
    // -1 means that nothing could be sent. Further down, 0 means that no HTTP/1.1 status line came
    // before the deadline or the end of the connection, so neither can be mistaken for a status.
    if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    std::string got;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (!got.starts_with("HTTP/1.1 ")) return 0;
    // The prefix is nine characters long, so the three digits start at index 9: "HTTP/1.1 400 Bad
    // Request" gives 400.
    return std::stoi(got.substr(9, 3));
}

}  // namespace

// Requests whose framing two readers could disagree about are refused before any body is read.
TEST(HttpdFramingE2E, RefusesAmbiguousHostsAndCodings) {
    httpd::Router router;
    router.route("GET", "/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    router.post("/hello", [](httpd::Request& r) { return httpd::Response::text(200, r.body); });
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router));
    struct Case {
        std::string what, request;
        int status;
    };
    // HTTP/1.1 needs exactly one Host with a single name, while HTTP/1.0 may go without. Rows that
    // name gzip expect 501, wherever it stands in the list, even with chunked properly last.
    // Without gzip, chunked named twice or followed by another coding is a malformed request, 400.
    // The accepted chunked body is one chunk of two bytes, ab, and the closing chunk of size 0.
    const Case cases[] = {
        {"one Host", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"chunked", "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200},
        {"no Host in HTTP/1.1", "GET /hello HTTP/1.1\r\n\r\n", 400},
        {"no Host in HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", 200},
        {"a list in Host", "GET /hello HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
        {"last coding not chunked", "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
        {"only gzip", "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
        {"gzip before chunked",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 501},
        {"chunked twice in one header",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked first in two headers",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_status(server->port(), c.request), c.status) << c.what;
}

// A peer that leaves in the middle of a file answer (sent with sendfile) must not end the
// process with SIGPIPE, whatever the program had set before.
TEST(HttpdLimitsE2E, PeersLeavingDuringAFileAnswerDoNotKillTheProcess) {
    testing_support::TempDir dir;
    {
        // Opening and closing the stream leaves an empty file, which must exist before resize_file
        // can stretch it.
        std::ofstream big(dir / "big.bin", std::ios::binary);
    }
    std::filesystem::resize_file(dir / "big.bin", 256u << 20);  // sparse
    ::signal(SIGPIPE, SIG_DFL);
    httpd::Router router;
    router.get("/big", [&](httpd::Request& r) {
        return httpd::serve_file(r, dir.path(), "big.bin", "application/octet-stream");
    });
    router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    // Started after SIGPIPE went back to its default action, which ends the process, so the server
    // cannot rely on the program having ignored the signal.
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router));
    for (int i = 0; i < 5; ++i) {
        auto fd = connect_to(server->port());
        const std::string req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
        ASSERT_GT(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), 0);
        char buf[4096];
        // Some of the answer has arrived, so the server has begun to send and most of the 256 MiB
        // is still to go.
        ASSERT_GT(::recv(fd.get(), buf, sizeof buf, 0), 0);
        // Lingering switched on with a time of 0 makes the close drop what is pending and send a
        // reset, so the server's next write fails rather than going into a buffer.
        linger hard{1, 0};  // close with a reset
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(curl(dir.path(), "http://127.0.0.1:" + std::to_string(server->port()) + "/hello").body, "hi");
}

// A peer that stops reading a file answer holds its connection for the write limit, however
// much longer the idle limit that its connection waited under before.
TEST(HttpdLimitsE2E, AReaderThatStopsIsDroppedAfterTheWriteLimit) {
    testing_support::TempDir dir;
    {
        std::ofstream big(dir / "big.bin", std::ios::binary);
    }
    std::filesystem::resize_file(dir / "big.bin", 256u << 20);  // sparse
    httpd::Router router;
    router.get("/big", [&](httpd::Request& r) {
        return httpd::serve_file(r, dir.path(), "big.bin", "application/octet-stream");
    });
    httpd::Options options;
    options.idle_timeout = 20s;
    // Far below the idle limit of 20 s. The loop further down gives up after 5 s, so a connection
    // still ruled by the idle limit would be counted and fail the test.
    options.write_timeout = 500ms;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    // The file is many times what the socket buffers on both sides hold.
    auto fd = connect_to(server->port());
    ASSERT_TRUE(fd);
    std::this_thread::sleep_for(100ms);  // the connection waits for its request under the idle limit
    const std::string req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_GT(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), 0);
    const auto t0 = std::chrono::steady_clock::now();
    while (server->connections() > 0 && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->connections(), 0u) << "the connection of a peer that reads nothing is still held";
    // The other side of the check: the connection must not be dropped well before its 500 ms are
    // over either.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 400ms);
}

// With every connection held by a peer that began a request and stalled, a new client is
// still answered at once: it takes the place of the peer that has waited longest.
TEST(HttpdLimitsE2E, TricklingPeersDoNotLockOutANewClient) {
    // Client and server share this process, so 1000 connections take about 2000 descriptors, and
    // 2600 leaves room for the rest. The soft limit is raised as far as the hard limit permits; if
    // that is not enough, the test is skipped rather than failed.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2600) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2600);
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2600) GTEST_SKIP() << "too few file descriptors";
    }
    testing_support::TempDir dir;
    httpd::Router router;
    router.get("/hello", [](httpd::Request&) { return httpd::Response::text(200, "hi"); });
    httpd::Options options;
    options.max_connections = 1000;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    std::vector<platform::Fd> tricklers;
    for (int i = 0; i < 1000; ++i) {
        tricklers.push_back(connect_to(server->port()));
        ASSERT_TRUE(tricklers.back());
        ASSERT_EQ(::send(tricklers.back().get(), "G", 1, MSG_NOSIGNAL), 1);
    }
    for (int i = 0; i < 500 && server->connections() < 1000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->connections(), 1000u);
    // One more byte from each, so all the peers are still sending when the new client comes,
    // though "GE" is far from a request.
    for (auto& t : tricklers) (void)::send(t.get(), "E", 1, MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    auto got = curl(dir.path(), "http://127.0.0.1:" + std::to_string(server->port()) + "/hello");
    EXPECT_EQ(got.body, "hi");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(closed_within(tricklers.front(), 3s)) << "the oldest waiting peer made room";
}

namespace {

// A WebSocket opened by hand, so that a test can send frames as fast as it likes and never
// answer the server's pings.
platform::Fd ws_open(std::uint16_t port, const std::string& path) {
    auto fd = connect_to(port);
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return platform::Fd();
    // The head is read byte by byte, so a frame the server sends right behind it stays in the
    // socket for the caller.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
    if (!head.starts_with("HTTP/1.1 101")) return platform::Fd();
    return fd;
}

// One masked binary frame; an all-zero mask leaves the payload as it is.
std::string ws_frame(std::size_t size) {
    // 0x82 is a final frame with opcode 2, binary. 0xff is the mask bit, 0x80, with the length
    // code 127, which says that the real length follows in 64 bits.
    std::string f{'\x82', '\xff'};
    // Writes the length highest byte first: 1536 * 1024 = 0x180000 becomes 00 00 00 00 00 18 00
    // 00.
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xff);
    f += std::string(4, '\0');
    f += std::string(size, 'x');
    return f;
}

}  // namespace

TEST(HttpdWebSocketE2E, LimitsMessagesFloodsAndSilentPeers) {
    std::atomic<bool> release{false};
    httpd::Router router;
    router.websocket("/echo", [](httpd::WebSocket& ws, const httpd::Request&) {
        while (auto m = ws.receive(ws.ended(), 10s)) ws.send_text(std::to_string(m->data.size()));
    });
    httpd::Options options;
    // 65536 bytes, between the two messages sent below: 1000 is well within it and 100 * 1024 =
    // 102400 is over.
    options.max_message = 64 * 1024;
    options.websocket_idle_timeout = 1s;
    auto server = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(router), options);
    const std::string port = std::to_string(server->port());

    // A message within the limit is delivered; one over it closes with 1009. Two connections:
    // on one, the close may overtake the answer to an earlier message still in the handler.
    // The first client leaves once answered, before the handler's own wait for a next message.
    const auto client = (testing_support::support_dir() / "ws_client.py").string();
    auto out = run({testing_support::python(), client, "127.0.0.1", port, "/echo", "--send", std::string(1000, 'a'),
                    "--timeout", "2", "--texts", "1"})
                   .out;
    // Only the first line is compared, since the client may print more events after the answer.
    EXPECT_EQ(out.substr(0, out.find('\n')), "{\"text\": \"1000\"}");
    out = run({testing_support::python(), client, "127.0.0.1", port, "/echo", "--send", std::string(100 * 1024, 'b')})
              .out;
    // The text stops before the reason, which is free to change; 1009 is the protocol's code for a
    // message that is too big.
    EXPECT_NE(out.find("{\"close\": 1009"), std::string::npos) << out;

    // A client flooding a handler that never reads soon finds its socket full: the server
    // stops reading instead of keeping what arrives (here in messages near the default limit).
    httpd::Router deaf;
    // Never calls receive, so nothing that arrives is taken off the connection by the handler. It
    // leaves when the test sets release or the socket is no longer open.
    deaf.websocket("/deaf", [&](httpd::WebSocket& ws, const httpd::Request&) {
        while (!release && ws.open()) std::this_thread::sleep_for(20ms);
    });
    // Runs with the default options: the 64 KiB message limit and the 1 s idle limit of the first
    // server would end the flood before it filled anything.
    auto plain = httpd::Server::start(httpd::Listener::bind("127.0.0.1", 0), std::move(deaf));
    auto flood = ws_open(plain->port(), "/deaf");
    ASSERT_TRUE(flood);
    const std::string frame = ws_frame(1536 * 1024);
    std::uint64_t accepted = 0;
    std::size_t at = 0;
    // 256 MiB bounds the test if the server keeps taking data. The expected way out is poll
    // finding no room to write for 2 s.
    while (accepted < (256u << 20)) {
        pollfd p{flood.get(), POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        // MSG_DONTWAIT makes send take what fits and return instead of blocking, so one frame may
        // leave in several pieces.
        auto n = ::send(flood.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        accepted += static_cast<std::uint64_t>(n);
        // Where in the frame the next send goes on. A send never goes past the frame's end, so the
        // remainder becomes 0 exactly when a frame has left whole, and the stream stays a row of
        // complete frames.
        at = (at + static_cast<std::size_t>(n)) % frame.size();
    }
    // 48 MiB is 32 of these 1.5 MiB payloads, a generous allowance for the socket buffers on both
    // sides and what the server holds, yet far from the 256 MiB offered.
    EXPECT_LT(accepted, 48u << 20) << "bytes the server took from a client whose handler never reads";
    // Lets the deaf handler return; until then it goes round for as long as its socket is open.
    release = true;

    // A peer that answers nothing, not even the server's pings, is dropped after the idle limit.
    auto silent = ws_open(server->port(), "/echo");
    ASSERT_TRUE(silent);
    // The limit is 1 s on this server. closed_within reads the pings and drops them, so none is
    // answered.
    EXPECT_TRUE(closed_within(silent, 5s));
}
