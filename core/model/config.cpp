#include "core/model/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/model/model.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"
#include "core/base/util.hpp"
#include "core/base/text.hpp"

namespace fs = std::filesystem;

namespace config {

namespace {


// Visits every member of the JSON form in its key order (the key hint included, the API key
// not), so that the writer and the reader share one list.
template <class S, class Visit>
void each_field(S& s, Visit&& visit) {
    visit("concurrency", s.concurrency);
    visit("threads", s.threads);
    visit("clipboard", s.clipboard);
    visit("channelsAck", s.channels_ack);
    visit("hwEncode", s.hw_encode);
    visit("mcpOn", s.mcp_on);
    visit("adv", s.adv);
    visit("toolsOff", s.tools_off);
    visit("pickSeconds", s.pick_seconds);
    visit("whisperModel", s.whisper_model);
    visit("llmBaseUrl", s.llm_base_url);
    visit("llmModel", s.llm_model);
    visit("llmKeyHint", s.llm_key_hint);
    visit("llmVision", s.llm_vision);
    visit("aiAutoCategorize", s.ai_auto_categorize);
    visit("aiSendCovers", s.ai_send_covers);
    visit("ytdlpPath", s.ytdlp_path);
    visit("ffmpegPath", s.ffmpeg_path);
    visit("aria2Path", s.aria2_path);
    visit("pythonPath", s.python_path);
    visit("ytdlpUseAria2", s.ytdlp_use_aria2);
    visit("saveDir", s.save_dir);
    visit("browser", s.browser);
    visit("jsRuntimePath", s.js_runtime_path);
    visit("autoUpdate", s.auto_update);
    visit("appAutoUpdate", s.app_auto_update);
    visit("proxyMode", s.proxy_mode);
    visit("proxyUrl", s.proxy_url);
    visit("cookiesFromBrowser", s.cookies_from_browser);
    visit("language", s.language);
}

constexpr std::string_view HINT_KEY = "llmKeyHint";
constexpr std::string_view KEY_KEY = "llmApiKey";

void read_into(const json::Reader& r, std::uint32_t& out) { out = r.u32(); }
void read_into(const json::Reader& r, bool& out) { out = r.boolean(); }
void read_into(const json::Reader& r, std::string& out) { out = r.str(); }
void read_into(const json::Reader& r, std::vector<std::string>& out) {
    std::vector<std::string> items;
    std::size_t n = r.size();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(r.at(i).str());
    out = std::move(items);
}

// A reason for the log that never quotes the file's content (it may hold a key).
std::string content_problem(const std::exception& e) {
    if (auto* data = dynamic_cast<const json::DataError*>(&e)) {
        if (data->message.starts_with("duplicate field")) return data->message;
        return data->path.empty() ? std::string("wrong shape") : "wrong value at " + data->path;
    }
    if (auto* syntax = dynamic_cast<const json::SyntaxError*>(&e))
        return fmt::format("not JSON (line {}, column {})", syntax->line, syntax->column);
    return "unreadable";
}

bool missing(const fs::filesystem_error& e) { return e.code() == std::errc::no_such_file_or_directory; }

// settings.json holds a few kilobytes (the longest members are lists of folders and sites a
// person types in); four mebibytes leave room for any such list while a file far larger, or a
// sparse one, is refused from its size. secrets.json holds one key.
constexpr std::size_t SETTINGS_MAX = 4 * 1024 * 1024;
constexpr std::size_t SECRETS_MAX = 64 * 1024;

}  // namespace

json::Value to_json(const Settings& settings) {
    json::Value out = json::Value::object();
    each_field(settings, [&](std::string_view key, const auto& value) { out[std::string(key)] = value; });
    return out;
}

json::Value to_file_json(const Settings& settings) {
    json::Value form = to_json(settings);
    json::Value out = json::Value::object();
    for (auto& [key, value] : form.items()) {
        if (key == HINT_KEY) out["language"] = form["language"];
        else if (key != "language") out[key] = value;
    }
    return out;
}

Settings read_settings(const json::Reader& reader) {
    reader.object("struct Settings");
    Settings s;
    each_field(s, [&](std::string_view key, auto& member) {
        if (key == HINT_KEY) return;
        if (auto field = reader.get(key)) read_into(*field, member);
    });
    if (auto field = reader.get(KEY_KEY)) s.llm_api_key = field->str();
    return s;
}

fs::path secrets_path(const fs::path& settings_json) { return settings_json.parent_path() / "secrets.json"; }

std::optional<std::string> save_folder_refusal(const fs::path& folder) {
    const std::string& text = folder.native();
    // Shown on one line: a break inside the quoted name would cut the message itself.
    std::string shown;
    for (char c : text::lossy_utf8(text)) shown += c == '\n' || c == '\r' || c == '\0' ? std::string("⏎") : std::string(1, c);
    if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return i18n::fill("保存位置「{path}」的名字里有换行，换一个文件夹", {{"path", shown}});
    if (!text::is_utf8(text))
        return i18n::fill("保存位置「{path}」的名字里有不是 UTF-8 的字符，换一个文件夹", {{"path", shown}});
    if (std::ranges::any_of(folder, [](const fs::path& part) { return part == ".."; }))
        return i18n::fill("保存位置「{path}」里有「..」，文件会存到别的文件夹去；请写出完整的路径", {{"path", shown}});
    return std::nullopt;
}

namespace {

// What a look at settings.json found: nothing, settings, or a file that cannot be read.
struct Found {
    std::optional<Settings> settings;
    bool key_in_file = false;
    std::optional<std::string> problem;  // why the file cannot be read; never its content
};

Found find_settings(const fs::path& path) {
    Found found;
    try {
        std::string text = platform::read_regular(path, SETTINGS_MAX);
        try {
            json::Value value = json::parse_strict(text);
            found.settings = read_settings(json::Reader(value));
            found.key_in_file = value.contains(KEY_KEY);
        } catch (const std::exception& e) {
            found.problem = content_problem(e);
        }
    } catch (const fs::filesystem_error& e) {
        if (!missing(e)) found.problem = e.code().message();
    }
    return found;
}

// The key in secrets.json; none when the file is missing. Sets `problem` when it cannot be read.
std::optional<std::string> find_key(const fs::path& secrets, std::optional<std::string>& problem) {
    try {
        std::string text = platform::read_regular(secrets, SECRETS_MAX, {.no_follow = true});
        try {
            json::Value value = json::parse(text);
            auto key = value.is_object() ? value.find(KEY_KEY) : value.end();
            return key != value.end() && key->is_string() ? key->get<std::string>() : std::string();
        } catch (const std::exception& e) {
            problem = content_problem(e);
        }
    } catch (const fs::filesystem_error& e) {
        if (!missing(e)) problem = e.code().message();
    }
    return std::nullopt;
}

}  // namespace

Settings Settings::load(const fs::path& path) {
    Found found = find_settings(path);
    // Kept aside, so that the next save cannot replace what it holds.
    if (found.problem) platform::move_aside(path, *found.problem);
    Settings s = found.settings.value_or(Settings{});

    const fs::path secrets = secrets_path(path);
    std::optional<std::string> problem;
    auto key = find_key(secrets, problem);
    if (problem) platform::move_aside(secrets, *problem);
    if (key) s.llm_api_key = *key;

    if (!key && found.key_in_file && !s.llm_api_key.empty()) {
        try {
            s.save(path);
        } catch (const std::exception& e) {
            SPDLOG_WARN("把密钥挪到 secrets.json 失败：{}", errors::full_text(e));
        }
    }
    return std::move(s).with_hint();
}

Settings Settings::read(const fs::path& path) {
    Found found = find_settings(path);
    if (found.problem) {
        SPDLOG_WARN("{} cannot be read ({}); left as it is", path.string(), *found.problem);
        throw errors::Error(i18n::fill("设置文件无法读取，请修正或删除它：{path}", {{"path", path.string()}}));
    }
    Settings s = found.settings.value_or(Settings{});
    std::optional<std::string> problem;
    if (auto key = find_key(secrets_path(path), problem)) s.llm_api_key = *key;
    if (problem) SPDLOG_WARN("{} cannot be read ({}); left as it is", secrets_path(path).string(), *problem);
    return std::move(s).with_hint();
}

Settings Settings::read_or_defaults(const fs::path& path) noexcept {
    try {
        return read(path);
    } catch (...) {
        return Settings{};
    }
}

Settings SettingsReader::read() {
    std::lock_guard guard(lock_);
    try {
        last_ = Settings::read(path_);
    } catch (const errors::Error&) {
        if (!last_) throw;
    }
    return *last_;
}

void Settings::save(const fs::path& path) const {
    // A file that cannot be read is kept aside before anything replaces it. (Anything but a
    // file cannot be replaced: the write fails.)
    auto file = [](const fs::path& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() == fs::file_type::regular;
    };
    std::optional<std::string> problem;
    if (file(secrets_path(path))) (void)find_key(secrets_path(path), problem);
    if (problem) platform::move_aside(secrets_path(path), *problem);
    if (auto found = find_settings(path); found.problem && file(path)) platform::move_aside(path, *found.problem);
    json::Value secrets = json::Value::object();
    secrets[std::string(KEY_KEY)] = std::string(text::trim(llm_api_key));
    platform::write_atomic(secrets_path(path), json::pretty(secrets), {.secret = true});
    platform::write_atomic(path, json::pretty(to_file_json(*this)));
}

Settings Settings::with_hint() const& { return Settings(*this).with_hint(); }

Settings Settings::with_hint() && {
    std::string_view key = text::trim(llm_api_key);
    if (key.empty()) {
        llm_key_hint.clear();
        return std::move(*this);
    }
    // The last four characters, not bytes, so the hint never splits one.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < key.size();) {
        starts.push_back(i);
        (void)text::next_char(key, i);
    }
    llm_key_hint = "\u2026" + std::string(key.substr(starts[starts.size() - std::min<std::size_t>(4, starts.size())]));
    return std::move(*this);
}

