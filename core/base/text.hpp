// Text helpers the whole core shares: reading UTF-8 one character at a time, the one repair of
// broken UTF-8, Unicode white space, lines, and ASCII case. Nothing here knows any other module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Reads the UTF-8 character at byte `i` and moves `i` past it; malformed bytes read as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i) noexcept;
// The number of characters (Unicode scalar values) in a UTF-8 text.
[[nodiscard]] std::size_t count_chars(std::string_view text) noexcept;
// The first `count` characters of a text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

// The length of the well-formed UTF-8 sequence at `p`, or minus the length of its maximal
// ill-formed prefix (which one U+FFFD replaces). This is the rule the JSON library's writer
// follows, so text repaired here matches its output byte for byte.
[[nodiscard]] int utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept;
// The text with every maximal ill-formed sequence replaced by one U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);
// Whether the text is well-formed UTF-8 (what the repair leaves unchanged).
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Whether a character has the Unicode White_Space property.
[[nodiscard]] bool is_space(char32_t c) noexcept;
// The text without Unicode white space at both ends, or at one end.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
[[nodiscard]] constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The text without ASCII white space at both ends: for formats that define their blanks as
// these bytes only.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

// The lines of a text: pieces between "\n", a "\r" before it removed, no empty last line
// after a final break.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);

// Whether `part` occurs in the text, byte for byte.
[[nodiscard]] bool contains(std::string_view text, std::string_view part) noexcept;
// ASCII letters lowered; every other byte kept.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view text);
// ASCII letters raised; every other byte kept.
[[nodiscard]] constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
[[nodiscard]] std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace text
