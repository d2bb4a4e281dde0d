// The quick probe: what a link holds, answered within seconds and without a job, for the local
// control API, the phone server, the browser extension and the command line. Owns the answer
// record with its JSON, the HLS probe that reads playlists itself, the qualities read from a
// yt-dlp info document, the routing of a link to the page, HLS or file step, and the
// process-wide answer cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/hls.hpp"
#include "core/model/model.hpp"
#include "core/model/subtitle.hpp"
#include "core/sites/login.hpp"

namespace http {
class Client;
}

namespace engine::hls {

// What the HLS probe learnt of a playlist.
struct Probe {
    MediaInfo info;  // title (the link), duration (finished streams), height, live status
    std::vector<model::Variant> variants;  // best first, `mb` filled when the duration is known
    bool live = false;                      // no end marker
};

// Reads a playlist (and, for a master playlist, its first variant's media playlist): at most two
// requests. Throws errors::FailureError for no variants, DRM, a live stream unless `accept_live`,
// and the failures of the requests and the playlist reader.
[[nodiscard]] Probe probe_live(const http::Client& client, std::string_view link, const Headers& headers,
                               const login::Jar& jar, bool accept_live, std::stop_token stop = {});

}  // namespace engine::hls

namespace probe {

// One choosable quality.
struct Quality {
    std::string label;  // "720p", or an HLS variant's label
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> bytes;  // audio included where it must be added
    std::optional<std::string> uri;      // an HLS variant's media playlist
    bool separate_audio = false;         // an HLS variant that plays with a separate audio rendition
    friend bool operator==(const Quality&, const Quality&) = default;
};

// The one answer of a quick probe.
struct ProbeInfo {
    std::string kind;  // "page", "gallery", "hls" or "file"
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<double> duration;  // seconds
    std::optional<std::string> thumbnail;
    std::optional<std::string> site;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::vector<Quality> qualities;      // best first
    std::optional<std::uint64_t> audio;  // bytes
    std::optional<std::uint64_t> size;   // bytes of a direct file
    bool choose = false;
    std::vector<model::Entry> entries;
    std::optional<model::PlaylistRef> playlist;
    bool is_live = false;
    std::vector<subtitle::Track> subs;
    std::optional<std::string> lang;
    friend bool operator==(const ProbeInfo&, const ProbeInfo&) = default;
};

// {"label","height","bytes"[,"uri"][,"separateAudio"]}
[[nodiscard]] json::Value to_json(const Quality& quality);
// {"kind"[,"id"],"title","duration","thumbnail","site","width","height","qualities","audio","size"
//  [,"choose"][,"entries"][,"playlist"][,"isLive"][,"subs"][,"lang"]}; the tree and the direct
// text are the same JSON, byte for byte, once the tree is dumped.
[[nodiscard]] json::Value to_json(const ProbeInfo& info);
[[nodiscard]] std::string to_text(const ProbeInfo& info);

// ---- Steps ----

// An HLS stream, live streams refused. Throws.
[[nodiscard]] ProbeInfo hls(const http::Client& client, std::string_view link, const engine::hls::Headers& headers,
                            const login::Jar& jar, std::stop_token stop = {});
// A page item's answer from its yt-dlp info document. Never fails.
[[nodiscard]] ProbeInfo from_ytdlp(const json::Value& item) noexcept;

// ---- The quick probe ----

// Time limits of the steps, shortened by tests. The page step runs yt-dlp; the HLS and file
// steps make a few requests, each bounded by the client's own limits only.
struct Limits {
    std::chrono::milliseconds page{300000};
    std::chrono::milliseconds hls{120000};
    std::chrono::milliseconds file{120000};
};
void set_limits(Limits limits);

// The quick probe without sign-in. Throws errors::FailureError, or errors::Error with a plain
// message for a link that is not one.
[[nodiscard]] ProbeInfo probe(const tools::Toolbox& tools, const http::Client& client, std::string_view link,
                              const std::map<std::string, std::string>& headers, std::stop_token stop = {});
[[nodiscard]] ProbeInfo probe_with(const tools::Toolbox& tools, const http::Client& client, std::string_view link,
                                   const std::map<std::string, std::string>& headers, const login::Auth& auth,
                                   std::stop_token stop = {});
// A request of the browser extension with the browser's cookies and user agent. YouTube links
// are tried without the cookies first and use them only when the site asks for a sign-in.
[[nodiscard]] ProbeInfo probe_ext(const tools::Toolbox& tools, const http::Client& client, std::string_view link,
                                  const std::map<std::string, std::string>& headers,
                                  const std::vector<login::Cookie>& cookies,
                                  const std::optional<std::string>& user_agent, const std::filesystem::path& cookie_dir,
                                  std::stop_token stop = {});

// The credentials of a browser extension's request: its cookies and user agent, with an
// impersonation target that fits the user agent when the engine lists one.
[[nodiscard]] login::Auth extension_auth(const tools::Toolbox& tools, const std::vector<login::Cookie>& cookies,
                                         const std::optional<std::string>& user_agent,
                                         const std::filesystem::path& cookie_dir, std::stop_token stop = {});

// ---- The answer cache ----

// The cache key of a probe: the canonical link, with "#login" and a digest of the credentials
// when the login state has cookies or a browser, or a digest of credential headers alone when
// the request carries some; answers fetched with one caller's credentials never reach another.
[[nodiscard]] std::string cache_key(std::string_view canonical, const std::map<std::string, std::string>& headers,
                                   const login::Auth& auth);
// A copy of the stored answer when the key's entry is younger than 600 s.
[[nodiscard]] std::optional<ProbeInfo> cached(const std::string& key);
// Drops entries of 600 s or more, empties the map when more than 200 remain, then stores a copy.
void remember(const std::string& key, const ProbeInfo& info);

namespace detail {
// A count of bytes from a computed amount; none for an amount no file could have (negative,
// not finite, beyond 64 bits), which outside numbers can produce.
[[nodiscard]] std::optional<std::uint64_t> bytes_of(double amount) noexcept;

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the cache's clock (tests); none restores the steady clock.
void set_clock(Clock clock);
void cache_clear();
[[nodiscard]] std::size_t cache_size();
}  // namespace detail

}  // namespace probe
