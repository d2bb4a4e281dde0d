/*
 * Runs each task's body on a thread of its own while the caller waits, and settles under one lock
 * whether the body or a cancellation came first. Progress goes through a Reporter, which limits
 * its rate, into a bounded list of records and on to the emit callback. The second half deletes
 * temporary entries: Scratch and Partial remove what they hold when destroyed unless keep() was
 * called, and the sweeps clear what earlier runs left behind. set_work_dir() must come before the
 * sweeps, since without a work folder they delete nothing.
 */
#include "core/tools/tasks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/base/logging.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/base/util.hpp"

namespace tasks {

namespace {

// The Reporter of the task whose body runs on this thread.
thread_local Reporter* CURRENT = nullptr;

}  // namespace

json::Value to_json(const TaskStatus& s) {
    json::Value j = json::Value::object();
    j["id"] = s.id;
    j["kind"] = s.kind;
    j["title"] = s.title;
    // Optional fields that are unset are left out of the object, whereas the ExtStatus form below
    // writes null for them.
    if (s.asset_id) j["assetId"] = *s.asset_id;
    j["pct"] = json::number(s.pct);
    j["st"] = s.st;
    if (s.result) j["result"] = *s.result;
    if (s.err) j["err"] = *s.err;
    if (s.note) j["note"] = *s.note;
    if (s.eta) j["eta"] = *s.eta;
    if (s.src) j["src"] = *s.src;
    return j;
}

// Needs a known browser as well as the "login" capability. It does not look at `connected`, so a
// caller that needs a live extension must test that too.
bool ExtStatus::can_login() const {
    return browser.has_value() && std::find(caps.begin(), caps.end(), "login") != caps.end();
}

json::Value to_json(const ExtStatus& s) {
    json::Value j = json::Value::object();
    j["connected"] = s.connected;
    j["lastSeen"] = s.last_seen ? json::Value(*s.last_seen) : json::Value(nullptr);
    j["version"] = s.version ? json::Value(*s.version) : json::Value(nullptr);
    j["browser"] = s.browser ? json::Value(*s.browser) : json::Value(nullptr);
    j["caps"] = s.caps;
    return j;
}

// ---- Reporter ----

void Reporter::update(double fraction, std::optional<Note> note) { publish(fraction, std::move(note), false); }

// Gets past the rate limit without a note, for a step that must be seen even right after another
// update.
void Reporter::mark(double fraction) { publish(fraction, std::nullopt, true); }

// Holds `last_->lock` to the end, emit included, so updates from several threads go out one after
// another. The emit callback must therefore not report progress on the same task. `state_->lock`
// is only taken inside it, never the other way round.
void Reporter::publish(double fraction, std::optional<Note> note, bool always) {
    std::lock_guard last(last_->lock);
    bool changed = always;
    if (note) {
        std::lock_guard guard(state_->lock);
        changed = changed || !state_->status.note || *state_->status.note != note->text;
    }
    auto now = core_->clocks_.steady();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_->at).count();
    // Unforced updates with no new note go out at most every 150 ms: after one at 0 ms, one at 100
    // is dropped and one at 160 passes. A fraction of 1 or more always passes; NaN fails that
    // comparison and stays limited.
    if (!changed && since <= 149 && !(fraction >= 1)) return;
    last_->at = now;
    TaskStatus copy;
    {
        std::lock_guard guard(state_->lock);
        // Closed by run_task_as() once the outcome is known, so a body left running after a
        // cancellation can no longer change the status.
        if (state_->closed) return;
        // NaN would pass through std::clamp unchanged, so it becomes 0 first. A fraction of 0.256
        // gives 25.6, and 1.7 is held at 100.
        double p = std::isnan(fraction) ? 0 : fraction * 100;
        state_->status.pct = std::clamp(p, 0.0, 100.0);
        if (note) {
            state_->status.note = std::move(note->text);
            // The time left belongs to the note: a new note without one clears the old value, and
            // an update without a note keeps both.
            state_->status.eta = note->eta;
        }
        copy = state_->status;
    }
    core_->publish(copy);
}

