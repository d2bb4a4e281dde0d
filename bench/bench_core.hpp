// The core the pipeline's benchmark and its driver program run jobs on: the owner of a data
// folder of its own, saving into the given folder, without the daily work or the leftover sweep,
// which are no part of one job.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/queue/queue.hpp"

namespace bench {

inline queue::Core pipeline_core(const std::filesystem::path& data, const std::string& save) {
    queue::Options o;
    o.paths = config::Paths::portable(data);
    o.owner = true;
    o.tick = std::chrono::milliseconds(100);
    o.sweep_leftovers = false;
    o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    auto core = queue::Core::open(std::move(o));
    auto settings = core.settings();
    settings.save_dir = save;
    core.set_settings(settings);
    return core;
}

}  // namespace bench
