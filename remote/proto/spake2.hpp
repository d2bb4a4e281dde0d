// The computer's side of the code pairing: SPAKE2 over the Ed25519 group with the six digits as
// the password, built so that a phone using the common Python construction (its default
// Ed25519 parameters, the phone as side A) arrives at the same key. libsodium supplies the
// group; the exchange itself is written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klipso_remote::proto::spake2 {

// The fixed points M (side A's blinding) and N (side B's), 32-byte encodings.
[[nodiscard]] std::string point_m();
[[nodiscard]] std::string point_n();

// The password scalar: HKDF-SHA256 of the password ("SPAKE2 pw", 48 bytes) read big-endian,
// reduced modulo the group order; 32 bytes little-endian.
[[nodiscard]] std::string password_scalar(std::string_view password);

// A uniformly drawn code of six digits, leading zeros kept: the password the user types.
[[nodiscard]] std::string random_code();
// `number` (below 1,000,000) as six digits.
[[nodiscard]] std::string six_digits(std::uint32_t number);

// Side B of one exchange. Each object draws its own secret scalar and is used for one finish.
class SideB {
public:
    SideB(std::string_view password, std::string_view id_a, std::string_view id_b);
    ~SideB();
    SideB(const SideB&) = delete;
    SideB& operator=(const SideB&) = delete;

    // Our message: "B" followed by the 32-byte element.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // The 32-byte shared key from side A's message ("A" and a 32-byte element of the
    // prime-order group, not our own element); none when the message is refused.
    [[nodiscard]] std::optional<std::string> finish(std::string_view their_message) const;

private:
    std::string password_;
    std::string id_a_;
    std::string id_b_;
    std::string w_;  // password scalar
    std::string y_;  // our secret scalar
    std::string message_;
};

}  // namespace klipso_remote::proto::spake2
