// The cookie record that add requests, sign-in records and cookie files share: a cookie as a
// browser stores it, the extension's report of one, and their JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.hpp"

namespace net {
class Url;
}
namespace http {
struct Request;
}

namespace login {

// The host is the domain or lies under it (leading dots, final dots and ASCII case ignored).
[[nodiscard]] bool host_under(std::string_view host, std::string_view domain) noexcept;
// A host or domain written as a numeric address, or a part of one ("0.0.1", "::1", "[::1]").
[[nodiscard]] bool ip_like(std::string_view host) noexcept;
// A domain that the public suffix list names as one under which anyone may register ("com",
// "co.uk"); a final dot and letter case do not matter.
[[nodiscard]] bool public_suffix(std::string_view domain) noexcept;
// The host without its final dots ("example.org." is "example.org").
[[nodiscard]] std::string_view without_final_dot(std::string_view host) noexcept;
// The host without its leading "www." labels, the one form in which site rules compare hosts
// ("www.youtube.com" is "youtube.com").
[[nodiscard]] std::string_view without_www(std::string_view host) noexcept;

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
    // Not host-only and the domain begins with ".".
    [[nodiscard]] bool is_domain_cookie() const noexcept;
    // The cookie's domain is `domain` or under it; a domain cookie of a parent counts too.
    [[nodiscard]] bool related_to(std::string_view domain) const noexcept;
    // Whether a request to the link carries this cookie at `now` (seconds).
    [[nodiscard]] bool applies_to(const net::Url& link, std::int64_t now) const noexcept;
    // Safe to write into a cookie file or a cookie store, and to send: a name and value that
    // fit a header, a domain that is neither a public suffix nor a part of a numeric address.
    [[nodiscard]] bool writable() const noexcept;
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

// Whole seconds since the epoch, 0 before it.
[[nodiscard]] std::int64_t now_secs() noexcept;

// ---- Credentials of one download

struct JarInner {
    std::vector<Cookie> cookies;
    std::optional<std::string> user_agent;
};

// Cookies and user agent shared, read-only, by every request of one download.
class Jar {
public:
    Jar() : inner_(std::make_shared<const JarInner>()) {}
    explicit Jar(JarInner inner) : inner_(std::make_shared<const JarInner>(std::move(inner))) {}

    [[nodiscard]] const std::vector<Cookie>& cookies() const noexcept { return inner_->cookies; }
    [[nodiscard]] const std::optional<std::string>& user_agent() const noexcept { return inner_->user_agent; }

    // The "Cookie" value for a request to the link: only cookies whose domain, path, scheme and
    // expiry fit that link, longest path first.
    [[nodiscard]] std::optional<std::string> header_for(std::string_view link) const;
    // Adds "Cookie" (sensitive) for the request's own address and, unless the request already
    // names one, "User-Agent". The HTTP client never carries these headers across a redirect to
    // another host, so the cookies reach only the host they were chosen for.
    void apply(http::Request& request) const;

private:
    std::shared_ptr<const JarInner> inner_;
};

}  // namespace login