// Not rate limited, and it leaves `last_` alone, so it does not hold back the next progress
// update.
void Reporter::source(std::string text) {
    TaskStatus copy;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return;
        state_->status.src = std::move(text);
        copy = state_->status;
    }
    core_->publish(copy);
}

TaskStatus Reporter::status() const {
    std::lock_guard guard(state_->lock);
    return state_->status;
}

// ---- Tasks ----

Tasks::Tasks(Emit emit, Clocks clocks) : emit_(std::move(emit)), clocks_(std::move(clocks)) {}

// Tasks must live in a shared_ptr: run_task_as() calls shared_from_this(), which throws when no
// shared_ptr owns the object.
std::shared_ptr<Tasks> Tasks::create(Emit emit, Clocks clocks) {
    return std::shared_ptr<Tasks>(new Tasks(std::move(emit), std::move(clocks)));
}

std::int64_t Tasks::now_ms() const { return clocks_.now_ms ? clocks_.now_ms() : util::now_ms(); }

// Records before emitting, so a listener that looks the task up from its callback finds this
// status. A standard exception from the callback is logged and goes no further, so a failing
// listener does not fail the task.
void Tasks::publish(const TaskStatus& status) {
    record(status);
    if (!emit_) return;
    try {
        emit_(to_json(status));
    } catch (const std::exception& e) {
        SPDLOG_WARN("task event not sent: {}", e.what());
    }
}

// A known id is updated in place and keeps its position; a new one goes to the back and the oldest
// is dropped beyond KEEP. A running task that was dropped comes back with its next update.
void Tasks::record(const TaskStatus& status) {
    std::lock_guard guard(records_lock_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const TaskStatus& r) { return r.id == status.id; });
    if (it != records_.end()) {
        *it = status;
        return;
    }
    records_.push_back(status);
    while (records_.size() > KEEP) records_.pop_front();
}

std::vector<TaskStatus> Tasks::records() const {
    std::lock_guard guard(records_lock_);
    return {records_.begin(), records_.end()};
}

json::Value Tasks::run_task(std::string kind, std::string title, std::optional<std::int64_t> asset_id, Body body) {
    return run_task_as(next_id(), std::move(kind), std::move(title), asset_id, std::move(body));
}

namespace detail {

// One running task as its waiter, its body and `cancel_task` see it. Whichever comes first, the
// body's claim or return, or the cancellation, decides the outcome; the other is then ignored.
struct Run {
    // Running may go to Claimed, Done or Cancelled, and Claimed only to Done. Done and Cancelled
    // are final, and they are the two states that wake the waiter.
    enum class State { Running, Claimed, Done, Cancelled };
    std::mutex lock;
    std::condition_variable changed;
    State state = State::Running;
    std::stop_source source;
    // Once Done, exactly one of `value` and `error` is set. After a cancellation both stay empty.
    std::optional<json::Value> value;
    std::exception_ptr error;
};

}  // namespace detail

// For a body about to do something that a cancellation must not interrupt: after true,
// cancel_task() is refused, and further calls stay true. False means the cancellation came first.
// A reporter without a run can only ask its stop token.
bool Reporter::claim() {
    if (!run_) return !cancel_.stop_requested();
    std::lock_guard guard(run_->lock);
    if (run_->state == detail::Run::State::Cancelled) return false;
    if (run_->state == detail::Run::State::Running) run_->state = detail::Run::State::Claimed;
    return true;
}

