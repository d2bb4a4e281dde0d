// Reading and writing subtitle text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/subtitle.hpp"

namespace subtitle {
namespace {

// Whether the text reads completely as a decimal number: sign, digits, fraction, exponent.
bool decimal_number(std::string_view s) noexcept {
    // `from_chars` by itself also takes "inf" and "nan" and stops quietly at trailing characters;
    // this check refuses both before it is called.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and an
    // empty text do not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

std::optional<double> read_number(std::string_view s) noexcept {
    if (!decimal_number(s)) return std::nullopt;
    // `from_chars` takes a leading "-" but no "+". The text cannot be empty here, as the check
    // above demands a digit.
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Out of range still has a value the writer can clamp; from_chars leaves it unset.
    if (ec == std::errc::result_out_of_range) {
        auto e = s.find_first_of("eE");
        // The sign of the exponent tells which end of the range was passed: "1e-999" becomes 0 and
        // "1e999" infinity.
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        bool negative = s.front() == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Appends `value` in decimal with at least two digits.
void put2(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // Only a single digit needs the zero: 7 becomes "07", while 123 hours stay "123".
    if (end - buf < 2) out += '0';
    out.append(buf, end);
}

// One timestamp: hours unbounded, milliseconds rounded half away from zero; negative or
// not-a-number times are written as zero.
void put_time(std::string& out, double seconds, char separator) {
    if (!(seconds > 0)) seconds = 0;
    // Rounding comes before the split into fields, so 59.9996 becomes 60000 ms and is written
    // 00:01:00,000 rather than with 60 seconds.
    double scaled = std::round(seconds * 1000.0);
    // Converting a double too large for the integer type is undefined, so such values, infinity
    // among them, are capped first.
    std::uint64_t ms = scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(scaled);
    // Traced for 3723.5 seconds: 3723500 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3
    // seconds and 500, so "01:02:03,500".
    put2(out, ms / 3'600'000);
    out += ':';
    put2(out, ms / 60'000 % 60);
    out += ':';
    put2(out, ms / 1000 % 60);
    out += separator;
    auto frac = static_cast<unsigned>(ms % 1000);
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
}

void put_timing(std::string& out, const Cue& cue, char separator) {
    put_time(out, cue.start, separator);
    out += " --> ";
    put_time(out, cue.end, separator);
    out += '\n';
}

// The first piece of the text that white space delimits.
std::string_view first_word(std::string_view s) {
    // Cuts off what may follow the end time on a WebVTT timing line: "00:05.000 align:start" gives
    // "00:05.000".
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        // `next_char` moves `i` past the character, so the position where it began is kept for the
        // cut.
        std::size_t at = i;
        char32_t c = text::next_char(s, i);
        bool space = text::is_space(c);
        if (start == std::string_view::npos) {
            if (!space) start = at;
        } else if (space) {
            return s.substr(start, at - start);
        }
    }
    return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// Reads one block into `out`; `lines` is scratch space kept between blocks.
void read_block(std::string_view block, std::vector<std::string_view>& lines, std::vector<Cue>& out) {
    lines.clear();
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        auto line = block.substr(pos, nl - pos);
        // Blank lines are dropped here, so extra line feeds at the start of a block do no harm.
        if (!text::trim(line).empty()) lines.push_back(line);
        pos = nl + 1;
    }
    // The first line with an arrow is the timing. Lines before it, such as an SRT number or a cue
    // name, are ignored, and a block without an arrow, such as the "WEBVTT" header, gives no cue.
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
    if (timing == lines.size()) return;
    auto line = lines[timing];
    auto arrow = line.find("-->");
    auto start = parse_ts(line.substr(0, arrow));
    auto end_text = first_word(line.substr(arrow + 3));
    if (!start || end_text.empty()) return;
    auto end = parse_ts(end_text);
    if (!end) return;
    std::string joined;
    for (std::size_t i = timing + 1; i < lines.size(); ++i) {
        if (i > timing + 1) joined += '\n';
        joined += strip_tags(lines[i]);
    }
    if (text::trim(joined).empty()) return;
    // Only the last cue kept is compared, whatever the gap in time: "Hi" at 1 to 2 and again at 2
    // to 3 becomes one cue from 1 to 3. The text is compared after its tags are gone.
    if (!out.empty() && out.back().text == joined) {
        out.back().end = *end;
        return;
    }
    out.push_back({*start, *end, std::move(joined)});
}

}  // namespace

std::optional<double> parse_ts(std::string_view input) noexcept {
    auto trimmed = text::trim(input);
    // At most three parts fit; a fourth makes it no timestamp.
    std::array<std::string_view, 3> parts;
    std::size_t count = 0, pos = 0;
    for (;;) {
        auto colon = trimmed.find(':', pos);
        if (count == parts.size()) return std::nullopt;
        // Without a further colon the length is `npos`, which takes the rest of the text as the
        // last part.
        parts[count++] = trimmed.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    // A lone number such as "12.5" is refused; minutes and seconds are the least that is accepted.
    if (count < 2) return std::nullopt;
    std::array<double, 3> values{};
    for (std::size_t i = 0; i < count; ++i) {
        // "," is the SRT spelling of the decimal point.
        char buf[64];
        auto part = parts[i];
        // The fixed buffer avoids an allocation in this noexcept function; a longer part is
        // refused rather than cut.
        if (part.size() > sizeof buf) return std::nullopt;
        for (std::size_t j = 0; j < part.size(); ++j) buf[j] = part[j] == ',' ? '.' : part[j];
        auto value = read_number({buf, part.size()});
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    // Parts are counted from the end because the hours may be absent: "02:03.5" gives 3.5 + 2 * 60
    // = 123.5. The fields have no upper limit, so "90:00" is 5400 seconds.
    double hours = count == 3 ? values[0] : 0, minutes = values[count - 2], seconds = values[count - 1];
    return seconds + (minutes * 60 + hours * 3600);
}

std::string strip_tags(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    // Counting the depth removes nested brackets whole. It starts anew with each call, and
    // `read_block` calls once per line, so an open tag cannot reach into the next line.
    std::size_t depth = 0;
    // "<" and ">" never occur inside a UTF-8 sequence, so bytes can be walked one by one.
    for (char c : line) {
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    auto trimmed = text::trim(out);
    if (trimmed.size() != out.size()) return std::string(trimmed);
    return out;
}

std::vector<Cue> parse(std::string_view input) {
    // `input` and the views cut from it point into this string after the rewrite, so it must live
    // as long as the whole function.
    std::string unified;
    // Blocks are split at two adjacent line feeds, which "\r\n\r\n" does not contain; hence the
    // unifying. A carriage return without a line feed after it is kept.
    if (input.find("\r\n") != std::string_view::npos) {
        unified.reserve(input.size());
        for (std::size_t i = 0; i < input.size(); ++i)
            if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')) unified += input[i];
        input = unified;
    }
    std::vector<Cue> out;
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        auto gap = input.find("\n\n", pos);
        if (gap == std::string_view::npos) gap = input.size();
        read_block(input.substr(pos, gap - pos), lines, out);
        // Of three line feeds in a row the third begins the next block, where `read_block` drops
        // it as a blank line.
        pos = gap + 2;
    }
    return out;
}

std::string to_srt(const std::vector<Cue>& cues) {
    std::string out;
    std::size_t size = 0;
    // An estimate for the reservation only: the usual timing line takes 30 bytes and the closing
    // line feeds 2, which leaves 16 for the number and its line feed.
    for (const auto& cue : cues) size += cue.text.size() + 48;
    out.reserve(size);
    std::uint64_t n = 0;
    for (const auto& cue : cues) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ++n);
        out.append(buf, end);
        out += '\n';
        put_timing(out, cue, ',');
        out += cue.text;
        out += "\n\n";
    }
    return out;
}

std::string to_vtt(const std::vector<Cue>& cues) {
    std::string out;
    std::size_t size = 8;
    for (const auto& cue : cues) size += cue.text.size() + 40;
    out.reserve(size);
    out += "WEBVTT\n\n";
    for (const auto& cue : cues) {
        put_timing(out, cue, '.');
        out += cue.text;
        out += "\n\n";
    }
    return out;
}

std::string to_txt(const std::vector<Cue>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i) out += '\n';
        out += cues[i].text;
    }
    return out;
}

Rendered render(const std::vector<Cue>& cues, std::string_view format) {
    auto lower = text::ascii_lower(format);
    // The extension is a view of a literal, not of `lower`, which ends with this function.
    if (lower == "srt") return {to_srt(cues), "srt"};
    if (lower == "vtt") return {to_vtt(cues), "vtt"};
    if (lower == "txt") return {to_txt(cues), "txt"};
    throw errors::Error(i18n::fill("不支持的字幕格式 {format}", {{"format", lower}}));
}

std::vector<Cue> pair_cues(const std::vector<Cue>& originals, const std::vector<Cue>& translations) {
    std::vector<Cue> out;
    auto n = std::min(originals.size(), translations.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto o = text::trim(originals[i].text);
        auto t = text::trim(translations[i].text);
        std::string joined(t);
        // Both sides are compared trimmed, so " Hi " and "Hi" count as equal and appear once.
        if (!o.empty() && o != t) {
            joined += '\n';
            joined += o;
        }
        out.push_back({translations[i].start, translations[i].end, std::move(joined)});
    }
    return out;
}

Rendered render_pair(const std::vector<Cue>& originals, const std::vector<Cue>& translations,
                     std::string_view format) {
    auto paired = pair_cues(originals, translations);
    // A pair may itself hold a line feed, so the single one that `to_txt` puts between cues would
    // not show where a pair ends. Other formats, unknown ones included, are left to `render`.
    if (text::iequals(format, "txt")) {
        std::string out;
        for (std::size_t i = 0; i < paired.size(); ++i) {
            if (i) out += "\n\n";
            out += paired[i].text;
        }
        return {std::move(out), "txt"};
    }
    return render(paired, format);
}

}  // namespace subtitle
