// Subtitles as text: reading SRT and WebVTT into cues, writing cues as SRT, WebVTT, plain text
// and bilingual pairs, the numbered lines a language model translates, and the subtitle tracks
// a site offers through yt-dlp (listing them, choosing one, downloading one). The records
// themselves (`Cue`, `Track`) and the reading of yt-dlp's track lists live with the shared
// vocabulary in core/model/subtitle.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/subtitle.hpp"

namespace tools {
class Toolbox;
}
namespace config {
struct Paths;
}

namespace subtitle {

// ---- Formats ----

// The cues of an SRT or WebVTT text, in file order. Never fails: what cannot be read is
// skipped. A cue whose text repeats the previous cue's text extends that cue instead.
[[nodiscard]] std::vector<Cue> parse(std::string_view text);
// Seconds of one timestamp ("01:02:03,500", "02:03.5"); none when the text is no timestamp.
[[nodiscard]] std::optional<double> parse_ts(std::string_view text) noexcept;
// One line of cue text without its markup ("<i>", "<c.yellow>", "<00:01.000>").
[[nodiscard]] std::string strip_tags(std::string_view line);

[[nodiscard]] std::string to_srt(const std::vector<Cue>& cues);
[[nodiscard]] std::string to_vtt(const std::vector<Cue>& cues);
// The texts alone, one line feed between them.
[[nodiscard]] std::string to_txt(const std::vector<Cue>& cues);

struct Rendered {
    std::string content;
    std::string_view ext;  // "srt", "vtt" or "txt"
};
// The cues in the format "srt", "vtt" or "txt" (ASCII case ignored, nothing trimmed); throws
// errors::Error naming the format for anything else.
[[nodiscard]] Rendered render(const std::vector<Cue>& cues, std::string_view format);
// One cue per (original, translation) pair as far as the shorter list goes, with the
// translation's times: the translation above the original, or the translation alone when
// the two are equal or the original is blank.
[[nodiscard]] std::vector<Cue> pair_cues(const std::vector<Cue>& originals, const std::vector<Cue>& translations);
// The pairs rendered; "txt" separates the pairs with a blank line. Throws as `render`.
[[nodiscard]] Rendered render_pair(const std::vector<Cue>& originals, const std::vector<Cue>& translations,
                                   std::string_view format);

// ---- Numbered lines of a translation ----

// The answer of a model to numbered lines ("1\ttext", "2. text", "[3]\ttext"): number to text.
// Fence lines, lines without number and separator, blank texts and repeated numbers are
// skipped (the first line of a number wins).
[[nodiscard]] std::map<std::uint64_t, std::string> parse_numbered(std::string_view reply);
// The name of the current interface language as a translation target ("日本語", "Deutsch").
[[nodiscard]] std::string_view translate_target() noexcept;

// ---- Site tracks ----

// Whether a language code is a plain one (ASCII letters, digits, "-" and "_", not empty): codes
// reach the command lines of yt-dlp (whose --sub-langs reads commas, patterns and "all") and
// of the speech script.
[[nodiscard]] bool plain_code(std::string_view code) noexcept;

// The track of `tracks` for the wanted language (compared by base language), else the
// preferred language's author track, any author track, the preferred language's generated
// track, the first track; none for an empty list or an unmatched wanted language.
[[nodiscard]] const Track* pick_track(const std::vector<Track>& tracks, std::optional<std::string_view> wanted,
                                      std::string_view preferred);

// Login arguments for one yt-dlp run and what must stay alive while it runs (a cookie file).
struct LoginArgs {
    std::vector<std::string> args;
    std::shared_ptr<void> hold;
};
// Prepares the login arguments of one attempt; throws when they cannot be prepared.
using LoginFn = std::function<LoginArgs()>;

// The limits of the site-track operations; tests shorten them.
struct Limits {
    std::chrono::milliseconds listing{90'000};
    // The wait before each download attempt; a site that answers "HTTP Error 429" is tried again.
    std::array<std::chrono::milliseconds, 3> waits{std::chrono::milliseconds(0), std::chrono::milliseconds(3000),
                                                   std::chrono::milliseconds(8000)};
    // The largest subtitle file read back.
    std::uint64_t max_file = 32u << 20;
};

// The tracks a page offers, as yt-dlp lists them (without the user's cookies). Throws with
// "读取网站信息超时了" past the listing limit, "网站信息无法解析" over an answer that is not
// JSON, the run's own error when yt-dlp fails, "这个视频在网站上没有字幕" for a link that is
// not http(s).
[[nodiscard]] std::vector<Track> tracks(const tools::Toolbox& toolbox, std::string_view link,
                                        std::stop_token stop = {}, const Limits& limits = {});

// Downloads one track of the page into `folder`, which it creates (it must not exist yet) and
// removes afterwards, and answers the file's text (WebVTT or SRT). A code other than ASCII
// letters, digits, "-" and "_" is refused before yt-dlp runs. "HTTP Error 429" is tried again
// after the waits of `limits`; other failures are classified.
[[nodiscard]] std::string fetch_one(const tools::Toolbox& toolbox, std::string_view link, std::string_view code,
                                    const std::filesystem::path& folder, const LoginFn& login = {},
                                    std::stop_token stop = {}, const Limits& limits = {});

// The site's track for the wanted language (a code longer than three bytes is taken as it
// stands, without listing), or the one the interface language prefers: its code and cues.
// Fails rather than answer no cues.
[[nodiscard]] std::pair<std::string, std::vector<Cue>> platform(const tools::Toolbox& toolbox, std::string_view link,
                                                                std::optional<std::string_view> wanted,
                                                                const std::filesystem::path& folder,
                                                                std::stop_token stop = {}, const Limits& limits = {});

// ---- Speech recognition ----

// What speech recognition heard: the lines in the order the script reported them, and the
// language (the one asked for, else the detected one; empty when neither is known).
struct Heard {
    std::vector<Cue> cues;
    std::string language;
};
using Fraction = std::function<void(double)>;

// Turns the speech of a media file into cues with the speech script in the speech
// environment (the tool box's python3), downloading the model first when it is missing.
// Progress: 0 to 0.4 for a download, then the script's share of the audio, 1.0 at the end.
// Throws errors::Error with the user's text; nothing of a failed run is kept. Its scratch
// folder "whisper-..." in the work folder is gone afterwards, cancelled or not.
[[nodiscard]] Heard whisper(const config::Paths& paths, const tools::Toolbox& toolbox,
                            const std::filesystem::path& media, std::optional<std::string_view> language,
                            std::string_view model, const Fraction& progress, std::stop_token stop = {});
// Whether the tool box's python3 imports faster_whisper.
[[nodiscard]] bool whisper_available(const tools::Toolbox& toolbox, std::stop_token stop = {});

// ---- Burning into the picture ----

// One cue text made safe for an ASS event: trimmed, backslash and braces as their full-width
// forms (so no text reads as an override code), line breaks as "\N".
[[nodiscard]] std::string ass_text(std::string_view text);
// The ASS document of the (original, translation) pairs for a W x H picture: a "Trans" style
// for the translation over an "Orig" style for the original, sized from the picture and with
// fonts for the scripts of each language.
[[nodiscard]] std::string bilingual_ass(const std::vector<Cue>& originals, const std::vector<Cue>& translations,
                                        std::uint32_t w, std::uint32_t h);
// Burns the cues (through a scratch SRT in the work folder) into a new video beside the input
// and answers its path. Throws "没有字幕内容，没法嵌进画面" for no cues, before any file is made.
[[nodiscard]] std::filesystem::path burn(const config::Paths& paths, const tools::Toolbox& toolbox,
                                         const std::filesystem::path& video, const std::vector<Cue>& cues,
                                         const Fraction& progress, std::stop_token stop = {});
// Burns the pairs as a bilingual ASS document; when the picture's size cannot be read, as
// two-line SRT cues (logged).
[[nodiscard]] std::filesystem::path burn_pair(const config::Paths& paths, const tools::Toolbox& toolbox,
                                              const std::filesystem::path& video, const std::vector<Cue>& originals,
                                              const std::vector<Cue>& translations, const Fraction& progress,
                                              std::stop_token stop = {});

}  // namespace subtitle
