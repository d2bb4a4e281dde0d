// The common ground of every download engine: what the job pipeline lends an engine for one job
// (`Ctx`), what an engine hands back (`Output`), the media facts a probe learnt about one item
// (`MediaInfo`), the background size watcher of live recordings, and the small file and fetch
// helpers several engines share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/util.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/sites/login.hpp"
#include "core/tools/tools.hpp"

namespace http {
class Client;
struct Request;
struct Response;
}  // namespace http

namespace engine {

// The media facts that a probe learnt about one item.
struct MediaInfo {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> uploader;
    std::optional<double> duration;  // seconds
    std::optional<std::string> thumbnail;
    std::optional<std::string> webpage_url;
    std::optional<std::string> extractor;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> ext;
    std::optional<std::uint64_t> filesize;  // bytes
    std::vector<std::string> subtitles;     // site subtitle languages, sorted
    std::optional<std::string> live_status;
    friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

// The one way an engine reads and changes its job. The queue implements it; a change is applied
// under the job table's lock and broadcast, and does nothing once the job is gone.
class JobHandle {
public:
    using Change = std::function<void(model::Job&)>;
    virtual ~JobHandle() = default;
    // False when the job no longer exists.
    virtual bool update(const Change& change) = 0;
    [[nodiscard]] virtual model::Job snapshot() const = 0;
    // Writes queue.json at once.
    virtual void persist_queue() = 0;
};

// What the pipeline lends an engine for one job; values as they were when it was built.
struct Ctx {
    tools::Toolbox tools;
    std::shared_ptr<const http::Client> client;
    config::Paths paths;
    config::Settings settings;
    std::shared_ptr<JobHandle> job;
    login::Auth auth;
    // Fired by a user's stop or a recording's time limit: stop and keep what was recorded.
    std::stop_token cancel;
    // The job's cancellation: abandon the run and keep nothing.
    std::stop_token drop;

    // The stop an engine call was handed, else the job's cancellation.
    [[nodiscard]] std::stop_token drop_or(std::stop_token stop) const {
        return stop.stop_possible() ? stop : drop;
    }

