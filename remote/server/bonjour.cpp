/*
 * Builds the two strings a service registration needs and hands them to the platform layer.
 * `Advert::register_` makes the instance name from the computer's name, packs the TXT bytes from
 * the name as given and the fingerprint, and keeps the returned handle, which holds the
 * announcement up.
 */
#include "remote/server/bonjour.hpp"

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace klipso_remote::server::bonjour {

namespace {

// A DNS label holds at most 63 bytes, and a TXT string's length must fit in one byte.
constexpr std::size_t MAX_INSTANCE = 63;
constexpr std::size_t MAX_STRING = 255;

// Whether the UTF-8 character starting at `at` is a C0 or C1 control or DEL.
std::size_t control_length(std::string_view s, std::size_t at) {
    // Where `char` is signed, bytes from 0x80 up would be negative without this cast, and `c <
    // 0x20` would take them for controls.
    auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xC2 && at + 1 < s.size()) {
        auto d = static_cast<unsigned char>(s[at + 1]);
        if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
}

void put_string(std::string& out, std::string_view text) {
    std::string_view cut = util::cut_bytes(text, MAX_STRING);
    // The cut comes first because a size above 255 would wrap in this one byte and shift every
    // string after it.
    out.push_back(static_cast<char>(cut.size()));
    out.append(cut);
}

}  // namespace

std::string instance_name(std::string_view name) {
    std::string clean;
    for (std::size_t i = 0; i < name.size();) {
        if (std::size_t n = control_length(name, i)) {
            i += n;
            continue;
        }
        clean.push_back(name[i++]);
    }
    // Cut after the controls are gone, so that they do not use up the 63 bytes.
    clean = std::string(util::cut_bytes(clean, MAX_INSTANCE));
    // Trimming serves the test alone: a name with other characters keeps its outer blanks.
    if (text::trim(clean).empty()) return "Klipso";
    return clean;
}

std::string txt_record(std::string_view name, std::string_view fingerprint) {
    std::string out;
    put_string(out, "v=1");
    put_string(out, "fp=" + std::string(fingerprint));
    put_string(out, "name=" + std::string(name));
    return out;
}

mac::Ref mac::register_(const std::string& instance, std::uint16_t port, const std::string& txt) {
    if (instance.find('\0') != std::string::npos) throw errors::Error("电脑名里有空字符");
    return platform::dnssd::register_service(instance, std::string(SERVICE_TYPE), port, txt);
}

Advert Advert::register_(std::string_view name, std::uint16_t port, std::string_view fingerprint) {
    return Advert(mac::register_(instance_name(name), port, txt_record(name, fingerprint)));
}

}  // namespace klipso_remote::server::bonjour
