// The speech-recognition install task's work (its command is in the tools group): the full
// installer when the runtime is not ready, else the model download alone, one at a time in the
// process.
#pragma once

#include <string>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tasks.hpp"

namespace klipso_desktop::install_whisper {

// The task's work: answers {"python", "model"} after an install, {"model"} after a download.
json::Value work(tasks::Reporter& reporter, const queue::Core& core, const std::string& model, bool ready);

}  // namespace klipso_desktop::install_whisper
