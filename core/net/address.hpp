// Whether a host name or address is not a public one: loopback, private, shared (carrier-grade
// NAT), link-local, benchmarking, multicast, reserved, broadcast or unspecified addresses (also
// inside the IPv6 forms that carry an IPv4 address), and names that resolve to one.
// Callers use it before they let outside data point a request at such a host.
#pragma once

#include <string_view>

namespace net {

// The host is a literal address of the local kinds above (IPv4, or IPv6 with or without
// brackets, IPv4-mapped IPv6 included), or "localhost" or a name under it.
[[nodiscard]] bool local_literal(std::string_view host) noexcept;
// `local_literal`, or a name of which any resolved address is local. A name that does not
// resolve is not local (nothing can be reached through it).
[[nodiscard]] bool local_host(std::string_view host) noexcept;

}  // namespace net
