/*
 * Decides whether a host text points at a local, private or otherwise reserved address. The text
 * is first judged as written, as a localhost name or a numeric address, without a lookup; only
 * when that finds nothing local is the name resolved and the returned addresses put through the
 * same range tests. IPv6 forms that embed an IPv4 address are judged by the embedded one. An
 * exception on the way counts as local.
 */
#include "core/net/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/text.hpp"

namespace net {

namespace {

// Takes the bytes in network order, so `a[0]` is the first number of the dotted form; the first
// two bytes alone decide.
bool local_v4(const unsigned char* a) noexcept {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;  // unspecified network, private, loopback
    if (a[0] == 169 && a[1] == 254) return true;              // link-local
    // The mask keeps the top four bits, so 16 to 31 match: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;      // private 172.16/12
    if (a[0] == 192 && a[1] == 168) return true;              // private
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;      // shared 100.64/10
    if (a[0] == 198 && (a[1] & 0xFE) == 18) return true;      // benchmarking 198.18/15
    if (a[0] >= 224) return true;                             // multicast, reserved, broadcast
    return false;
}

bool local_v6(const unsigned char* a) noexcept {
    static constexpr unsigned char zero[16] = {};
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    if ((a[0] & 0xFE) == 0xFC) return true;                                         // unique local fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                         // link-local fe80::/10
    if (a[0] == 0xFF) return true;                                                  // multicast ff00::/8
    // Forms that carry an IPv4 address, which decides: mapped ::ffff:0:0/96, compatible ::/96,
    // NAT64 64:ff9b::/96 and 6to4 2002::/16.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, zero, 12) == 0 || std::memcmp(a, nat64, 12) == 0)
        return local_v4(a + 12);
    if (a[0] == 0x20 && a[1] == 0x02) return local_v4(a + 2);
    return false;
}

}  // namespace

// False also covers an ordinary name, which is not looked up here.
bool local_literal(std::string_view raw) noexcept {
    try {
        std::string host = text::ascii_lower(text::trim(raw));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        while (!host.empty() && host.back() == '.') host.pop_back();
        // Case and trailing dots are gone by now, so "LOCALHOST." matches as well.
        if (host == "localhost" || host.ends_with(".localhost")) return true;
        unsigned char buf[16];
        if (inet_pton(AF_INET, host.c_str(), buf) == 1) return local_v4(buf);
        if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return local_v6(buf);
        return false;
    } catch (...) {
        return true;  // out of memory: refuse rather than guess
    }
}

bool local_host(std::string_view raw) noexcept {
    if (local_literal(raw)) return true;
    try {
        std::string host(text::trim(raw));
        if (host.empty()) return false;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // A name that does not resolve counts as not local. The lookup may block the calling
        // thread.
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
        // Frees the list on every way out, the early returns in the loop included.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
        for (auto* a = found; a; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                // One local address among several is enough to make the host local.
                if (local_v4(reinterpret_cast<const unsigned char*>(&in->sin_addr))) return true;
            } else if (a->ai_family == AF_INET6) {
                auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                if (local_v6(reinterpret_cast<const unsigned char*>(&in->sin6_addr))) return true;
            }
        }
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace net
