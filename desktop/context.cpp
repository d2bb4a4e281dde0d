#include "desktop/context.hpp"

namespace klipso_desktop::context {

// Rendered from the mark by the build and compiled in.
extern const std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> ICON_PIXELS;

const std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4>& icon() noexcept { return ICON_PIXELS; }

}  // namespace klipso_desktop::context
