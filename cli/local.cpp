#include <unistd.h>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/ai/agent.hpp"
#include "core/ai/categorize.hpp"
#include "core/base/i18n.hpp"
#include "core/ai/presets_run.hpp"
#include "core/queue/subs.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"

namespace fs = std::filesystem;

namespace klipso {

config::Paths paths() { return config::Paths::from_env(); }

fs::path self_exe() {
    try {
        return fs::read_symlink("/proc/self/exe");
    } catch (...) {
        std::throw_with_nested(errors::Error(i18n::text("找不到 klipso 程序自己的路径")));
    }
}

std::optional<fs::path> sidecar_dir() {
    try {
        return tools::sidecar_dir_of(self_exe());
    } catch (const errors::Error&) {
        return std::nullopt;
    }
}

std::shared_ptr<const http::Client> build_client(const config::Settings& settings) {
    return net::build_with(net::effective_from(settings.proxy_mode, settings.proxy_url));
}

std::tuple<config::Settings, tools::Toolbox, std::shared_ptr<const http::Client>> local_tools(
    const config::Paths& paths) {
    auto settings = config::Settings::read_or_defaults(paths.settings());
    auto box = tools::Toolbox::from_settings(settings, sidecar_dir(), paths.root);
    auto client = build_client(settings);
    return {std::move(settings), std::move(box), std::move(client)};
}

queue::Core local_core(const config::Paths& paths) {
    queue::Options options;
    options.paths = paths;
    options.sidecar_dir = sidecar_dir();
    options.owner = false;
    // A terminal or an AI client has nobody who could pick a quality in the window.
    options.pick_window = false;
    presets::install(options.services);
    subs::install(options.services);
    categorize::install(options.services);
    auto core = queue::Core::open(std::move(options));
    agent::sweep_interrupted(core);
    return core;
}

queue::Core CoreSlot::get_or_open(const config::Paths& paths) {
    // Held across the opening: a second caller waits and then finds the core, and an opening
    // that throws leaves the slot empty.
    std::lock_guard guard(lock_);
    if (!core_) core_ = open_(paths);
    return *core_;
}

std::optional<queue::Core> CoreSlot::get() const {
    std::lock_guard guard(lock_);
    return core_;
}

json::Value Auto::call(std::string_view client, std::string_view tool, const json::Value& args) {
    // Asked afresh on every call: the desktop application may have started or quit meanwhile.
    if (auto desktop = api::Client::connect(paths_.control())) return desktop->call(client, tool, args);
    return call_in_process(slot_->get_or_open(paths_), client, tool, args);
}

config::Settings Auto::settings() { return settings_.read(); }

json::Value Local::call(std::string_view client, std::string_view tool, const json::Value& args) {
    return call_in_process(core_, client, tool, args);
}

config::Settings Local::settings() {
    core_.reload_settings();
    return core_.settings();
}

json::Value Remote::call(std::string_view client, std::string_view tool, const json::Value& args) {
    // Said without knocking at the port: whoever took it over must not receive the token.
    if (!api::is_desktop(client_.pid()))
        throw errors::Error("APP_CLOSED: " +
                            i18n::text("Klipso 桌面程序已经关掉了。重新打开 Klipso，或者重启这个 MCP 服务（不带 --remote 时不用开 Klipso 也能用）"));
    return client_.call(client, tool, args);
}

config::Settings Remote::settings() { return settings_.read(); }

ChosenBackend mcp_backend(Args args, const config::Paths& paths) {
    if (has(args, "--local")) return {"local", std::make_shared<Local>(local_core(paths))};
    auto desktop = api::Client::connect(paths.control());
    if (desktop && has(args, "--remote")) return {"remote", std::make_shared<Remote>(std::move(*desktop), paths)};
    return {"auto", std::make_shared<Auto>(paths, std::make_shared<CoreSlot>())};
}

}  // namespace klipso
