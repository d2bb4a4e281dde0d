#include "desktop/context.hpp"

#include <algorithm>
#include <cmath>

namespace klipso_desktop::context {

namespace {

// A dark rounded square with a light play mark, drawn once with soft edges.
std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> draw_icon() {
    std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> px{};
    constexpr double R = 7, N = ICON_SIZE;
    for (int y = 0; y < ICON_SIZE; ++y) {
        for (int x = 0; x < ICON_SIZE; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Distance outside the rounded square (negative inside).
            const double qx = std::max(std::abs(cx - N / 2) - (N / 2 - R), 0.0);
            const double qy = std::max(std::abs(cy - N / 2) - (N / 2 - R), 0.0);
            const double outside = std::hypot(qx, qy) - R;
            const double cover = std::clamp(0.5 - outside, 0.0, 1.0);
            // The play mark: a triangle pointing right.
            const bool mark = cx >= 12 && cx <= 23 && std::abs(cy - 16) <= (23 - cx) * 0.62;
            const std::uint8_t shade = mark ? 0xEB : 0x1D;
            auto* p = &px[(y * ICON_SIZE + x) * 4];
            p[0] = shade;
            p[1] = shade;
            p[2] = mark ? 0xEB : 0x1F;
            p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
        }
    }
    return px;
}

}  // namespace

const std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4>& icon() noexcept {
    static const auto pixels = draw_icon();
    return pixels;
}

}  // namespace klipso_desktop::context
