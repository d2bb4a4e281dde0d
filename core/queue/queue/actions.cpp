// Job actions, choosing entries and qualities, stopping recordings, holding jobs for an update.
#include <algorithm>
#include <charconv>
#include <utility>

#include "core/base/i18n.hpp"
#include "core/queue/queue/inner.hpp"

namespace queue {

namespace {

using model::JobState;

// Puts segments marked 4 back to 0 and clears their try counts: segs {2, 4, 0, 4} becomes {2, 0,
// 0, 0}. The mutable access happens only on a match, so a job without such segments keeps its
// blocks shared.
void reset_failed_segments(model::Job& j) {
    // Read through the const view, which leaves the shared blocks shared.
    const auto& segs = std::as_const(j.segs);
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (segs[i] == 4) {
            j.segs[i] = 0;
            // The try list may be shorter than the segment list, so the index is checked first.
            if (i < j.tries.size()) j.tries[i] = 0;
        }
}

// Prepares a job for another run, inside change_job. The info resets must come before the phase is
// chosen: a job that still has info goes on at Dl, one without starts again at Probe. A job in
// Pick keeps its phase.
void retry_update(model::Job& j, std::int64_t now) {
    if (j.gallery) {
        j.info.reset();
        j.doneAt.reset();
        j.when.reset();
        // Logged for a partial failure only: 3 of 10 gives the line, 0 of 10 or 10 of 10 does not.
        if (j.gallery->failed > 0 && j.gallery->failed < j.gallery->n)
            log_at(j, now, i18n::fill("重新下没下成的 {n} 张", {{"n", j.gallery->failed}}));
    }
    if (channels_probe(j)) j.info.reset();
    j.state = JobState::Queue;
    j.err.reset();
    j.fail.reset();
    j.retryAt.reset();
    j.boost = true;
    reset_failed_segments(j);
    if (j.phase != model::Phase::Pick) j.phase = j.info ? model::Phase::Dl : model::Phase::Probe;
    log_at(j, now, i18n::text("重试§任务记录"));
}

// Exchanges the pri of two adjacent jobs among those queued, running or paused; finished and
// failed ones are passed over. With (pri, id) pairs (1, 5), (3, 7), (4, 2), moving 7 up gives it
// pri 1 and job 5 pri 3. An id not in the list, or a move past either end, changes nothing.
void swap_neighbour(const Core& core, std::uint64_t id, bool up) {
    auto& in = queue::inner(core);
    JobRef a, b;
    {
        std::lock_guard lock(in.jobs_lock);
        std::vector<std::pair<std::int64_t, std::uint64_t>> order;
        for (const auto& [jid, j] : in.jobs)
            if (j->state == JobState::Queue || j->state == JobState::Run || j->state == JobState::Pause)
                order.emplace_back(j->pri, jid);
        std::ranges::sort(order);
        auto it = std::ranges::find_if(order, [&](const auto& p) { return p.second == id; });
        if (it == order.end()) return;
        if (up && it == order.begin()) return;
        auto nb = up ? std::prev(it) : std::next(it);
        if (nb == order.end()) return;
        // Both jobs are edited as copies and put back under the same lock that covered the sort,
        // so the order just read still holds. The events follow after the lock is released.
        auto ja = std::make_shared<model::Job>(*in.jobs[id]);
        auto jb = std::make_shared<model::Job>(*in.jobs[nb->second]);
        std::swap(ja->pri, jb->pri);
        put_job(in, ja);
        put_job(in, jb);
        a = ja;
        b = jb;
    }
    emit_job(core, a);
    emit_job(core, b);
}

// The caller's snapshot supplies only the id; the cleanup decisions use the job drop_job returns,
// whose state may have changed since. If the job is already gone, the waiters are still dropped
// and the event still goes out.
void remove_job(const Core& core, const model::Job& seen, bool cancel) {
    auto& in = queue::inner(core);
    queue::stop(core, seen.id);
    JobRef removed;
    bool shared_link = false;
    {
        std::lock_guard lock(in.jobs_lock);
        if ((removed = drop_job(in, seen.id))) {
            // The removed job has left the map by now, so a match is another job with the same
            // link.
            for (const auto& [_, j] : in.jobs)
                if (j->url == removed->url) {
                    shared_link = true;
                    break;
                }
        }
    }
    if (removed) {
        // Cancelling cleans up regardless of state. A plain remove does so for an unfinished job
        // whose link no other job uses, because cleanup_partial finds many leftovers by link and
        // would take the other job's too.
        if (cancel || (removed->state != JobState::Done && !shared_link)) queue::cleanup_partial(core, *removed);
        if (removed->req.sub_item && removed->state != JobState::Done)
            core.services().sub_job_removed(core, *removed->req.sub_item);
    }
    drop_waiters(in, seen.id);
    core.emit(model::Event{model::event::JobRemoved{seen.id}});
}

}  // namespace

// Returns segments marked 1 or 3 to 0, so {2, 1, 3, 4} becomes {2, 0, 0, 4}. Those marked 4 are
// left for reset_failed_segments.
void reset_downloading(model::Job& j) {
    const auto& segs = std::as_const(j.segs);
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (segs[i] == 1 || segs[i] == 3) j.segs[i] = 0;
}

// An action that does not fit the job's state leaves the switch without a change but still reaches
// the save and kick at the end; an exception skips both.
void Core::act(std::uint64_t id, model::JobAction action) const {
    auto& in = *inner_;
    auto snap = job(id);
    if (!snap) throw errors::Error(i18n::text("没有这个任务"));
    auto now = now_ms();
    using A = model::JobAction;
    switch (action) {
        case A::Toggle:
            // The nested call does its own save and kick, hence the return.
            return act(id, snap->state == JobState::Pause ? A::Resume : A::Pause);
        case A::Pause: {
            if (snap->state == JobState::Done || snap->state == JobState::Failed) break;
            // Read again so that the recording check sees the job as it is now. A recording under
            // way, or one already stopping, is refused here before pause_now can stop it.
            auto fresh = job(id);
            if (fresh && fresh->rec &&
                (fresh->rec->stopping ||
                 (fresh->state == JobState::Run && fresh->phase == model::Phase::Dl && !fresh->rec->until)))
                throw errors::Error(
                    i18n::text("录直播不能暂停：点「停止并保存」把录到的部分放进素材库，或者「取消」"));
            pause_now(id, i18n::text("已暂停§任务记录"));
            break;
        }
        case A::Resume:
            if (snap->state == JobState::Pause)
                emit_job(*this, change_job(in, id, [&](model::Job& j) {
                             j.state = JobState::Queue;
                             log_at(j, now, i18n::text("继续§任务记录"));
                         }));
            break;
        case A::Now:
            emit_job(*this, change_job(in, id, [&](model::Job& j) {
                         j.boost = true;
                         if (j.state == JobState::Pause) j.state = JobState::Queue;
                         log_at(j, now, i18n::text("马上开始§任务记录"));
                     }));
            break;
        case A::Up:
        case A::Down:
            swap_neighbour(*this, id, action == A::Up);
            break;
        case A::Cancel:
        case A::Remove:
            remove_job(*this, *snap, action == A::Cancel);
            break;
        case A::Retry: {
            bool go = snap->state == JobState::Failed;
            if (snap->state == JobState::Done) {
                auto fresh = job(id);
                // A finished job is retried only if it is a gallery with failed items.
                go = fresh && fresh->gallery && fresh->gallery->failed > 0;
            }
            if (go) emit_job(*this, change_job(in, id, [&](model::Job& j) { retry_update(j, now); }));
            break;
        }
        case A::Segretry:
            // Unlike Retry, this accepts a job in any state and keeps its info. Only a failed job
            // is queued again, straight at Dl; for the others just the segments marked 4 are
            // reset.
            emit_job(*this, change_job(in, id, [&](model::Job& j) {
                         reset_failed_segments(j);
                         if (j.state == JobState::Failed) {
                             j.state = JobState::Queue;
                             j.err.reset();
                             j.fail.reset();
                             j.retryAt.reset();
                             j.boost = true;
                             j.phase = model::Phase::Dl;
                         }
                         log_at(j, now, i18n::text("再试一次§任务记录"));
                     }));
            break;
        case A::Pickgo: {
            // Only a job with an entry in the running map can be notified. The block ends the lock
            // before kick is called.
            std::lock_guard lock(in.running_lock);
            if (auto it = in.running.find(id); it != in.running.end()) it->second.pick->notify();
            break;
        }
        case A::Stop:
            stop_recording(id, false, 0);
            break;
    }
    save_queue_soon();
    kick();
}

// Makes no check of state or recording itself; act and hold_for_update filter before calling. The
// work is stopped first, then segments in progress go back to 0 so that a later resume takes them
// up again.
void Core::pause_now(std::uint64_t id, std::string line) const {
    queue::stop(*this, id);
    auto now = now_ms();
    emit_job(*this, change_job(*inner_, id, [&](model::Job& j) {
                 j.state = JobState::Pause;
                 j.speed = 0;
                 j.boost = false;
                 reset_downloading(j);
                 if (j.phase == model::Phase::Pick) j.pickUntil.reset();
                 log_at(j, now, std::move(line));
             }));
}

void Core::pause_all() const {
    // Each job has its own try, so a recording that refuses to pause does not keep the jobs after
    // it running.
    for (const auto& j : jobs())
        if (j->state == JobState::Queue || j->state == JobState::Run) try {
                act(j->id, model::JobAction::Pause);
            } catch (const std::exception&) {
            }
}

void Core::resume_all() const {
    for (const auto& j : jobs())
        if (j->state == JobState::Pause) try {
                act(j->id, model::JobAction::Resume);
            } catch (const std::exception&) {
            }
}

std::vector<JobRef> Core::choose(std::uint64_t id, const std::vector<std::string>& selection) const {
    auto list = job(id);
    if (!list) throw errors::Error(i18n::text("没有这个任务"));
    if (!list->choose || list->entries.empty())
        throw errors::Error(i18n::text("这个任务不是等选条目的播放列表"));
    bool all = std::ranges::find(selection, "all") != selection.end();
    // These point into the entries of the snapshot, which `list` keeps alive until the method
    // returns, even once the job itself is dropped.
    std::vector<const model::Entry*> chosen;
    for (const auto& e : list->entries) {
        // An entry matches by id or by its number as text, so "3" picks the one whose n is 3. One
        // that matches both ways is still taken once, and the playlist's order is kept.
        bool pick = all || std::ranges::find(selection, e.id) != selection.end() ||
                    std::ranges::find(selection, std::to_string(e.n)) != selection.end();
        if (pick) chosen.push_back(&e);
    }
    if (chosen.empty()) throw errors::Error(i18n::text("没有选中任何条目"));
    std::vector<JobRef> added;
    for (const auto* e : chosen) {
        auto req = list->req;
        // The copied request carries over the list's options. An entry with an item number is
        // fetched through the list's link; one without uses its own link, and any inherited item
        // number must go.
        if (e->item) {
            req.url = list->url;
            req.playlist_item = e->item;
        } else {
            req.url = e->url;
            req.playlist_item.reset();
        }
        req.page_title = e->title.empty() ? std::nullopt : std::optional<std::string>(e->title);
        added.push_back(add(std::move(req)));
    }
    // The list is removed only after every add has returned; an exception from one leaves it in
    // the queue.
    queue::stop(*this, id);
    {
        std::lock_guard lock(inner_->jobs_lock);
        (void)drop_job(*inner_, id);
    }
    drop_waiters(*inner_, id);
    emit(model::Event{model::event::JobRemoved{id}});
    save_queue_soon();
    kick();
    return added;
}

void Core::set_variant(std::uint64_t id, std::uint64_t index) const {
    emit_job(*this, change_job(*inner_, id, [&](model::Job& j) {
                 // Checked inside the change, against the current job: an index out of range or a
                 // job past Pick is left as it is.
                 if (index < j.vars.size() && j.phase == model::Phase::Pick) {
                     j.vIdx = index;
                     j.size = j.vars[index].mb;
                 }
             }));
}

void Core::stop_recording(std::uint64_t id, bool by_limit, std::uint64_t limit_secs) const {
    auto snap = job(id);
    if (!snap) throw errors::Error(i18n::text("没有这个任务"));
    // A second stop request is a quiet no-op, not an error.
    if (snap->rec && snap->rec->stopping) return;
    if (!snap->rec || snap->rec->until || snap->state != JobState::Run || snap->phase != model::Phase::Dl)
        throw errors::Coded("NOT_RECORDING", i18n::text("只有正在录制的直播才能「停止并保存」"));
    auto now = now_ms();
    std::string line = by_limit
                           ? i18n::fill("录满设定的 {limit}，自动停止，正在保存录到的部分", {{"limit", limit_label(limit_secs)}})
                           : i18n::text("停止录制，正在保存录到的部分");
    emit_job(*this, change_job(*inner_, id, [&](model::Job& j) {
                 // The job is marked as stopping before the stop is requested below, so whoever
                 // reacts to the request finds the flags set. An end time already present is kept.
                 j.phase = model::Phase::Merge;
                 j.merge = 0;
                 j.speed = 0;
                 if (!j.rec) j.rec.emplace();
                 j.rec->stopping = true;
                 if (!j.rec->until) j.rec->until = now;
                 j.rec->full = by_limit;
                 log_at(j, now, std::move(line));
             }));
    std::lock_guard lock(inner_->running_lock);
    if (auto it = inner_->running.find(id); it != inner_->running.end()) it->second.stop_rec.request_stop();
}

std::size_t Core::hold_for_update() const {
    std::vector<std::uint64_t> chosen;
    // Recordings and playlists waiting for a choice are left alone.
    for (const auto& j : jobs())
        if ((j->state == JobState::Queue || j->state == JobState::Run) && !j->rec && !j->choose) chosen.push_back(j->id);
    for (auto id : chosen) pause_now(id, i18n::text("重新打开 Klipso 装更新：先停下，新版打开后接着下"));
    {
        std::lock_guard lock(inner_->held_lock);
        inner_->held.insert(chosen.begin(), chosen.end());
    }
    persist_queue();
    return chosen.size();
}

std::vector<std::uint64_t> Core::release_held(bool resume) const {
    std::set<std::uint64_t> ids;
    {
        std::lock_guard lock(inner_->held_lock);
        // Swapping empties the shared set in one step, so a second call finds nothing to release.
        ids.swap(inner_->held);
    }
    std::set<std::uint64_t> restored;
    {
        std::lock_guard lock(inner_->restored_held_lock);
        restored = inner_->restored_held;
    }
    std::vector<std::uint64_t> resumed;
    for (auto id : ids) {
        auto j = job(id);
        // Jobs removed, or no longer paused, since the hold are skipped.
        if (!j || j->state != JobState::Pause || j->choose) continue;
        if (resume) {
            try {
                act(id, model::JobAction::Resume);
                resumed.push_back(id);
                continue;
            } catch (const std::exception&) {
            }
        }
        // Reached when resuming was not asked for or threw; only jobs in the restored set get the
        // notice.
        if (restored.contains(id)) {
            auto now = now_ms();
            emit_job(*this, change_job(*inner_, id, [&](model::Job& job) {
                         log_at(job, now, i18n::text("Klipso 重新打开，任务已恢复，点继续接着下"));
                     }));
        }
    }
    {
        std::lock_guard lock(inner_->restored_held_lock);
        inner_->restored_held.clear();
    }
    save_queue_soon();
    return resumed;
}

}  // namespace queue
