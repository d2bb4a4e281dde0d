/*
 * Resolves a message key to display text. `current` takes the thread's own language if a `Scope`
 * set one, else the process-wide atomic; `lookup` then tries that language's catalogue, English
 * next, and at last the key itself. `fill` and `join` build on `lookup`, and `fill` also needs the
 * language the text really came from, to decide on spacing. A catalogue is built once, on its
 * first use, and is not changed afterwards, so threads read it without a lock. The public calls
 * are noexcept: a failed allocation ends in an empty text or a fallback.
 */
#include "core/base/i18n.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/i18n/internal.hpp"
#include "core/base/text.hpp"

namespace i18n {

namespace {

// Relaxed access is enough for this value: it is a single number and no other data is published
// through it.
std::atomic<std::uint8_t> CURRENT{Lang::ZhCN};

// The part from "§" on is a note that tells equal texts apart; `without_note` drops it when the
// key itself is shown, leaving "、".
constexpr std::string_view LIST_SEPARATOR = i18n::key("、§列表里的分隔");

// The code point starting at byte `i`, and its length; malformed bytes read as themselves.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE4 >> 4 is 14, so three bytes. E4 B8 AD then
    // yields 4, 0x138 and 0x4E2D, six bits being added per continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the loop below cannot read
    // past the view.
    if (i + n > s.size()) return {c, 1};
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

std::optional<char32_t> first_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return decode_at(s, 0).first;
}

std::optional<char32_t> last_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // Continuation bytes have the form 10xxxxxx; stepping back over them finds the lead byte of
    // the last character.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return decode_at(s, i).first;
}

// Ideographs and Japanese kana. Full-width punctuation is outside these ranges, so no space is put
// next to it.
bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x3040 && c <= 0x30FF);
}

bool is_latin(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for a CJK character next to a Latin letter or digit, in either order. A missing neighbour,
// at the start or end of a text, never asks for a space.
bool mixed(std::optional<char32_t> a, std::optional<char32_t> b) {
    if (!a || !b) return false;
    return (is_cjk(*a) && is_latin(*b)) || (is_latin(*a) && is_cjk(*b));
}

// Copies the rows of one language into a map. The key keeps its "§" note, because `lookup`
// searches with the full key.
Catalog build(Lang lang) {
    Catalog out;
    const auto rows = detail::ROWS[lang.id];
    out.reserve(rows.size());
    for (const auto& row : rows) {
        Entry entry;
        if (row.forms == 0) {
            entry.text = row.text.view();
        } else {
            entry.plural = true;
            // `forms` is a bit set, so a row may hold one plural form or both; a form that is
            // absent here is handled by the fallback in `Entry::form`.
            if (row.forms & detail::ONE) entry.forms.emplace("one", row.one.view());
            if (row.forms & detail::OTHER) entry.forms.emplace("other", row.other.view());
        }
        out.insert_or_assign(std::string(row.key.view()), std::move(entry));
    }
    return out;
}

std::string without_note(std::string_view key) {
    auto at = key.find("§");
    return std::string(key.substr(0, at));
}

// Picks the plural form from the argument "n", then copies the template piece by piece, replacing
// each "{name}" with its value.
std::string fill_impl(std::string_view key, const Arg* args, std::size_t count) {
    std::optional<double> n;
    for (std::size_t i = 0; i < count; ++i) {
        if (args[i].name != "n") continue;
        std::string_view v = text::trim(args[i].value);
        // A number may carry its sign, "+1" as well as "-1".
        if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
        double parsed = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
        // The whole value must read as a number. "3" selects a form by count, while "3 MB" leaves
        // the count unset and so gets the "other" form.
        if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) n = parsed;
        break;
    }
    auto found = lookup(current(), key, n);
    // Decided by the language the text was found in, not the one asked for: a Japanese lookup that
    // fell back to English gets no added spaces.
    bool spacing = found.source == Lang::ZhCN || found.source == Lang::ZhTW || found.source == Lang::Ja;
    std::string_view t = found.text;
    std::string out;
    out.reserve(t.size() + 16);
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto open = t.find('{', pos);
        if (open == std::string_view::npos) break;
        auto close = t.find('}', open + 1);
        if (close == std::string_view::npos) break;
        auto name = t.substr(open + 1, close - open - 1);
        const Arg* arg = nullptr;
        for (std::size_t i = 0; i < count; ++i)
            if (args[i].name == name) {
                arg = &args[i];
                break;
            }
        // A placeholder without an argument stays in the text with its braces, and the search goes
        // on behind it.
        if (!arg) {
            out.append(t.substr(pos, close + 1 - pos));
            pos = close + 1;
            continue;
        }
        out.append(t.substr(pos, open - pos));
        const std::string& value = arg->value;
        // With n = 3, "下载{n}个" becomes "下载 3 个": 载 and 3 differ in script, and so do 3 and 个. A
        // template that already has a space there gets no second one, since a space is neither CJK
        // nor Latin.
        if (spacing && !value.empty() && mixed(last_char(out), first_char(value))) out += ' ';
        out += value;
        pos = close + 1;
        if (spacing && !value.empty() && pos < t.size() && mixed(last_char(value), first_char(t.substr(pos))))
            out += ' ';
    }
    // Also carries the rest of a template whose brace is never closed.
    out.append(t.substr(std::min(pos, t.size())));
    return out;
}

