// The working values of one pipeline run and its steps: probing (sites, pages, direct files),
// the HLS probe with the pick wait, the engine run and the steps after the download.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/ytdlp.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/queue/pipeline.hpp"
#include "core/sites/detect.hpp"

// The steps of one run, in the order the pipeline takes them.
namespace queue::steps {

// The HLS rendition to download: its media playlist and its separate audio playlist.
struct Rendition {
    std::string media;
    std::optional<std::string> audio;
};

struct State {
    const Core& core;
    std::uint64_t id;
    const Run& run;
    engine::Ctx ctx;
    std::shared_ptr<JobHandle> job;
    model::AddRequest req;
    std::optional<Preset> preset;
    bool no_watermark = false;
    detect::Detected detected;
    std::string kind = "video";  // the media kind that picks the default save folder
    std::filesystem::path info_path;
    std::optional<Rendition> rendition;
    std::optional<std::string> file_name;  // a direct file's name
    std::optional<model::Section> section;

    [[nodiscard]] std::stop_token stop() const { return run.cancel; }
    // Appends a log line and broadcasts the job.
    void log(std::string text, std::string_view level = "") const;
    // Applies a change to the job and broadcasts it.
    void update(const std::function<void(model::Job&)>& change) const;
    [[nodiscard]] model::Job snapshot() const { return job->snapshot(); }
};

// Where probing hands the run on to.
enum class Next : std::uint8_t { Engine, Hls, Chosen };

// Probing from the unwrapped link to the decision what to download.
[[nodiscard]] Next probe(State& s);
// The yt-dlp probe with its sign-in retries; throws the failure that survives them.
[[nodiscard]] engine::ytdlp::Probed probe_site(State& s, std::vector<std::string> extra_args = {});
// Reads the HLS playlist, records its variants and settles the rendition (the pick wait).
void probe_hls(State& s);
// Chooses the output folder, settles the section, announces and runs the engine; none when
// an image post or Channels run finished the job itself.
[[nodiscard]] std::optional<engine::Output> run_engine(State& s);
// Cut, conversion, filing, the preset's later steps and the end of the job.
void finish(State& s, engine::Output output);
// Writes the probe's JSON where the download engine reads it; throws when it cannot.
void write_info(const std::filesystem::path& path, const json::Value& value);

}  // namespace queue::steps
