// The clipboard prompt (a media link copied in another program is offered once when the user
// comes back to the main window), the clipboard commands, and the navigation guard that turns a
// link dropped on the main window into "klipso://drop-link".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue/clipboard.hpp"

namespace klipso_desktop::clip_ask {

// The gate and the focused windows' labels: two locks, never held together.
struct Gate {
    std::mutex lock;
    ::clipboard::AskGate gate;
};
[[nodiscard]] Gate& gate();
struct Focused {
    std::mutex lock;
    std::vector<std::string> labels;
};
[[nodiscard]] Focused& focused();
// Raised once the page said it is ready (`clip_check`), never lowered.
extern std::atomic<bool> PAGE_READY;

// Takes the browser extension's hint from the data folder and starts the watcher thread.
void start(const std::filesystem::path& data);
void focus_changed(std::string_view label, bool focused);
void clip_check();
// Decides and, when the copy may be offered, sends the core's "clipboard" event.
void ask();

// The clipboard's change count; its text, or none.
[[nodiscard]] std::int64_t count() noexcept;
[[nodiscard]] std::optional<std::string> read_text();

}  // namespace klipso_desktop::clip_ask

namespace klipso_desktop::clip {

// Puts the text on the clipboard; the clipboard facility's message when it could not.
[[nodiscard]] std::optional<std::string> set_text(const std::string& text);

}  // namespace klipso_desktop::clip

namespace klipso_desktop::drag_link {

// Whether a URL is one of the program's own pages (served under the shell's origin).
[[nodiscard]] bool own_page(std::string_view url);
// The navigation hook: other views go freely, the main view only to our own pages; an http(s)
// address it was sent to (a dropped link) becomes the event "klipso://drop-link".
[[nodiscard]] bool nav_guard(std::string_view label, std::string_view url);
// The first link in the last drop's text (its first 4,096 characters), or none.
[[nodiscard]] std::optional<std::string> first_link();

}  // namespace klipso_desktop::drag_link
