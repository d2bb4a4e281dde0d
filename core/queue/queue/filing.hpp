// Filing, a part of the queue: checking a downloaded file and filing it in the library as its
// job's item, the runs that file what they download themselves (image posts, WeChat Channels
// videos), and the recovery of recordings an earlier run left behind. Only the queue's own
// sources and tests include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/media/ffmpeg_facts.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"

namespace channels {
struct Video;
}
namespace engine::gallery {
struct Gallery;
}

namespace queue {

// What filing a downloaded file answers: the new item and ffprobe's facts (none without ffprobe).
struct Ingested {
    std::int64_t id = 0;
    std::optional<ffmpeg::Probe> probe;
};

// Checks a downloaded file (media, not a member preview) and files it in the library; the
// job's `path`, `assetId` and `thumb` follow. A file that fails a check is deleted and the
// failure thrown (errors::FailureError "no_media" or the preview's "need_login"); a store
// error is thrown unchanged. The job's state is not changed.
[[nodiscard]] Ingested check_and_ingest(const Core& core, engine::JobHandle& job, const std::filesystem::path& file,
                                        std::stop_token stop = {});
// Files a checked file as the job's library item with its thumbnail; `probe` is what ffprobe
// said, none when it could not be used. Throws the store's error.
std::int64_t ingest_probed(const Core& core, const model::Job& job, const std::filesystem::path& file,
                           const std::optional<ffmpeg::Probe>& probe, std::stop_token stop = {});
// Files one picture or clip of an image post (`index` from 0), or answers the item that
// already has this path. No job change, no event. Throws the store's error.
std::int64_t ingest_gallery_item(const Core& core, const model::Job& job, const engine::gallery::Gallery& post,
                                 std::size_t index, const std::filesystem::path& file,
                                 std::optional<std::int64_t> parent, std::stop_token stop = {});
// Marks the job done with its completion text (and a recording's notice), then sends
// "finished" and "library". Never throws.
void finish_done(const Core& core, engine::JobHandle& job, const std::filesystem::path& file, std::int64_t item,
                 const std::optional<ffmpeg::Probe>& probe) noexcept;
// Gives up the job's time section: the whole file stays, the reason goes to the log.
void drop_section(const Core& core, engine::JobHandle& job, const model::Section& section, std::string_view reason);

// The image-post run: every picture of the post into one folder, each filed; ends the job
// done. `ctx.job` is the job. Throws a failure.
void run_gallery(const Core& core, const engine::Ctx& ctx, std::stop_token stop = {});
// The WeChat Channels run: the resolved video downloaded as MP4 and filed; ends the job done.
void run_channels(const Core& core, const engine::Ctx& ctx, std::stop_token stop = {});
// Tidies and files a live recording that an earlier run of the program left behind; ends
// the job done. Throws a failure.
void recover_recording(const Core& core, const engine::Ctx& ctx, std::stop_token stop = {});

// The member-preview check: the failure when a yt-dlp download is far shorter than the page
// says, else none.
[[nodiscard]] std::optional<errors::Failure> preview_after(const model::Job& job, const ffmpeg::Probe& probe);
// The library's site label of a link ("YouTube", "抖音", "example.com", an address, or the
// extractor's name for a link that cannot be classified).
[[nodiscard]] std::string site_label(std::string_view link, std::optional<std::string_view> page,
                                     std::optional<std::string_view> extractor);
// Before a Channels download: deletes an earlier attempt's file (and its ".aria2") when it
// belongs to another video than `video` and no library item holds it. Never throws.
void channels_keep_or_drop(engine::JobHandle& job, const std::filesystem::path& record,
                           const channels::Video& video) noexcept;

// Whether a folder of this name is a macOS package (an app, a library, a project), which an
// import does not walk into.
[[nodiscard]] bool is_package_dir(std::string_view name);

// Finishes what imports killed mid-way left: a thumbnail whose item was stored moves into the
// thumbnails folder, one whose item was not goes. Imports of live processes are left alone.
void settle_imports(const Core& core) noexcept;

}  // namespace queue

// What the filing sources share: the library thumbnail of a new item and a file's length.
namespace queue::filing {

// A thumbnail for a "video" or "image" item in the thumbnails folder, named by the millisecond
// with a free name reserved first (parallel imports in one millisecond each get their own);
// none for other kinds or when ffmpeg fails.
[[nodiscard]] std::optional<std::filesystem::path> make_thumb(const Core& core, const std::filesystem::path& file,
                                                              std::string_view kind, std::optional<double> duration,
                                                              std::stop_token stop) noexcept;
// The same in `dir`, its name beginning with `prefix`.
[[nodiscard]] std::optional<std::filesystem::path> make_thumb_in(const Core& core, const std::filesystem::path& dir,
                                                                 std::string_view prefix,
                                                                 const std::filesystem::path& file,
                                                                 std::string_view kind, std::optional<double> duration,
                                                                 std::stop_token stop) noexcept;
// The item's thumbnail: the one begun `early` when it fits, else made now.
[[nodiscard]] std::optional<std::filesystem::path> thumb_for(const Core& core, const std::filesystem::path& file,
                                                             std::string_view kind, std::optional<double> duration,
                                                             std::stop_token stop, EarlyThumb* early);
// The file's length; 0 when it cannot be read.
[[nodiscard]] std::uint64_t file_len(const std::filesystem::path& file) noexcept;

}  // namespace queue::filing
