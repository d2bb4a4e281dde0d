// The commands around the outside tools and the language model: the download engine's update
// check and status, the tool status list, the model test, filing the library by the model, and
// the trial run of a preset on a library item. The limits and the release feed they use are
// the desktop's own; a test build points them elsewhere before calling.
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

namespace category_cmds {

// {"vision","ms"}; stores "llmVision".
json::Value llm_test(const shell::Invocation& call, const Args& a);

namespace categorize_propose {
// The organising run under a task: the proposal's JSON.
json::Value work(const queue::Core& core, tasks::Reporter& reporter);
json::Value command(const shell::Invocation& call, const Args& a);
}  // namespace categorize_propose

namespace categorize_rest {
// Files the items nobody filed yet: {"filed","none"}.
json::Value work(const queue::Core& core, tasks::Reporter& reporter);
json::Value command(const shell::Invocation& call, const Args& a);
}  // namespace categorize_rest

}  // namespace category_cmds

namespace agent_cmds::preset_trial {

// Runs the preset's steps on the item as task `task`: each change of a step goes out as a
// "preset_step" payload and moves the progress; answers the run report, or throws the first
// failure.
json::Value work(const queue::Core& core, tasks::Reporter& reporter, const presets::Preset& preset,
                 std::int64_t item, std::uint64_t task);
// {preset, assetId?} -> {"task","assetId","title"}, the run going on in the background.
json::Value command(const shell::Invocation& call, const Args& a);

}  // namespace agent_cmds::preset_trial

}  // namespace klipso_desktop
