// Reaching the desktop application, and starting it hidden when a message needs it.
#include <fcntl.h>

#include "core/api/api.hpp"
#include "core/api/native_host.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/tools/kept.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace native_host {

namespace {

// app_path is a line of text; anything larger is not ours.
constexpr std::size_t MAX_APP_PATH = 64 * 1024;

}  // namespace

std::optional<api::Client> Host::app() const { return api::Client::connect_patient(paths.control()); }

bool launch_app(const fs::path& app, const fs::path& log) {
    if (!app.is_absolute()) {
        SPDLOG_WARN("拉起桌面端失败：{}", "app_path is not an absolute path");
        return false;
    }
    tools::Command command(app);
    command.arg("--background");
    platform::Fd err;
    try {
        err = platform::open_file(log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        // The desktop application's log goes to the file only at "info" unless the user asked
        // for another level.
        if (!command.env_value("KLIPSO_LOG")) command.set_env("KLIPSO_LOG", "info");
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("launch.log: {}", e.what());
    }
    try {
        tools::start_kept(command, err ? err.get() : -1, [](std::optional<int> status, std::string error) {
            if (status) SPDLOG_INFO("拉起的桌面端退出了：{}", *status);
            else SPDLOG_INFO("拉起的桌面端退出了：{}", error);
        });
    } catch (const std::exception& e) {
        SPDLOG_WARN("拉起桌面端失败：{}", e.what());
        return false;
    }
    return true;
}

std::optional<api::Client> ensure_app(const config::Paths& paths, Patience patience, std::stop_token stop) {
    if (auto client = api::Client::connect_patient(paths.control())) return client;
    std::string text;
    try {
        text = platform::read_regular(paths.root / "app_path", MAX_APP_PATH);
    } catch (...) {
        return std::nullopt;
    }
    const fs::path app(std::string(text::trim(text)));
    SPDLOG_INFO("桌面端连不上，打开 {} 再等它（最多 10 秒）", app.string());
    if (!launch_app(app, paths.root / "launch.log")) return std::nullopt;
    for (int i = 0; i < patience.tries; ++i) {
        if (!util::pause(stop, patience.pause)) return std::nullopt;
        if (auto client = api::Client::connect(paths.control())) return client;
    }
    return std::nullopt;
}

}  // namespace native_host
