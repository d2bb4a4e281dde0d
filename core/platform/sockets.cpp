/*
 * Thin wrappers over Linux socket calls that answer byte counts or -1 with errno and keep nothing
 * between calls. Where a call takes flags, not waiting is asked for per call, whatever mode the
 * socket is in. sendfile takes none, so send_file_part waits on a blocking socket and needs
 * ignore_sigpipe against the signal.
 */
#include "core/platform/sockets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace platform {

std::ptrdiff_t send_pieces(int socket, std::span<const Piece> pieces) noexcept {
    std::array<iovec, 64> list{};
    if (pieces.size() > list.size()) {
        errno = EINVAL;
        return -1;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) list[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    msghdr m{};
    m.msg_iov = list.data();
    m.msg_iovlen = pieces.size();
    ssize_t n;
    do n = ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

std::ptrdiff_t receive_now(int socket, void* data, std::size_t size) noexcept {
    ssize_t n;
    do n = ::recv(socket, data, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

std::ptrdiff_t send_file_part(int socket, int file, std::uint64_t offset, std::size_t size) noexcept {
    // The kernel advances this copy, not the descriptor's own file position, so sends at different
    // offsets can share one descriptor.
    auto off = static_cast<off_t>(offset);
    return ::sendfile(socket, file, &off, size);
}

bool peer_gone(int socket) noexcept {
    char byte = 0;
    auto n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data: the peer is still there (a pipelined request waits its turn).
    return !(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)));
}

void ignore_sigpipe() noexcept {
    // A null new action only queries; with SA_SIGINFO set, sa_handler is not the valid member to
    // compare.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
