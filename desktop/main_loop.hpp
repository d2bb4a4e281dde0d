// Work handed to the desktop's GTK main loop: the loop owns every window and clipboard call, so
// another thread posts the work to it and waits on a one-shot reply with a time limit.
#pragma once

#include <chrono>
#include <functional>

namespace klipso_desktop::main_loop {

// Runs `work` on the thread that runs the default GLib main context (the desktop's GTK main
// loop) and waits for it. Called on that thread while the loop runs, it runs `work` at once.
// Answers false when the loop has not taken the work up within `wait`: the work is then dropped
// and never runs. Work the loop has begun is waited for to its end. An exception that `work`
// throws reaches the caller.
[[nodiscard]] bool call(std::function<void()> work, std::chrono::milliseconds wait);

}  // namespace klipso_desktop::main_loop
