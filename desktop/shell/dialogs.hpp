// The system's file and folder dialogs (through the desktop portal where the session offers
// one). They never block: the answer comes to a callback on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace klipso_desktop::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.mp3"
};

// The dialog's answer: a local path, none when the user cancelled, or the failure's text.
struct Picked {
    std::optional<std::string> path;
    std::optional<std::string> error;
};

// Opens a dialog for one existing file, or for one folder, with no parent window and no
// starting folder (main thread). `done` is called exactly once, on the main thread.
void pick_file(const std::string& title, const std::vector<FileFilter>& filters, std::function<void(Picked)> done);
void pick_folder(const std::string& title, std::function<void(Picked)> done);

// The same dialogs for a thread other than the main one: shown on the main thread, the caller
// waits for the answer. A dialog that could not be shown answers with an error.
[[nodiscard]] Picked ask_file(const std::string& title, const std::vector<FileFilter>& filters);
[[nodiscard]] Picked ask_folder(const std::string& title);

}  // namespace klipso_desktop::shell
