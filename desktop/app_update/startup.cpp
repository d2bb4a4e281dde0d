// The self-update's start: reading the state, the first run after an update, the held downloads,
// the update folder's sweep, how this copy was installed and whether it may update itself; and
// the daily check.
#include <cstdlib>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/platform/io.hpp"
#include "desktop/app_update/app_update.hpp"

namespace klipso_desktop::app_update {

namespace {

std::mutex DAILY_LOCK;
std::jthread DAILY;

// The state file as saved; a file breaking the rules is kept aside as ".bad" before an empty
// record takes its place.
Saved read_saved(const fs::path& file, std::string_view kind) {
    std::string text;
    try {
        text = platform::read_regular(file, updater::SMALL_CAP);
    } catch (const fs::filesystem_error& error) {
        // A missing file is what a first start looks like, so it gives an empty record without a
        // warning; every other read error is logged and then treated the same way.
        if (error.code() != std::errc::no_such_file_or_directory)
            SPDLOG_WARN("Klipso 更新：读不了 state.json：{}", error.what());
        return {};
    } catch (const std::exception& error) {
        SPDLOG_WARN("Klipso 更新：读不了 state.json：{}", error.what());
        return {};
    }
    // The record is accepted whole or not at all: one field of the wrong type also costs the fail
    // counts and the ready package.
    if (auto saved = parse_saved(text, kind)) return *saved;
    (void)platform::move_aside(file, "Klipso 更新：state.json 的内容不对");
    return {};
}

// The AppImage runtime sets APPIMAGE to the image file itself, while the running executable lies
// inside its temporary mount. Callers therefore prefer this path and fall back to config.exe when
// it is unset or empty.
std::optional<std::string> appimage_file() {
    auto file = env_text("APPIMAGE");
    if (!file) return std::nullopt;
    return file;
}

// An install killed half way leaves what it made beside the application: the folder it unpacked
// into (holding the new bundle, or the old one once they were swapped) or the new image. No
// install of this process has started yet, so whatever carries those names is such a leftover.
void sweep_beside(const Config& config) {
    // Stays empty for the kinds that leave nothing beside the application, and the sweep then ends
    // before it reads a folder.
    std::optional<fs::path> folder;
    std::string prefix;
    if (config.kind == "app" && config.exe) {
        if (auto bundle = app_bundle(*config.exe)) {
            folder = bundle->parent_path();
            prefix = ".klipso-update-";
        }
    } else if (config.kind == "appimage") {
        fs::path image = appimage_file() ? fs::path(*appimage_file()) : config.exe.value_or(fs::path());
        if (!image.empty()) {
            folder = image.parent_path();
            // An image named "Klipso.AppImage" gives the prefix ".Klipso.AppImage.new-", so the
            // image itself and its neighbours do not match.
            prefix = "." + image.filename().string() + ".new-";
        }
    }
    if (!folder || folder->empty()) return;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (gone) SPDLOG_WARN("Klipso 更新：没能删掉上次没装完留下的 {}：{}", it->path().string(), gone.message());
        else SPDLOG_INFO("Klipso 更新：删掉了上次没装完留下的 {}", it->path().string());
    }
}

}  // namespace

// Finds out by creating a file, because permission bits alone do not show a read-only mount. The
// result is an error code, not a yes or no: an empty code means the folder can be written, so a
// result that tests as true means it cannot.
std::error_code writable(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    try {
        auto probe = platform::create_unique_file(folder, ".klipso-update-probe");
        // A probe that cannot be removed does not change the answer, since creating it was the
        // test.
        fs::remove(probe, ec);
        return {};
    } catch (const std::system_error& error) {
        return error.code();
    }
}

