// Send-to-AI bundles: one video (a library item, or a link downloaded through the queue first)
// turned into a folder in "shares" that an AI assistant reads instead of watching it: a
// Markdown context, the transcript as SRT, key frames and a JSON record; and the clipboard
// copies of a bundle or of library files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/login.hpp"
#include "core/model/subtitle.hpp"
#include "core/queue/queue.hpp"

namespace share {

// A request to share one video.
struct ShareOpts {
    std::optional<std::string> url;
    std::optional<std::int64_t> asset_id;  // when given, "url" is not used
    std::optional<std::string> page_title;
    std::optional<std::uint64_t> max_frames;  // clamped to 1..20
    std::optional<std::string> language;
    bool copy = false;
    std::map<std::string, std::string> headers;
    std::vector<login::Cookie> cookies;
    std::optional<std::string> user_agent;
    std::optional<std::uint32_t> playlist_item;
};
// Every key optional, unknown keys ignored; a wrong type is an error naming its path.
[[nodiscard]] ShareOpts read_share_opts(const json::Reader& reader);

// A finished bundle.
struct Bundle {
    std::filesystem::path dir;
    std::string markdown;
    std::vector<std::filesystem::path> frames;
    std::int64_t asset_id = 0;
    std::optional<std::string> transcript_source;  // "platform", "faster-whisper"
    bool copied = false;
};
// {"dir","markdown","frames","asset_id","transcript_source","copied"}
[[nodiscard]] json::Value to_json(const Bundle& bundle);

// A download a share started: cancelled when the guard goes away still armed, so a share that
// fails or is abandoned while it waits leaves no download running.
class JobGuard {
public:
    JobGuard(queue::Core core, std::uint64_t job) : core_(std::move(core)), job_(job) {}
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;
    ~JobGuard();
    void disarm() noexcept { armed_ = false; }

private:
    queue::Core core_;
    std::uint64_t job_;
    bool armed_ = true;
};

// Progress of a share: the fraction and the translated text of its step.
using Progress = std::function<void(double fraction, const std::string& text)>;

// Makes the bundle of one video. Throws errors::Error with the user's text.
[[nodiscard]] Bundle share(const queue::Core& core, const ShareOpts& opts, const Progress& progress,
                           std::stop_token stop = {});

// Key frames asked for: "max_frames" held to 1..20, else one per 20 s of the duration (6 to
// 12; 8 when unknown).
[[nodiscard]] std::uint32_t frame_count(std::optional<std::uint64_t> max_frames, std::optional<double> duration) noexcept;
// The title part of a bundle folder's name: at most 40 characters, safe as a file name.
[[nodiscard]] std::string folder_title(std::string_view title);

// The cues in timed paragraphs of about 30 seconds: "[m:ss] text".
[[nodiscard]] std::string paragraphs(const std::vector<subtitle::Cue>& cues);
// The text of context.md.
[[nodiscard]] std::string markdown(std::optional<double> duration, std::string_view site, std::string_view title,
                                   std::string_view uploader, std::string_view url, std::string_view description,
                                   std::optional<std::string_view> paragraph_text, const std::vector<double>& frame_times);

// Puts the Markdown (as text and as HTML) and the frame files on the clipboard in one change.
void copy_bundle(std::string_view markdown, const std::vector<std::filesystem::path>& frames);
// Puts a list of files on the clipboard.
void copy_files(const std::vector<std::filesystem::path>& files);
// Copies an earlier bundle again from its stored result ("markdown", "frames").
void recopy(const json::Value& stored);

}  // namespace share
