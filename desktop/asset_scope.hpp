// What the page may load through the asset protocol: library files and folders opened to the
// web view as commands answer items that show them.
#pragma once

#include <span>

#include "core/store/library.hpp"

namespace klipso_desktop::asset_scope {

// Opens the items' media files and thumbnails to the page. Never fails towards its caller.
void allow_assets(std::span<const library::Asset> items) noexcept;

}  // namespace klipso_desktop::asset_scope
