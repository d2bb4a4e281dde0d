// The free names that util::unique_path and util::unique_dir answer, reserved by creating them
// exclusively: the file-system calls live here, in the platform layer, and the contract with
// the rest of the helpers in core/base/util.hpp.
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

enum class Slot { Reserved, Taken, Free };

// Claims `p` with an exclusive create; when that fails for another reason than the name
// being taken (a folder we cannot write), falls back to whether anything is there.
Slot claim(const fs::path& p, bool folder) noexcept {
    if (folder) {
        if (::mkdir(p.c_str(), 0777) == 0) return Slot::Reserved;
    } else if (int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); fd >= 0) {
        ::close(fd);
        return Slot::Reserved;
    }
    if (errno == EEXIST) return Slot::Taken;
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? Slot::Taken : Slot::Free;
}

fs::path unique(const fs::path& wanted, bool folder) noexcept {
    try {
        auto first = claim(wanted, folder);
        if (first != Slot::Taken) {
            if (first == Slot::Free) SPDLOG_DEBUG("cannot reserve {}; answering it unreserved", wanted.string());
            return wanted;
        }
        fs::path path = wanted;
        if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
        std::string name = text::lossy_utf8(path.filename().string());
        // The extension follows the last dot, unless that dot starts the name (".hidden").
        std::string stem = name, suffix;
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name != "..") {
            stem = name.substr(0, dot);
            suffix = name.substr(dot);
        }
        fs::path folder_path = path.parent_path();
        for (std::uint64_t n = 2;; ++n) {
            fs::path candidate = folder_path / fmt::format("{} ({}){}", stem, n, suffix);
            if (claim(candidate, folder) != Slot::Taken) return candidate;
        }
    } catch (...) {
        return wanted;
    }
}

}  // namespace

fs::path unique_path(const fs::path& path) noexcept { return unique(path, false); }

fs::path unique_dir(const fs::path& path) noexcept { return unique(path, true); }

}  // namespace util
