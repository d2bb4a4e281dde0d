// The desktop's clipboard writer: the system clipboard written through GTK 3, which the desktop
// program installs into the core's clipboard slot (pasteboard::install). Text is offered as
// UTF8_STRING and text/plain;charset=utf-8, HTML as text/html, a file list as text/uri-list and
// x-special/gnome-copied-files, all in one change of the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/pasteboard.hpp"

namespace klipso_desktop::clipboard {

// Writes the CLIPBOARD selection of GTK's default display. Every GTK call runs on the main
// loop's thread (main_loop::call); a write from another thread waits at most `wait` for the
// loop. `display` is what opening GTK answered (gtk_init_check): without a display every write
// fails at once.
class Writer final : public pasteboard::Writer {
public:
    Writer(bool display, std::chrono::milliseconds wait) : display_(display), wait_(wait) {}
    // Throws errors::Error with the reason (no display, the loop did not answer in time, GTK
    // refused); the clipboard then keeps what it held.
    void write(const pasteboard::Contents& contents) override;

private:
    bool display_;
    std::chrono::milliseconds wait_;
};

// Installs a Writer into the core's clipboard slot.
void install(bool display, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Starts counting owner changes of the CLIPBOARD selection (main thread, once).
void watch();
// The count so far: raised on the main loop as each change's notice arrives, read here without
// GTK.
[[nodiscard]] std::int64_t change_count() noexcept;
// The count of every change the X server made before now, notices still on their way included
// (main thread; one round trip to the server). A window's end is noted with it: events of the
// program's own, such as a window it destroys, run ahead of the notices waiting on the
// connection, and a copy made there just before would otherwise count as made after.
[[nodiscard]] std::int64_t settled_change_count() noexcept;
// The clipboard's text, read on the main loop within `wait`; none when it holds no text, there
// is no display, or the loop did not answer in time.
[[nodiscard]] std::optional<std::string> read_text(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace klipso_desktop::clipboard
