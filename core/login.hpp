// Site sign-in and download credentials. For now: the cookie record that add requests, API
// bodies, browser-extension messages and the sign-in hooks carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace login {

inline constexpr std::string_view root_path = "/";

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // a leading "." marks a cookie for the domain and its subdomains
    std::string path{root_path};
    bool secure = false;
    bool http_only = false;
    bool host_only = false;
    std::optional<std::int64_t> expires;  // whole seconds since the epoch; none for a session cookie

    // The domain without its leading dots.
    [[nodiscard]] std::string_view bare_domain() const noexcept;
    friend bool operator==(const Cookie&, const Cookie&) = default;
};

// A cookie as the browser extension reports it; "sameSite" is read and dropped.
struct BrowserCookie {
    Cookie cookie;
    std::optional<std::string> same_site;
    [[nodiscard]] Cookie to_cookie() const { return cookie; }
};

// An expiry in whole seconds from a JSON number above zero; anything else is no expiry.
[[nodiscard]] std::optional<std::int64_t> de_secs(const json::Value& value) noexcept;

[[nodiscard]] json::Value to_json(const Cookie& cookie);
[[nodiscard]] Cookie read_cookie(const json::Reader& reader);
[[nodiscard]] BrowserCookie read_browser_cookie(const json::Reader& reader);

}  // namespace login