// Blocks until the body ends or is cancelled, then returns the value, rethrows the body's
// exception or throws errors::Cancelled. The final record is published before any of these. A
// cancelled body is not waited for.
json::Value Tasks::run_task_as(std::uint64_t id, std::string kind, std::string title,
                               std::optional<std::int64_t> asset_id, Body body) {
    TaskStatus status;
    status.id = id;
    status.kind = std::move(kind);
    status.title = std::move(title);
    status.asset_id = asset_id;

    // Cancellable before anyone hears of it: a page that cancels on the first record must find it.
    using Run = detail::Run;
    auto run = std::make_shared<Run>();
    {
        std::lock_guard guard(tokens_lock_);
        tokens_.insert_or_assign(id, run);
    }
    publish(status);
    Reporter reporter;
    // Shared ownership keeps this object alive for a body that runs on after its caller has left.
    reporter.core_ = shared_from_this();
    reporter.state_ = std::make_shared<Reporter::State>();
    reporter.state_->status = status;
    reporter.last_ = std::make_shared<Reporter::Last>();
    // The rate limit counts from here, so a plain update in the first 149 ms is held back.
    reporter.last_->at = clocks_.steady();
    reporter.run_ = run;
    reporter.cancel_ = run->source.get_token();

    // The body owns its copies of the reporter and of itself, so a body left behind by a
    // cancellation finishes (and is dropped) without this call's frame.
    std::thread worker([run, reporter, body = std::move(body)]() mutable {
        std::optional<json::Value> value;
        std::exception_ptr error;
        // Lets the free function note() find this task. It points at the thread's own copy of the
        // reporter, which lives as long as the lambda.
        CURRENT = &reporter;
        try {
            value = body(reporter);
        } catch (...) {
            // An exception that left the thread function would end the whole program, so it is
            // carried over to the waiting caller.
            error = std::current_exception();
        }
        CURRENT = nullptr;
        std::lock_guard guard(run->lock);
        if (run->state == Run::State::Cancelled) return;  // cancelled first: the result is dropped
        run->state = Run::State::Done;
        run->value = std::move(value);
        run->error = error;
        run->changed.notify_all();
    });
    Run::State outcome;
    {
        std::unique_lock guard(run->lock);
        // The condition is tested before sleeping, so a result or cancellation that arrived
        // earlier is not missed. Claimed does not end the wait.
        run->changed.wait(guard, [&] { return run->state == Run::State::Done || run->state == Run::State::Cancelled; });
        outcome = run->state;
    }
    // After Done the worker has only its last lines to run, so joining is brief. A cancelled body
    // may take long to notice. One of the two is required: destroying a joinable std::thread ends
    // the program.
    if (outcome == Run::State::Done) worker.join();
    else worker.detach();
    std::shared_ptr<const std::function<void(std::uint64_t)>> decided;
    {
        std::lock_guard guard(tokens_lock_);
        // Copied under the lock and called outside it, so the hook may itself call cancel_task()
        // or on_decided(), and replacing it meanwhile does not destroy the one running.
        decided = decided_;
    }
    if (decided) (*decided)(id);
    {
        std::lock_guard guard(tokens_lock_);
        auto it = tokens_.find(id);
        // Only our own entry: a later run under the same id may have replaced it.
        if (it != tokens_.end() && it->second == run) tokens_.erase(it);
    }
    TaskStatus final_status;
    {
        std::lock_guard guard(reporter.state_->lock);
        // Closing and copying under one lock leaves no gap in which a late update could change the
        // status without reaching the final record.
        reporter.state_->closed = true;
        final_status = reporter.state_->status;
    }
    const bool cancelled = outcome == Run::State::Cancelled;
    // Tested first because the percentage then stays where it was and `run->value` is not read. In
    // the other branches the worker has been joined, so reading the run needs no lock.
    if (cancelled) {
        final_status.st = "cancel";
        final_status.err = "CANCELLED";
    } else if (run->value) {
        final_status.st = "ok";
        final_status.pct = 100;
        final_status.result = *run->value;
    } else {
        final_status.st = "err";
        std::string text;
        try {
            // Rethrowing is the way to reach the message inside an exception_ptr; the exception
            // itself is thrown to the caller further down.
            std::rethrow_exception(run->error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown error";
        }
        final_status.err = text;
    }
    publish(final_status);
    if (cancelled) throw errors::Cancelled();
    if (run->error) std::rethrow_exception(run->error);
    return std::move(*run->value);
}

void Tasks::on_decided(std::function<void(std::uint64_t id)> hook) {
    // An empty hook is stored as null, so run_task_as() needs only a pointer test. The hook runs
    // before the final record is published.
    auto held = hook ? std::make_shared<const std::function<void(std::uint64_t)>>(std::move(hook)) : nullptr;
    std::lock_guard guard(tokens_lock_);
    decided_ = std::move(held);
}

// Returns a copy. None means an id that was never recorded or one already dropped from the bounded
// list.
std::optional<TaskStatus> Tasks::task(std::uint64_t id) const {
    std::lock_guard guard(records_lock_);
    for (const auto& r : records_)
        if (r.id == id) return r;
    return std::nullopt;
}

// True means the task will end as "cancel". False means the id is not running, or the body has
// claimed or finished and its own outcome stands.
bool Tasks::cancel_task(std::uint64_t id) {
    using Run = detail::Run;
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(tokens_lock_);
        auto it = tokens_.find(id);
        if (it == tokens_.end()) return false;
        // Sharing the run keeps it alive if run_task_as() erases the entry now. The two locks are
        // taken one after the other, never nested.
        run = it->second;
    }
    {
        std::lock_guard guard(run->lock);
        // Told before and not yet noticed: the task still ends "cancel", so the answer stays.
        if (run->state == Run::State::Cancelled) return true;
        if (run->state != Run::State::Running) return false;
        // Set before the stop is requested: a body that returns because of the stop finds
        // Cancelled and its result is dropped.
        run->state = Run::State::Cancelled;
        run->changed.notify_all();
    }
    // Outside the lock: stop callbacks run here and may take locks of their own.
    run->source.request_stop();
    return true;
}

