// The library's media commands: trim, convert, join and cut-by-lines as tasks, and the film
// strip and waveform previews with their caches in the thumbnails folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

// The item and its file; throws "素材不存在" when there is no such item and
// "文件已经不在了：{path}" when its file is gone.
[[nodiscard]] std::pair<library::Asset, std::filesystem::path> asset_path(const queue::Core& core, std::int64_t id);

namespace library_cmds {

// The file's modification time in whole seconds since the epoch; 0 when it cannot be read or
// lies before the epoch. Keys the preview caches, so a changed file gets fresh previews.
[[nodiscard]] std::uint64_t stamp(const std::filesystem::path& path) noexcept;

json::Value task_trim(const shell::Invocation& call, const Args& a);
json::Value task_convert(const shell::Invocation& call, const Args& a);
json::Value task_concat(const shell::Invocation& call, const Args& a);
json::Value task_cut_lines(const shell::Invocation& call, const Args& a);
json::Value library_frames(const shell::Invocation& call, const Args& a);
json::Value library_waveform(const shell::Invocation& call, const Args& a);

}  // namespace library_cmds

}  // namespace klipso_desktop
