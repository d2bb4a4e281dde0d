/*
 * Recognises a single media link in copied text, decides when a copied link is offered, and hands
 * links over through a file. AskGate keeps one pending event, a change or a hint, and a newer one
 * replaces it; observe and hinted record events, activate consumes them. write_hint and take_hint
 * are the two ends of the file; take_hint answers an age, from which a caller can work out the
 * instant that hinted expects.
 */
#include "core/queue/clipboard.hpp"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "core/sites/detect.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"

namespace clipboard {

std::optional<std::string> is_media_link(std::string_view text) noexcept {
    try {
        auto t = text::trim(text);
        if (t.size() > 2048) return std::nullopt;
        // Long prose that happens to hold a link is not a copied link; one long link may be.
        if (text::count_chars(t) > 500) {
            // A link of 600 characters without a space passes; a paragraph of 600 is turned down
            // at its first space.
            for (std::size_t i = 0; i < t.size();)
                if (text::is_space(text::next_char(t, i))) return std::nullopt;
        }
        auto links = detect::pick_links(t);
        if (links.size() != 1) return std::nullopt;
        auto d = detect::detect(links.front());
        if (!d) return std::nullopt;
        bool media = d->site || d->kind == detect::LinkKind::Hls || d->kind == detect::LinkKind::File ||
                     d->host.find("vimeo") != std::string::npos;
        if (!media) return std::nullopt;
        return std::move(links.front());
    } catch (...) {
        return std::nullopt;
    }
}

// The first report only sets the baseline, so what was on the clipboard before is not offered.
// After a count of 5, another 5 changes nothing, 7 opens a new event, and a late 6 is dropped.
void AskGate::observe(std::int64_t count, Instant now, bool quiet) noexcept {
    if (seen_ && count < *seen_) return;  // a report overtaken by a newer one
    if (seen_ && *seen_ != count) {
        pending_ = Pending::Change;
        hint_.clear();
        stamp_ = now;
        quiet_ = quiet;
        asked_ = false;
    }
    seen_ = count;
}

// Leaves seen_ alone, since a hint is no pasteboard change; a later, higher count still displaces
// it.
void AskGate::hinted(std::string link, Instant copied) noexcept {
    pending_ = Pending::Hint;
    hint_ = std::move(link);
    stamp_ = copied;
    quiet_ = false;
    asked_ = false;
}

// Uses up the pending event even when the answer is no offer, so a quiet or too old one does not
// come back at the next activation.
Offer AskGate::activate(std::int64_t count, Instant now, std::chrono::steady_clock::duration window) noexcept {
    if (seen_ && count > *seen_) {
        // Changed after the watcher's last look: the user copied elsewhere just now.
        pending_ = Pending::Change;
        hint_.clear();
        stamp_ = now;
        quiet_ = false;
        // Recorded here so that the watcher's own report of this count is not taken for a second
        // change.
        seen_ = count;
        asked_ = true;
    } else {
        if (!seen_) seen_ = count;
        if (pending_ == Pending::Nothing || asked_) return {};
        asked_ = true;
        if (quiet_) return {};
    }
    // A stamp later than `now` counts as age zero instead of giving a negative age.
    auto age = now > stamp_ ? now - stamp_ : std::chrono::steady_clock::duration::zero();
    if (age > window) return {};
    if (pending_ == Pending::Hint) {
        // The link is moved out, so the state may not stay Hint; asked_ is already true and
        // prevents a second offer.
        pending_ = Pending::Change;
        return {.kind = Offer::Kind::HintedLink, .link = std::exchange(hint_, {})};
    }
    return {.kind = Offer::Kind::ClipboardText, .link = {}};
}

void write_hint(const std::filesystem::path& root, std::string_view link) {
    json::Value hint = json::Value::object();
    hint["url"] = link;
    hint["at"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::now_ms()));
    platform::write_atomic(root / "copied-link.json", json::dump(hint));
}

std::optional<Hint> take_hint(const std::filesystem::path& root, std::chrono::milliseconds max_age) noexcept {
    try {
        auto file = root / "copied-link.json";
        std::string text;
        // Only a plain file of a hint's size (a link and a time): a folder, a pipe or a huge
        // file left at that name is not a hint to consume.
        constexpr std::size_t HINT_MAX = 64 * 1024;
        try {
            text = platform::read_regular(file, HINT_MAX);
        } catch (const std::filesystem::filesystem_error&) {
            return std::nullopt;
        }
        std::error_code ec;
        // Removed before parsing, so a malformed or outdated hint is used up too and not met again
        // at the next call.
        std::filesystem::remove(file, ec);
        json::Value v;
        try {
            v = json::parse(text);
        } catch (const std::exception& e) {
            SPDLOG_WARN("ignoring copied-link.json: {}", e.what());
            return std::nullopt;
        }
        if (!v.is_object() || !v.contains("url") || !v["url"].is_string() || !v.contains("at")) return std::nullopt;
        const auto& at = v["at"];
        std::int64_t at_ms;
        // The range is checked before the cast, as a larger unsigned value would not fit the
        // signed time.
        if (at.is_number_unsigned() && at.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            at_ms = static_cast<std::int64_t>(at.get<std::uint64_t>());
        else if (at.is_number_integer() && at.get<std::int64_t>() >= 0)
            at_ms = at.get<std::int64_t>();
        else
            return std::nullopt;
        std::int64_t now = util::now_ms();
        // A time ahead of the clock would give a negative age and pass the limit below. With `at`
        // 1000 and now 4000 the age is 3000, accepted for a max_age of 3000 or more.
        if (at_ms > now) return std::nullopt;
        std::chrono::milliseconds age{now - at_ms};
        if (age > max_age) return std::nullopt;
        return Hint{.url = v["url"].get<std::string>(), .age = age};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace clipboard
