// The module's small helpers over the tool layer: a prepared command with its arguments,
// a run that must succeed within a time limit, line splitting of tool output, and private
// temporary files under the data folder's work/.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tools.hpp"

namespace ffmpeg::detail {

// A prepared command for the tool with `args` appended; throws the tool box's error.
[[nodiscard]] tools::Command command(const tools::Toolbox& toolbox, tools::Tool tool, std::vector<std::string> args);

// Standard output of a run that succeeded within `limit` (none: no limit). A failed run
// throws errors::Error with the last four lines of its standard error, as `tools::run_ok`
// does; a start failure or the limit throws the tool layer's FailureError.
[[nodiscard]] std::string run_ok(tools::Command command, std::stop_token stop,
                                 std::optional<std::chrono::seconds> limit);
// `tools::run_full` with an optional limit.
[[nodiscard]] tools::Ran run_full(tools::Command command, std::stop_token stop,
                                  std::optional<std::chrono::seconds> limit);

// The lines of a tool's output: split at "\n" with a "\r" before it removed, no empty line
// after a final line break.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);

// The folder for private scratch entries: work/ of the data folder, else the system's
// temporary folder; created when missing.
[[nodiscard]] std::filesystem::path work_dir(const tools::Toolbox& toolbox);

// A private temporary file, removed when the guard goes away.
class TempFile {
public:
    TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // A new empty file "{prefix}XXXXXX{suffix}" in `dir`, made exclusively (mode 0600).
    [[nodiscard]] static TempFile make(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

private:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A new private folder "{prefix}XXXXXX" in `dir` (mode 0700).
[[nodiscard]] std::filesystem::path make_dir(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace ffmpeg::detail
