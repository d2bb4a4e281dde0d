// The server: its listening socket, the worker pool that runs handlers, the io loops and the
// accepting of connections, and stopping. The connections themselves (Beast) are in
// session.hpp, instantiated by session_plain.cpp and session_tls.cpp.

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "core/net/httpd/server.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/io.hpp"
#include "core/platform/sockets.hpp"

namespace httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

// ---- listening socket ----

Listener Listener::bind(const std::string& address, std::uint16_t port) {
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) throw errors::Error("not an IP address: " + address);
    const tcp::endpoint endpoint(ip, port);
    // Opened here rather than by Asio so that the descriptor is close-on-exec from its first
    // moment: a tool started by another thread meanwhile must not inherit it.
    platform::Fd fd;
    try {
        fd = platform::open_socket(endpoint.protocol().family(), SOCK_STREAM);
    } catch (const std::system_error& e) {
        throw errors::Error(std::string("socket: ") + e.code().message());
    }
    asio::io_context context;
    tcp::acceptor acceptor(context);
    acceptor.assign(endpoint.protocol(), fd.get(), ec);
    if (ec) throw errors::Error("socket: " + ec.message());
    (void)fd.release();
    (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec))
        throw errors::Error("bind " + address + ":" + std::to_string(port) + ": " + ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) throw errors::Error("listen: " + ec.message());
    const auto actual = acceptor.local_endpoint(ec).port();
    fd.reset(acceptor.release(ec));
    if (ec) throw errors::Error("listen: " + ec.message());
    return Listener(std::move(fd), address, actual);
}


// ---- WebSocket messages between the connection and its handler ----

std::optional<WebSocket::Message> WebSocket::Impl::receive(std::stop_token stop, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto ended = ended_.get_token();
    std::stop_callback wake(ended, [this] { arrived_.notify_all(); });
    arrived_.wait_for(lock, stop, timeout, [&] { return !inbox_.empty() || ended.stop_requested(); });
    if (inbox_.empty()) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= m.data.size();
    bool resume = paused_ && inbox_.size() < INBOX / 2 && inbox_bytes_ < INBOX_BYTES / 2;
    if (resume) paused_ = false;
    lock.unlock();
    if (resume) resume_reading();
    return m;
}

bool WebSocket::Impl::deliver(Message m) {
    std::lock_guard lock(mutex_);
    inbox_bytes_ += m.data.size();
    inbox_.push_back(std::move(m));
    arrived_.notify_all();
    // A handler that does not read stops the reading: the peer then waits on its socket.
    if (inbox_.size() >= INBOX || inbox_bytes_ >= INBOX_BYTES) paused_ = true;
    return !paused_;
}

void WebSocket::Impl::end() noexcept {
    ended_.request_stop();
    std::lock_guard lock(mutex_);
    arrived_.notify_all();
}

bool WebSocket::send_text(std::string_view text) { return impl_->send(text, false); }
bool WebSocket::send_binary(std::string_view bytes) { return impl_->send(bytes, true); }
bool WebSocket::ping(std::string_view payload) { return impl_->send_ping(payload); }
void WebSocket::close(std::uint16_t code, std::string_view reason) { impl_->send_close(code, reason); }
void WebSocket::drop() noexcept { impl_->drop(); }
std::optional<WebSocket::Message> WebSocket::receive(std::stop_token stop, milliseconds timeout) {
    return impl_->receive(std::move(stop), timeout);
}
std::stop_token WebSocket::ended() const noexcept { return impl_->ended(); }
bool WebSocket::open() const noexcept { return impl_->is_open(); }

namespace detail {

// ---- the worker pool ----

Pool::Pool(std::size_t threads, std::size_t capacity, std::chrono::milliseconds keep)
    : max_threads_(std::max<std::size_t>(threads, 1)), capacity_(capacity), keep_(keep) {}

bool Pool::try_post(std::function<void()> work) {
    std::list<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(work));
        // More work waits than threads wait for it: one more thread, while the bound allows.
        if (queue_.size() > idle_ && threads_.size() < max_threads_) {
            ended.swap(ended_);
            try {
                const auto self = threads_.emplace(threads_.end());
                try {
                    *self = std::thread([this, self] { run(self); });
                } catch (...) {
                    threads_.erase(self);
                    throw;
                }
            } catch (...) {
                // No thread to be had: the work waits for a busy one, or, with none, is refused.
                if (threads_.empty()) {
                    queue_.pop_back();
                    return false;
                }
            }
        }
    }
    ready_.notify_one();
    for (auto& t : ended) t.join();
    return true;
}

void Pool::stop() noexcept {
    std::deque<std::function<void()>> dropped;
    std::list<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
        all.splice(all.end(), threads_);
        all.splice(all.end(), ended_);
    }
    ready_.notify_all();
    for (auto& t : all) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // a handler that stops its own server
        else if (t.joinable()) t.join();
    }
}

std::size_t Pool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void Pool::run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, keep_, [&] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) return;
        if (!woken) {
            // Idle for the whole keep: the thread ends, and the next one made (or stop) joins it.
            ended_.splice(ended_.end(), threads_, self);
            return;
        }
        {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
        }
        lock.lock();
    }
}

// ---- the server ----