// A file just created in the parent shows which user new files belong to, and the bundle must have
// that same owner. If the probe cannot be made or an owner cannot be read, the answer is false,
// which decide turns into asking for a password.
bool bundle_is_mine(const fs::path& bundle, const fs::path& parent) {
    fs::path probe;
    try {
        probe = platform::create_unique_file(parent, ".klipso-update-probe");
    } catch (const std::exception&) {
        return false;
    }
    // The owner has to be read while the probe still exists, so the removal comes after both
    // lookups.
    auto mine = platform::entry_owner(probe);
    auto theirs = platform::entry_owner(bundle);
    std::error_code ec;
    fs::remove(probe, ec);
    // 0200 is the owner's write bit: mode 0755 passes, 0555 does not.
    return mine && theirs && mine->uid == theirs->uid && (theirs->mode & 0200) != 0;
}

std::optional<fs::path> app_bundle(const fs::path& exe) {
    auto folder = exe.parent_path();
    if (folder.empty() || !folder.filename().string().ends_with(".app")) return std::nullopt;
    return folder;
}

// "unsupported" and any code without a line of its own end at the general sentence, so a new code
// still gives readable text.
std::string blocked_text(std::string_view blocked) {
    if (blocked == "dmg") return i18n::text("在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹");
    if (blocked == "translocated") return i18n::text("先把 Klipso 拖进「应用程序」文件夹再打开，才能自动更新");
    if (blocked == "readonly") return i18n::text("Klipso 所在的文件夹不能写入，不能自动更新");
    if (blocked == "no_pkexec") return i18n::text("系统里没有输入密码用的 pkexec，不能自动更新");
    if (blocked == "test") return i18n::text("测试数据目录下不自动更新");
    return i18n::text("这个版本的 Klipso 不能自动更新");
}

Blocking decide(const Config& config) {
    // Comes before the checks of the installation, so a test data folder with an official endpoint
    // is blocked for every kind. Other endpoints stay usable there. An empty prefix must be
    // excluded because every string starts with it.
    if (env_text("KLIPSO_HOME") && !config.official_prefix.empty()) {
        for (const auto& endpoint : config.endpoints)
            if (endpoint.starts_with(config.official_prefix)) return {"test", false};
    }
    if (!config.exe) return {"unsupported", false};
    const auto& kind = config.kind;
    if (kind == "appimage") {
        fs::path file = appimage_file() ? fs::path(*appimage_file()) : *config.exe;
        auto folder = file.parent_path();
        std::error_code ec;
        // The new image is made beside the old one, so the folder's permissions count here, not
        // those of the image. A true value from writable is an error.
        if (folder.empty() || !fs::is_directory(folder, ec) || writable(folder)) return {"readonly", false};
        return {};
    }
    if (kind == "nsis") return {};
    if (kind == "app") {
        auto bundle = app_bundle(*config.exe);
        if (!bundle || bundle->parent_path().empty()) return {"unsupported", false};
        auto parent = bundle->parent_path();
        auto error = writable(parent);
        // A read-only file system (a mounted image, a read-only mount) can never be updated.
        if (error == std::errc::read_only_file_system) return {"readonly", false};
        // A writable parent is not enough to do without a password: the bundle in it may belong to
        // another user. Errors other than a read-only file system, such as a denied permission,
        // reach the line below and leave the update possible with a password.
        if (!error) return {std::nullopt, !bundle_is_mine(*bundle, parent)};
        return {std::nullopt, true};
    }
    if (kind == "deb") {
        for (auto name : {"pkexec", "zenity", "kdialog"})
            if (tools::which(name)) return {std::nullopt, true};
        return {"no_pkexec", false};
    }
    return {"unsupported", false};
}

