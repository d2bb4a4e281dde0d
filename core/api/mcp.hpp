// The back end through which the MCP server and the command line run one AI tool call: the
// running desktop application, an in-process core, or whichever of the two answers.
#pragma once

#include <string_view>

#include "core/base/json.hpp"

namespace mcp {

class Backend {
public:
    virtual ~Backend() = default;
    // Runs the tool for the caller named `client` and answers its JSON result; throws the
    // tool's error (its text a code in capitals, ": " and the message) or the transport's.
    virtual json::Value call(std::string_view client, std::string_view tool, const json::Value& args) = 0;
};

}  // namespace mcp
