// What the queue's own parts reach of one another besides the front-end header: the handle
// through which the pipeline, the engines and the presets runner change a job, and the
// scheduler's steps with the job's end. Tests and benchmarks that drive the scheduler by hand
// include it too; the core's other modules and the front ends use core/queue/queue.hpp alone.
#pragma once

#include <cstdint>

#include "core/engine/engine.hpp"
#include "core/model/model.hpp"
#include "core/queue/queue.hpp"

namespace queue {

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

}  // namespace queue
