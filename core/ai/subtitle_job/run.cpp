// The subtitle job of a library video, its stored lines, burning its result, and the start-up
// backfill of subtitle files found next to library videos.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/model/config.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace subtitle {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> opt_text(const json::Reader& r, std::string_view key) {
    if (auto v = r.opt(key)) return v->str();
    return std::nullopt;
}

// One piece of a file name's language tag: made safe, at most 32 bytes.
std::string tag_piece(std::string_view text) { return std::string(util::cut_bytes(util::safe_name(text), 32)); }

// The stem of a path's file name as text.
std::string stem_of(const fs::path& path) { return text::lossy_utf8(path.stem().string()); }

// A backfill tag: empty, or up to 16 bytes of 1-8 letters or digits in groups joined by one
// "-" or "_", beginning with a letter.
bool good_tag(std::string_view tag) {
    // A plain "clip.srt" beside "clip.mp4" names no language, so the empty tag has to pass.
    if (tag.empty()) return true;
    if (tag.size() > 16) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
    if (!alpha(tag[0])) return false;
    // Counts the characters since the last separator. "zh-Hans" passes with groups of 2 and 4;
    // "a--b" fails at the second dash, where the count is 0, and "en-" fails at the final check
    // for the same reason.
    std::size_t group = 0;
    for (char c : tag) {
        if (alnum(c)) {
            if (++group > 8) return false;
        } else if (c == '-' || c == '_') {
            if (group == 0) return false;
            group = 0;
        } else {
            return false;
        }
    }
    return group > 0;
}

// The largest subtitle file the backfill reads.
constexpr std::uint64_t BACKFILL_MAX = 32u << 20;