namespace {

std::string openssl_error() {
    std::string text;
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
    auto pem = [](const std::string& s) { return s.starts_with("-----BEGIN"); };
    std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(tls.certificate.data(), static_cast<int>(tls.certificate.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        pem(tls.certificate) ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : d2i_X509_bio(cbio.get(), nullptr),
        X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(tls.key.data(), static_cast<int>(tls.key.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        pem(tls.key) ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : d2i_PrivateKey_bio(kbio.get(), nullptr),
        EVP_PKEY_free);
    if (!cert || !key || SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
        throw errors::Error("TLS certificate: " + openssl_error());
    if (!alpn.empty())
        SSL_CTX_set_alpn_select_cb(c, select_alpn, const_cast<std::string*>(&alpn));
    return ctx;
}

}  // namespace

void ServerImpl::start(Listener listener, std::optional<Tls> tls) {
    if (tls) {
        for (const auto& p : tls->alpn) {
            if (p.empty() || p.size() > 255) throw errors::Error("bad ALPN protocol name");
            alpn_.push_back(static_cast<char>(p.size()));
            alpn_ += p;
        }
        ssl.emplace(make_context(*tls, alpn_));
    }
    if (!options.inline_handlers) pool = std::make_unique<Pool>(options.workers, options.queue, options.worker_idle);
    port_ = listener.port();
    auto address = asio::ip::make_address(listener.address());
    const std::size_t threads = std::max<std::size_t>(options.io_threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        // Run by one thread only: Asio then leaves out the locking a shared loop would need.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    acceptor_.emplace(*loops_.front());
    error_code ec;
    auto fd = listener.release();
    acceptor_->assign(address.is_v4() ? tcp::v4() : tcp::v6(), fd.get(), ec);
    if (ec) throw errors::Error("listen: " + ec.message());
    (void)fd.release();
    retry_.emplace(*loops_.front());
    asio::post(*loops_.front(), [this] { accept(); });
    for (auto& loop : loops_) {
        io_threads_.emplace_back([loop = loop.get()] {
            while (true) {
                try {
                    loop->run();
                    return;
                } catch (const std::exception& e) {
                    SPDLOG_ERROR("server loop: {}", e.what());
                }
            }
        });
    }
}

void ServerImpl::accept() {
    // Connections are dealt to the loops in turn.
    asio::io_context& loop = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    acceptor_->async_accept(loop, [this](error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping) return;
            // Running out of descriptors, for one: wait a little instead of spinning.
            SPDLOG_DEBUG("accepting a connection failed: {}", ec.message());
            retry_->expires_after(milliseconds(100));
            retry_->async_wait([this](error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        if (stopping) return;
        // At the limit a newcomer takes the place of the connection that has waited longest
        // for a request, so that slow or silent peers cannot lock everyone else out.
        if (open.load() >= options.max_connections && !evict_oldest_waiting()) {
            error_code ignored;
            socket.close(ignored);
            return accept();
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = socket.remote_endpoint(ignored);
        std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
        // The session starts on its own loop: its first steps must not run beside its later ones.
        asio::post(socket.get_executor(), [this, socket = std::move(socket), remote = std::move(remote),
                                           slot = ConnSlot(&open)]() mutable {
            if (ssl)
                start_tls(*this, std::move(socket), std::move(slot), std::move(remote));
            else
                start_plain(*this, std::move(socket), std::move(slot), std::move(remote));
        });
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
            if (t != 0 && (!oldest || t < since)) {
                oldest = std::move(s);
                since = t;
            }
        }
    }
    if (!oldest) return false;
    oldest->waiting_since = 0;
    oldest->abort();
    return true;
}

bool ServerImpl::spawn(std::function<void()> work) {
    std::lock_guard lock(spawn_mutex_);
    if (stopping) return false;
    for (auto it = spawned_.begin(); it != spawned_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = spawned_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        spawned_.push_back({std::thread([work = std::move(work), done]() mutable {
                                work();
                                work = nullptr;
                                done->store(true);
                            }),
                            done});
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the caller answers that it is busy
    }
    return true;
}

void ServerImpl::track(void* key, std::weak_ptr<Closable> c) {
    std::lock_guard lock(sessions_mutex_);
    sessions_[key] = std::move(c);
}

void ServerImpl::untrack(void* key) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(key);
}

void ServerImpl::stop() noexcept {
    std::call_once(stopped_, [this] {
        stopping = true;
        if (acceptor_) {
            asio::post(*loops_.front(), [this] {
                error_code ec;
                acceptor_->close(ec);
                retry_->cancel();
            });
        }
        std::vector<std::shared_ptr<Closable>> live;
        {
            std::lock_guard lock(sessions_mutex_);
            for (auto& [key, weak] : sessions_)
                if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->abort();
        live.clear();
        if (pool) pool->stop();
        work_.clear();
        // Give the closes a moment to run before the loops are stopped outright.
        for (int i = 0; i < 200 && open.load() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
        for (auto& loop : loops_) loop->stop();
        for (auto& t : io_threads_)
            if (t.joinable()) t.join();
        std::list<Spawned> spawned;
        {
            std::lock_guard lock(spawn_mutex_);
            spawned.swap(spawned_);
        }
        for (auto& s : spawned)
            if (s.thread.joinable()) s.thread.join();
        acceptor_.reset();
        retry_.reset();
        loops_.clear();
    });
}

}  // namespace detail

void check(const Tls& tls) { (void)detail::make_context(tls, {}); }

std::unique_ptr<Server> Server::start(Listener listener, Router router, Options options, std::optional<Tls> tls) {
    // sendfile has no MSG_NOSIGNAL: a peer that leaves during a file answer would otherwise end
    // the process with SIGPIPE. A handler the program installed itself is left alone.
    platform::ignore_sigpipe();
    auto server = std::make_unique<detail::ServerImpl>(std::move(router), std::move(options));
    server->start(std::move(listener), std::move(tls));
    return server;
}

}  // namespace httpd