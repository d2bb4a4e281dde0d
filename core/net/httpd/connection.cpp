// The server's sockets: listening, one connection per client (plain or TLS) with its time
// limits, the worker pool that runs handlers, and WebSocket sessions. This is the only file
// that instantiates Beast and Asio; everything else sees the plain types of httpd.hpp.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <csignal>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "core/net/httpd.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/fd.hpp"
#include "core/base/text.hpp"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// ---- listening socket ----

Listener Listener::bind(const std::string& address, std::uint16_t port) {
    beast::error_code ec;
    // Takes numeric addresses only: nothing is looked up, so a host name such as "localhost" ends
    // in the error below.
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) throw errors::Error("not an IP address: " + address);
    const tcp::endpoint endpoint(ip, port);
    // Opened here rather than by Asio so that the descriptor is close-on-exec from its first
    // moment: a tool started by another thread meanwhile must not inherit it.
    platform::Fd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw errors::Error(std::string("socket: ") + std::strerror(errno));
    // A context just for this call. Nothing runs on it; it lets the acceptor set options, bind and
    // listen before the descriptor is taken back out.
    asio::io_context context;
    tcp::acceptor acceptor(context);
    // The descriptor stays owned by fd until the acceptor has accepted it, so a failure here still
    // closes it. After that fd lets go, since two owners would close the same number twice.
    acceptor.assign(endpoint.protocol(), fd.get(), ec);
    if (ec) throw errors::Error("socket: " + ec.message());
    (void)fd.release();
    (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Address reuse is set before this call because it only influences a bind that comes after it.
    if (acceptor.bind(endpoint, ec))
        throw errors::Error("bind " + address + ":" + std::to_string(port) + ": " + ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) throw errors::Error("listen: " + ec.message());
    // With port 0 the kernel picks a free port, so the port is read back from the socket instead
    // of being copied from the argument.
    const auto actual = acceptor.local_endpoint(ec).port();
    // Takes the descriptor back before the acceptor is destroyed, which would otherwise close the
    // listening socket on return.
    fd.reset(acceptor.release(ec));
    if (ec) throw errors::Error("listen: " + ec.message());
    return Listener(std::move(fd), address, actual);
}

namespace {

// ---- the worker pool ----

// A fixed number of threads taking work from a bounded queue; a full queue refuses work.
class Pool {
public:
    // At least one thread is started, even for a count of 0, or queued work would wait forever.
    // The threads start in the constructor's body, when the mutex, the queue and the condition
    // they use already exist.
    Pool(std::size_t threads, std::size_t capacity) : capacity_(capacity) {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
    ~Pool() { stop(); }

    // Never blocks: returns false when the queue is full or the pool has stopped, and the caller
    // must then answer for the work itself. The capacity counts waiting work, not running work:
    // with 4 threads and a capacity of 16, up to 20 requests can be in hand.
    bool try_post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(work));
        }
        // Notified after the lock is released, so that the woken thread does not run straight into
        // a held mutex.
        ready_.notify_one();
        return true;
    }

    // Lets running work finish, drops what waits, joins the threads.
    void stop() noexcept {
        // Dropped work is destroyed when this function returns, outside the lock and after the
        // joins. Its captures can hold the last reference to a connection, whose destructor should
        // not run under the pool's mutex.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(queue_);
        }
        for (auto& t : threads_) t.request_stop();
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    // Each worker's loop: wait for work or a stop request, take one item from the front, run it.
    // Work therefore starts in the order it was posted.
    void run(std::stop_token stop) {
        while (true) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The wait also ends when the stop token is triggered, even with an empty queue.
                ready_.wait(lock, stop, [&] { return !queue_.empty(); });
                // A stop request wins over queued work, so an item not yet taken when the pool
                // stops does not run.
                if (stop.stop_requested() || queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the mutex, so a slow handler holds up neither try_post nor the other
            // workers.
            work();
        }
    }

    std::size_t capacity_;
    std::mutex mutex_;  // guards queue_ and stopped_
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    std::vector<std::jthread> threads_;
};

// ---- the answer body: bytes in memory or a part of a file, read as it is sent ----

struct AnswerBody {
    using value_type = Body;
    static std::uint64_t size(const value_type& body) { return body.size(); }

