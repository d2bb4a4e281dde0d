// Private pieces the updater's sources share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tools/updater.hpp"

namespace updater {

namespace detail {

// The release files' folder for a tag.
[[nodiscard]] std::string release_base(const Options& options, std::string_view tag);
// Removes a folder of ours; a symbolic link is removed as a link, never followed.
void remove_tree(const Path& path) noexcept;
// Why the engine folders may not be touched: one of them (engines, engines/yt-dlp, its
// .download) is a symbolic link, which would carry installs and deletions elsewhere. None
// when they are plain folders or missing.
[[nodiscard]] std::optional<std::string> linked_folder(const Path& data_dir);
// The last line of a tool's error output, trimmed ("" when there is none).
[[nodiscard]] std::string last_err_line(std::string_view err);

}  // namespace detail
}  // namespace updater
