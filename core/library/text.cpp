/*
 * Formats durations and timestamps for display, and trims, counts and quotes UTF-8 text. when()
 * combines now_ms() with the current UTC offset to compare calendar days instead of elapsed hours.
 * trim() steps by code point through decode() and is_space(), while char_count() and fts_phrase()
 * go byte by byte. No state is kept between calls.
 */
#include "core/library/text.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/i18n.hpp"

namespace library::detail {

std::int64_t now_ms() noexcept {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string clock(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return {};
    // Rounding comes before splitting, so 59.6 gives "1:00" and never "0:60"; 3725.4 gives
    // "1:02:05".
    auto total = static_cast<std::int64_t>(std::round(seconds));
    auto h = total / 3600, m = total % 3600 / 60, s = total % 60;
    if (total >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", total / 60, s);
}

namespace {

constexpr std::int64_t DAY_MS = 86'400'000;

std::int64_t local_offset_ms() noexcept {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!::localtime_r(&now, &tm)) return 0;
    return static_cast<std::int64_t>(tm.tm_gmtoff) * 1000;
}

// Plain division rounds toward zero, which would put moments just before the epoch on day 0; here
// -1 ms falls on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    auto q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string when(std::int64_t ms) {
    auto now = now_ms();
    auto offset = local_offset_ms();
    auto local = ms + offset;
    // Counts midnights crossed: 23:50 seen at 00:10 is already yesterday, though only 20 minutes
    // have passed.
    auto days = floor_div(now + offset, DAY_MS) - floor_div(local, DAY_MS);
    auto minute_of_day = floor_div(local - floor_div(local, DAY_MS) * DAY_MS, 60'000);
    auto time = fmt::format("{:02}:{:02}", minute_of_day / 60, minute_of_day % 60);
    if (days <= 0) {
        // A time in the future makes the difference negative and so also reads as just now.
        if (now - ms > 59'999) return i18n::fill("今天 {time}", {{"time", time}});
        return i18n::text("刚刚");
    }
    if (days == 1) return i18n::fill("昨天 {time}", {{"time", time}});
    return i18n::fill("{n} 天前", {{"n", days}});
}

namespace {

// Decodes the code point starting at `i`; `len` receives its byte length.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, so the loop below never
    // reads past it.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n);
    return cp;
}

bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 1;
        if (!is_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        // The decoded length must reach exactly to end; otherwise the tail is malformed and
        // trimming stops there.
        if (!is_space(decode(text, start, len)) || start + len != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The text say "hi" becomes "say ""hi""", and empty text becomes a pair of quotes.
std::string fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace library::detail
