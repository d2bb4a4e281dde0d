// Direct files before and after aria2c: the head probe that asks a server what a link holds
// without fetching the body (size, proposed file name, content type, endless stream), the file
// name rule, and the tidy-up of a raw stream recording into a playable file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engine/engine.hpp"

namespace engine::aria2 {

// What a server says about a direct link.
struct Head {
    std::optional<std::uint64_t> length;  // bytes; absent when unknown or `stream`
    std::string name;                     // file name for saving
    std::optional<std::string> content_type;  // as received
    bool stream = false;                      // the answer carried an "icy-" header

    [[nodiscard]] bool is_html() const;
    [[nodiscard]] bool is_stream() const;
};

// HEAD, falling back to a GET of the first byte when HEAD is refused or fails. Throws
// errors::FailureError when the GET fails too. Only http(s) links are asked.
[[nodiscard]] Head head(const http::Client& client, std::string_view link,
                        const std::map<std::string, std::string>& headers, const login::Jar& jar,
                        std::stop_token stop = {});

// The file name from a Content-Disposition header, else from the link's last path segment,
// with an extension from the content type when the name has none.
[[nodiscard]] std::string filename_from(std::string_view link, std::optional<std::string_view> disposition,
                                        std::optional<std::string_view> content_type);

[[nodiscard]] MediaInfo probe_info(const Head& head);

// Turns a raw stream recording into a playable file beside it and answers its path. The result
// is in place before the raw recording is deleted; a failed tidy-up keeps the raw recording.
[[nodiscard]] std::filesystem::path tidy_stream(const Ctx& ctx, const std::filesystem::path& raw,
                                                std::stop_token stop = {});

}  // namespace engine::aria2
