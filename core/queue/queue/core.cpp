// Opening the core, its accessors, the event channel, the job table and the waiters.
#include <algorithm>
#include <tuple>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/platform/languages.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/queue/pipeline.hpp"
#include "core/queue/recordings.hpp"
#include "core/sites/channels.hpp"
#include "core/tools/updater.hpp"

namespace fs = std::filesystem;

namespace queue {

// ---- Wake ----

struct Wake::State {
    std::mutex lock;
    std::condition_variable_any cv;
    // Guarded by `lock`, and set under it so that a notify cannot fall between a waiter's check
    // and its going to sleep. It stays set until a wait takes it: a notify sent while nobody waits
    // is not lost, and several in a row count as one.
    bool pending = false;
};

JobSeen::JobSeen(const JobRef& job) noexcept : job_(job), rev_(job ? job->rev : 0) {}

// Both comparisons are needed. A change through change_copy puts another object in the table,
// which the ownership comparison notices; a change made in place by change_job keeps the object
// and shows only in `rev`, for example 4 becoming 5. A null job never matches.
bool JobSeen::is(const JobRef& job) const noexcept {
    return job && !job_.owner_before(job) && !job.owner_before(job_) && rev_ == job->rev;
}

Wake::Wake() : state_(std::make_unique<State>()) {}
Wake::~Wake() = default;

void Wake::notify() noexcept {
    {
        std::lock_guard lock(state_->lock);
        state_->pending = true;
    }
    state_->cv.notify_all();
}

bool Wake::wait_for(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock lock(state_->lock);
    // Returns at once when a notify came earlier. The result is read from the flag, not from what
    // ended the wait, so a notify that arrives together with the time limit or a stop still
    // counts. Clearing the flag under the same lock lets one notify answer one waiter.
    state_->cv.wait_for(lock, stop, limit, [&] { return state_->pending; });
    bool got = state_->pending;
    state_->pending = false;
    return got;
}

// ---- Event channel ----

void detail::Channel::send(EventRef event) noexcept {
    // Nobody listening: the event is dropped, as a broadcast to no receiver is.
    if (receivers.load(std::memory_order_acquire) == 0) return;
    {
        std::lock_guard guard(lock);
        // Counted again under the lock, under which receivers join and leave, so the slot's
        // `unread` is exactly the number of receivers that still have to pass it. The check above
        // is only a quick way out.
        auto unread = receivers.load(std::memory_order_relaxed);
        if (unread == 0) return;
        ring.push_back(Slot{std::move(event), unread});
        // A slow receiver cannot hold the ring open: past the capacity the oldest event goes even
        // if unread. `first` is the number of the front event and moves with each pop, so event n
        // sits at ring[n - first]; with first = 10 and three slots, the ring holds events 10, 11
        // and 12.
        if (ring.size() > EVENT_CAPACITY) {
            ring.pop_front();
            ++first;
        }
    }
    ready.notify_all();
}

void detail::Channel::done_with(std::uint64_t from, std::uint64_t to) noexcept {
    // Marks the events from `from` up to but not including `to` as passed by one receiver; the
    // caller holds the lock. Events that the overflow already dropped are skipped by starting no
    // earlier than `first`, since n - first would wrap around below it.
    for (auto n = std::max(from, first); n < to && n < first + ring.size(); ++n) --ring[n - first].unread;
    while (!ring.empty() && ring.front().unread == 0) {
        ring.pop_front();
        ++first;
    }
}

Receiver::Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {
    std::lock_guard guard(channel_->lock);
    // Starts behind the newest event, so a receiver sees what is sent after it joined. Position
    // and count change under one lock; otherwise a send in between could count a receiver that
    // will never read the slot, or leave out one that will.
    next_ = channel_->first + channel_->ring.size();
    channel_->receivers.fetch_add(1, std::memory_order_acq_rel);
}

// The count of receivers stays as it is. The moved-from receiver has a null channel, so its
// destructor's leave() returns at once.
Receiver::Receiver(Receiver&& other) noexcept : channel_(std::move(other.channel_)), next_(other.next_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        leave();
        channel_ = std::move(other.channel_);
        next_ = other.next_;
    }
    return *this;
}

