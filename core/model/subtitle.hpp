// Subtitle records shared by the core: one timed line of a subtitle track.
#pragma once

#include <string>

#include "core/base/json.hpp"

namespace subtitle {

// One timed subtitle line; times in seconds.
struct Cue {
    double start = 0;
    double end = 0;
    std::string text;
    friend bool operator==(const Cue&, const Cue&) = default;
};

// {"start","end","text"}
[[nodiscard]] inline json::Value to_json(const Cue& cue) {
    json::Value out = json::Value::object();
    out["start"] = json::number(cue.start);
    out["end"] = json::number(cue.end);
    out["text"] = cue.text;
    return out;
}

}  // namespace subtitle
