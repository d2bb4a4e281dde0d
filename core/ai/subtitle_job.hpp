// The subtitle operations that need the core, the sign-in data or the language model: the
// subtitle job of a library video (site track or speech recognition, translation, the file
// beside the video, the stored lines and transcript), burning its result, the start-up
// backfill of existing subtitle files, subtitles for a page link, translating cues with the
// user's model, and sign-in for site-track downloads. The text formats, site tracks, speech
// runs and burning they build on are in core/media/subtitle.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/login.hpp"

#include "core/ai/llm.hpp"
#include "core/media/subtitle.hpp"

namespace queue {
class Core;
}
namespace login {
struct Auth;
}
namespace tasks {
class Reporter;
}

namespace subtitle {

// The login arguments of `fetch_one` for the login data of one download: a fresh cookie file
// for each attempt. None (no arguments at all) when it has neither cookies nor a browser.
[[nodiscard]] LoginFn login_for(const login::Auth& auth);

// The cues with their texts translated into `target` by the model of the settings; times and
// order unchanged. Throws the settings' own text when the model's address or name is blank
// (even for no cues).
[[nodiscard]] std::vector<Cue> translate(const queue::Core& core, const std::vector<Cue>& cues,
                                         std::string_view target, std::stop_token stop = {});

// The translation itself: 40 numbered lines per request, one request at a time. A line the
// model leaves out keeps its original text; any failed request fails the whole translation.
[[nodiscard]] std::vector<Cue> translate_with(const http::Client& client, const llm::Llm& model,
                                              const std::vector<Cue>& cues, std::string_view target,
                                              std::stop_token stop = {});

// ---- The subtitle job ----

// Where the lines come from: the site's track and else speech recognition, only the one, or
// only the other.
enum class Source { Auto, Platform, Whisper };

// A request of the subtitle job.
struct SubOpts {
    Source source = Source::Auto;
    std::optional<std::string> language;      // wanted from the site, or spoken; none: the source decides
    std::string format = "srt";               // "srt", "vtt" or "txt", ASCII case ignored
    std::optional<std::string> translate_to;  // translate into this language (the text goes to the model as it is)
    std::optional<std::string> model;         // speech model; none: the "whisperModel" setting
    bool bilingual = false;                   // with a translation: each translated line over its original
};
// Every key may be missing, null is absent; a wrong type or an unknown source is an error
// naming the field.
[[nodiscard]] SubOpts read_sub_opts(const json::Reader& reader);

// What the job made.
struct SubResult {
    std::filesystem::path path;           // the subtitle file beside the video
    std::string source;                   // "platform" or "faster-whisper"
    std::optional<std::string> language;  // the language the source reported; none when empty
    std::size_t cues = 0;                 // cues in the file (pairs for bilingual output)
    // For burning, never serialised: the cues that went into the file, and for bilingual
    // output the (original, translated) lists.
    std::vector<Cue> output;
    std::optional<std::pair<std::vector<Cue>, std::vector<Cue>>> pair;
};
// {"path","source","language","cues"}
[[nodiscard]] json::Value to_json(const SubResult& result);

// Makes a library video's subtitles: lines from the site or speech recognition, optionally
// translated, written next to the video under a name nobody else holds, and stored with the
// item (lines and transcript); sends "library". `progress` gets speech recognition's fraction.
[[nodiscard]] SubResult run(const queue::Core& core, std::int64_t id, const std::filesystem::path& video,
                            std::string_view page, const SubOpts& opts, const Fraction& progress,
                            std::stop_token stop = {});
// Replaces the item's lines of one language; a failure is only logged.
void store_cues(const queue::Core& core, std::int64_t id, std::string_view language, std::string_view label,
                const std::vector<Cue>& cues) noexcept;
// Once after start-up (after `wait`): reads the subtitle files lying next to library videos
// that have a transcript but no stored lines, and stores them with the label "file". Each
// video is looked at once in the library's life.
void backfill_cues(const queue::Core& core, std::chrono::milliseconds wait = std::chrono::seconds(30),
                   std::stop_token stop = {});
// Burns a job's result into the video: bilingual pairs as ASS, else its output cues.
[[nodiscard]] std::filesystem::path burn_result(const queue::Core& core, const std::filesystem::path& video,
                                                const SubResult& result, const Fraction& progress,
                                                std::stop_token stop = {});

// ---- Subtitles for a page link ----

// The browser extension's request for the site subtitles of the page it shows.
struct UrlSubs {
    std::string url;
    std::string code;
    std::optional<std::string> title;
    bool translate = false;
    std::vector<login::Cookie> cookies;
    std::optional<std::string> user_agent;
};
// Every key may be missing, null is absent; a wrong type is an error naming the field.
[[nodiscard]] UrlSubs read_url_subs(const json::Reader& reader);

// Downloads the page's track (with the extension's sign-in where the site needs it),
// optionally translates it into the interface language, saves it as SRT (beside the library
// video of the page, else in the save folder) and stores it with that video. Answers
// {"path","file","lang","cues","text","assetId"}.
[[nodiscard]] json::Value from_url(UrlSubs request, const queue::Core& core, tasks::Reporter& reporter);

}  // namespace subtitle
