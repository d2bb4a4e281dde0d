// The start-up jobs (the tool warm-up, the filing catch-up, the subtitle-line back-fill) and
// the event forwarder, the one road by which the core's events reach our pages.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"

namespace klipso_desktop {

void tool_probe(const queue::Core& core);
void categorize_catch_up(const queue::Core& core, std::stop_token stop = {});
void cues_backfill(const queue::Core& core, std::stop_token stop = {});

// Where forwarded events go, their payload already JSON text: the shell's emit, or a test's sink.
using EventSink = std::function<void(std::string_view event, std::string_view payload)>;
// Every event of `receiver`, in order and unchanged, to `sink` as "klipso://event"; a new save
// folder and a finished file's folder are opened to the page first. A receiver that fell
// behind goes on silently. Runs until `stop`.
void forward_events(queue::Receiver receiver, const EventSink& sink, std::stop_token stop);

// Spawns the three start-up jobs on the core's workers.
void start_jobs(const queue::Core& core);

}  // namespace klipso_desktop
