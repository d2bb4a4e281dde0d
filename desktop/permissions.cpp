#include "desktop/permissions.hpp"

#include <algorithm>

#include "desktop/context.hpp"

namespace klipso_desktop::permissions {

bool allowed(std::string_view label, std::string_view document, std::string_view operation) noexcept {
    if (label != context::MAIN) return false;
    // Local pages only: our own scheme and host, nothing after them but a path.
    const auto origin = context::PAGE_ORIGIN;
    if (!document.starts_with(origin) || document.size() == origin.size() || document[origin.size()] != '/') return false;
    return std::ranges::find(GRANTED, operation) != GRANTED.end();
}

}  // namespace klipso_desktop::permissions
