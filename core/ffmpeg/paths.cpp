// Output naming and the small text helpers every ffmpeg argument list uses.
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/ffmpeg/run.hpp"

namespace ffmpeg {

namespace fs = std::filesystem;

namespace {

// Creates `path` only when nothing is there; false when it is taken. Other errors (a missing
// folder) leave the name unreserved: the run then fails with ffmpeg's own message.
bool claim(const fs::path& path, bool& reserved) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        reserved = true;
        return true;
    }
    if (errno == EEXIST) return false;
    std::error_code ec;
    reserved = false;
    return !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path reserve_unique(const fs::path& wanted) {
    bool reserved = false;
    if (claim(wanted, reserved)) return wanted;
    const auto stem = wanted.stem().string();
    const auto ext = wanted.extension().string();
    for (unsigned n = 2;; ++n) {
        auto candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
        if (claim(candidate, reserved)) return candidate;
    }
}

fs::path out_path(const fs::path& input, const std::optional<fs::path>& dir, std::string_view suffix,
                  std::string_view ext) {
    auto stem = input.has_filename() ? input.stem().string() : std::string("output");
    if (stem.empty()) stem = "output";
    fs::path folder;
    if (dir) folder = *dir;
    else if (input.has_parent_path()) folder = input.parent_path();
    else folder = ".";
    return reserve_unique(folder / fmt::format("{}{}.{}", stem, suffix, ext));
}

std::string file_arg(const fs::path& path) {
    std::error_code ec;
    auto abs = fs::absolute(path, ec);
    return (ec ? path : abs).string();
}

std::string fixed(double value, int digits) {
    if (!std::isfinite(value)) value = 0;
    return fmt::format("{:.{}f}", value, digits);
}

}  // namespace ffmpeg
