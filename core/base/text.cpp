/*
 * Decodes, checks, repairs, trims and splits UTF-8 text held in string views. next_char is the
 * lenient reader: counting, cutting and Unicode trimming loop over it and advance by whatever it
 * consumed. utf8_sequence is the strict one, and its signed result drives both is_utf8 and
 * lossy_utf8. The functions that return views, the elements of lines included, copy no text, so
 * the caller's bytes must outlive the result.
 */
#include "core/base/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace text {

// The macro reads the byte at `i` before it looks at the length, so callers must make sure that
// `i` is below the size.
char32_t next_char(std::string_view s, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, s.size(), c);
    return static_cast<char32_t>(c);
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t count) noexcept {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < count) {
        next_char(s, i);
        ++n;
    }
    return s.substr(0, i);
}

// The lead byte fixes how many bytes follow and, for some leads, a narrower range for the second
// byte. A positive result is a whole sequence; a negative one says how many bytes to skip. E2 82
// at the end of the text gives -2, so one replacement stands for both bytes. `p` must be below
// `end`.
int utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
    unsigned lead = p[0];
    if (lead < 0x80) return 1;
    int need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        // A smaller second byte would spell a character below U+0800 in three bytes, an overlong
        // form; the 0x90 after F0 rules out the same for four bytes.
        lo = 0xA0;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        need = 2;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 upward cannot begin a character.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (p + i >= end) return -i;
        unsigned b = p[i];
        // The offending byte is not counted, so the caller reads it again as a possible lead.
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

bool is_utf8(std::string_view text) noexcept {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    while (p < end) {
        int n = utf8_sequence(p, end);
        if (n <= 0) return false;
        p += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    while (p < end) {
        int n = utf8_sequence(p, end);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            p += n;
        } else {
            out += REPLACEMENT;
            p += -n;
        }
    }
    return out;
}

bool is_space(char32_t c) noexcept {
    // The property's members, which Unicode keeps fixed (the last change, in 6.3, took one
    // out): written here rather than asked of ICU, whose library would then load on every start
    // of the command line. Trimming is on every server request's path, so ASCII comes first.
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // A probe: `i` moves on only once the character has proved to be a space.
        std::size_t next = i;
        if (!is_space(next_char(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
    // From the end while the bytes are ASCII, which a decoding from the start always reads as
    // characters of their own; only text that ends in other bytes is decoded from the start.
    std::size_t end = s.size();
    while (end > 0 && static_cast<unsigned char>(s[end - 1]) < 0x80) {
        if (!is_space(static_cast<unsigned char>(s[end - 1]))) return s.substr(0, end);
        --end;
    }
    // `keep` is the offset just past the last character that is not a space. For "a", U+00A0, " "
    // the loop above drops the final blank, then decoding leaves `keep` at 1.
    std::size_t i = 0, keep = 0;
    while (i < end) {
        if (!is_space(next_char(s.substr(0, end), i))) keep = i;
    }
    return s.substr(0, keep);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) noexcept {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto from = s.find_first_not_of(blanks);
    if (from == std::string_view::npos) return s.substr(s.size());
    return s.substr(from, s.find_last_not_of(blanks) - from + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(start, end - start);
        // Only a line break takes the "\r" with it: "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) noexcept {
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace text
