// Installing the waiting package (at quit, or on the restart command) and reopening the new
// version once this process has ended.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"
#include "core/platform/io.hpp"
#include "core/platform/process.hpp"
#include "core/tools/kept.hpp"
#include "desktop/app_update/app_update.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop::app_update {

namespace {

// Puts a verified package in place of the running program and starts the new version after this
// process has gone. Both on_exit and restart take the busy mark and call install, which checks the
// saved release again and picks the method for the package kind. On exit a failure is only logged
// and saved; restart also stops the running tasks first, releases them on failure and throws.
// After a successful restart install, a small shell script waits for the old process to end and
// then runs the relaunch command.
constexpr std::string_view RELAUNCH_SCRIPT = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; shift; exec \"$@\"";

InstallError failure(std::string message) { return InstallError{false, std::move(message)}; }

// The folder in the bundle's place is swapped in one step, so a process killed at any point
// leaves the old bundle or the new one, never a mix.
void install_bundle(const Config& config, const fs::path& package) {
    auto bundle = config.exe ? app_bundle(*config.exe) : std::nullopt;
    if (!bundle) throw errors::Error(i18n::text("这个版本的 Klipso 不能自动更新"));
    const auto parent = bundle->parent_path();
    // The fresh folder is made beside the bundle so that both lie on the same file system, which
    // an exchange in one step needs.
    const auto fresh = platform::create_unique_dir(parent, ".klipso-update-");
    try {
        // The unpacked size is limited too, to four times the package cap, so a small archive
        // can't fill the disk.
        updater::unpack_archive(package, fresh, config.package_cap * 4);
        // The archive holds one bundle folder; one without it holds the bundle's content.
        fs::path root = fresh;
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(fresh)) entries.push_back(entry.path());
        // symlink_status doesn't follow links, so a link named like a bundle isn't taken for the
        // bundle folder; the program below is judged the same way.
        if (entries.size() == 1 && entries[0].filename().string().ends_with(".app") &&
            fs::is_directory(fs::symlink_status(entries[0])))
            root = entries[0];
        const auto program = root / "klipso_desktop";
        if (!fs::is_regular_file(fs::symlink_status(program)) || !tools::is_exe(program))
            throw errors::Error(i18n::text("更新包里没有 klipso_desktop"));
        if (config.on_step) config.on_step("unpacked");
        // The fresh folder may have been made for its owner alone. As it can become the bundle
        // itself, it gets mode 0755 before the switch.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        if (!platform::exchange(root, *bundle)) throw errors::Error(i18n::text("这里的文件系统不能一步换掉 Klipso"));
        if (config.on_step) config.on_step("switched");
    } catch (...) {
        std::error_code ec;
        fs::remove_all(fresh, ec);
        throw;
    }
    // The old bundle now lies in the fresh folder.
    std::error_code ec;
    // This works for both layouts: the old bundle has taken the place of root, which is either the
    // fresh folder or the one bundle folder inside it.
    fs::remove_all(fresh, ec);
}

void install_appimage(const Config& config, const fs::path& package) {
    fs::path target;
    // APPIMAGE names the image file, while the running executable lies inside the mounted image;
    // the executable's path is only the fallback.
    if (auto file = env_text("APPIMAGE")) target = *file;
    else if (config.exe) target = *config.exe;
    else throw errors::Error(i18n::text("这个版本的 Klipso 不能自动更新"));
    // The copy is made beside the target, since a rename can't cross file systems.
    const auto fresh = platform::create_unique_file(target.parent_path(), "." + target.filename().string() + ".new-");
    try {
        auto out = platform::open_file(fresh, O_WRONLY | O_NOFOLLOW);
        platform::append_file(out.get(), package, fresh);
        platform::set_mode(out, 0755);
        // The content goes to disk before the rename, so a crash can't leave the image's name on
        // an incomplete file. The running process keeps the old file open.
        platform::flush_to_disk(out.get(), fresh);
        fs::rename(fresh, target);
    } catch (...) {
        std::error_code ec;
        fs::remove(fresh, ec);
        throw;
    }
}

