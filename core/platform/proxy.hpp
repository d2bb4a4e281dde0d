// The system proxy on this platform: the proxy variables of the environment
// (https_proxy, http_proxy, all_proxy, no_proxy, in either case) and, when they name no
// proxy, the desktop's proxy settings (GNOME's "org.gnome.system.proxy", when installed).
#pragma once

#include <optional>

namespace net {
struct SystemProxy;
}

namespace platform {

// The proxies in force: the environment's when it names one, else the desktop's; a system
// without either has no proxy (an empty report). None only when reading failed.
[[nodiscard]] std::optional<net::SystemProxy> system_proxy() noexcept;

}  // namespace platform
