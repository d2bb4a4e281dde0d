// The scheduler pass, starting and stopping a job's run, and the end of a run.
#include <algorithm>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/engine/aria2.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

bool is_final(errors::ErrorCode code) {
    using enum errors::ErrorCode;
    switch (code) {
        case NeedLogin:
        case Drm:
        case Unavailable:
        case Unsupported:
        case NoMedia:
        case LiveUpcoming:
        case Live:
            return true;
        default:
            return false;
    }
}

// The last six lines of a tool's text.
std::string last_lines(std::string_view raw) {
    auto all = text::lines(raw);
    std::size_t from = all.size() > 6 ? all.size() - 6 : 0;
    std::string out;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) out += '\n';
        out += all[i];
    }
    return out;
}

// Marks the job failed with the classified failure and schedules an automatic retry when due.
void record_failure(model::Job& job, errors::Failure failure, std::int64_t now) {
    if (!failure.site) {
        if (auto site = errors::site_name(job.url)) failure.site = std::string(*site);
        else if (job.req.page_url) {
            if (auto page_site = errors::site_name(*job.req.page_url)) failure.site = std::string(*page_site);
        }
    }
    job.state = model::JobState::Failed;
    job.boost = false;
    job.speed = 0;
    job.err = failure.message;
    log_at(job, now, i18n::fill("下载没有完成：{reason}", {{"reason", failure.message}}), "err");
    if (!failure.raw.empty() && failure.raw != failure.message)
        log_at(job, now, i18n::fill("原始报错：{raw}", {{"raw", last_lines(failure.raw)}}));
    job.retryAt.reset();
    using enum errors::ErrorCode;
    if (failure.code == NeedLogin || failure.code == NeedVerify) job.wants_login = true;
    if (failure.code == RateLimited && job.auto_retries < 2) {
        int minutes = job.auto_retries == 0 ? 15 : 45;
        job.retryAt = now + std::int64_t(minutes) * 60000;
        log_at(job, now, i18n::fill("{n} 分钟后自动重试", {{"n", minutes}}));
    }
    job.fail = std::move(failure);
}

// The end of a run that was not cancelled.
void finish_run(const Core& core, std::uint64_t id, const std::stop_source& cancel, std::exception_ptr error) {
    auto& in = queue::inner(core);
    if (error) {
        auto before = core.job(id);
        auto failure = errors::from_error(error, before ? std::string_view(before->url) : std::string_view());
        if (before && is_final(failure.code)) {
            remove_tmp(*before);
            if ((before->eng == model::Engine::Aria2 || channels_probe(*before)) && before->path) {
                fs::path control = *before->path;
                control += ".aria2";
                std::error_code ec;
                if (fs::exists(control, ec)) {
                    remove_quietly(*before->path);
                    engine::aria2::remove_control(*before->path);
                }
            }
        }
        // The failure lands before the run leaves the registry, so no pass can see a job in
        // state "run" that has no run and start it again.
        auto now = core.now_ms();
        if (auto failed = change_job(in, id, [&](model::Job& j) { record_failure(j, failure, now); }))
            emit_job(core, failed);
    }
    {
        std::lock_guard lock(in.running_lock);
        if (auto it = in.running.find(id); it != in.running.end() && it->second.cancel == cancel)
            in.running.erase(it);
    }
    if (auto after = core.job(id); after && after->req.sub_item) {
        if (after->state == model::JobState::Done)
            core.services().sub_job_end(core, *after->req.sub_item, after->assetId, true);
        else if (after->state == model::JobState::Failed)
            core.services().sub_job_end(core, *after->req.sub_item, std::nullopt, false);
    }
    queue::finish_waiters(core, id);
    core.persist_queue();
    core.kick();
}

