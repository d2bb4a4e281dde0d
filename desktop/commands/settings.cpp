// The settings page's commands: the settings, the save folder's label, the proxy summary, and
// the two system dialogs (a sound file for the trim tool, the save folder).
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/commands/library.hpp"
#include "desktop/menu.hpp"
#include "desktop/shell/dialogs.hpp"

namespace klipso_desktop {

namespace {

// The dialog's choice, none when cancelled; its failure refuses the command.
std::optional<std::string> chosen(shell::Picked picked) {
    if (picked.error) throw Refusal(*picked.error);
    return picked.path;
}

}  // namespace

json::Value set_settings(const shell::Invocation& call, const Args& a) {
    const auto& patch = *a.get("patch");
    config::Settings next;
    try {
        next = core_of().patch_settings(patch);
    } catch (const json::DataError& error) {
        // A value of the wrong kind is the caller's argument fault, answered as the table
        // answers one: naming the setting, not as a damaged file of ours.
        throw Refusal(invalid_args("patch", call.cmd, error.what()));
    }
    if (patch.is_object() && patch.contains("language")) menu::apply();
    return config::to_json(next);
}

json::Value save_dir_label(const shell::Invocation&, const Args&) {
    auto dir = core_of().settings().save_dir;
    return dir.empty() ? i18n::text("影片 › Klipso") : dir;
}

json::Value proxy_status(const shell::Invocation&, const Args&) {
    auto settings = core_of().settings();
    return net::status(settings.proxy_mode, settings.proxy_url);
}

namespace library_cmds {

json::Value pick_audio_file(const shell::Invocation&, const Args&) {
    shell::FileFilter filter{i18n::text("声音§选声音文件的窗口里的文件类型"), {}};
    for (const auto& ext : audio_types()) filter.patterns.push_back("*." + ext);
    const auto title = i18n::text("选择一段声音");
    auto path = chosen(shell::ask_file(title, {filter}));
    return path ? json::Value(*path) : json::Value();
}

}  // namespace library_cmds

json::Value choose_save_dir(const shell::Invocation&, const Args&) {
    const auto title = i18n::text("选择保存位置");
    auto path = chosen(shell::ask_folder(title));
    if (!path) return nullptr;
    json::Value patch = json::Value::object();
    patch["saveDir"] = *path;
    core_of().patch_settings(patch);
    return *path;
}

const Group& settings_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"set_settings", Main, "patch:any", set_settings},
        {"save_dir_label", Main, "", save_dir_label},
        {"proxy_status", Async, "", proxy_status},
        {"choose_save_dir", Async, "", choose_save_dir},
        {"pick_audio_file", Async, "", library_cmds::pick_audio_file},
    };
    return ROWS;
}

}  // namespace klipso_desktop
