// The download queue: `queue::Core`, the one object every front end holds. It owns, for the
// life of the process, the settings, the tool box, the library, the presets, the shared HTTP
// client, the sign-in records, the job table with its scheduler, the background-task registry
// and the broadcast event channel; it adds and acts on jobs, runs each one through the
// pipeline on its own thread, and keeps queue.json. This header is what a front end uses; the
// pipeline, the filing of results and the scheduler's steps are parts the core owns, each with
// its own header inside the module's folder. It names the records it takes and answers without
// including them, so that it stays light: a caller that reads a job, a sign-in record or a preset
// includes that record's own header.
#pragma once

#include <any>
#include <chrono>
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
#include <variant>
#include <vector>

#include "core/base/json_fwd.hpp"
#include "core/model/config.hpp"

namespace engine {
class JobHandle;
}
namespace http {
class Client;
}
namespace library {
class Library;
}
namespace login {
struct Auth;
enum class How : std::uint8_t;
struct Logins;
class Store;
}
namespace model {
struct AddRequest;
struct Event;
struct Job;
enum class JobAction : std::uint8_t;
}
namespace presets {
struct Preset;
}
namespace site {
struct Opened;
}
namespace tasks {
class Reporter;
class Tasks;
}
namespace tools {
class Runner;
class Toolbox;
}
namespace web {
struct ProjectCopy;
struct ProjectFile;
struct SiteItem;
struct WebMeta;
}

