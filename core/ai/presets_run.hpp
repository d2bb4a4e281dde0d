// The preset runner: carries out a preset's later steps on one library item, after a download,
// from the AI tools or as a trial from the desktop. Steps work on a current file and item that
// a step may replace; media steps work in a scratch folder and only the last one leaves a file,
// beside the starting file, that becomes a new library item. Every step yields a result, told
// to a callback as the run goes and gathered into the run's report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tasks.hpp"

namespace engine {
class JobHandle;
}
namespace queue {
class Core;
struct Services;
}

namespace presets {

// The outcome of one step.
struct StepResult {
    std::size_t index = 0;
    std::string step;    // as written in the preset
    std::string status;  // "run", "ok", "err" or "skip"
    std::string detail;  // why it was skipped, or the error's message
    std::optional<std::filesystem::path> output;
    bool unknown = false;  // the text was not understood; not written to JSON
};
// {"index","step","status","detail","output"}; "output" left out when none.
[[nodiscard]] json::Value to_json(const StepResult& result);

struct RunReport {
    std::vector<StepResult> steps;
    std::vector<std::filesystem::path> outputs;
    std::optional<std::string> failed;
    std::int64_t assetId = 0;
};
// {"steps","outputs","assetId","failed"}; "failed" left out when none.
[[nodiscard]] json::Value to_json(const RunReport& report);

// Called once for a skipped step and twice for one that runs ("run", then "ok" or "err").
using StepCallback = std::function<void(const StepResult&)>;

// What a run lends each step besides the current item and file.
struct RunCtx {
    std::filesystem::path work;         // the data folder's work folder
    std::optional<tasks::Scratch> scratch;  // made on the first media step, removed with the run
    std::filesystem::path start_file;   // the item's file when the run began
    std::string preset_name;
    // The scratch folder, made exclusively under a unique "preset-" name on first use.
    const std::filesystem::path& scratch_dir();
};

// Runs every step in order; never fails as such: every failure lands in the report.
[[nodiscard]] RunReport run_steps(const queue::Core& core, const Preset& preset, std::int64_t item, bool trial,
                                  const StepCallback& callback, std::stop_token stop = {});

// One step of the kinds that run (convert, keep-first, mute, subtitles, transcript, place).
// Updates the item, file and side file in place; the step's output, or throws its error.
std::optional<std::filesystem::path> run_one(const Step& step, const queue::Core& core, const Preset& preset,
                                             std::int64_t& item, std::filesystem::path& file,
                                             std::optional<std::filesystem::path>& side, RunCtx& ctx,
                                             std::int64_t start_item, bool trial, bool last_media,
                                             std::stop_token stop = {});

// Where a media step's new file goes: it becomes the current file, or, from the last media
// step, a new library item beside the starting file named "<name>（<preset>）.<ext>".
std::optional<std::filesystem::path> place_media(const std::filesystem::path& produced, const queue::Core& core,
                                                 const RunCtx& ctx, std::int64_t& item, std::filesystem::path& file,
                                                 bool last_media, std::stop_token stop = {});

// The run after a download (or from the AI tools without a job): no trial, and with a job
// each step's start and every unknown step go to the job's log and its progress.
struct PostOutcome {
    std::vector<std::filesystem::path> outputs;
    std::optional<std::string> failure;
};
[[nodiscard]] PostOutcome run_post(const queue::Core& core, engine::JobHandle* job, const Preset& preset,
                                   std::int64_t item, std::stop_token stop = {});

// Makes a subtitle file for the item's file: from the site when `link` is given, else by
// speech recognition; stores lines and transcript in the library; answers the file's path.
using Subtitler = std::function<std::filesystem::path(const queue::Core& core, std::int64_t item,
                                                      const std::filesystem::path& file,
                                                      std::optional<std::string> link, std::stop_token stop)>;
// Replaces the subtitle job the runner uses (an empty function puts the built-in one back).
void set_subtitler(Subtitler subtitler);

// Fills the queue's hook that runs a preset's later steps after a download.
void install(queue::Services& services);

}  // namespace presets
