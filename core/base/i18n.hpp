// The message catalogue: every user-visible text is written in Simplified Chinese, which is
// also its key, and translated at run time into one process-wide current language. Owns the
// current language and the lazily built per-language catalogues. A call served for another
// program may render its texts in that program's language on its own thread (`Scope`).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i18n {

struct Lang {
    enum Id : std::uint8_t { ZhCN = 0, En, ZhTW, Ja, Ko, Es, Fr, De };
    static constexpr int COUNT = 8;

    Id id = ZhCN;
    constexpr Lang(Id value = ZhCN) noexcept : id(value) {}

    // Accepts "zh_TW.UTF-8", "EN-gb", "de" and other common spellings; none otherwise.
    [[nodiscard]] static std::optional<Lang> parse(std::string_view text) noexcept;
    [[nodiscard]] std::string_view code() const noexcept;
    friend constexpr bool operator==(Lang, Lang) = default;
};

// A catalogue entry: a plain text, or plural forms ("one", "other").
struct Entry {
    std::string text;
    std::map<std::string, std::string, std::less<>> forms;
    bool plural = false;

    [[nodiscard]] std::string form(Lang lang, std::optional<double> count) const;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Catalog = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

// A translated text and the language it came from (after fallbacks).
struct Found {
    std::string text;
    Lang source;
};

// One placeholder value of `fill`, rendered as text.
struct Arg {
    std::string_view name;
    std::string value;

    Arg(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Arg(std::string_view n, std::string_view v) : name(n), value(v) {}
    Arg(std::string_view n, const char* v) : name(n), value(v) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Arg(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
    Arg(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    // Plain decimal notation, never an exponent: 0.0001, 2.5, 3.
    Arg(std::string_view n, double v);
};

[[nodiscard]] std::optional<Lang> env_override() noexcept;
// KLIPSO_LANG, else the first of the user's preferred languages (most preferred first, as the
// platform layer reads them) that the catalogue has, else English.
[[nodiscard]] Lang system(const std::vector<std::string>& preferred) noexcept;
// Chooses the language (KLIPSO_LANG, then the setting, then the system) and makes it current.
Lang apply(std::string_view setting, const std::vector<std::string>& preferred) noexcept;
[[nodiscard]] Lang current() noexcept;
// Sets the current language directly (the queue's settings changes, tests).
void set_current(Lang lang) noexcept;

// While it lives, the texts this thread renders are in `lang` (none: the process's language),
// whatever the process's language is: one answer in its caller's language.
class Scope {
public:
    explicit Scope(std::optional<Lang> lang) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    int before_;
};

[[nodiscard]] const Catalog& catalog(Lang lang) noexcept;
[[nodiscard]] Found lookup(Lang lang, std::string_view key, std::optional<double> count = std::nullopt) noexcept;

// Translation of a key written in the code.
[[nodiscard]] std::string text(std::string_view key) noexcept;
// The same, for a key computed at run time. Every key it can be handed stands in the code
// inside `key(...)`, so the catalogue check finds it.
[[nodiscard]] std::string dynamic(std::string_view key) noexcept;
// Marks a text in a table or constant as a catalogue key; changes nothing.
[[nodiscard]] consteval std::string_view key(std::string_view k) noexcept { return k; }
// Translation with "{name}" placeholders filled; "n" picks the plural form.
[[nodiscard]] std::string fill(std::string_view key, std::initializer_list<Arg> args) noexcept;
[[nodiscard]] std::string fill(std::string_view key, const std::vector<Arg>& args) noexcept;
// Texts joined with the translated list separator.
[[nodiscard]] std::string join(const std::vector<std::string>& texts) noexcept;
[[nodiscard]] std::string join(const std::vector<std::string_view>& texts) noexcept;
// A number with exactly `digits` decimals; a decimal comma in Spanish, French and German.
[[nodiscard]] std::string decimal(unsigned digits, double number) noexcept;

namespace detail {
// The three built-in documents of each language (slot 0, the source language, has none).
extern const std::string_view DOCUMENTS[Lang::COUNT][3];
}  // namespace detail

}  // namespace i18n
