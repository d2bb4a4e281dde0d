#include "core/platform/trash.hpp"

#include <gio/gio.h>

#include "core/base/errors.hpp"

namespace platform {

void trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved) return;
    std::string text = error ? error->message : "trash failed";
    if (error) g_error_free(error);
    throw errors::Error(text);
}

}  // namespace platform
