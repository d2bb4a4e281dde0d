// Private to the server: a read of a plain TCP socket that knows when it emptied the socket.
//
// Asio takes a read that returned any bytes for a sign that more may be waiting, so the next
// read is tried at once and fails when nothing came; a wait for readability instead re-arms
// the socket's registration with the kernel. Either costs a system call per request on a
// keep-alive connection. The socket is registered edge-triggered: once a read has returned
// fewer bytes than it had room for, the receive queue was empty, and whatever arrives after it
// raises a new event. This read says so to the reactor, which then queues the next read
// without trying it until that event comes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include "core/platform/sockets.hpp"

namespace httpd::detail {

// What the reactor is told below holds only for its edge-triggered registration.
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>);

template <class Handler, class IoExecutor>
class DrainedReadOp : public boost::asio::detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedReadOp);

    DrainedReadOp(int socket, void* data, std::size_t size, Handler& handler, const IoExecutor& io_ex)
        : reactor_op(boost::system::error_code(), &DrainedReadOp::do_perform, &DrainedReadOp::do_complete),
          socket_(socket), data_(data), size_(size), handler_(std::move(handler)), work_(handler_, io_ex) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<DrainedReadOp*>(base);
        const auto n = platform::receive_now(o->socket_, o->data_, o->size_);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
        if (n < 0) {
            o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
            return done;
        }
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        // Zero bytes is the end of the stream: nothing more will come either.
        return o->bytes_transferred_ < o->size_ ? done_and_exhausted : done;
    }

    static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                            std::size_t) {
        auto* o = static_cast<DrainedReadOp*>(base);
        ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
        boost::asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler leaves the operation's memory before it runs: it may start the next read.
        boost::asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                                            o->bytes_transferred_);
        p.h = boost::asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    int socket_;
    void* data_;
    std::size_t size_;
    Handler handler_;
    boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Reaches the socket's reactor state, which Asio keeps to its socket classes.
struct SocketState : boost::asio::ip::tcp::socket {
    static auto& of(boost::asio::ip::tcp::socket& s) { return (s.*&SocketState::impl_).get_implementation(); }
};

// The reactor that `socket` is registered with. Finding it takes the lock of the io loop's
// services and a walk through them: a connection looks it up once, not for every read.
inline boost::asio::detail::reactor& reactor_of(boost::asio::ip::tcp::socket& socket) {
    return boost::asio::use_service<boost::asio::detail::reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

// Reads what `socket` holds into `data` (at most `size` bytes), waiting for it when it holds
// nothing, then calls `handler(error, bytes)`; zero bytes without an error is the end of the
// stream. Closing the socket ends the read with operation_aborted. `reactor` is the socket's.
template <class Handler>
void async_read_drained(boost::asio::detail::reactor& reactor, boost::asio::ip::tcp::socket& socket, void* data,
                        std::size_t size, Handler handler) {
    using Op = DrainedReadOp<Handler, boost::asio::ip::tcp::socket::executor_type>;
    auto& state = SocketState::of(socket);
    typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(socket.native_handle(), data, size, handler, socket.get_executor());
    reactor.start_op(boost::asio::detail::reactor::read_op, state.socket_, state.reactor_data_, p.p, true, true);
    p.v = p.p = nullptr;
}

}  // namespace httpd::detail
