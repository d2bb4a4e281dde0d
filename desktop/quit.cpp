// Ending the desktop program in order: the end signals, the watchdog that ends a quit that
// hangs, the exit after the shell's loop, and the main window's end.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/platform/end_signal.hpp"
#include "core/tools/tools.hpp"
#include "desktop/clip.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"
#include "desktop/page_reader.hpp"

namespace klipso_desktop {

std::atomic<bool> QUITTING{false};

namespace {

std::mutex UPDATE_LOCK;
UpdateExit UPDATE_EXIT;

std::string_view name_of(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        default: return "?";
    }
}

void clear_control() noexcept {
    if (auto held = app()) api::clear(held->core);
}

// Kills every tool's process tree, then deletes what the downloads running now had written:
// a half-fetched file must not keep the name of a finished one.
void kill_tools() noexcept {
    try {
        tools::kill_all();
    } catch (...) {
    }
    try {
        if (auto held = app())
            for (const auto& path : queue::drop_unfinished(held->core)) SPDLOG_INFO("没下完就退出了，下了一半的文件已经删掉：{}", path.string());
    } catch (...) {
    }
}

// The queue's saves run on the core's threads; what was asked for before the end is written
// before the process goes, so no job acknowledged to the page is lost by quitting.
void save_queue() noexcept {
    try {
        if (auto held = app()) held->core.flush_queue();
    } catch (...) {
    }
}

}  // namespace

void set_update_exit(UpdateExit hook) {
    std::lock_guard guard(UPDATE_LOCK);
    UPDATE_EXIT = std::move(hook);
}

bool update_exit_set() {
    std::lock_guard guard(UPDATE_LOCK);
    return static_cast<bool>(UPDATE_EXIT);
}

void catch_signals() {
    // Threads that libraries start before the program's first line (WebKit's JavaScript engine
    // has some) may not block the end signals; whichever thread takes one hands it to the pipe
    // that one watcher thread reads.
    (void)platform::pass_signals_to_pipe({SIGTERM, SIGHUP, SIGINT});
}

void quit_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!platform::pass_signals_to_pipe({SIGTERM, SIGHUP, SIGINT})) {
            SPDLOG_WARN("接不住 {}：{}", "SIGTERM/SIGHUP/SIGINT", std::strerror(errno));
            return;
        }
        try {
            std::thread([] {
                for (int sig; (sig = platform::next_passed_signal()) >= 0;) quit_on(name_of(sig));
            }).detach();
        } catch (const std::exception& error) {
            SPDLOG_WARN("接不住 {}：{}", "SIGTERM/SIGHUP/SIGINT", error.what());
        }
    });
}

void quit_on(std::string_view signal) {
    if (QUITTING.exchange(true)) {
        SPDLOG_INFO("又收到 {}：不等了，直接收拾完退出", signal);
        force_quit();
    }
    SPDLOG_INFO("收到 {}：和 Ctrl+Q 一样收拾完再退出", signal);
    shell::quit();
    try {
        std::thread(quit_watchdog).detach();
    } catch (...) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void quit_watchdog() {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    SPDLOG_WARN("正常退出 5 秒还没走完：直接收拾完退出");
    force_quit();
}

void force_quit() {
    clear_control();
    kill_tools();
    save_queue();
    spdlog::default_logger()->flush();
    std::fflush(stderr);
    std::_Exit(0);
}

void on_exit() {
    clear_control();
    remote_cmds::stop();
    subs_cmds::stop();
    kill_tools();
    save_queue();
    UpdateExit hook;
    {
        std::lock_guard guard(UPDATE_LOCK);
        hook = UPDATE_EXIT;
    }
    if (hook) {
        try {
            hook(QUITTING.load());
        } catch (const std::exception& error) {
            SPDLOG_WARN("退出时更新出错：{}", error.what());
        }
    }
    spdlog::default_logger()->flush();
}

void on_window_event(std::string_view label, shell::WindowEvent event) {
    // Only focus events move the focus; a window that goes away loses whatever focus it had.
    if (event == shell::WindowEvent::FocusIn || event == shell::WindowEvent::FocusOut ||
        event == shell::WindowEvent::Destroyed)
        clip_ask::focus_changed(label, event == shell::WindowEvent::FocusIn);
    if (label == "login") return login::on_window_event(event);
    if (event == shell::WindowEvent::Destroyed && label == "main") {
        SPDLOG_INFO("主窗口关了：收拾完退出");
        clear_control();
        remote_cmds::stop();
        kill_tools();
        login::close_all();
        page_reader::close();
    }
}

}  // namespace klipso_desktop
