// Private to the yt-dlp sources: reading one field of an object in yt-dlp's JSON, where a
// missing field and a field of another type both mean "not given".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace engine::ytdlp::detail {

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
