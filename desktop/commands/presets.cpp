// The preset editor's commands: the presets saved, a preset's steps checked, and the trial run
// of a preset on a library item: the command picks the item, reserves a task id, answers at
// once and leaves the run to a background task whose every step change reaches the preset
// editor as a "preset_step" payload.
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/ai/presets_run.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/library.hpp"
#include "desktop/commands/tasks.hpp"
#include "desktop/commands/tools.hpp"

namespace klipso_desktop::agent_cmds::preset_trial {

namespace fs = std::filesystem;

namespace {

bool file_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The item a trial runs on: the one named, else the newest video or sound among the 50 newest
// items (saved pages and pictures cannot pass a media step).
library::Asset choose(const queue::Core& core, const Args& a) {
    auto& lib = core.library();
    if (a.get("assetId")) {
        auto item = lib.get(a.i64("assetId"));
        if (!item) throw Refusal(i18n::text("素材不存在"));
        if (!file_there(item->path))
            throw Refusal(i18n::fill("文件已经不在了：{path}", {{"path", item->path.string()}}));
        return *item;
    }
    library::Query newest;
    newest.limit = 50;
    for (auto& item : lib.query(newest).first)
        if ((item.type == "video" || item.type == "audio") && file_there(item.path)) return std::move(item);
    throw Refusal(i18n::text("素材库里还没有能用来试运行的视频或音频"));
}

// The folders of the trial's save and move steps, checked before anything runs: the preset's
// own folder (which stands for every step's) as the page wrote it, "~" being the home folder,
// and each step's folder as the run will work it out.
void check_folders(const queue::Core& core, presets::Preset& preset) {
    if (preset.dir) preset.dir = page_path(core, *preset.dir).string();
    for (const auto& text : preset.steps) {
        auto step = presets::Step::parse(text);
        if (step.kind == presets::Step::Kind::Place) (void)page_path(core, preset.target_dir(step.dir).string());
    }
}

}  // namespace

json::Value work(const queue::Core& core, tasks::Reporter& reporter, const presets::Preset& preset,
                 std::int64_t item, std::uint64_t task) {
    const double n = static_cast<double>(std::max<std::size_t>(1, preset.steps.size()));
    const auto send = tool_cmds::held().step_event;
    auto report = presets::run_steps(
        core, preset, item, true,
        [&](const presets::StepResult& step) {
            if (send) send(json::Value{{"type", "preset_step"}, {"task", task}, {"step", presets::to_json(step)}});
            if (step.status != "run") reporter.pct(static_cast<double>(step.index + 1) / n);
        },
        reporter.cancel());
    if (report.failed) throw errors::Error(*report.failed);
    return presets::to_json(report);
}

json::Value command(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto preset = presets::preset_from(json::Reader(*a.get("preset")));
    auto item = choose(core, a);
    check_folders(core, preset);
    const auto task = core.tasks().next_id();
    auto title = i18n::fill("试运行「{name}」· {title}", {{"name", preset.name}, {"title", item.title}});
    // The core owns the run's thread: its shutdown cancels the task and waits for it.
    core.spawn([core, task, title, preset = std::move(preset), id = item.id](std::stop_token stop) {
        std::stop_callback cancel(stop, [&] { (void)core.tasks().cancel_task(task); });
        try {
            (void)core.tasks().run_task_as(task, "preset", title, id,
                                           task_cmds::shown_errors([core, preset, id, task](tasks::Reporter& reporter) {
                                               return work(core, reporter, preset, id, task);
                                           }));
        } catch (const std::exception& failure) {
            // The task's record carries the failure.
            SPDLOG_DEBUG("试运行预设没有完成：{}", failure.what());
        }
    });
    return json::Value{{"task", task}, {"assetId", item.id}, {"title", item.title}};
}

}  // namespace klipso_desktop::agent_cmds::preset_trial

namespace klipso_desktop {

namespace {

json::Value set_presets(const shell::Invocation&, const Args& a) {
    std::vector<presets::Preset> list;
    for (const auto& p : *a.get("presets")) list.push_back(presets::preset_from(json::Reader(p)));
    core_of().set_presets(std::move(list));
    return nullptr;
}

json::Value preset_check(const shell::Invocation&, const Args& a) {
    auto preset = presets::preset_from(json::Reader(*a.get("preset")));
    json::Value out = json::Value::array();
    for (const auto& step : preset.steps) out.push_back(presets::Step::parse(step).kind != presets::Step::Kind::Unknown);
    return out;
}

}  // namespace

const Group& presets_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"set_presets", Main, "presets:[Preset]", set_presets},
        {"preset_check", Main, "preset:Preset", preset_check},
        {"preset_trial", Async, "preset:Preset assetId:i64?", agent_cmds::preset_trial::command},
    };
    return ROWS;
}

}  // namespace klipso_desktop
