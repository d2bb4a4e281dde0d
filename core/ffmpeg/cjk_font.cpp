/*
 * Chooses a font for a text by decoding it as UTF-8 and counting Korean, Japanese and Chinese
 * characters, with shared CJK punctuation as a weaker sign that matters only when the counts
 * decide nothing.
 */
#include "core/ffmpeg/burn.hpp"
#include "core/platform/fonts.hpp"

#include <cstdint>

namespace ffmpeg {

namespace {

// The next scalar value of UTF-8 text; U+FFFD for a malformed sequence (one byte consumed).
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded again
            // as a possible start.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

}  // namespace

std::optional<std::string_view> cjk_font(std::string_view text) noexcept {
    std::uint64_t hangul = 0, kana = 0, han = 0;
    bool mark = false;
    auto in = [](char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (c == 0xFF3C || c == 0xFF5B || c == 0xFF5D) continue;
        if (in(c, 0xAC00, 0xD7FF) || in(c, 0x1100, 0x11FF) || in(c, 0xA960, 0xA97F) || in(c, 0x3130, 0x318F)) {
            ++hangul;
        } else if (c == 0x30A0 || c == 0x30FB || c == 0x30FC || c == 0xFF65 || c == 0xFF70) {
            // These marks must be tested before the kana ranges, which contain most of them;
            // otherwise a lone middle dot would count as Japanese.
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
    // Japanese text mixes kana with many han, so one kana per five han is enough: 2 kana with 10
    // han is Japanese, with 11 han Chinese.
    if (kana > 0 && 5 * kana >= han) return platform::FONT_JAPANESE;
    if (hangul > 0 || kana > 0 || han > 0 || mark) return platform::FONT_CHINESE;
    return std::nullopt;
}

}  // namespace ffmpeg