// A Debian package goes through the system's password prompt: pkexec, else sudo asking with a
// graphical prompt.
std::optional<InstallError> install_deb(const AppUpdate& update, const fs::path& package) {
    const fs::path dpkg = tools::which("dpkg").value_or("/usr/bin/dpkg");
    tools::Command command;
    std::optional<fs::path> askpass;
    bool via_pkexec = false;
    if (auto pkexec = tools::which("pkexec")) {
        command = tools::Command(*pkexec);
        via_pkexec = true;
    } else if (auto sudo = tools::which("sudo")) {
        std::string prompt;
        if (auto zenity = tools::which("zenity"))
            prompt = "exec '" + zenity->string() + "' --password --title Klipso";
        else if (auto kdialog = tools::which("kdialog"))
            prompt = "exec '" + kdialog->string() + "' --password Klipso";
        else
            return failure(i18n::text("系统里没有输入密码用的 pkexec，不能自动更新"));
        // With -A, sudo runs the program named in SUDO_ASKPASS and reads the password from its
        // output. The script needs the execute bit for that, and mode 0700 keeps it to its owner.
        askpass = platform::create_unique_file(update.folder(), ".askpass-");
        platform::write_atomic(*askpass, "#!/bin/sh\n" + prompt + "\n", {.mode = 0700});
        command = tools::Command(*sudo);
        command.arg("-A");
        command.set_env("SUDO_ASKPASS", askpass->string());
    } else {
        return failure(i18n::text("系统里没有输入密码用的 pkexec，不能自动更新"));
    }
    command.arg(dpkg.string()).arg("-i").arg(package.string());
    // Only the error output is of use here: its last line becomes the message for the user.
    command.out = tools::Stdio::Null;
    std::optional<InstallError> result;
    try {
        auto ran = tools::run_full(command, std::nullopt);
        // pkexec exits with 126 when the user dismisses the password dialog. That is kept apart as
        // a cancellation, whose wording comes from InstallError::text.
        if (via_pkexec && ran.code == 126) result = InstallError{true, {}};
        else if (!ran.ok) {
            auto lines = text::lines(ran.err);
            std::string last = lines.empty() ? std::string() : std::string(text::trim(lines.back()));
            result = failure(i18n::fill("安装包没有装上（退出码 {code}）：{error}",
                                        {{"code", ran.code ? std::to_string(*ran.code) : std::string("?")},
                                         {"error", last}}));
        }
    } catch (const std::exception&) {
        result = failure(error_text(std::current_exception()));
    }
    // Exceptions of the run were turned into a result above, so the prompt script is removed on
    // those paths as well.
    if (askpass) {
        std::error_code ec;
        fs::remove(*askpass, ec);
    }
    return result;
}

}  // namespace

std::string InstallError::text() const { return cancelled ? i18n::text("取消了输入密码") : message; }

// The caller must hold the busy mark and release it on failure; nothing here touches it. Errors of
// reading, verifying and installing come back as InstallError values.
std::expected<std::string, InstallError> install(AppUpdate& update) {
    auto ready = update.ready_path();
    if (!ready) return std::unexpected(failure(i18n::text("还没有下载好的新版本")));
    const auto& [saved, package] = *ready;
    std::optional<Update> release;
    try {
        // The saved record is compared with the running version again. If the program was updated
        // some other way since the download, the package may no longer be newer, and it isn't
        // installed.
        release = read_release(saved.raw, update.config());
    } catch (const std::exception&) {
        return std::unexpected(failure(error_text(std::current_exception())));
    }
    if (!release) return std::unexpected(failure(i18n::text("下载好的版本已经不比现在的新")));
    try {
        verify_package(update.config(), package, *release);
    } catch (const std::exception&) {
        // A package that no longer verifies is dropped, so later attempts don't meet it again.
        // After other failures it stays and can be tried once more.
        update.drop_ready();
        return std::unexpected(failure(error_text(std::current_exception())));
    }
    SPDLOG_INFO("Klipso 更新：开始装 {}", saved.version);
    const auto& kind = update.config().kind;
    try {
        if (kind == "app") install_bundle(update.config(), package);
        else if (kind == "appimage") install_appimage(update.config(), package);
        else if (kind == "deb") {
            if (auto error = install_deb(update, package)) return std::unexpected(*error);
        } else
            return std::unexpected(failure(i18n::text("这个版本的 Klipso 不能自动更新")));
    } catch (const std::exception&) {
        return std::unexpected(failure(error_text(std::current_exception())));
    }
    // Dropped only after success, so the same package isn't installed a second time.
    update.drop_ready();
    return saved.version;
}

void on_exit(bool quitting) noexcept {
    // The function is noexcept, so an exception leaving it would end the process; failures are
    // logged instead.
    try {
        auto update = current();
        if (!update) return;
        auto status = update->status();
        auto latest = json::string_at(status, {"latest"});
        if (status["state"] != "ready" || !status["auto"].get<bool>() || !status["installOnQuit"].get<bool>() ||
            quitting || !status["blocked"].is_null() || !latest || update->fails(*latest) > 2)
            return;
        if (!update->try_busy()) return;
        auto installed = install(*update);
        if (installed) {
            SPDLOG_INFO("Klipso 更新：退出时装好了 {}，下次打开就是新版", *installed);
            return;
        }
        auto text = installed.error().text();
        SPDLOG_WARN("Klipso 更新：退出时没装成：{}", text);
        auto now = update->config().clock->now_ms();
        update->save(update->change([&](Inner& in) {
            in.saved.error = Problem{"install", text, now};
            // Each failed install on exit counts against the version. After the third the count is
            // above 2 and the condition above skips it.
            ++in.saved.fails[*latest];
        }));
    } catch (const std::exception& error) {
        SPDLOG_WARN("Klipso 更新：退出时没装成：{}", error.what());
    }
}