void Tasks::note_extension(std::optional<std::string> version, std::optional<std::string> browser,
                           std::vector<std::string> caps) {
    ExtSeen seen{std::move(caps), std::move(version), std::move(browser), now_ms()};
    std::lock_guard guard(seen_lock_);
    // Replaces the whole sighting, so a version or browser missing from this call clears the
    // earlier one.
    seen_ = std::move(seen);
}

ExtStatus Tasks::extension_status() const {
    std::optional<ExtSeen> seen;
    {
        std::lock_guard guard(seen_lock_);
        seen = seen_;
    }
    ExtStatus s;
    if (!seen) return s;
    s.last_seen = seen->at;
    s.version = seen->version;
    s.browser = seen->browser;
    s.caps = seen->caps;
    // Worked out on each call from the last sighting: one 120000 ms ago still counts as connected,
    // one 120001 ms ago does not.
    s.connected = now_ms() - seen->at < 120001;
    return s;
}

// Only the thread that runs the body has a reporter; on other threads, including those a body
// starts, the text is just logged.
void note(std::string_view text) {
    SPDLOG_INFO("{}", text);
    if (!CURRENT) return;
    // update() takes a fraction, so the current 42 goes back in as 0.42 and the bar stays put
    // while the note changes.
    double pct = CURRENT->status().pct;
    CURRENT->update(pct / 100, Note{std::string(text), std::nullopt});
}

// ---- Scratch entries and unfinished files ----

