#include "desktop/startup.hpp"

#include <chrono>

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

void tool_probe(const queue::Core& core) {
    const auto start = std::chrono::steady_clock::now();
    // A warm-up: every outside program is found and asked its version once; the rows go.
    (void)core.toolbox().status();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    SPDLOG_INFO("外部工具预热用了 {:.1f}s", took.count());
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
            if (dir && dir->is_string()) {
                auto chosen = std::string(text::trim(dir->get<std::string>()));
                if (!chosen.empty()) asset_scope::allow_dir(chosen, true);
            }
        } else if (const auto* finished = std::get_if<model::event::Finished>(&event.payload)) {
            if (finished->path.has_parent_path()) asset_scope::allow_dir(finished->path.parent_path(), false);
        }
        try {
            // Written straight to text: a job's event comes many times a second, and a tree
            // built only to be dumped costs several times the writing.
            sink("klipso://event", model::to_text(event));
        } catch (...) {
        }
    }
}

void start_jobs(const queue::Core& core) {
    core.spawn([core](std::stop_token) { tool_probe(core); });
    core.spawn([core](std::stop_token stop) { categorize_catch_up(core, stop); });
    core.spawn([core](std::stop_token stop) { cues_backfill(core, stop); });
}

}  // namespace klipso_desktop
