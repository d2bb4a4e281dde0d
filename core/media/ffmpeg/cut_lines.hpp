// Cutting chosen subtitle lines out of library items into one clip: each line is cut with a
// second of margin on both sides (precisely), and several lines are joined in their order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace tools {
class Toolbox;
}
namespace library {
class Library;
}
namespace config {
struct Paths;
}

namespace subtitle {

// One chosen line: a library item and a time range in its timeline.
struct LineCut {
    std::int64_t id = 0;
    double start = 0;
    double end = 0;
};

// Reads {"id","start","end"} (all required) or [id, start, end]. Throws json::DataError.
[[nodiscard]] LineCut read_line_cut(const json::Reader& reader);

// The clip of the chosen lines: one piece next to its item for a single line, else the pieces
// joined into the first item's folder. `progress` gets 0..1 (the task's percentage).
[[nodiscard]] std::filesystem::path cut_lines(std::stop_token stop, library::Library& library,
                                              const tools::Toolbox& toolbox, const config::Paths& paths,
                                              const std::vector<LineCut>& lines,
                                              const std::function<void(double)>& progress);

}  // namespace subtitle
