// Private to the server: the connection sessions, plain HTTP and WebSocket, written once for
// any stream. Only session_plain.cpp and session_tls.cpp include this header, each
// instantiating the sessions for its own stream, so that Beast is compiled in those two files
// alone.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <span>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "core/net/httpd/drained_read.hpp"
#include "core/net/httpd/server.hpp"
#include "core/platform/io.hpp"
#include "core/platform/sockets.hpp"

namespace httpd::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- the answer body: bytes in memory or a part of a file, read as it is sent ----

// Read buffers for file answers, kept by each io thread for the next answer. A buffer
// allocated and freed per answer costs page faults on every fill and, each time the heap
// gives the memory back, a TLB flush on every core this process runs on. Small answers, of
// which many are sent at once when many connections are busy, take small buffers and more of
// them are kept; memory stays flat whatever the number of connections.
template <std::size_t Size, std::size_t Keep>
class ReadBuffers {
public:
    static constexpr std::size_t SIZE = Size;

    static std::unique_ptr<char[]> take() {
        auto& free = kept();
        if (free.empty()) return std::make_unique_for_overwrite<char[]>(SIZE);
        auto buffer = std::move(free.back());
        free.pop_back();
        return buffer;
    }
    static void give(std::unique_ptr<char[]> buffer) noexcept {
        if (!buffer) return;
        auto& free = kept();
        if (free.size() >= Keep) return;
        try {
            free.push_back(std::move(buffer));
        } catch (...) {
        }
    }

private:
    static std::vector<std::unique_ptr<char[]>>& kept() {
        thread_local std::vector<std::unique_ptr<char[]>> free;
        return free;
    }
};
using LargeBuffers = ReadBuffers<256 * 1024, 4>;
using SmallBuffers = ReadBuffers<16 * 1024, 64>;

struct AnswerBody {
    using value_type = Body;
    static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        ~writer() {
            if (small_) SmallBuffers::give(std::move(buffer_));
            else LargeBuffers::give(std::move(buffer_));
        }
        writer(const writer&) = delete;
        writer& operator=(const writer&) = delete;

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (const std::string* text = body_.text()) {
                if (done_ || text->empty()) return boost::none;
                done_ = true;
                return std::make_pair(asio::const_buffer(text->data(), text->size()), false);
            }
            const FileSlice& f = *body_.file_slice();
            if (pos_ >= f.length) return boost::none;
            // Not zeroed: the read overwrites what is sent.
            if (!buffer_) {
                small_ = f.length - pos_ <= SmallBuffers::SIZE;
                buffer_ = small_ ? SmallBuffers::take() : LargeBuffers::take();
            }
            auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(small_ ? SmallBuffers::SIZE : LargeBuffers::SIZE, f.length - pos_));
            std::size_t got = 0;
            try {
                got = platform::read_at(*f.file, f.offset + pos_, buffer_.get(), n);
            } catch (const std::system_error& e) {
                ec = beast::error_code(e.code().value(), beast::system_category());
                return boost::none;
            }
            if (got == 0) {
                // The file shrank under us: end the connection rather than send a body shorter
                // than its announced length.
                ec = beast::error_code(EIO, beast::system_category());
                return boost::none;
            }
            pos_ += got;
            return std::make_pair(asio::const_buffer(buffer_.get(), got), pos_ < f.length);
        }

    private:
        const value_type& body_;
        std::uint64_t pos_ = 0;
        bool done_ = false;
        bool small_ = false;
        std::unique_ptr<char[]> buffer_;
    };
};

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<AnswerBody>;

// One Host (required from HTTP/1.1 on, a single name), and a body framed only by
// Content-Length or by "chunked" alone: anything else lets two readers of the same bytes
// disagree about where a request ends or whom it is for. Answers 0 when the request may be
// read, else the status that refuses it: 501 for a transfer coding this server does not do.
inline int framing_status(const http::request_header<>& req) {
    std::size_t hosts = 0, chunked = 0, other = 0;
    bool listed_host = false, has_codings = false;
    for (const auto& field : req) {
        if (beast::iequals(field.name_string(), "host")) {
            ++hosts;
            listed_host = listed_host || field.value().find(',') != std::string_view::npos;
        }
        if (beast::iequals(field.name_string(), "transfer-encoding")) {
            has_codings = true;
            std::string_view list = field.value();
            while (!list.empty()) {
                auto comma = list.find(',');
                auto coding = list.substr(0, comma);
                while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
                if (!coding.empty()) ++(beast::iequals(coding, "chunked") ? chunked : other);
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            }
        }
    }
    if (hosts > 1 || listed_host || (hosts == 0 && req.version() >= 11)) return 400;
    if (!has_codings) return 0;
    if (other > 0) return 501;
    return chunked == 1 ? 0 : 400;
}

