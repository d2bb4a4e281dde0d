// The tools that use the user's presets and the one that turns a video into a bundle for an AI
// to read.
#include "core/ai/agent.hpp"

#include "core/ai/agent/inner.hpp"
#include "core/ai/presets_run.hpp"
#include "core/ai/share.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"

namespace agent {

namespace {

// Carries out the preset and sharing tools: JSON arguments are read, handed to the core, and the
// result is built back into a JSON object. The agent flag of a preset is tested both when listing
// and when running, so a preset left out of the list is also refused when asked for by name. A
// preset run splits in two: with a url it queues a job and blocks until the wait ends, otherwise
// it resolves an existing item and runs the later steps directly. Failures leave as exceptions,
// never as a result object.
json::Value string_prop() { return {{"type", "string"}}; }

}  // namespace

// ---- Schemas ----

json::Value preset_run_schema() {
    json::Value own = json::Value::object();
    own["name"] = string_prop();
    own["url"] = string_prop();
    // Only the name is required. Whether a url or an existing item is used is decided at run time
    // in preset_run, so the schema does not express that choice.
    return schema_frame(merge(target_props(), std::move(own)), {"name"});
}

json::Value share_video_schema() {
    json::Value own = json::Value::object();
    own["url"] = string_prop();
    json::Value frames = json::Value::object();
    frames["type"] = "integer";
    frames["minimum"] = 1;
    frames["maximum"] = 20;
    frames["description"] =
        "How many key frames to capture. Leave it out to let Klipso choose by length (6 to 12, about one every 20 "
        "seconds).";
    own["max_frames"] = std::move(frames);
    own["language"] = string_prop();
    return schema_frame(merge(target_props(), std::move(own)));
}

// ---- Arms ----

json::Value preset_list(const queue::Core& core) {
    json::Value list = json::Value::array();
    for (const auto& preset : core.presets()) {
        if (!preset.agent) continue;
        json::Value one = json::Value::object();
        one["name"] = preset.name;
        one["steps"] = preset.steps;
        list.push_back(std::move(one));
    }
    json::Value out = json::Value::object();
    out["presets"] = std::move(list);
    return out;
}

json::Value preset_run(const queue::Core& core, std::string_view who, const json::Value& args, std::stop_token stop) {
    auto name = s(args, "name");
    // A missing, non-string or blank name all end here, because s returns none for each of them.
    if (!name) throw errors::Error(i18n::fill("需要 {name}", {{"name", "name"}}));
    auto preset = core.preset(*name);
    if (!preset) detail::coded("PRESET_NOT_FOUND", i18n::fill("没有叫「{name}」的预设", {{"name", *name}}));
    if (!preset->agent)
        detail::coded("PRESET_NOT_ALLOWED", i18n::fill("用户没有允许 AI 使用预设「{name}」", {{"name", *name}}));

    // The url is looked at first, so it wins when the caller also names a path or an asset_id. A
    // blank url counts as absent and falls through to the existing item.
    if (auto url = s(args, "url")) {
        model::AddRequest request;
        request.url = *url;
        request.preset = *name;
        request.origin = "agent:" + std::string(who);
        auto added = core.add(std::move(request));
        // Abandoning the call leaves the job running in the queue: it is the user's download now.
        auto job = core.wait(added->id, stop);
        // Each state other than Done is reported as a failure, with empty text when the job
        // recorded no error.
        if (job->state != model::JobState::Done) detail::coded("PRESET_FAILED", job->err.value_or(""));
        json::Value out = json::Value::object();
        // Both keys are present in the result even when the job has no path or asset id; the value
        // is then null.
        out["output"] = job->path ? json::Value(detail::path_text(*job->path)) : json::Value();
        out["asset_id"] = job->assetId ? json::Value(*job->assetId) : json::Value();
        return out;
    }

    auto item = target(core, args, stop).first;
    auto outcome = presets::run_post(core, nullptr, *preset, item, stop);
    if (outcome.failure) throw errors::Error(*outcome.failure);
    json::Value outputs = json::Value::array();
    for (const auto& file : outcome.outputs) outputs.push_back(detail::path_text(file));
    // The last output has to be copied before the array is moved into the result two lines below.
    // The emptiness test matters because back() on an empty array is undefined; with no outputs,
    // "output" is null.
    json::Value last = outputs.empty() ? json::Value() : outputs.back();
    json::Value out = json::Value::object();
    out["outputs"] = std::move(outputs);
    out["output"] = std::move(last);
    return out;
}

json::Value share_video(const queue::Core& core, const json::Value& args, std::stop_token stop) {
    share::ShareOpts opts;
    opts.url = s(args, "url");
    // An "asset_id" key of any value, null included, means the caller named an item.
    const bool has_item = (args.is_object() && args.contains("asset_id")) || s(args, "path");
    if (has_item) opts.asset_id = target(core, args, stop).first;
    // Negative numbers are ignored before the cast, since -1 would otherwise wrap to
    // 18446744073709551615. Without a usable number max_frames keeps its default.
    if (auto frames = detail::int64_of(json::at(args, {"max_frames"})); frames && *frames >= 0)
        opts.max_frames = static_cast<std::uint64_t>(*frames);
    opts.language = s(args, "language");

    auto bundle = share::share(core, opts, {}, stop);
    json::Value frames = json::Value::array();
    for (const auto& frame : bundle.frames) frames.push_back(detail::path_text(frame));
    json::Value out = json::Value::object();
    out["markdown"] = bundle.markdown;
    out["frames"] = std::move(frames);
    out["bundle_dir"] = detail::path_text(bundle.dir);
    out["asset_id"] = bundle.asset_id;
    // A bundle without a transcript source yields null here, so the key is present either way.
    out["transcript_source"] = bundle.transcript_source ? json::Value(*bundle.transcript_source) : json::Value();
    return out;
}

}  // namespace agent
