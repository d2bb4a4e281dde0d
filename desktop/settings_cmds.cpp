// The settings page's commands: settings and presets, the step check, the extension's media
// list, a playlist's chosen entries, the save folder's label, the proxy summary, and the two
// system dialogs (a sound file for the trim tool, the save folder).
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/store/presets.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/library_cmds.hpp"
#include "desktop/menu.hpp"
#include "desktop/shell/dialogs.hpp"

namespace klipso_desktop {

namespace {

// The dialog's choice, none when cancelled; its failure refuses the command.
std::optional<std::string> chosen(shell::Picked picked) {
    // Tested before the path, so a failed dialog ends the command with the dialog's own message
    // and an empty result can only mean that nothing was picked.
    if (picked.error) throw Refusal(*picked.error);
    return picked.path;
}

}  // namespace

json::Value set_settings(const shell::Invocation&, const Args& a) {
    const auto& patch = *a.get("patch");
    auto next = core_of().patch_settings(patch);
    // Runs after the patch is taken, so the menu is applied with the new language in place. A
    // patch that does not name the language leaves the menu alone.
    if (patch.is_object() && patch.contains("language")) menu::apply();
    // Answers with the whole settings that came out of the patch, not with the patch itself.
    return config::to_json(next);
}

json::Value set_presets(const shell::Invocation&, const Args& a) {
    std::vector<presets::Preset> list;
    // The whole list is read before the core is touched: a preset that fails to read throws here
    // and the stored list stays as it was.
    for (const auto& p : *a.get("presets")) list.push_back(presets::preset_from(json::Reader(p)));
    core_of().set_presets(std::move(list));
    return nullptr;
}

json::Value preset_check(const shell::Invocation&, const Args& a) {
    auto preset = presets::preset_from(json::Reader(*a.get("preset")));
    json::Value out = json::Value::array();
    // One boolean per step, in the steps' order: three steps of which the second is unknown give
    // [true, false, true].
    for (const auto& step : preset.steps) out.push_back(presets::Step::parse(step).kind != presets::Step::Kind::Unknown);
    return out;
}

json::Value take_sniffed(const shell::Invocation&, const Args& a) {
    (void)core_of().take_sniffed(a.text("url"));
    return nullptr;
}

json::Value choose_entries(const shell::Invocation&, const Args& a) {
    std::vector<std::string> ids;
    // Every id is converted before the choice is made, so a bad one stops the command with nothing
    // chosen.
    for (const auto& v : *a.get("ids")) ids.push_back(v.get<std::string>());
    json::Value out = json::Value::array();
    for (const auto& job : core_of().choose(a.u64("id"), ids)) out.push_back(model::to_json(*job));
    return out;
}

json::Value save_dir_label(const shell::Invocation&, const Args&) {
    auto dir = core_of().settings().save_dir;
    // An empty setting means no folder was chosen. The text shown then is a translated label, not
    // a path to open.
    return dir.empty() ? i18n::text("影片 › Klipso") : dir;
}

json::Value proxy_status(const shell::Invocation&, const Args&) {
    auto settings = core_of().settings();
    return net::status(settings.proxy_mode, settings.proxy_url);
}

namespace library_cmds {

json::Value pick_audio_file(const shell::Invocation&, const Args&) {
    shell::FileFilter filter{i18n::text("声音§选声音文件的窗口里的文件类型"), {}};
    // The types come as bare extensions: "mp3" becomes the pattern "*.mp3".
    for (const auto& ext : audio_types()) filter.patterns.push_back("*." + ext);
    const auto title = i18n::text("选择一段声音");
    auto path = chosen(shell::ask_file(title, {filter}));
    // Cancelling answers null; a failed dialog has already thrown in `chosen`.
    return path ? json::Value(*path) : json::Value();
}

}  // namespace library_cmds

json::Value choose_save_dir(const shell::Invocation&, const Args&) {
    const auto title = i18n::text("选择保存位置");
    auto path = chosen(shell::ask_folder(title));
    // Cancelling returns before the patch, so the folder saved earlier stays.
    if (!path) return nullptr;
    json::Value patch = json::Value::object();
    // The same key and the same patching as a change sent through set_settings.
    patch["saveDir"] = *path;
    core_of().patch_settings(patch);
    return *path;
}

const std::vector<Bound>& settings_bodies() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<Bound> BODIES = {
        {"set_settings", set_settings},
        {"set_presets", set_presets},
        {"preset_check", preset_check},
        {"take_sniffed", take_sniffed},
        {"choose_entries", choose_entries},
        {"save_dir_label", save_dir_label},
        {"pick_audio_file", library_cmds::pick_audio_file},
        {"choose_save_dir", choose_save_dir},
        {"proxy_status", proxy_status},
    };
    return BODIES;
}

}  // namespace klipso_desktop