inline bool header_safe(std::string_view s) noexcept {
    // A plain loop: find_first_of tests each character against the set one by one, and this
    // runs over every header of every answer.
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}


// ---- WebSocket session on a stream ----

template <class Stream>
class WsSession final : public WebSocket::Impl,
                        public Closable,
                        public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(ServerImpl& server, Stream&& stream, ConnSlot slot)
        : server_(server), ws_(std::move(stream)), slot_(std::move(slot)) {}
    ~WsSession() override {
        server_.websockets.fetch_sub(1);
        server_.untrack(this);
    }

    void run(BeastRequest request, Request plain, std::shared_ptr<const WsHandler> handler) {
        server_.track(this, this->weak_from_this());
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = server_.options.handshake_timeout;
        // A ping goes out after half the idle limit; a peer that answers nothing is dropped.
        limits.idle_timeout = server_.options.websocket_idle_timeout;
        limits.keep_alive_pings = true;
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(limits);
        // A longer message closes the connection with 1009.
        ws_.read_message_max(server_.options.max_message);
        auto self = this->shared_from_this();
        auto req = std::make_shared<BeastRequest>(std::move(request));
        ws_.async_accept(*req, [self, req, plain = std::move(plain), handler](beast::error_code ec) mutable {
            if (ec) {
                SPDLOG_DEBUG("WebSocket handshake failed: {}", ec.message());
                self->end();
                return;
            }
            self->read();
            self->server_.spawn([self, plain = std::move(plain), handler] {
                WebSocket socket(self);
                try {
                    (*handler)(socket, plain);
                } catch (const std::exception& e) {
                    SPDLOG_ERROR("WebSocket {} failed: {}", plain.path, e.what());
                }
                if (self->is_open()) self->send_close(1000, "");
            });
        });
    }

    bool send(std::string_view data, bool binary) override {
        return blocking([data = std::string(data), binary](WsSession& s, auto done) mutable {
            auto buf = std::make_shared<std::string>(std::move(data));
            s.ws_.binary(binary);
            s.ws_.async_write(asio::buffer(*buf), [buf, done](beast::error_code ec, std::size_t) { done(ec); });
        });
    }

    bool send_ping(std::string_view payload) override {
        return blocking([payload = std::string(payload)](WsSession& s, auto done) {
            websocket::ping_data data(payload.substr(0, 125));
            s.ws_.async_ping(data, [done](beast::error_code ec) { done(ec); });
        });
    }

    void send_close(std::uint16_t code, std::string_view reason) override {
        std::lock_guard lock(send_mutex_);
        if (closing_.exchange(true) || ended_.stop_requested()) return;
        auto self = this->shared_from_this();
        websocket::close_reason why;
        why.code = code;
        why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
        asio::post(ws_.get_executor(), [self, why] {
            self->ws_.async_close(why, [self](beast::error_code) { self->end(); });
        });
    }

    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->read(); });
    }

    void drop() noexcept override {
        try {
            abort();
        } catch (...) {
            end();  // ended: nothing more is sent, and the socket goes with the session
        }
    }

    void abort() override {
        end();
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

private:
    void read() {
        if (reading_) return;
        reading_ = true;
        auto self = this->shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) {
                self->end();
                return;
            }
            WebSocket::Message m{beast::buffers_to_string(self->buffer_.data()), !self->ws_.got_text()};
            // The read buffer would otherwise keep the largest message's size for the
            // connection's whole life.
            self->buffer_ = beast::flat_buffer();
            if (self->deliver(std::move(m))) self->read();
        });
    }

    // Starts `op` on the connection's executor and waits for it, at most the write time
    // limit; a write that makes no progress in that time ends the connection.
    template <class Op>
    bool blocking(Op op) {
        std::lock_guard send_lock(send_mutex_);
        if (!is_open()) return false;
        struct State {
            std::mutex m;
            std::condition_variable_any cv;
            bool done = false;
            beast::error_code ec;
        };
        auto state = std::make_shared<State>();
        auto done = [state](beast::error_code ec) {
            std::lock_guard lock(state->m);
            state->done = true;
            state->ec = ec;
            state->cv.notify_all();
        };
        auto self = this->shared_from_this();
        asio::post(ws_.get_executor(), [self, op = std::move(op), done]() mutable { op(*self, done); });
        std::unique_lock lock(state->m);
        // The wait wakes on the connection's end by itself. A callback of our own taking
        // `state->m` here would run at once, under this lock, when the end came first.
        state->cv.wait_for(lock, ended_.get_token(), server_.options.write_timeout, [&] { return state->done; });
        if (!state->done) {
            lock.unlock();
            abort();
            return false;
        }
        if (state->ec) end();
        return !state->ec;
    }

    ServerImpl& server_;
    websocket::stream<Stream> ws_;
    ConnSlot slot_;
    beast::flat_buffer buffer_;
    bool reading_ = false;  // touched on the connection's executor only
    std::mutex send_mutex_;  // one blocking send at a time
};

