// Output naming and the small text helpers every ffmpeg argument list uses.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/ffmpeg/run.hpp"
#include "core/base/util.hpp"

namespace ffmpeg {

namespace fs = std::filesystem;

fs::path out_path(const fs::path& input, const std::optional<fs::path>& dir, std::string_view suffix,
                  std::string_view ext) {
    // An input without a file name, such as "/a/", falls back to "output"; "/a/clip.mov" with
    // suffix "_cut" and ext "mp4" gives "/a/clip_cut.mp4".
    auto stem = input.has_filename() ? input.stem().string() : std::string("output");
    if (stem.empty()) stem = "output";
    fs::path folder;
    if (dir) folder = *dir;
    else if (input.has_parent_path()) folder = input.parent_path();
    else folder = ".";
    return util::unique_path(folder / fmt::format("{}{}.{}", stem, suffix, ext));
}

std::string file_arg(const fs::path& path) {
    std::error_code ec;
    // The error code overload keeps this from throwing on a filesystem error: the path is then
    // passed on as given.
    auto abs = fs::absolute(path, ec);
    return (ec ? path : abs).string();
}

std::string fixed(double value, int digits) {
    // NaN must go before the clamp, whose comparisons are all false for it and would let it
    // through.
    if (std::isnan(value)) value = 0;
    value = std::clamp(value, -MAX_TIME_SECS, MAX_TIME_SECS);
    return fmt::format("{:.{}f}", value, digits);
}

}  // namespace ffmpeg
