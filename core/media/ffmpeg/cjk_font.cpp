/*
 * Picks a font family by counting scripts. One pass sorts characters into Hangul, kana and Han
 * counts plus a flag for East Asian punctuation; the counts are then weighed for Korean, Japanese
 * and Chinese in that order.
 */
#include "core/media/ffmpeg/burn.hpp"
#include "core/platform/fonts.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

#include <cstdint>

namespace ffmpeg {

std::optional<std::string_view> cjk_font(std::string_view text) noexcept {
    std::uint64_t hangul = 0, kana = 0, han = 0;
    bool mark = false;
    auto in = [](char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = text::next_char(text, i);
        // Fullwidth backslash and braces are skipped here, or the last range test would set the
        // mark for them.
        if (c == 0xFF3C || c == 0xFF5B || c == 0xFF5D) continue;
        if (in(c, 0xAC00, 0xD7FF) || in(c, 0x1100, 0x11FF) || in(c, 0xA960, 0xA97F) || in(c, 0x3130, 0x318F)) {
            ++hangul;
        } else if (c == 0x30A0 || c == 0x30FB || c == 0x30FC || c == 0xFF65 || c == 0xFF70) {
            // These dots and length marks mostly lie inside the kana ranges, so they are caught
            // before the kana test.
            mark = true;
        } else if (in(c, 0x3040, 0x30FF) || in(c, 0x31F0, 0x31FF) || in(c, 0xFF66, 0xFF9F)) {
            ++kana;
        } else if (in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) || in(c, 0xF900, 0xFAFF) ||
                   in(c, 0x20000, 0x3134F)) {
            ++han;
        } else if (in(c, 0x3000, 0x303F) || in(c, 0xFF01, 0xFF64)) {
            mark = true;
        }
    }
    if (hangul > 0 && hangul >= kana + han) return platform::FONT_KOREAN;
    // Japanese mixes in many Han characters: 2 kana to 10 Han passes (10 >= 10), 1 to 10 falls
    // through to Chinese.
    if (kana > 0 && 5 * kana >= han) return platform::FONT_JAPANESE;
    if (hangul > 0 || kana > 0 || han > 0 || mark) return platform::FONT_CHINESE;
    return std::nullopt;
}

}  // namespace ffmpeg
