/*
 * Runs the desktop's background start-up work and passes the core's events on to a sink.
 * start_jobs spawns three jobs on the core: the delayed one leads through warm_up_tools and
 * tool_probe to tool_status, the other two go straight to the filing sweep and the cue back-fill.
 * Callers of tool_status meet in one process-wide SharedStatus, whose mutex is not held while a
 * check runs. forward_events stands apart and loops on its own receiver until stopped.
 */
#include "desktop/startup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/ai/categorize.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/base/text.hpp"
#include "core/tools/tools.hpp"
#include "desktop/asset_scope.hpp"
#include "desktop/desktop.hpp"

namespace klipso_desktop {

Times& times() noexcept {
    static Times held;
    return held;
}

namespace {

struct SharedStatus {
    std::mutex lock;  // guards both
    std::shared_future<std::vector<tools::DepStatus>> running;
    bool made = false;
};

SharedStatus& shared_status() {
    // Allocated once and not deleted, so a worker still inside a check while statics are destroyed
    // at exit finds the mutex alive.
    static SharedStatus* held = new SharedStatus;
    return *held;
}

}  // namespace

std::vector<tools::DepStatus> tool_status(const queue::Core& core, std::chrono::milliseconds limit) {
    auto& shared = shared_status();
    std::promise<std::vector<tools::DepStatus>> mine;
    std::shared_future<std::vector<tools::DepStatus>> report;
    bool checks = false;
    {
        std::lock_guard guard(shared.lock);
        // A valid future that is not ready means a check is under way: join it, and this caller's
        // own limit plays no part. A ready one holds an earlier report, which is not reused; a new
        // check replaces it.
        if (shared.running.valid() && shared.running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            report = shared.running;
        } else {
            report = shared.running = mine.get_future().share();
            checks = true;
        }
    }
    if (checks) {
        try {
            // Runs outside the lock, so that later callers can find the pending future and wait on
            // it. A failure goes into the promise too, and report.get() then rethrows the same
            // error to the checker and to those who joined.
            mine.set_value(core.toolbox().status({}, limit));
        } catch (...) {
            mine.set_exception(std::current_exception());
        }
        std::lock_guard guard(shared.lock);
        shared.made = true;
    }
    return report.get();
}

void tool_probe(const queue::Core& core) {
    {
        std::lock_guard guard(shared_status().lock);
        // While a first check is still running this is false, and the tool_status call below joins
        // that check.
        if (shared_status().made) {
            SPDLOG_INFO("外部工具预热：启动时已经查过了");
            return;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    (void)tool_status(core, std::chrono::seconds(60));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    SPDLOG_INFO("外部工具预热用了 {:.1f}s", took.count());
}

void warm_up_tools(const queue::Core& core) {
    static std::atomic<bool> started{false};
    // The exchange lets one caller through even when two arrive together; later calls return at
    // once.
    if (started.exchange(true)) return;
    core.spawn([core](std::stop_token) { tool_probe(core); });
}

void categorize_catch_up(const queue::Core& core, std::stop_token stop) {
    categorize::sweep(core, times().catch_up, stop);
}

void cues_backfill(const queue::Core& core, std::stop_token stop) { subtitle::backfill_cues(core, times().backfill, stop); }

void forward_events(queue::Receiver receiver, const EventSink& sink, std::stop_token stop) {
    while (!stop.stop_requested()) {
        auto item = receiver.recv(stop);
        if (!item) continue;
        auto* ref = std::get_if<queue::EventRef>(&*item);
        if (!ref || !*ref) continue;  // fell behind: the lost events are gone
        const model::Event& event = **ref;
        if (const auto* settings = std::get_if<model::event::Settings>(&event.payload)) {
            const auto* dir = json::at(settings->settings, {"saveDir"});
            // A missing, non-string or blank folder opens nothing, but the event is still
            // forwarded below.
            if (dir && dir->is_string()) {
                auto chosen = std::string(text::trim(dir->get<std::string>()));
                if (!chosen.empty()) asset_scope::allow_dir(chosen, true);
            }
        } else if (const auto* finished = std::get_if<model::event::Finished>(&event.payload)) {
            if (finished->path.has_parent_path()) asset_scope::allow_dir(finished->path.parent_path(), false);
        }
        // An exception from the writing or the sink costs this one event; the loop goes on with
        // the next.
        try {
            // Written straight to text: a job's event comes many times a second, and a tree
            // built only to be dumped costs several times the writing.
            sink("klipso://event", model::to_text(event));
        } catch (...) {
        }
    }
}

void start_jobs(const queue::Core& core) {
    core.spawn([core](std::stop_token stop) {
        std::mutex lock;
        std::unique_lock held(lock);
        std::condition_variable_any never;
        // Nothing notifies this condition, so the wait ends by timeout or by stop, and its result
        // is false either way; the second test tells the two apart. If the warm-up was already
        // started, the call does nothing.
        if (!never.wait_for(held, stop, WARM_UP_LATEST, [] { return false; }) && !stop.stop_requested())
            warm_up_tools(core);
    });
    core.spawn([core](std::stop_token stop) { categorize_catch_up(core, stop); });
    core.spawn([core](std::stop_token stop) { cues_backfill(core, stop); });
}

}  // namespace klipso_desktop
