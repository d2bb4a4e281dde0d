// Copied-link hints: whether a copied text is a downloadable media link, the gate that decides
// when the desktop offers a copied link (once per pasteboard change or hint), and the reader of
// the hint file that the browser-extension host leaves for a desktop that was not running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace clipboard {

// The one link in a copied text when it points at media (a known site, an HLS stream, a
// media file or Vimeo), as the text holds it; none for anything else.
[[nodiscard]] std::optional<std::string> is_media_link(std::string_view text) noexcept;

// What `AskGate::activate` answers.
struct Offer {
    enum class Kind : std::uint8_t { None, ClipboardText, HintedLink };
    Kind kind = Kind::None;
    std::string link;  // the hinted link; empty otherwise
};

// Decides when a copied link is offered: each pasteboard change or hint at most once, never
// one copied inside the application, never one older than the caller's window. Holds no lock
// and no time constants: the caller keeps it under its own mutex and passes the times.
class AskGate {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // The watcher's report of the pasteboard's change count; `quiet` when one of the
    // application's windows had the focus. The count only rises: a report of a lower count than
    // one seen was overtaken and changes nothing (in `activate` too).
    void observe(std::int64_t count, Instant now, bool quiet) noexcept;
    // A link the hint file names, copied at `copied`.
    void hinted(std::string link, Instant copied) noexcept;
    // Whether to offer now; `window` is the oldest change or hint that may still be offered.
    [[nodiscard]] Offer activate(std::int64_t count, Instant now, std::chrono::steady_clock::duration window) noexcept;

private:
    enum class Pending : std::uint8_t { Nothing, Change, Hint };

    std::optional<std::int64_t> seen_;
    Pending pending_ = Pending::Nothing;
    std::string hint_;  // the link while `pending_` is Hint
    Instant stamp_{};
    bool quiet_ = false;
    bool asked_ = false;
};

// A link from the hint file and how long ago it was copied.
struct Hint {
    std::string url;
    std::chrono::milliseconds age{0};
};

// Leaves copied-link.json {"url", "at"} in `root` for the desktop application: written whole
// through a temporary file of its own and renamed into place, so concurrent writers never tear
// it and a reader sees one whole hint. Throws the file-system error; the old hint then stays.
void write_hint(const std::filesystem::path& root, std::string_view link);

// Reads and deletes copied-link.json in `root`; the link when it is well formed and at most
// `max_age` old.
[[nodiscard]] std::optional<Hint> take_hint(const std::filesystem::path& root, std::chrono::milliseconds max_age) noexcept;

}  // namespace clipboard
