// The AI tool interface's records shared with the rest of the core: one recorded tool call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.hpp"

namespace agent {

// One AI tool call as the call log keeps it.
struct CallRecord {
    std::int64_t id = 0;
    std::int64_t at = 0;  // ms since the epoch: the start in the log, the moment of an event
    std::string who;      // the calling client
    std::string tool;     // the tool's display name
    json::Value args;
    std::string st;  // "run", "ok" or "err"
    std::optional<json::Value> res;
    std::optional<std::int64_t> ms;
};

// {"id","at","who","tool","args","st","res","ms"}; "res" and "ms" are null while it runs.
[[nodiscard]] inline json::Value to_json(const CallRecord& call) {
    json::Value out = json::Value::object();
    out["id"] = call.id;
    out["at"] = call.at;
    out["who"] = call.who;
    out["tool"] = call.tool;
    out["args"] = call.args;
    out["st"] = call.st;
    out["res"] = call.res ? *call.res : json::Value(nullptr);
    out["ms"] = call.ms ? json::Value(*call.ms) : json::Value(nullptr);
    return out;
}

}  // namespace agent
