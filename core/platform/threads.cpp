/*
 * Runs each piece of work on an idle thread or a new one, with all bookkeeping in a State under
 * one lock. spawn either queues work for an idle thread or starts a thread in run, which loops
 * over work until it idles too long or the set closes. An ending thread puts its id in `ended`,
 * and reap, called from spawn, wait and the destructor, joins it. Each thread shares ownership of
 * State, so it outlives the set after leave.
 */
#include "core/platform/threads.hpp"

#include <system_error>

namespace platform {

ThreadSet::ThreadSet(std::chrono::milliseconds keep_alive) : state_(std::make_shared<State>()) {
    state_->keep_alive = keep_alive;
}

ThreadSet::~ThreadSet() {
    wait();
    std::unique_lock held(state_->lock);
    // Set only once wait has seen busy at zero; queued work counts as busy, so none is left behind
    // here.
    state_->closing = true;
    state_->work_ready.notify_all();
    while (!state_->threads.empty() && !state_->left) {
        state_->changed.wait(held, [&] { return !state_->ended.empty(); });
        reap(*state_, held);
    }
}

void ThreadSet::reap(State& state, std::unique_lock<std::mutex>& held) {
    while (!state.ended.empty()) {
        auto id = state.ended.back();
        state.ended.pop_back();
        auto node = state.threads.extract(id);
        // After leave the map is empty, yet detached threads still report their ids.
        if (node.empty()) continue;
        // The thread has said it ends; joining takes only its last steps, without the lock.
        held.unlock();
        if (node.mapped().joinable()) node.mapped().join();
        held.lock();
    }
}

void ThreadSet::run(const std::shared_ptr<State>& state, std::uint64_t id, std::function<void()> work) {
    for (;;) {
        try {
            work();
        } catch (...) {
        }
        // Destroys what the work captured, outside the lock and before busy drops, so wait does
        // not return while captures are alive.
        work = nullptr;
        std::unique_lock held(state->lock);
        --state->busy;
        ++state->idle;
        state->changed.notify_all();
        const bool got = state->work_ready.wait_for(held, state->keep_alive,
                                                    [&] { return !state->pending.empty() || state->closing; });
        --state->idle;
        // Work queued just as the time runs out still satisfies the predicate and is taken.
        if (!got || state->pending.empty()) {
            state->ended.push_back(id);
            state->changed.notify_all();
            return;
        }
        // Counted as busy by the spawner already.
        work = std::move(state->pending.front());
        state->pending.pop_front();
    }
}

void ThreadSet::spawn(std::function<void()> work) {
    auto state = state_;
    std::unique_lock held(state->lock);
    reap(*state, held);
    for (;;) {
        // Each pending item already claims one idle thread: with 2 idle and 1 pending the work is
        // queued, with 1 and 1 it needs a new thread.
        if (state->idle > state->pending.size()) {
            state->pending.push_back(std::move(work));
            ++state->busy;
            state->work_ready.notify_one();
            return;
        }
        const auto id = state->next++;
        // Kept here until the thread surely has it: a refused start must not lose the work.
        auto job = std::make_shared<std::function<void()>>(std::move(work));
        try {
            std::thread thread([state, id, job] { run(state, id, std::move(*job)); });
            // The lock is still held, so even a thread that finishes at once cannot report its end
            // before it is in the map.
            state->threads.emplace(id, std::move(thread));
            ++state->busy;
            return;
        } catch (const std::system_error&) {
            work = std::move(*job);
            // No thread for now: wait until one of ours comes free or ends.
            state->changed.wait_for(held, std::chrono::milliseconds(100));
            reap(*state, held);
        }
    }
}

void ThreadSet::wait() {
    std::unique_lock held(state_->lock);
    state_->changed.wait(held, [&] { return state_->busy == 0 || state_->left; });
    reap(*state_, held);
}

void ThreadSet::leave() {
    std::lock_guard guard(state_->lock);
    state_->closing = true;
    state_->work_ready.notify_all();
    for (auto& [id, thread] : state_->threads) thread.detach();
    state_->threads.clear();
    state_->ended.clear();
    state_->left = true;
}

std::size_t ThreadSet::size() const {
    std::lock_guard guard(state_->lock);
    return state_->threads.size();
}

}  // namespace platform