void restart(AppUpdate& update) {
    if (!update.try_busy()) throw errors::Error(i18n::text("正在检查或下载更新，稍等一下"));
    std::optional<std::string> version;
    // Read before installing, because install drops the ready package when it succeeds or when the
    // signature fails, and the failure below is counted against this version.
    if (auto ready = update.snapshot().saved.ready) version = ready->version;
    std::optional<queue::Core> core;
    if (update.config().core) core = update.config().core();
    if (core) {
        auto held = core->hold_for_update();
        if (held > 0) SPDLOG_INFO("Klipso 更新：{} 个任务先停下，新版打开后接着下", held);
    }
    update.set_state("installing");

    std::expected<std::string, InstallError> installed = std::unexpected(InstallError{});
    try {
        // get() waits for the install to end and rethrows here what it threw, so one handler
        // covers both.
        installed = std::async(std::launch::async, [&] { return install(update); }).get();
    } catch (const std::exception&) {
        installed = std::unexpected(failure(error_text(std::current_exception())));
    }
    if (!installed) {
        // The tasks held above go on, since this process keeps running after a failed install.
        if (core) (void)core->release_held(true);
        auto text = installed.error().text();
        // The package is still there after a cancelled prompt, which leads back to "ready"; if
        // install dropped it, the version is only "available" and has to be fetched again.
        update.fail("install", text, version, update.ready_path() ? "ready" : "available");
        update.clear_busy();
        throw errors::Error(text);
    }
    SPDLOG_INFO("Klipso 更新：{} 装好了，重新打开", *installed);
    auto command = relaunch_command(update.config());
    if (auto error = relaunch_after_exit(update, command)) throw errors::Error(*error);
}

// Candidates are tried in order: the bundle's program, the AppImage file, the running executable.
// With KLIPSO_HOME set the bundle is skipped. The arguments of this start are passed on unchanged.
tools::Command relaunch_command(const Config& config) {
    const bool portable = env_text("KLIPSO_HOME").has_value();
    std::optional<fs::path> program;
    if (!portable && config.kind == "app" && config.exe) {
        if (auto bundle = app_bundle(*config.exe)) program = *bundle / "klipso_desktop";
    }
    // A mounted AppImage's own executable vanishes with this process: the image file is what
    // starts again.
    std::error_code ec;
    if (auto image = env_text("APPIMAGE"); !program && image && fs::is_regular_file(*image, ec)) program = *image;
    if (!program && config.exe) {
        auto path = config.exe->string();
        // After a package replaced the program, the kernel reports the old file as deleted.
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        program = path;
    }
    if (!program) throw errors::Error(i18n::text("找不到正在运行的 Klipso 程序"));
    if (portable) SPDLOG_INFO("测试数据目录：自己重新打开（带着环境变量）");
    tools::Command command(*program);
    for (const auto& arg : config.args) command.arg(arg);
    return command;
}

std::optional<std::string> relaunch_after_exit(AppUpdate& update, const tools::Command& command) {
    const auto log = update.paths().root / "relaunch.log";
    platform::Fd err;
    try {
        err = platform::open_file(log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    } catch (const std::exception& error) {
        // The log only takes the script's error output, so failing to open it doesn't stop the
        // relaunch; -1 is passed in place of a descriptor.
        SPDLOG_WARN("Klipso 更新：打不开 relaunch.log：{}", error.what());
    }
    const pid_t waited = update.config().waited ? update.config().waited : platform::own_pid();
    tools::Command script("/bin/sh");
    // After -c and the script, "sh" becomes $0 and the process id $1. For id 4242 the loop runs
    // "kill -0 4242", which sends no signal and only tests whether the process exists. Then shift
    // drops the id, and exec runs the program with its own arguments, each kept whole by the
    // quoted "$@".
    script.arg("-c").arg(std::string(RELAUNCH_SCRIPT)).arg("sh").arg(std::to_string(waited));
    script.arg(command.program.string());
    for (const auto& arg : command.args) script.arg(arg);
    try {
        tools::start_kept(script, err ? err.get() : -1, {});
    } catch (const std::exception&) {
        return error_text(std::current_exception());
    }
    std::string line = text::lossy_utf8(command.program.string());
    for (const auto& arg : command.args) line += " " + text::lossy_utf8(arg);
    SPDLOG_INFO("Klipso 更新：退出以后重新打开：{}", line);
    // Asked for last: the script must already be started, and it waits for exactly this exit. If
    // starting it failed, the error was returned above and the program stays open.
    if (update.config().exit_app) update.config().exit_app();
    return std::nullopt;
}

}  // namespace klipso_desktop::app_update