namespace {

struct WorkDir {
    std::mutex lock;
    std::optional<std::filesystem::path> path;  // canonical
};

WorkDir& work_dir() {
    static WorkDir instance;
    return instance;
}

// is_scratch() knows entries by these names alone. A new kind of temporary entry needs its prefix
// here, or sweep_scratch() leaves it behind.
constexpr std::string_view SCRATCH_PREFIXES[] = {"subs-",    "share-subs-", "whisper-",       "burn-",
                                                 "preset-",  "cut-lines-",  "klipso-concat-", "waveform-", "run-"};

// The entry lies inside the work folder, after resolving every link above it (the entry
// itself is not followed: a link is removed as a link).
bool inside_work(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> work;
    {
        std::lock_guard guard(work_dir().lock);
        work = work_dir().path;
    }
    // With no work folder set nothing counts as inside, so the callers delete nothing.
    if (!work) return false;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec || !absolute.has_filename()) return false;
    auto parent = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return false;
    auto name = absolute.filename();
    // Only the parent was resolved. A last part of ".." would be joined as it stands and could
    // lead out of the folder the comparison approves.
    if (name == "." || name == "..") return false;
    auto full = parent / name;
    auto w = work->begin();
    auto p = full.begin();
    // Compares whole path components: /data/work-old does not lie inside /data/work, though its
    // text starts the same way.
    for (; w != work->end(); ++w, ++p) {
        if (p == full.end() || *p != *w) return false;
    }
    // Something must remain after the work folder's own components, so the folder itself is
    // refused.
    return p != full.end();
}

// Removes a file, a link (as a link) or a folder with what it holds; true when it was there.
bool remove_entry(const std::filesystem::path& path) noexcept {
    try {
        std::error_code ec;
        // Does not follow links, so a link to a folder takes the plain remove below and the folder
        // it points to keeps its contents. Where the entry lies is not checked here; that is up to
        // the caller.
        auto st = std::filesystem::symlink_status(path, ec);
        if (ec) return false;
        if (st.type() == std::filesystem::file_type::directory) {
            auto n = std::filesystem::remove_all(path, ec);
            return !ec && n != static_cast<std::uintmax_t>(-1) && n > 0;
        }
        return std::filesystem::remove(path, ec) && !ec;
    } catch (...) {
        return false;
    }
}

// Paths of files still being written, for the whole process, so that discard_partials() can delete
// them at exit even if their Partial objects are never destroyed.
struct Partials {
    std::mutex lock;
    std::set<std::filesystem::path> paths;
};

Partials& partials() {
    static Partials instance;
    return instance;
}

}  // namespace

void set_work_dir(const std::filesystem::path& work) noexcept {
    try {
        std::error_code ec;
        // Resolved because inside_work() compares it with resolved parents; a path through a link
        // would never match.
        auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(work), ec);
        std::lock_guard guard(work_dir().lock);
        // A path that cannot be resolved clears the setting, which stops the guarded deletions
        // instead of leaving them on an old folder.
        work_dir().path = ec ? std::nullopt : std::optional(canonical);
    } catch (...) {
    }
}

bool is_scratch(const std::filesystem::path& path) noexcept {
    try {
        if (!path.has_filename()) return false;
        auto name = path.filename().string();
        if (text::lossy_utf8(name) != name) return false;
        for (auto prefix : SCRATCH_PREFIXES)
            if (std::string_view(name).starts_with(prefix)) return true;
    } catch (...) {
    }
    return false;
}

// Owned entries are deleted without checks on name or place, since this call made them. The prefix
// matters only if the program dies first: sweep_scratch() then has to recognize the name.
Scratch Scratch::file(const std::filesystem::path& work, std::string_view prefix, std::string_view suffix) {
    return Scratch(platform::create_unique_file(work, prefix, suffix), true);
}

Scratch Scratch::folder(const std::filesystem::path& work, std::string_view prefix) {
    return Scratch(platform::create_unique_dir(work, prefix), true);
}

Scratch Scratch::adopt(std::filesystem::path created) { return Scratch(std::move(created), true); }

