#include "core/platform/trash.hpp"

#include "core/base/errors.hpp"
#include "core/platform/gio.hpp"

namespace platform {

void trash(const std::filesystem::path& path) {
    const Gio* g = nullptr;
    try {
        g = &gio();
    } catch (const std::exception& e) {
        throw errors::Error(e.what());
    }
    GFile* file = g->g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool moved = g->g_file_trash(file, nullptr, &error);
    g->g_object_unref(file);
    if (moved) return;
    std::string text = error ? error->message : "trash failed";
    if (error) g->g_error_free(error);
    throw errors::Error(text);
}

}  // namespace platform