    // Hands the serializer one buffer at a time. It keeps a reference to the body, so the message
    // must outlive the serializer; the write paths capture both in their completion handlers for
    // this reason.
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        // Returns the next buffer and whether more follow, or none at the end. A file part of 600
        // KiB comes as 256, 256 and 88 KiB, the last one with the flag false.
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (const std::string* text = body_.text()) {
                // Text is handed out whole and once, straight from the body's own memory; an empty
                // text yields no buffer at all.
                if (done_ || text->empty()) return boost::none;
                done_ = true;
                return std::make_pair(asio::const_buffer(text->data(), text->size()), false);
            }
            const FileSlice& f = *body_.file_slice();
            if (pos_ >= f.length) return boost::none;
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, f.length - pos_));
            buffer_.resize(n);
            // Reads at an explicit position, so the descriptor's own file offset is neither used
            // nor moved.
            ssize_t got = ::pread(f.file->get(), buffer_.data(), n, static_cast<off_t>(f.offset + pos_));
            if (got <= 0) {
                // The file shrank or broke under us: end the connection rather than send a
                // body shorter than its announced length.
                ec = beast::error_code(got < 0 ? errno : EIO, beast::system_category());
                return boost::none;
            }
            pos_ += static_cast<std::uint64_t>(got);
            // A short read is fine: pos_ advances by what was really read, and the next call goes
            // on from there. The buffer is reused, so its content is valid only until that call.
            return std::make_pair(asio::const_buffer(buffer_.data(), static_cast<std::size_t>(got)), pos_ < f.length);
        }

    private:
        static constexpr std::size_t CHUNK = 256 * 1024;
        const value_type& body_;
        std::uint64_t pos_ = 0;
        bool done_ = false;
        std::string buffer_;
    };
};

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<AnswerBody>;

// One Host, and a body framed only by Content-Length or a last coding of "chunked": anything
// else lets two readers of the same bytes disagree about where a request ends.
bool framing_ok(const http::request_header<>& req) {
    std::size_t hosts = 0;
    // Several Transfer-Encoding fields count as one list in their order of appearance: "gzip"
    // followed by "chunked" becomes "gzip,chunked", of which only the last coding is judged.
    std::string codings;
    for (const auto& field : req) {
        if (beast::iequals(field.name_string(), "host")) ++hosts;
        if (beast::iequals(field.name_string(), "transfer-encoding")) {
            if (!codings.empty()) codings += ',';
            codings += std::string(field.value());
        }
    }
    if (hosts > 1) return false;
    if (req.find(http::field::transfer_encoding) == req.end()) return true;
    std::string_view last(codings);
    // Keeps what follows the last comma. "gzip, chunked" leaves " chunked", which passes once
    // trimmed; "chunked, gzip" leaves "gzip" and fails, and so does a trailing comma, which leaves
    // an empty name.
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    return beast::iequals(last, "chunked");
}