void run_job(const Core& core, std::uint64_t id, Run run, std::stop_source cancel) {
    std::exception_ptr error;
    try {
        core.services().pipeline(core, id, run);
    } catch (...) {
        error = std::current_exception();
    }
    // Cancelled: whoever cancelled has taken the run out of the registry and sets the state.
    if (cancel.stop_requested()) return;
    // Quitting: the job stays as it was; the restore decides how it comes back.
    if (error && queue::inner(core).quitting()) return;
    try {
        finish_run(core, id, cancel, error);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("ending the run of job {}: {}", id, e.what());
    }
}

}  // namespace

void Core::kick() const noexcept { inner_->kick.notify(); }

bool Core::is_running(std::uint64_t id) const {
    std::lock_guard lock(inner_->running_lock);
    return inner_->running.contains(id);
}

void schedule_once(const Core& core) {
    auto& in = inner(core);
    auto now = core.now_ms();
    // The table's index names the jobs a pass may act on, so a pass costs what waits and runs,
    // not the whole table. What the snapshots say may be stale by the time the pass acts (a
    // user pauses a job meanwhile): every change below looks at the job again under the
    // table's lock, and `start` does too.
    auto retry_due = [now](const model::Job& j) {
        return j.state == model::JobState::Failed && j.retryAt && *j.retryAt <= now;
    };
    std::vector<JobRef> due;
    {
        std::lock_guard lock(in.jobs_lock);
        for (const auto& [at, id] : in.retrying) {
            if (at > now) break;
            due.push_back(in.jobs.at(id));
        }
    }
    for (const auto& job : due) {
        auto changed = change_job_if(in, job->id, [&](model::Job& j) {
            if (!retry_due(j)) return false;
            j.retryAt.reset();
            ++j.auto_retries;
            j.state = model::JobState::Queue;
            j.err.reset();
            j.fail.reset();
            if (j.phase != model::Phase::Pick) j.phase = j.info ? model::Phase::Dl : model::Phase::Probe;
            log_at(j, now, i18n::fill("自动重试（第 {n} 次）", {{"n", int(j.auto_retries)}}));
            return true;
        });
        emit_job(core, changed);
    }
    std::unordered_set<std::uint64_t> running;
    {
        std::lock_guard lock(in.running_lock);
        running.reserve(in.running.size());
        for (const auto& [id, r] : in.running) running.insert(id);
    }
    // The decisions, read from the index in the order of a pass (priority, then id): the
    // recordings to check, the jobs to start and those to stop for want of a slot.
    std::vector<JobRef> recordings;
    std::vector<std::uint64_t> to_start, to_stop;
    {
        std::uint32_t slots = std::max<std::uint32_t>(core.settings().concurrency, 1);
        std::uint32_t used = 0;
        std::lock_guard lock(in.jobs_lock);
        for (const auto& w : in.active) {
            if (w.recording) recordings.push_back(in.jobs.at(w.id));
            bool is_on = running.contains(w.id);
            if (w.always) {
                if (!is_on) to_start.push_back(w.id);
            } else if (used < slots) {
                if (!is_on) to_start.push_back(w.id);
                ++used;
            } else if (is_on) {
                to_stop.push_back(w.id);
            }
        }
    }

    for (const auto& j : recordings) {
        const auto& rec = j->rec;
        if (!rec || rec->until || !rec->max || rec->stopping) continue;
        if (j->state != model::JobState::Run || j->phase != model::Phase::Dl) continue;
        if (now - rec->since < std::int64_t(*rec->max) * 1000) continue;
        try {
            core.stop_recording(j->id, true, *rec->max);
            core.persist_queue();
        } catch (const std::exception&) {
            // The next pass tries again while the recording is over its limit.
        }
    }

    for (auto id : to_start) start(core, id);
    for (auto id : to_stop) {
        stop(core, id);
        auto requeued = change_job_if(in, id, [](model::Job& job) {
            if (!waiting_or_running(job)) return false;  // paused or ended meanwhile
            job.state = model::JobState::Queue;
            job.speed = 0;
            reset_downloading(job);
            return true;
        });
        emit_job(core, requeued);
    }
}