// A subtitle file lying next to a video, read only when it is a regular file itself (no link,
// FIFO or device that someone named like a subtitle).
std::optional<std::string> read_beside(const fs::path& folder, const fs::path& name) {
    std::error_code ec;
    // symlink_status judges the entry itself, not what a link points to. When it fails, the type
    // is not regular either, so the error code needs no check of its own.
    if (fs::symlink_status(folder / name, ec).type() != fs::file_type::regular) return std::nullopt;
    try {
        auto opened = platform::open_beneath_sized(folder, name);
        // The size is checked before the read, so that an oversized file is never loaded into
        // memory.
        if (opened.size > BACKFILL_MAX) return std::nullopt;
        return platform::read_at(opened.fd, 0, static_cast<std::size_t>(opened.size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// A missing key keeps the default that SubOpts declares. An unknown source is refused here, while
// the format is taken as given and first used when run renders the file.
SubOpts read_sub_opts(const json::Reader& reader) {
    reader.object("struct SubOpts");
    SubOpts opts;
    if (auto v = reader.get("source")) {
        auto name = v->str();
        if (name == "auto") opts.source = Source::Auto;
        else if (name == "platform") opts.source = Source::Platform;
        else if (name == "whisper") opts.source = Source::Whisper;
        else v->fail("unknown variant `" + name + "`, expected one of `auto`, `platform`, `whisper`");
    }
    opts.language = opt_text(reader, "language");
    if (auto v = reader.get("format")) opts.format = v->str();
    opts.translate_to = opt_text(reader, "translate_to");
    opts.model = opt_text(reader, "model");
    if (auto v = reader.get("bilingual")) opts.bilingual = v->boolean();
    return opts;
}

// Carries only the number of cues, not their text. The path is made valid UTF-8, so a file name
// with other bytes may not lead back to the file.
json::Value to_json(const SubResult& result) {
    json::Value out = json::Value::object();
    out["path"] = text::lossy_utf8(result.path.string());
    out["source"] = result.source;
    out["language"] = result.language ? json::Value(*result.language) : json::Value(nullptr);
    out["cues"] = result.cues;
    return out;
}

// A library failure is logged and goes no further: the subtitle file is still worth writing when
// its lines could not be stored.
void store_cues(const queue::Core& core, std::int64_t id, std::string_view language, std::string_view label,
                const std::vector<Cue>& cues) noexcept {
    try {
        core.library().set_cues(id, language, label, cues);
    } catch (const std::exception& e) {
        SPDLOG_WARN("逐句字幕没写进素材库（素材 {}）：{}", id, errors::full_text(e));
    }
}

// Gets the original lines, stores them, translates if asked, then writes the file and the
// transcript. The originals are stored before the translation starts, so a translation that throws
// still leaves them in the library, though no file is written.
SubResult run(const queue::Core& core, std::int64_t id, const fs::path& video, std::string_view page,
              const SubOpts& opts, const Fraction& progress, std::stop_token stop) {
    const auto& paths = core.paths();
    fs::create_directories(paths.work);
    tasks::sweep_scratch(paths.work);
    const std::string model = opts.model ? *opts.model : core.settings().whisper_model;
    const auto toolbox = core.toolbox();

    std::vector<Cue> originals;
    std::string language, source;
    auto from_site = [&] {
        // The site-track fetch makes its own folder and wants it new: it gets one inside a
        // folder this job holds alone.
        auto scratch = tasks::Scratch::folder(paths.work, "subs-" + std::to_string(id) + "-");
        std::optional<std::string_view> wanted;
        // The view points into opts, which outlives the call.
        if (opts.language) wanted = *opts.language;
        auto [code, cues] = platform(toolbox, page, wanted, scratch.path() / "track", stop);
        originals = std::move(cues);
        language = std::move(code);
        source = "platform";
    };
    auto from_speech = [&] {
        std::optional<std::string_view> spoken;
        if (opts.language) spoken = *opts.language;
        auto heard = whisper(paths, toolbox, video, spoken, model, progress, stop);
        originals = std::move(heard.cues);
        language = std::move(heard.language);
        source = "faster-whisper";
    };
    switch (opts.source) {
    case Source::Platform:
        from_site();
        break;
    case Source::Whisper:
        from_speech();
        break;
    case Source::Auto:
        // The site track is tried first and recognition is the fallback. from_site assigns the
        // shared variables only after the fetch has returned, so a failed fetch leaves them empty
        // for from_speech.
        try {
            from_site();
        } catch (const errors::Cancelled&) {
            // Cancellation must leave the job here; treated as an ordinary failure, it would start
            // a long recognition for a job that is being stopped.
            throw;
        } catch (const std::exception&) {
            from_speech();
        }
        break;
    }

    // Recognition that heard nothing must not wipe lines or a transcript that the site's track
    // or an earlier run left.
    const bool heard_nothing = source == "faster-whisper" && originals.empty();
    if (heard_nothing)
        SPDLOG_INFO("语音识别没有听到内容（素材 {}），素材库里原有的逐句字幕和文字稿不动", id);
    else
        store_cues(core, id, language, source == "platform" ? "platform" : "whisper", originals);

    SubResult result;
    result.source = source;
    std::vector<Cue> translated;
    if (opts.translate_to) {
        // Runs even when there are no lines; the result is then empty, but missing model settings
        // still throw.
        translated = translate(core, originals, *opts.translate_to, stop);
        if (!heard_nothing) store_cues(core, id, *opts.translate_to, "translated", translated);
        if (opts.bilingual) {
            result.output = pair_cues(originals, translated);
            // Both lists are kept apart from the paired output, because render_pair and burn_pair
            // need them separately.
            result.pair.emplace(originals, translated);
        } else {
            result.output = translated;
        }
    } else {
        result.output = originals;
    }

    auto rendered = result.pair ? render_pair(originals, translated, opts.format) : render(result.output, opts.format);

    // With the language "en", the tag is ".en" without a translation, ".zh" for a translation into
    // "zh" and ".zh-en" for the bilingual form. If the original language is unknown, an
    // untranslated file gets no tag and a bilingual one only ".zh".
    std::string tag;
    if (!opts.translate_to) {
        if (!language.empty()) tag = "." + tag_piece(language);
    } else if (result.pair && !language.empty()) {
        tag = "." + tag_piece(*opts.translate_to + "-" + language);
    } else {
        tag = "." + tag_piece(*opts.translate_to);
    }
    // "clip.mp4" with the tag ".en" and the extension "srt" becomes "clip.en.srt". The tag and
    // extension are passed apart from the stem, so that shortening a long name can spare them.
    auto name = util::fit_name(stem_of(video), tag + "." + std::string(rendered.ext));
    // Reserved by creating it: two jobs never write one file.
    result.path = util::unique_path(video.parent_path() / name);
    platform::write_reserved(result.path, rendered.content);

    // The transcript holds one language: for a bilingual result the translation alone, since the
    // output is then the paired list. After silence the earlier transcript stays.
    if (!heard_nothing) core.library().set_transcript(id, to_txt(result.pair ? translated : result.output));
    core.emit_library();
    // An empty language stays unset, which to_json writes as null.
    if (!language.empty()) result.language = language;
    result.cues = result.output.size();
    return result;
}

// Works from the cues held in the result, not from the written file, so later edits to that file
// do not show in the video.
fs::path burn_result(const queue::Core& core, const fs::path& video, const SubResult& result,
                     const Fraction& progress, std::stop_token stop) {
    if (result.pair) return burn_pair(core.paths(), core.toolbox(), video, result.pair->first, result.pair->second, progress, stop);
    return burn(core.paths(), core.toolbox(), video, result.output, progress, stop);
}

// Handles up to 500 videos in one run and checks for a stop before each. Trouble with one video or
// file skips just that one; only a failure to read the candidates ends the run early.
void backfill_cues(const queue::Core& core, std::chrono::milliseconds wait, std::stop_token stop) {
    if (!util::pause(stop, wait)) return;
    std::vector<library::Asset> candidates;
    try {
        candidates = core.library().without_cues(500);
    } catch (const std::exception& e) {
        SPDLOG_WARN("逐句字幕回填：读素材库失败：{}", errors::full_text(e));
        return;
    }
    std::size_t filled = 0;
    for (const auto& item : candidates) {
        if (stop.stop_requested()) return;
        // The mark is set before the folder is read, so that a video without a usable subtitle
        // file counts as looked at too.
        try {
            core.library().cache_set(item.id, "cues_backfill", "1");
        } catch (const std::exception&) {
            // A video is looked at once; a failed mark only means it may be looked at again.
        }
        auto folder = item.path.parent_path();
        auto stem = stem_of(item.path);
        // With an empty stem the prefix would be a lone ".", and a hidden file such as ".en.srt"
        // would match.
        if (folder.empty() || stem.empty()) continue;
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        // A listing that broke off halfway is dropped whole, not used in part.
        if (ec) continue;
        // Directory order is unspecified; sorting makes the choice between files with one tag
        // repeatable. "clip.en.srt" comes before "clip.en.vtt", so the first is used.
        std::sort(names.begin(), names.end());
        const auto prefix = stem + ".";
        std::map<std::string, std::string> by_tag;  // tag -> file name, the first found
        for (const auto& name : names) {
            // Only the extension ignores case; the stem must match exactly.
            auto lower = text::ascii_lower(name);
            if (!(lower.ends_with(".srt") || lower.ends_with(".vtt")) || !name.starts_with(prefix)) continue;
            // For "clip.en.srt" the prefix has 5 bytes and the name 11, which leaves "en". For
            // "clip.srt" the prefix's dot is also the extension's: 5 is more than 8 - 4, and
            // without the check the unsigned length would wrap around.
            std::string tag = prefix.size() <= name.size() - 4 ? name.substr(prefix.size(), name.size() - 4 - prefix.size()) : "";
            // Drops a copy counter: "en (1)" becomes "en".
            if (auto counter = tag.find(" ("); counter != std::string::npos) tag.erase(counter);
            tag = std::string(text::trim(tag));
            if (!good_tag(tag)) continue;
            by_tag.try_emplace(tag, name);
        }
        bool any = false;
        for (const auto& [tag, name] : by_tag) {
            auto content = read_beside(folder, name);
            // An unreadable or oversized file is passed over, and so is one without cues; the
            // video's other tags still get their turn.
            if (!content) continue;
            auto cues = parse(text::lossy_utf8(*content));
            if (cues.empty()) continue;
            store_cues(core, item.id, tag, "file", cues);
            any = true;
        }
        if (any) ++filled;
    }
    // Listeners are told once at the end, and only if something was added.
    if (filled > 0) {
        SPDLOG_INFO("逐句字幕回填了 {} 条素材", filled);
        core.emit_library();
    }
}

}  // namespace subtitle
