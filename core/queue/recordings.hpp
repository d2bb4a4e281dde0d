// Leftovers of interrupted live recordings: raw HLS recording folders in the work folder and
// stream-recording folders listed in recordings-left.json, removed once nothing refers to them
// and they have not been written to for a while.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/model/config.hpp"

namespace recordings {

// queue.json keeps the unfinished jobs and the last thirty finished ones, a few kilobytes each:
// even a playlist of thousands of entries waiting stays far below 64 MiB, and a larger (or
// sparse) file is refused from its size. Every reader of queue.json uses it.
inline constexpr std::size_t QUEUE_FILE_MAX = 64 * 1024 * 1024;
// recordings-left.json lists folders, a few hundred bytes each.
inline constexpr std::size_t LEFT_FILE_MAX = 4 * 1024 * 1024;

// Deletes leftovers older than `max_age` that no job of queue.json points to, and answers the
// deleted folders (the HLS ones first). Deletes nothing while queue.json cannot be read or a
// copy of an unreadable one (queue.json.bad) waits to be looked at.
std::vector<std::filesystem::path> sweep(const config::Paths& paths, std::chrono::seconds max_age);
// The list of recordings-left.json in the work folder; empty when it cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> load(const std::filesystem::path& work);
// Replaces the list; an empty list deletes the file. Errors are dropped.
void save(const std::filesystem::path& work, const std::vector<std::filesystem::path>& list) noexcept;
// A direct child of the work folder named "hls-rec-…".
[[nodiscard]] bool is_hls_rec(const std::filesystem::path& work, const std::filesystem::path& path);
// Whether `sweep` deletes the folder by itself once it is old: an HLS recording folder of
// the work folder, or a job's folder directly inside a save folder's ".klipso-tmp".
[[nodiscard]] bool swept(const config::Paths& paths, const std::filesystem::path& folder);
// Adds the folders that recordings-left.json does not list yet; an empty list touches nothing.
void remember(const config::Paths& paths, const std::vector<std::filesystem::path>& folders) noexcept;
// The newest modification time of the path and, for a folder, of what lies under it down to
// `depth` levels; links are not followed. None when the path itself cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> last_write(const std::filesystem::path& path,
                                                                             int depth);

}  // namespace recordings
