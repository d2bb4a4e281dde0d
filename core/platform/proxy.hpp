// The system proxy on this platform: the proxy variables of the environment
// (https_proxy, http_proxy, all_proxy, no_proxy, in either case) and, when they name no
// proxy, the desktop's proxy settings (GNOME's "org.gnome.system.proxy", when installed).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The system's proxy settings as the system reports them; proxies as "host:port", the host
// alone, or a link with its scheme.
struct SystemProxy {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> socks;
    std::vector<std::string> exceptions;
    bool pac = false;  // automatic configuration is on (reported only)
    friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};


// The proxies in force: the environment's when it names one, else the desktop's; a system
// without either has no proxy (an empty report). None only when reading failed.
[[nodiscard]] std::optional<SystemProxy> system_proxy() noexcept;

}  // namespace platform
