// The quick probe's routing (page, HLS, direct file), its step time limits and its answer cache.
#include "core/engine/quick.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/sites/detect.hpp"
#include "core/tools/failures.hpp"

namespace probe {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// ---- Time limits ----

std::mutex LIMITS_LOCK;
Limits LIMITS;  // guarded by LIMITS_LOCK

Limits limits() {
    std::lock_guard lock(LIMITS_LOCK);
    return LIMITS;
}

errors::Failure timed_out(std::string_view link) {
    return errors::Failure::make(errors::ErrorCode::Network, i18n::text("读取视频信息太久了，网络可能不稳定"),
                                 "probe timed out: " + std::string(link));
}

// Runs a step with its own stop token, which fires when `limit` passes (or the caller stops).
// A step still running then is dropped: its requests end and a tool it runs is killed, and the
// step fails with the time-out failure.
template <class Step>
auto within(std::chrono::milliseconds limit, std::string_view link, std::stop_token stop, Step&& step) {
    std::stop_source inner;
    std::stop_callback forward(stop, [&] { inner.request_stop(); });
    std::atomic<bool> expired = false;
    std::jthread timer([&](std::stop_token own) {
        if (!util::pause(own, limit)) return;
        expired = true;
        inner.request_stop();
    });
    auto finish = [&] {
        timer.request_stop();
        timer.join();
    };
    try {
        auto out = step(inner.get_token());
        finish();
        return out;
    } catch (...) {
        finish();
        if (expired) throw errors::FailureError(timed_out(link));
        throw;
    }
}

// ---- The answer cache ----

constexpr auto MAX_AGE = 600s;
constexpr std::size_t MAX_ENTRIES = 200;

struct Entry {
    std::chrono::steady_clock::time_point stored;
    ProbeInfo info;
};

std::mutex CACHE_LOCK;
std::unordered_map<std::string, Entry> CACHE;  // guarded by CACHE_LOCK
detail::Clock CLOCK;                           // guarded by CACHE_LOCK; none: the steady clock

std::chrono::steady_clock::time_point now_locked() { return CLOCK ? CLOCK() : std::chrono::steady_clock::now(); }

bool signed_in(const login::Auth& auth) { return !auth.cookies.empty() || auth.browser.has_value(); }

// ---- Steps ----

// Where a direct link leads when it is no media file.
enum class Route { Page, Hls };

std::optional<std::uint64_t> content_length(const http::Response& response) {
    auto value = response.header("content-length");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return std::nullopt;
    return n;
}

std::variant<ProbeInfo, Route> file(const http::Client& client, std::string_view link, const Headers& headers,
                                    const login::Jar& jar, std::stop_token stop) {
    auto head = engine::aria2::head(client, link, headers, jar, stop);
    if (head.is_html()) return Route::Page;
    if (head.content_type && text::ascii_lower(*head.content_type).find("mpegurl") != std::string::npos)
        return Route::Hls;
    if (head.is_stream())
        throw errors::FailureError(
            errors::radio(fmt::format("audio stream without length (icy={}): {}", head.stream, link)));
    auto size = head.length;
    if (!size) {
        http::Request request;
        request.method = "HEAD";
        request.url = std::string(link);
        for (const auto& [name, value] : headers) request.headers.push_back({name, value});
        jar.apply(request);
        try {
            size = content_length(client.send(request, stop));
        } catch (const http::Error& e) {
            if (e.kind == http::Error::Kind::Cancelled) throw errors::Cancelled();
            // The size is a nicety: the answer stands without it.
        }
    }
    ProbeInfo out;
    out.kind = "file";
    out.title = head.name;
    out.size = size;
    return out;
}

ProbeInfo from_probed(engine::ytdlp::Probed probed) {
    namespace y = engine::ytdlp;
    ProbeInfo out;
    out.kind = "page";
    if (auto* single = std::get_if<y::Single>(&probed)) {
        out = from_ytdlp(single->json);
        out.playlist = std::move(single->playlist);
    } else if (auto* list = std::get_if<y::Entries>(&probed)) {
        out.id = std::move(list->id);
        out.title = std::move(list->title);
        for (const auto& e : list->entries)
            if (e.thumb) {
                out.thumbnail = e.thumb;
                break;
            }
        out.entries = std::move(list->entries);
        out.choose = true;
    } else if (auto* post = std::get_if<engine::gallery::Gallery>(&probed)) {
        out.kind = "gallery";
        out.title = std::move(post->title);
        if (!post->items.empty()) out.thumbnail = post->items.front().url;
        out.site = i18n::dynamic(post->site);
    } else if (auto* video = std::get_if<channels::Video>(&probed)) {
        out.title = std::move(video->title);
        out.thumbnail = std::move(video->cover);
        out.site = i18n::text("微信视频号");
        out.duration = video->duration;
        out.width = video->width;
        out.height = video->height;
    }
    return out;
}

ProbeInfo ytdlp(const tools::Toolbox& tools, const http::Client& client, const std::string& link,
                const Headers& headers, const login::Auth& auth, std::stop_token stop) {
    engine::ytdlp::ProbeReq req;
    req.link = link;
    req.headers = headers;
    req.note = [link, auth](const std::string& note) {
        SPDLOG_INFO("{}", auth.redact(fmt::format("读取 {}：{}", link, note)));
    };
    if (signed_in(auth)) req.auth = auth;
    return from_probed(engine::ytdlp::probe_url(tools, client, req, stop));
}

ProbeInfo page(const tools::Toolbox& tools, const http::Client& client, const std::string& link, const Headers& headers,
               const login::Auth& auth, std::stop_token stop) {
    return within(limits().page, link, stop,
                  [&](std::stop_token inner) { return ytdlp(tools, client, link, headers, auth, inner); });
}

ProbeInfo hls_step(const http::Client& client, const std::string& link, const Headers& headers, const login::Jar& jar,
                   std::stop_token stop) {
    return within(limits().hls, link, stop,
                  [&](std::stop_token inner) { return hls(client, link, headers, jar, inner); });
}

}  // namespace

