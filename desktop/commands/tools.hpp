// What the commands around the outside tools and the language model hold: the release feed of
// the download engine's update check, the limits of the tool status list and the model test,
// and where the trial run of a preset sends its steps. They are the desktop's own; a test build
// points them elsewhere before calling. Also the trial run's work, which tests run directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/updater.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

namespace tool_cmds {

struct Held {
    // Where the engine's releases are looked for: the public feed.
    updater::Options feed;
    // Each version probe of the tool list; a program that hangs is given up after it.
    std::chrono::milliseconds probe{60'000};
    // Each request of the model test.
    std::chrono::milliseconds llm{60'000};
    // Where a trial's step payloads go: to every page as "klipso://event".
    std::function<void(const json::Value&)> step_event;
};
[[nodiscard]] Held& held() noexcept;

}  // namespace tool_cmds

namespace agent_cmds::preset_trial {

// Runs the preset's steps on the item as task `task`: each change of a step goes out as a
// "preset_step" payload and moves the progress; answers the run report, or throws the first
// failure.
json::Value work(const queue::Core& core, tasks::Reporter& reporter, const presets::Preset& preset,
                 std::int64_t item, std::uint64_t task);

}  // namespace agent_cmds::preset_trial

}  // namespace klipso_desktop
