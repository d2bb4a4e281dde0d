// WeChat Channels share links, which yt-dlp cannot read: Tencent Yuanbao (where the user is
// signed in inside Klipso) parses the shared link, then the Channels preview feed gives the
// video. Owns the process-wide turn that makes resolutions run one at a time, spaced apart,
// so that the user's Yuanbao account is never hammered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"
#include "core/base/json_fwd.hpp"
#include "core/model/login.hpp"

namespace http {
class Client;
}

namespace channels {

// The messaging platform's web host of shared links, and the company domain of video files.
inline constexpr std::string_view WEB_HOST = "weixin.qq.com";
inline constexpr std::string_view VIDEO_DOMAIN = "qq.com";

// The two web origins and the pacing of resolutions.
struct Config {
    std::string yuanbao = "https://yuanbao.tencent.com";
    std::string channels = "https://channels.weixin.qq.com";
    std::chrono::milliseconds spacing{20000};  // between the starts of two resolutions
    std::chrono::milliseconds timeout{20000};  // of each request
};

// The largest Yuanbao or feed answer read; a longer one fails as "network".
inline constexpr std::uint64_t MAX_ANSWER = 4 * 1024 * 1024;

struct Video {
    std::string title;  // never empty
    std::optional<std::string> author;
    std::optional<std::string> cover;
    std::string url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> duration;  // seconds
    std::optional<std::string> spec;  // the stream format the address asks for
    friend bool operator==(const Video&, const Video&) = default;
};

// Every key written, unset ones as null.
[[nodiscard]] json::Value to_json(const Video& video);
// "title" and "url" required; other keys may be missing or null; unknown keys ignored.
[[nodiscard]] Video read_video(const json::Reader& reader);

// The useful part of Yuanbao's parse answer.
struct Parsed {
    std::string token;
    std::string export_id;
    std::optional<std::string> desc;
    std::optional<std::string> author;
    std::optional<std::string> cover;
};

using Note = std::function<void(const std::string&)>;

// Resolves a shared link to its video. `jar` carries the Yuanbao sign-in; `note` tells the user
// why the job waits. Throws errors::FailureError, or errors::Cancelled when stopped.
[[nodiscard]] Video resolve(const http::Client& client, std::string_view link, const login::Jar& jar,
                            const Note& note, std::stop_token stop = {}, const Config& config = {});

[[nodiscard]] bool is_share(std::string_view link);
// Both throw errors::FailureError.
[[nodiscard]] Parsed parse_result(const json::Value& answer);
[[nodiscard]] Video parse_feed(const json::Value& answer, const std::optional<std::string>& desc,
                               const std::optional<std::string>& author, const std::optional<std::string>& cover);

// None for a success status; `auth_is_login`: 401 and 403 mean the Yuanbao sign-in is missing.
[[nodiscard]] std::optional<errors::Failure> bad_status(int status, std::string_view link, std::string_view name,
                                                        bool auth_is_login);
[[nodiscard]] errors::Failure need_login(std::string_view link, std::string_view raw);
// Yuanbao's parsing has changed: any answer without the expected form.
[[nodiscard]] errors::Failure changed(std::string_view raw);
[[nodiscard]] bool video_host_ok(std::string_view url);

// Compact JSON cut to its first 200 characters, for failure texts.
[[nodiscard]] std::string short_text(const json::Value& value);

// Whether two video addresses name the same file, whatever their changing parameters.
[[nodiscard]] bool same_file(std::string_view a, std::string_view b);
[[nodiscard]] std::optional<std::string> same_file_key(std::string_view url);

}  // namespace channels
