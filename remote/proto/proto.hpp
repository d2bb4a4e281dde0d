// What the phone and the computer both speak: random identifiers in unpadded URL-safe Base64,
// the certificate fingerprint that phones pin, the pairing link, the pairing bodies and the
// key confirmations of the code pairing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace klipso_remote::proto {

// The names both sides of the code pairing use; the phone app has the same.
inline constexpr std::string_view SPAKE_ID_PHONE = "klipso-phone";
inline constexpr std::string_view SPAKE_ID_DESKTOP = "klipso-desktop";
inline constexpr std::string_view CONFIRM_LABEL = "klipso-confirm";
inline constexpr std::string_view ROLE_DESKTOP = "desktop";
inline constexpr std::string_view ROLE_PHONE = "phone";

// `n` secure random bytes as unpadded URL-safe Base64 (16 bytes: 22 characters, 32: 43, 6: 8).
[[nodiscard]] std::string random_b64(std::size_t n);
// The SHA-256 of the certificate's DER bytes as unpadded URL-safe Base64: 43 characters.
[[nodiscard]] std::string fingerprint(std::string_view certificate_der);

// What a phone needs to reach and trust this computer, shown as a QR code.
struct PairLink {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fp;
    std::string secret;
    std::string name;

    // "klipso://pair?h=…&p=…&fp=…&c=…[&n=…]", each value form-encoded; "n" only for a name.
    [[nodiscard]] std::string to_uri() const;
};

// The phone's own description, at the top level of the bodies that pair it.
struct PhoneHello {
    std::string name;
    std::string platform;
};

// POST /v1/pair: the link secret as "code".
struct PairReq {
    std::string code;
    PhoneHello hello;
};
// POST /v1/pair/start: the phone's SPAKE2 message.
struct SpakeStart {
    std::string msg;
};
struct SpakeStarted {
    std::string session;
    std::string msg;
    std::string confirm;
    std::string name;
};
// POST /v1/pair/finish.
struct SpakeFinish {
    std::string session;
    std::string confirm;
    PhoneHello hello;
};
struct Paired {
    std::string token;
    std::string device;
    std::string name;
};

// The bodies as a phone sends them; keys a body does not name are ignored, so that a newer
// phone can send more.
[[nodiscard]] PairReq read_pair_req(const json::Reader& r);
[[nodiscard]] SpakeStart read_spake_start(const json::Reader& r);
[[nodiscard]] SpakeFinish read_spake_finish(const json::Reader& r);
[[nodiscard]] json::Value to_json(const SpakeStarted& v);
[[nodiscard]] json::Value to_json(const Paired& v);

// POST /v1/jobs: a link and how to fetch it; no key beyond these.
struct AddJob {
    std::string url;
    std::optional<std::string> quality;
    std::optional<std::string> format;
    bool audio_only = false;
    std::optional<std::string> preset;
};
[[nodiscard]] AddJob read_add_job(const json::Reader& r);

// GET /v1/library's query string; every key at most once, none beyond these.
struct LibQuery {
    std::optional<std::string> q;
    std::optional<std::string> kind;
    std::optional<std::string> tag;
    std::optional<std::string> site;
    std::optional<std::int64_t> days;
    std::optional<std::string> format;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};
// Reads form-encoded text ("q=a+b&limit=20"); throws json::DataError naming the bad key.
[[nodiscard]] LibQuery read_lib_query(std::string_view query);

// HMAC-SHA256 under the exchange's key over the label, the role, the fingerprint and both
// messages, each preceded by its length (4 bytes, big-endian): 32 bytes.
[[nodiscard]] std::string spake_confirm(std::string_view key, std::string_view role, std::string_view fingerprint,
                                        std::string_view phone_msg, std::string_view server_msg);
// Whether `given` is that confirmation, compared in time that does not depend on where it differs.
[[nodiscard]] bool spake_check(std::string_view key, std::string_view role, std::string_view fingerprint,
                               std::string_view phone_msg, std::string_view server_msg, std::string_view given);

}  // namespace klipso_remote::proto
