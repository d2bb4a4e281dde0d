// The commands around the outside tools: the download engine's update check and status, the
// list of outside tools, and the speech-recognition install as a task.
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "desktop/commands/tasks.hpp"
#include "desktop/commands/tools.hpp"
#include "desktop/install_whisper.hpp"
#include "desktop/startup.hpp"

namespace klipso_desktop {

namespace tool_cmds {

Held& held() noexcept {
    static Held* kept = new Held{.step_event = [](const json::Value& payload) { shell::emit("klipso://event", payload); }};
    return *kept;
}

namespace {

// One check at a time across this program and the command line sharing the data folder; a
// second answers "skipped" at once.
json::Value engine_update(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    const auto mode = a.flag("force") ? updater::CheckMode::Force : updater::CheckMode::Manual;
    auto report = updater::run_check(core.paths().root, core.toolbox(), *core.http(), mode, held().feed);
    return updater::to_json(report);
}

json::Value engine_status(const shell::Invocation&, const Args&) {
    auto core = core_of();
    return updater::status(core.paths().root, core.toolbox(), core.settings().auto_update);
}

json::Value deps_status(const shell::Invocation&, const Args&) {
    auto core = core_of();
    json::Value out = json::Value::array();
    bool models_given = false;
    for (const auto& row : tool_status(core, held().probe)) {
        auto item = tools::to_json(row);
        if (row.key == "whisper" && !models_given) {
            models_given = true;
            item["models"] = core.whisper_models();
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

}  // namespace tool_cmds

namespace install_whisper {

json::Value command(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto model = a.opt_text("model").value_or("");
    if (model.empty()) model = core.settings().whisper_model;
    bool ready = false;
    for (const auto& row : core.toolbox().status())
        if (row.key == "whisper" && row.ok) ready = true;
    return task_cmds::run(core, "setup", i18n::text("语音转文字"), std::nullopt,
                          [core, model, ready](tasks::Reporter& reporter) { return work(reporter, core, model, ready); });
}

}  // namespace install_whisper

const Group& tools_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"engine_update", Async, "force:flag?", tool_cmds::engine_update},
        {"engine_status", Async, "", tool_cmds::engine_status},
        {"deps_status", Async, "", tool_cmds::deps_status},
        {"install_whisper", Async, "model:text?", install_whisper::command},
    };
    return ROWS;
}

}  // namespace klipso_desktop
