// The user's standard folders the freedesktop way: the home folder, the per-user data folder
// ($XDG_DATA_HOME) and the media folders named in user-dirs.dirs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The home folder (HOME, see util::home_dir), else the password database's entry; none
// without either.
[[nodiscard]] std::optional<std::filesystem::path> home_dir() noexcept;

// $XDG_DATA_HOME when it is an absolute path, else the home folder's ".local/share".
[[nodiscard]] std::optional<std::filesystem::path> data_home() noexcept;

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder's ".config".
[[nodiscard]] std::optional<std::filesystem::path> config_home() noexcept;

// The absolute folders of $XDG_DATA_DIRS, in order; the standard "/usr/local/share" and
// "/usr/share" when it is unset or empty.
[[nodiscard]] std::vector<std::filesystem::path> data_dirs();

// The user's media folders; a folder that user-dirs.dirs does not name (or names as the home
// folder itself, which means "switched off") is none.
struct UserDirs {
    std::filesystem::path home;
    std::optional<std::filesystem::path> videos;
    std::optional<std::filesystem::path> music;
    std::optional<std::filesystem::path> pictures;
    std::optional<std::filesystem::path> documents;
};

// Reads $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs); none without a home
// folder. A missing or unreadable file gives no media folders.
[[nodiscard]] std::optional<UserDirs> user_dirs() noexcept;

// The media folders of user-dirs.dirs text, with "$HOME" standing for `home`.
[[nodiscard]] UserDirs parse_user_dirs(std::string_view text, const std::filesystem::path& home);

}  // namespace platform
