// HLS playlists without yt-dlp: fetching a playlist as text with a job's headers and cookies,
// telling master from media playlists, the quality variants of a master playlist (each with its
// separate audio rendition), the segments of a media playlist with their keys, byte ranges and
// sequence numbers, DRM key tags, and the failures that refuse DRM and ongoing live streams.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/engine.hpp"
#include "core/model/model.hpp"

namespace http {
class Client;
}
namespace login {
class Jar;
}
namespace net {
class Url;
}

namespace engine::hls {

// The most of a playlist body this reader takes; a longer answer is refused, not truncated.
inline constexpr std::size_t MAX_PLAYLIST_BYTES = 32 * 1024 * 1024;
// A day of one-second segments, with room to spare. A playlist of more is refused: every
// segment costs memory and a parsed address, and a hostile one may hold millions.
inline constexpr std::size_t MAX_SEGMENTS = 100'000;
// A master playlist's variants past this many are not read: real ones list a few dozen, and a
// hostile one may list millions.
inline constexpr std::size_t MAX_VARIANTS = 1000;

struct ByteRange {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset;  // the parser always fills it
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Key {
    std::string method;  // as written; empty when missing
    std::optional<std::string> uri;
    std::optional<std::string> keyformat;
    std::optional<std::array<std::uint8_t, 16>> iv;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Init {
    std::string url;
    std::optional<ByteRange> range;
    friend bool operator==(const Init&, const Init&) = default;
};

struct Segment {
    std::optional<ByteRange> range;
    std::string url;
    std::optional<Key> key;  // the key in force when the address line was read
    double duration = 0;
    std::uint64_t seq = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct Media {
    std::optional<double> target_duration;
    std::optional<Init> init;
    std::vector<Segment> segments;
    bool ended = false;  // #EXT-X-ENDLIST: a finished stream

    // The sum of the segment durations.
    [[nodiscard]] double duration() const noexcept;
};

using Headers = std::map<std::string, std::string>;

// The playlist body as text (broken UTF-8 replaced). Throws errors::FailureError for a client
// error, a status outside 2xx or a body over MAX_PLAYLIST_BYTES.
[[nodiscard]] std::string fetch_text(const http::Client& client, std::string_view address, const Headers& headers,
                                     const login::Jar& jar, std::stop_token stop = {});
// The media playlist behind an address that may be a master playlist (its first variant).
// Only http(s) addresses are fetched, the variant's included. Throws.
[[nodiscard]] Media media_of(const http::Client& client, std::string_view address, const Headers& headers,
                             std::stop_token stop = {});

[[nodiscard]] bool is_master(std::string_view text) noexcept;
// The variants, best first, one per quality label; never fails.
[[nodiscard]] std::vector<model::Variant> parse_master(std::string_view text, const net::Url& base);
// Throws errors::FailureError ("no_media") for a text that is not an M3U8 playlist.
[[nodiscard]] Media parse_media(std::string_view text, const net::Url& base);
// The attribute list of one tag (the text after its colon); a repeated name keeps the last value.
[[nodiscard]] std::map<std::string, std::string> attrs(std::string_view text);
// A reference resolved against the base; the reference itself when that fails.
[[nodiscard]] std::string join(const net::Url& base, std::string_view reference);

// Whether a key's method or key format names a DRM system.
[[nodiscard]] bool drm_key(std::string_view method, std::optional<std::string_view> keyformat);
// The text naming the first DRM key of the master's session keys or the media's segment keys.
[[nodiscard]] std::optional<std::string> drm_in(std::optional<std::string_view> master, const Media& media);
[[nodiscard]] errors::Failure drm_failure(std::string_view link, std::string_view marker);
[[nodiscard]] errors::Failure live_failure(std::string_view link);

// ---- Segments, keys and initialisation sections ----

// The most of one segment or initialisation section kept in memory; a longer answer fails.
inline constexpr std::size_t MAX_SEGMENT_BYTES = 256 * 1024 * 1024;

// Waits of the HLS engines; tests shorten them.
struct Limits {
    std::chrono::milliseconds stall{30000};       // for the answer's head, then for each next chunk
    std::chrono::milliseconds key{30000};         // one key request, whole
    std::chrono::milliseconds retry_step{800};    // a segment's n-th retry waits n steps
    std::chrono::milliseconds sample{400};        // progress of the segment pool
    std::chrono::milliseconds min_interval{1000};  // live playlist reads, at most this often
    std::chrono::milliseconds max_interval{10000};
};

// What all fetches of one run share: the bytes received (less those of failed attempts), the
// last segment failure, and the AES keys by address. Each key address has its own lock, so
// that one key request makes the other workers of that address wait but no one else.
class Shared {
public:
    explicit Shared(Limits limits = {}) : limits(limits) {}
    const Limits limits;

    void add_bytes(double n);
    [[nodiscard]] double bytes() const;
    void set_failure(std::string text);
    [[nodiscard]] std::optional<std::string> failure() const;
    // A failure no retry can mend (an unusable key), classified where it happened.
    void set_definite(errors::Failure failure);
    [[nodiscard]] std::optional<errors::Failure> definite() const;
    // The key behind an address, fetched once (`fetch` runs under that address's lock).
    [[nodiscard]] std::array<std::uint8_t, 16> key(const std::string& address,
                                                   const std::function<std::array<std::uint8_t, 16>()>& fetch);

private:
    struct Slot {
        std::mutex lock;
        std::optional<std::array<std::uint8_t, 16>> key;
        std::exception_ptr failed;  // a key answer that can never be used, kept so it is asked once
    };
    mutable std::mutex bytes_lock_;
    double bytes_ = 0;
    mutable std::mutex failure_lock_;
    std::optional<std::string> failure_;
    std::optional<errors::Failure> definite_;
    std::mutex keys_lock_;  // the map only, never across a request
    std::map<std::string, std::shared_ptr<Slot>> keys_;
};

// The "Range" value of a byte range: "bytes=o-(o+n-1)", or "bytes=o-o" for a length of 0.
[[nodiscard]] std::string range_header(const ByteRange& range);

// One segment's bytes, decrypted when it has a key; every received byte is added to
// `attempt_bytes` and to the shared counter. Throws errors::Error whose text is the reason
// ("HTTP 404", "连接超时", ...), errors::Cancelled on stop.
[[nodiscard]] std::string fetch_segment(const http::Client& client, const Segment& segment, const Headers& headers,
                                        const login::Jar& jar, Shared& shared, double& attempt_bytes,
                                        std::stop_token stop = {});
// AES-128-CBC with PKCS#7 padding. Throws errors::Error "分片解密失败".
[[nodiscard]] std::string decrypt(std::string_view data, const std::array<std::uint8_t, 16>& key,
                                  const std::array<std::uint8_t, 16>& iv);
// The IV of a segment without one: its media sequence number, big-endian, in the last 8 bytes.
[[nodiscard]] std::array<std::uint8_t, 16> sequence_iv(std::uint64_t seq) noexcept;
// The initialisation section's bytes. Throws errors::FailureError.
[[nodiscard]] std::string fetch_init(const http::Client& client, const Init& init, const Headers& headers,
                                     const login::Jar& jar, std::stop_token stop = {}, Limits limits = {});
// The failure of a segment that kept failing ("address → reason"), for the playlist address.
[[nodiscard]] errors::Failure seg_failure(std::string_view text, std::string_view address);
// `fetch_segment` with up to three attempts, waiting one and then two retry steps between them.
[[nodiscard]] std::string fetch_retry(const http::Client& client, const Segment& segment, const Headers& headers,
                                      const login::Jar& jar, Shared& shared, std::stop_token stop = {});
// Throws errors::FailureError ("unsupported") unless every segment, key and initialisation
// address of the playlist is http(s): a playlist must not make us read local files.
void require_web_media(const Media& media);

// ---- Samples ----

// Where fetching the first segments of a track stops: once `bytes` were written, or once the
// segments fetched last `seconds` (when given).
struct SampleStop {
    std::uint64_t bytes = UINT64_MAX;
    std::optional<double> seconds;
};
// The first segments of one media playlist, in order, into `out` (its initialisation section
// first, not counted); answers the seconds fetched. `fetched`, when given, is the playlist's
// text already read, so it is not fetched again. Throws errors::FailureError.
double sample_track(const http::Client& client, const Headers& headers, const login::Jar& jar,
                    std::string_view address, const std::filesystem::path& out, SampleStop until,
                    Limits limits = {}, std::stop_token stop = {}, const std::string* fetched = nullptr);
// The first `budget` bytes of the video playlist (and the same seconds of the separate audio
// one) fetched into `parts` and joined into `output` by an ffmpeg stream copy; `video_text` is
// the video playlist when the caller has read it already. Throws.
void sample(const tools::Toolbox& box, const http::Client& client, const Headers& headers, std::string_view video,
            const std::optional<std::string>& audio, const std::filesystem::path& parts,
            const std::filesystem::path& output, std::uint64_t budget, Limits limits = {}, std::stop_token stop = {},
            std::optional<std::string> video_text = std::nullopt);

// ---- The segment pool ----

// The file of the segment at position `index` of a track: "00042.seg".
[[nodiscard]] std::filesystem::path segment_file(const std::filesystem::path& folder, std::size_t index);
// The pool's worker count: the `threads` setting clamped to 2..16.
[[nodiscard]] unsigned worker_count(std::uint32_t threads) noexcept;

struct SegmentRun {
    std::vector<std::filesystem::path> files;  // playlist order
    std::optional<std::string> failure;        // "address → reason" of the last segment that failed for good
    std::optional<errors::Failure> definite;   // a failure no retry can mend, as classified
};

// Downloads every missing segment of one track into `folder` with a fixed pool of workers,
// keeping the job's per-segment states (`segs`, `tries`, at positions base + index), `got`,
// `speed` and its log. A segment in state 4 is not fetched again. Throws only when the folder
// cannot be made, errors::Cancelled on stop.
[[nodiscard]] SegmentRun download_segments(const Ctx& ctx, const std::filesystem::path& folder, const Media& media,
                                           std::size_t base, const Headers& headers, const login::Jar& jar,
                                           std::stop_token stop = {}, Limits limits = {});

// ---- Finished streams ----

// Writes `init` (when given) and then each file whole into `out`.
void concat(const std::filesystem::path& out, const std::vector<std::filesystem::path>& files,
            const std::optional<std::string>& init);
// "1:05", "1:02:05": a duration for the job's `dur`.
[[nodiscard]] std::string clock_text(double seconds);

// Downloads a finished stream (its video playlist and optional audio playlist) into one MP4
// at `out`, resuming from the segments an earlier run left in its scratch folder (removed only
// after success). Joined with ffmpeg, or with the own remuxer when ffmpeg cannot be used.
[[nodiscard]] Output download(const Ctx& ctx, std::string_view url, const std::optional<std::string>& audio,
                              const std::filesystem::path& out, std::stop_token stop = {}, Limits limits = {});

// ---- Live recording ----

// One followed playlist of a live recording (video, or its separate audio rendition).
struct LiveTrack {
    std::optional<std::uint64_t> next;  // the sequence number wanted next
    std::string url;
    std::filesystem::path base;  // the track file without extension
    std::optional<std::filesystem::path> file;
    std::uint64_t total = 0;  // segment bytes appended
    double interval = 6;      // seconds until the next playlist read
    std::uint32_t failures = 0;  // segments in a row that failed for good
    bool ended = false;

    [[nodiscard]] static LiveTrack make(std::string url, std::filesystem::path base);
    // One cycle: reads the playlist and appends the segments not yet seen. Answers how many
    // were appended; throws for a cycle that failed. Returns early when `keep` fires (the
    // user's stop); throws errors::Cancelled when `drop` fires.
    std::size_t poll(const Ctx& ctx, const Headers& headers, const login::Jar& jar, Shared& shared,
                     std::stop_token keep, std::stop_token drop);
};

// Records a live stream until the context's cancellation token fires, the playlists end or
// five cycles in a row fail, then tidies the raw tracks into one playable file beside `out`
// (named after its stem). What was recorded is kept when the recording ended with an error.
[[nodiscard]] Output record(const Ctx& ctx, std::string_view video, const std::optional<std::string>& audio,
                            const std::filesystem::path& out, std::stop_token stop = {}, Limits limits = {});

// The raw track files of a recording's work folder: video and audio, ".mp4" before ".ts",
// empty files not counted.
[[nodiscard]] std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> recorded_tracks(
    const std::filesystem::path& folder);

}  // namespace engine::hls
