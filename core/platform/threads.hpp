// Threads for servers that answer each message on a thread of its own, without a limit: a
// message never waits behind another. A thread that has finished its work stays a moment for
// the next message (starting threads costs more than the small messages it would serve) and
// then ends and is reaped; a thread that the system refuses for lack of resources makes the
// caller wait for one of ours to come free instead of failing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ThreadSet {
public:
    explicit ThreadSet(std::chrono::milliseconds keep_alive = std::chrono::milliseconds(1000));
    // Waits for the work handed in, then for every thread to end.
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `work` at once on a thread that has nothing else to do: an idle one, else a new
    // one. An exception it throws is dropped.
    void spawn(std::function<void()> work);
    // Waits until all work handed in so far has finished.
    void wait();
    // Leaves the running work to finish on its own; the set forgets its threads.
    void leave();
    // How many threads exist (working or idle).
    [[nodiscard]] std::size_t size() const;

private:
    struct State {
        std::chrono::milliseconds keep_alive;
        mutable std::mutex lock;
        std::condition_variable work_ready;  // an idle thread waits here
        std::condition_variable changed;     // work finished or a thread ended
        std::deque<std::function<void()>> pending;
        std::size_t idle = 0;
        std::size_t busy = 0;
        bool closing = false;
        bool left = false;  // `leave` was called: nothing is waited for any more
        std::map<std::uint64_t, std::thread> threads;
        std::vector<std::uint64_t> ended;
        std::uint64_t next = 0;
    };
    static void run(const std::shared_ptr<State>& state, std::uint64_t id, std::function<void()> first);
    // Joins the threads that have ended; called with the lock held.
    static void reap(State& state, std::unique_lock<std::mutex>& held);
    std::shared_ptr<State> state_;
};

}  // namespace platform
