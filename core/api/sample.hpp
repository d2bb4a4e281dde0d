// Samples of a link: the first few megabytes of the media behind it, saved as a playable file
// in a work folder of its own and read back with ffprobe, so that the media can be tried before
// it is downloaded whole. Owns the request and its byte budget, the note list, the result and
// its JSON, the shared steps, and the methods: a ranged GET (or an ffmpeg cut) of a direct file,
// the first segments of an HLS stream's highest variant, and the start of a page's first item
// through the download engine. Runs in the calling process only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json_fwd.hpp"
#include "core/media/ffmpeg_facts.hpp"

namespace http {
class Client;
}
namespace tools {
class Toolbox;
}

namespace sample {

using Path = std::filesystem::path;
using Headers = std::map<std::string, std::string>;

// One sample request.
struct Opts {
    std::string link;
    Path out;       // the folder the run makes its own work folder in
    double mb = 5;  // the budget in decimal megabytes; positive and finite
    Headers headers;
};

// max(mb, 0.1) × 1,000,000 bytes.
[[nodiscard]] std::uint64_t budget(double mb) noexcept;

// The notes a method leaves on its choices, in the order made; shared with callbacks.
class Notes {
public:
    void add(std::string note);
    [[nodiscard]] std::vector<std::string> list() const;

private:
    mutable std::mutex lock_;  // guards notes_
    std::vector<std::string> notes_;
};

// The result of a sample.
struct Sampled {
    std::string kind;    // "file", "hls", "page"
    std::string method;  // "range", "whole", "ffmpeg", "hls-segments", "ytdlp-…"
    std::optional<std::string> title;
    Path path;
    std::uint64_t bytes = 0;
    ffmpeg::Probe media;
    std::optional<std::uint64_t> entries;
    std::vector<std::string> notes;
};
// Keys in field order; "title" is always written, "entries" and "notes" only when present.
// Throws when the path is not UTF-8.
[[nodiscard]] json::Value to_json(const Sampled& sampled);
[[nodiscard]] json::Value to_json(const ffmpeg::Probe& probe);

template <class T>
using Result = std::expected<T, errors::Failure>;

// The waits of a run; tests shorten them.
struct Limits {
    std::chrono::milliseconds idle{30'000};     // silence of a body before the sample gives up
    std::chrono::milliseconds whole{900'000};   // the whole run
    std::chrono::milliseconds hls_retry{800};   // a segment's n-th retry waits n of these
    std::chrono::milliseconds capped{600'000};  // a page's download stopped at the budget
};

// What every method is handed.
struct Inputs {
    std::string link;
    Path dir;  // the run's work folder
    std::uint64_t budget = 0;
    const tools::Toolbox& box;
    const http::Client& client;
    const Headers& headers;
    Notes& notes;
    Limits limits{};
    std::stop_token stop{};
};

// ---- Shared steps ----

// The ffprobe facts of a sample file, accepted when it holds video or audio with a duration,
// or a picture with both sides. `link` only classifies errors.
[[nodiscard]] Result<ffmpeg::Probe> check(const tools::Toolbox& box, const Path& path, std::string_view link,
                                          std::stop_token stop = {});
// The file's size; 0 when it cannot be read.
[[nodiscard]] std::uint64_t size_of(const Path& path) noexcept;
[[nodiscard]] errors::Failure io_fail(const std::system_error& error);
// Every file below the folder, depth first; empty when it cannot be listed.
[[nodiscard]] std::vector<Path> walk(const Path& folder);
// The unfinished download among (path, size) pairs: whole files before "-Frag" pieces, then the
// larger, the later of equals; empty and ".ytdl" files never.
[[nodiscard]] std::optional<Path> partial_of(const std::vector<std::pair<Path, std::uint64_t>>& files);
// Seconds of media that fit the budget by a download engine's information record; none when
// the whole item fits.
[[nodiscard]] std::optional<double> sample_secs(const json::Value& info, std::uint64_t budget);
// Seconds to cut by ffprobe's format record (numbers given as text only); none without a rate.
[[nodiscard]] std::optional<double> cut_seconds_of(const json::Value& probe, std::uint64_t budget);

// ---- Methods ----

// A direct file: one ranged GET of the budget, else an ffmpeg cut of the stream's start;
// playlists and pages are handed on.
[[nodiscard]] Result<Sampled> file(const Inputs& in);
// Saves at most `budget` bytes of the link into `path` (created new, never through a link).
[[nodiscard]] Result<std::uint64_t> range_get(const Inputs& in, const Path& path);
// ffprobe's bit rate, then an ffmpeg stream copy of about the budget into `out`.
[[nodiscard]] std::optional<errors::Failure> ffmpeg_cut(const Inputs& in, const Path& out);
// An HLS stream: the first segments of the highest variant (and its separate audio) in
// "sample.mp4".
[[nodiscard]] Result<Sampled> hls_sample(const Inputs& in);
// A web page or a site's link, through the download engine.
[[nodiscard]] Result<Sampled> page(const Opts& opts, const Inputs& in);

// ---- Entry ----

// Refuses WeChat Channels share links, works on the canonical link and bounds the run by
// `limits.whole`; a run past it is stopped with every tool it started.
[[nodiscard]] Result<Sampled> run(const Opts& opts, const tools::Toolbox& box, const http::Client& client,
                                  Limits limits = {});
// The run without the refusal and the limit: a work folder of its own, the method by the link.
[[nodiscard]] Result<Sampled> run_inner(const Opts& opts, const tools::Toolbox& box, const http::Client& client,
                                        Limits limits = {}, std::stop_token stop = {});
// The work folder's name: the time in milliseconds, "-", the first 8 digits of the link's key.
[[nodiscard]] std::string folder_name(std::int64_t now_ms, std::string_view link);

}  // namespace sample
