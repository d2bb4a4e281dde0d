// The system's own HTTP client, on libcurl: one easy handle per request, proxies as the proxy
// choice resolved them, time limits, streamed bodies and Range requests, and errors that say
// what went wrong (time-out, connection, sending, reading, status) for failure classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json_fwd.hpp"

namespace http {

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never logged (cookies, credentials)
};

struct Response;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none beyond the connect limit
    bool follow_redirects = true;
    // A status of 400 or more throws an Error of kind Status instead of answering.
    bool error_for_status = false;
    // The most body bytes `send` keeps; a longer answer throws an Error of kind Body. 0: no cap.
    std::uint64_t max_body = 0;
    // The "Cookie" value for each address the request reaches, the first and every redirect
    // hop alike; none sends no cookie there.
    std::function<std::optional<std::string>(const std::string& url)> cookies;
    // No byte for this long, while waiting for the answer or inside its body, fails the
    // transfer with an Error of kind Timeout (a server that goes silent must not hold a
    // download forever). 0: no limit.
    std::chrono::milliseconds stall{0};
    // Called once with the status and headers of the final answer, before its first body
    // byte; returning false ends the transfer there without an error.
    std::function<bool(const Response&)> on_head;
};

struct Response {
    int status = 0;
    std::string url;  // after redirects
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The last header of that name (case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The body read as JSON; throws Error of kind Decode.
    [[nodiscard]] json::Value json() const;
};

class Error : public errors::Error {
public:
    enum class Kind { Connect, Timeout, Send, Body, Decode, Status, Cancelled, Other };
    Error(Kind kind, std::string message, std::string url, std::optional<int> status = std::nullopt);

    Kind kind;
    std::string url;
    std::optional<int> status;
    // A Timeout from the stall limit: the answer's head had come (the body went silent).
    bool stalled_in_body = false;
    [[nodiscard]] bool is_timeout() const noexcept { return kind == Kind::Timeout; }
    [[nodiscard]] bool is_connect() const noexcept { return kind == Kind::Connect; }
};

// What a failed exchange means, in the reader's language ("Couldn't reach the server. Check
// your network or proxy and try again"); the client's own words stay in `what()`, for the log.
// A cancel reads as `errors::Cancelled`'s mark.
[[nodiscard]] std::string plain_text(const Error& error);

struct Options {
    // A proxy URL ("http://host:port", "socks5h://…"); none uses the environment's.
    std::optional<std::string> proxy;
    // The proxy of https requests when it differs from `proxy` ("" for a direct connection).
    std::optional<std::string> https_proxy;
    // Bypass every proxy, the environment's included.
    bool no_proxy_at_all = false;
    // Comma-separated hosts that go direct.
    std::string no_proxy;
    std::chrono::milliseconds connect_timeout{15000};
    std::string user_agent;
    // The hosts this client never sends a request to. The first address and each redirect hop
    // are looked at before anything is sent there, and one refused fails the request as a
    // connection failure. Downloads queued from a public feed refuse every host that is not
    // public (`net::local_host`). None: every host.
    std::function<bool(std::string_view host)> refuse_host;
};

class Client {
public:
    explicit Client(Options options = {});

    [[nodiscard]] const Options& options() const noexcept { return options_; }

    // Sends a request and reads the whole answer.
    Response send(const Request& request, std::stop_token stop = {}) const;

    // Sends a request and hands the body to `sink` piece by piece once the headers are in;
    // `sink` returns false to stop early. Answers the response without its body.
    Response stream(const Request& request, const std::function<bool(std::string_view)>& sink,
                    std::stop_token stop = {}) const;

private:
    Options options_;
};

// The standard reason phrase of a status ("Not Found"); empty for a status without one.
[[nodiscard]] std::string_view reason_phrase(int status) noexcept;

}  // namespace http
