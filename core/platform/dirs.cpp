/*
 * Resolves the user's home, data, configuration and media folders from environment variables, the
 * password database and the text of user-dirs.dirs. For the data and configuration folders an
 * absolute path in the environment wins, and otherwise both are built on home_dir. user_dirs joins
 * the parts: it needs a home and a configuration folder, reads the file and hands its text to
 * parse_user_dirs, which fills one slot per known key. The noexcept functions turn an exception,
 * such as a failed allocation, into an empty result.
 */
#include "core/platform/dirs.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "core/base/util.hpp"
#include "core/base/text.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

// user-dirs.dirs names eight folders in a few hundred bytes.
constexpr std::size_t USER_DIRS_MAX = 64 * 1024;

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path p(value);
    // Relative values are invalid by the base-directory rules and are ignored.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The value of one line, written as the shell would read it: "$HOME/Videos" or "/srv/Videos".
std::optional<fs::path> read_value(std::string_view raw, const fs::path& home) {
    std::string value;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // The backslash is dropped and the character after it is taken as it stands, so a\"b
            // becomes a"b; a backslash in last place escapes nothing and stays.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            value += raw[i];
        }
    } else {
        value = raw;
    }
    constexpr std::string_view HOME = "$HOME";
    fs::path out;
    // The name must end right after $HOME: "$HOME/Videos" matches, while "$HOMEX/Videos" does not
    // and, having no leading slash either, ends as none.
    if (value.starts_with(HOME) && (value.size() == HOME.size() || value[HOME.size()] == '/')) {
        // Leading slashes have to go because joining an absolute path drops the left side: home /
        // "/Videos" would be just "/Videos".
        std::string rest = value.substr(HOME.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        // A folder set to the home folder itself is how the user switches it off.
        if (rest.empty()) return std::nullopt;
        out = home / rest;
    } else if (value.starts_with('/')) {
        out = fs::path(value).lexically_normal();
        // Normalising keeps a trailing slash as an empty file name, so "/srv/Videos/" is cut to
        // "/srv/Videos" here. The root has no relative part and is left for the next test.
        if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
        if (out == home.lexically_normal() || out == "/") return std::nullopt;
    } else {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<fs::path> home_dir() noexcept {
    try {
        if (fs::path home = util::home_dir(); !home.empty()) return home;
        // The strings of the entry lie inside this buffer, so the path is copied out before it
        // goes. An entry that does not fit makes the call fail, and the answer is none.
        std::vector<char> buf(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            *found->pw_dir)
            return fs::path(found->pw_dir);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<fs::path> data_home() noexcept {
    try {
        if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
        if (auto home = home_dir()) return *home / ".local" / "share";
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<fs::path> config_home() noexcept {
    try {
        if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
        if (auto home = home_dir()) return *home / ".config";
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<fs::path> data_dirs() {
    const char* list = std::getenv("XDG_DATA_DIRS");
    std::string_view rest = list && *list ? list : "/usr/local/share:/usr/share";
    std::vector<fs::path> out;
    while (!rest.empty()) {
        const auto cut = rest.find(':');
        fs::path dir(rest.substr(0, cut));
        if (dir.is_absolute()) out.push_back(std::move(dir));
        // With "/a:/b" the cut is 2, so three characters go and "/b" remains. An empty item, as in
        // "/a::/b", is not absolute and was skipped above.
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    return out;
}

UserDirs parse_user_dirs(std::string_view text, const fs::path& home) {
    UserDirs dirs;
    dirs.home = home;
    while (!text.empty()) {
        auto cut = text.find('\n');
        std::string_view line = text::trim_ascii(text.substr(0, cut));
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = text::trim_ascii(line.substr(0, eq));
        std::string_view raw = text::trim_ascii(line.substr(eq + 1));
        std::optional<fs::path>* slot = key == "XDG_VIDEOS_DIR"      ? &dirs.videos
                                        : key == "XDG_MUSIC_DIR"     ? &dirs.music
                                        : key == "XDG_PICTURES_DIR"  ? &dirs.pictures
                                        : key == "XDG_DOCUMENTS_DIR" ? &dirs.documents
                                                                     : nullptr;
        // A later line for the same key replaces an earlier one, even with none.
        if (slot) *slot = read_value(raw, home);
    }
    return dirs;
}

std::optional<UserDirs> user_dirs() noexcept {
    try {
        auto home = home_dir();
        auto config = config_home();
        if (!home || !config) return std::nullopt;
        std::string text;
        try {
            // A file that is too large or not a regular one raises the same exception type as a
            // missing file, so it also leaves the text empty.
            text = read_regular(*config / "user-dirs.dirs", USER_DIRS_MAX);
        } catch (const fs::filesystem_error&) {
            // No file: the user never ran the folder set-up; the caller's fallbacks apply.
        }
        return parse_user_dirs(text, *home);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace platform
