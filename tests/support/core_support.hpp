// A core for tests: on a test's own data folder, started with nothing running on its own.
#pragma once

#include <filesystem>
#include <thread>

#include "core/queue/queue.hpp"

namespace testing_support {

// Options for a core on `data` that neither sweeps leftovers nor starts daily work, with its
// scheduler off, so that a test decides every step itself. It does not own the queue file.
// A test turns on what its case needs (`owner`, `scheduler` with a short `tick`, a clock).
inline queue::Options core_options(const std::filesystem::path& data) {
    queue::Options o;
    o.paths = config::Paths::portable(data);
    o.scheduler = false;
    o.sweep_leftovers = false;
    o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    return o;
}

}  // namespace testing_support
