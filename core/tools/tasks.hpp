// Background tasks and their debris. Owns the registry of background tasks (the newest 50
// records, throttled progress events, cancellation by id), the browser extension's last
// report, the process-wide list of unfinished output files, and the scratch-file guards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace tasks {

// The public state of one task.
struct TaskStatus {
    std::uint64_t id = 0;
    std::string kind;
    std::string title;
    std::optional<std::int64_t> asset_id;
    double pct = 0;
    std::string st = "run";  // "run", "ok", "err", "cancel"
    std::optional<json::Value> result;
    std::optional<std::string> err;
    std::optional<std::string> note;
    std::optional<std::uint64_t> eta;  // seconds left
    std::optional<std::string> src;
};
// {"id","kind","title"[,"assetId"],"pct","st"[,"result"][,"err"][,"note"][,"eta"][,"src"]}
[[nodiscard]] json::Value to_json(const TaskStatus& status);

// The browser extension's last report.
struct ExtSeen {
    std::vector<std::string> caps;
    std::optional<std::string> version;
    std::optional<std::string> browser;
    std::int64_t at = 0;  // ms since the epoch
};

struct ExtStatus {
    bool connected = false;
    std::optional<std::int64_t> last_seen;
    std::optional<std::string> version;
    std::optional<std::string> browser;
    std::vector<std::string> caps;
    [[nodiscard]] bool can_login() const;
};
[[nodiscard]] json::Value to_json(const ExtStatus& status);

// A progress note with an optional estimate of the seconds left.
struct Note {
    std::string text;
    std::optional<std::uint64_t> eta;
};

// Clocks the registry reads; tests replace them.
struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
    std::function<std::int64_t()> now_ms;  // wall clock; the system clock when empty
};

class Tasks;
namespace detail {
struct Run;
}

// The handle of one running task; copies refer to the same task.
class Reporter {
public:
    // Reports progress (0 to 1). Published when the note changed, 150 ms have passed since
    // the last publication, or the work is complete; otherwise dropped.
    void update(double fraction, std::optional<Note> note = std::nullopt);
    void pct(double fraction) { update(fraction); }
    // Reports the fraction at which a new stage of the work begins: always published, so a
    // stage that starts right after the last publication still shows.
    void mark(double fraction);
    // Who started the task; published at once.
    void source(std::string text);
    // The task's cancellation token, for the body's waits and tool runs.
    [[nodiscard]] std::stop_token cancel() const noexcept { return cancel_; }
    // Decides the race with a cancel before the body makes its work lasting (files an output,
    // hands a result on): true when the task will end "ok" with what the body returns, and a
    // later `cancel_task` answers false; false when a cancel came first, and the body must then
    // undo what it made and give up. Without a task, whether no stop was asked.
    [[nodiscard]] bool claim();
    [[nodiscard]] TaskStatus status() const;

private:
    friend class Tasks;
    void publish(double fraction, std::optional<Note> note, bool always);
    struct State {
        std::mutex lock;
        TaskStatus status;
        bool closed = false;  // the task has ended: later reports of its body are dropped
    };
    struct Last {
        std::mutex lock;
        std::chrono::steady_clock::time_point at;
    };
    std::shared_ptr<Tasks> core_;
    std::shared_ptr<State> state_;
    std::shared_ptr<Last> last_;
    std::shared_ptr<detail::Run> run_;
    std::stop_token cancel_;
};

// The registry. The core keeps one for its whole life; every change goes out through `emit`
// as the task's JSON (the core wraps it in its "task" event).
class Tasks : public std::enable_shared_from_this<Tasks> {
public:
    using Emit = std::function<void(const json::Value& task)>;
    // The work: returns its result or throws.
    using Body = std::function<json::Value(Reporter&)>;
    static constexpr std::size_t KEEP = 50;

    [[nodiscard]] static std::shared_ptr<Tasks> create(Emit emit, Clocks clocks = {});

