/*
 * Turns a recording, with its sound in the same file or a separate one, into a playable file by
 * copying the streams without encoding them again. With ffmpeg at hand, the inputs are probed, the
 * findings choose an ordered list of containers, and each is tried until a probe of the result
 * shows it playable. Without ffmpeg, the own remuxer does the copying. A stop request leaves as
 * Cancelled from the probes here and is not taken for a failed attempt.
 */
#include "core/media/ffmpeg/tidy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/tools/tasks.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/base/text.hpp"
#include "core/media/remux.hpp"
#include "core/platform/beneath.hpp"

#include <sys/stat.h>

namespace ffmpeg {

namespace fs = std::filesystem;

namespace {

// The title as a file name; none when nothing usable is left of it (only blanks and dots),
// where the safe-name rule would fall back to its general default.
std::optional<std::string> title_name(std::string_view title) {
    // One character that is neither a dot nor a blank is enough to accept the title whole: ".a"
    // goes to safe_name, while "" and " .. " give none and let the caller choose the name.
    for (std::size_t i = 0; i < title.size();) {
        const char32_t c = text::next_char(title, i);
        if (c != U'.' && !text::is_space(c)) return util::safe_name(title);
    }
    return std::nullopt;
}

// The last three lines of ffmpeg's error output, newest first, joined with " / ".
std::string last_lines(std::string_view err) {
    const auto all = text::lines(err);
    std::string out;
    for (std::size_t k = 0; k < 3 && k < all.size(); ++k) {
        if (!out.empty()) out += " / ";
        // Counts back from the end: lines a, b, c, d give "d / c / b". The bound on k keeps the
        // index from wrapping when there are fewer than three lines.
        out += all[all.size() - 1 - k];
    }
    return out;
}

// Without ffmpeg the own remuxer copies the recording into an MP4 (an M4A for sound alone).
fs::path tidy_without_ffmpeg(std::stop_token stop, const fs::path& video, const std::optional<fs::path>& audio,
                             const fs::path& dir, std::string_view title,
                             const std::function<void(const std::string&)>& note) {
    fs::create_directories(dir);
    const auto name = title_name(title).value_or(i18n::text("录制§没有标题的直播录像的文件名"));
    const auto out = util::unique_path(dir / (name + ".mp4"));
    // Whether there is a picture is known only from the result, so the file is first written under
    // an .mp4 name.
    const auto done = remux::remux(stop, video, audio, out);
    if (!done.dropped.empty()) {
        SPDLOG_WARN("tidy-up without ffmpeg left out what it cannot carry: {}", fmt::join(done.dropped, ", "));
        if (note) note(remux::dropped_line(done.dropped));
    }
    if (done.video) return out;
    // Sound alone is moved to a free .m4a name, so an existing file of that title is not
    // overwritten.
    const auto m4a = util::unique_path(dir / (name + ".m4a"));
    fs::rename(out, m4a);
    return m4a;
}

}  // namespace

// Lists what to try, best first. A picture with AAC sound gives mp4 with the filter, mp4 without
// it, then mkv; MP3 sound alone gives mp3, then mka. The Matroska entry comes last because that
// container accepts far more codecs. An empty list means there is neither picture nor sound.
std::vector<TidyAttempt> tidy_attempts(bool picture, const std::optional<std::string>& audio_codec) {
    std::string ext;
    if (picture) ext = "mp4";
    else if (!audio_codec) return {};
    else if (*audio_codec == "mp3") ext = "mp3";
    else if (*audio_codec == "aac") ext = "m4a";
    else ext = "mka";
    const bool aac = audio_codec && *audio_codec == "aac";
    std::vector<TidyAttempt> out;
    const bool filter = aac && (ext == "mp4" || ext == "m4a");
    out.push_back({ext, filter});
    // The same container is tried again without the filter, in case the filter was what made the
    // run fail.
    if (filter) out.push_back({ext, false});
    out.push_back({picture ? "mkv" : "mka", false});
    return out;
}

// When the tool box offers no ffmpeg at all, the own MP4 remuxer does this job instead.
fs::path tidy_recording(std::stop_token stop, const tools::Toolbox& toolbox, const fs::path& video,
                        const std::optional<fs::path>& audio, const fs::path& dir, std::string_view title,
                        const std::function<void(const std::string&)>& note) {
    if (!toolbox.has(tools::Tool::Ffmpeg)) return tidy_without_ffmpeg(stop, video, audio, dir, title, note);
    Probe info;
    try {
        info = probe(toolbox, video, stop);
    } catch (const errors::Cancelled&) {
        // Passed on unwrapped, so that the caller can tell a stop from an unreadable recording.
        throw;
    } catch (...) {
        std::throw_with_nested(errors::Context(i18n::text("录到的部分读不了")));
    }
    // A video stream without a known, non-zero width does not count as a picture.
    const bool picture = info.video_codec && info.width && *info.width != 0;
    std::optional<std::string> audio_codec = info.audio_codec;
    if (audio) {
        // A separate sound file replaces the recording's own sound, so the codec found above no
        // longer applies. If the sound file cannot be probed the codec stays none: with a picture
        // the attempts go ahead without the AAC filter, and without one the list is empty and the
        // error below is thrown.
        audio_codec.reset();
        try {
            audio_codec = probe(toolbox, *audio, stop).audio_codec;
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
        }
    }
    const auto attempts = tidy_attempts(picture, audio_codec);
    if (attempts.empty()) throw errors::Error(i18n::text("录到的部分里没有画面也没有声音"));
    fs::create_directories(dir);
    const auto name = title_name(title).value_or(i18n::text("录制§没有标题的直播录像的文件名"));

    std::string last_error;
    for (const auto& attempt : attempts) {
        auto out = util::unique_path(dir / fmt::format("{}.{}", name, attempt.ext));
        // Registered before ffmpeg starts and scoped to one attempt, so an attempt that fails or
        // throws leaves its output marked as unfinished.
        tasks::Partial unfinished(out);
        auto cmd = toolbox.command(tools::Tool::Ffmpeg);
        auto& argv = cmd.args;
        // "-y" is needed because reserving the name has already created the file. "+genpts" fills
        // in missing timestamps and "+discardcorrupt" drops damaged packets, both likely in a
        // stream that was cut off.
        argv.insert(argv.end(), {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-fflags",
                                 "+genpts+discardcorrupt", "-i", file_arg(video)});
        // A trailing "?" makes a stream optional. A separate sound file must supply sound while
        // the picture may be missing; otherwise the picture is required and its sound optional, or
        // sound alone is required.
        if (audio) argv.insert(argv.end(), {"-i", file_arg(*audio), "-map", "0:v:0?", "-map", "1:a:0"});
        else if (picture) argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
        else argv.insert(argv.end(), {"-map", "0:a:0"});
        argv.insert(argv.end(), {"-c", "copy"});
        // AAC from a transport stream carries ADTS headers on its frames; MP4 wants that setup
        // once in the track header, which this filter arranges.
        if (attempt.aac_filter) argv.insert(argv.end(), {"-bsf:a", "aac_adtstoasc"});
        // Moves the index to the front of the file, so that playback can start before all of it is
        // read.
        if (attempt.ext == "mp4" || attempt.ext == "m4a") argv.insert(argv.end(), {"-movflags", "+faststart"});
        argv.push_back(file_arg(out));

        auto ran = tools::run_full(std::move(cmd), std::chrono::seconds(TIDY_LIMIT_SECS), stop);
        // A successful exit is not enough: the output is probed as well, and an unreadable one
        // counts as not playable and leads to the next attempt.
        if (ran.ok) {
            // A picture track of half a second or less is filed as a still image, which drops
            // its duration: such a short recording still counts when its picture track came out.
            bool playable = false;
            try {
                auto made = probe(toolbox, out, stop);
                playable = (made.duration && *made.duration > 0) ||
                           (picture && made.video_codec && made.width && *made.width != 0);
            } catch (const errors::Cancelled&) {
                throw;
            } catch (...) {
            }
            if (playable) {
                // Must come before the return, which ends the guard's life.
                unfinished.keep();
                return out;
            }
        }
        // Reached when ffmpeg failed and also when its output was not playable. Each attempt
        // overwrites the text, so the final error speaks of the last one.
        last_error = last_lines(ran.err);
    }
    throw errors::Error(i18n::fill("录到的部分整理不成能播放的文件：{error}", {{"error", last_error}}));
}

}  // namespace ffmpeg
