// Private scratch files of the ffmpeg module: made exclusively under the data folder's
// work/ (the system's temporary folder when the tool box has no data folder) and removed
// when their guard goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace tools {
struct Toolbox;
}

namespace ffmpeg::detail {

// The folder for scratch entries, created when missing.
[[nodiscard]] std::filesystem::path work_dir(const tools::Toolbox& toolbox);

// A file or folder removed (with its content) when the guard goes away.
class ScratchPath {
public:
    ScratchPath() = default;
    explicit ScratchPath(std::filesystem::path path) : path_(std::move(path)) {}
    ScratchPath(ScratchPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchPath& operator=(ScratchPath&& other) noexcept {
        if (this != &other) {
            release();
            path_ = std::move(other.path_);
            other.path_.clear();
        }
        return *this;
    }
    ~ScratchPath() { release(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    void release() noexcept;
    std::filesystem::path path_;
};

// A new empty file "{prefix}XXXXXX{suffix}" in `dir`, made exclusively.
[[nodiscard]] ScratchPath make_file(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);
// A new private folder "{prefix}XXXXXX" in `dir`.
[[nodiscard]] ScratchPath make_dir(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace ffmpeg::detail
