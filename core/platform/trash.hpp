// Moving a file or folder to the user's Trash (the freedesktop Trash, through GIO).
#pragma once

#include <filesystem>

namespace platform {

// Moves `path` to the Trash of its file system. Throws errors::Error with the system's text.
void trash(const std::filesystem::path& path);

}  // namespace platform
