// The desktop program's fixed configuration, read once when the shell starts: who the
// application is, its one window, its page security, what its package carries. Nothing here is
// read from disk or changed while it runs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace klipso_desktop::context {

inline constexpr std::string_view PRODUCT = "Klipso";
inline constexpr std::string_view IDENTIFIER = "app.klipso.desktop";
inline constexpr std::array<unsigned, 3> VERSION = {0, 5, 0};
inline constexpr std::string_view PACKAGE_NAME = "klipso-desktop";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Klipso desktop app";

// The main window: its label (the command door and the permission grant key on it), the page
// it opens, its sizes in logical pixels, the colour shown before the page paints.
inline constexpr std::string_view MAIN = "main";
inline constexpr std::string_view PAGE_ORIGIN = "klipso-app://localhost";
inline constexpr std::string_view START_PAGE = "/index.html";
inline constexpr int WIDTH = 1440;
inline constexpr int HEIGHT = 900;
inline constexpr int MIN_WIDTH = 640;
inline constexpr int MIN_HEIGHT = 560;
struct Rgb {
    std::uint8_t red, green, blue;
};
inline constexpr Rgb BACKGROUND = {0xEB, 0xEB, 0xEB};
// Files dropped on the window reach the page as the shell's drag-and-drop events; the zoom
// shortcuts stay off.
inline constexpr bool FILE_DROPS = true;
inline constexpr bool ZOOM_KEYS = false;

// The programs the package puts beside the desktop program, where the tool box looks for them.
inline constexpr std::array<std::string_view, 5> SIDECARS = {"klipso", "ffmpeg", "ffprobe", "aria2c", "deno"};
// The package's icon files, in order.
inline constexpr std::array<std::string_view, 5> ICON_FILES = {"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"};

// The window icon, the mark at 32 × 32 pixels: 8-bit RGBA, row by row.
inline constexpr int ICON_SIZE = 32;
[[nodiscard]] const std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4>& icon() noexcept;

}  // namespace klipso_desktop::context
