#include "core/platform/gio.hpp"

namespace platform {

namespace detail {
extern const char GIO_LIBRARY[];  // the soname, found at build time
}

Gio::Gio() : library(detail::GIO_LIBRARY) {}

const Gio& gio() { return loaded<Gio>(); }

}  // namespace platform