namespace queue {

class Core;

// A job as readers see it: an immutable snapshot shared by every holder. A change makes a new
// snapshot; nobody's copy ever changes under them. (Only a job that nobody but the queue
// holds is changed in place; a weak reference to a job must never be made strong again.)
using JobRef = std::shared_ptr<const model::Job>;
using EventRef = std::shared_ptr<const model::Event>;

// The copy of a job that something was made from (a text written of it), kept without holding
// the job: `is` tells whether a job is that copy, unchanged since. The copy is held weakly, so
// its block cannot be reused for another job meanwhile; its change count is kept beside it,
// since the queue changes a job that nobody holds in place.
class JobSeen {
public:
    JobSeen() = default;
    explicit JobSeen(const JobRef& job) noexcept;
    [[nodiscard]] bool is(const JobRef& job) const noexcept;

private:
    std::weak_ptr<const model::Job> job_;
    std::uint64_t rev_ = 0;
};

// ---- Wake-ups and the event channel ----

// A wake-up that keeps one pending signal: a signal given while nobody waits makes the next
// wait end at once, and several such signals count as one.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void notify() noexcept;
    // True when a signal arrived (and was taken), false when the time passed or stop was requested.
    bool wait_for(std::chrono::milliseconds limit, std::stop_token stop = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace detail {
struct Channel;
}

// One reader of the core's events. It sees every event sent after it was made, in order;
// when it falls more than CAPACITY events behind, the oldest are dropped for it and its next
// read reports how many it missed. A sender never waits for a reader.
class Receiver {
public:
    struct Lagged {
        std::uint64_t missed = 0;
    };
    using Item = std::variant<EventRef, Lagged>;

    explicit Receiver(std::shared_ptr<detail::Channel> channel);
    Receiver(Receiver&& other) noexcept;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next item, or none when `limit` passed or stop was requested first.
    [[nodiscard]] std::optional<Item> recv(std::stop_token stop = {},
                                           std::chrono::milliseconds limit = std::chrono::hours(24));
    // The next item when one is ready.
    [[nodiscard]] std::optional<Item> try_recv();

private:
    // The next item; the channel's lock is held.
    std::optional<Item> take();
    // Lets go of the channel and of the events not read yet.
    void leave() noexcept;

    std::shared_ptr<detail::Channel> channel_;
    std::uint64_t next_ = 0;
};

inline constexpr std::size_t EVENT_CAPACITY = 1024;

// ---- Services of parts built elsewhere ----

// A saved workflow of presets.json (the record lives with its file).
using Preset = presets::Preset;

// What a preset's later steps produced: their output files, and the failure text of the step
// that failed.
struct PostReport {
    std::vector<std::filesystem::path> outputs;
    std::optional<std::string> failure;
};

// What one run of a job receives besides the core and the job id.
struct Run {
    std::stop_token cancel;         // the run is abandoned: stop at the next wait
    std::shared_ptr<Wake> pick;     // ends the quality pick's wait early
    std::stop_token stop_rec;       // a live recording ends and keeps what it recorded
};

// The services the queue calls but does not own. Each empty slot has a stand-in with the
// least behaviour (noted on the slot); hosts and later modules install the real ones.
struct Services {
    // Runs one job from probing to filing; throws on failure. Default: the queue's own pipeline.
    std::function<void(const Core&, std::uint64_t id, const Run&)> pipeline;
    // The kind of list a link names ("channel", "playlist", ...). Stand-in: none.
    std::function<std::optional<std::string>(std::string_view link)> list_kind;
    // Whether a preset step's text is the watermark step. Default: the step grammar says so.
    std::function<bool(std::string_view step)> watermark_step;
    // Runs a preset's steps after a download on the filed item. Stand-in: nothing to run.
    std::function<PostReport(const Core&, engine::JobHandle&, const Preset&, std::int64_t asset)> run_post;
    // presets.json. Default: `presets::load` and `presets::save`.
    std::function<std::vector<Preset>(const std::filesystem::path&)> load_presets;
    std::function<void(const std::vector<Preset>&, const std::filesystem::path&)> save_presets;
    // Applies a preset's download steps to a request. Default: `Preset::apply_download`.
    std::function<void(const Preset&, model::AddRequest&)> apply_download;
    // Subscription bookkeeping. Stand-ins: nothing.
    std::function<void(const Core&, std::int64_t item, std::optional<std::int64_t> asset, bool ok)> sub_job_end;
    std::function<void(const Core&, std::int64_t item)> sub_job_removed;
    // Starts the engine updater's daily check; the core keeps the thread and stops it at
    // shutdown. Default: the updater's daily loop, reading the core's settings, tool box and
    // HTTP client afresh at each wake-up.
    std::function<std::jthread(const Core&)> spawn_daily;
    // The origin (scheme, host, port) of a language-model address. Stand-in: read with the
    // link parser; the trimmed text itself when it does not parse.
    std::function<std::string(std::string_view)> llm_origin;
    // Starts the categorisation of a new library item in the background and returns at once.
    // Stand-in: nothing.
    std::function<void(const Core&, std::int64_t item)> categorize;
};

// What opening the core needs.
struct Options {
    config::Paths paths;
    std::optional<std::filesystem::path> sidecar_dir;
    // This process owns the queue: it sweeps old cookie files, restores and saves queue.json
    // and starts the daily engine check.
    bool owner = false;
    Services services;
    // The host's tool runner; the desktop runner when empty.
    std::shared_ptr<const tools::Runner> runner;
    // Milliseconds since the epoch; tests move it.
    std::function<std::int64_t()> clock;
    // Whether the program is quitting; the tool layer's flag when empty.
    std::function<bool()> quitting;
    // The scheduler thread's period; no scheduler thread at all when false (tests then call
    // `schedule_once` themselves).
    bool scheduler = true;
    std::chrono::milliseconds tick{1000};
    // Sweep the leftovers of interrupted recordings on a worker thread while opening.
    bool sweep_leftovers = true;
    // Somebody can choose a quality while a stream of several waits in the pick window; when
    // false the automatic choice is taken at once.
    bool pick_window = true;
    // How often a request for a page or site import looks at it, and how long it waits
    // before answering that the import still runs.
    std::chrono::milliseconds import_poll{50};
    std::chrono::milliseconds import_wait{3000};
    // The step by which an image post's failed attempts at a picture wait longer each time; the
    // engine's own when empty.
    std::optional<std::chrono::milliseconds> gallery_retry;
};

// ---- The core ----

// A cheap shared handle to the core's state; every copy sees the same state. Every accessor
// copies out under a short lock, so no caller ever holds a core lock while it works.
// What a batch import did.
struct ImportReport {
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> existed;
    std::uint64_t skipped = 0;     // files passed over
    std::uint64_t unreadable = 0;  // folders that could not be read
    bool more = false;             // the walk stopped at its limits
    // Media files passed over (and counted in `skipped`) for a reason the user can mend: the
    // path as it can be shown and that reason. At most MAX_REFUSED of them.
    struct Refused {
        std::string path;
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    static constexpr std::size_t MAX_REFUSED = 100;
    std::vector<Refused> refused;
};
// {"added","existed","skipped","unreadable","more","refused":[{"path","reason"}]}
[[nodiscard]] json::Value to_json(const ImportReport& report);

namespace detail {
// The core's state, defined in the queue's private header, so that a caller of this header
// does not see it.
struct State;
}  // namespace detail

class Core {
public:

    // Opens the data folder, the library and the rest, restores the queue (owner) and starts
    // the scheduler. Throws when the data folders cannot be made or the library cannot open.
    [[nodiscard]] static Core open(Options options);

    // Stops the scheduler and every running job's thread and waits for them. Jobs stay as they
    // are. For hosts that tear the core down and for tests; the core is unusable afterwards.
    void shutdown() const;

    // ---- accessors ----
    [[nodiscard]] const config::Paths& paths() const noexcept;
    [[nodiscard]] bool owner() const noexcept;
    [[nodiscard]] std::int64_t now_ms() const;
    // Whether the program is quitting (the tool layer's flag unless the options name another).
    [[nodiscard]] bool quitting() const;
    [[nodiscard]] config::Settings settings() const;
    [[nodiscard]] tools::Toolbox toolbox() const;
    // The shared client for the current network settings, rebuilt when they changed.
    [[nodiscard]] std::shared_ptr<const http::Client> http() const;
    [[nodiscard]] std::vector<Preset> presets() const;
    // The first preset with exactly this name (case-sensitive).
    [[nodiscard]] std::optional<Preset> preset(std::string_view name) const;
    [[nodiscard]] login::Logins logins() const;
    [[nodiscard]] std::shared_ptr<login::Store> login_store() const;
    // Sniffed media requests ({"url", ...} objects), newest first.
    [[nodiscard]] std::vector<json::Value> sniffed() const;
    [[nodiscard]] library::Library& library() const noexcept;
    [[nodiscard]] tasks::Tasks& tasks() const noexcept;
    [[nodiscard]] const Services& services() const noexcept;

    // ---- events ----
    void emit(model::Event event) const noexcept;
    void emit_library() const noexcept;
    void emit_clipboard(std::string url) const noexcept;
    [[nodiscard]] Receiver subscribe() const;

    // ---- job table ----
    // The job, or null when there is no such id.
    [[nodiscard]] JobRef job(std::uint64_t id) const;
    // Every job in ascending id.
    [[nodiscard]] std::vector<JobRef> jobs() const;
    // Waits until the job's run ends (done, failed, waiting for a choice of entries) and
    // answers it. Throws errors::Error "没有这个任务" for an id never handed out, "任务被取消了"
    // when the job has left the table (before or during the wait), errors::Cancelled when `stop`
    // fires.
    [[nodiscard]] JobRef wait(std::uint64_t id, std::stop_token stop = {}) const;

    // ---- scheduler ----
    [[nodiscard]] bool is_running(std::uint64_t id) const;
    // Wakes the scheduler.
    void kick() const noexcept;

    // ---- settings, presets, sign-ins, sniffed media ----
    // Merges the keys of a JSON object into the settings, saves them and sends "settings".
    config::Settings patch_settings(const json::Value& patch) const;
    void set_settings(config::Settings settings) const;
    // Reads settings.json afresh. A core that does not own the data folder keeps the settings
    // it last read when the file cannot be read, and throws the reader's error when it never
    // read any.
    void reload_settings() const;
    void set_presets(std::vector<Preset> presets) const;
    void set_login_store(std::shared_ptr<login::Store> store) const;
    void login_mark(std::string_view key, login::How how, std::optional<std::int64_t> at) const;
    bool login_forget(std::string_view key) const;
    [[nodiscard]] std::vector<std::uint64_t> login_waiting(std::string_view key) const;
    std::size_t login_retry(const std::vector<std::uint64_t>& ids) const;
    void push_sniffed(json::Value item) const;
    std::optional<json::Value> take_sniffed(std::string_view url) const;

    // ---- adding and acting ----
    // Checks the request and queues a new job. Throws errors::Error with a translated
    // sentence, or errors::Coded for a request field that must not reach an outside program.
    JobRef add(model::AddRequest request) const;
    // Throws errors::Error "没有这个任务", the refusal to pause a recording, or errors::Coded
    // "NOT_RECORDING".
    void act(std::uint64_t id, model::JobAction action) const;
    void pause_now(std::uint64_t id, std::string line) const;
    void pause_all() const;
    void resume_all() const;
    // Replaces a list job by one new job per chosen entry ("all", an entry id or its number).
    std::vector<JobRef> choose(std::uint64_t id, const std::vector<std::string>& selection) const;
    void set_variant(std::uint64_t id, std::uint64_t index) const;
    void stop_recording(std::uint64_t id, bool by_limit, std::uint64_t limit_secs) const;
    std::size_t hold_for_update() const;
    std::vector<std::uint64_t> release_held(bool resume) const;

    // ---- queue.json and leftovers ----
    // Writes queue.json now (flushed, then renamed over the last one) and returns once it is.
    void persist_queue() const;
    // Asks for a save of queue.json on a thread of the core and returns at once, for callers
    // that must not wait on the disk (the desktop's main loop). Asks made while a save waits
    // for its turn are written by that save. Until it lands, the file holds the last save whole.
    void save_queue_soon() const;
    // Writes what has been asked for and not yet written, and returns once it is on disk; for
    // hosts that end the process without `shutdown`, which does it too.
    void flush_queue() const;
    void restore_queue() const;

    // Files a local file as a library item without a job, inheriting the descriptive fields of
    // `parent`; sends "library". Throws the probe's or the store's error (nothing stored).
    std::int64_t import_file_with(const std::filesystem::path& file, std::optional<std::string> title,
                                  std::optional<std::int64_t> parent, bool categorize,
                                  std::stop_token stop = {}) const;
    // The same with categorisation.
    std::int64_t import_file(const std::filesystem::path& file, std::optional<std::string> title = {},
                             std::optional<std::int64_t> parent = {}, std::stop_token stop = {}) const;
    // Walks dropped files and folders and files the media found (at most `max_files`) as
    // `import_file_with` would, without a title, parent or categorisation, storing them in
    // bounded batches; `progress` hears (files handled, files queued). One import runs at a
    // time. Throws only when ffprobe is missing.
    ImportReport import_paths_max(const std::vector<std::filesystem::path>& paths, std::size_t max_files,
                                  const std::function<void(std::size_t, std::size_t)>& progress,
                                  std::stop_token stop = {}) const;

    // ---- speech recognition ----
    // Builds the speech environment, installs the recognition packages, writes "pythonPath"
    // and "whisperModel" and downloads the model; answers the environment's interpreter.
    std::filesystem::path install_whisper(std::string_view model, tasks::Reporter& reporter) const;
    [[nodiscard]] std::filesystem::path whisper_venv() const;
    [[nodiscard]] std::filesystem::path venv_python() const;
    // Downloads a speech model with byte progress (done, total).
    void download_whisper_model(std::string_view model, const std::function<void(double, double)>& progress,
                                std::stop_token stop = {}) const;
    // A model download as a task; "whisperModel" is written after it succeeded.
    void fetch_whisper_model(std::string_view model, tasks::Reporter& reporter) const;
    [[nodiscard]] std::vector<std::string> whisper_models() const;
    [[nodiscard]] bool whisper_model_ready(std::string_view model) const;

    // ---- pages and sites saved in the browser ----
    // Where imported pages and sites go: the settings' save folder, else the Documents one.
    [[nodiscard]] std::filesystem::path web_dir() const;
    // Imports the session in the data folder's "incoming" as a "page" or "site" library item
    // and answers its id (at once when the session's "done" marker names one). After a
    // failure the session is put back, so that the same request can run again. Throws
    // errors::Error ("bad session", "no such session", "unknown kind x", ...).
    std::int64_t import_web(std::string_view session, std::string_view kind, const web::WebMeta& meta) const;
    // Starts the session's import on a thread of the core (one at a time per session) and
    // waits for it a little while: its id, or none while it still runs (ask again). A failed
    // import's message is thrown once; the next request starts over. The wait ends early, with
    // none, when `stop` is requested (the asker hung up); the import goes on.
    std::optional<std::int64_t> import_web_poll(std::string_view session, std::string_view kind,
                                                const web::WebMeta& meta, std::stop_token stop = {}) const;
    // The 500 newest site clones.
    [[nodiscard]] std::vector<web::SiteItem> sites() const;
    // A site clone's folder. Throws "素材库里没有这一条" (translated) or "not a site".
    [[nodiscard]] std::filesystem::path site_dir(std::int64_t id) const;
    // The first page snapshot that is a regular file inside the folder, or none.
    [[nodiscard]] std::optional<std::filesystem::path> site_snapshot(std::int64_t id) const;
    // The "project" folder when its index.html is a file, or none.
    [[nodiscard]] std::optional<std::filesystem::path> site_project_dir(std::int64_t id) const;
    // Serves the site clone on loopback (a running server is reused) and answers how to enter.
    [[nodiscard]] site::Opened serve_site(std::int64_t id) const;
    // Writes the rebuilt project's files below the clone's "project" folder (put aside first
    // with `fresh`, emptied with `clear`) and copies recorded responses into it; answers the
    // number of copies made. Nothing is written outside the project folder. Throws "bad path",
    // "bad base64", the hook's or the file system's error.
    std::uint64_t write_site_project(std::int64_t id, bool fresh, bool clear, const std::vector<web::ProjectFile>& files,
                                     const std::vector<web::ProjectCopy>& copies) const;

    // Runs `work` on a thread the core owns (background tasks that a request starts and does
    // not wait for); `shutdown` requests its stop and waits for it. Nothing runs once the
    // core is shut down.
    void spawn(std::function<void(std::stop_token)> work) const;
    // Runs `work` after every earlier `serial` work has ended, one at a time in the order they
    // came, on a thread of the core that lives while work waits. Returns at once. `shutdown`
    // stops the running work and drops the waiting ones.
    void serial(std::function<void(std::stop_token)> work) const;

private:
    // The queue's own files reach the state through this, by the private header that defines it.
    friend inline detail::State& inner(const Core& core) noexcept;
    explicit Core(std::shared_ptr<detail::State> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<detail::State> inner_;
};

// Deletes the files of the downloads that are running now, with aria2c's control files beside
// them; for a process that quits after its tools were killed, so that no half-fetched file keeps
// the name of a finished one. Answers the deleted files.
std::vector<std::filesystem::path> drop_unfinished(const Core& core);

// The credentials for a bare link, chosen as for a job without a page or cookies of its own:
// none for YouTube, else the stored in-app sign-in of the link's site, else the browser of the
// settings; completed with a user agent and impersonation target. Never fails.
[[nodiscard]] login::Auth auth_for_url(const Core& core, std::string_view link, std::stop_token stop = {});

// ---- What callers check and show before and after adding ----

// Refuses raw tool arguments, folders, headers and user agents that must not reach an outside
// program: errors::Coded "BAD_REQUEST". `Core::add` applies it; callers that build a request
// elsewhere use it to refuse early.
void check_request(const model::AddRequest& request);
// Masks the credentials that raw tool arguments may carry (passwords, user names,
// authorization and cookie headers) with "***".
[[nodiscard]] std::vector<std::string> mask_args(const std::vector<std::string>& args);
// A recording limit: "2 小时", "1 小时 30 分", "30 分钟", else "{n} 秒", "{m} 分 {s} 秒" or
// "{h} 小时 {m} 分", translated.
[[nodiscard]] std::string limit_label(std::uint64_t secs);

// ---- What the core's later modules use: categorisation's slot and the early thumbnail ----

// What categorisation keeps in the core: the categorisation lock, held by an automatic filing
// run for the whole run so that one of them talks to the model at a time, and the proposal
// that waits for the user's review. The slot's type belongs to the module that fills it.
struct Categorizing {
    std::timed_mutex run;
    std::mutex pending_lock;  // guards `pending`; the holder may then take the library's lock
    std::any pending;         // empty, or the one pending proposal
};
[[nodiscard]] Categorizing& categorizing(const Core& core) noexcept;

// A video's thumbnail begun before it is filed, from a file with the very same frames (the file
// itself while ffprobe reads it, or the source of a stream copy while the copy is written),
// seeked by the length known then: the start-up and decoding of ffmpeg then overlap other
// work. Filing takes it over only when its own facts ask for the very same frame; otherwise,
// and when nobody takes it, it is removed. Nothing is begun without a length.
class EarlyThumb {
public:
    // A thumbnail that filing made of a file before, with the length it was made at.
    struct Made {
        std::filesystem::path file;
        std::optional<double> duration;
    };

    EarlyThumb(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               std::stop_token stop = {}) noexcept;
    // The same, except that `before`, when it is a thumbnail in the thumbnails folder made of
    // `frames` as they are now (not older than the file) at the same frame, is copied when taken
    // instead of decoding the frame again.
    EarlyThumb(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               const Made& before, std::stop_token stop = {}) noexcept;
    EarlyThumb(const EarlyThumb&) = delete;
    EarlyThumb& operator=(const EarlyThumb&) = delete;
    ~EarlyThumb();

    // What was made, when filing would make its thumbnail for this kind and length with the
    // same ffmpeg command; none otherwise (and whatever was made is gone).
    [[nodiscard]] std::optional<std::optional<std::filesystem::path>> take(std::string_view kind,
                                                                           std::optional<double> duration);

private:
    void begin(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               std::stop_token stop) noexcept;
    void drop() noexcept;

    std::string seek_;
    std::filesystem::path thumbs_;
    std::optional<std::filesystem::path> reuse_;
    std::optional<std::filesystem::path> made_;
    std::jthread worker_;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// `Core::import_file_with`, taking over a thumbnail begun `early` when it shows the frame filing
// would pick.
std::int64_t import_file_early(const Core& core, const std::filesystem::path& file, std::optional<std::string> title,
                               std::optional<std::int64_t> parent, bool categorize, std::stop_token stop,
                               EarlyThumb* early);

}  // namespace queue