// ---- HTTP connection ----

template <class Stream>
class Session final : public Closable, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(ServerImpl& server, Stream&& stream, ConnSlot slot, std::string remote, bool secure)
        : server_(server), stream_(std::move(stream)), slot_(std::move(slot)), remote_(std::move(remote)),
          secure_(secure) {}
    ~Session() override { server_.untrack(this); }

    void run() {
        this->waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
        server_.track(this, this->weak_from_this());
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            idle();
        } else {
            beast::get_lowest_layer(stream_).expires_after(server_.options.handshake_timeout);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) {
                                            SPDLOG_DEBUG("{} TLS handshake failed: {}", self->remote_, ec.message());
                                            return self->drop();
                                        }
                                        self->idle();
                                    });
        }
    }

    void abort() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
    }

private:
    auto& lowest() { return beast::get_lowest_layer(stream_); }

    // Waits for the first byte of the next request under the idle limit.
    void idle() {
        if (server_.stopping) return drop();
        const auto now = steady_clock::now();
        this->waiting_since = now.time_since_epoch().count();
        if (buffer_.size() > 0) return read_header();
        if constexpr (PLAIN) return await_request(now);
        lowest().expires_after(server_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->drop();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    // Over plain TCP the next request is read straight from the socket, under the idle limit,
    // by a read that costs no system call while the peer has sent nothing (see drained_read.hpp).
    // A read started through the stream would arm and cancel the stream's own timer around it.
    void await_request(steady_clock::time_point now) {
        limit_wait(now + server_.options.idle_timeout);
        auto room = buffer_.prepare(4096);
        if (!reactor_) reactor_ = &reactor_of(lowest().socket());
        async_read_drained(*reactor_, lowest().socket(), room.data(), room.size(),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->end_wait();
                               if (ec || n == 0) return self->drop();  // an error, or the end of the stream
                               self->buffer_.commit(n);
                               self->read_header();
                           });
    }

    // Waits for the socket to turn writable, then goes on with `then(*this)`; an error, or the
    // limit running out first, ends the connection.
    template <class Then>
    void await_writable(std::chrono::milliseconds limit, Then then) {
        limit_wait(steady_clock::now() + limit);
        lowest().socket().async_wait(tcp::socket::wait_write,
                                     [self = this->shared_from_this(), then = std::move(then)](beast::error_code ec) {
                                         self->end_wait();
                                         if (ec) return self->drop();
                                         then(*self);
                                     });
    }

    // The limit of a wait on the socket, which ends the connection when it runs out first.
    // Nearly every wait ends long before its limit, and arming and cancelling a timer around
    // each cost as much as the rest of the wait: one timer serves all the connection's waits
    // and is set again only when it would ring too late. When it rings it looks at the wait
    // going on then, if any, and sleeps on until that one's limit if it has time left.
    void limit_wait(steady_clock::time_point deadline) {
        deadline_ = deadline;
        waiting_ = true;
        if (!timer_) timer_.emplace(stream_.get_executor());
        else if (armed_ && timer_->expiry() <= deadline) return;
        arm(deadline);
    }

    void arm(steady_clock::time_point at) {
        armed_ = true;
        // Setting the time cancels the wait before; a handler of an earlier one that was on its
        // way already tells by its turn that it is late. The timer does not keep the
        // connection: a connection that has gone takes its timer with it.
        timer_->expires_at(at);
        timer_->async_wait([weak = this->weak_from_this(), turn = ++arms_](beast::error_code e) {
            auto self = weak.lock();
            if (e || !self || self->arms_ != turn) return;
            self->armed_ = false;
            if (!self->waiting_) return;
            if (steady_clock::now() >= self->deadline_) return self->drop();
            self->arm(self->deadline_);
        });
    }

    void end_wait() noexcept { waiting_ = false; }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header));
        parser_->body_limit(server_.options.max_body);
        // A header already whole in the buffer (the first read usually brings it) is parsed
        // here, without another trip through the io loop.
        if (buffer_.size() > 0) {
            beast::error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (!ec ? parser_->is_header_done() : ec != http::error::need_more) return on_header(ec);
        }
        // A header that trickles in holds its connection for the shorter header limit only.
        // The stream's limits are set where a read or write through it starts, and only there:
        // each setting costs a look at the clock and a trip through the timer queue.
        lowest().expires_after(std::min(server_.options.read_timeout, server_.options.header_timeout));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // Each comparison below makes an error code of its own and asks its category.
        if (ec) [[unlikely]] {
            if (ec == http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
            if (ec == http::error::body_limit) return refuse(413, "Payload Too Large");
            if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
                ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
                return drop();
            return refuse(400, "Bad Request");
        }
        this->waiting_since = 0;
        auto& req = parser_->get();
        if (int status = framing_status(req); status == 501) return refuse(501, "Not Implemented");
        else if (status != 0) return refuse(400, "Bad Request");
        if (auto length = parser_->content_length(); length && *length > server_.options.max_body)
            return refuse(413, "Payload Too Large");
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            lowest().expires_after(server_.options.read_timeout);
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::const_buffer(cont.data(), cont.size()),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->drop();
                                  self->read_body();
                              });
            return;
        }
        if (parser_->is_done()) return dispatch();  // no body to wait for
        lowest().expires_after(server_.options.read_timeout);
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit) return self->refuse(413, "Payload Too Large");
            if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return self->drop();
            if (ec) return self->refuse(400, "Bad Request");
            self->dispatch();
        });
    }

    void dispatch() {
        raw_ = parser_->release();
        parser_.reset();
        Request request;
        request.method = std::string(raw_.method_string());
        request.target = std::string(raw_.target());
        std::string_view target = request.target;
        auto q = target.find('?');
        request.path = std::string(target.substr(0, q));
        if (request.path.empty()) request.path = "/";
        if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
        request.headers.reserve(static_cast<std::size_t>(std::distance(raw_.begin(), raw_.end())));
        for (const auto& field : raw_) request.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
        request.body = std::move(raw_.body());
        raw_.body().clear();
        request.remote = remote_;
        request.secure = secure_;
        keep_alive_ = raw_.keep_alive();
        head_ = raw_.method() == http::verb::head;
        if (!server_.pool || server_.router.runs_inline(request)) {
            // Handlers that never wait run right here, without a hand-over to another thread.
            Response res = server_.router.handle(request);
            return answer(std::move(res), std::move(request));
        }
        auto self = this->shared_from_this();
        auto watch = std::make_shared<Watch>();
        request.stop = watch->abandoned.get_token();
        watch_peer(std::move(watch));
        const bool waits = server_.router.waits(request);
        auto shared = std::make_shared<Request>(std::move(request));
        auto work = [self, shared, waits] {
            Response res = self->server_.router.handle(*shared);
            if (waits) self->server_.waiting.fetch_sub(1);
            asio::post(self->stream_.get_executor(), [self, shared, res = std::move(res)]() mutable {
                self->answer(std::move(res), std::move(*shared));
            });
        };
        bool queued = false;
        if (!waits) {
            queued = server_.pool->try_post(std::move(work));
        } else if (server_.waiting.fetch_add(1) < server_.options.max_waiting) {
            // A wait may last as long as a job: on a thread of its own, never a worker.
            queued = server_.spawn(std::move(work));
            if (!queued) server_.waiting.fetch_sub(1);
        } else {
            server_.waiting.fetch_sub(1);
        }
        if (!queued) {
            keep_alive_ = false;
            answer(Response::text(503, "Service Unavailable"), {});
        }
    }

    void refuse(int status, std::string text) {
        keep_alive_ = false;
        head_ = false;
        answer(Response::text(status, std::move(text)), {});
    }

    // While a handler runs nothing reads the socket; a wait for it to turn readable tells a
    // peer that hung up (end of stream, or an error) from one that sends its next request.
    struct Watch {
        std::stop_source abandoned;
        bool answered = false;  // touched on the connection's thread only
    };

    void watch_peer(std::shared_ptr<Watch> watch) {
        watch_ = watch;
        lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), watch](
                                                                  beast::error_code ec) {
            if (watch->answered) return;
            // Data: the peer is still there (a pipelined request waits its turn).
            if (!ec && !platform::peer_gone(self->lowest().socket().native_handle())) return;
            watch->abandoned.request_stop();
        });
    }

    void answer(Response res, Request request) {
        if (auto watch = std::exchange(watch_, nullptr)) {
            watch->answered = true;
            beast::error_code ec;
            lowest().socket().cancel(ec);
        }
        if (res.upgrade) return upgrade(std::move(res), std::move(request));
        raw_ = {};  // the request's fields are not kept while the connection waits for the next
        if (server_.stopping) keep_alive_ = false;
        const unsigned s = res.status >= 0 && res.status < 1000 ? static_cast<unsigned>(res.status) : 500u;
        const bool no_body = (s >= 100 && s < 200) || s == 204 || s == 304;
        if (std::ranges::none_of(res.headers, [](const auto& h) { return framing_field(h.first); }) &&
            (PLAIN || no_body || head_ || res.body.size() <= SMALL_FILE))
            return answer_direct(std::move(res), s, no_body);
        auto msg = std::make_shared<BeastResponse>();
        msg->version(11);
        msg->result(s);
        for (auto& [name, value] : res.headers)
            if (sendable(name, value)) msg->insert(name, value);
        if (no_body) {
            msg->body() = Body();
        } else if (head_) {
            msg->content_length(res.body.size());
        } else {
            msg->body() = std::move(res.body);
            msg->content_length(msg->body().size());
        }
        msg->keep_alive(keep_alive_);
        write(msg, std::make_shared<http::serializer<false, AnswerBody>>(*msg));
    }

    static bool sendable(std::string_view name, std::string_view value) {
        if (!name.empty() && header_safe(name) && header_safe(value)) return true;
        SPDLOG_WARN("dropped an answer header that cannot be sent: {}", name);
        return false;
    }

    // Fields whose meaning the framing below sets; an answer whose handler set one of them
    // goes through Beast's fields, which reconcile them with the body.
    static bool framing_field(std::string_view name) noexcept {
        return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
               beast::iequals(name, "connection");
    }

    static constexpr bool PLAIN = std::is_same_v<Stream, beast::tcp_stream>;

    // An answer on its way: its header as it goes on the wire, and the body's bytes in memory
    // when it is not sent from its file.
    struct Outgoing {
        std::string head;
        Body body;
        std::string_view bytes;           // in `body`'s text, or in `read`
        std::unique_ptr<char[]> read;     // a small file's bytes
        bool from_file = false;           // the body follows the header by sendfile
        ~Outgoing() { SmallBuffers::give(std::move(read)); }
        [[nodiscard]] std::size_t total() const noexcept { return head.size() + bytes.size(); }
    };

    // The header is written here, straight into one buffer, rather than built field by field
    // in Beast's ordered field set and walked by its serializer: per request that cost as much
    // as the site lookup. The wire form is the same: the status line, the handler's fields in
    // their order, Content-Length, then "Connection: close" when the connection ends with this
    // answer. Over TLS only small answers come here, header and body in one record: the TLS
    // stream writes one buffer at a time, a record and a packet each.
    void answer_direct(Response res, unsigned s, bool no_body) {
        auto out = std::make_shared<Outgoing>();
        auto& head = out->head;
        head.reserve(256);
        const auto reason = http::obsolete_reason(http::int_to_status(s));
        head.append("HTTP/1.1 ").append(std::to_string(s)).append(" ").append(reason.data(), reason.size()).append("\r\n");
        for (const auto& [name, value] : res.headers)
            if (sendable(name, value)) head.append(name).append(": ").append(value).append("\r\n");
        if (!no_body) head.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
        if (!keep_alive_) head.append("Connection: close\r\n");
        head.append("\r\n");
        if (!no_body && !head_) {
            out->body = std::move(res.body);
            if (const std::string* text = out->body.text()) {
                out->bytes = *text;
            } else if (const FileSlice* f = out->body.file_slice(); f && f->length > 0) {
                // A file goes from the page cache to the socket without a copy. A small one is
                // read instead and leaves with its header in one write: one packet and one call
                // rather than two.
                if (PLAIN && f->length > SMALL_FILE) {
                    out->from_file = true;
                } else {
                    out->read = SmallBuffers::take();
                    const auto length = static_cast<std::size_t>(f->length);
                    try {
                        // Fewer bytes: the file shrank under us. The connection ends rather
                        // than send a body shorter than its announced length.
                        if (platform::read_at(*f->file, f->offset, out->read.get(), length) != length) return drop();
                    } catch (const std::system_error&) {
                        return drop();
                    }
                    out->bytes = std::string_view(out->read.get(), length);
                }
            }
        }
        if constexpr (!PLAIN) {
            out->head.append(out->bytes);
            out->bytes = {};
            return sent(std::move(out), 0);
        }
        // Most answers go whole in one call made here, without a round through the io loop;
        // whatever the socket did not take goes under the write limit. With a file body the
        // header leaves on its own rather than held back for the file's first bytes: joined
        // to them, an answer of a segment's size no longer fits one and its tail waits for the
        // sender's pacing (paced congestion control such as BBR): 64 KiB answers lost about a
        // quarter of their rate.
        const std::array<platform::Piece, 2> pieces{{{out->head.data(), out->head.size()}, {out->bytes.data(), out->bytes.size()}}};
        const auto n = platform::send_pieces(lowest().socket().native_handle(),
                                             std::span(pieces.data(), out->bytes.empty() ? 1 : 2));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return drop();
        sent(std::move(out), n < 0 ? 0 : static_cast<std::size_t>(n));
    }

    // Goes on with an answer of which `done` bytes are sent.
    void sent(std::shared_ptr<Outgoing> out, std::size_t done) {
        if (done < out->total()) {
            lowest().expires_after(server_.options.write_timeout);
            // An empty buffer of the two (the header all sent, or no body) is passed over.
            const std::size_t in_head = std::min(done, out->head.size()), in_body = done - in_head;
            const std::array<asio::const_buffer, 2> rest{
                asio::buffer(out->head.data() + in_head, out->head.size() - in_head),
                asio::buffer(out->bytes.data() + in_body, out->bytes.size() - in_body)};
            stream_.async_write_some(rest,
                                     [self = this->shared_from_this(), out, done](beast::error_code ec, std::size_t n) {
                                         if (ec) return self->drop();
                                         self->sent(out, done + n);
                                     });
            return;
        }
        if constexpr (PLAIN) {
            if (out->from_file) {
                const FileSlice& f = *out->body.file_slice();
                return send_file(std::shared_ptr<const Body>(out, &out->body), f.offset, f.length);
            }
        }
        if (!keep_alive_) return finish();
        idle();
    }

    // Sends a file part with sendfile, waiting for the socket when its buffer is full; a wait
    // longer than the write limit ends the connection.
    void send_file(std::shared_ptr<const Body> body, std::uint64_t offset, std::uint64_t left) {
        auto& socket = lowest().socket();
        // Set once per connection; setting it again would cost a system call per answer.
        if (!socket.native_non_blocking()) {
            beast::error_code ec;
            socket.native_non_blocking(true, ec);
            if (ec) return drop();
        }
        const int file = body->file_slice()->file->get();
        std::uint64_t sent_now = 0;
        while (left > 0) {
            const auto n = platform::send_file_part(socket.native_handle(), file, offset,
                                                    static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            if (n > 0) {
                offset += static_cast<std::uint64_t>(n);
                left -= static_cast<std::uint64_t>(n);
                sent_now += static_cast<std::uint64_t>(n);
                // Let other connections of this thread have a turn now and then.
                if (sent_now >= (64u << 20) && left > 0) {
                    asio::post(stream_.get_executor(), [self = this->shared_from_this(), body, offset, left] {
                        self->send_file(body, offset, left);
                    });
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return await_writable(server_.options.write_timeout,
                                      [body, offset, left](auto& self) { self.send_file(body, offset, left); });
            // An error, or the file shrank under us: the answer cannot be completed.
            return drop();
        }
        if (!keep_alive_) return finish();
        idle();
    }

    // Writes piece by piece so that the time limit measures progress, not the whole body.
    void write(std::shared_ptr<BeastResponse> msg, std::shared_ptr<http::serializer<false, AnswerBody>> sr) {
        lowest().expires_after(server_.options.write_timeout);
        http::async_write_some(stream_, *sr,
                               [self = this->shared_from_this(), msg, sr](beast::error_code ec, std::size_t) {
                                   if (ec) return self->drop();
                                   if (!sr->is_done()) return self->write(msg, sr);
                                   if (!self->keep_alive_) return self->finish();
                                   self->idle();
                               });
    }

    void upgrade(Response res, Request request) {
        if (server_.stopping) return drop();
        if (server_.websockets.fetch_add(1) >= server_.options.max_websockets) {
            server_.websockets.fetch_sub(1);
            keep_alive_ = false;
            return answer(Response::text(503, "Service Unavailable"), {});
        }
        lowest().expires_never();
        auto ws = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), std::move(slot_));
        ws->run(std::move(raw_), std::move(request), std::move(res.upgrade));
    }

    // Ends the connection after its last answer: stop sending, then let the peer read it.
    void finish() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            lowest().expires_after(milliseconds(1000));
            drain();
        } else {
            lowest().expires_after(milliseconds(1000));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->drop(); });
        }
    }

    // Reads and discards what the peer still sends, so that closing does not reset the
    // connection before it has read the answer.
    void drain() {
        // Made only here: a buffer in every connection would cost its size per open connection.
        if (!discard_) discard_ = std::make_unique_for_overwrite<char[]>(DISCARD);
        stream_.async_read_some(asio::buffer(discard_.get(), DISCARD),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->drop();
                                    self->drain();
                                });
    }

    void drop() {
        beast::error_code ec;
        lowest().socket().close(ec);
        // Nothing is waited for any more: the io loop need not keep the timer.
        if (std::exchange(armed_, false)) timer_->cancel();
    }

    ServerImpl& server_;
    Stream stream_;
    ConnSlot slot_;
    std::string remote_;
    bool secure_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    BeastRequest raw_;
    // File bodies up to this size are read and sent with their header rather than by sendfile:
    // below it the copies cost less than the second call. Over TLS, answers up to it leave in
    // one record with their header.
    static constexpr std::uint64_t SMALL_FILE = SmallBuffers::SIZE;

    bool keep_alive_ = true;
    bool head_ = false;
    std::shared_ptr<Watch> watch_;  // while a handler runs
    static constexpr std::size_t DISCARD = 4096;
    std::unique_ptr<char[]> discard_;  // while the connection ends
    asio::detail::reactor* reactor_ = nullptr;  // the socket's, once it was looked up
    // The limit of the socket's waits: what the current one may last, and the timer's state.
    std::optional<asio::steady_timer> timer_;
    steady_clock::time_point deadline_;
    bool waiting_ = false;
    bool armed_ = false;
    std::uint64_t arms_ = 0;  // times the timer was set, which tells a late handler
};


}  // namespace httpd::detail
