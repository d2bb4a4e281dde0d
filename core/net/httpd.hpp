// The one HTTP server of the system (HTTP/1.1, WebSocket, TLS), shared by the recorded-site
// servers, the local control API and the phone server. It owns listening, connections and
// their time limits, the bounded worker pool and the router; handlers are plain blocking
// functions that take a request and return an answer.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/platform/fd.hpp"

namespace httpd {

// Header names are kept in lower case; values as received.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// A range of bytes, both ends inclusive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// What a Range header asks of a resource: nothing, one range, or nothing it can have.
struct NoRange {
    friend bool operator==(const NoRange&, const NoRange&) = default;
};
struct Unsatisfiable {
    friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
};
using RangeAsk = std::variant<NoRange, ByteRange, Unsatisfiable>;

// A decimal number, digits with an optional leading "+"; none for anything else or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;
// Reads one Range header value against a total length. Only "bytes=" in that letter case is
// understood, and of a list of ranges only the first counts.
[[nodiscard]] RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t total) noexcept;

// A percent-encoded text decoded ("+" stays a plus); bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Whether every byte is a tab or printable ASCII (32 to 126).
[[nodiscard]] bool visible_ascii(std::string_view value) noexcept;
// Compares two secrets in time that depends only on their lengths.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b) noexcept;

struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // the request target as received, e.g. "/a%20b?x=1"
    std::string path;    // the target up to "?", still percent-encoded; "/" when empty
    std::string query;   // the text after the first "?", without it
    Headers headers;
    std::string body;
    std::map<std::string, std::string, std::less<>> params;  // path parameters, decoded
    std::string remote;  // the peer, "address:port"
    bool secure = false;  // arrived over TLS
    // Requested when the peer closes the connection or the server stops while the handler
    // runs, so that a handler that waits can give up its worker.
    std::stop_token stop;

    // The first header of that name (lower case), if any.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;
    // Every header of that name, in order.
    [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
    // The query's pairs, form-decoded.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // The value of the last query pair with that name.
    [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
    // A path parameter of the route; empty when the route has none of that name.
    [[nodiscard]] std::string_view param(std::string_view name) const noexcept;

    // The body read as JSON with `read(const json::Reader&)`. A content type other than JSON
    // answers 415, text that is not JSON 400, a field of the wrong shape 422 naming its path.
    template <class Read>
    auto json(Read&& read) const -> decltype(read(std::declval<const json::Reader&>())) {
        require_json();
        return json::read_body(body, std::forward<Read>(read));
    }
    [[nodiscard]] json::Value json() const;

    // Values that middleware hands on to handlers (the authenticated caller, for instance).
    template <class T>
    void put(T value) {
        extras_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    [[nodiscard]] const T* get() const noexcept {
        auto it = extras_.find(std::type_index(typeid(T)));
        return it == extras_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

private:
    void require_json() const;
    std::map<std::type_index, std::any> extras_;
};

// A part of an open file sent as a body without reading it into memory.
struct FileSlice {
    std::shared_ptr<const platform::Fd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The body of an answer: bytes in memory or a part of a file.
class Body {
public:
    Body() = default;
    Body(std::string bytes) : value_(std::move(bytes)) {}
    Body(const char* bytes) : value_(std::string(bytes)) {}
    // Bytes shared with their maker, who may answer many requests with them without a copy;
    // they must not change while an answer holds them. None is an empty body.
    Body(std::shared_ptr<const std::string> bytes);
    Body(FileSlice slice) : value_(std::move(slice)) {}
    // The whole of an open file.
    [[nodiscard]] static Body file(platform::Fd fd);

    [[nodiscard]] std::uint64_t size() const noexcept;
    // Bytes [offset, offset + length) of this body; both are clamped to it.
    [[nodiscard]] Body slice(std::uint64_t offset, std::uint64_t length) const;
    // The bytes themselves (a file part is read).
    [[nodiscard]] std::string bytes() const;
    // The bytes in memory, own or shared; none for a file part.
    [[nodiscard]] const std::string* text() const noexcept;
    [[nodiscard]] const FileSlice* file_slice() const noexcept { return std::get_if<FileSlice>(&value_); }

private:
    std::variant<std::string, FileSlice, std::shared_ptr<const std::string>> value_;
};

class WebSocket;
using WsHandler = std::function<void(WebSocket&, const Request&)>;

struct Response {
    int status = 200;
    Headers headers;
    Body body;
    // Set by a WebSocket route whose checks passed; the server then upgrades the connection.
    std::shared_ptr<const WsHandler> upgrade;

    Response() = default;
    explicit Response(int status_) : status(status_) {}
    Response(int status_, std::string_view content_type, Body body_);

    [[nodiscard]] static Response text(int status, std::string text,
                                       std::string_view content_type = "text/plain; charset=utf-8");
    [[nodiscard]] static Response json(int status, const json::Value& value);

    // Replaces every header of that name (given in lower case).
    Response& set(std::string_view name, std::string value);
    // Adds one more header.
    Response& add(std::string_view name, std::string value);
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// A file answered whole or by the request's Range (206 with Content-Range, or 416), with
// "accept-ranges: bytes". Only the bytes answered are read, as they are sent.
[[nodiscard]] Response serve_file(const Request& request, platform::Fd file, std::string_view content_type);
// The same for the file `name` (a relative path) below `root`, opened without leaving it; a
// name that leaves it, a missing file and anything but a regular file answer 404.
[[nodiscard]] Response serve_file(const Request& request, const std::filesystem::path& root, std::string_view name,
                                  std::string_view content_type);

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// Runs around a handler: may answer by itself (a refusal) or call `next`.
using Middleware = std::function<Response(Request&, const Next&)>;
// Turns an exception that left a handler into an answer.
using ErrorBody = std::function<Response(std::exception_ptr, const Request&)>;

// A handler wrapped in one middleware.
[[nodiscard]] Handler with(Middleware middleware, Handler handler);

// Routes by method and path pattern. A pattern's segments are literal, ":name" (one segment)
// or, last, "*name" (the rest of the path). Without a matching path the answer is the
// fallback or 404; a path with routes for other methods only answers the method hook, by
// default 405 with "allow". HEAD uses the GET route when it has none of its own (the body is
// dropped, its length kept).
class Router {
public:
    Router();
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
    // A GET route whose handler answers from memory alone (no file, no peer, no lock another
    // thread may hold long): it runs on the connection's own thread even where the others run
    // on workers, which spares a small answer the two hand-overs between threads that were
    // most of its time. Middleware added with `use` runs there with it.
    Router& get_inline(std::string_view pattern, Handler h);
    // A route whose handler may wait long for something else to happen (a job to end): it
    // runs on a thread of its own rather than a worker, so that any number of them held open
    // leaves the workers to everyone else. At most Options::max_waiting run at once; more
    // answer 503.
    Router& waiting(std::string_view method, std::string_view pattern, Handler h);
    // A GET route that upgrades to a WebSocket once `checks` (middleware for this route, run
    // before the upgrade) let it through; `handler` then runs on a thread of its own.
    Router& websocket(std::string_view pattern, WsHandler handler, std::vector<Middleware> checks = {});
    // Answers requests that no route's path matches.
    Router& fallback(Handler handler);
    // Answers requests for a known path with a method none of its routes takes.
    Router& other_method(Handler handler);
    // Middleware around every request, the first added outermost.
    Router& use(Middleware middleware);
    // How exceptions from handlers become answers (default: errors::HttpError gives its status and
    // text; anything else 500).
    Router& on_error(ErrorBody body);

    // Routes one request and runs its handler; never throws.
    [[nodiscard]] Response handle(Request& request) const noexcept;
    // Whether `handle` would give the request to a route added with `get_inline`.
    [[nodiscard]] bool runs_inline(const Request& request) const noexcept;
    // Whether it would give the request to a route added with `waiting`.
    [[nodiscard]] bool waits(const Request& request) const noexcept;

private:
    struct Route;
    // The route that answers the request: the first whose path and method match, else for
    // HEAD the first GET route whose path matches. With `params`, the matched route's path
    // parameters are filled in; with `allowed`, the methods of every route whose path matches
    // are gathered (to tell 405 from 404), which only then needs routes of other methods tried.
    [[nodiscard]] const Route* pick(const Request& request, std::map<std::string, std::string, std::less<>>* params,
                                    std::vector<std::string>* allowed) const;
    // `pick` without parameters; none when no route matches or the request cannot be routed.
    [[nodiscard]] const Route* picked(const Request& request) const noexcept;
    bool any_inline_ = false;
    bool any_waiting_ = false;
    std::vector<std::shared_ptr<const Route>> routes_;
    std::vector<Middleware> middleware_;
    Handler fallback_;
    Handler other_method_;
    ErrorBody error_body_;
};

// A WebSocket connection as its handler sees it. Sending blocks until the frame has been
// handed to the socket (or fails); receiving blocks until a message, the end of the
// connection, the stop token or the time limit.
class WebSocket {
public:
    struct Message {
        std::string data;
        bool binary = false;
    };
    class Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // False once the connection has ended or the frame could not be sent.
    bool send_text(std::string_view text);
    bool send_binary(std::string_view bytes);
    bool ping(std::string_view payload = {});
    // Sends a Close frame with the code and reason; does not wait for the peer's answer.
    void close(std::uint16_t code, std::string_view reason = {});
    // Ends the connection without a Close frame; the handler's return then sends none either.
    void drop() noexcept;
    // The next message; none when the connection ended, `stop` was requested or `timeout` passed.
    [[nodiscard]] std::optional<Message> receive(std::stop_token stop, std::chrono::milliseconds timeout);
    // Requested when the peer closed, the connection broke or the server stops.
    [[nodiscard]] std::stop_token ended() const noexcept;
    [[nodiscard]] bool open() const noexcept;

private:
    std::shared_ptr<Impl> impl_;
};

// TLS on the server side with a certificate the caller supplies (PEM or DER). Only TLS 1.2
// and 1.3 are offered; ALPN offers exactly `alpn` (the server speaks HTTP/1.1 only).
struct Tls {
    std::string certificate;  // one certificate (a chain of one)
    std::string key;          // its private key, PKCS #8 (PEM or DER)
    std::vector<std::string> alpn = {"http/1.1"};
};

// Checks that the TLS library takes the certificate and its key and that they belong together,
// as `Server::start` would; throws errors::Error with the library's complaint.
void check(const Tls& tls);

// A self-signed certificate with its key, both DER (X.509 and PKCS #8).
struct Certificate {
    std::string der;
    std::string key_der;
};
struct CertificateRequest {
    std::string common_name = "Self-signed certificate";
    std::vector<std::string> dns_names;
    std::string not_before = "19750101000000Z";  // ASN.1 GeneralizedTime
    std::string not_after = "40960101000000Z";
};
// Makes a P-256 key and a certificate signed with it (ECDSA with SHA-256). Throws errors::Error.
[[nodiscard]] Certificate self_signed(const CertificateRequest& request);

struct Options {
    std::size_t workers = 8;           // threads that run handlers, at most; made as work comes
    std::chrono::milliseconds worker_idle{30'000};  // a worker left without work this long ends
    std::size_t queue = 256;           // requests waiting for a worker; more answer 503
    // At the limit a new connection replaces the one that has waited longest for a request;
    // with none waiting, it is closed at once.
    std::size_t max_connections = 1024;
    std::size_t max_websockets = 64;   // more upgrades answer 503
    std::size_t max_waiting = 64;      // handlers of `waiting` routes at once; more answer 503
    std::size_t max_header = 16 * 1024;
    std::uint64_t max_body = 2 * 1024 * 1024;  // larger bodies answer 413
    std::chrono::milliseconds idle_timeout{60'000};       // waiting for a request to begin
    std::chrono::milliseconds read_timeout{20'000};       // reading one request once begun
    std::chrono::milliseconds header_timeout{10'000};     // its header, once begun (at most read_timeout)
    std::chrono::milliseconds write_timeout{30'000};      // a write making no progress
    std::chrono::milliseconds handshake_timeout{10'000};  // TLS and WebSocket handshakes
    std::uint64_t max_message = 2 * 1024 * 1024;          // a longer WebSocket message closes with 1009
    std::chrono::milliseconds websocket_idle_timeout{60'000};  // a WebSocket peer silent this long is dropped
    std::size_t io_threads = 1;  // each runs its own loop; connections are dealt to them in turn
    // Handlers run on the connection's own io thread instead of a worker (no pool, no queue):
    // only for handlers that never wait on anything but a local regular file, since while one
    // runs, no other connection of that thread moves.
    bool inline_handlers = false;
};

// A listening socket bound before the server starts (the port may be chosen by the system).
class Listener {
public:
    // Binds and listens; throws errors::Error with the system's reason.
    [[nodiscard]] static Listener bind(const std::string& address, std::uint16_t port);
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const std::string& address() const noexcept { return address_; }
    // Hands the listening descriptor over to the server.
    [[nodiscard]] platform::Fd release() noexcept { return std::move(fd_); }

private:
    Listener(platform::Fd fd, std::string address, std::uint16_t port)
        : fd_(std::move(fd)), address_(std::move(address)), port_(port) {}
    platform::Fd fd_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// A running server. Stopping (or destroying) it closes the listener and every connection,
// ends WebSocket handlers' waits and joins its threads.
class Server {
public:
    [[nodiscard]] static std::unique_ptr<Server> start(Listener listener, Router router, Options options = {},
                                                       std::optional<Tls> tls = std::nullopt);
    virtual ~Server() = default;
    [[nodiscard]] virtual std::uint16_t port() const noexcept = 0;
    // Connections open right now (for tests and status).
    [[nodiscard]] virtual std::size_t connections() const noexcept = 0;
    virtual void stop() noexcept = 0;
};

}  // namespace httpd
