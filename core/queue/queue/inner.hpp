// The core's shared state, one lock per field, never two held at once; and the helpers that
// the module's parts (the core, the pipeline, filing) share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/model/model.hpp"
#include "core/net/net.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/sites/login.hpp"
#include "core/sites/site.hpp"
#include "core/sites/web.hpp"
#include "core/store/library.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace queue {

namespace detail {

// The broadcast ring: at most the newest EVENT_CAPACITY events, numbered in sending order.
// Each is let go once every receiver has read it, so that a job's published copy is held only
// while somebody still needs it (the queue changes a job nobody holds in place).
struct Channel {
    struct Slot {
        EventRef event;
        std::size_t unread = 0;  // receivers that have yet to read it
    };
    std::mutex lock;
    std::condition_variable_any ready;
    std::deque<Slot> ring;
    std::uint64_t first = 0;  // the number of ring.front()
    std::atomic<std::size_t> receivers{0};

    void send(EventRef event) noexcept;
    // One receiver is done with the events from number `from` on: read, or never to be read
    // when it goes away. The lock is held.
    void done_with(std::uint64_t from, std::uint64_t to) noexcept;
};

// A one-shot answer to a `wait`.
struct Waiter {
    std::mutex lock;
    std::condition_variable_any done;
    JobRef job;
    bool dropped = false;
    bool answered = false;
};

}  // namespace detail

// One running job's registry entry.
struct Running {
    std::stop_source cancel;
    std::shared_ptr<Wake> pick;
    std::stop_source stop_rec;
};

// A job that waits or runs, as the scheduler's index holds it.
struct Waiting {
    std::int64_t pri = 0;
    std::uint64_t id = 0;
    bool always = false;     // boosted or recording: runs whatever the free slots
    bool recording = false;  // a recording, whose time limit a pass checks

    friend bool operator==(const Waiting&, const Waiting&) = default;
};

struct detail::State {
    Options options;
    config::Paths paths;
    std::shared_ptr<const tools::Runner> runner;
    std::shared_ptr<detail::Channel> events = std::make_shared<detail::Channel>();

    mutable std::shared_mutex settings_lock;
    config::Settings settings;
    // A core that does not own the data folder only reads settings.json, never moving it.
    std::unique_ptr<config::SettingsReader> settings_reader;
    mutable std::shared_mutex toolbox_lock;
    tools::Toolbox toolbox;
    mutable std::shared_mutex http_lock;
    net::Effective http_effective;
    std::shared_ptr<const http::Client> http_client;

    std::unique_ptr<library::Library> library;

    mutable std::mutex jobs_lock;
    // Changed only through `put_job` and `drop_job`, which keep the scheduler's index beside it.
    std::map<std::uint64_t, JobRef> jobs;
    // The scheduler's index of the table, so that a pass reads what it decides on from one
    // block of memory rather than from every job: the jobs that wait or run, by (priority,
    // id), the order of a pass; and the failed ones with an automatic retry, by (time, id).
    std::vector<Waiting> active;
    std::set<std::pair<std::int64_t, std::uint64_t>> retrying;

    mutable std::mutex running_lock;
    std::unordered_map<std::uint64_t, Running> running;

    std::atomic<std::uint64_t> next_id{1};
    Wake kick;

    mutable std::shared_mutex presets_lock;
    std::vector<Preset> presets;

    mutable std::mutex sniffed_lock;
    std::deque<json::Value> sniffed;

    std::shared_ptr<tasks::Tasks> tasks;

    mutable std::mutex held_lock;
    std::set<std::uint64_t> held;
    mutable std::mutex restored_held_lock;
    std::set<std::uint64_t> restored_held;

    mutable std::mutex waiters_lock;
    std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<detail::Waiter>>> waiters;

    mutable std::shared_mutex login_store_lock;
    std::shared_ptr<login::Store> login_store;
    mutable std::mutex logins_lock;
    login::Logins logins;

    Categorizing categorizing;
    // Work of `serial`, in arrival order; `serial_busy` while a thread drains it.
    std::mutex serial_lock;
    std::deque<std::function<void(std::stop_token)>> serial_work;
    bool serial_busy = false;

