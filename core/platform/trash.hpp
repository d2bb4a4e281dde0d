// Moving a file or folder to the user's Trash (the freedesktop Trash, through GIO).
#pragma once

#include <filesystem>

namespace platform {

// Moves `path` to the Trash of its file system. Throws std::system_error with the nearest errno
// for GIO's refusal (EIO for one it has no counterpart of) and GIO's own text.
void trash(const std::filesystem::path& path);

}  // namespace platform
