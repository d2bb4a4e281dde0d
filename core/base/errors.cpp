/*
 * Gets messages, codes and Failures out of nested exceptions, holds the table of advice for each
 * error code, and shortens raw text. The functions that search an exception are noexcept: if the
 * search itself throws, they return what they had gathered or nothing. Codes and their texts are
 * matched by position in one table, read by index one way and by search the other. Failure::make
 * passes raw text through tail, which removes terminal sequences before it cuts; FailureError and
 * Tagged carry the finished Failure as exceptions.
 */
#include "core/base/errors.hpp"

#include <array>
#include <cstring>

#include "core/base/text.hpp"

namespace errors {

Coded::Coded(std::string code, std::string message)
    : Error(std::move(message)), code_(std::move(code)) {}

std::vector<std::string> messages(std::exception_ptr error) noexcept {
    std::vector<std::string> out;
    try {
        // The callback returns false each time so that the walk goes on to the nested exceptions.
        walk(error, [&](const std::exception& e) {
            out.emplace_back(e.what());
            return false;
        });
    } catch (...) {
    }
    return out;
}

// Joins the messages with ": ", so "save failed" around "disk full" reads "save failed: disk
// full". If memory runs out midway, the part already joined is returned.
std::string full_text(std::exception_ptr error) noexcept {
    std::string text;
    try {
        for (const auto& m : messages(error)) {
            if (!text.empty()) text += ": ";
            text += m;
        }
    } catch (...) {
    }
    return text;
}

std::string full_text(const std::exception& error) noexcept {
    try {
        std::string text = error.what();
        // std::throw_with_nested adds nested_exception as a second base, which only a dynamic_cast
        // can find from std::exception. An empty inner text adds no trailing separator.
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
            auto inner = full_text(nested->nested_ptr());
            if (!inner.empty()) text += ": " + inner;
        }
        return text;
    } catch (...) {
        return {};
    }
}

std::optional<std::string> code_in(std::exception_ptr error) noexcept {
    try {
        if (auto c = find<Coded>(error)) return c->code();
    } catch (...) {
    }
    return std::nullopt;
}

// Either of two exception types can hold the Failure, so both are tried on each exception visited.
// The Failure is copied out and does not depend on the exception staying alive.
std::optional<Failure> failure_in(std::exception_ptr error) noexcept {
    std::optional<Failure> found;
    try {
        walk(error, [&](const std::exception& e) {
            if (auto* f = dynamic_cast<const FailureError*>(&e)) found = f->failure;
            else if (auto* t = dynamic_cast<const Tagged*>(&e)) found = t->failure;
            return found.has_value();
        });
    } catch (...) {
    }
    return found;
}

// Builds the exception without throwing it, so the caller can store it or rethrow it later.
std::exception_ptr coded(std::string_view code, std::string message) {
    return std::make_exception_ptr(Coded(std::string(code), std::move(message)));
}

namespace {

struct CodeRow {
    std::string_view text, action, next;
};

// Rows must stand in the order of the ErrorCode values, because the lookups use the code as index;
// a row out of place gives other codes the wrong text and advice. Too many rows do not compile,
// but too few do, and leave empty rows at the end.
constexpr std::array<CodeRow, ERROR_CODE_COUNT> CODE_ROWS{{
    {"need_login", "login",
     "Ask the user to sign in to this site in Klipso (or sign in in their browser and download with the Klipso "
     "browser extension), then try again."},
    {"need_verify", "verify",
     "Ask the user to complete the verification in the page Klipso opens (or open this video once in their "
     "browser), then try again."},
    {"drm", "none", "This content is DRM-protected and can't be downloaded. Don't retry."},
    {"geo", "retry",
     "This content isn't available in the user's region. It may work after switching network or proxy."},
    {"blocked", "retry",
     "The user's network blocked the connection. Ask the user to check their proxy settings, then try again."},
    {"unavailable", "none", "The video was removed or doesn't exist. Don't retry."},
    {"unsupported", "use_extension",
     "Klipso's download engine can't read this page (the link type isn't supported yet, the site changed, or "
     "it's an image post). The user can open the page in their browser and download it with the Klipso browser "
     "extension."},
    {"no_media", "none", "There's no video or audio on this page. Check that the link is correct."},
    {"live_upcoming", "wait_live", "The live stream hasn't started yet. Download it after it starts."},
    {"live", "record_live",
     "This is a live stream in progress. To record from now on, call download with record_live: true, and set "
     "max_minutes to limit the length (default 10, at most 180)."},
    {"rate_limited", "auto_retry",
     "The site asked to slow down. Wait a few minutes before trying again, and don't retry repeatedly."},
    {"network", "retry", "The network is unstable. Try again later."},
    {"disk", "change_dir", "The save location is full or not writable. Try again with a different output_dir."},
    {"tool", "repair",
     "A Klipso download component is broken. Ask the user to check Klipso's settings or reinstall Klipso."},
    {"unknown", "copy_error", "Unknown error. Show the user the original text in raw."},
}};

}  // namespace

