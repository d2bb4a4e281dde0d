// The web-view application shell of the desktop program: one GTK application (a single instance
// on the session bus), its windows each holding one web view under a label ("main" first), our
// pages served from the table compiled into the program under klipso-app://localhost/, the
// command channel between those pages and the program, and events put into our pages. GTK and
// WebKit stay behind this header: the rest of the program sees labels, texts and JSON.
//
// Every function here except `quit`, `emit`, `emit_text` and `post` runs on the main thread,
// which the shell's event loop owns once `run` has started it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/context.hpp"

namespace klipso_desktop::shell {

// Our pages' origin; the command channel answers only documents of it.
inline constexpr std::string_view ORIGIN = context::PAGE_ORIGIN;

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
    // Files or links dropped on the main window, after the page was told.
    std::function<void(const std::vector<std::string>& paths)> dropped;
    // Every navigation of every view: whether the view may go to `uri`. Absent: all may.
    std::function<bool(std::string_view label, std::string_view uri)> navigation;
};

struct Options {
    std::string app_id = std::string(context::IDENTIFIER);
    std::string title = std::string(context::PRODUCT);
    std::array<unsigned, 3> version = context::VERSION;
    int width = context::WIDTH;
    int height = context::HEIGHT;
    int min_width = context::MIN_WIDTH;
    int min_height = context::MIN_HEIGHT;
    // Started by a WebDriver: the main view may be driven from outside.
    bool automation = false;
    // With automation: more places our pages may fetch from (`assets::policy_connecting`).
    std::string automation_connect;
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
// Centres the window on its monitor; for `logical` when given (a size just asked for, which the
// window takes only when the window manager has answered).
void centre(std::string_view label, std::optional<Size> logical = std::nullopt);
void iconify(std::string_view label);
// Whether the window is maximised; false when there is no such window.
[[nodiscard]] bool maximized(std::string_view label);
void maximize(std::string_view label);
void unmaximize(std::string_view label);
// Asks the window to close, as its close button does.
void close(std::string_view label);

// ---- drops ----
// The last drop the main window received: its URI list, else its plain text. Any thread.
void record_drop(std::optional<std::string> uris, std::optional<std::string> text);
[[nodiscard]] std::optional<std::string> last_drop();

// ---- web views ----
[[nodiscard]] std::optional<std::string> uri(std::string_view label);
void load(std::string_view label, const std::string& uri);
// Runs a script in the top document of the view; errors are dropped.
void evaluate(std::string_view label, const std::string& script);
// Opens a window of its own with a view labelled `label` on `uri` (hidden windows of later
// parts, and tests).
void open_view(std::string_view label, const std::string& uri, bool shown);

// Sends `payload` as `event` to the listeners of our pages: in every view, or only in the view
// labelled `only`. A view that shows any other document, or whose document has not started
// listening, gets nothing. Events keep their order; a page that does not fetch them loses the
// oldest once tens of megabytes wait for it. Any thread.
void emit(std::string_view event, const json::Value& payload, std::optional<std::string> only = std::nullopt) noexcept;
// The same with the payload already written as one JSON text.
void emit_text(std::string_view event, std::string payload, std::optional<std::string> only = std::nullopt) noexcept;

// Files or links dropped on the window labelled `label` (the text/uri-list lines as dropped),
// handed to the page as the event "klipso://drag-drop" {type, paths, position}: `type` is
// "enter", "over", "drop" or "leave"; file: addresses become paths, web links stay as they are.
// A drop on the main window is also what `last_drop` answers from then on.
void drag_drop(std::string_view label, std::string_view type, const std::vector<std::string>& uris, double x, double y);
// The paths and links of a dropped text/uri-list.
[[nodiscard]] std::vector<std::string> drop_paths(const std::vector<std::string>& uris);

}  // namespace klipso_desktop::shell