bool header_safe(std::string_view s) noexcept {
    // The explicit length of 3 makes the NUL part of the searched set; without it the literal
    // would end there. A line break let through would let a header value start a new header line.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// ---- WebSocket sessions, as handlers see them ----

class WebSocket::Impl {
public:
    virtual ~Impl() = default;
    virtual bool send(std::string_view data, bool binary) = 0;
    virtual bool send_ping(std::string_view payload) = 0;
    virtual void send_close(std::uint16_t code, std::string_view reason) = 0;
    virtual void resume_reading() = 0;

    // Called from the handler's thread. Returns the oldest message, or nothing on timeout, on a
    // stop request or once the session has ended. Messages that arrived before the end are still
    // handed out first, because the inbox is checked rather than the ended state.
    std::optional<Message> receive(std::stop_token stop, milliseconds timeout) {
        std::unique_lock lock(mutex_);
        auto ended = ended_.get_token();
        // Wakes the wait when the session ends, as the wait itself watches only the caller's
        // token. The callback must not lock mutex_: if the session has already ended it runs right
        // here, with the mutex held.
        std::stop_callback wake(ended, [this] { arrived_.notify_all(); });
        arrived_.wait_for(lock, stop, timeout, [&] { return !inbox_.empty() || ended.stop_requested(); });
        if (inbox_.empty()) return std::nullopt;
        Message m = std::move(inbox_.front());
        inbox_.pop_front();
        inbox_bytes_ -= m.data.size();
        // Reading resumes only below half of both limits, so that it does not flip on and off with
        // each message. Paused at 64 small messages, it resumes with the 33rd receive, which
        // leaves 31.
        bool resume = paused_ && inbox_.size() < INBOX / 2 && inbox_bytes_ < INBOX_BYTES / 2;
        if (resume) paused_ = false;
        // Unlocked first so that the override does not run under the inbox mutex.
        lock.unlock();
        if (resume) resume_reading();
        return m;
    }

    // Called on the connection's side: true when reading should go on.
    bool deliver(Message m) {
        std::lock_guard lock(mutex_);
        // The message is stored even when it crosses a limit; the limits only decide whether
        // another read is started. The inbox can thus exceed INBOX_BYTES by part of one message.
        inbox_bytes_ += m.data.size();
        inbox_.push_back(std::move(m));
        arrived_.notify_all();
        // A handler that does not read stops the reading: the peer then waits on its socket.
        if (inbox_.size() >= INBOX || inbox_bytes_ >= INBOX_BYTES) paused_ = true;
        return !paused_;
    }

    void end() noexcept {
        // The stop is requested before the mutex is taken. A receiver that had just checked its
        // condition but was not yet asleep can miss the first wake-up; the second one, sent under
        // the mutex, reaches it.
        ended_.request_stop();
        std::lock_guard lock(mutex_);
        arrived_.notify_all();
    }
    std::stop_token ended() const noexcept { return ended_.get_token(); }
    // Turns false as soon as a close is asked for, before the closing handshake is over, whereas
    // ended() fires only when the session is really finished.
    bool is_open() const noexcept { return !ended_.stop_requested() && !closing_.load(); }

protected:
    static constexpr std::size_t INBOX = 64;
    static constexpr std::size_t INBOX_BYTES = 4u << 20;
    // Also serves as the "session is over" flag; requesting the stop a second time has no effect,
    // so end() may be called from several places.
    std::stop_source ended_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;  // guards inbox_ and paused_
    std::condition_variable_any arrived_;
    std::deque<Message> inbox_;
    // Sum of the data sizes in inbox_, changed under the same mutex.
    std::size_t inbox_bytes_ = 0;
    bool paused_ = false;
};

bool WebSocket::send_text(std::string_view text) { return impl_->send(text, false); }
bool WebSocket::send_binary(std::string_view bytes) { return impl_->send(bytes, true); }
bool WebSocket::ping(std::string_view payload) { return impl_->send_ping(payload); }
void WebSocket::close(std::uint16_t code, std::string_view reason) { impl_->send_close(code, reason); }
std::optional<WebSocket::Message> WebSocket::receive(std::stop_token stop, milliseconds timeout) {
    return impl_->receive(std::move(stop), timeout);
}
std::stop_token WebSocket::ended() const noexcept { return impl_->ended(); }
bool WebSocket::open() const noexcept { return impl_->is_open(); }

namespace {

class ServerImpl;

// Something the server can shut when it stops.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void abort() = 0;
    // Since when (steady clock, in ticks) the connection has waited for a request's header;
    // 0 while it handles a request or carries a WebSocket.
    std::atomic<std::int64_t> waiting_since{0};
};

// Counts one open connection for as long as it lives (moved from HTTP to WebSocket session).
class ConnSlot {
public:
    explicit ConnSlot(std::atomic<std::size_t>* count) : count_(count) { count_->fetch_add(1); }
    // The source is left with a null pointer, so its destructor does not count down: one
    // connection stays counted once, however often the slot is moved.
    ConnSlot(ConnSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    ConnSlot& operator=(ConnSlot&&) = delete;
    ~ConnSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    std::atomic<std::size_t>* count_;
};

class ServerImpl final : public Server {
public:
    ServerImpl(Router router, Options options) : router(std::move(router)), options(std::move(options)) {}
    ~ServerImpl() override { stop(); }

    void start(Listener listener, std::optional<Tls> tls);
    std::uint16_t port() const noexcept override { return port_; }
    std::size_t connections() const noexcept override { return open.load(); }
    void stop() noexcept override;

    // Stores a weak reference, so being listed here does not keep a connection alive. The key is
    // the session's own address, and the session's destructor removes it before that address can
    // be used again.
    void track(void* key, std::weak_ptr<Closable> c) {
        std::lock_guard lock(sessions_mutex_);
        sessions_[key] = std::move(c);
    }
    void untrack(void* key) {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(key);
    }
    // Runs a WebSocket handler on a thread of its own.
    void spawn(std::function<void()> work);
    // Closes the connection that has waited longest for a request's header; false when none waits.
    bool evict_oldest_waiting();

    // Read by the pool's threads without a lock, which rests on its being const.
    const Router router;
    const Options options;
    // Held by pointer so that stop() can destroy it at a chosen moment, while the other members
    // still exist.
    std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
    std::optional<asio::ssl::context> ssl;
    std::unique_ptr<Pool> pool;
    // Connections alive now. A ConnSlot raises it when a connection is accepted and lowers it when
    // the last owner of that slot is destroyed.
    std::atomic<std::size_t> open{0};
    // Raised in Session::upgrade before the WebSocket session exists and lowered by that session's
    // destructor; every raise needs exactly one matching lowering.
    std::atomic<std::size_t> websockets{0};
    std::atomic<bool> stopping{false};

private:
    void accept();

    std::uint16_t port_ = 0;
    // The acceptor, the retry timer and their closing all run on this strand, so they need no lock
    // of their own.
    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> retry_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> io_threads_;
    std::mutex sessions_mutex_;  // guards sessions_
    std::unordered_map<void*, std::weak_ptr<Closable>> sessions_;
    // A WebSocket handler's thread with a flag that it has finished, so that spawn can join it
    // without waiting for a handler still at work.
    struct Spawned {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex spawn_mutex_;  // guards spawned_
    std::list<Spawned> spawned_;
    std::string alpn_;  // the ALPN list in wire form, read by OpenSSL's callback
    std::once_flag stopped_;
};

// ---- WebSocket session on a stream ----

template <class Stream>
class WsSession final : public WebSocket::Impl,
                        public Closable,
                        public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(ServerImpl& server, Stream&& stream, ConnSlot slot)
        : server_(server), ws_(std::move(stream)), slot_(std::move(slot)) {}
    ~WsSession() override {
        // Gives back the place taken in Session::upgrade, also when the handshake failed and no
        // handler ever ran.
        server_.websockets.fetch_sub(1);
        server_.untrack(this);
    }

    // Takes over after the upgrade: answers the handshake, starts reading, then starts the handler
    // on its own thread. Must be called once the object is held by a shared_ptr, as the pending
    // operations keep it alive through one.
    void run(BeastRequest request, Request plain, std::shared_ptr<const WsHandler> handler) {
        server_.track(this, this->weak_from_this());
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = server_.options.handshake_timeout;
        // A ping goes out after half the idle limit; a peer that answers nothing is dropped.
        limits.idle_timeout = server_.options.websocket_idle_timeout;
        limits.keep_alive_pings = true;
        // The WebSocket stream runs its own timers from here on; a deadline left on the TCP stream
        // would compete with them.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(limits);
        // A longer message closes the connection with 1009.
        ws_.read_message_max(server_.options.max_message);
        auto self = this->shared_from_this();
        // The handshake refers to the request until it completes, so the completion handler holds
        // it too.
        auto req = std::make_shared<BeastRequest>(std::move(request));
        ws_.async_accept(*req, [self, req, plain = std::move(plain), handler](beast::error_code ec) mutable {
            if (ec) {
                SPDLOG_DEBUG("WebSocket handshake failed: {}", ec.message());
                self->end();
                return;
            }
            // Reading starts before the handler does and goes on independently of it, so pings and
            // the peer's close are dealt with even while the handler is busy elsewhere.
            self->read();
            // The handler may block in send and receive for as long as the session lasts, which
            // would tie up a pool worker or a network thread.
            self->server_.spawn([self, plain = std::move(plain), handler] {
                WebSocket socket(self);
                try {
                    (*handler)(socket, plain);
                } catch (const std::exception& e) {
                    SPDLOG_ERROR("WebSocket {} failed: {}", plain.path, e.what());
                }
                // A handler that returns or throws a standard exception without closing still ends
                // the session with the normal close code.
                if (self->is_open()) self->send_close(1000, "");
            });
        });
    }

    bool send(std::string_view data, bool binary) override {
        // The data is copied because the write can outlive this call: after a timeout the caller
        // gets control back and may free its memory while the operation is still pending.
        return blocking([data = std::string(data), binary](WsSession& s, auto done) mutable {
            auto buf = std::make_shared<std::string>(std::move(data));
            // Set on the executor right before the write it applies to; since blocking sends take
            // turns, no other message can change the kind in between.
            s.ws_.binary(binary);
            s.ws_.async_write(asio::buffer(*buf), [buf, done](beast::error_code ec, std::size_t) { done(ec); });
        });
    }

    bool send_ping(std::string_view payload) override {
        return blocking([payload = std::string(payload)](WsSession& s, auto done) {
            // A control frame carries at most 125 bytes, so a longer payload is cut.
            websocket::ping_data data(payload.substr(0, 125));
            s.ws_.async_ping(data, [done](beast::error_code ec) { done(ec); });
        });
    }

    void send_close(std::uint16_t code, std::string_view reason) override {
        // Waits for a send under way, so the close frame is posted after it and not into the
        // middle of it.
        std::lock_guard lock(send_mutex_);
        // The exchange makes the first caller the one that closes; later calls do nothing. From
        // here on is_open() is false, and new sends are refused.
        if (closing_.exchange(true) || ended_.stop_requested()) return;
        auto self = this->shared_from_this();
        websocket::close_reason why;
        why.code = code;
        // The close frame's 125 bytes also hold the two-byte code, which leaves 123 for the
        // reason.
        why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
        asio::post(ws_.get_executor(), [self, why] {
            // The session ends whether or not the peer answers the close properly, so a waiting
            // receive is released in both cases.
            self->ws_.async_close(why, [self](beast::error_code) { self->end(); });
        });
    }

    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->read(); });
    }

    void abort() override {
        // Ends the session first, so that a handler blocked in receive wakes without waiting for
        // the executor. The socket itself is closed on the executor, where the other operations on
        // the stream run.
        end();
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

private:
    void read() {
        // Two reads must not overlap on one stream, and a read can be asked for both by the
        // previous read's completion and by resume_reading.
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
            // When the inbox is full no new read starts and the chain ends here; receive starts it
            // again through resume_reading.
            if (self->deliver(std::move(m))) self->read();
        });
    }

    // Starts `op` on the connection's executor and waits for it, at most the write time
    // limit; a write that makes no progress in that time ends the connection.
    template <class Op>
    bool blocking(Op op) {
        // Held until the operation completes or is given up, so callers on several threads send
        // one after another.
        std::lock_guard send_lock(send_mutex_);
        if (!is_open()) return false;
        // Shared by the waiting caller and the completion handler, because the caller may stop
        // waiting and return before the operation completes.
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
        // The operation runs on the connection's executor while this thread waits, so the method
        // must not be called from that executor: the posted work could not start until the wait
        // had timed out.
        asio::post(ws_.get_executor(), [self, op = std::move(op), done]() mutable { op(*self, done); });
        std::unique_lock lock(state->m);
        auto ended = ended_.get_token();
        std::stop_callback wake(ended, [state] {
            std::lock_guard l(state->m);
            state->cv.notify_all();
        });
        state->cv.wait_for(lock, ended, server_.options.write_timeout, [&] { return state->done; });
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

    // Separate from the constructor because it needs a shared_ptr to this object. From here on
    // each pending operation holds one, and the session is destroyed when the last of them is
    // gone.
    void run() {
        // Counts as waiting from the start, so a peer that dawdles in the TLS handshake can also
        // be evicted when the server is full.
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
        // Reached between two requests, so a stopping server closes a kept-alive connection here
        // instead of taking another request from it.
        if (server_.stopping) return drop();
        this->waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
        // Bytes already buffered are the start of a request the client sent without waiting for
        // the previous answer. Waiting for new bytes first could stall it, as the client may have
        // nothing more to send.
        if (buffer_.size() > 0) return read_header();
        lowest().expires_after(server_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->drop();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    void read_header() {
        // A parser handles a single message, so each request gets a fresh one. The buffer is kept,
        // as it may hold bytes of the request after this one.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header));
        // Counts the body bytes as they are read, which also limits a chunked body that announces
        // no length.
        parser_->body_limit(server_.options.max_body);
        // A header that trickles in holds its connection for the shorter header limit only.
        lowest().expires_after(std::min(server_.options.read_timeout, server_.options.header_timeout));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
        if (ec == http::error::body_limit) return refuse(413, "Payload Too Large");
        // The peer is gone or the time is up, so the connection is closed without an answer. Other
        // parse errors below are answered with 400.
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
            return drop();
        if (ec) return refuse(400, "Bad Request");
        // The header is complete, so the connection is no longer a candidate for eviction.
        this->waiting_since = 0;
        // Replaces the header's deadline with a new one that covers the rest of the request,
        // including the 100 Continue.
        lowest().expires_after(server_.options.read_timeout);
        auto& req = parser_->get();
        if (!framing_ok(req)) return refuse(400, "Bad Request");
        // Checked before 100 Continue is sent, so a client is not invited to send a body that
        // would then be refused.
        if (auto length = parser_->content_length(); length && *length > server_.options.max_body)
            return refuse(413, "Payload Too Large");
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            // Static because the write is asynchronous and reads these bytes after this function
            // has returned.
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::const_buffer(cont.data(), cont.size()),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->drop();
                                  self->read_body();
                              });
            return;
        }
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
        // Nothing is read or written while the handler works, and its running time is not limited
        // here.
        lowest().expires_never();
        // Kept as a member after the plain copy is made: an upgrade needs the original header for
        // the WebSocket handshake.
        raw_ = parser_->release();
        parser_.reset();
        auto request = std::make_shared<Request>();
        request->method = std::string(raw_.method_string());
        request->target = std::string(raw_.target());
        std::string_view target = request->target;
        auto q = target.find('?');
        // "/a?x=1" gives the path "/a" and the query "x=1"; without a '?' the whole target is the
        // path, and "?x=1" gives "/". Nothing is percent-decoded here.
        request->path = std::string(target.substr(0, q));
        if (request->path.empty()) request->path = "/";
        if (q != std::string_view::npos) request->query = std::string(target.substr(q + 1));
        // Names are lowercased, so handlers compare them directly; a repeated field stays as
        // separate entries.
        for (const auto& field : raw_) request->headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
        request->body = std::move(raw_.body());
        raw_.body().clear();
        request->remote = remote_;
        request->secure = secure_;
        keep_alive_ = raw_.keep_alive();
        head_ = raw_.method() == http::verb::head;
        auto self = this->shared_from_this();
        // The handler runs on a pool thread, and its answer is posted back to the connection's
        // executor, since the stream is used from there. The captured self keeps the session alive
        // meanwhile; if the pool drops the work, that reference goes with it.
        bool queued = server_.pool->try_post([self, request] {
            Response res = self->server_.router.handle(*request);
            asio::post(self->stream_.get_executor(), [self, request, res = std::move(res)]() mutable {
                self->answer(std::move(res), std::move(*request));
            });
        });
        // A full queue is answered at once from the network thread, so overload shows as a quick
        // 503 and not as a growing delay.
        if (!queued) {
            keep_alive_ = false;
            answer(Response::text(503, "Service Unavailable"), {});
        }
    }

    void refuse(int status, std::string text) {
        // After a refusal it is not known where the next request would begin in the bytes that
        // follow, so the connection cannot be reused.
        keep_alive_ = false;
        // head_ still holds the value of the previous request on this connection; after a HEAD,
        // the refusal would otherwise go out without its text.
        head_ = false;
        answer(Response::text(status, std::move(text)), {});
    }

    void answer(Response res, Request request) {
        // An upgrade writes no answer here: the WebSocket handshake produces it.
        if (res.upgrade) return upgrade(std::move(res), std::move(request));
        auto msg = std::make_shared<BeastResponse>();
        msg->version(11);
        // Beast throws on a status above 999, and a negative one makes no sense as unsigned: -1
        // and 1000 both become 500.
        msg->result(res.status >= 0 && res.status < 1000 ? static_cast<unsigned>(res.status) : 500u);
        for (auto& [name, value] : res.headers) {
            if (!header_safe(name) || !header_safe(value) || name.empty()) {
                SPDLOG_WARN("dropped an answer header that cannot be sent: {}", name);
                continue;
            }
            // Adds instead of replacing, so a header may appear several times, as Set-Cookie does.
            msg->insert(name, value);
        }
        const unsigned s = msg->result_int();
        // These statuses are defined to have no body, so a body set by the handler is left out and
        // no length is computed for them.
        const bool no_body = (s >= 100 && s < 200) || s == 204 || s == 304;
        if (no_body) {
            msg->body() = Body();
        } else if (head_) {
            // HEAD announces the length the body would have but leaves the message's body empty,
            // so the file path below is not taken either.
            msg->content_length(res.body.size());
        } else {
            msg->body() = std::move(res.body);
            msg->content_length(msg->body().size());
        }
        if (server_.stopping) keep_alive_ = false;
        msg->keep_alive(keep_alive_);
        // Refers to the message instead of owning it, so both are shared and travel together
        // through the completion handlers.
        auto sr = std::make_shared<http::serializer<false, AnswerBody>>(*msg);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // A file over plain TCP goes from the page cache to the socket without a copy.
            if (msg->body().file_slice() && msg->body().size() > 0) {
                // Makes the serializer stop after the header. It is not asked for the body;
                // send_file puts those bytes on the socket itself.
                sr->split(true);
                lowest().expires_after(server_.options.write_timeout);
                http::async_write_header(stream_, *sr,
                                         [self = this->shared_from_this(), msg, sr](beast::error_code ec, std::size_t) {
                                             if (ec) return self->drop();
                                             const FileSlice& f = *msg->body().file_slice();
                                             self->send_file(msg, f.offset, f.length);
                                         });
                return;
            }
        }
        write(std::move(msg), std::move(sr));
    }

    // Sends a file part with sendfile, waiting for the socket when its buffer is full; a wait
    // longer than the write limit ends the connection.
    void send_file(std::shared_ptr<BeastResponse> msg, std::uint64_t offset, std::uint64_t left) {
        auto& socket = lowest().socket();
        // The stream's deadline covers its own reads and writes, not sendfile on the socket
        // beneath; timer_ takes its place here.
        lowest().expires_never();
        beast::error_code ec;
        // Without this a full socket buffer could block sendfile, and with it the other
        // connections served by this thread.
        socket.native_non_blocking(true, ec);
        if (ec) return drop();
        const int file = msg->body().file_slice()->file->get();
        std::uint64_t sent_now = 0;
        while (left > 0) {
            // A local copy that sendfile advances in place of the file's own offset; the real
            // progress is taken from the return value.
            auto off = static_cast<off_t>(offset);
            ssize_t n = ::sendfile(socket.native_handle(), file, &off, std::min<std::uint64_t>(left, 1 << 20));
            if (n > 0) {
                offset += static_cast<std::uint64_t>(n);
                left -= static_cast<std::uint64_t>(n);
                sent_now += static_cast<std::uint64_t>(n);
                // Let other connections of this thread have a turn now and then.
                if (sent_now >= (64u << 20) && left > 0) {
                    asio::post(stream_.get_executor(), [self = this->shared_from_this(), msg, offset, left] {
                        self->send_file(msg, offset, left);
                    });
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!timer_) timer_.emplace(stream_.get_executor());
                timer_->expires_after(server_.options.write_timeout);
                // Cancelling or re-arming the timer completes this wait with an error, which is
                // ignored. On a real timeout the drop closes the socket, which also ends the wait
                // for writability below.
                timer_->async_wait([self = this->shared_from_this()](beast::error_code e) {
                    if (!e) self->drop();
                });
                socket.async_wait(tcp::socket::wait_write,
                                  [self = this->shared_from_this(), msg, offset, left](beast::error_code e) {
                                      self->timer_->cancel();
                                      if (e) return self->drop();
                                      // Goes on from the captured offset with a fresh time limit
                                      // for the next wait, so a slow peer is kept as long as it
                                      // makes progress.
                                      self->send_file(msg, offset, left);
                                  });
                return;
            }
            // An error, or the file shrank under us: the answer cannot be completed.
            return drop();
        }
        if (!keep_alive_) return finish();
        idle();
    }

    // Writes piece by piece so that the time limit measures progress, not the whole body.
    void write(std::shared_ptr<BeastResponse> msg, std::shared_ptr<http::serializer<false, AnswerBody>> sr) {
        // Renewed before each piece. Each completion starts the next write from the executor, so
        // the chain does not deepen the stack.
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
        // Takes a place first and gives it back if there was none, so two upgrades at once cannot
        // both get the last one. With a limit of 100, the hundredth call sees 99 and passes, the
        // next sees 100 and gets 503.
        if (server_.websockets.fetch_add(1) >= server_.options.max_websockets) {
            server_.websockets.fetch_sub(1);
            keep_alive_ = false;
            return answer(Response::text(503, "Service Unavailable"), {});
        }
        lowest().expires_never();
        // The stream and the counted slot move to the new session, so the connection stays counted
        // without a gap. This session has no operation pending and goes away with its last
        // reference.
        auto ws = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), std::move(slot_));
        ws->run(std::move(raw_), std::move(request), std::move(res.upgrade));
    }

    // Ends the connection after its last answer: stop sending, then let the peer read it.
    void finish() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            // Set once for the whole drain, which does not renew it, so a peer that keeps sending
            // holds the connection for a second at most.
            lowest().expires_after(milliseconds(1000));
            drain();
        } else {
            lowest().expires_after(milliseconds(1000));
            // Over TLS the closing alert is sent and the peer's is awaited, under the same limit;
            // whatever the result, the socket is closed.
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->drop(); });
        }
    }

    // Reads and discards what the peer still sends, so that closing does not reset the
    // connection before it has read the answer.
    void drain() {
        stream_.async_read_some(asio::buffer(discard_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->drop();
            self->drain();
        });
    }

    // May be called more than once: closing makes pending operations fail, and their handlers
    // often come back here before releasing their reference to the session.
    void drop() {
        beast::error_code ec;
        lowest().socket().close(ec);
    }

    ServerImpl& server_;
    Stream stream_;
    ConnSlot slot_;
    std::string remote_;
    bool secure_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    BeastRequest raw_;
    bool keep_alive_ = true;
    bool head_ = false;
    std::array<char, 4096> discard_{};
    // Limits the waits in send_file; created at the first wait, and then reused.
    std::optional<asio::steady_timer> timer_;
};