template <class Texts>
std::string join_impl(const Texts& texts) {
    if (texts.empty()) return {};
    auto sep = lookup(current(), LIST_SEPARATOR).text;
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += sep;
        out += texts[i];
    }
    return out;
}

}  // namespace

Arg::Arg(std::string_view n, double v) : name(n) {
    if (std::isnan(v)) {
        value = "NaN";
        return;
    }
    // The shortest digits that read back as the same number, in plain notation: a message
    // never shows "1e-04". The longest such text (the smallest subnormal) has 326 characters.
    std::array<char, 400> buf;
    // If the conversion failed, `end` would not mark valid digits, so the value is made empty
    // instead.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    value.assign(buf.data(), ec == std::errc() ? end : buf.data());
}

std::optional<Lang> Lang::parse(std::string_view text) noexcept {
    text = text::trim(text);
    std::string s;
    try {
        s.reserve(text.size());
        for (char c : text) {
            // The encoding and modifier are cut off and "_" becomes "-", so "zh_TW.UTF-8" is
            // compared as "zh-tw".
            if (c == '.' || c == '@') break;
            s += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    } catch (...) {
        return std::nullopt;
    }
    std::string_view rest(s);
    auto cut = rest.find('-');
    auto first = rest.substr(0, cut);
    if (first.size() != 2) return std::nullopt;
    if (first == "zh") {
        // Every later subtag is looked at, so "zh-Hant-HK" and "zh-HK" both give Traditional
        // Chinese; other "zh" spellings give Simplified.
        while (cut != std::string_view::npos) {
            rest.remove_prefix(cut + 1);
            cut = rest.find('-');
            auto part = rest.substr(0, cut);
            if (part == "tw" || part == "hk" || part == "mo" || part == "hant") return Lang(ZhTW);
        }
        return Lang(ZhCN);
    }
    static constexpr std::array<std::pair<std::string_view, Id>, 6> rows{
        {{"en", En}, {"ja", Ja}, {"ko", Ko}, {"es", Es}, {"fr", Fr}, {"de", De}}};
    for (auto [code, id] : rows)
        if (first == code) return Lang(id);
    return std::nullopt;
}

std::string_view Lang::code() const noexcept {
    // Indexed by `Lang::Id`, so the order must follow that enum.
    static constexpr std::array<std::string_view, COUNT> codes{"zh-CN", "en", "zh-TW", "ja", "ko", "es", "fr", "de"};
    return codes[id];
}

std::string Entry::form(Lang lang, std::optional<double> count) const {
    if (!plural) return text;
    // Stays "other" when no count is known, and for the languages the switch does not name, whose
    // texts do not vary here.
    std::string_view name = "other";
    if (count) {
        double c = *count;
        switch (lang.id) {
            case Lang::En:
            case Lang::Es:
            case Lang::De: name = c == 1 ? "one" : "other"; break;
            // French uses the singular from 0 up to but not including 2, so 0 and 1.5 take "one",
            // where English takes "other".
            case Lang::Fr: name = c >= 0 && c < 2 ? "one" : "other"; break;
            default: break;
        }
    }
    if (auto it = forms.find(name); it != forms.end()) return it->second;
    if (auto it = forms.find("other"); it != forms.end()) return it->second;
    return {};
}

std::optional<Lang> env_override() noexcept {
    const char* v = std::getenv("KLIPSO_LANG");
    if (!v || !text::is_utf8(v)) return std::nullopt;
    return Lang::parse(v);
}

Lang system(const std::vector<std::string>& preferred) noexcept {
    if (auto l = env_override()) return *l;
    for (const auto& item : preferred)
        if (auto l = Lang::parse(item)) return *l;
    return Lang::En;
}

Lang apply(std::string_view setting, const std::vector<std::string>& preferred) noexcept {
    // An environment value that cannot be read as a language counts as unset, and so does such a
    // setting; the next source then decides.
    auto chosen = env_override();
    if (!chosen) chosen = Lang::parse(setting);
    Lang lang = chosen ? *chosen : system(preferred);
    set_current(lang);
    return lang;
}

namespace {
// The language of the call this thread serves, or -1: the process's language.
thread_local int CALL = -1;
}  // namespace

Lang current() noexcept {
    if (CALL >= 0) return Lang(static_cast<Lang::Id>(CALL));
    return Lang(static_cast<Lang::Id>(CURRENT.load(std::memory_order_relaxed)));
}

// Remembers the thread's previous value so that scopes can nest. A scope has to end on the thread
// that made it, because `CALL` is thread-local.
Scope::Scope(std::optional<Lang> lang) noexcept : before_(CALL) {
    if (lang) CALL = lang->id;
}

Scope::~Scope() { CALL = before_; }

void set_current(Lang lang) noexcept { CURRENT.store(lang.id, std::memory_order_relaxed); }

const Catalog& catalog(Lang lang) noexcept {
    static std::array<std::once_flag, Lang::COUNT> once;
    static std::array<Catalog, Lang::COUNT> slots;
    // The exception is caught inside the callback, so the flag counts as done: a catalogue that
    // failed to build stays empty, is not retried, and its lookups fall back.
    std::call_once(once[lang.id], [&] {
        try {
            if (lang != Lang::ZhCN) slots[lang.id] = build(lang);
        } catch (...) {
            SPDLOG_ERROR("{} 的词表读不了：{}", lang.code(), "out of memory");
        }
    });
    return slots[lang.id];
}

Found lookup(Lang lang, std::string_view key, std::optional<double> count) noexcept {
    try {
        if (lang != Lang::ZhCN) {
            const auto& own = catalog(lang);
            if (auto it = own.find(key); it != own.end()) return {it->second.form(lang, count), lang};
            // Traditional Chinese skips English, as the Simplified source text is closer for its
            // readers.
            if (lang != Lang::ZhTW) {
                const auto& en = catalog(Lang::En);
                if (auto it = en.find(key); it != en.end()) return {it->second.form(Lang::En, count), Lang::En};
            }
        }
        return {without_note(key), Lang::ZhCN};
    } catch (...) {
        return {{}, Lang::ZhCN};
    }
}

std::string text(std::string_view key) noexcept { return lookup(current(), key).text; }

std::string dynamic(std::string_view key) noexcept { return lookup(current(), key).text; }

std::string fill(std::string_view key, std::initializer_list<Arg> args) noexcept {
    try {
        return fill_impl(key, args.begin(), args.size());
    } catch (...) {
        return {};
    }
}

std::string fill(std::string_view key, const std::vector<Arg>& args) noexcept {
    try {
        return fill_impl(key, args.data(), args.size());
    } catch (...) {
        return {};
    }
}

std::string join(const std::vector<std::string>& texts) noexcept {
    try {
        return join_impl(texts);
    } catch (...) {
        return {};
    }
}

std::string join(const std::vector<std::string_view>& texts) noexcept {
    try {
        return join_impl(texts);
    } catch (...) {
        return {};
    }
}

std::string decimal(unsigned digits, double number) noexcept {
    try {
        // The 400 extra characters hold the sign, the point and the up to 309 integer digits of a
        // double.
        std::string buf(static_cast<std::size_t>(digits) + 400, '\0');
        auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), number, std::chars_format::fixed,
                                       static_cast<int>(digits));
        buf.resize(ec == std::errc() ? static_cast<std::size_t>(end - buf.data()) : 0);
        auto lang = current();
        // The output has no digit grouping, so its one "." is the decimal point: 3.14159 with two
        // digits gives "3,14" in German.
        if (lang == Lang::Es || lang == Lang::Fr || lang == Lang::De)
            for (auto& c : buf)
                if (c == '.') c = ',';
        return buf;
    } catch (...) {
        return {};
    }
}

}  // namespace i18n
