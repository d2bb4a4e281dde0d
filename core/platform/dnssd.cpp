/*
 * Announces a service through the dns_sd API and ties the announcement to a move-only handle.
 * register_service obtains the DNSServiceRef and passes it to a Registration, which from then on
 * deallocates it on destruction or when another handle is moved in. The handle stores it as a void
 * pointer, so the header needs no dns_sd.h.
 */
#include "core/platform/dnssd.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <dns_sd.h>

#include "core/base/errors.hpp"

namespace platform::dnssd {

Registration::Registration(Registration&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        if (ref_) DNSServiceRefDeallocate(static_cast<DNSServiceRef>(ref_));
        // The source is left null, so its destructor does not deallocate the same reference again.
        ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
}

Registration::~Registration() {
    if (ref_) DNSServiceRefDeallocate(static_cast<DNSServiceRef>(ref_));
}

Registration register_service(const std::string& instance, const std::string& type, std::uint16_t port,
                              const std::string& txt) {
    // Avahi's compatibility layer otherwise prints a warning about itself on every call.
    static std::once_flag quiet;
    std::call_once(quiet, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); });
    // The length is passed on as 16 bits; 65536 would wrap to 0.
    if (txt.size() > 0xFFFF) throw errors::Error("TXT record too long");
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType code =
        DNSServiceRegister(&ref, 0, 0, instance.c_str(), type.c_str(), nullptr, nullptr, htons(port),
                           static_cast<std::uint16_t>(txt.size()), txt.data(), nullptr, nullptr);
    if (code != kDNSServiceErr_NoError || !ref) {
        if (ref) DNSServiceRefDeallocate(ref);
        throw errors::Error("DNSServiceRegister 出错：" + std::to_string(code));
    }
    return Registration(ref);
}

}  // namespace platform::dnssd