// ---- Data folders ----

Paths Paths::from_env() {
    if (const char* home = std::getenv("KLIPSO_HOME"); home && *home) return portable(home);
    return default_for_user();
}

Paths Paths::default_for_user() {
    auto data = platform::data_home();
    auto dirs = platform::user_dirs();
    if (!data || !dirs) throw errors::Error(i18n::text("找不到用户目录"));
    const fs::path& home = dirs->home;
    return under(*data / "klipso", dirs->videos.value_or(home / "Videos") / "Klipso",
                 dirs->music.value_or(home / "Music") / "Klipso", dirs->pictures.value_or(home / "Pictures") / "Klipso",
                 dirs->documents.value_or(home / "Documents") / "Klipso");
}

Paths Paths::portable(const fs::path& root) {
    return under(root / "data", root / "Movies", root / "Music", root / "Pictures", root / "Documents");
}

Paths Paths::under(const fs::path& data, const fs::path& videos, const fs::path& music, const fs::path& pictures,
                   const fs::path& documents) {
    return Paths{
        .root = data,
        .work = data / "work",
        .videos = videos,
        .music = music,
        .pictures = pictures,
        .documents = documents,
        .thumbs = data / "thumbs",
        .shares = data / "shares",
    };
}

void Paths::ensure() const {
    // The data folder holds sign-ins, keys and the library: only its owner may look inside.
    platform::create_private_dir(root);
    platform::create_private_dir(work);
    for (const fs::path* dir : {&videos, &music, &pictures}) fs::create_directories(*dir);
    platform::create_private_dir(thumbs);
    platform::create_private_dir(shares);
}

namespace {

// The components of a path as a path's reader sees them: a trailing separator and "." inside
// the path name no folder ("a/./b/" is "a", "b"); ".." is kept, since a link may stand before it.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
        if (part.empty() || (part == "." && !out.empty())) continue;
        out.push_back(part);
    }
    return out;
}

// Whether `path` lies in `dir`, comparing whole components.
bool inside(const fs::path& path, const fs::path& dir) {
    auto p = components(path), d = components(dir);
    return d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin());
}

}  // namespace

std::string Paths::human_dir(const fs::path& path) const {
    const std::pair<const fs::path*, std::string> labels[] = {
        {&videos, i18n::text("影片 › Klipso")},
        {&music, i18n::text("音乐 › Klipso")},
        {&pictures, i18n::text("图片 › Klipso")},
        {&documents, i18n::text("文稿 › Klipso")},
    };
    for (const auto& [dir, label] : labels)
        if (!dir->empty() && inside(path, *dir)) return label;

    // The parent by components, so "a/b/" has the parent "a" and "/" has none.
    std::vector<fs::path> parts = components(path);
    if (parts.size() <= 1) return {};
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    return text::lossy_utf8(parent.native());
}

}  // namespace config
