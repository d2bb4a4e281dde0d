// The asset protocol is served by the window's own pieces; until they keep a scope, opening
// items to the page changes nothing here.
#include "desktop/asset_scope.hpp"

namespace klipso_desktop::asset_scope {

void allow_assets(std::span<const library::Asset>) noexcept {}

}  // namespace klipso_desktop::asset_scope
