// The records every front end exchanges with the core: the download job with its member
// records, the time section, the add request, the job actions and the core's events, each
// with its JSON form (key order and omission rules fixed here, once) and its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/model/login.hpp"

namespace engine {
struct MediaInfo;
}

namespace model {

// ---- Time sections -------------------------------------------------------------------------

// One stretch of the media to download: from `start` seconds to `end` (or to the end).
struct Section {
    double start = 0;
    std::optional<double> end;
    bool precise = false;  // cut at exactly these times, not at the nearest key frames

    // Seconds of a time text such as "90", "1:30", "1：30" or "1:02:03.5"; none when the
    // text is not one.
    [[nodiscard]] static std::optional<double> parse_time(std::string_view text);
    // "start-end" as people type it: "1:23-4:56", "-30" (from the start), "90-" (to the end);
    // "~", the en and em dashes and the full-width tilde separate too, and a run of them counts
    // as one. None when there is no separator or a side is not a time. Whether the section
    // makes sense is `check`'s to say.
    [[nodiscard]] static std::optional<Section> parse(std::string_view text, bool precise);
    // Success, or why the section cannot be downloaded, in the current language.
    [[nodiscard]] std::expected<void, std::string> check() const;
    // "1:30–2:45", or "10:00–结尾" (translated) without an end.
    [[nodiscard]] std::string label() const;
    // The value of yt-dlp's --download-sections: "*90-150.5", "*600-inf".
    [[nodiscard]] std::string ytdlp() const;

    friend bool operator==(const Section&, const Section&) = default;
};

// {"start"[,"end"][,"precise"]}
[[nodiscard]] json::Value to_json(const Section& section);
[[nodiscard]] Section read_section(const json::Reader& reader);

// ---- Add request ---------------------------------------------------------------------------

// The one input for adding a download, from any front end. Its credentials (`cookies` and
// the Cookie/Authorization/Proxy-Authorization headers) live only in memory: whatever is
// stored goes through `without_secrets` first.
struct AddRequest {
    std::string url;
    std::optional<std::string> quality;  // "1080p", "720"; anything else means the best
    std::optional<std::string> format;   // display name: "MP4", "MP3", "保持原格式", ...
    bool audio_only = false;
    std::optional<std::string> preset;
    std::optional<std::filesystem::path> output_dir;
    std::optional<std::string> page_url;
    std::optional<std::string> page_title;
    std::map<std::string, std::string> headers;  // ascending byte order of names
    bool from_sniff = false;
    std::optional<std::string> origin;  // "ui", "clipboard", "extension", "agent:…", "remote:…"
    std::optional<std::vector<std::string>> raw_args;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint32_t> playlist_item;
    bool record_live = false;
    std::optional<std::uint64_t> record_max_secs;
    std::vector<login::Cookie> cookies;  // for this one download only
    std::optional<std::string> user_agent;
    std::optional<Section> section;
    std::optional<std::int64_t> sub_item;

    // The same request without cookies and credential headers; the user agent stays.
    [[nodiscard]] AddRequest without_secrets() const;
    [[nodiscard]] AddRequest clone() const { return *this; }

    // Reads a parsed value (queue.json, a desktop command's argument). Throws json::DataError.
    [[nodiscard]] static AddRequest from_json(const json::Value& value);
    // Reads an HTTP body, answering a errors::HttpError with the status and text a JSON API
    // gives: 415 for a content type that is not JSON, 400 for text that is not JSON, 422
    // naming the path of a bad field.
    [[nodiscard]] static AddRequest from_body(std::string_view content_type, std::string_view body);

