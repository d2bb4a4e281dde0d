// The engine's status as the command line's `engine` shows it.
#include "core/base/json.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"

namespace updater {

nlohmann::ordered_json status(const Path& data_dir, const tools::Toolbox& box, bool auto_update) {
    auto opt = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    std::optional<Path> program;
    try {
        program = box.path(tools::Tool::YtDlp);
    } catch (const std::exception&) {
    }
    std::optional<std::string> version;
    if (program) {
        try {
            version = exe_version(box, *program);
        } catch (const std::exception&) {
        }
    }
    std::optional<std::string> bundled;
    if (auto copy = box.bundled_ytdlp()) bundled = tools::bundled_ytdlp_version(*copy);
    auto state = load(data_dir);
    out["version"] = opt(version);
    out["source"] = box.ytdlp_source();
    out["path"] = program ? json::Value(program->string()) : json::Value(nullptr);
    out["bundled"] = opt(bundled);
    out["autoUpdate"] = auto_update;
    out["checking"] = checking();
    out["active"] = opt(state.active);
    out["previous"] = opt(state.previous);
    out["latest"] = opt(state.latest);
    out["lastCheck"] = opt(state.last_check);
    out["lastResult"] = opt(last_result_text(state));
    out["lastError"] = opt(state.last_error);
    out["bad"] = state.bad;
    json::Value log = json::Value::array();
    for (auto it = state.log.rbegin(); it != state.log.rend() && log.size() < 10; ++it)
        log.push_back(json::Value::array({it->first, it->second}));
    out["log"] = std::move(log);
    auto js = box.js_runtime();
    out["jsRuntime"] = js ? tools::to_json(*js) : json::Value(nullptr);
    return out;
}

}  // namespace updater
