/*
 * Runs a tool call on a queue core in this process, without a stop token to abandon its waits.
 */
#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/ai/agent.hpp"

namespace klipso {

json::Value call_in_process(const queue::Core& core, std::string_view client, std::string_view tool,
                            const json::Value& args) {
    return agent::call(core, client, tool, args);
}

}  // namespace klipso
