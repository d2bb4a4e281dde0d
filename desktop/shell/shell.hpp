// The web-view application shell of the desktop program: one GTK application (a single instance
// on the session bus), its windows each holding one web view under a label ("main" first), our
// pages served from the table compiled into the program under klipso-app://localhost/, the
// command channel between those pages and the program, and events put into our pages. GTK and
// WebKit stay behind this header: the rest of the program sees labels, texts and JSON.
//
// Every function here except `quit`, `emit` and `post` runs on the main thread, which the
// shell's event loop owns once `run` has started it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace klipso_desktop::shell {

// Our pages' origin; the command channel answers only documents of it.
inline constexpr std::string_view ORIGIN = "klipso-app://localhost";

// The answer of one command call; the first answer counts, later ones are dropped. Either may
// be given on any thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(const json::Value& value) = 0;
    virtual void reject(std::string text) = 0;
};

// One call of `window.klipsoShell.invoke(cmd, args)` from a page.
struct Invocation {
    std::string label;  // the calling view's label, as the shell recorded it
    std::string cmd;
    json::Value args;   // an object; {} when the page gave none
    std::shared_ptr<Reply> reply;
};

enum class WindowEvent {
    FocusIn,
    FocusOut,
    Destroyed,
    // Only windows that ask for them (the sign-in window): the size changed; the user clicked
    // the close button, which closes nothing by itself.
    Resized,
    CloseRequested,
};

struct Hooks {
    // Once, when the loop is ready and the main window exists. An exception ends the program
    // with its text.
    std::function<void()> setup;
    // Every command call that came through the channel from one of our documents.
    std::function<void(Invocation)> command;
    std::function<void(std::string_view label, WindowEvent event)> window_event;
    // A second start of the program handed over to this one.
    std::function<void()> second_instance;
};

struct Options {
    std::string app_id = "app.klipso.desktop";
    std::string title = "Klipso";
    std::array<unsigned, 3> version = {0, 5, 0};
    int width = 1440;
    int height = 900;
    int min_width = 640;
    int min_height = 560;
    // Started by a WebDriver: the main view may be driven from outside.
    bool automation = false;
};

// Thrown by `run` when the shell cannot start (no display).
struct StartError : errors::Error {
    using errors::Error::Error;
};

// Opens the display and runs the application until its loop ends; answers the exit status. A
// second start hands over to the first instance and answers 0 at once.
int run(const Options& options, Hooks hooks);
// Sets the shell up on a display GTK has already opened, without an application of its own:
// `run` does this first, and tests build views and windows after it.
void attach(const Options& options, Hooks hooks);
// Asks the loop to end (any thread).
void quit() noexcept;
// Runs `work` on the main thread later; false when it could not be posted (any thread).
bool post(std::function<void()> work) noexcept;

// ---- windows, by label ----
[[nodiscard]] bool exists(std::string_view label);
void show(std::string_view label);
void hide(std::string_view label);
void deiconify(std::string_view label);
void focus(std::string_view label);
[[nodiscard]] bool visible(std::string_view label);

// The monitor of the window (else the primary one) in physical pixels and its scale factor.
struct Monitor {
    double width = 0, height = 0, scale = 1;
};
[[nodiscard]] std::optional<Monitor> monitor_of(std::string_view label);
// The window's size in physical pixels.
struct Size {
    double width = 0, height = 0;
};
[[nodiscard]] std::optional<Size> outer_size(std::string_view label);
// Sets the window's size in logical units.
void set_size(std::string_view label, Size logical);
void centre(std::string_view label);

// ---- web views ----
[[nodiscard]] std::optional<std::string> uri(std::string_view label);
void load(std::string_view label, const std::string& uri);
// Runs a script in the top document of the view; errors are dropped.
void evaluate(std::string_view label, const std::string& script);
// Opens a window of its own with a view labelled `label` on `uri` (hidden windows of later
// parts, and tests).
void open_view(std::string_view label, const std::string& uri, bool shown);

// Sends `payload` as `event` to the listeners of our pages: in every view, or only in the view
// labelled `only`. A view that shows any other document gets nothing. Any thread.
void emit(std::string_view event, const json::Value& payload, std::optional<std::string> only = std::nullopt) noexcept;

// The page compiled into the program at `path` ("/index.html"), with its content type.
struct Asset {
    std::string_view body;
    std::string_view type;
};
[[nodiscard]] std::optional<Asset> asset(std::string_view path) noexcept;

}  // namespace klipso_desktop::shell