    // Takes the next id (the first is 1).
    [[nodiscard]] std::uint64_t next_id() noexcept { return ++next_id_; }
    // Runs a task to its end and returns the body's result. The body runs on a thread of its
    // own: a task cancelled before its body returned ends at once with errors::Cancelled
    // ("CANCELLED") even when the body is blocked or ignores its token, and whatever the body
    // makes later is dropped. Such a body may outlive this call, so it must own (capture by
    // value) everything it uses.
    json::Value run_task(std::string kind, std::string title, std::optional<std::int64_t> asset_id, Body body);
    json::Value run_task_as(std::uint64_t id, std::string kind, std::string title,
                            std::optional<std::int64_t> asset_id, Body body);
    [[nodiscard]] std::optional<TaskStatus> task(std::uint64_t id) const;
    // True when a running task had that id, also when it was told before and has not yet
    // noticed; a task whose body has already returned, or claimed its end, is not cancelled
    // any more.
    bool cancel_task(std::uint64_t id);
    // Tests: called on a task's waiting thread once its outcome is decided and before its
    // cancellation handle is removed, so that a test can hold the waiter there.
    void on_decided(std::function<void(std::uint64_t id)> hook);
    void note_extension(std::optional<std::string> version, std::optional<std::string> browser,
                        std::vector<std::string> caps);
    [[nodiscard]] ExtStatus extension_status() const;
    // Inserts or replaces (in place) a record; keeps the newest KEEP.
    void record(const TaskStatus& status);
    [[nodiscard]] std::vector<TaskStatus> records() const;

private:
    friend class Reporter;
    Tasks(Emit emit, Clocks clocks);
    void publish(const TaskStatus& status);
    [[nodiscard]] std::int64_t now_ms() const;

    Emit emit_;
    Clocks clocks_;
    mutable std::mutex tokens_lock_;
    std::map<std::uint64_t, std::shared_ptr<detail::Run>> tokens_;
    std::shared_ptr<const std::function<void(std::uint64_t)>> decided_;  // under tokens_lock_
    mutable std::mutex seen_lock_;
    std::optional<ExtSeen> seen_;
    mutable std::mutex records_lock_;
    std::deque<TaskStatus> records_;
    std::atomic<std::uint64_t> next_id_{0};
};

// Logs the text and, inside a task's body, shows it as the task's note.
void note(std::string_view text);

// ---- Unfinished files and scratch folders ----

// A temporary file or folder, removed (a folder with what it holds) when the guard goes away
// unless `keep` was called. The one delete-on-drop guard of the core.
class Scratch {
public:
    // An entry named by someone else: removed only when its name begins with a scratch prefix
    // and it lies inside the work folder set by `set_work_dir`.
    explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
    // A new file "<prefix>XXXXXX<suffix>" in the data folder's work folder (created when
    // missing), created exclusively under a unique name. Throws std::system_error.
    [[nodiscard]] static Scratch file(const std::filesystem::path& work, std::string_view prefix,
                                      std::string_view suffix = {});
    // A new folder "<prefix>XXXXXX" (mode 0700) in the work folder, as `file`.
    [[nodiscard]] static Scratch folder(const std::filesystem::path& work, std::string_view prefix);
    // Takes over an entry the caller has just created exclusively under a unique name, so that
    // it is this guard's own wherever it lies.
    [[nodiscard]] static Scratch adopt(std::filesystem::path created);

    Scratch(Scratch&& other) noexcept
        : path_(std::exchange(other.path_, {})), owned_(std::exchange(other.owned_, false)) {}
    Scratch& operator=(Scratch&& other) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // The entry stays where it is; the guard lets go of it.
    void keep() noexcept;
    // Removes the entry now (where the rules above allow it); true when something was removed.
    bool remove() noexcept;

private:
    Scratch(std::filesystem::path path, bool owned) : path_(std::move(path)), owned_(owned) {}
    std::filesystem::path path_;
    bool owned_ = false;
};

// An output file being written (its name already reserved by creating it): deleted when the
// guard goes away unless `keep` was called, and deleted at quit (`discard_partials`) while
// still registered.
class Partial {
public:
    explicit Partial(std::filesystem::path path);
    // A new empty file "<prefix>XXXXXX<suffix>" in `dir`, created exclusively under a unique
    // name: an output written there and renamed into place once whole. Throws std::system_error.
    [[nodiscard]] static Partial create(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view suffix);
    Partial(Partial&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)), entry_(std::move(other.entry_)) {}
    Partial& operator=(Partial&& other) noexcept;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial();

    // The file is finished: it stays.
    void keep() noexcept;
    [[nodiscard]] const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

private:
    void release() noexcept;
    std::optional<std::filesystem::path> path_;
    Scratch entry_;
};

// Deletes every registered unfinished file (at quit).
void discard_partials() noexcept;

// The data folder's work folder: the only place where scratch entries named by others are
// ever deleted. The core sets it when it opens; until then nothing such is deleted.
void set_work_dir(const std::filesystem::path& work) noexcept;

// Whether the last component of a path begins with a scratch prefix ("subs-", "burn-" ...).
[[nodiscard]] bool is_scratch(const std::filesystem::path& path) noexcept;
// Removes scratch entries older than a day from the folder (which must be the work folder).
void sweep_scratch(const std::filesystem::path& folder) noexcept;
// Removes the tools' working folders ("run-<pid>-…") of processes that have ended, whatever
// their age: a run killed before it could tidy up leaves its folder behind. Folders of a live
// process (ours or another's) stay.
void sweep_dead_runs(const std::filesystem::path& folder) noexcept;

}  // namespace tasks