namespace {

// Joins the threads whose work has ended; the threads' lock is held.
void join_finished(detail::State& in) {
    for (auto n : in.finished_runs) {
        if (auto it = in.runs.find(n); it != in.runs.end()) {
            if (it->second.joinable()) it->second.join();
            in.runs.erase(it);
        }
    }
    in.finished_runs.clear();
}

}  // namespace

void start(const Core& core, std::uint64_t id) {
    auto& in = inner(core);
    std::stop_source cancel;
    auto pick = std::make_shared<Wake>();
    std::stop_source stop_rec;
    // Registered before the state changes, so a pause that comes in between finds the run and
    // cancels it; the state itself changes only while the job still waits or runs.
    {
        std::lock_guard lock(in.running_lock);
        in.running.insert_or_assign(id, Running{cancel, pick, stop_rec});
    }
    auto forget = [&] {
        std::lock_guard lock(in.running_lock);
        if (auto it = in.running.find(id); it != in.running.end() && it->second.cancel == cancel) in.running.erase(it);
    };
    auto now = core.now_ms();
    auto started = change_job_if(in, id, [&](model::Job& j) {
        if (!waiting_or_running(j)) return false;
        j.state = model::JobState::Run;
        j.err.reset();
        j.fail.reset();
        j.retryAt.reset();
        log_at(j, now, i18n::text("开始§任务记录"));
        return true;
    });
    if (!started) {
        forget();
        return;
    }
    emit_job(core, started);
    if (cancel.stop_requested()) return;  // paused or removed meanwhile; its canceller set the state

    Run run{cancel.get_token(), pick, stop_rec.get_token()};
    std::lock_guard lock(in.threads_lock);
    if (in.closed) return;
    join_finished(in);
    auto n = ++in.run_no;
    in.runs.emplace(n, std::jthread([core, id, run, cancel, n] {
                        run_job(core, id, run, cancel);
                        auto& inner = queue::inner(core);
                        std::lock_guard done(inner.threads_lock);
                        if (!inner.closed) inner.finished_runs.push_back(n);
                    }));
}

void Core::spawn(std::function<void(std::stop_token)> work) const {
    auto& in = *inner_;
    std::lock_guard lock(in.threads_lock);
    if (in.closed) return;
    join_finished(in);
    auto n = ++in.run_no;
    Core core = *this;
    in.runs.emplace(n, std::jthread([core, n, work = std::move(work)](std::stop_token stop) {
                        work(stop);
                        auto& inner = queue::inner(core);
                        std::lock_guard done(inner.threads_lock);
                        if (!inner.closed) inner.finished_runs.push_back(n);
                    }));
}

void Core::serial(std::function<void(std::stop_token)> work) const {
    auto& in = *inner_;
    {
        std::lock_guard lock(in.serial_lock);
        in.serial_work.push_back(std::move(work));
        if (in.serial_busy) return;
        in.serial_busy = true;
    }
    spawn([core = *this](std::stop_token stop) {
        auto& inner = queue::inner(core);
        for (;;) {
            std::function<void(std::stop_token)> next;
            {
                std::lock_guard lock(inner.serial_lock);
                if (inner.serial_work.empty() || stop.stop_requested()) {
                    inner.serial_work.clear();
                    inner.serial_busy = false;
                    return;
                }
                next = std::move(inner.serial_work.front());
                inner.serial_work.pop_front();
            }
            try {
                next(stop);
            } catch (const std::exception& e) {
                SPDLOG_WARN("background work: {}", e.what());
            }
        }
    });
}

Categorizing& categorizing(const Core& core) noexcept { return inner(core).categorizing; }

void stop(const Core& core, std::uint64_t id) {
    auto& in = inner(core);
    std::lock_guard lock(in.running_lock);
    if (auto it = in.running.find(id); it != in.running.end()) {
        it->second.cancel.request_stop();
        in.running.erase(it);
    }
}

}  // namespace queue
