#include "desktop/commands/door.hpp"

namespace klipso_desktop {

const std::vector<Bound>& tool_bodies() {
    static const std::vector<Bound> BODIES = {};
    return BODIES;
}

}  // namespace klipso_desktop