    bool owner = false;
    std::atomic<bool> restoring{false};
    // Saves of queue.json take turns, and each takes its snapshot inside its turn, so an older
    // snapshot never lands after a newer one.
    std::mutex save_lock;
    // The text of each job in the last save, with the copy it was written from: a save writes
    // anew only the jobs changed since, not every kept finished job. Under `save_lock`.
    struct Saved {
        JobSeen seen;
        bool held = false;
        std::string text;
    };
    std::unordered_map<std::uint64_t, Saved> saved;
    // Saves asked for and the last one written: each ask counts one up, and a save writes what
    // stands when its turn comes, so it covers every ask counted before then. `save_queued`
    // while a save thread is on its way; asks meanwhile ride on it.
    std::atomic<std::uint64_t> saves_asked{0};
    std::uint64_t saves_written = 0;  // under `save_lock`
    std::atomic<bool> save_queued{false};

    // Threads: the scheduler, the leftover sweep, the engine updater's daily check, and one
    // per job run.
    std::mutex threads_lock;
    std::jthread scheduler;
    std::jthread sweeper;
    std::jthread daily;
    std::map<std::uint64_t, std::jthread> runs;  // by run number
    std::vector<std::uint64_t> finished_runs;
    std::uint64_t run_no = 0;
    bool closed = false;

    [[nodiscard]] std::int64_t now() const { return options.clock(); }
    [[nodiscard]] bool quitting() const { return options.quitting(); }
};

// The state behind a core, for the queue's own files.
inline detail::State& inner(const Core& core) noexcept { return *core.inner_; }

// Sets the segments that were downloading or retrying back to waiting.
void reset_downloading(model::Job& j);
// Whether the job waits for a run or runs.
[[nodiscard]] bool waiting_or_running(const model::Job& j) noexcept;
// Puts a job into the table (a new one, or a new snapshot of one) and keeps the index; the
// table's lock is held. The job must have been made as a changeable object: the table changes
// a job in place when it holds the only reference.
void put_job(detail::State& inner, JobRef job);
// Takes a job out of the table and the index; the table's lock is held. Answers the job, null
// when it was not there.
JobRef drop_job(detail::State& inner, std::uint64_t id);
// Changes one job under the table's lock and answers it; null when gone. The caller
// broadcasts. A job that somebody else holds is copied first, so nobody's snapshot changes
// under them; one that only the table holds is changed in place. Either way its `rev` grows.
JobRef change_job(detail::State& inner, std::uint64_t id, const std::function<void(model::Job&)>& change);
// The same for a change that first looks at the job as it stands now: when `change` answers
// false the job stays untouched and the answer is null.
JobRef change_job_if(detail::State& inner, std::uint64_t id, const std::function<bool(model::Job&)>& change);
// Sends the "job" event of a snapshot.
void emit_job(const Core& core, const JobRef& job);
// Ends every wait for the job without an answer.
void drop_waiters(detail::State& inner, std::uint64_t id);
// Whether a path that a job names (perhaps read back from queue.json) lies inside a folder the
// program writes to (the work folder, the job's output folder, the save folders), so that
// deleting it cannot reach the user's other files.
[[nodiscard]] bool ours(const Core& core, const model::Job& job, const std::filesystem::path& p);
// Whether the job's probe result came from the WeChat Channels resolver.
[[nodiscard]] bool channels_probe(const model::Job& job);
// Deletes a file; a failure is ignored.
void remove_quietly(const std::filesystem::path& file) noexcept;
// Deletes a folder (not a link to one) when it is empty; a failure is ignored.
void remove_if_empty(const std::filesystem::path& dir) noexcept;

// ---- Helpers shared by the module's parts ----

// Appends a log line stamped `now`, keeping the newest model::Job::LOG_CAP lines.
void log_at(model::Job& job, std::int64_t now, std::string text, std::string_view level = "");
// The probe-info file of a link in the work folder: the `util::url_key` of the link (followed by
// "#item=" and the item number for one item of a list) and ".info.json".
[[nodiscard]] std::filesystem::path info_json_path(const config::Paths& paths, std::string_view link,
                                                   std::optional<std::uint32_t> item);
// "{n} 秒", "{m} 分 {s} 秒" or "{h} 小时 {m} 分", translated.
[[nodiscard]] std::string long_dur(double secs);
// Deletes the job's scratch folder and its parent when that is left empty.
void remove_tmp(const model::Job& job) noexcept;

}  // namespace queue
