// The user's settings (settings.json, with the language-model key kept apart in secrets.json)
// and the folders the system keeps its data in and saves media to. Owns the file formats of
// settings.json and secrets.json and the layout of the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace config {

// Every setting of the system; members in the order of their JSON keys (the key is the member
// name in camel case: `hw_encode` is "hwEncode"). Consumers check ranges and allowed values.
struct Settings {
    std::uint32_t concurrency = 3;
    std::uint32_t threads = 16;
    bool clipboard = true;
    bool channels_ack = false;
    bool hw_encode = true;
    bool mcp_on = true;
    bool adv = false;
    std::vector<std::string> tools_off;
    std::uint32_t pick_seconds = 6;
    std::string whisper_model = "small";
    std::string llm_base_url;
    std::string llm_model;
    std::string llm_api_key;   // never in the JSON form; kept in secrets.json
    std::string llm_key_hint;  // shown in place of the key; computed, never read or stored
    std::string llm_vision;    // "yes", "no" or "" when unknown
    bool ai_auto_categorize = true;
    bool ai_send_covers = true;
    std::string ytdlp_path;
    std::string ffmpeg_path;
    std::string aria2_path;
    std::string python_path;
    bool ytdlp_use_aria2 = false;
    std::string save_dir;
    std::string browser = "chrome";
    std::string js_runtime_path;
    bool auto_update = true;
    bool app_auto_update = true;
    std::string proxy_mode = "system";
    std::string proxy_url;
    std::string cookies_from_browser;
    std::string language;

    [[nodiscard]] static Settings defaults() { return {}; }

    // Reads settings.json and secrets.json beside it, moving a key that older versions kept in
    // settings.json into secrets.json. Never fails: a settings.json or secrets.json that is
    // damaged or cannot be read is moved aside under the first free ".bad" name (logged), so a
    // later save never replaces it, and the defaults are used.
    [[nodiscard]] static Settings load(const std::filesystem::path& settings_json);
    // Reads them for a process that does not own them: nothing is moved, renamed or saved. A
    // settings.json that is damaged or cannot be read throws errors::Error with the translated
    // text naming the file (logged); a missing one gives the defaults; a secrets.json that
    // cannot be read leaves the key empty.
    [[nodiscard]] static Settings read(const std::filesystem::path& settings_json);
    // `read`, with the defaults in place of a file that cannot be read.
    [[nodiscard]] static Settings read_or_defaults(const std::filesystem::path& settings_json) noexcept;

    // Writes secrets.json (mode 0600), then settings.json, each replaced whole; a file there
    // that cannot be read is first moved aside under the first free ".bad" name (logged). Throws
    // std::filesystem::filesystem_error; when secrets.json fails, settings.json is untouched.
    void save(const std::filesystem::path& settings_json) const;

    // The same settings with `llm_key_hint` set from `llm_api_key`: "…" and the key's last
    // four characters, or empty when the key is blank.
    [[nodiscard]] Settings with_hint() const&;
    [[nodiscard]] Settings with_hint() &&;

    [[nodiscard]] Settings clone() const { return *this; }
    friend bool operator==(const Settings&, const Settings&) = default;
};

// settings.json as a reader that never writes it sees it over time: a file that cannot be read
// leaves the settings last read in force, so a typo never brings back what the user switched
// off. Thread-safe.
class SettingsReader {
public:
    explicit SettingsReader(std::filesystem::path settings_json) : path_(std::move(settings_json)) {}
    // The settings on disk now; when the file cannot be read, those last read; throws
    // `Settings::read`'s error when none were ever read.
    [[nodiscard]] Settings read();

private:
    std::filesystem::path path_;
    std::mutex lock_;
    std::optional<Settings> last_;
};

// The form front ends receive: 30 keys, `llmKeyHint` 13th, no `llmApiKey`.
[[nodiscard]] json::Value to_json(const Settings& settings);
// The form of settings.json: 29 keys, `language` in the hint's place.
[[nodiscard]] json::Value to_file_json(const Settings& settings);
// Reads a settings object: missing keys take their defaults, unknown keys and `llmKeyHint` are
// ignored, `llmApiKey` is read. A value of the wrong type throws json::DataError.
[[nodiscard]] Settings read_settings(const json::Reader& reader);

// secrets.json beside a settings.json.
[[nodiscard]] std::filesystem::path secrets_path(const std::filesystem::path& settings_json);

// Why a save folder is refused before anything is fetched for it, in the user's words; none
// when it may be used. Refused: a line break or NUL in its name (it would cut the lines of every
// tool and log that names it), a name that is not UTF-8 (no tool, record or listing could
// carry it whole), and a ".." part (the files would land in another folder than the one named).
[[nodiscard]] std::optional<std::string> save_folder_refusal(const std::filesystem::path& folder);

// Where the system keeps its data and saves media.
struct Paths {
    std::filesystem::path root;       // the data folder
    std::filesystem::path work;       // scratch space of running work
    std::filesystem::path videos;     // save folders, one per media type
    std::filesystem::path music;
    std::filesystem::path pictures;
    std::filesystem::path documents;
    std::filesystem::path thumbs;
    std::filesystem::path shares;  // send-to-AI bundles

    // KLIPSO_HOME's portable layout when it is set (and not empty), else the user's folders.
    [[nodiscard]] static Paths from_env();
    // $XDG_DATA_HOME/klipso (else ~/.local/share/klipso), and a "Klipso" folder in each of the
    // user's Videos, Music, Pictures and Documents folders. Throws errors::Error with the
    // translated "找不到用户目录" when there is no home folder.
    [[nodiscard]] static Paths default_for_user();
    // Everything under one folder: root/data, root/Movies, root/Music, root/Pictures,
    // root/Documents. The folder need not exist.
    [[nodiscard]] static Paths portable(const std::filesystem::path& root);
    [[nodiscard]] static Paths under(const std::filesystem::path& data, const std::filesystem::path& videos,
                                     const std::filesystem::path& music, const std::filesystem::path& pictures,
                                     const std::filesystem::path& documents);

    // Creates the data folder and its work, thumbs and shares folders (mode 0700) and the
    // video, music and picture save folders, in that order; the documents folder waits until
    // something is saved there. Throws std::filesystem::filesystem_error for the first folder
    // that cannot be made.
    void ensure() const;

    [[nodiscard]] std::filesystem::path settings() const { return root / "settings.json"; }
    [[nodiscard]] std::filesystem::path db() const { return root / "library.sqlite"; }
    [[nodiscard]] std::filesystem::path logins() const { return root / "logins.json"; }
    [[nodiscard]] std::filesystem::path control() const { return root / "control.json"; }
    [[nodiscard]] std::filesystem::path presets() const { return root / "presets.json"; }

    // Where a path lies, for the user: the translated label of the save folder holding it
    // ("影片 › Klipso" ...), else the path's parent folder (empty for a path without one).
    [[nodiscard]] std::string human_dir(const std::filesystem::path& path) const;

    friend bool operator==(const Paths&, const Paths&) = default;
};

}  // namespace config
