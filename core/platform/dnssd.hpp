// Service advertising on the local network (DNS Service Discovery) through the system's
// mDNS responder. A registration stays on the network for as long as its handle lives.
#pragma once

#include <cstdint>
#include <string>

namespace platform::dnssd {

// One live registration. Dropping it withdraws the service.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    [[nodiscard]] bool active() const noexcept { return ref_ != nullptr; }

private:
    friend Registration register_service(const std::string&, const std::string&, std::uint16_t, const std::string&);
    explicit Registration(void* ref) noexcept : ref_(ref) {}
    void* ref_ = nullptr;
};

// Registers `instance` of `type` ("_klipso._tcp") on every interface, in the default domain,
// for this host, with the port (host byte order) and the TXT record's raw bytes. The
// responder renames the instance by itself when the name is taken. Throws errors::Error
// "DNSServiceRegister 出错：{code}" when the responder refuses or cannot be reached; the
// instance must hold no NUL character.
[[nodiscard]] Registration register_service(const std::string& instance, const std::string& type, std::uint16_t port,
                                            const std::string& txt);

}  // namespace platform::dnssd
