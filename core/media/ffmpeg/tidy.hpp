// The tidy-up of live recordings: the raw video (and a separate audio track) copied into one
// playable file named after the title, with regenerated time stamps, checked before it is kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tools {
class Toolbox;
}

namespace ffmpeg {

// Copies the recording into one playable file in `dir` named after the title. `note` hears
// what the user should read in the job's log (streams the own remuxer had to leave out).
[[nodiscard]] std::filesystem::path tidy_recording(std::stop_token stop, const tools::Toolbox& toolbox,
                                                   const std::filesystem::path& video,
                                                   const std::optional<std::filesystem::path>& audio,
                                                   const std::filesystem::path& dir, std::string_view title,
                                                   const std::function<void(const std::string&)>& note = {});

// One attempt of a tidy-up: the container and whether the AAC bitstream filter is used.
struct TidyAttempt {
    std::string ext;
    bool aac_filter = false;
};
// The attempts in order for a recording with or without a picture and this audio codec;
// empty when there is neither picture nor sound.
[[nodiscard]] std::vector<TidyAttempt> tidy_attempts(bool picture, const std::optional<std::string>& audio_codec);

// Time limit of one tidy-up attempt, in seconds.
inline constexpr int TIDY_LIMIT_SECS = 3600;

}  // namespace ffmpeg
