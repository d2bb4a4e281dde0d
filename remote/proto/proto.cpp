/*
 * Turns pairing and library messages into typed values and back, and computes the confirmations
 * that close a code pairing. Incoming JSON passes through the read_ functions, which demand the
 * required fields and leave optional ones at their defaults; answers leave through to_json. Query
 * strings take a stricter path, where a repeated, unknown or out-of-range key throws
 * json::DataError. The confirmations hash length-prefixed pieces, so both sides must feed the same
 * bytes in the same order.
 */
#include "remote/proto/proto.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/util.hpp"
#include "core/net/httpd.hpp"
#include "core/net/net.hpp"

namespace klipso_remote::proto {

std::string random_b64(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    util::random_bytes(bytes);
    return digest::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string fingerprint(std::string_view certificate_der) { return digest::base64url(digest::sha256(certificate_der)); }

std::string PairLink::to_uri() const {
    std::string joined;
    // Hosts are joined with commas first and encoded as one value, so the link carries a single
    // "h" however many hosts there are.
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    std::string uri = "klipso://pair?h=" + net::form_encode(joined) + "&p=" + std::to_string(port) +
                      "&fp=" + net::form_encode(fp) + "&c=" + net::form_encode(secret);
    if (!name.empty()) uri += "&n=" + net::form_encode(name);
    return uri;
}

namespace {

std::string text_or_empty(const json::Reader& r, std::string_view key) {
    auto v = r.opt(key);
    return v ? v->str() : std::string();
}

PhoneHello read_hello(const json::Reader& r) { return {text_or_empty(r, "name"), text_or_empty(r, "platform")}; }

// Appends the length as four big-endian bytes, then the bytes: "phone" becomes 00 00 00 05 and its
// five letters. Without the lengths, "ab" then "c" and "a" then "bc" would give the same data.
void piece(std::string& out, std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    out += bytes;
}

}  // namespace

// The hello is read from the same object as the code, not from a nested one; a missing name or
// platform becomes an empty string.
PairReq read_pair_req(const json::Reader& r) {
    r.object("struct PairReq");
    return {r.need("code").str(), read_hello(r)};
}

SpakeStart read_spake_start(const json::Reader& r) {
    r.object("struct SpakeStart");
    return {r.need("msg").str()};
}

SpakeFinish read_spake_finish(const json::Reader& r) {
    r.object("struct SpakeFinish");
    return {r.need("session").str(), r.need("confirm").str(), read_hello(r)};
}

json::Value to_json(const SpakeStarted& v) {
    json::Value out = json::Value::object();
    out["session"] = v.session;
    out["msg"] = v.msg;
    out["confirm"] = v.confirm;
    out["name"] = v.name;
    return out;
}

json::Value to_json(const Paired& v) {
    json::Value out = json::Value::object();
    out["token"] = v.token;
    out["device"] = v.device;
    out["name"] = v.name;
    return out;
}

AddJob read_add_job(const json::Reader& r) {
    // Unlike the pairing bodies, this one refuses keys outside the list, so a new field must be
    // added here as well as read below.
    r.object("struct AddJob").only({"url", "quality", "format", "audio_only", "preset"});
    AddJob out;
    out.url = r.need("url").str();
    if (auto v = r.opt("quality")) out.quality = v->str();
    if (auto v = r.opt("format")) out.format = v->str();
    if (auto v = r.get("audio_only")) out.audio_only = v->boolean();
    if (auto v = r.opt("preset")) out.preset = v->str();
    return out;
}

namespace {

[[noreturn]] void bad_query(std::string_view key, std::string_view what) {
    throw json::DataError(std::string(key), std::string(what));
}

std::uint32_t read_u32(std::string_view key, std::string_view text) {
    auto n = httpd::parse_decimal(text);
    // 4294967295 is the largest value taken; the wider parsed number is checked before the cast,
    // which would otherwise wrap 4294967296 to 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) bad_query(key, "not a u32");
    return static_cast<std::uint32_t>(*n);
}

// The sign is taken off and the digits are parsed as an unsigned magnitude, which has room for the
// lowest value.
std::int64_t read_i64(std::string_view key, std::string_view text) {
    const bool negative = text.starts_with('-');
    auto n = httpd::parse_decimal(negative ? text.substr(1) : text);
    // A second sign after the minus is refused, so "-+5" does not pass as -5.
    if (negative && text.size() > 1 && text[1] == '+') n.reset();
    // The negative side reaches one further: 9223372036854775808 is allowed only with a minus.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (!n || *n > limit) bad_query(key, "not an i64");
    // Negation is done in unsigned arithmetic, since negating the lowest value as a signed number
    // would overflow. For "-5", 0 - 5 wraps to 2^64 - 5, which casts to -5.
    return negative ? static_cast<std::int64_t>(0 - *n) : static_cast<std::int64_t>(*n);
}

}  // namespace

LibQuery read_lib_query(std::string_view query) {
    LibQuery out;
    std::set<std::string, std::less<>> seen;
    for (auto& [key, value] : net::parse_form(query)) {
        // The key is recorded before it is matched, so a repeat throws instead of silently
        // replacing the first value.
        if (!seen.insert(key).second) bad_query(key, "given twice");
        if (key == "q") out.q = std::move(value);
        else if (key == "kind") out.kind = std::move(value);
        else if (key == "tag") out.tag = std::move(value);
        else if (key == "site") out.site = std::move(value);
        else if (key == "format") out.format = std::move(value);
        else if (key == "days") out.days = read_i64(key, value);
        else if (key == "limit") out.limit = read_u32(key, value);
        else if (key == "offset") out.offset = read_u32(key, value);
        else bad_query(key, "unknown key");
    }
    return out;
}

// The role is part of the data, so one side's confirmation cannot be sent back as the other's. The
// order of the pieces is part of the protocol: changing it breaks pairing with phones that keep
// the old order.
std::string spake_confirm(std::string_view key, std::string_view role, std::string_view fingerprint,
                          std::string_view phone_msg, std::string_view server_msg) {
    std::string data;
    piece(data, CONFIRM_LABEL);
    piece(data, role);
    piece(data, fingerprint);
    piece(data, phone_msg);
    piece(data, server_msg);
    return digest::hmac_sha256(key, data);
}

bool spake_check(std::string_view key, std::string_view role, std::string_view fingerprint,
                 std::string_view phone_msg, std::string_view server_msg, std::string_view given) {
    const std::string expected = spake_confirm(key, role, fingerprint, phone_msg, server_msg);
    // The size is compared first; it is no secret, as the confirmation is always 32 bytes. `given`
    // must be the raw bytes, not their Base64 text.
    return given.size() == expected.size() && httpd::same_secret(expected, given);
}

}  // namespace klipso_remote::proto
