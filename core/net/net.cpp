/*
 * Turns a proxy mode and a proxy link into one resolved choice, then renders that choice for the
 * HTTP client, the yt-dlp and aria2c command lines, a child's environment and the settings
 * summary. The deciding happens in effective_from, and the consumers work from the Effective it
 * returns. In system mode the choice rests on SYS, a reading shared by all callers and guarded by
 * its mutex. A failed reading travels along as `unread`, which consumers treat differently from
 * having no proxy: they then leave proxy discovery to the tool itself. Links may carry a password,
 * so they are masked on their way to the log or the summary.
 */
#include "core/net/net.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/logging.hpp"
#include "core/base/util.hpp"
#include "core/platform/proxy.hpp"
#include "core/base/text.hpp"

namespace net {
namespace {


std::optional<std::string> opt_with_scheme(const std::optional<std::string>& proxy, std::string_view scheme) {
    if (!proxy) return std::nullopt;
    return with_scheme(*proxy, scheme);
}

// The user name and password of a proxy link, if it has any, lie before an "@" in its
// authority.
std::pair<std::size_t, std::size_t> userinfo_span(std::string_view proxy) {
    auto start = proxy.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    auto end = proxy.find_first_of("/?#", start);
    auto at = proxy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).rfind('@');
    if (at == std::string_view::npos) return {start, start};
    return {start, start + at + 1};
}

bool has_credentials(std::string_view proxy) {
    auto [from, to] = userinfo_span(proxy);
    return to > from;
}

bool starts_with_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Whether libcurl can take the link as a proxy: a scheme it speaks and a host it can reach.
bool usable_proxy(std::string_view proxy) {
    auto sep = proxy.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = text::ascii_lower(proxy.substr(0, sep));
    static constexpr std::string_view known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(known), std::end(known), scheme) == std::end(known)) return false;
    auto [from, to] = userinfo_span(proxy);
    std::string rest(proxy.substr(sep + 3, from - (sep + 3)));
    rest += proxy.substr(to);
    return Url::try_parse("http://" + rest).has_value();
}

}  // namespace

// ---- Choice ----

Mode Mode::parse(std::string_view text) noexcept {
    // After trimming, the match is exact, capitals included; an empty text gives System.
    text = text::trim(text);
    if (text == "none" || text == "direct" || text == "off") return None;
    if (text == "manual") return Manual;
    return System;
}

// Absent proxies become null. The links are written with their credentials, so a caller that shows
// the result must mask them, as status does.
json::Value to_json(const SystemProxy& proxy) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    out["http"] = opt(proxy.http);
    out["https"] = opt(proxy.https);
    out["socks"] = opt(proxy.socks);
    out["exceptions"] = proxy.exceptions;
    out["pac"] = proxy.pac;
    return out;
}

std::string Effective::no_proxy_list() const {
    std::string out;
    for (const auto& host : no_proxy) {
        if (!out.empty()) out += ',';
        out += host;
    }
    return out;
}

std::string with_scheme(std::string_view proxy, std::string_view scheme) {
    if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
    return std::string(scheme) + "://" + std::string(proxy);
}

std::vector<std::string> normalize_exceptions(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& raw : list) {
        std::string_view entry = text::trim(raw);
        if (entry.empty() || entry == "*") continue;
        // Turns a wildcard into a suffix: "*.example.com" becomes ".example.com".
        if (entry.front() == '*') entry.remove_prefix(1);
        out.emplace_back(entry);
    }
    for (std::string_view always : {"localhost", "127.0.0.1", "::1"})
        if (std::find(out.begin(), out.end(), always) == out.end()) out.emplace_back(always);
    return out;
}

// Reads the system proxy only when the mode needs it; the other modes ignore the reading, so none
// is passed.
Effective effective_from(std::string_view mode, std::string_view proxy_url) {
    if (Mode::parse(mode) != Mode::System) return effective_from(mode, proxy_url, std::nullopt);
    return effective_from(mode, proxy_url, system_proxy());
}

Effective effective_from(std::string_view mode, std::string_view proxy_url, const std::optional<SystemProxy>& system) {
    Effective out;
    switch (Mode::parse(mode).id) {
        case Mode::None:
            out.mode = "none";
            return out;
        case Mode::Manual: {
            out.mode = "manual";
            std::string_view url = text::trim(proxy_url);
            // Manual mode without a link keeps its mode name but has no proxies, which consumers
            // take as direct connections.
            if (url.empty()) return out;
            out.http = out.https = with_scheme(url, "http");
            out.no_proxy = normalize_exceptions({});
            return out;
        }
        case Mode::System: break;
    }
    out.mode = "system";
    if (!system) {
        // Set only here, so that "could not be read" stays distinct from a reading that lists no
        // proxies.
        out.unread = true;
        return out;
    }
    auto socks = opt_with_scheme(system->socks, "socks5");
    out.http = system->http ? opt_with_scheme(system->http, "http") : socks;
    // The HTTPS proxy is reached over plain HTTP, as the system means it.
    out.https = system->https ? opt_with_scheme(system->https, "http") : socks;
    out.no_proxy = normalize_exceptions(system->exceptions);
    out.pac = system->pac;
    return out;
}

// ---- The system reading ----

SystemProxyCache SYS{[] { return platform::system_proxy(); }, [] { return std::chrono::steady_clock::now(); }};

std::optional<SystemProxy> system_proxy() { return SYS.get(); }

