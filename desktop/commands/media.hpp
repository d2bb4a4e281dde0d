// What the media group (media.cpp: trim, convert, join and cut-by-lines as tasks, the film
// strip and waveform previews with their caches in the thumbnails folder, subtitles, sharing)
// lets others set and read: the key of the preview caches, the capability checks of
// `subtitle_tracks` and the clocks it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

namespace library_cmds {

// The file's modification time in whole seconds since the epoch; 0 when it cannot be read or
// lies before the epoch. Keys the preview caches, so a changed file gets fresh previews.
[[nodiscard]] std::uint64_t stamp(const std::filesystem::path& path) noexcept;

// The two capability checks of `subtitle_tracks` (speech recognition runs, ffmpeg can burn
// subtitles), shared by every item for a minute.
struct Caps {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> at;  // the last check; none before the first
    bool whisper = false;
    bool burn = false;
};
extern Caps CAPS;

// What `subtitle_tracks` reads the time from and how long it lets yt-dlp list a page; tests
// replace them.
struct TrackClocks {
    std::function<std::int64_t()> now_ms;                         // wall clock; the system's when empty
    std::function<std::chrono::steady_clock::time_point()> steady;  // the steady clock's when empty
    std::chrono::milliseconds listing{90'000};
};
void set_track_clocks(TrackClocks clocks);

}  // namespace library_cmds

}  // namespace klipso_desktop
