/*
 * Turns short Chinese step texts into typed steps, shows them in the interface language and keeps
 * named lists of them in a JSON file. `load` and `save` carry a whole list between disk and memory
 * through `preset_from` and `to_json`. The texts stay as written, and `Step::parse` reads them
 * again when their meaning is needed, as `Preset::apply_download` does. `step_label` matches the
 * text by its own rules, so a wording added to `Step::parse` also needs a rule there to be shown
 * translated. The folder text of a place step is what `Preset::target_dir` resolves.
 */
#include "core/store/presets.hpp"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace presets {

namespace {

// A preset is a name and a few steps of text; even hundreds of them fill well under a
// mebibyte. Four leave room, and a larger (or sparse) file is refused from its size.
constexpr std::size_t PRESETS_FILE_MAX = 4 * 1024 * 1024;

bool starts(std::string_view s, std::string_view prefix) noexcept { return s.starts_with(prefix); }
// A plain byte search is enough for the Chinese keywords: in UTF-8 a whole character cannot match
// inside another one.
bool has(std::string_view s, std::string_view part) noexcept { return s.find(part) != std::string_view::npos; }

// The steps the interface offers; `step_label` translates these whole.
constexpr std::string_view OFFERED[] = {
    i18n::key("下载最高画质"),       i18n::key("下载 1080p"),        i18n::key("只下载声音（MP3）"),
    i18n::key("去除水印"),           i18n::key("转为 MP4"),          i18n::key("转为 ProRes 422"),
    i18n::key("转为 WebM"),          i18n::key("下载网站字幕"),      i18n::key("语音转文字"),
    i18n::key("只留前 30 秒"),       i18n::key("去掉声音"),          i18n::key("移动到指定文件夹"),
    i18n::key("保存到「文稿」文件夹"), i18n::key("导出文字稿"),        i18n::key("移动到 Final Cut 素材文件夹"),
};

// A decimal number made only of ASCII digits and points; none for "", "1.2.3" or ".".
std::optional<double> decimal_of(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    double value = 0;
    // `from_chars` would also take a minus sign, so both callers pass only digits and points.
    // Stopping early counts as failure: "1.2.3" is read up to "1.2", and the unread rest gives
    // none instead of 1.2.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Removes the prefix as often as it is repeated at the front. `prefix` must not be empty: every
// text starts with an empty one, and the loop would not end.
std::string_view strip_all(std::string_view s, std::string_view prefix) noexcept {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

std::mutex save_lock;  // one writer of presets.json at a time within the process

}  // namespace

// ---- the record ----

json::Value to_json(const Preset& preset) {
    json::Value out = json::Value::object();
    out["name"] = preset.name;
    out["steps"] = preset.steps;
    out["agent"] = preset.agent;
    if (preset.dir) out["dir"] = *preset.dir;
    return out;
}

Preset preset_from(const json::Reader& reader) {
    reader.object("struct Preset");
    Preset preset;
    auto name = reader.need("name");
    preset.name = name.str();
    auto steps = reader.need("steps");
    for (std::size_t i = 0, n = steps.size(); i < n; ++i) preset.steps.push_back(steps.at(i).str());
    if (auto agent = reader.opt("agent")) preset.agent = agent->boolean();
    if (auto dir = reader.opt("dir")) preset.dir = dir->str();
    return preset;
}

// Only the names are translated. The steps stay in Chinese in every language because `Step::parse`
// matches these wordings; `step_label` translates them for display.
std::vector<Preset> defaults() {
    return {
        {.name = i18n::text("抖音素材"),
         .steps = {"下载最高画质", "去除水印", "转为 ProRes 422", "移动到 Final Cut 素材文件夹"},
         .agent = true},
        {.name = i18n::text("播客转文字"),
         .steps = {"只下载声音（MP3）", "语音转文字", "导出文字稿", "保存到「文稿」文件夹"},
         .agent = true},
        {.name = i18n::text("参考片段"), .steps = {"下载 1080p", "只留前 30 秒", "去掉声音", "转为 WebM"}, .agent = false},
    };
}

// ---- the file ----

std::vector<Preset> load(const fs::path& path) noexcept {
    std::string text;
    try {
        text = platform::read_regular(path, PRESETS_FILE_MAX);
    } catch (const fs::filesystem_error& e) {
        // The one failure that skips `move_aside`: there is no file to keep.
        if (e.code() == std::errc::no_such_file_or_directory) return defaults();
        (void)platform::move_aside(path, e.what());
        return defaults();
    } catch (const std::exception& e) {
        (void)platform::move_aside(path, e.what());
        return defaults();
    }
    try {
        auto doc = json::parse(text);
        json::Reader root(doc);
        std::vector<Preset> list;
        // All or nothing: one entry that `preset_from` rejects discards the whole list and sends
        // the file aside. Keeping the good entries would let the next `save` drop the bad one for
        // good.
        for (std::size_t i = 0, n = root.size("a sequence of presets"); i < n; ++i) list.push_back(preset_from(root.at(i)));
        return list;
    } catch (const std::exception& e) {
        (void)platform::move_aside(path, e.what());
        return defaults();
    }
}

void save(const fs::path& path, const std::vector<Preset>& list) {
    json::Value doc = json::Value::array();
    for (const auto& preset : list) doc.push_back(to_json(preset));
    auto text = json::pretty(doc);
    // The text is complete before the lock is taken, so an error while building it leaves the file
    // alone. The lock covers the write only, not a caller's load, change and save; the last list
    // saved replaces the whole file.
    std::lock_guard lock(save_lock);
    platform::write_atomic(path, text);
}

// ---- steps ----

Step Step::parse(std::string_view raw) {
    // The first matching rule decides, so the order matters. "下载网站字幕" has no space after "下载",
    // passes the quality rule and reaches the subtitle rule, while "下载 1080p" stops at the quality
    // rule with "1080p".
    const std::string_view s = text::trim(raw);
    Step step;
    if (starts(s, "只下载声音")) {
        step.kind = Kind::Download;
        // The format is searched for anywhere in the text, in capitals; a text that names neither
        // FLAC nor AAC means MP3.
        step.audio = has(s, "FLAC") ? "FLAC" : has(s, "AAC") ? "AAC" : "MP3";
    } else if (s == "仅下载音频") {
        step.kind = Kind::Download;
        step.audio = "MP3";
    } else if (s == "下载" || s == "下载最高画质") {
        // No quality is set here, so `apply_download` leaves the request's quality as it was.
        step.kind = Kind::Download;
    } else if (starts(s, "下载 ")) {
        step.kind = Kind::Download;
        step.quality = std::string(text::trim(s.substr(std::string_view("下载 ").size())));
    } else if (has(s, "水印")) {
        step.kind = Kind::Watermark;
    } else if (starts(s, "转为 ") || starts(s, "转成 ")) {
        step.kind = Kind::Convert;
        // One length serves both prefixes: "转为 " and "转成 " are each seven bytes in UTF-8.
        step.format = std::string(text::trim(s.substr(std::string_view("转为 ").size())));
    } else if (has(s, "网站字幕") || has(s, "平台字幕")) {
        step.kind = Kind::SiteSubtitles;
    } else if (has(s, "语音转文字") || has(s, "识别")) {
        step.kind = Kind::SpeechToText;
    } else if (has(s, "导出文字稿") || has(s, "导出 TXT")) {
        step.kind = Kind::ExportTranscript;
    } else if (starts(s, "只留前")) {
        step.kind = Kind::KeepFirst;
        std::string digits;
        for (char c : s)
            if ((c >= '0' && c <= '9') || c == '.') digits.push_back(c);
        // Without a readable number the step keeps 30. "只留前 1.5 分钟" collects "1.5" and, as it
        // contains "分", becomes 1.5 * 60 = 90 seconds.
        double value = decimal_of(digits).value_or(30);
        step.seconds = has(s, "分") ? value * 60 : value;
    } else if (has(s, "去掉声音") || s == "静音") {
        step.kind = Kind::Mute;
    } else if (starts(s, "移动到") || starts(s, "保存到")) {
        step.kind = Kind::Place;
        auto dir = text::trim(strip_all(strip_all(s, "移动到"), "保存到"));
        // "指定文件夹" is a placeholder for a folder chosen elsewhere, so `dir` stays empty and does
        // not become a folder of that name.
        if (dir != "指定文件夹") step.dir = std::string(dir);
    } else {
        step.text = std::string(s);
    }
    return step;
}

std::string step_label(std::string_view raw) {
    // The stored wording is already Chinese, so it is returned untouched, outer spaces included.
    if (i18n::current() == i18n::Lang::ZhCN) return std::string(raw);
    const std::string_view s = text::trim(raw);
    for (auto offered : OFFERED)
        if (s == offered) return i18n::lookup(i18n::current(), offered).text;
    // `substr` needs the prefix to be there, so each use comes after a `starts` check.
    auto rest_after = [&](std::string_view prefix) { return text::trim(s.substr(prefix.size())); };
    if (starts(s, "下载 ") && !rest_after("下载 ").empty())
        return i18n::fill("下载 {quality}", {{"quality", rest_after("下载 ")}});
    if (starts(s, "转为 ") && !rest_after("转为 ").empty())
        return i18n::fill("转为 {format}", {{"format", rest_after("转为 ")}});
    if (starts(s, "只留前")) {
        for (std::string_view unit : {std::string_view("分钟"), std::string_view("秒")}) {
            if (!s.ends_with(unit)) continue;
            auto number = text::trim(s.substr(std::string_view("只留前").size(),
                                              s.size() - std::string_view("只留前").size() - unit.size()));
            // Only a bare number between prefix and unit goes into the translation. "只留前约 30 秒"
            // leaves "约 30", which is not plain, so the text ends up shown as written.
            bool plain = !number.empty() && number.find_first_not_of("0123456789.") == std::string_view::npos;
            auto value = plain ? decimal_of(number) : std::nullopt;
            if (!value) break;
            auto point = number.find('.');
            // Keeps as many decimals as were typed: "1.50" has four characters with the point at
            // index 1, so 4 - 1 - 1 = 2.
            unsigned digits = point == std::string_view::npos ? 0 : unsigned(number.size() - point - 1);
            auto n = i18n::decimal(digits, *value);
            return unit == "秒" ? i18n::fill("只留前 {n} 秒", {{"n", n}}) : i18n::fill("只留前 {n} 分钟", {{"n", n}});
        }
    }
    for (std::string_view verb : {std::string_view("移动到"), std::string_view("保存到")}) {
        if (!starts(s, verb) || rest_after(verb).empty()) continue;
        std::string_view rest = rest_after(verb);
        // Only these two folder texts have translations; another folder name is the user's own and
        // is shown unchanged.
        std::string dir = rest == i18n::key("Final Cut 素材文件夹") || rest == i18n::key("「文稿」文件夹")
                              ? i18n::dynamic(rest)
                              : std::string(rest);
        return verb == "移动到" ? i18n::fill("移动到{dir}", {{"dir", dir}}) : i18n::fill("保存到{dir}", {{"dir", dir}});
    }
    return std::string(raw);
}

// ---- using a preset ----

fs::path Preset::target_dir(std::optional<std::string_view> step_dir) const {
    // The preset's own folder wins over whatever the step says.
    if (dir) return fs::path(*dir);
    auto user = platform::user_dirs();
    // Without known user folders, paths are built from the current directory, so that the call
    // still has an answer.
    fs::path home = user ? user->home : fs::path(".");
    std::string_view t = step_dir.value_or("");
    if (has(t, "文稿")) return (user && user->documents ? *user->documents : home / "Documents") / "Klipso";
    if (has(t, "Final Cut")) return (user && user->videos ? *user->videos : home / "Videos") / i18n::text("Final Cut 素材");
    std::string name;
    // Copies the text without any "文件夹", wherever it stands: "「旅行」文件夹" leaves "「旅行」", which the
    // trimming below turns into "旅行".
    for (std::size_t at = 0;;) {
        auto found = t.find("文件夹", at);
        name.append(t.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) break;
        at = found + std::string_view("文件夹").size();
    }
    std::string_view rest = name;
    // Trim white space and corner brackets from both ends, in any mix.
    for (bool changed = true; changed;) {
        changed = false;
        auto trimmed = text::trim(rest);
        if (trimmed.size() != rest.size()) changed = true;
        rest = trimmed;
        for (std::string_view bracket : {std::string_view("「"), std::string_view("」")}) {
            if (rest.starts_with(bracket)) rest.remove_prefix(bracket.size()), changed = true;
            if (rest.ends_with(bracket)) rest.remove_suffix(bracket.size()), changed = true;
        }
    }
    // An empty name, from no folder text or from one like "文件夹", gets the default folder under
    // home.
    return home / (rest.empty() ? std::string("Klipso") : std::string(rest));
}

void Preset::apply_download(model::AddRequest& request) const {
    for (const auto& text : steps) {
        auto step = Step::parse(text);
        if (step.kind != Step::Kind::Download) continue;
        // A later step replaces only what it names, and nothing here clears `audio_only`:
        // "只下载声音（MP3）" followed by "下载 1080p" leaves an audio-only MP3 request with quality
        // "1080p".
        if (step.quality) request.quality = step.quality;
        if (step.audio) {
            request.audio_only = true;
            request.format = step.audio;
        }
    }
}

}  // namespace presets
