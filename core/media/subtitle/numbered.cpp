// The numbered lines a language model answers when it translates subtitles.
#include <array>
#include <charconv>

#include <re2/re2.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/subtitle.hpp"

namespace subtitle {
namespace {

// RE2's \d and \s are ASCII only; models answer with full-width punctuation and spaces, so
// the classes name the Unicode digits and white space themselves.
#define KLIPSO_SPACE "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"
const RE2& numbered_line() {
    static const RE2 re("^" KLIPSO_SPACE "*\\[?(\\p{Nd}+)\\]?" KLIPSO_SPACE "*(?:\\t|[.:：、)）]" KLIPSO_SPACE
                        "*|" KLIPSO_SPACE "+)(.*)$");
    return re;
}
#undef KLIPSO_SPACE

}  // namespace

std::map<std::uint64_t, std::string> parse_numbered(std::string_view reply) {
    std::map<std::uint64_t, std::string> out;
    const RE2& re = numbered_line();
    for (auto line : text::lines(reply)) {
        if (text::trim_start(line).starts_with("```")) continue;
        re2::StringPiece digits, rest;
        if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &digits, &rest)) continue;
        std::uint64_t number = 0;
        // Digits of other scripts match the pattern but are not read as a number.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        auto translated = text::trim(std::string_view(rest.data(), rest.size()));
        if (translated.empty()) continue;
        out.try_emplace(number, translated);
    }
    return out;
}

std::string_view translate_target() noexcept {
    static constexpr std::array<std::string_view, i18n::Lang::COUNT> names{
        "中文", "English", "繁體中文", "日本語", "한국어", "Español", "Français", "Deutsch"};
    return names[i18n::current().id];
}

}  // namespace subtitle
