/*
 * Moves a path to the Trash through GIO and turns its error into an exception. A GIO that cannot
 * be loaded gives errors::Error, a refused move std::system_error.
 */
#include "core/platform/trash.hpp"

#include <cerrno>
#include <system_error>

#include "core/base/errors.hpp"
#include "core/platform/gio.hpp"

namespace platform {

namespace {

// GIO's words for a refusal are its own; its code says what a reader needs to know.
int errno_of(int gio_code) {
    switch (gio_code) {
    case G_IO_ERROR_NOT_FOUND: return ENOENT;
    case G_IO_ERROR_EXISTS: return EEXIST;
    case G_IO_ERROR_IS_DIRECTORY: return EISDIR;
    case G_IO_ERROR_NOT_DIRECTORY: return ENOTDIR;
    case G_IO_ERROR_NO_SPACE: return ENOSPC;
    case G_IO_ERROR_PERMISSION_DENIED: return EACCES;
    case G_IO_ERROR_READ_ONLY: return EROFS;
    case G_IO_ERROR_NOT_SUPPORTED: return ENOTSUP;
    default: return EIO;
    }
}

}  // namespace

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
    // Copied because the message is freed with the error below, before the throw.
    std::string text = error ? error->message : "trash failed";
    // Codes have meaning only within their domain: the same number from another domain would name
    // an unrelated errno, so it becomes EIO.
    const int code = error && error->domain == g->g_io_error_quark() ? errno_of(error->code) : EIO;
    if (error) g->g_error_free(error);
    throw std::system_error(code, std::generic_category(), text);
}

}  // namespace platform
