// Ending the desktop program in order: the end signals, the watchdog that ends a quit that
// hangs, the exit after the shell's loop, and the main window's end.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/tools/tools.hpp"
#include "desktop/desktop.hpp"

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

void kill_tools() noexcept {
    try {
        tools::kill_all();
    } catch (...) {
    }
}

}  // namespace

void set_update_exit(UpdateExit hook) {
    std::lock_guard guard(UPDATE_LOCK);
    UPDATE_EXIT = std::move(hook);
}

void quit_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // One plain thread takes all three signals, which every thread blocks: a stuck main
        // loop or a busy worker never keeps a signal from being seen.
        try {
            std::thread([] {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGTERM);
                sigaddset(&set, SIGHUP);
                sigaddset(&set, SIGINT);
                for (;;) {
                    int signal = 0;
                    if (sigwait(&set, &signal) != 0) continue;
                    quit_on(name_of(signal));
                }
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
    spdlog::default_logger()->flush();
    std::fflush(stderr);
    std::_Exit(0);
}

void on_exit() {
    clear_control();
    kill_tools();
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
    if (label == "login") return;
    if (event == shell::WindowEvent::Destroyed && label == "main") {
        clear_control();
        kill_tools();
    }
}

}  // namespace klipso_desktop
