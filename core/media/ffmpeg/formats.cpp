// The target-format table and its quality levels.
#include <algorithm>

#include "core/base/text.hpp"
#include "core/media/ffmpeg/convert.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

namespace {

// Gives every lookup in the two tables below one spelling: spaces and underscores go, ASCII
// letters become lower case, so "ProRes 422_HQ" becomes "proreshq"-style "prores422hq". Other
// characters, a hyphen among them, stay and make the lookup miss.
std::string normalise(std::string_view format) {
    std::string out;
    for (char c : format) {
        if (c == ' ' || c == '_') continue;
        out.push_back(text::ascii_lower(c));
    }
    return out;
}

struct Row {
    std::initializer_list<std::string_view> names;
    std::string_view ext;
    std::initializer_list<std::string_view> options;
};

// Compares names exactly, so the caller must pass the result of normalise(). The pointer leads
// into a static table and stays valid; null means the format is unknown.
const Row* find_row(std::string_view name) {
    static const Row ROWS[] = {
        {{"mp4", "h264"},
         "mp4",
         {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
          "-movflags", "+faststart"}},
        {{"mov"}, "mov", {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "256k"}},
        {{"mkv"}, "mkv", {"-c", "copy"}},
        {{"webm"},
         "webm",
         {"-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-c:a", "libopus", "-b:a", "128k"}},
        {{"prores", "prores422"},
         "mov",
         {"-c:v", "prores_ks", "-profile:v", "2", "-vendor", "apl0", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}},
        {{"proreshq", "prores422hq"},
         "mov",
         {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}},
        {{"mp3"}, "mp3", {"-vn", "-c:a", "libmp3lame", "-q:a", "2"}},
        {{"aac", "m4a"}, "m4a", {"-vn", "-c:a", "aac", "-b:a", "256k"}},
        {{"flac"}, "flac", {"-vn", "-c:a", "flac"}},
        {{"wav"}, "wav", {"-vn", "-c:a", "pcm_s16le"}},
        {{"gif"}, "gif", {"-vf", "fps=12,scale=480:-1:flags=lanczos"}},
        {{"png"}, "png", {"-frames:v", "1"}},
        {{"jpg", "jpeg"}, "jpg", {"-frames:v", "1", "-q:v", "2"}},
        {{"webp"}, "webp", {"-frames:v", "1", "-c:v", "libwebp", "-quality", "90"}},
        {{"avif"}, "avif", {"-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1", "-crf", "30"}},
    };
    for (const auto& row : ROWS)
        for (auto n : row.names)
            if (n == name) return &row;
    return nullptr;
}

// The values are option strings, and their direction depends on the option: a smaller -crf, -q:a
// or -q:v means better quality, a larger -b:a or -quality does.
struct LevelRow {
    std::initializer_list<std::string_view> names;
    std::string_view option, high, small;
};

// Null is an ordinary answer here: gif, png, flac and wav are targets without levels. The names
// must match those in find_row(), or a level is silently ignored for that spelling.
const LevelRow* find_level(std::string_view name) {
    static const LevelRow ROWS[] = {
        {{"mp4", "h264", "mov"}, "-crf", "16", "28"},
        {{"webm"}, "-crf", "24", "40"},
        {{"avif"}, "-crf", "20", "40"},
        {{"mp3"}, "-q:a", "0", "5"},
        {{"aac", "m4a"}, "-b:a", "320k", "128k"},
        {{"jpg", "jpeg"}, "-q:v", "1", "6"},
        {{"webp"}, "-quality", "96", "70"},
        {{"prores", "prores422"}, "-profile:v", "3", "1"},
        {{"proreshq", "prores422hq"}, "-profile:v", "3", "2"},
    };
    for (const auto& row : ROWS)
        for (auto n : row.names)
            if (n == name) return &row;
    return nullptr;
}

}  // namespace

// Copies the row into a Target of its own, so target_with() can change the options without
// touching the shared table. An unknown format throws, and the message shows the name as the
// caller wrote it.
Target target(std::string_view format) {
    const Row* row = find_row(normalise(format));
    if (!row) throw errors::Error(i18n::fill("不支持的目标格式：{format}", {{"format", format}}));
    Target t{std::string(row->ext), {}};
    for (auto o : row->options) t.options.emplace_back(o);
    return t;
}

// Starts from the standard options and changes only the quality value, so "mp4" at High keeps its
// preset and audio settings while -crf goes from 20 to 16.
Target target_with(std::string_view format, Level level) {
    Target t = target(format);
    if (level == Level::Standard) return t;
    const bool high = level == Level::High;
    const auto name = normalise(format);
    // The table's mkv row is a stream copy, which has no quality to set, so any level but Standard
    // replaces the whole list with a re-encode.
    if (name == "mkv") {
        t.options = {"-c:v", "libx264", "-preset", "medium", "-crf", high ? "16" : "28",
                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"};
        return t;
    }
    const LevelRow* row = find_level(name);
    if (!row) return t;
    const std::string value(high ? row->high : row->small);
    // An option's value is the element right after it, so that element is overwritten in place.
    // The pair is appended only when the format's row lacks the option.
    auto it = std::find(t.options.begin(), t.options.end(), row->option);
    if (it != t.options.end() && it + 1 != t.options.end()) {
        *(it + 1) = value;
    } else {
        t.options.emplace_back(row->option);
        t.options.push_back(value);
    }
    return t;
}

// Answers from the codec names alone. The format is only lower-cased here, not stripped of spaces
// and underscores as normalise() does.
bool can_remux(const Probe& probe, std::string_view format) noexcept {
    const std::string name = text::ascii_lower(format);
    // A missing video codec becomes an empty name, which matches no list, so only mkv accepts such
    // a file. A missing audio codec counts as aac, which lets a silent h264 video pass for mp4 and
    // mov.
    const std::string_view video = probe.video_codec ? std::string_view(*probe.video_codec) : std::string_view{};
    const std::string_view audio = probe.audio_codec ? std::string_view(*probe.audio_codec) : std::string_view("aac");
    if (name == "mkv") return true;
    if (name == "mp4" || name == "mov")
        return (video == "h264" || video == "hevc") && (audio == "aac" || audio == "mp3" || audio == "alac");
    if (name == "webm") return (video == "vp8" || video == "vp9" || video == "av1") && (audio == "opus" || audio == "vorbis");
    return false;
}

}  // namespace ffmpeg
