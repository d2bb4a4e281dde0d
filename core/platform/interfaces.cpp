/*
 * Copies the IPv4 entries of the list that getifaddrs allocates; an exception while the vector
 * grows is caught, so the list is still freed and the answer is empty.
 */
#include "core/platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform {

std::vector<std::uint32_t> ipv4_addresses() noexcept {
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    try {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            // An interface may have no address at all, so the pointer is tested before the family.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            out.push_back(ntohl(in->sin_addr.s_addr));
        }
    } catch (...) {
        out.clear();
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace platform