    friend bool operator==(const AddRequest&, const AddRequest&) = default;
};

// Keys 1-16 always (null for none), then "cookies", "user_agent", "section", "sub_item"
// only when they hold something.
[[nodiscard]] json::Value to_json(const AddRequest& request);
[[nodiscard]] AddRequest read_add_request(const json::Reader& reader);

// Whether a request header carries credentials: Cookie, Authorization or Proxy-Authorization,
// in any letter case.
[[nodiscard]] bool is_credential_header(std::string_view name) noexcept;
// A JSON object of header names to text values; a value of another type is a json::DataError
// naming its path ("headers.Referer").
[[nodiscard]] std::map<std::string, std::string> read_headers(const json::Reader& reader);

// ---- Job member records and states ---------------------------------------------------------

enum class JobState : std::uint8_t { Queue, Run, Pause, Done, Failed };
enum class Phase : std::uint8_t { Probe, Pick, Dl, Merge, Post, Done };
enum class Engine : std::uint8_t { YtDlp, Aria2, M3u8 };

// "queue", "run", "pause", "done", "failed"
[[nodiscard]] std::string_view to_str(JobState state) noexcept;
// "probe", "pick", "dl", "merge", "post", "done"
[[nodiscard]] std::string_view to_str(Phase phase) noexcept;
// "yt-dlp", "aria2", "M3U8"
[[nodiscard]] std::string_view to_str(Engine engine) noexcept;

// A phase as a string, or as an object with that one key and null.
[[nodiscard]] Phase read_phase(const json::Reader& reader);

// One entry of a playlist or channel, offered for choosing.
struct Entry {
    std::string id;
    std::string title;
    std::optional<double> dur;  // seconds
    std::optional<std::string> thumb;
    std::string url;  // may be empty
    std::uint32_t n = 0;
    std::optional<std::uint32_t> item;  // list number to download by when `url` is empty

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The list a job's one item belongs to.
struct PlaylistRef {
    std::string id;
    std::string url;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> index;

    friend bool operator==(const PlaylistRef&, const PlaylistRef&) = default;
};

// The state of a live recording; in progress while the job runs in phase "dl" with no
// `until` and not `stopping`.
struct Rec {
    std::int64_t since = 0;  // ms since the epoch
    std::optional<std::int64_t> until;
    std::optional<std::filesystem::path> raw;  // the raw recorded stream
    std::optional<std::filesystem::path> out;  // the playable file made from it
    std::optional<double> secs;
    bool stopping = false;
    bool interrupted = false;
    std::optional<std::uint64_t> max;  // seconds
    bool full = false;                 // stopped because `max` was reached

    friend bool operator==(const Rec&, const Rec&) = default;
};

// One quality variant of an HLS stream on offer.
struct Variant {
    std::string r;  // "1920×1080" (multiplication sign) or empty
    std::string p;  // "1080p", or "800 kbps" when the resolution is unknown
    double b = 0;   // megabits per second, one decimal
    double mb = 0;  // estimated megabytes; 0 when unknown
    // Not written: what the engine needs to fetch it.
    std::string url;                       // its media playlist
    std::optional<std::string> audio;      // its separate audio rendition's media playlist
    std::uint64_t bandwidth = 0;           // bits per second

    [[nodiscard]] Variant clone() const { return *this; }
    friend bool operator==(const Variant&, const Variant&) = default;
};

// The progress of an image-post download.
struct GalleryState {
    std::uint64_t n = 0;
    std::uint64_t done = 0;
    std::uint64_t live = 0;
    std::uint64_t failed = 0;

    friend bool operator==(const GalleryState&, const GalleryState&) = default;
};

[[nodiscard]] json::Value to_json(const Entry& entry);
[[nodiscard]] json::Value to_json(const PlaylistRef& ref);
[[nodiscard]] json::Value to_json(const Rec& rec);
[[nodiscard]] json::Value to_json(const Variant& variant);
[[nodiscard]] json::Value to_json(const GalleryState& gallery);

[[nodiscard]] Entry read_entry(const json::Reader& reader);
[[nodiscard]] std::vector<Entry> read_entries(const json::Reader& reader);
[[nodiscard]] PlaylistRef read_playlist_ref(const json::Reader& reader);
[[nodiscard]] Rec read_rec(const json::Reader& reader);
[[nodiscard]] GalleryState read_gallery_state(const json::Reader& reader);

// ---- Job record ----------------------------------------------------------------------------

// One small number per segment of a download (its state, its attempts), read like a vector of
// bytes. A job's snapshot is copied for a progress update while a reader still holds the one
// before, so the numbers sit in shared blocks that a copy shares: copying costs a pointer
// whatever the count, and a change copies only the block it touches.
class Marks {
public:
    static constexpr std::size_t BLOCK = 4096;

