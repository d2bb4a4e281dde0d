// The phone server's announcement on the local network: service "_klipso._tcp" named after the
// computer, with the port and a TXT record carrying the certificate fingerprint, so phones
// find the computer and know which certificate to expect. It lasts as long as its `Advert`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/dnssd.hpp"

namespace klipso_remote::server::bonjour {

inline constexpr std::string_view SERVICE_TYPE = "_klipso._tcp";

namespace mac {
// One registration with the system's responder; dropping it withdraws the service.
using Ref = platform::dnssd::Registration;
// Registers the instance with the port and the TXT bytes. A name holding a NUL character is
// refused ("电脑名里有空字符"), as is anything the responder refuses.
[[nodiscard]] Ref register_(const std::string& instance, std::uint16_t port, const std::string& txt);
}  // namespace mac

// The instance name for a computer name: control characters removed, cut to 63 bytes on a
// character boundary, "Klipso" when nothing but blanks is left.
[[nodiscard]] std::string instance_name(std::string_view name);
// The TXT record: "v=1", "fp=<fingerprint>", "name=<name>", each cut to 255 bytes on a
// character boundary and preceded by its length byte.
[[nodiscard]] std::string txt_record(std::string_view name, std::string_view fingerprint);

class Advert {
public:
    // Announces the computer on the port (host byte order) with the fingerprint.
    [[nodiscard]] static Advert register_(std::string_view name, std::uint16_t port, std::string_view fingerprint);

private:
    explicit Advert(mac::Ref ref) : ref_(std::move(ref)) {}
    mac::Ref ref_;
};

}  // namespace klipso_remote::server::bonjour
