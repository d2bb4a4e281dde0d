// Private to the server: the parts of a running server that its connection sessions share.
// Asio only; the sessions, which need Beast, live in session.hpp and the two files that
// instantiate them, one for plain TCP and one for TLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/net/httpd.hpp"

namespace httpd {

// A WebSocket as its handler sees it: messages handed over from the connection's thread,
// sends handed to it. The session in session.hpp fills in the sending.
class WebSocket::Impl {
public:
    virtual ~Impl() = default;
    virtual bool send(std::string_view data, bool binary) = 0;
    virtual bool send_ping(std::string_view payload) = 0;
    virtual void send_close(std::uint16_t code, std::string_view reason) = 0;
    virtual void drop() noexcept = 0;
    virtual void resume_reading() = 0;

    std::optional<Message> receive(std::stop_token stop, std::chrono::milliseconds timeout);
    // Called on the connection's side: true when reading should go on.
    bool deliver(Message m);
    void end() noexcept;
    std::stop_token ended() const noexcept { return ended_.get_token(); }
    bool is_open() const noexcept { return !ended_.stop_requested() && !closing_.load(); }

protected:
    static constexpr std::size_t INBOX = 64;
    static constexpr std::size_t INBOX_BYTES = 4u << 20;
    std::stop_source ended_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;  // guards inbox_ and paused_
    std::condition_variable_any arrived_;
    std::deque<Message> inbox_;
    std::size_t inbox_bytes_ = 0;
    bool paused_ = false;
};

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Threads taking work from a bounded queue; a full queue refuses work. A thread is made only
// when work finds every thread busy, up to `threads` of them, and one left idle for `keep`
// ends, so that a server that is seldom asked holds no threads for its peak.
class Pool {
public:
    Pool(std::size_t threads, std::size_t capacity, std::chrono::milliseconds keep = std::chrono::seconds(30));
    ~Pool() { stop(); }
    bool try_post(std::function<void()> work);
    // Lets running work finish, drops what waits, joins the threads.
    void stop() noexcept;
    // Threads alive now.
    [[nodiscard]] std::size_t threads() const;

private:
    void run(std::list<std::thread>::iterator self);

    std::size_t max_threads_, capacity_;
    std::chrono::milliseconds keep_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;  // threads waiting for work
    bool stopped_ = false;
    std::list<std::thread> threads_;  // alive
    std::list<std::thread> ended_;    // ended for want of work, to be joined
};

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

    void track(void* key, std::weak_ptr<Closable> c);
    void untrack(void* key);
    // Runs a WebSocket handler or a waiting route's handler on a thread of its own; false when
    // the server stops (the work is dropped).
    bool spawn(std::function<void()> work);
    // Closes the connection that has waited longest for a request's header; false when none waits.
    bool evict_oldest_waiting();

    const Router router;
    const Options options;
    std::optional<asio::ssl::context> ssl;
    std::unique_ptr<Pool> pool;  // none when handlers run on the connections' threads
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> websockets{0};
    std::atomic<std::size_t> waiting{0};  // handlers of waiting routes that run
    std::atomic<bool> stopping{false};

private:
    void accept();

    std::uint16_t port_ = 0;
    // One loop per io thread, each run by that thread alone: a connection stays on the loop
    // that accepted it, so its work needs no lock and no strand, and the loops share nothing.
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::size_t next_loop_ = 0;  // touched by the acceptor's handler only
    std::optional<tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> retry_;
    std::vector<std::thread> io_threads_;
    std::mutex sessions_mutex_;  // guards sessions_
    std::unordered_map<void*, std::weak_ptr<Closable>> sessions_;
    struct Spawned {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex spawn_mutex_;  // guards spawned_
    std::list<Spawned> spawned_;
    std::string alpn_;  // the ALPN list in wire form, read by OpenSSL's callback
    std::once_flag stopped_;
};

// Start serving one accepted connection (session_plain.cpp, session_tls.cpp).
void start_plain(ServerImpl& server, tcp::socket socket, ConnSlot slot, std::string remote);
void start_tls(ServerImpl& server, tcp::socket socket, ConnSlot slot, std::string remote);

}  // namespace detail
}  // namespace httpd