// Whole seconds are compared, so a reading 29.9 s old is still served and one of 30 s is not. An
// exception from the reader becomes an empty result, which is stored like any other, so a failing
// system is not asked again on every call.
std::optional<SystemProxy> SystemProxyCache::get() {
    std::lock_guard lock(mutex_);
    if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now_() - last_->first).count() < 30)
        return last_->second;
    std::optional<SystemProxy> result;
    try {
        result = read_();
    } catch (const std::exception& e) {
        SPDLOG_WARN("the system proxy cannot be read: {}", e.what());
    }
    // The clock is read again, so the age counts from the end of the reading and a slow one keeps
    // its full time.
    last_.emplace(now_(), result);
    return result;
}

// Waits for a reading in progress, then drops its result too.
void SystemProxyCache::clear() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

std::string mask_credentials(std::string_view proxy) {
    auto [from, to] = userinfo_span(proxy);
    if (to == from) return std::string(proxy);
    return std::string(proxy.substr(0, from)) + "***@" + std::string(proxy.substr(to));
}

// ---- Consumers ----

std::shared_ptr<const http::Client> build_with(const Effective& effective) {
    http::Options options;
    options.user_agent = USER_AGENT;
    options.connect_timeout = std::chrono::seconds(15);
    try {
        if (effective.unread) {
            // libcurl's own proxy discovery (the proxy variables) applies.
            SPDLOG_INFO("HTTP client: the system proxy is unreadable, proxies left to libcurl");
        } else if (!effective.http && !effective.https) {
            // Said explicitly, because leaving the proxy options unset is the unread case above,
            // where the environment's proxies apply.
            options.no_proxy_at_all = true;
            SPDLOG_INFO("HTTP client: direct connections ({})", effective.mode);
        } else {
            // Chosen proxies replace the environment's: a kind without one goes direct ("").
            auto take = [](const std::optional<std::string>& proxy) -> std::string {
                if (!proxy) return {};
                if (usable_proxy(*proxy)) return *proxy;
                SPDLOG_WARN("HTTP client: proxy {} left out, it is not a usable proxy link", mask_credentials(*proxy));
                return {};
            };
            // Both options are assigned even when the choice lacks one, and the log line below
            // relies on that when it dereferences them.
            options.proxy = take(effective.http);
            options.https_proxy = take(effective.https);
            options.no_proxy = effective.no_proxy_list();
            SPDLOG_INFO("HTTP client: {} proxy, http \"{}\", https \"{}\", bypassing {}", effective.mode,
                        mask_credentials(*options.proxy), mask_credentials(*options.https_proxy), options.no_proxy);
        }
        return std::make_shared<const http::Client>(std::move(options));
    } catch (const std::exception& e) {
        SPDLOG_WARN("HTTP client: default settings after {}", e.what());
        return std::make_shared<const http::Client>();
    }
}

// A proxy link with a password would be readable by every user of the computer on the
// command line; the tools then take it from the environment (`apply_env` sets the same link).
std::vector<std::string> ytdlp_args(const Effective& effective) {
    // An empty --proxy value tells yt-dlp to connect directly, whatever its environment says.
    if (effective.mode == "none") return {"--proxy", ""};
    if (effective.mode == "manual" && effective.https && !has_credentials(*effective.https))
        return {"--proxy", *effective.https};
    // System mode, an unread system proxy and a link with credentials all end here, leaving yt-dlp
    // to its environment.
    return {};
}

std::vector<std::string> aria2_args(const Effective& effective) {
    if (effective.unread) return {};
    // One --all-proxy serves every protocol, so the HTTPS choice wins and the HTTP one is the
    // fallback.
    const auto& proxy = effective.https ? effective.https : effective.http;
    if (proxy && starts_with_http(*proxy)) {
        // Only the bypass list goes on the command line; the link itself comes from the
        // environment.
        if (has_credentials(*proxy)) return {"--no-proxy=" + effective.no_proxy_list()};
        return {"--all-proxy=" + *proxy, "--no-proxy=" + effective.no_proxy_list()};
    }
    // No proxy, or only SOCKS, which aria2c cannot use: connect directly.
    return {"--all-proxy="};
}

// Removal must come before setting, since both write the same keys of `env`. Dropping the
// upper-case forms as well keeps an inherited HTTPS_PROXY from competing with the chosen link.
// Without any proxy the removals stand, so the child connects directly.
void apply_env(EnvEdits& env, const Effective& effective) {
    if (effective.unread) return;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env[name] = std::nullopt;
    if (!effective.http && !effective.https) return;
    if (effective.http) env["http_proxy"] = *effective.http;
    if (effective.https) env["https_proxy"] = *effective.https;
    env["no_proxy"] = effective.no_proxy_list();
}

json::Value status(std::string_view mode, std::string_view proxy_url) {
    const Effective choice = effective_from(mode, proxy_url);
    // Read whatever the mode is, so the summary can show the system's proxies beside a manual or
    // direct choice.
    const auto system = system_proxy();
    auto shown = [](const std::optional<std::string>& proxy) {
        return proxy ? json::Value(mask_credentials(*proxy)) : json::Value(nullptr);
    };
    const auto& for_aria2 = choice.https ? choice.https : choice.http;
    json::Value out = json::Value::object();
    out["mode"] = choice.mode;
    out["http"] = shown(choice.http);
    out["https"] = shown(choice.https);
    out["noProxy"] = choice.no_proxy;
    out["pac"] = choice.pac;
    json::Value sys = nullptr;
    if (system) {
        sys = to_json(*system);
        // to_json wrote the raw links, so they are masked here before they leave.
        for (const char* key : {"http", "https", "socks"})
            if (sys[key].is_string()) sys[key] = mask_credentials(sys[key].get<std::string>());
    }
    out["system"] = std::move(sys);
    out["aria2"] = !for_aria2 || starts_with_http(*for_aria2);
    return out;
}

}  // namespace net
