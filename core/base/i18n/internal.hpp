// The catalogue's built-in tables, written by the build from the module files beside this
// header: constant rows the start reads without parsing anything, and without a pointer the
// loader would relocate on every start.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/i18n.hpp"

namespace i18n::detail {

// Every built-in text once, one after the other.
extern const char TEXTS[];

// A text of TEXTS: where it starts and its length in bytes.
struct Place {
    std::uint32_t at = 0;
    std::uint32_t size = 0;

    [[nodiscard]] std::string_view view() const noexcept { return {TEXTS + at, size}; }
};

// One entry: a plain text (`forms` 0), or plural forms, `forms` saying which of "one" (ONE)
// and "other" (OTHER) it has.
struct Row {
    Place key;
    Place text;
    Place one;
    Place other;
    std::uint8_t forms;
};
inline constexpr std::uint8_t ONE = 1;
inline constexpr std::uint8_t OTHER = 2;

// The entries of each language (slot 0, the source language, has none).
extern const std::span<const Row> ROWS[Lang::COUNT];

}  // namespace i18n::detail
