// klipso_desktop with two test hooks:
// - a stand-in for the self-update code's exit step: it writes whether the quit came from a
//   signal to standard error ("update exit: signal" or "update exit: normal") and then sleeps
//   KLIPSO_TEST_EXIT_SLEEP seconds (0 when unset), as an exit that hangs would;
// - with KLIPSO_TEST_VIEWS set, once set-up is done it opens the views "login-bar" and
//   "page-reader" on our page and has each call commands; the sign-in bar logs through js_log
//   what add_job answered it, and what listening and a window operation answered it;
// - with KLIPSO_TEST_DROP set, once set-up is done it hands the main window a drop of a file
//   and a web link every second, as GTK would after a drag from another program;
// - KLIPSO_TEST_TIMES "catch_up,backfill,clip_window,clip_watch" in milliseconds shortens the
//   start-up jobs' waits and the clipboard prompt's limit and watch interval;
// - with KLIPSO_TEST_HOLD_READY set to a file's path, the main page's `clip_check` calls (the
//   page saying it is ready) are held until that file exists, then go through in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include "desktop/desktop.hpp"

namespace {

constexpr const char* BAR_SCRIPT =
    "if (window.klipsoShell && !window.__tried) { window.__tried = true;"
    " window.klipsoShell.invoke('add_job', {req: {url: 'http://127.0.0.1:9/x.mp4'}})"
    " .then((v) => 'served ' + JSON.stringify(v), (e) => 'refused ' + e)"
    " .then((m) => window.klipsoShell.invoke('js_log', {level: 'info', msg: 'login-bar add_job: ' + m}));"
    " for (const [what, call] of [['listen', () => window.klipsoShell.listen('klipso://event', () => {})],"
    "   ['minimize', () => window.klipsoShell.op('minimize')]])"
    "   call().then(() => 'served', (e) => 'refused ' + e)"
    "   .then((m) => window.klipsoShell.invoke('js_log', {level: 'info', msg: 'login-bar ' + what + ': ' + m})); }";
constexpr const char* READER_SCRIPT =
    "if (window.klipsoShell && !window.__tried) { window.__tried = true;"
    " window.klipsoShell.invoke('js_log', {level: 'info', msg: 'page-reader was served'}).catch(() => {}); }";

void open_views() {
    while (!klipso_desktop::app()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)klipso_desktop::shell::post([] {
        klipso_desktop::shell::open_view("login-bar", "klipso-app://localhost/index.html", true);
        klipso_desktop::shell::open_view("page-reader", "klipso-app://localhost/index.html", true);
    });
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)klipso_desktop::shell::post([] {
            klipso_desktop::shell::evaluate("login-bar", BAR_SCRIPT);
            klipso_desktop::shell::evaluate("page-reader", READER_SCRIPT);
        });
    }
}

void drop_files() {
    while (!klipso_desktop::app()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)klipso_desktop::shell::post([] {
            klipso_desktop::shell::drag_drop("main", "drop", {"file:///tmp/a%20b.mp4", "https://example.com/v?id=1"}, 12, 34);
        });
    }
}

// Main-thread state of the held calls; the watcher thread only posts the release.
std::vector<klipso_desktop::shell::Invocation>& held_calls() {
    static std::vector<klipso_desktop::shell::Invocation> calls;
    return calls;
}
bool released = false;

void hold_ready(std::string release_file) {
    klipso_desktop::set_command_hook([](klipso_desktop::shell::Invocation& call) {
        if (released || call.label != "main" || call.cmd != "clip_check") return false;
        held_calls().push_back(std::move(call));
        return true;
    });
    std::thread([release_file] {
        while (!std::filesystem::exists(release_file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!klipso_desktop::shell::post([] {
            released = true;
            auto calls = std::move(held_calls());
            for (auto& call : calls) klipso_desktop::invoke_gate(std::move(call));
        }))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    klipso_desktop::set_update_exit([](bool from_signal) {
        std::fprintf(stderr, "update exit: %s\n", from_signal ? "signal" : "normal");
        std::fflush(stderr);
        const char* sleep = std::getenv("KLIPSO_TEST_EXIT_SLEEP");
        if (sleep) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(sleep)));
    });
    if (std::getenv("KLIPSO_TEST_VIEWS")) std::thread(open_views).detach();
    if (std::getenv("KLIPSO_TEST_DROP")) std::thread(drop_files).detach();
    if (const char* file = std::getenv("KLIPSO_TEST_HOLD_READY"); file && *file) hold_ready(file);
    if (const char* given = std::getenv("KLIPSO_TEST_TIMES")) {
        long ms[4] = {0, 0, 0, 0};
        if (std::sscanf(given, "%ld,%ld,%ld,%ld", &ms[0], &ms[1], &ms[2], &ms[3]) == 4) {
            auto& t = klipso_desktop::times();
            t.catch_up = std::chrono::milliseconds(ms[0]);
            t.backfill = std::chrono::milliseconds(ms[1]);
            t.clip_window = std::chrono::milliseconds(ms[2]);
            t.clip_watch = std::chrono::milliseconds(ms[3]);
        }
    }
    return klipso_desktop::main(argc, argv);
}
