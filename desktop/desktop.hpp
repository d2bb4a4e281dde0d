// The desktop program's own pieces around the shell: start-up and set-up, the window functions
// other parts call, the hooks the core calls back into, quitting, the command door, and opening
// links and files.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop {

// ---- start-up ----

// The managed application state: the opened core. Set once by set-up.
struct App {
    queue::Core core;
};
// The managed state; null until set-up has put it in.
[[nodiscard]] std::shared_ptr<const App> app() noexcept;

// What the command line asks.
struct StartOptions {
    std::optional<std::string> page;  // the argument after the first "--page"
    bool background = false;          // some argument is "--background"
    bool automation = false;          // started by a WebDriver ("--automation")
    std::vector<std::string> args;    // every argument, for starting again the same way
};
[[nodiscard]] StartOptions read_args(const std::vector<std::string>& args);

// The pages the program can open at start and navigate to.
[[nodiscard]] bool is_page(std::string_view name) noexcept;

// KLIPSO_HOME's portable layout when it is set and not empty, else the user's folders.
[[nodiscard]] config::Paths data_paths();
// The running program; none when its path cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> app_path();

// The waits of the start-up jobs and the clipboard prompt; a test build shortens them before
// `main`.
struct Times {
    std::chrono::milliseconds catch_up{20'000};
    std::chrono::milliseconds backfill{30'000};
    std::chrono::milliseconds clip_window{60'000};
    std::chrono::milliseconds clip_watch{500};
};
[[nodiscard]] Times& times() noexcept;

// The command with which AI clients start the command-line program as their MCP server.
[[nodiscard]] std::string mcp_command();
// A line the page sends, logged under the page's own target "ui": at error level, else info.
void ui_log(bool error, const std::string& msg);

// The process entry: answers the exit status.
int main(int argc, char** argv);
// The set-up step, on the main thread once the main window exists.
void setup(const StartOptions& options);

// ---- window functions (main thread) ----

void show_main();
// The route of `go_to` for an href: "/library?asset=12", "/downloads" for anything unknown.
[[nodiscard]] std::string route_of(std::string_view href);
void go_to(std::string_view href);
// The window's new logical size when it does not fit its screen; none when it fits.
[[nodiscard]] std::optional<shell::Size> fitted(const shell::Monitor& monitor, const shell::Size& window) noexcept;
void fit_to_screen(std::string_view label);

// ---- hooks ----

// Called by the control API on a worker: posts the work to the main thread and returns.
void focus_hook(api::FocusTarget target);
// Moves a file to the Trash; answers the translated error text, or none.
[[nodiscard]] std::optional<std::string> trash_file(const std::filesystem::path& path);
void on_second_instance();

// ---- quitting ----

extern std::atomic<bool> QUITTING;
// Takes the end signals from the start; `quit_on_signals` acts on them once set-up is done.
void catch_signals();
void quit_on_signals();
void quit_on(std::string_view signal);
[[noreturn]] void force_quit();
void quit_watchdog();
// The orderly end once the shell's loop has stopped.
void on_exit();
void on_window_event(std::string_view label, shell::WindowEvent event);
// What the self-update code does at the end; told whether the quit came from a signal. Empty
// until the self-update code is built.
using UpdateExit = std::function<void(bool from_signal)>;
void set_update_exit(UpdateExit hook);
// Whether a hook is set (a test build sets its own before the program starts).
[[nodiscard]] bool update_exit_set();

// ---- the command door ----

// The gate: refuses a view that may not call the command, else hands the call on.
void invoke_gate(shell::Invocation call);
// Answers false for a name that is not a command.
bool invoke_handler(shell::Invocation& call);
// A test build's look at each call before the gate; answering true takes the call, which the
// hook then answers itself or hands back to `invoke_gate` once it lets such calls pass. Set
// before the program starts, or never.
using CommandHook = std::function<bool(shell::Invocation& call)>;
void set_command_hook(CommandHook hook);
// The text a failed command answers.
[[nodiscard]] std::string e(std::exception_ptr error);

// ---- links and files ----

void open_url(std::string_view url);
void open_path(const std::string& path);
void reveal(const std::optional<std::string>& path);
// Shows the file in the file manager, asked over the session bus without waiting for its answer
// (the folder is opened when none comes). Throws only when the path does not resolve.
void reveal_path(const std::filesystem::path& path);

namespace media_server {
[[noreturn]] void media_src(std::string_view path);
}

}  // namespace klipso_desktop
