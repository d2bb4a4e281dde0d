// Small helpers the whole core shares: file names that are safe on every disk and not
// yet taken, shortened texts, relative and clock-style time texts, the clock and link keys.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/text.hpp"

namespace util {

// Milliseconds in a day (of the clock, not of a calendar with leap seconds).
inline constexpr std::int64_t DAY_MS = 86'400'000;

// A path nobody holds yet: the path itself when it is free, else the first free sibling
// "stem (n).ext" for n = 2, 3, ... The answer is reserved by creating it as an empty file
// exclusively, so two jobs running at once never get the same name; the caller writes over
// it (rename, or an overwriting tool option) or removes it when it gives up. When the folder
// cannot be written, the first name that does not exist is answered unreserved.
[[nodiscard]] std::filesystem::path unique_path(const std::filesystem::path& path) noexcept;
// The same for a folder: the answer is reserved by creating it (without parents).
[[nodiscard]] std::filesystem::path unique_dir(const std::filesystem::path& path) noexcept;

// Whether some file systems reserve the name as a device name (CON, com1.txt, LPT², ...).
[[nodiscard]] bool reserved_name(std::string_view name) noexcept;
// A title made into one file-name-safe path component of at most 120 characters and 149 bytes
// (plus a leading "_" for a reserved name); never empty.
[[nodiscard]] std::string safe_name(std::string_view text) noexcept;
// Like `safe_name` for a whole file name, keeping a short extension when the name must be cut.
[[nodiscard]] std::string safe_file_name(std::string_view name) noexcept;
// Stem and suffix (".zh.srt") joined, the stem cut so the name stays within 240 bytes where
// the suffix allows; the suffix is never cut.
[[nodiscard]] std::string fit_name(std::string_view stem, std::string_view suffix) noexcept;
// The longest prefix of at most `n` bytes that ends on a character boundary.
[[nodiscard]] std::string_view cut_bytes(std::string_view text, std::size_t n) noexcept;

// JSON text with every unpaired UTF-16 surrogate escape replaced by the escape of U+FFFD, so a
// strict reader accepts it. Text without such escapes is handed back as it came (no copy).
[[nodiscard]] std::string fix_lone_surrogates(std::string text) noexcept;

// "刚刚", "今天 HH:MM", "昨天 HH:MM" or "{n} 天前" for a time in milliseconds, translated.
[[nodiscard]] std::string when(std::int64_t ms) noexcept;
// `when` for many times against one reading of the clock and of the local offset, as a page of
// items is shown: a time whose text is the one of the time before (the same day count, or the
// same minute today or yesterday) takes that text again instead of filling the message anew.
class Whens {
public:
    Whens() noexcept;
    Whens(std::int64_t now, std::int64_t offset) noexcept : now_(now), offset_(offset) {}
    [[nodiscard]] std::string operator()(std::int64_t ms) noexcept;
    [[nodiscard]] std::int64_t now() const noexcept { return now_; }

private:
    std::int64_t now_ = 0;
    std::int64_t offset_ = 0;
    std::optional<std::array<std::int64_t, 3>> last_key_;
    std::string last_;
};
// "m:ss" under an hour, "h:mm:ss" from an hour on; empty unless the value is finite and > 0.
[[nodiscard]] std::string clock(double seconds) noexcept;
// Milliseconds since the Unix epoch (0 when the clock stands before it).
[[nodiscard]] std::int64_t now_ms() noexcept;
// Waits `wait`, waking early when `stop` fires; answers false when it did. The one sleep that
// a stop ends: every such wait of the core goes through it.
bool pause(std::stop_token stop, std::chrono::milliseconds wait);
// The 64-bit FNV-1a hash of a text as 16 lower-case hex digits: a stable folder name for a link.
[[nodiscard]] std::string url_key(std::string_view text) noexcept;
// Fills the bytes from the system's secure random source; throws errors::Error when it has none.
void random_bytes(std::span<std::uint8_t> out);
// 2·n lowercase hex digits from n secure random bytes (tokens, unguessable file names).
[[nodiscard]] std::string random_hex(std::size_t n);
// HOME when set and not empty, else USERPROFILE when set, else empty.
[[nodiscard]] std::filesystem::path home_dir() noexcept;

namespace detail {
// `when` with the clock and the local offset from UTC (seconds) given.
[[nodiscard]] std::string when_at(std::int64_t ms, std::int64_t now, std::int64_t offset) noexcept;
}  // namespace detail

}  // namespace util
