// Presets: the user's saved workflows, kept in presets.json. A preset is a name and a list of
// short step texts; the texts are parsed each time they are used. This module owns the record,
// the file, the three built-in presets, the step grammar, how a step is shown, the folder of a
// save or move step and how download steps shape an add request. Running the later steps on a
// file is the preset runner's business (core/ai/presets_run.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.hpp"
#include "core/model/model.hpp"

namespace presets {

// One saved workflow. Lookups compare names byte for byte.
struct Preset {
    std::string name;
    std::vector<std::string> steps;  // as written; never stored parsed
    bool agent = true;               // the AI tools may run it
    std::optional<std::string> dir;  // replaces the folder of every save or move step

    // The folder of a save or move step whose folder text is `step_dir`. Never fails.
    [[nodiscard]] std::filesystem::path target_dir(std::optional<std::string_view> step_dir) const;
    // Applies the download steps, in order, to a request that names this preset.
    void apply_download(model::AddRequest& request) const;

    friend bool operator==(const Preset&, const Preset&) = default;
};

// {"name","steps","agent","dir"}; "dir" left out when none.
[[nodiscard]] json::Value to_json(const Preset& preset);
// "name" and "steps" are required; "agent" defaults to true; "dir" may be null. Throws the
// reader's error.
[[nodiscard]] Preset preset_from(const json::Reader& reader);

// The meaning of one step text.
struct Step {
    enum class Kind {
        Download,          // quality and/or audio format; runs at download time
        Watermark,         // avoid watermarked formats; at download time
        Convert,           // format
        SiteSubtitles,
        SpeechToText,
        ExportTranscript,
        KeepFirst,         // seconds
        Mute,
        Place,             // dir: save to or move to
        Unknown,           // text; the runner skips it
    };
    Kind kind = Kind::Unknown;
    std::optional<std::string> quality;  // Download
    std::optional<std::string> audio;    // Download: "MP3", "AAC" or "FLAC" means audio only
    std::string format;                  // Convert
    double seconds = 0;                  // KeepFirst
    std::optional<std::string> dir;      // Place; none means the preset's own folder
    std::string text;                    // Unknown: the trimmed text

    // Never fails: a text no rule knows is Kind::Unknown.
    [[nodiscard]] static Step parse(std::string_view text);
    // Whether the step works on media in the scratch folder (convert, keep-first, mute).
    [[nodiscard]] bool media() const noexcept {
        return kind == Kind::Convert || kind == Kind::KeepFirst || kind == Kind::Mute;
    }
};

// The three built-in presets, their names in the current interface language.
[[nodiscard]] std::vector<Preset> defaults();

// The presets of presets.json. A missing file gives the built-ins; a file that cannot be read
// or parsed is moved aside as "presets.json.bad" (and logged) before the built-ins are used,
// so the next save cannot destroy what the user had. An empty array is an empty list.
[[nodiscard]] std::vector<Preset> load(const std::filesystem::path& path) noexcept;
// Writes the list as two-space indented JSON without a final newline, atomically (a temporary
// file renamed over the old one); saves of the process take turns. Throws the file error; the
// old file is then unchanged.
void save(const std::filesystem::path& path, const std::vector<Preset>& list);

// How a step text is shown in the current interface language.
[[nodiscard]] std::string step_label(std::string_view text);

}  // namespace presets
