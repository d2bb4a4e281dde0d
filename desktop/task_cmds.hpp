// The frame every task command of the desktop runs its work in: the task registered on the
// core's registry (and so announced to the page) before any work, progress and notes as task
// events, the command answering only when the task has ended, and `task_cancel`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tasks.hpp"

namespace klipso_desktop::task_cmds {

// Runs `work` as a task of kind `kind`, titled `title`, on library item `item`, and waits for
// its end. Answers the work's value, or throws its error; a cancelled task throws
// errors::Cancelled ("CANCELLED"). The work may outlive a cancelled call (its clean-up ends on
// its own thread), so it must own what it uses.
json::Value run(const queue::Core& core, std::string kind, std::string title, std::optional<std::int64_t> item,
                tasks::Tasks::Body work);

// The work of a media task: answers the file it wrote.
using MediaWork = std::function<std::filesystem::path(tasks::Reporter&)>;

// A media task: `run`, then the written file filed in the library as a child of `item` once the
// task has ended "ok". Answers {"path", "assetId"}. When filing fails the task stays "ok", the
// file stays, and the import's error is thrown.
json::Value run_media(const queue::Core& core, std::string kind, std::string title, std::int64_t item,
                      MediaWork work);

}  // namespace klipso_desktop::task_cmds
