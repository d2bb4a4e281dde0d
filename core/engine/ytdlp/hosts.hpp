// Private to the yt-dlp sources: the site hosts that several of their rules name.
#pragma once

#include <string_view>

namespace engine::ytdlp::detail {

// The host that YouTube's own links are rebuilt on.
inline constexpr std::string_view YT_WEB = "www.youtube.com";
inline constexpr std::string_view BILI_MAIN = "bilibili.com";

}  // namespace engine::ytdlp::detail
