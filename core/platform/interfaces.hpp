// The host's own network addresses, as the system lists its interfaces.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// Every IPv4 address of every interface, in the order the system lists them, as 32-bit
// numbers in host byte order (10.0.0.5 is 0x0A000005). Empty when the listing fails.
[[nodiscard]] std::vector<std::uint32_t> ipv4_addresses() noexcept;

}  // namespace platform