// ---- the server ----

std::string openssl_error() {
    std::string text;
    // Each call removes the entry it returns, so the queue is empty afterwards and a later failure
    // on this thread is not reported with old errors.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    const auto* ours = static_cast<const std::string*>(arg);
    unsigned char* chosen = nullptr;
    // Our list is passed as the server's, so our order of preference decides between protocols
    // that both sides offer.
    if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                              static_cast<unsigned>(ours->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

asio::ssl::context make_context(const Tls& tls, const std::string& alpn) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Tells the text form from the binary one by its first characters; whatever does not start
    // like PEM is read as DER.
    auto pem = [](const std::string& s) { return s.starts_with("-----BEGIN"); };
    // Reads the caller's bytes in place without copying them, so the strings must stay alive while
    // they are parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(tls.certificate.data(), static_cast<int>(tls.certificate.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        pem(tls.certificate) ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : d2i_X509_bio(cbio.get(), nullptr),
        X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(tls.key.data(), static_cast<int>(tls.key.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        pem(tls.key) ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : d2i_PrivateKey_bio(kbio.get(), nullptr),
        EVP_PKEY_free);
    // The context takes its own references to certificate and key, so the pointers here can free
    // theirs. The last check fails when the key does not belong to the certificate.
    if (!cert || !key || SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
        throw errors::Error("TLS certificate: " + openssl_error());
    // OpenSSL keeps the address of this string and reads it in each handshake, so it must outlive
    // the context and stay in place; the caller passes a member of the server.
    if (!alpn.empty())
        SSL_CTX_set_alpn_select_cb(c, select_alpn, const_cast<std::string*>(&alpn));
    return ctx;
}

void ServerImpl::start(Listener listener, std::optional<Tls> tls) {
    if (tls) {
        for (const auto& p : tls->alpn) {
            // Each name is preceded by one byte holding its length, hence 1 to 255: "http/1.1" is
            // stored as the byte 8 and its eight characters.
            if (p.empty() || p.size() > 255) throw errors::Error("bad ALPN protocol name");
            alpn_.push_back(static_cast<char>(p.size()));
            alpn_ += p;
        }
        // Comes after the loop because make_context installs the callback only for a list that is
        // not empty.
        ssl.emplace(make_context(*tls, alpn_));
    }
    pool = std::make_unique<Pool>(options.workers, options.queue);
    port_ = listener.port();
    auto address = asio::ip::make_address(listener.address());
    strand_.emplace(asio::make_strand(*ioc));
    acceptor_.emplace(*strand_);
    beast::error_code ec;
    // fd keeps ownership until the acceptor has the socket, so an error in between closes it.
    auto fd = listener.release();
    acceptor_->assign(address.is_v4() ? tcp::v4() : tcp::v6(), fd.get(), ec);
    if (ec) throw errors::Error("listen: " + ec.message());
    (void)fd.release();
    retry_.emplace(*strand_);
    // Keeps run() from returning while nothing is pending; stop() removes it.
    work_.emplace(ioc->get_executor());
    asio::post(*strand_, [this] { accept(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
        io_threads_.emplace_back([this] {
            // An exception from a handler leaves run(), so the thread logs it and goes back in; a
            // normal return means the loop was stopped or has run out of work.
            while (true) {
                try {
                    ioc->run();
                    return;
                } catch (const std::exception& e) {
                    SPDLOG_ERROR("server loop: {}", e.what());
                }
            }
        });
    }
}

void ServerImpl::accept() {
    // Each connection gets a strand of its own, so its handlers do not run at the same time even
    // with several network threads. The acceptor waits for one connection at a time; the paths
    // that go on accepting call accept() again.
    acceptor_->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping) return;
            // Running out of descriptors, for one: wait a little instead of spinning.
            SPDLOG_DEBUG("accepting a connection failed: {}", ec.message());
            retry_->expires_after(milliseconds(100));
            retry_->async_wait([this](beast::error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        if (stopping) return;
        // At the limit a newcomer takes the place of the connection that has waited longest
        // for a request, so that slow or silent peers cannot lock everyone else out.
        if (open.load() >= options.max_connections && !evict_oldest_waiting()) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        beast::error_code ignored;
        // Small answers leave at once and do not wait to be merged with later data.
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = socket.remote_endpoint(ignored);
        std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
        if (ssl) {
            using Stream = beast::ssl_stream<beast::tcp_stream>;
            std::make_shared<Session<Stream>>(*this, Stream(std::move(socket), *ssl), ConnSlot(&open), remote, true)->run();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), ConnSlot(&open),
                                                         remote, false)
                ->run();
        }
        accept();
    });
}

bool ServerImpl::evict_oldest_waiting() {
    std::shared_ptr<Closable> oldest;
    std::int64_t since = 0;
    {
        std::lock_guard lock(sessions_mutex_);
        for (auto& [key, weak] : sessions_) {
            auto s = weak.lock();
            if (!s) continue;
            auto t = s->waiting_since.load();
            // Zero marks a connection that is not waiting; among the others the smallest start
            // time wins. With 500, 0 and 300 the third is chosen.
            if (t != 0 && (!oldest || t < since)) {
                oldest = std::move(s);
                since = t;
            }
        }
    }
    if (!oldest) return false;
    // Cleared at once, since the abort only takes effect later: the next newcomer would otherwise
    // pick the same connection again.
    oldest->waiting_since = 0;
    oldest->abort();
    return true;
}

void ServerImpl::spawn(std::function<void()> work) {
    std::lock_guard lock(spawn_mutex_);
    // stop() sets the flag before it takes this mutex to collect the threads. A spawn therefore
    // either adds its thread in time to be joined or sees the flag and starts nothing.
    if (stopping) return;
    // Finished threads are joined whenever a new one is started, so the list does not grow with
    // each WebSocket ever served.
    for (auto it = spawned_.begin(); it != spawned_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = spawned_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    spawned_.push_back({std::thread([work = std::move(work), done]() mutable {
                            work();
                            // Releases what the work captured, the session among it, before the
                            // thread is reported as done.
                            work = nullptr;
                            done->store(true);
                        }),
                        done});
}

// Waits for the threads of the pool, the network loop and the WebSocket handlers, so it must not
// be called from one of them. It also works after a start that failed halfway, as each part is
// checked before use; later calls do nothing.
void ServerImpl::stop() noexcept {
    std::call_once(stopped_, [this] {
        stopping = true;
        if (acceptor_) {
            asio::post(*strand_, [this] {
                beast::error_code ec;
                acceptor_->close(ec);
                retry_->cancel();
            });
        }
        // The references are collected under the lock and released after it, because a session's
        // destructor calls untrack, which takes the same mutex.
        std::vector<std::shared_ptr<Closable>> live;
        {
            std::lock_guard lock(sessions_mutex_);
            for (auto& [key, weak] : sessions_)
                if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->abort();
        live.clear();
        // Done while the loop still exists: a handler finishing now posts its answer to it. The
        // wait lasts as long as the slowest running handler.
        if (pool) pool->stop();
        work_.reset();
        // Give the closes a moment to run before the loop is stopped outright.
        for (int i = 0; i < 200 && open.load() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
        ioc->stop();
        for (auto& t : io_threads_)
            if (t.joinable()) t.join();
        // Moved out of the list first, so that the joins happen without holding the mutex.
        std::list<Spawned> spawned;
        {
            std::lock_guard lock(spawn_mutex_);
            spawned.swap(spawned_);
        }
        for (auto& s : spawned)
            if (s.thread.joinable()) s.thread.join();
        // These refer to the context, so they go before it.
        acceptor_.reset();
        retry_.reset();
        strand_.reset();
        // Destroying the context also destroys handlers that never ran, and with them the last
        // references to some sessions. Their destructors still use the session map and the
        // counters, so this must happen while those members exist.
        ioc.reset();
    });
}

}  // namespace

std::unique_ptr<Server> Server::start(Listener listener, Router router, Options options, std::optional<Tls> tls) {
    // sendfile has no MSG_NOSIGNAL: a peer that leaves during a file answer would otherwise end
    // the process with SIGPIPE. A handler the program installed itself is left alone.
    struct sigaction old{};
    // With SA_SIGINFO set the handler sits in another field, so sa_handler is meaningful only
    // without it. The change applies to the whole process.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    auto server = std::make_unique<ServerImpl>(std::move(router), std::move(options));
    // If this throws, the unique_ptr destroys the server, whose destructor calls stop() and so
    // undoes what had been started.
    server->start(std::move(listener), std::move(tls));
    return server;
}

}  // namespace httpd
