// The start-up jobs (the tool warm-up, the filing catch-up, the subtitle-line back-fill) and
// the event forwarder, the one road by which the core's events reach our pages.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>
#include <string_view>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tools.hpp"

namespace klipso_desktop {

// The outside programs' report (tools::Toolbox::status), one check at a time: a caller that
// comes while a check runs takes that check's report instead of starting every program again.
[[nodiscard]] std::vector<tools::DepStatus> tool_status(const queue::Core& core, std::chrono::milliseconds limit);
// A warm-up: every outside program found and asked its version once, unless a report was made
// already; the rows go.
void tool_probe(const queue::Core& core);
// Starts the warm-up on a worker of the core, once: when the page has first painted (the
// programs' starts would slow the first paint down), or, for a window that never paints
// (started hidden), WARM_UP_LATEST after the start jobs.
void warm_up_tools(const queue::Core& core);
inline constexpr std::chrono::seconds WARM_UP_LATEST{20};
void categorize_catch_up(const queue::Core& core, std::stop_token stop = {});
void cues_backfill(const queue::Core& core, std::stop_token stop = {});

// Where forwarded events go, their payload already JSON text: the shell's emit, or a test's sink.
using EventSink = std::function<void(std::string_view event, std::string_view payload)>;
// Every event of `receiver`, in order and unchanged, to `sink` as "klipso://event"; a new save
// folder and a finished file's folder are opened to the page first. A receiver that fell
// behind goes on silently. Runs until `stop`.
void forward_events(queue::Receiver receiver, const EventSink& sink, std::stop_token stop);

// Spawns the start-up jobs on the core's workers (the warm-up waits for the first paint).
void start_jobs(const queue::Core& core);

}  // namespace klipso_desktop