    class Iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using value_type = std::uint8_t;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const Marks* marks, std::size_t at) noexcept : marks_(marks), at_(at) {}
        const std::uint8_t& operator*() const noexcept { return marks_->at(at_); }
        Iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            auto before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.at_ == b.at_; }

    private:
        const Marks* marks_ = nullptr;
        std::size_t at_ = 0;
    };

    Marks() = default;
    Marks(std::initializer_list<std::uint8_t> values) { *this = std::vector<std::uint8_t>(values); }
    Marks& operator=(std::initializer_list<std::uint8_t> values) { return *this = std::vector<std::uint8_t>(values); }
    Marks& operator=(const std::vector<std::uint8_t>& values);

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    void assign(std::size_t count, std::uint8_t value);
    [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return at(i); }
    // For writing: the block is made this copy's own first.
    [[nodiscard]] std::uint8_t& operator[](std::size_t i);
    [[nodiscard]] Iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] Iterator end() const noexcept { return {this, size_}; }
    operator std::vector<std::uint8_t>() const;
    friend bool operator==(const Marks& a, const Marks& b) noexcept;
    friend bool operator==(const Marks& a, const std::vector<std::uint8_t>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < b.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    using Block = std::vector<std::uint8_t>;
    using Blocks = std::vector<std::shared_ptr<Block>>;
    [[nodiscard]] const std::uint8_t& at(std::size_t i) const noexcept { return (*(*blocks_)[i / BLOCK])[i % BLOCK]; }

    std::shared_ptr<Blocks> blocks_;
    std::size_t size_ = 0;
};

// One line of a job's log, written as [time, text, level].
struct LogLine {
    std::int64_t time = 0;  // ms since the epoch
    std::string text;
    std::string level;  // "", "warn" or "err"

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// The record of one download as every front end sees it. The queue owns the live copy and
// hands out clones; members are named after their JSON keys.
struct Job {
    static constexpr std::size_t LOG_CAP = 200;

    std::uint64_t id = 0;
    std::string title;
    std::string src;
    std::string url;
    std::optional<std::string> plat;
    Engine eng = Engine::YtDlp;
    std::string fmt;
    std::string dur;
    std::optional<std::string> thumb;
    bool audio = false;
    double size = 0;   // MB
    double got = 0;    // MB
    double speed = 0;  // MB/s
    JobState state = JobState::Queue;
    Phase phase = Phase::Probe;
    std::int64_t pri = 0;
    bool boost = false;
    std::optional<std::string> err;
    std::optional<errors::Failure> fail;
    bool choose = false;
    std::vector<Entry> entries;
    std::optional<PlaylistRef> playlist;
    std::optional<std::int64_t> retryAt;
    bool live = false;
    std::optional<Rec> rec;
    std::optional<std::string> when;
    bool untitled = false;
    std::optional<std::int64_t> probeAt;
    std::optional<std::string> from;
    std::optional<std::int64_t> doneAt;
    std::deque<LogLine> log;  // oldest first, at most LOG_CAP lines
    Marks segs;   // per segment: 0 waiting, 1 downloading, 2 done, 3 retrying, 4 failed
    Marks tries;  // per segment: attempts
    std::vector<Variant> vars;
    std::uint64_t vIdx = 0;
    std::optional<std::int64_t> pickUntil;
    double merge = 0;  // percent
    std::optional<std::filesystem::path> path;
    std::optional<std::int64_t> assetId;
    std::optional<Section> section;
    std::optional<GalleryState> gallery;
    std::optional<std::string> listKind;

