// An X server of a test's own, on a display number it picks itself and prints once it accepts
// clients (-displayfd), stopped at the end.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace testing_support {

class Xvfb {
public:
    // On its abstract socket alone, which belongs to the network namespace: a socket file in the
    // machine's /tmp/.X11-unix is shared with servers of other namespaces, which take the same
    // display number and replace or remove it.
    explicit Xvfb(const std::string& screen)
        : child_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", screen}, true) {}
    [[nodiscard]] std::string display() const { return ":" + child_.line(); }

    // Points this process's GTK at the server. With no session bus named, GLib would start one
    // tied to this server (dbus-launch), which stays connected to it and outlives the test: when
    // a later test's server takes the same display number, that leftover connects to it and
    // leaves, and the new server's reset cuts the new test's own first connection; and when it
    // ends its bus, it signals a pid that may already belong to another process.
    void use() const {
        ::setenv("DISPLAY", display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }

    // For a failed open: the display, and whether its socket takes a connection.
    [[nodiscard]] std::string reach() const {
        return "GTK could not open " + display() + "; its socket: " + attempt("/tmp/.X11-unix/X" + child_.line());
    }

private:
    static std::string attempt(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::strerror(errno);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        const int error = errno;
        ::close(fd);
        return ok ? "connects" : std::strerror(error);
    }

    ReadyChild child_;
};

}  // namespace testing_support
