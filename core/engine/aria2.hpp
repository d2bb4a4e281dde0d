// Direct files before and after aria2c: the head probe that asks a server what a link holds
// without fetching the body (size, proposed file name, content type, endless stream), the file
// name rule, and the tidy-up of a raw stream recording into a playable file beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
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

// Which version of a file a server holds: the entity tag and the modification date it gave.
// A half file is continued only under the version it was started with.
struct Version {
    std::optional<std::string> etag;
    std::optional<std::string> modified;
    friend bool operator==(const Version&, const Version&) = default;
};

// Throws errors::FailureError ("unsupported") when a GET of the link is redirected to an address
// that is not http(s) (ftp, sftp, file): aria2c would follow it and cannot be told not to, so
// such a link is refused before the engine starts. Another failure of this GET is left for
// the engine to meet and report. Answers the version of a 2xx answer; none for any other.
std::optional<Version> require_web_redirects(const http::Client& client, std::string_view link,
                                             const std::map<std::string, std::string>& headers,
                                             const login::Jar& jar, std::stop_token stop = {});

// The file name from a Content-Disposition header, else from the link's last path segment,
// with an extension from the content type when the name has none.
[[nodiscard]] std::string filename_from(std::string_view link, std::optional<std::string_view> disposition,
                                        std::optional<std::string_view> content_type);

[[nodiscard]] MediaInfo probe_info(const Head& head);

// Turns a raw stream recording into a playable file beside it and answers its path. The result
// is in place before the raw recording is deleted; a failed tidy-up keeps the raw recording.
[[nodiscard]] std::filesystem::path tidy_stream(const Ctx& ctx, const std::filesystem::path& raw,
                                                std::stop_token stop = {});

// ---- The aria2c engine ----

// The user agent sent when the request names none.
inline constexpr std::string_view BUILTIN_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36";

// One console readout line of aria2c.
struct Readout {
    std::optional<double> total_bytes;
    double done_bytes = 0;
    double rate = 0;  // bytes per second
    std::uint32_t connections = 0;
    friend bool operator==(const Readout&, const Readout&) = default;
};
[[nodiscard]] std::optional<Readout> parse_readout(std::string_view line);

// aria2c's arguments, without the link. The connection count is clamped to 1..16.
[[nodiscard]] std::vector<std::string> args(const std::filesystem::path& folder, std::string_view name,
                                            std::uint32_t threads, const std::map<std::string, std::string>& headers,
                                            const std::optional<std::vector<std::string>>& extra);

// Whether a failure shows the server refusing parallel ranged requests (403 or 429).
[[nodiscard]] bool parallel_refused(const errors::Failure& failure);

// A server-chosen file name made safe: one path component that stays inside the save folder.
[[nodiscard]] std::string safe_file(std::string_view name);

// Waits of a recording's stop that tests shorten.
struct RunLimits {
    std::chrono::milliseconds grace{15000};  // after SIGINT, before the tree is killed
    std::chrono::milliseconds reap{15000};   // for the exit once output has ended
};

// One aria2c run into folder/name. A live job stops on the context's cancellation token
// (SIGINT, then the grace, then the tree is killed) and counts as a success. Throws.
[[nodiscard]] Output run(const Ctx& ctx, std::string_view link, const std::filesystem::path& folder,
                         std::string_view name, std::uint32_t connections, std::stop_token stop = {},
                         RunLimits limits = {});

// Removes aria2c's control file beside `file` ("<file>.aria2") and the copy aria2c writes
// first and renames over it ("<file>.aria2__temp"), which a kill between the two leaves.
void remove_control(const std::filesystem::path& file) noexcept;

// Downloads a direct file (or records an endless stream for a live job) into the folder,
// continuing aria2c's partial file when `resume` allows; without aria2c the own HTTP client
// downloads it. Answers the file (a recording already tidied).
[[nodiscard]] Output download(const Ctx& ctx, std::string_view link, const std::filesystem::path& folder,
                              std::string_view name, bool resume, std::stop_token stop = {}, RunLimits limits = {});

}  // namespace engine::aria2