Receiver::~Receiver() { leave(); }

void Receiver::leave() noexcept {
    if (!channel_) return;
    auto& ch = *channel_;
    std::lock_guard guard(ch.lock);
    // Gives up what this receiver has not read, or those slots would wait for it until the
    // overflow pushed them out. `channel_` is left set, which keeps the mutex alive until the
    // guard has unlocked it.
    ch.done_with(next_, ch.first + ch.ring.size());
    ch.receivers.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<Receiver::Item> Receiver::take() {
    auto& ch = *channel_;
    // The caller holds the lock. A receiver that the overflow overtook first hears how many events
    // it missed, then goes on with the oldest one left: next_ = 5 with first = 8 gives Lagged{3},
    // and the next call takes event 8.
    if (next_ < ch.first) {
        Lagged lagged{ch.first - next_};
        next_ = ch.first;
        return Item(lagged);
    }
    if (next_ == ch.first + ch.ring.size()) return std::nullopt;
    // The event is copied out before done_with, which may pop this very slot when this was its
    // last reader.
    Item item(ch.ring[next_ - ch.first].event);
    ch.done_with(next_, next_ + 1);
    ++next_;
    return item;
}

std::optional<Receiver::Item> Receiver::try_recv() {
    std::lock_guard guard(channel_->lock);
    return take();
}

std::optional<Receiver::Item> Receiver::recv(std::stop_token stop, std::chrono::milliseconds limit) {
    auto& ch = *channel_;
    std::unique_lock guard(ch.lock);
    // Also true for a receiver that has fallen behind, so a lag is reported without waiting for
    // the next event. After the limit or a stop, take() still returns an event that is there.
    ch.ready.wait_for(guard, stop, limit, [&] { return next_ < ch.first + ch.ring.size(); });
    return take();
}

// ---- Helpers ----

void log_at(model::Job& job, std::int64_t now, std::string text, std::string_view level) {
    job.log_lv(std::move(text), level);
    job.log.back().time = now;  // the core's clock, which tests move
}

fs::path info_json_path(const config::Paths& paths, std::string_view link, std::optional<std::uint32_t> item) {
    // Keyed by the link, never by the job id: a job added again after a restart finds its file.
    std::string key(link);
    if (item) key += "#item=" + std::to_string(*item);
    return paths.work / (util::url_key(key) + ".info.json");
}

std::string long_dur(double secs) {
    // Written as a negation so that NaN becomes 0 too and never reaches llround. Rounding comes
    // before the unit is chosen: 59.6 becomes 60 and reads as 1 minute 0 seconds. From an hour on
    // the seconds are left out, so 3725 reads as 1 hour 2 minutes.
    if (!(secs > 0)) secs = 0;
    auto s = static_cast<std::uint64_t>(std::llround(secs));
    if (s < 60) return i18n::fill("{n} 秒", {{"n", s}});
    if (s < 3600) return i18n::fill("{m} 分 {s} 秒", {{"m", s / 60}, {"s", s % 60}});
    return i18n::fill("{h} 小时 {m} 分", {{"h", s / 3600}, {"m", (s % 3600) / 60}});
}

std::string limit_label(std::uint64_t secs) {
    // Whole minutes get a shorter wording without a zero part: 600 is 10 minutes and 7200 is 2
    // hours. Anything else, such as 90, goes to long_dur and reads as 1 minute 30 seconds.
    if (secs < 60 || secs % 60 != 0) return long_dur(static_cast<double>(secs));
    std::uint64_t m = (secs / 60) % 60;
    if (secs >= 3600) {
        if (m != 0) return i18n::fill("{h} 小时 {m} 分", {{"h", secs / 3600}, {"m", m}});
        return i18n::fill("{n} 小时", {{"n", secs / 3600}});
    }
    return i18n::fill("{n} 分钟", {{"n", m}});
}

bool channels_probe(const model::Job& job) {
    // The Channels resolver is the only prober of share links, so a probed share link was
    // read by it.
    return job.info != nullptr && channels::is_share(job.url);
}

bool waiting_or_running(const model::Job& j) noexcept {
    return j.state == model::JobState::Queue || j.state == model::JobState::Run;
}

namespace {

std::optional<Waiting> waiting_entry(const model::Job& j) {
    if (!waiting_or_running(j)) return std::nullopt;
    return Waiting{j.pri, j.id, j.boost || j.rec.has_value(), j.rec.has_value()};
}

// The order of `active`. The id breaks ties between equal `pri`, so each job has one definite
// place and lower_bound finds it again.
auto by_order(const Waiting& a, const Waiting& b) { return std::tie(a.pri, a.id) < std::tie(b.pri, b.id); }

// What the scheduler's index holds of one job.
struct Indexed {
    std::optional<Waiting> waiting;
    std::optional<std::pair<std::int64_t, std::uint64_t>> retrying;
};

Indexed indexed(const model::Job* j) {
    if (!j) return {};
    Indexed out{waiting_entry(*j), std::nullopt};
    if (j->state == model::JobState::Failed && j->retryAt) out.retrying = std::pair{*j->retryAt, j->id};
    return out;
}

// Moves the job's index entries from what it was to what it is; most changes (progress)
// leave them as they were.
void reindex_job(detail::State& inner, const Indexed& was, const Indexed& is) {
    if (was.waiting != is.waiting) {
        if (was.waiting) {
            // Looked up by the old values, since the list is sorted by what the job was when it
            // was inserted. The id is compared before erasing because lower_bound answers the next
            // entry when there is no match.
            auto it = std::ranges::lower_bound(inner.active, *was.waiting, by_order);
            if (it != inner.active.end() && it->id == was.waiting->id) inner.active.erase(it);
        }
        if (is.waiting) inner.active.insert(std::ranges::lower_bound(inner.active, *is.waiting, by_order), *is.waiting);
    }
    if (was.retrying != is.retrying) {
        if (was.retrying) inner.retrying.erase(*was.retrying);
        if (is.retrying) inner.retrying.insert(*is.retrying);
    }
}

// Whether the table holds the only reference to the job, so that nobody can see a change
// made to it in place. The table's lock is held, so no reference can be taken from the table
// meanwhile; the weak references kept elsewhere are never made strong again.
bool sole(const JobRef& job) noexcept {
    if (job.use_count() != 1) return false;
    // The last other holder's reads happened before it let go.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// Publishes a changed copy of the job in place of it; the table's lock is held.
JobRef change_copy(detail::State& inner, const model::Job& job, const std::function<bool(model::Job&)>& change) {
    // Holders of the old JobRef keep an unchanged job. When `change` refuses or throws, the copy
    // is thrown away and neither the table, the index nor `rev` has moved.
    auto copy = std::make_shared<model::Job>(job);
    if (!change(*copy)) return nullptr;
    ++copy->rev;
    put_job(inner, copy);
    return copy;
}

}  // namespace

void put_job(detail::State& inner, JobRef job) {
    // For a known id try_emplace stores nothing, so the old job is still in the table while its
    // index entries are worked out; replacing it comes last for that reason. Nothing is locked
    // here: the caller holds jobs_lock.
    auto [it, added] = inner.jobs.try_emplace(job->id, job);
    reindex_job(inner, indexed(added ? nullptr : it->second.get()), indexed(job.get()));
    if (!added) it->second = std::move(job);
}

JobRef drop_job(detail::State& inner, std::uint64_t id) {
    auto it = inner.jobs.find(id);
    if (it == inner.jobs.end()) return nullptr;
    // Taken out before the erase, because its last values are needed to find its index entries.
    // Waiters are not told here; that is left to drop_waiters.
    JobRef job = std::move(it->second);
    inner.jobs.erase(it);
    reindex_job(inner, indexed(job.get()), {});
    return job;
}

JobRef change_job_if(detail::State& inner, std::uint64_t id, const std::function<bool(model::Job&)>& change) {
    std::lock_guard lock(inner.jobs_lock);
    auto it = inner.jobs.find(id);
    if (it == inner.jobs.end()) return nullptr;
    // Copies even when nobody else holds the job: `change` may write to it and then refuse, which
    // must not show in the table.
    return change_copy(inner, *it->second, change);
}

JobRef change_job(detail::State& inner, std::uint64_t id, const std::function<void(model::Job&)>& change) {
    std::lock_guard lock(inner.jobs_lock);
    auto it = inner.jobs.find(id);
    if (it == inner.jobs.end()) return nullptr;
    if (!sole(it->second))
        return change_copy(inner, *it->second, [&](model::Job& j) {
            change(j);
            return true;
        });
    // Nobody else holds the job: changed where it is, without copying it. The table keeps the
    // job it publishes const; this is the one place that writes to it.
    auto& job = const_cast<model::Job&>(*it->second);
    // Taken before the change, which overwrites the values that the index entries were filed
    // under.
    auto was = indexed(&job);
    auto settle = [&] {
        ++job.rev;
        reindex_job(inner, was, indexed(&job));
    };
    try {
        change(job);
    } catch (...) {
        settle();  // a change that throws half way still leaves the index and the number right
        throw;
    }
    settle();
    // The reference is made while the lock is still held. As long as the caller keeps it, sole()
    // fails and the next change works on a copy, so the returned job does not change under its
    // holder.
    return it->second;
}

void emit_job(const Core& core, const JobRef& job) {
    if (job) core.emit(model::Event{model::event::Job{job}});
}

void drop_waiters(detail::State& inner, std::uint64_t id) {
    std::vector<std::shared_ptr<detail::Waiter>> list;
    {
        // The list is taken out under waiters_lock and answered after that lock is released, so
        // waiters_lock and a waiter's own lock are never held together here; wait() keeps the same
        // rule.
        std::lock_guard lock(inner.waiters_lock);
        if (auto it = inner.waiters.find(id); it != inner.waiters.end()) {
            list = std::move(it->second);
            inner.waiters.erase(it);
        }
    }
    for (auto& w : list) {
        {
            std::lock_guard lock(w->lock);
            w->dropped = true;
        }
        w->done.notify_all();
    }
}

bool JobHandle::update(const Change& change) {
    auto job = change_job(queue::inner(core_), id_, change);
    if (!job) return false;
    emit_job(core_, job);
    return true;
}

model::Job JobHandle::snapshot() const {
    auto job = core_.job(id_);
    if (!job) throw errors::Cancelled();
    return *job;
}

void JobHandle::persist_queue() { core_.persist_queue(); }

// ---- Opening ----

namespace {

std::string default_origin(std::string_view base) {
    auto text = text::trim(base);
    if (auto url = net::Url::try_parse(text)) {
        std::string origin = url->scheme() + "://" + url->host();
        if (url->port()) origin += ":" + std::to_string(*url->port());
        return origin;
    }
    return std::string(text);
}

// Fills only the services left empty, so a caller can replace one and keep the others. It has to
// run before open() uses them: load_presets is called while the core is still being built.
void fill_services(Services& s) {
    if (!s.pipeline) s.pipeline = [](const Core& core, std::uint64_t id, const Run& run) { pipeline(core, id, run); };
    if (!s.list_kind) s.list_kind = [](std::string_view) { return std::optional<std::string>(); };
    if (!s.watermark_step)
        s.watermark_step = [](std::string_view step) {
            return presets::Step::parse(step).kind == presets::Step::Kind::Watermark;
        };
    if (!s.run_post) s.run_post = [](const Core&, engine::JobHandle&, const Preset&, std::int64_t) { return PostReport{}; };
    if (!s.load_presets) s.load_presets = [](const fs::path& path) { return presets::load(path); };
    if (!s.save_presets)
        s.save_presets = [](const std::vector<Preset>& list, const fs::path& path) { presets::save(path, list); };
    if (!s.apply_download) s.apply_download = [](const Preset& preset, model::AddRequest& r) { preset.apply_download(r); };
    if (!s.sub_job_end) s.sub_job_end = [](const Core&, std::int64_t, std::optional<std::int64_t>, bool) {};
    if (!s.sub_job_removed) s.sub_job_removed = [](const Core&, std::int64_t) {};
    if (!s.spawn_daily)
        s.spawn_daily = [](const Core& core) {
            return updater::spawn_daily(updater::Daily{
                .data_dir = core.paths().root,
                .auto_update = [core] { return core.settings().auto_update; },
                .toolbox = [core] { return core.toolbox(); },
                .http = [core] { return core.http(); },
            });
        };
    if (!s.llm_origin) s.llm_origin = default_origin;
    if (!s.categorize) s.categorize = [](const Core&, std::int64_t) {};
}

void apply_language(const config::Settings& settings) {
    (void)i18n::apply(settings.language, platform::preferred_languages());
}

}  // namespace

Core Core::open(Options options) {
    fill_services(options.services);
    if (!options.clock) options.clock = [] { return util::now_ms(); };
    if (!options.quitting) options.quitting = [] { return tools::quitting(); };
    if (!options.runner) options.runner = std::make_shared<tools::DesktopRunner>();

    const config::Paths paths = options.paths;  // options move into the core below
    paths.ensure();
    tasks::set_work_dir(paths.work);
    tasks::sweep_dead_runs(paths.work);
    auto reader = options.owner ? nullptr : std::make_unique<config::SettingsReader>(paths.settings());
    config::Settings settings;
    if (!reader) {
        settings = config::Settings::load(paths.settings());
    } else {
        // A process that does not own the queue goes on with default settings when they cannot be
        // read. In the owner a failed load above is not caught, so the core does not open.
        try {
            settings = reader->read();
        } catch (const errors::Error&) {
            // Logged by the reader; what needs the user's settings refuses until they can be read.
        }
    }
    apply_language(settings);
    auto toolbox = tools::Toolbox::from_settings(settings, options.sidecar_dir, paths.root).with_runner(options.runner);
    auto library = std::make_unique<library::Library>(library::Library::open(paths.db()));
    auto presets = options.services.load_presets(paths.presets());

    auto inner = std::make_shared<detail::State>();
    inner->paths = paths;
    inner->runner = options.runner;
    inner->settings = std::move(settings);
    inner->settings_reader = std::move(reader);
    inner->toolbox = std::move(toolbox);
    inner->http_effective = net::effective_from(inner->settings.proxy_mode, inner->settings.proxy_url);
    inner->http_client = net::build_with(inner->http_effective);
    inner->library = std::move(library);
    inner->presets = std::move(presets);
    inner->logins = login::Logins::load(paths.logins());
    inner->owner = options.owner;
    // Held weakly, so the callback does not keep the channel alive; once the channel is gone, task
    // events are dropped.
    std::weak_ptr<detail::Channel> channel = inner->events;
    inner->tasks = tasks::Tasks::create([channel](const json::Value& task) {
        if (auto ch = channel.lock())
            ch->send(std::make_shared<const model::Event>(model::Event{model::event::Task{task}}));
    });
    inner->options = std::move(options);

    if (inner->owner) login::sweep(paths, std::chrono::seconds(600));
    if (inner->options.sweep_leftovers) {
        inner->sweeper = std::jthread([paths] {
            try {
                (void)recordings::sweep(paths, std::chrono::seconds(604800));
            } catch (const std::exception& e) {
                SPDLOG_WARN("sweeping recording leftovers: {}", e.what());
            }
        });
    }

    Core core(inner);
    if (inner->owner) {
        // Batch imports run in the owner only; another process never takes a live one's part.
        settle_imports(core);
        // Runs before the scheduler thread starts below, so the first pass sees the restored
        // queue.
        core.restore_queue();
        auto kind = inner->runner->kind();
        if (kind == "desktop" || kind == "android") {
            auto daily = inner->options.services.spawn_daily(core);
            std::lock_guard lock(inner->threads_lock);
            inner->daily = std::move(daily);
        }
    }
    if (inner->options.scheduler) {
        auto tick = inner->options.tick;
        inner->scheduler = std::jthread([core, tick](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // Caught inside the loop: one failed pass is logged and the next still comes.
                // Between passes the thread sleeps for at most `tick`, or until `kick` is notified
                // or a stop is asked for.
                try {
                    queue::schedule_once(core);
                } catch (const std::exception& e) {
                    SPDLOG_ERROR("scheduler pass: {}", e.what());
                }
                queue::inner(core).kick.wait_for(tick, stop);
            }
        });
    }
    return core;
}

void Core::shutdown() const {
    auto& in = *inner_;
    std::jthread scheduler, sweeper, daily;
    std::map<std::uint64_t, std::jthread> runs;
    {
        // The threads are moved out under the lock and joined without it, so a thread that needs
        // threads_lock to finish can still get it. The scheduler is joined before the runs are
        // cancelled; otherwise a pass could start a new run behind the cancellation.
        std::lock_guard lock(in.threads_lock);
        in.closed = true;
        scheduler = std::move(in.scheduler);
        sweeper = std::move(in.sweeper);
        daily = std::move(in.daily);
    }
    if (daily.joinable()) {
        daily.request_stop();
        daily.join();
    }
    if (scheduler.joinable()) {
        scheduler.request_stop();
        scheduler.join();
    }
    {
        std::lock_guard lock(in.running_lock);
        for (auto& [id, r] : in.running) r.cancel.request_stop();
        in.running.clear();
    }
    {
        std::lock_guard lock(in.threads_lock);
        runs = std::move(in.runs);
        in.finished_runs.clear();
    }
    {
        // Waiting background work holds copies of the core; nothing runs it any more.
        std::lock_guard lock(in.serial_lock);
        in.serial_work.clear();
    }
    // The runs are asked to stop before the first is joined, so they wind down side by side. A run
    // that itself called shutdown cannot join its own thread and is detached; left joinable, the
    // jthread's destructor would try the join.
    for (auto& [n, t] : runs) t.request_stop();
    for (auto& [n, t] : runs)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    // The sweep takes no stop token, so it is waited for to its end.
    if (sweeper.joinable()) sweeper.join();
    // What was asked to be saved while the threads ended is written before the core goes.
    flush_queue();
}

// ---- Accessors ----

const config::Paths& Core::paths() const noexcept { return inner_->paths; }
bool Core::owner() const noexcept { return inner_->owner; }
std::int64_t Core::now_ms() const { return inner_->now(); }
bool Core::quitting() const { return inner_->options.quitting(); }
library::Library& Core::library() const noexcept { return *inner_->library; }
tasks::Tasks& Core::tasks() const noexcept { return *inner_->tasks; }
const Services& Core::services() const noexcept { return inner_->options.services; }

config::Settings Core::settings() const {
    std::shared_lock lock(inner_->settings_lock);
    return inner_->settings;
}

tools::Toolbox Core::toolbox() const {
    std::shared_lock lock(inner_->toolbox_lock);
    return inner_->toolbox;
}

std::shared_ptr<const http::Client> Core::http() const {
    auto s = settings();
    auto effective = net::effective_from(s.proxy_mode, s.proxy_url);
    {
        std::shared_lock lock(inner_->http_lock);
        // A changed proxy is noticed here, at the next use of the client. The new client is built
        // outside the lock, so two threads may each build one; the one stored last is kept, and
        // callers with an older client go on using it through their own reference.
        if (effective == inner_->http_effective) return inner_->http_client;
    }
    auto client = net::build_with(effective);
    std::unique_lock lock(inner_->http_lock);
    inner_->http_effective = std::move(effective);
    inner_->http_client = client;
    return client;
}

std::vector<Preset> Core::presets() const {
    std::shared_lock lock(inner_->presets_lock);
    return inner_->presets;
}

std::optional<Preset> Core::preset(std::string_view name) const {
    std::shared_lock lock(inner_->presets_lock);
    for (const auto& p : inner_->presets)
        if (p.name == name) return p;
    return std::nullopt;
}

login::Logins Core::logins() const {
    std::lock_guard lock(inner_->logins_lock);
    return inner_->logins;
}

std::shared_ptr<login::Store> Core::login_store() const {
    std::shared_lock lock(inner_->login_store_lock);
    return inner_->login_store;
}

std::vector<json::Value> Core::sniffed() const {
    std::lock_guard lock(inner_->sniffed_lock);
    return {inner_->sniffed.begin(), inner_->sniffed.end()};
}

void Core::emit(model::Event event) const noexcept {
    try {
        inner_->events->send(std::make_shared<const model::Event>(std::move(event)));
    } catch (...) {
    }
}

void Core::emit_library() const noexcept { emit(model::Event{model::event::Library{}}); }

void Core::emit_clipboard(std::string url) const noexcept {
    try {
        emit(model::Event{model::event::Clipboard{std::move(url)}});
    } catch (...) {
    }
}

Receiver Core::subscribe() const { return Receiver(inner_->events); }

// ---- Job table and waiters ----

JobRef Core::job(std::uint64_t id) const {
    std::lock_guard lock(inner_->jobs_lock);
    auto it = inner_->jobs.find(id);
    return it == inner_->jobs.end() ? nullptr : it->second;
}

std::vector<JobRef> Core::jobs() const {
    std::vector<JobRef> out;
    std::lock_guard lock(inner_->jobs_lock);
    out.reserve(inner_->jobs.size());
    for (const auto& [id, job] : inner_->jobs) out.push_back(job);
    return out;
}

namespace {
bool ended(const model::Job& job) {
    // A job with `choose` set also answers a wait, whatever its state.
    return job.state == model::JobState::Done || job.state == model::JobState::Failed || job.choose;
}
}  // namespace

JobRef Core::wait(std::uint64_t id, std::stop_token stop) const {
    auto first = job(id);
    // An id this core handed out but no longer holds was removed before the wait began: the
    // caller that just added it hears that it was cancelled, not that it never was.
    if (!first && id != 0 && id < inner_->next_id.load()) throw errors::Error(i18n::text("任务被取消了"));
    if (!first) throw errors::Error(i18n::text("没有这个任务"));
    if (ended(*first)) return first;
    auto waiter = std::make_shared<detail::Waiter>();
    {
        std::lock_guard lock(inner_->waiters_lock);
        inner_->waiters[id].push_back(waiter);
    }
    // Registered first, then looked again: a run that ended in between is seen here, and one
    // that ends later answers the registration.
    auto now = job(id);
    // Takes back its own registration, and the list with it when that is empty. finish_waiters or
    // drop_waiters may have taken the list already; then there is nothing to remove.
    if (!now || ended(*now)) {
        std::lock_guard lock(inner_->waiters_lock);
        if (auto it = inner_->waiters.find(id); it != inner_->waiters.end()) {
            std::erase(it->second, waiter);
            if (it->second.empty()) inner_->waiters.erase(it);
        }
        if (!now) throw errors::Error(i18n::text("任务被取消了"));
        return now;
    }
    std::unique_lock lock(waiter->lock);
    waiter->done.wait(lock, stop, [&] { return waiter->answered || waiter->dropped; });
    // An answer wins over a stop that came at the same time. When neither flag is set, the stop
    // ended the wait and Cancelled is thrown, unlike the plain error for a removed job.
    if (waiter->answered) return waiter->job;
    if (waiter->dropped) throw errors::Error(i18n::text("任务被取消了"));
    {
        lock.unlock();
        std::lock_guard wl(inner_->waiters_lock);
        if (auto it = inner_->waiters.find(id); it != inner_->waiters.end()) {
            std::erase(it->second, waiter);
            if (it->second.empty()) inner_->waiters.erase(it);
        }
    }
    throw errors::Cancelled();
}

void finish_waiters(const Core& core, std::uint64_t id) {
    // To be called once the job's final state is in the table, since what the table holds now is
    // what the waiters get. A waiter that registers after the list is taken finds that state
    // itself by looking again. A removed job is left to drop_waiters.
    auto current = core.job(id);
    if (!current) return;
    auto& in = inner(core);
    std::vector<std::shared_ptr<detail::Waiter>> list;
    {
        std::lock_guard lock(in.waiters_lock);
        if (auto it = in.waiters.find(id); it != in.waiters.end()) {
            list = std::move(it->second);
            in.waiters.erase(it);
        }
    }
    for (auto& w : list) {
        {
            std::lock_guard lock(w->lock);
            w->job = current;
            w->answered = true;
        }
        w->done.notify_all();
    }
}

}  // namespace queue
