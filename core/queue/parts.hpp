// What the core's own modules reach of the queue besides its front-end header: the handle
// through which the pipeline, the engines and the presets runner change a job, a thumbnail begun
// before filing, categorisation's slot, and the scheduler's steps that tests and benchmarks
// drive by hand. Front ends (command line, phone server, desktop) use core/queue/queue.hpp alone.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/queue/queue.hpp"

namespace queue {

// What categorisation keeps in the core: the categorisation lock, held by an automatic filing
// run for the whole run so that one of them talks to the model at a time, and the proposal
// that waits for the user's review. The slot's type belongs to the module that fills it.
struct Categorizing {
    std::timed_mutex run;
    std::mutex pending_lock;  // guards `pending`; the holder may then take the library's lock
    std::any pending;         // empty, or the one pending proposal
};

// A video's thumbnail begun before it is filed, from a file with the very same frames (the file
// itself while ffprobe reads it, or the source of a stream copy while the copy is written),
// seeked by the length known then: the start-up and decoding of ffmpeg then overlap other
// work. Filing takes it over only when its own facts ask for the very same frame; otherwise,
// and when nobody takes it, it is removed. Nothing is begun without a length.
class EarlyThumb {
public:
    // A thumbnail that filing made of a file before, with the length it was made at.
    struct Made {
        std::filesystem::path file;
        std::optional<double> duration;
    };

    EarlyThumb(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               std::stop_token stop = {}) noexcept;
    // The same, except that `before`, when it is a thumbnail in the thumbnails folder made of
    // `frames` as they are now (not older than the file) at the same frame, is copied when taken
    // instead of decoding the frame again.
    EarlyThumb(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               const Made& before, std::stop_token stop = {}) noexcept;
    EarlyThumb(const EarlyThumb&) = delete;
    EarlyThumb& operator=(const EarlyThumb&) = delete;
    ~EarlyThumb();

    // What was made, when filing would make its thumbnail for this kind and length with the
    // same ffmpeg command; none otherwise (and whatever was made is gone).
    [[nodiscard]] std::optional<std::optional<std::filesystem::path>> take(std::string_view kind,
                                                                           std::optional<double> duration);

private:
    void begin(const Core& core, const std::filesystem::path& frames, std::optional<double> duration,
               std::stop_token stop) noexcept;
    void drop() noexcept;

    std::string seek_;
    std::filesystem::path thumbs_;
    std::optional<std::filesystem::path> reuse_;
    std::optional<std::filesystem::path> made_;
    std::jthread worker_;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The handle through which the pipeline and the engines change their job.
class JobHandle final : public engine::JobHandle {
public:
    JobHandle(Core core, std::uint64_t id) : core_(std::move(core)), id_(id) {}

    // Runs `change` on a new copy of the job under the table's lock, installs the copy and
    // broadcasts it. False (nothing sent) when the job is gone. `change` must not call the core.
    bool update(const Change& change) override;
    // A copy of the job. Throws errors::Cancelled when the job has left the table: its run
    // was cancelled with it and ends quietly.
    [[nodiscard]] model::Job snapshot() const override;
    // Writes queue.json now (owner only).
    void persist_queue() override;
    // The shared snapshot of the job as it stands; null when it left the table.
    [[nodiscard]] JobRef ref() const { return core_.job(id_); }
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
    [[nodiscard]] const Core& core() const noexcept { return core_; }

private:
    Core core_;
    std::uint64_t id_;
};

// Answers the job's waiters with the job as it stands.
void finish_waiters(const Core& core, std::uint64_t id);
// One pass of the scheduler: starts what may start.
void schedule_once(const Core& core);
// Registers the job as running and starts its thread.
void start(const Core& core, std::uint64_t id);
// Cancels the job's run and forgets it; nothing when it does not run.
void stop(const Core& core, std::uint64_t id);
// Deletes what a cancelled or removed job left behind.
void cleanup_partial(const Core& core, const model::Job& job);
[[nodiscard]] Categorizing& categorizing(const Core& core) noexcept;
// `Core::import_file_with`, taking over a thumbnail begun `early` when it shows the frame filing
// would pick.
std::int64_t import_file_early(const Core& core, const std::filesystem::path& file, std::optional<std::string> title,
                               std::optional<std::int64_t> parent, bool categorize, std::stop_token stop,
                               EarlyThumb* early);

}  // namespace queue