// The index is not checked here or in the next two lookups: code must lie below ERROR_CODE_COUNT.
std::string_view code_str(ErrorCode code) noexcept { return CODE_ROWS[static_cast<int>(code)].text; }
std::string_view action_of(ErrorCode code) noexcept { return CODE_ROWS[static_cast<int>(code)].action; }
std::string_view next_of(ErrorCode code) noexcept { return CODE_ROWS[static_cast<int>(code)].next; }

// The match is exact, including case: "geo" is found at index 3, while "GEO" gives nullopt.
std::optional<ErrorCode> parse_code(std::string_view text) noexcept {
    for (int i = 0; i < ERROR_CODE_COUNT; ++i)
        if (CODE_ROWS[i].text == text) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

Failure Failure::make(ErrorCode code, std::string message, std::string_view raw) {
    Failure f;
    f.code = code;
    f.message = std::move(message);
    f.raw = tail(raw);
    return f;
}

// Works on a copy; the Failure it is called on keeps its own reason.
Failure Failure::with_reason(std::string_view why) const {
    Failure f = *this;
    f.reason = std::string(why);
    return f;
}

// The base is built before the member, so f.message is read before f is moved away. Tagged relies
// on the same order for both f and t.
FailureError::FailureError(Failure f) : Error(f.message), failure(std::move(f)) {}

Tagged::Tagged(Failure f, std::string t) : Error(t + ": " + f.message), failure(std::move(f)), tag(std::move(t)) {}

// Removes sequences made of ESC, "[", digits, ";" or "?", and a closing letter:
// "\x1b[31mred\x1b[0m" becomes "red".
std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy everything up to the next escape character in one piece.
        auto* esc = static_cast<const char*>(std::memchr(text.data() + i, '\x1b', text.size() - i));
        std::size_t at = esc ? static_cast<std::size_t>(esc - text.data()) : text.size();
        out.append(text, i, at - i);
        i = at;
        if (i >= text.size()) break;
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) ++j;
            // Without a closing letter, as when the text ends inside a sequence, nothing is
            // skipped.
            if (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
                i = j + 1;
                continue;
            }
        }
        // Keeps an escape that starts no such sequence and steps past it, so the loop always
        // advances.
        out += text[i++];
    }
    return out;
}

std::string tail(std::string_view text) {
    // Stripping comes first so that colour codes do not use up the character limit.
    std::string clean = strip_ansi(text);
    auto lines = text::lines(clean);
    std::string out;
    // Of 15 lines, from is 3 and the last 12 are kept.
    std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    // Keep the last 4000 characters (code points), cutting only at a character boundary.
    std::size_t chars = 0, cut = out.size();
    // Walks backwards and counts only bytes that start a UTF-8 character; continuation bytes have
    // the form 10xxxxxx. The 4001st start ends the loop with cut still at the 4000th, so no
    // character is split. A shorter text that begins with a start byte brings cut to 0 and stays
    // whole.
    for (std::size_t i = out.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(out[i - 1]) & 0xC0) != 0x80) {
            if (++chars > 4000) break;
            cut = i - 1;
        }
    }
    if (cut > 0) out.erase(0, cut);
    return out;
}

}  // namespace errors
