// The tool group's bodies: the download engine's update check and status, the list of outside
// tools, and the binding of the model test, filing by the model and the preset trial.
#include <spdlog/spdlog.h>

#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "desktop/startup.hpp"
#include "desktop/tool_cmds.hpp"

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

const std::vector<Bound>& tool_bodies() {
    static const std::vector<Bound> BODIES = {
        {"engine_update", tool_cmds::engine_update},
        {"engine_status", tool_cmds::engine_status},
        {"deps_status", tool_cmds::deps_status},
        {"llm_test", category_cmds::llm_test},
        {"categorize_propose", category_cmds::categorize_propose::command},
        {"categorize_rest", category_cmds::categorize_rest::command},
        {"preset_trial", agent_cmds::preset_trial::command},
    };
    return BODIES;
}

}  // namespace klipso_desktop