// The entry held so far is deleted before the other's is taken over. The other is left empty, so
// its destructor deletes nothing.
Scratch& Scratch::operator=(Scratch&& other) noexcept {
    if (this != &other) {
        (void)remove();
        path_ = std::exchange(other.path_, {});
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

Scratch::~Scratch() {
    // Copied for the log line, because remove() clears `path_`.
    auto path = path_;
    if (remove()) SPDLOG_DEBUG("删掉了中间文件：{}", path.string());
}

void Scratch::keep() noexcept {
    path_.clear();
    owned_ = false;
}

// An entry not marked as owned must have a scratch name and lie inside the work folder. The object
// lets go of the path whatever happens, so a failed removal is not tried again.
bool Scratch::remove() noexcept {
    if (path_.empty()) return false;
    bool removed = false;
    try {
        if (owned_) {
            removed = remove_entry(path_);
        } else if (is_scratch(path_)) {
            if (inside_work(path_)) removed = remove_entry(path_);
            else SPDLOG_WARN("scratch entry outside the work folder left in place: {}", path_.string());
        }
    } catch (...) {
    }
    keep();
    return removed;
}

// `entry_` is built from `*path_`, so `path_` must be declared before it in the class. If the
// insert throws, `entry_` is destroyed and takes the file with it.
Partial::Partial(std::filesystem::path path) : path_(std::move(path)), entry_(Scratch::adopt(*path_)) {
    std::lock_guard guard(partials().lock);
    partials().paths.insert(*path_);
}

Partial Partial::create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
    return Partial(platform::create_unique_file(dir, prefix, suffix));
}

Partial& Partial::operator=(Partial&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, std::nullopt);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Partial::~Partial() { release(); }

// Call once the file is complete: it leaves the exit list as well as the scratch entry, so neither
// the destructor nor discard_partials() deletes it.
void Partial::keep() noexcept {
    if (!path_) return;
    try {
        std::lock_guard guard(partials().lock);
        partials().paths.erase(*path_);
    } catch (...) {
    }
    entry_.keep();
    path_.reset();
}

void Partial::release() noexcept {
    if (!path_) return;
    auto path = std::move(*path_);
    // Cleared first, so a second release does nothing. If discard_partials() has already taken the
    // file, the erase finds no path and the removal returns false.
    path_.reset();
    try {
        {
            std::lock_guard guard(partials().lock);
            partials().paths.erase(path);
        }
        if (entry_.remove()) SPDLOG_INFO("删掉了没写完的文件：{}", path.string());
    } catch (...) {
    }
}

void discard_partials() noexcept {
    try {
        std::set<std::filesystem::path> taken;
        {
            std::lock_guard guard(partials().lock);
            // Takes the whole list in one step, so the lock is not held during the disk work and
            // each path is handled by one caller.
            taken.swap(partials().paths);
        }
        for (const auto& path : taken)
            if (remove_entry(path)) SPDLOG_INFO("退出时删掉了没写完的文件：{}", path.string());
    } catch (...) {
    }
}

void sweep_dead_runs(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!name.starts_with("run-")) continue;
            // The process number lies between "run-" and the next dash: in "run-4321-ab" the dash
            // is at 8 and characters 4 to 7 give 4321. "run-43x-ab" is refused below, since
            // parsing stops before the dash.
            const auto dash = name.find('-', 4);
            if (dash == std::string::npos) continue;
            int pid = 0;
            const auto [stop, err] = std::from_chars(name.data() + 4, name.data() + dash, pid);
            if (err != std::errc() || stop != name.data() + dash || pid < 2) continue;
            // Folders of this process and of live ones stay. If a dead run's number is in use
            // again, its folder just waits for a later sweep.
            if (pid == platform::self() || platform::exists(pid) || !inside_work(it->path())) continue;
            (void)remove_entry(it->path());
        }
    } catch (...) {
    }
}

void sweep_scratch(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        if (ec) return;
        auto now = std::chrono::system_clock::now();
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& path = it->path();
            auto modified = platform::modified_no_follow(path);
            // Reads a link's own time, not its target's. An entry whose time is unreadable or in
            // the future has no usable age and stays.
            if (!modified || *modified > now) continue;
            // Compared whole: an entry a day and half a second old is more than a day old.
            if (now - *modified <= std::chrono::hours(24) || !is_scratch(path)) continue;
            // Only the data folder's own work folder is ever swept.
            if (!inside_work(path)) continue;
            (void)remove_entry(path);
        }
    } catch (...) {
    }
}

}  // namespace tasks