    // Records the path as the job's raw recording (when it has a recording state) and saves
    // the queue file, so a crash leaves the raw recording findable.
    void note_raw(const std::filesystem::path& path) const;
};

// Appends a line to the job's log ("" for information, "warn" or "err").
void job_log(const Ctx& ctx, std::string text, std::string_view level = "");
// Marks the job as finishing a recording: phase "merge", no speed, the recording stopping and
// its end time set unless it has one.
void mark_finishing(const Ctx& ctx);

struct Output {
    std::filesystem::path path;
    bool final_form = true;  // false: the pipeline still converts it to the asked format
};

// The guard of one background size watcher; dropping it stops the watcher.
class SizeWatch {
public:
    SizeWatch() = default;
    explicit SizeWatch(std::jthread thread) : thread_(std::move(thread)) {}
    [[nodiscard]] bool active() const noexcept { return thread_.joinable(); }

private:
    std::jthread thread_;
};

// Every second, the bytes under `path` become the job's `got` and a smoothed `speed`, while the
// job is in phase "dl". `period` is shortened by tests.
[[nodiscard]] SizeWatch watch_size(std::filesystem::path path, std::shared_ptr<JobHandle> job,
                                   std::chrono::milliseconds period = std::chrono::seconds(1));

// Bytes under a path; 0 for what cannot be read. Symbolic links are not followed (a link in a
// folder that outside data fills must not make us count or walk another part of the disk).
[[nodiscard]] std::uint64_t size_under(const std::filesystem::path& path) noexcept;
// The largest non-empty file anywhere under a folder (the first found of equal sizes), links
// not followed; none when there is no such file.
[[nodiscard]] std::optional<std::filesystem::path> largest_file(const std::filesystem::path& folder) noexcept;
// A size text with a unit ("12.5MiB", "700 kB", "3") in bytes; none for an unknown unit.
[[nodiscard]] std::optional<double> parse_size(std::string_view text) noexcept;

// ---- Fetch helpers ----

// Throws errors::FailureError ("unsupported") unless the link is http or https: addresses taken
// from outside data (JSON, pages, playlists) must not make us or a tool open other schemes.
void require_web(std::string_view link);
[[nodiscard]] bool is_web(std::string_view link) noexcept;
// Whether our own fetches for a download may reach public addresses only: an entry a
// subscription queued from a public address must not be redirected into the user's network.
[[nodiscard]] bool public_only(const model::AddRequest& request) noexcept;
// The client a download's own fetches go through (probes, playlists, keys, segments, files):
// for a request held to public addresses, a copy of `client` that refuses every other host,
// redirect hops included; else `client` itself.
[[nodiscard]] std::shared_ptr<const http::Client> client_for(std::shared_ptr<const http::Client> client,
                                                             const model::AddRequest& request);

// Sends the request and reads at most `cap` bytes of body. Throws errors::FailureError for a
// client error, a status outside 2xx (both classified for `link`) or a longer body.
[[nodiscard]] std::string fetch_capped(const http::Client& client, const http::Request& request, std::size_t cap,
                                       std::string_view link, std::stop_token stop = {});

// What `read_capped` got: the answer's status (0 when none came), the body read, and whether
// the body went past the cap (the transfer then ended there; `body` holds what came before).
struct Capped {
    int status = 0;
    std::string body;
    bool over = false;
};
// Sends the request and reads at most `cap` bytes of body, handing each piece taken to `on_piece`
// as well. Throws http::Error as the client does, unless the transfer ended at the cap.
[[nodiscard]] Capped read_capped(const http::Client& client, const http::Request& request, std::size_t cap,
                                 std::stop_token stop, const std::function<void(std::string_view)>& on_piece = {});

// JSON from outside, refused (json::DataError) when it nests deeper than `max_depth`: copying or
// writing a deeply nested value recurses, and one answer must never end the process.
[[nodiscard]] json::Value parse_outside_json(std::string_view text, std::size_t max_depth = 256);

// A site API's JSON answer of at most 4 MiB, or none when it cannot be had or read.
[[nodiscard]] std::optional<json::Value> fetch_api_json(const http::Client& client, std::string url,
                                                        std::chrono::seconds limit, std::stop_token stop = {});

// A response header as text, or none when missing or not plain visible ASCII (tabs allowed).
[[nodiscard]] std::optional<std::string> readable_header(const http::Response& response, std::string_view name);
// Starts a tool; a start that fails becomes the "tool" failure naming it.
[[nodiscard]] tools::Proc spawn_tool(tools::Command& command, std::string_view name);

// A transfer's speed in bytes per second, smoothed as the engines report it: a sample counts
// when at least 0.25 s have passed since the last one, and moves the speed to 0.7 × the old
// value + 0.3 × the new rate (the first rate is taken as it is).
class Speed {
public:
    // Takes the byte count now; answers the smoothed speed.
    double sample(double bytes);
    [[nodiscard]] double value() const noexcept { return value_; }

private:
    std::optional<std::pair<std::chrono::steady_clock::time_point, double>> last_;
    double value_ = 0;
};

// Waits `wait`, waking early when `stop` fires; answers false when it did.
using util::pause;

// The graceful stop of a tool that records until stopped. Once `cancel` fires, `on_stop` runs,
// the tool gets SIGINT and, unless it ends within `grace` (or the signal cannot be sent),
// `on_kill` runs, its process tree is killed and, a second later unless its output ended by
// then, `reader` stops, ending the read of its output.
// The hooks run on the timer's own thread.
class GraceStop {
public:
    struct Hooks {
        std::function<void()> on_stop;
        std::function<void()> on_kill;
    };
    // `proc` outlives this.
    GraceStop(std::stop_token cancel, tools::Proc& proc, std::chrono::milliseconds grace, std::stop_source reader,
              Hooks hooks);
    GraceStop(const GraceStop&) = delete;
    GraceStop& operator=(const GraceStop&) = delete;
    ~GraceStop();

    // Whether the stop has come.
    [[nodiscard]] bool requested() const;
    // Waits for the tool to end and ends the timer: without a stop, the whole wait (on `stop`);
    // after one, at most `reap`, and then its tree is killed. Answers the wait status.
    std::optional<int> reap(tools::Proc& proc, std::chrono::milliseconds reap, std::stop_token stop);

private:
    void end();

    mutable std::mutex m_;
    std::condition_variable_any cv_;
    bool requested_ = false;
    tools::Proc& proc_;
    std::stop_source reader_;
    Hooks hooks_;
    std::jthread timer_;
    std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace engine
