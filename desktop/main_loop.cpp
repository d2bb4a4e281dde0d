// Posting work to the GTK main loop and waiting for its one-shot reply.
#include "desktop/main_loop.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <glib.h>

namespace klipso_desktop::main_loop {

namespace {

// One posted call, shared by the waiting thread and the loop's source: whichever lets go last
// frees it, so a caller that gave up never leaves the loop with a dangling reply.
struct Posted {
    enum class State { Queued, Running, Done, Dropped };
    std::mutex lock;  // guards `state` and `error`
    std::condition_variable changed;
    State state = State::Queued;
    std::exception_ptr error;
    std::function<void()> work;
};

gboolean run_posted(gpointer data) {
    auto& posted = **static_cast<std::shared_ptr<Posted>*>(data);
    {
        std::lock_guard lock(posted.lock);
        if (posted.state == Posted::State::Dropped) return G_SOURCE_REMOVE;
        posted.state = Posted::State::Running;
    }
    std::exception_ptr error;
    try {
        posted.work();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(posted.lock);
        posted.error = error;
        posted.state = Posted::State::Done;
    }
    posted.changed.notify_all();
    return G_SOURCE_REMOVE;
}

void release_posted(gpointer data) { delete static_cast<std::shared_ptr<Posted>*>(data); }

}  // namespace

bool call(std::function<void()> work, std::chrono::milliseconds wait) {
    GMainContext* context = g_main_context_default();
    // Posting from the loop's own thread would wait for a reply that only this thread can give.
    if (g_main_context_is_owner(context)) {
        work();
        return true;
    }
    auto posted = std::make_shared<Posted>();
    posted->work = std::move(work);
    // An idle source rather than g_main_context_invoke: that one runs the work on the calling
    // thread whenever the loop is not running at that moment, and GTK must stay on its own.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::shared_ptr<Posted>(posted), release_posted);
    g_source_attach(source, context);
    g_source_unref(source);

    std::exception_ptr error;
    {
        std::unique_lock lock(posted->lock);
        const auto done = [&] { return posted->state == Posted::State::Done; };
        if (!posted->changed.wait_for(lock, wait, done)) {
            if (posted->state == Posted::State::Queued) {
                posted->state = Posted::State::Dropped;
                return false;
            }
            posted->changed.wait(lock, done);
        }
        error = posted->error;
    }
    if (error) std::rethrow_exception(error);
    return true;
}

}  // namespace klipso_desktop::main_loop