std::shared_ptr<AppUpdate> init(const config::Paths& paths, Config config) {
    const fs::path folder = paths.root / "app-update";
    Saved saved = read_saved(folder / "state.json", config.kind);
    const std::string version = config.version;

    std::optional<std::string> updated_from;
    // With last_run 1.4.0 and version 1.5.0, updated_from becomes 1.4.0 and the old failures are
    // forgotten. A first start, an unchanged version or a downgrade leaves both as they were.
    if (saved.last_run && updater::newer(version, *saved.last_run)) {
        updated_from = saved.last_run;
        saved.fails.clear();
        saved.error.reset();
        SPDLOG_INFO("Klipso 已从 {} 更新到 {}", *saved.last_run, version);
    }
    // Must follow the comparison above; set earlier, the two versions would be equal and no update
    // would be noticed.
    saved.last_run = version;

    if (config.core) {
        if (auto core = config.core()) {
            try {
                // Called at every start and told whether an update took place. A failure is only
                // logged, so the program still starts.
                auto resumed = core->release_held(updated_from.has_value());
                if (!resumed.empty()) SPDLOG_INFO("Klipso 更新：更新前在下载的 {} 个任务接着下", resumed.size());
            } catch (const std::exception& error) {
                SPDLOG_WARN("Klipso 更新：没能放开更新前停下的任务：{}", error.what());
            }
        }
    }

    std::error_code ec;
    if (saved.ready) {
        auto file = folder / saved.ready->file;
        // After 1.5.0 is installed, its own package is no longer newer and goes. symlink_status
        // does not follow links, so a link under the package's name does not count as a package.
        const bool keep = updater::newer(saved.ready->version, version) &&
                          fs::is_regular_file(fs::symlink_status(file, ec));
        if (!keep) {
            fs::remove(file, ec);
            saved.ready.reset();
        }
    }

    // Leftover downloads, older packages and temporary files go; files kept aside as ".bad"
    // stay for whoever looks into why the state was lost.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name == "state.json" || name.ends_with(".bad") || (saved.ready && name == saved.ready->file)) continue;
        std::error_code gone;
        // This removal does not descend, so a subfolder with content stays and its error is
        // dropped.
        fs::remove(it->path(), gone);
    }

    sweep_beside(config);

    // With 1.5.0 running, the counts for 1.4.9 and 1.5.0 go and the one for 1.6.0 stays.
    std::erase_if(saved.fails, [&](const auto& entry) { return !updater::newer(entry.first, version); });

    Inner inner;
    inner.kind = config.kind;
    auto blocking = decide(config);
    inner.blocked = blocking.blocked;
    inner.needs_password = blocking.needs_password;
    // A package kept from an earlier run makes the state "ready" at once, without another
    // download.
    if (saved.ready) {
        if (auto notes = json::at(saved.ready->raw, {"notes"}); notes && notes->is_string())
            inner.notes = notes->get<std::string>();
        inner.latest = saved.ready->version;
        inner.state = "ready";
    }
    inner.updated_from = updated_from;
    inner.saved = saved;

    // config is moved away here, so everything that reads it must come before; later lines use
    // update->config().
    auto update = std::make_shared<AppUpdate>(std::move(config), paths, std::move(inner));
    // Saved at every start, because the next start compares its version with this last_run.
    update->save(saved);
    SPDLOG_INFO("Klipso 更新：安装方式 {}，{}", update->config().kind,
                blocking.blocked ? "装不了（" + *blocking.blocked + "）" : std::string("能自动更新"));
    // Has to precede the thread, since daily ends as soon as current() is empty.
    set_current(update);
    if (update->config().schedule) {
        std::lock_guard guard(DAILY_LOCK);
        // Assigning to a running jthread asks the old thread to stop and joins it, so a repeated
        // start waits here with the lock held. The captured pointer keeps the object alive as long
        // as the loop runs.
        DAILY = std::jthread([update](std::stop_token stop) { daily(update, stop); });
    }
    return update;
}

void daily(const std::shared_ptr<AppUpdate>& update, std::stop_token stop) {
    const auto& clock = *update->config().clock;
    if (!clock.sleep_for(update->config().first_wait, stop)) return;
    for (bool first = true;; first = false) {
        if (!current()) return;
        auto inner = update->snapshot();
        const auto now = clock.now_ms();
        // The first round checks whatever last_check says. Later rounds need a full day since the
        // last check, and a gap of exactly DAY_MS is enough.
        const bool due = first || !inner.saved.last_check || now - *inner.saved.last_check > util::DAY_MS - 1;
        // Only "test" suppresses the check; a copy blocked for another reason, such as "readonly",
        // still looks for new versions.
        if (inner.blocked != std::optional<std::string>("test") && due) (void)check(*update);
        if (!clock.sleep_for(update->config().every, stop)) return;
    }
}

}  // namespace klipso_desktop::app_update
