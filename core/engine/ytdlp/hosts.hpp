// Private to the yt-dlp sources: reading one field of an object in yt-dlp's JSON, where a
// missing field and a field of another type both mean "not given"; the site hosts the rules share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace engine::ytdlp::detail {

// The host that YouTube's own links are rebuilt on.
inline constexpr std::string_view YT_WEB = "www.youtube.com";
inline constexpr std::string_view BILI_MAIN = "bilibili.com";

// The lower-case host is the domain or lies under it, at a dot boundary.
inline bool is_or_under(std::string_view host, std::string_view domain) noexcept {
    return host == domain ||
           (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

inline const json::Value* member(const json::Value& v, std::string_view key) { return json::at(v, {key}); }

inline std::optional<std::string> str_of(const json::Value& v, std::string_view key) {
    return json::string_at(v, {key});
}

inline std::optional<double> num_of(const json::Value& v, std::string_view key) {
    auto* m = json::at(v, {key});
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

}  // namespace engine::ytdlp::detail
