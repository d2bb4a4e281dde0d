// Links and the network path to them: the one link parser of the system (`Url`, the browsers'
// reading and writing of http, https and ftp links), and the proxy choice that the shared HTTP
// client, yt-dlp, aria2c and every outside program's environment follow. Owns the cached
// reading of the system proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/net/http.hpp"
#include "core/platform/proxy.hpp"
#include "core/base/json.hpp"

namespace net {

// ---- Links ----

// A text the link parser refuses; the message says why ("empty host", "invalid port number").
class UrlError : public errors::Error {
public:
    using Error::Error;
};

// An absolute http, https or ftp link, read and written as browsers do: the scheme and host
// in small letters, international hosts in their ASCII form, IPv4 and IPv6 addresses in their
// usual form, the scheme's default port left out, an empty path written "/", "." and ".."
// segments resolved, and characters outside each part's set percent-encoded.
class Url {
public:
    struct Parts {
        std::string scheme;
        std::string username;
        std::string password;
        std::string host;  // as written in the link: an IPv6 address in brackets
        std::optional<std::uint16_t> port;  // none for the scheme's default
        std::vector<std::string> path;      // segments, percent-encoded
        std::optional<std::string> query;     // without "?"
        std::optional<std::string> fragment;  // without "#"
    };

    // Throws UrlError.
    [[nodiscard]] static Url parse(std::string_view text);
    // A reference resolved against `base` ("../a", "?q", "//host/p", or an absolute link).
    [[nodiscard]] static Url parse(std::string_view text, const Url& base);
    [[nodiscard]] static std::optional<Url> try_parse(std::string_view text) noexcept;
    [[nodiscard]] Url join(std::string_view reference) const { return parse(reference, *this); }

    [[nodiscard]] const std::string& href() const noexcept { return href_; }
    [[nodiscard]] const std::string& scheme() const noexcept { return parts_.scheme; }
    [[nodiscard]] const std::string& username() const noexcept { return parts_.username; }
    [[nodiscard]] const std::string& password() const noexcept { return parts_.password; }
    [[nodiscard]] const std::string& host() const noexcept { return parts_.host; }
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return parts_.port; }
    [[nodiscard]] std::uint16_t port_or_default() const noexcept;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return parts_.query; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return parts_.fragment; }
    // The query's (name, value) pairs, decoded as a form.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    explicit Url(Parts parts);
    Parts parts_;
    std::string path_;
    std::string href_;
};

// The (name, value) pairs of application/x-www-form-urlencoded text ("a=1&b=x+y").
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// The value of the last of those pairs with that name.
[[nodiscard]] std::optional<std::string_view> last_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                         std::string_view name) noexcept;
// A text in application/x-www-form-urlencoded form: letters, digits and "*-._" kept, a space
// as "+", every other byte as %XX.
[[nodiscard]] std::string form_encode(std::string_view text);

// ---- Proxy choice ----

struct Mode {
    enum Id : std::uint8_t { System, None, Manual };
    Id id = System;
    constexpr Mode(Id value = System) noexcept : id(value) {}

    // "none", "direct" and "off" are none, "manual" is manual, anything else is system.
    [[nodiscard]] static Mode parse(std::string_view text) noexcept;
    friend constexpr bool operator==(Mode, Mode) = default;
};

using SystemProxy = platform::SystemProxy;
[[nodiscard]] json::Value to_json(const SystemProxy& proxy);

// The resolved choice that every consumer applies.
struct Effective {
    std::vector<std::string> no_proxy;  // bypassed hosts; always holds localhost, 127.0.0.1, ::1
    std::optional<std::string> http;    // proxy links with their schemes
    std::optional<std::string> https;
    std::string mode = "system";  // "none", "manual" or "system"
    bool unread = false;          // system mode, but the system proxy could not be read
    bool pac = false;

    [[nodiscard]] std::string no_proxy_list() const;
    friend bool operator==(const Effective&, const Effective&) = default;
};

[[nodiscard]] Effective effective_from(std::string_view mode, std::string_view proxy_url);
// The same with a given reading of the system proxy (none: unreadable).
[[nodiscard]] Effective effective_from(std::string_view mode, std::string_view proxy_url,
                                       const std::optional<SystemProxy>& system);

// The system proxy, read at most once per 30 s (a failed reading is kept as long).
[[nodiscard]] std::optional<SystemProxy> system_proxy();

// The cache behind `system_proxy`: one reading at a time, kept for 30 whole seconds.
class SystemProxyCache {
public:
    using Reader = std::function<std::optional<SystemProxy>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    SystemProxyCache(Reader read, Clock now) : read_(std::move(read)), now_(std::move(now)) {}

    [[nodiscard]] std::optional<SystemProxy> get();
    // Forgets the reading, so the next call reads again.
    void clear();

private:
    std::mutex mutex_;  // held across a reading, so concurrent callers wait for one
    Reader read_;
    Clock now_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<SystemProxy>>> last_;
};
extern SystemProxyCache SYS;

// The text with "<scheme>://" in front unless it has a scheme.
[[nodiscard]] std::string with_scheme(std::string_view proxy, std::string_view scheme);
// Trimmed entries without "*" alone or a leading "*", then localhost, 127.0.0.1 and ::1.
[[nodiscard]] std::vector<std::string> normalize_exceptions(const std::vector<std::string>& list);

// A proxy link for logs and screens: any user name and password replaced by "***".
[[nodiscard]] std::string mask_credentials(std::string_view proxy);

// What every request of the system sends when it sets no user agent of its own.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 "
    "Safari/537.36";

// The shared HTTP client for a choice: the desktop-browser user agent, a 15 s connection
// limit and the choice's proxies with their exceptions. Never fails: a proxy link the client
// cannot use is left out.
[[nodiscard]] std::shared_ptr<const http::Client> build_with(const Effective& effective);

[[nodiscard]] std::vector<std::string> ytdlp_args(const Effective& effective);
[[nodiscard]] std::vector<std::string> aria2_args(const Effective& effective);

// Changes to the environment a child inherits: a variable set to a value, or removed (none).
using EnvEdits = std::map<std::string, std::optional<std::string>>;
// Takes every proxy variable out of a child's environment and sets the lower-case ones of
// the choice (left alone when the system proxy was unreadable).
void apply_env(EnvEdits& env, const Effective& effective);

// The summary for the settings screen: mode, http, https, noProxy, pac, system, aria2.
[[nodiscard]] json::Value status(std::string_view mode, std::string_view proxy_url);

}  // namespace net
