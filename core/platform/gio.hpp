// GIO, opened the first time the desktop's settings or its trash are used: linked, it and the
// eight libraries under it would be loaded on every start of the command line, most of whose
// commands need neither.
#pragma once

#include <gio/gio.h>

#include "core/platform/library.hpp"

namespace platform {

struct Gio {
    Library library;
    KLIPSO_LIBRARY_FUNCTION(g_error_free);
    KLIPSO_LIBRARY_FUNCTION(g_file_new_for_path);
    KLIPSO_LIBRARY_FUNCTION(g_file_trash);
    KLIPSO_LIBRARY_FUNCTION(g_free);
    KLIPSO_LIBRARY_FUNCTION(g_io_error_quark);
    KLIPSO_LIBRARY_FUNCTION(g_object_unref);
    KLIPSO_LIBRARY_FUNCTION(g_settings_get_int);
    KLIPSO_LIBRARY_FUNCTION(g_settings_get_string);
    KLIPSO_LIBRARY_FUNCTION(g_settings_get_strv);
    KLIPSO_LIBRARY_FUNCTION(g_settings_new);
    KLIPSO_LIBRARY_FUNCTION(g_settings_schema_source_get_default);
    KLIPSO_LIBRARY_FUNCTION(g_settings_schema_source_lookup);
    KLIPSO_LIBRARY_FUNCTION(g_settings_schema_unref);
    KLIPSO_LIBRARY_FUNCTION(g_strfreev);

    Gio();
};

// The table, loaded on first use. Throws std::runtime_error when GIO cannot be loaded.
[[nodiscard]] const Gio& gio();

}  // namespace platform
