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

// `work` with an error whose text is a library's own rethrown under the reader's sentence.
[[nodiscard]] tasks::Tasks::Body shown_errors(tasks::Tasks::Body work);

// The work of a media task: answers the file it wrote.
using MediaWork = std::function<std::filesystem::path(tasks::Reporter&)>;

// A media task: `run`, then the written file filed in the library as a child of `item` once the
// task has ended "ok" (without a parent when `item` was removed meanwhile). Answers {"path",
// "assetId"}. When filing fails the task stays "ok", the file stays, and the import's error is
// thrown. A cancel that wins against the work's end deletes the file the work kept, and the
// command answers "CANCELLED" only once the work has cleared away what it made.
json::Value run_media(const queue::Core& core, std::string kind, std::string title, std::int64_t item,
                      MediaWork work);

// The file of library item `item` now; none when it is gone or cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> item_file(const queue::Core& core, std::int64_t item);
// The parent to file a task's result under: `item` while it is still the item whose file was
// `began` when the task started, else none.
[[nodiscard]] std::optional<std::int64_t> filed_parent(const queue::Core& core, std::int64_t item,
                                                       const std::optional<std::filesystem::path>& began);

}  // namespace klipso_desktop::task_cmds