void set_limits(Limits l) {
    std::lock_guard lock(LIMITS_LOCK);
    LIMITS = l;
}

login::Auth extension_auth(const tools::Toolbox& tools, const std::vector<login::Cookie>& cookies,
                           const std::optional<std::string>& user_agent, const std::filesystem::path& cookie_dir,
                           std::stop_token stop) {
    login::Auth auth;
    auth.cookies = cookies;
    auth.user_agent = user_agent;
    auth.source = i18n::text("浏览器插件带来的登录状态");
    auth.dir = cookie_dir;
    if (user_agent)
        if (auto family = login::ua_family(*user_agent))
            auth.impersonate =
                login::pick_impersonate(login::impersonate_targets(tools, stop), *family, login::ua_os(*user_agent));
    return auth;
}

std::string cache_key(std::string_view canonical, const Headers& headers, const login::Auth& auth) {
    // What identifies the caller's account: the sign-in's cookies or browser, and credential
    // headers. Only a digest of them enters the key, which lives in memory alone.
    std::string material;
    for (const auto& c : auth.cookies)
        material += fmt::format("c\x1f{}\x1f{}\x1f{}\x1f{}\x1e", c.name, c.value, c.domain, c.path);
    if (auth.browser) material += fmt::format("b\x1f{}\x1e", *auth.browser);
    bool credential_headers = false;
    for (const auto& [name, value] : headers)
        if (model::is_credential_header(name)) {
            material += fmt::format("h\x1f{}\x1f{}\x1e", text::ascii_lower(name), value);
            credential_headers = true;
        }
    std::string key(canonical);
    if (signed_in(auth)) key += "#login";
    if (signed_in(auth) || credential_headers) key += ":" + digest::sha256_hex(material);
    return key;
}

std::optional<ProbeInfo> cached(const std::string& key) {
    std::lock_guard lock(CACHE_LOCK);
    auto it = CACHE.find(key);
    if (it == CACHE.end()) return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now_locked() - it->second.stored);
    if (age > MAX_AGE - 1s) return std::nullopt;
    return it->second.info;
}

void remember(const std::string& key, const ProbeInfo& info) {
    std::lock_guard lock(CACHE_LOCK);
    auto now = now_locked();
    std::erase_if(CACHE, [&](const auto& kv) { return now - kv.second.stored >= MAX_AGE; });
    if (CACHE.size() > MAX_ENTRIES) CACHE.clear();
    CACHE.insert_or_assign(key, Entry{now, info});
}

void detail::set_clock(Clock clock) {
    std::lock_guard lock(CACHE_LOCK);
    CLOCK = std::move(clock);
}

void detail::cache_clear() {
    std::lock_guard lock(CACHE_LOCK);
    CACHE.clear();
}

std::size_t detail::cache_size() {
    std::lock_guard lock(CACHE_LOCK);
    return CACHE.size();
}

ProbeInfo probe(const tools::Toolbox& tools, const http::Client& client, std::string_view link, const Headers& headers,
                std::stop_token stop) {
    return probe_with(tools, client, link, headers, login::Auth{}, stop);
}

ProbeInfo probe_with(const tools::Toolbox& tools, const http::Client& client, std::string_view link,
                     const Headers& headers, const login::Auth& auth, std::stop_token stop) {
    auto canonical = detect::canonical(link);
    auto key = cache_key(canonical, headers, auth);
    if (auto hit = cached(key)) return std::move(*hit);
    auto detected = detect::detect(canonical);
    if (!detected) throw errors::Error(i18n::text("链接不完整"));
    auto jar = auth.jar();
    ProbeInfo answer;
    switch (detected->kind) {
        case detect::LinkKind::Hls: answer = hls_step(client, canonical, headers, jar, stop); break;
        case detect::LinkKind::Page: answer = page(tools, client, canonical, headers, auth, stop); break;
        case detect::LinkKind::File: {
            auto found = within(limits().file, canonical, stop, [&](std::stop_token inner) {
                return file(client, canonical, headers, jar, inner);
            });
            if (auto* info = std::get_if<ProbeInfo>(&found)) answer = std::move(*info);
            else if (std::get<Route>(found) == Route::Page) answer = page(tools, client, canonical, headers, auth, stop);
            else answer = hls_step(client, canonical, headers, jar, stop);
            break;
        }
    }
    remember(key, answer);
    return answer;
}

ProbeInfo probe_ext(const tools::Toolbox& tools, const http::Client& client, std::string_view link,
                    const Headers& headers, const std::vector<login::Cookie>& cookies,
                    const std::optional<std::string>& user_agent, const std::filesystem::path& cookie_dir,
                    std::stop_token stop) {
    if (cookies.empty()) return probe(tools, client, link, headers, stop);
    auto auth = extension_auth(tools, cookies, user_agent, cookie_dir, stop);
    if (!login::is_youtube(link)) return probe_with(tools, client, link, headers, auth, stop);
    // A public YouTube video reads best without the browser's cookies; they are used only when
    // the site asks for a sign-in.
    try {
        return probe(tools, client, link, headers, stop);
    } catch (...) {
        auto failure = errors::failure_in(std::current_exception());
        if (!failure || (failure->code != errors::ErrorCode::NeedLogin && failure->code != errors::ErrorCode::NeedVerify))
            throw;
    }
    return probe_with(tools, client, link, headers, auth, stop);
}

}  // namespace probe