    // Not written.
    AddRequest req;
    // What the full probe learnt; immutable once set, so clones may share it.
    std::shared_ptr<const engine::MediaInfo> info;
    // The download tool's work folder, once the pipeline chose it; none after a restart.
    std::optional<std::filesystem::path> tmp;
    // The next credentials plan may use a stored sign-in (set after a sign-in failure).
    bool wants_login = false;
    // Automatic retries made so far in this process.
    std::uint8_t auto_retries = 0;
    // Extra yt-dlp arguments the full probe ended up with (alternative clients), kept for the download.
    std::vector<std::string> tool_args;
    // How many changes the queue's table has made to the job. A change that nobody else can
    // see is made in place, so a reader that kept only a weak reference tells the job it saw
    // from a changed one by this number.
    std::uint64_t rev = 0;

    // Appends a line stamped now and drops the oldest beyond LOG_CAP. Takes no lock: the
    // caller holds the job table's lock or has the job to itself.
    void log_lv(std::string text, std::string_view level);
    [[nodiscard]] Job clone() const { return *this; }
};

// The job's JSON as a value (queue.json, API replies).
[[nodiscard]] json::Value to_json(const Job& job);
// The same object written straight to text, for the many progress updates a second.
[[nodiscard]] std::string to_text(const Job& job);
void append_text(std::string& out, const Job& job);
// Bytes that are enough for the usual job's text, for a writer of many jobs to reserve at once.
[[nodiscard]] std::size_t text_size_hint(const Job& job) noexcept;

// ---- Job actions ---------------------------------------------------------------------------

enum class JobAction : std::uint8_t {
    Toggle,
    Pause,
    Resume,
    Now,
    Up,
    Down,
    Cancel,
    Remove,
    Retry,
    Segretry,
    Pickgo,
    Stop,
};

// "toggle", "pause", ... "stop"
[[nodiscard]] std::string_view to_str(JobAction action) noexcept;
[[nodiscard]] std::optional<JobAction> parse_action(std::string_view word) noexcept;
[[nodiscard]] json::Value to_json(JobAction action);
// A word as a string, or as an object with that one key and null.
[[nodiscard]] JobAction read_action(const json::Reader& reader);

// ---- Core events ---------------------------------------------------------------------------

// The payloads of the events, one struct per "type". Records owned by other modules arrive
// already written as JSON by their sender.
namespace event {
struct Job {
    std::shared_ptr<const model::Job> job;  // a shared, immutable snapshot
};
struct JobRemoved {
    std::uint64_t id = 0;
};
struct Subs {
    std::int64_t fresh = 0;
    json::Value news = json::Value::array();  // subscription news records
};
struct Finished {
    std::uint64_t id = 0;
    std::string title;
    std::filesystem::path path;
    std::optional<std::int64_t> asset_id;  // written as null when none
};
struct Library {};
struct AgentCall {
    json::Value call;
};
struct Sniffed {
    json::Value item;
};
struct Clipboard {
    std::string url;
};
struct Task {
    json::Value task;
};
struct Settings {
    json::Value settings;
};
struct Notice {
    std::string key;
    std::string title;  // already translated
    std::string text;   // already translated
};
}  // namespace event

// What the core broadcasts to every front end: {"type": ..., then the payload's keys}.
struct Event {
    std::variant<event::Job, event::JobRemoved, event::Subs, event::Finished, event::Library,
                 event::AgentCall, event::Sniffed, event::Clipboard, event::Task, event::Settings,
                 event::Notice>
        payload;

    // "job", "job_removed", "subs", "finished", "library", "agent_call", "sniffed",
    // "clipboard", "task", "settings", "notice"
    [[nodiscard]] std::string_view type() const noexcept;
};

[[nodiscard]] json::Value to_json(const Event& event);
[[nodiscard]] std::string to_text(const Event& event);

// ---- Text helpers shared by the writers ----------------------------------------------------

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, the way the JSON writer
// replaces it; paths are written this way rather than refused.

}  // namespace model
