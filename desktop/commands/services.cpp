/*
 * Gathers the four service groups' command bodies, in the order named, into one list built on
 * first call and then reused.
 */
#include "desktop/services.hpp"

namespace klipso_desktop {

const std::vector<Bound>& service_bodies() {
    static const std::vector<Bound> BODIES = [] {
        std::vector<Bound> all;
        for (auto group : {subs_cmds::bodies, agent_cmds::bodies, ext_cmds::bodies, remote_cmds::bodies})
            for (auto& b : group()) all.push_back(b);
        return all;
    }();
    return BODIES;
}

}  // namespace klipso_desktop
