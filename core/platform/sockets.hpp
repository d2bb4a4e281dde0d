// The socket calls the servers make beyond what Asio offers: a gathering send and a receive that
// never wait, a file part copied to a socket inside the kernel, a look at whether a peer has
// gone, and the process-wide choice that a peer leaving mid-answer never ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// A piece of memory for a gathering send.
struct Piece {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Sends the pieces (at most 64) in one call, never waiting and never raising SIGPIPE, across
// interruptions; answers the bytes sent, or -1 with errno set (EAGAIN when the socket's buffer
// is full).
[[nodiscard]] std::ptrdiff_t send_pieces(int socket, std::span<const Piece> pieces) noexcept;

// Receives up to `size` bytes without waiting, across interruptions; answers the bytes received
// (0 when the peer has ended its side), or -1 with errno set (EAGAIN when nothing waits).
[[nodiscard]] std::ptrdiff_t receive_now(int socket, void* data, std::size_t size) noexcept;

// Copies up to `size` bytes of `file` from `offset` to the socket inside the kernel; answers the
// bytes sent (0 at the file's end), or -1 with errno set (EAGAIN when the socket's buffer is
// full, EINTR when interrupted).
[[nodiscard]] std::ptrdiff_t send_file_part(int socket, int file, std::uint64_t offset, std::size_t size) noexcept;

// Whether the peer of a connected socket that polls readable has closed it or failed, seen
// without taking any of its data: false while data waits or nothing can be told yet.
[[nodiscard]] bool peer_gone(int socket) noexcept;

// Ignores SIGPIPE for the whole process unless the program chose its handling itself, so that
// a write to a socket whose peer has left fails instead of ending the program.
void ignore_sigpipe() noexcept;

}  // namespace platform
