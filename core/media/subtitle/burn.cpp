// Burning cues into a video: a plain SRT, or a bilingual ASS document sized from the picture.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/subtitle.hpp"
#include "core/model/config.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tasks.hpp"

namespace subtitle {

namespace fs = std::filesystem;

namespace {

// Halves go away from zero, so 2.5 becomes 3; the font sizes and margins of the ASS styles are
// whole numbers made this way.
long long round_half_away(double v) noexcept { return static_cast<long long>(std::llround(v)); }

std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// h:mm:ss.cc, hours unpadded.
std::string ass_time(double seconds) {
    // The negated test catches not-a-number as well as negative times; either would make the cast
    // to unsigned below meaningless.
    if (!(seconds > 0)) seconds = 0;
    // Rounding to whole hundredths before splitting lets the carry run through: 59.999 becomes
    // 6000 and is written 0:01:00.00, not 0:00:60.00.
    auto cs = static_cast<unsigned long long>(std::llround(seconds * 100));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%02llu", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    return buf;
}

// One font serves a whole side of the document, so all its cue texts are judged together;
// Helvetica is the choice when `cjk_font` names none.
std::string font_of(const std::vector<Cue>& cues) {
    std::string all;
    for (const auto& c : cues) all.append(c.text).push_back('\n');
    auto font = ffmpeg::cjk_font(all);
    return font ? std::string(*font) : std::string("Helvetica");
}

// The search goes on behind the inserted text, so `to` may contain `from` without looping. `from`
// must not be empty, since an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

[[noreturn]] void nothing_to_burn() { throw errors::Error(i18n::text("没有字幕内容，没法嵌进画面")); }

fs::path burn_file(const fs::path& work, const tools::Toolbox& toolbox, const fs::path& video, std::string_view ext,
                   std::string_view content, const Fraction& progress, std::stop_token stop) {
    fs::create_directories(work);
    tasks::sweep_scratch(work);
    // Unique and made exclusively: two burns in one millisecond never share a file.
    auto scratch = tasks::Scratch::file(work, "burn-", std::string(".") + std::string(ext));
    platform::write_atomic(scratch.path(), content);
    // Calling an empty `std::function` throws, so a caller without progress gets a function that
    // does nothing.
    const Fraction report = progress ? progress : Fraction([](double) {});
    // `scratch` is a local of this function so that it outlives the run that reads its path.
    return ffmpeg::burn_subtitles(stop, toolbox, video, scratch.path(), report);
}

}  // namespace

std::string ass_text(std::string_view text) {
    std::string out(text::trim(text));
    // Backslashes of the text go first: done after the line breaks, this step would also widen the
    // backslash of each "\N" written below.
    replace_all(out, "\\", "＼");
    replace_all(out, "{", "｛");
    replace_all(out, "}", "｝");
    // The two-byte line break goes before the single one, otherwise a carriage return would stay
    // in front of each "\N".
    replace_all(out, "\r\n", "\\N");
    replace_all(out, "\n", "\\N");
    return out;
}

std::string bilingual_ass(const std::vector<Cue>& originals, const std::vector<Cue>& translations, std::uint32_t w,
                          std::uint32_t h) {
    // The shorter side sets the scale, so 1920x1080 and 1080x1920 both give 1080 and the same text
    // size. At least 1 keeps it usable for an empty picture.
    const double f = std::max<double>(std::min(w, h), 1);
    // With f = 1080 the factor 0.056 gives 60.48, written as 60, and 0.039 gives 42; tiny pictures
    // still get 1.
    const auto size = [&](double k) { return std::to_string(std::max<long long>(round_half_away(k * f), 1)); };
    const auto side = std::to_string(round_half_away(w / 16.0));
    const auto margin_v = size(0.06);
    const auto style = [&](std::string_view name, const std::string& font, double font_k, std::string_view colour,
                           std::string_view bold, double outline) {
        // The values must stand in the order of the Format line below. Outline and shadow are
        // given for a shorter side of 1080 and scale with it: 2.6 at 720 becomes 1.7.
        return "Style: " + std::string(name) + "," + font + "," + size(font_k) + "," + std::string(colour) + "," +
               std::string(colour) + ",&H00000000,&H64000000," + std::string(bold) + ",0,0,0,100,100,0,0,1," +
               one_decimal(outline * f / 1080) + "," + one_decimal(0.8 * f / 1080) + ",2," + side + "," + side + "," +
               margin_v + ",1\n";
    };
    std::string doc = "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(w) + "\nPlayResY: " +
                      std::to_string(h) + "\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
                      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
    doc += style("Trans", font_of(translations), 0.056, "&H00FFFFFF", "1", 2.6);
    doc += style("Orig", font_of(originals), 0.039, "&H00E6E6E6", "0", 2.2);
    doc += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    for (std::size_t i = 0; i < std::min(originals.size(), translations.size()); ++i) {
        auto t = ass_text(translations[i].text);
        auto o = ass_text(originals[i].text);
        // "{\rOrig}" switches to the "Orig" style for the rest of the event, as in
        // "Hallo\N{\rOrig}Hello". It is added after `ass_text`, which would have turned its braces
        // into plain characters.
        auto line = o.empty() || o == t ? t : t + "\\N{\\rOrig}" + o;
        // Text is the last field, so commas in it need no escaping; the zero margins leave those
        // of the style in force.
        doc += "Dialogue: 0," + ass_time(translations[i].start) + "," + ass_time(translations[i].end) + ",Trans,,0,0,0,," +
               line + "\n";
    }
    return doc;
}

fs::path burn(const config::Paths& paths, const tools::Toolbox& toolbox, const fs::path& video,
              const std::vector<Cue>& cues, const Fraction& progress, std::stop_token stop) {
    if (cues.empty()) nothing_to_burn();
    return burn_file(paths.work, toolbox, video, "srt", to_srt(cues), progress, stop);
}

fs::path burn_pair(const config::Paths& paths, const tools::Toolbox& toolbox, const fs::path& video,
                   const std::vector<Cue>& originals, const std::vector<Cue>& translations,
                   const Fraction& progress, std::stop_token stop) {
    if (translations.empty()) nothing_to_burn();
    // The ASS document needs the size for PlayResX, PlayResY and every font size, so without it
    // only the SRT way remains.
    if (auto size = ffmpeg::display_size(toolbox, video, stop))
        return burn_file(paths.work, toolbox, video, "ass", bilingual_ass(originals, translations, size->first, size->second),
                         progress, stop);
    SPDLOG_WARN("读不出 {} 的画面大小，双语字幕照一句两行烧", video.string());
    return burn(paths, toolbox, video, pair_cues(originals, translations), progress, stop);
}

}  // namespace subtitle
