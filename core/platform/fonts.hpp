// The font families this platform hands to the subtitle renderer for each script: the CJK
// families of the Noto Sans CJK package and a plain Latin family.
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view FONT_KOREAN = "Noto Sans CJK KR";
inline constexpr std::string_view FONT_JAPANESE = "Noto Sans CJK JP";
inline constexpr std::string_view FONT_CHINESE = "Noto Sans CJK SC";
inline constexpr std::string_view FONT_LATIN = "DejaVu Sans";

}  // namespace platform
