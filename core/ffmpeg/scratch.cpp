/*
 * Creates uniquely named scratch files and folders and returns each inside a guard that deletes it
 * through release() on destruction or move assignment.
 */
#include "core/ffmpeg/scratch.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "core/ffmpeg/interim_toolbox.hpp"

namespace ffmpeg::detail {

namespace fs = std::filesystem;

fs::path work_dir(const tools::Toolbox& toolbox) {
    fs::path dir = toolbox.data_dir ? *toolbox.data_dir / "work" : fs::temp_directory_path();
    fs::create_directories(dir);
    return dir;
}

void ScratchPath::release() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed deletion from throwing out of this noexcept function.
    fs::remove_all(path_, ec);
}

ScratchPath make_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // Fills in the six X's in place, so tmpl holds the real path afterwards; the suffix length
    // tells it where they end.
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), tmpl);
    ::close(fd);
    return ScratchPath(tmpl);
}

ScratchPath make_dir(const fs::path& dir, std::string_view prefix) {
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
    return ScratchPath(tmpl);
}

}  // namespace ffmpeg::detail
