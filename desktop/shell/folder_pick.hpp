// The system's folder dialog, shown without blocking the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace klipso_desktop::shell {

// The dialog's answer: the chosen folder, none when cancelled, or the dialog's error text.
struct FolderChoice {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> error;
};

// Shows the folder dialog titled `title` on the main thread and hands its answer to `done`
// (on the main thread); false when the work could not be posted. Any thread.
bool choose_folder(std::string title, std::function<void(FolderChoice)> done);

}  // namespace klipso_desktop::shell
