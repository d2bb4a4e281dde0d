/*
 * Builds file names that fit length limits, words times and durations, repairs JSON escapes, and
 * supplies the clock, an interruptible wait, link keys and random bytes. Names go through
 * safe_name, which replaces, trims and cuts; safe_file_name runs it again on the stem when a cut
 * has cost the extension. Relative times are split in two steps: when_parts does the arithmetic on
 * local days, when_text picks the message, and Whens keeps the last answer between calls.
 */
#include "core/base/util.hpp"

#include <openssl/rand.h>

#include "core/base/errors.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

void append_char(std::string& out, char32_t c) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), n);
}

// One pass from the front notes where the first kept character starts and where the last one ends.
// `begin` at the size means that nothing has been kept so far. With `front` false only the tail is
// trimmed.
template <class Pred>
std::string_view trim_if(std::string_view s, Pred drop, bool front = true) noexcept {
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (!drop(text::next_char(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin == s.size()) return s.substr(0, 0);
    if (!front) begin = 0;
    return s.substr(begin, end - begin);
}

bool space_or_dot(char32_t c) noexcept { return c == U'.' || text::is_space(c); }

// Characters that no file system accepts in a name, or that some shell or system treats
// specially; controls include the C1 range that terminals interpret.
bool unsafe_in_name(char32_t c) noexcept {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<':
        case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Only the part before the first dot counts, without its trailing spaces, so "con .txt" is tested
// as "CON". Decoding to UTF-32 makes the length test below count characters, which the superscript
// digits need.
bool reserved_name(std::string_view name) noexcept {
    auto base = name.substr(0, std::min(name.find('.'), name.size()));
    base = trim_if(base, text::is_space, false);
    std::u32string up;
    for (std::size_t i = 0; i < base.size();) {
        char32_t c = text::next_char(base, i);
        up.push_back(c >= U'a' && c <= U'z' ? c - 32 : c);
    }
    if (up == U"CON" || up == U"PRN" || up == U"AUX" || up == U"NUL" || up == U"CONIN$" || up == U"CONOUT$")
        return true;
    if (up.size() != 4 || !(up.starts_with(U"COM") || up.starts_with(U"LPT"))) return false;
    char32_t d = up[3];
    return (d >= U'1' && d <= U'9') || d == U'¹' || d == U'²' || d == U'³';
}

// The order matters: replacing can change the byte length, so the cuts come after it, and a cut
// can expose a space or dot at the new end, so trimming runs again. The reserved-name test looks
// at the final text, since trimming or cutting could produce such a name: " con" becomes "_con".
std::string safe_name(std::string_view text) noexcept {
    std::string mapped;
    mapped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = text::next_char(text, i);
        append_char(mapped, unsafe_in_name(c) ? U'_' : c);
    }
    auto s = trim_if(mapped, space_or_dot);
    std::size_t chars = 0, i = 0;
    while (i < s.size() && chars < 120) {
        text::next_char(s, i);
        ++chars;
    }
    s = cut_bytes(s.substr(0, i), 149);
    s = trim_if(s, space_or_dot);
    // Reached by input such as "..." or blanks alone.
    if (s.empty()) return "klipso";
    std::string out(s);
    if (reserved_name(out)) out.insert(0, "_");
    return out;
}

std::string safe_file_name(std::string_view name) noexcept {
    std::string plain = safe_name(name);
    auto trimmed = text::trim(name);
    // The limits are tested on the trimmed input, since `plain` has already been cut and no longer
    // shows whether it was too long.
    if (trimmed.size() <= 149 && text::count_chars(trimmed) <= 120) return plain;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return plain;
    auto ext = name.substr(dot + 1);
    // A long or odd ending is more likely part of a title with a dot in it than an extension, so
    // it earns no special treatment.
    if (ext.empty() || ext.size() > 8) return plain;
    for (char c : ext)
        if (!std::isalnum(static_cast<unsigned char>(c))) return plain;
    std::string tail = "." + std::string(ext);
    if (plain.ends_with(tail)) return plain;
    std::string stem = safe_name(name.substr(0, dot));
    // The dot and the extension take the rest of the 149 bytes: "mp4" leaves 145 for the stem, and
    // 145 + 1 + 3 = 149. Trimming keeps the cut from leaving a space or dot before the extension.
    auto cut = trim_if(cut_bytes(stem, 148 - ext.size()), space_or_dot, false);
    return std::string(cut) + tail;
}

std::string fit_name(std::string_view stem, std::string_view suffix) noexcept {
    // ".zh.srt" has 7 bytes and leaves 233 for the stem. A suffix of 240 bytes or more leaves a
    // budget of 1, so the result then exceeds the limit rather than losing its suffix.
    std::size_t budget = suffix.size() < 240 ? 240 - suffix.size() : 0;
    budget = std::max<std::size_t>(budget, 1);
    if (stem.size() > budget) stem = trim_if(cut_bytes(stem, budget), space_or_dot, false);
    std::string out(stem);
    out += suffix;
    return out;
}

// text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
// character, so it moves back: "aé" cut at 2 gives "a".
std::string_view cut_bytes(std::string_view text, std::size_t n) noexcept {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string fix_lone_surrogates(std::string text) noexcept {
    // The value of a "\uXXXX" escape at `i`, or -1 when there is none.
    auto escape_at = [&](std::size_t i) -> long {
        // The length check also covers a start beyond the end, which the look-ahead after a high
        // surrogate can ask for.
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        long v = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            char c = text[k];
            int d = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    std::string out;
    bool changed = false;
    std::size_t kept = 0;  // text[kept, i) still has to be copied once a change was made
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        long v = escape_at(i);
        if (v < 0) {
            i += 2;  // an escaped character, "\\" included, is never the start of "\u"
            continue;
        }
        bool high = v >= 0xD800 && v <= 0xDBFF, low = v >= 0xDC00 && v <= 0xDFFF;
        if (high) {
            long next = escape_at(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // A proper pair is skipped whole; otherwise its low half would be met alone and
                // replaced.
                i += 12;
                continue;
            }
        }
        if (high || low) {
            if (!changed) out.reserve(text.size());
            changed = true;
            // Copies the untouched stretch before the escape, then skips its six characters. After
            // a lone high surrogate the scan resumes at what follows, so a second escape is judged
            // on its own.
            out.append(text, kept, i - kept);
            out += "\\ufffd";
            kept = i + 6;
        }
        i += 6;
    }
    if (!changed) return text;
    out.append(text, kept, std::string::npos);
    return out;
}

namespace {

// What the text of `when` depends on: the count of local days back, the local minute of the
// day, and whether the time lies within the last minute.
struct WhenParts {
    std::int64_t days = 0;
    std::int64_t minute_of_day = 0;
    bool just_now = false;
};

// Days are counted by local midnights, not by 24-hour spans. With an offset of 28800, ms =
// 57'000'000 is 23:50 local on day 0 and now = 58'200'000 is 00:10 on day 1, so `days` is 1 and
// minute_of_day 1430, though only 20 minutes passed.
WhenParts when_parts(std::int64_t ms, std::int64_t now, std::int64_t offset) noexcept {
    using namespace std::chrono;
    // Times outside the years -9999..9999 have no calendar date worth showing.
    constexpr std::int64_t lo = duration_cast<milliseconds>(sys_days{year{-9999} / 1 / 1}.time_since_epoch()).count();
    constexpr std::int64_t hi = duration_cast<milliseconds>(sys_days{year{10000} / 1 / 1}.time_since_epoch()).count();
    // A time outside the range is read as the epoch, which also keeps the sums below from
    // overflowing.
    auto in_range = [&](std::int64_t t) { return t >= lo && t < hi ? t : 0; };
    ms = in_range(ms);
    now = in_range(now);
    constexpr std::int64_t day = DAY_MS;
    // Rounds down for negative times too: one millisecond before the epoch belongs to day -1,
    // where plain division would give day 0.
    auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
    std::int64_t local = ms + offset * 1000;
    WhenParts parts;
    parts.days = floor_div(now + offset * 1000, day) - floor_div(local, day);
    parts.minute_of_day = (local - floor_div(local, day) * day) / 60'000;
    // Also true for a time in the future, where the difference is negative.
    parts.just_now = now - ms < 60'000;
    return parts;
}

std::string when_text(const WhenParts& parts) noexcept {
    const auto d = parts.days;
    // Yesterday wins over the last minute: 23:59:50 seen at 00:00:10 is shown with yesterday's
    // time.
    if (d <= 0 && parts.just_now) return i18n::text("刚刚");
    if (d <= 1) {
        const auto m = parts.minute_of_day;
        std::string time = fmt::format("{:02}:{:02}", m / 60, m % 60);
        if (d <= 0) return i18n::fill("今天 {time}", {{"time", time}});
        return i18n::fill("昨天 {time}", {{"time", time}});
    }
    return i18n::fill("{n} 天前", {{"n", d}});
}

// The local offset from UTC at `now_ms`, in seconds; 0 when the system cannot tell.
std::int64_t local_offset(std::int64_t now) noexcept {
    std::time_t secs = static_cast<std::time_t>(now / 1000);
    std::tm tm{};
    if (::localtime_r(&secs, &tm) && std::abs(tm.tm_gmtoff) <= 25 * 3600 + 59 * 60 + 59) return tm.tm_gmtoff;
    return 0;
}

}  // namespace

std::string detail::when_at(std::int64_t ms, std::int64_t now, std::int64_t offset) noexcept {
    return when_text(when_parts(ms, now, offset));
}

// offset_ is computed from now_, which works because now_ is declared first and so initialised
// first.
Whens::Whens() noexcept : now_(now_ms()), offset_(local_offset(now_)) {}

// The key holds just what when_text lets show in the text, so equal keys mean equal texts. The
// first call finds no key and fills the message. The cache is written without a lock, so one
// instance must not be called from two threads at once.
std::string Whens::operator()(std::int64_t ms) noexcept {
    const auto parts = when_parts(ms, now_, offset_);
    // Two days back and more, the text names only the day count.
    const std::array<std::int64_t, 3> key{parts.days, parts.days >= 2 ? 0 : parts.minute_of_day,
                                          parts.days <= 0 && parts.just_now};
    if (last_key_ != key) {
        last_ = when_text(parts);
        last_key_ = key;
    }
    return last_;
}

std::string when(std::int64_t ms) noexcept { return Whens()(ms); }

// Rounding comes before the split, so 59.6 gives "1:00" and not "0:60"; 3725 gives "1:02:05". A
// positive value below one half gives "0:00".
std::string clock(double seconds) noexcept {
    if (!std::isfinite(seconds) || seconds <= 0) return {};
    double r = std::round(seconds);
    // Absurd durations are clamped rather than overflowing the integer conversion.
    auto total = r >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
    auto h = total / 3600, m = total / 60 % 60, s = total % 60;
    // Put together by hand: a listing writes one per item shown.
    auto two = [](std::string& out, std::int64_t v) {
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
    };
    std::string out = std::to_string(h == 0 ? m : h);
    if (h != 0) {
        out += ':';
        two(out, m);
    }
    out += ':';
    two(out, s);
    return out;
}

std::int64_t now_ms() noexcept {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

// Nothing ever notifies the local condition variable, and the predicate stays false, so only the
// stop or the timeout ends the wait; a spurious wake-up goes back to waiting. A stop already
// requested returns at once.
bool pause(std::stop_token stop, std::chrono::milliseconds wait) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

std::string url_key(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The bytes must be unsigned: a sign-extended one would flip the upper bits of the hash and
    // change the keys of non-ASCII text.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

fs::path home_dir() noexcept {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const char* profile = std::getenv("USERPROFILE")) return profile;
    return {};
}

void random_bytes(std::span<std::uint8_t> out) {
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw errors::Error("no secure random numbers");
}

std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    random_bytes(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace util
