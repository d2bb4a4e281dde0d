// The tool box: where each outside program is found and the commands prepared for it, and the
// tool status report.
#include "core/tools/tools.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/tools/updater_state.hpp"
#include "core/base/util.hpp"
#include "core/model/config.hpp"
#include "core/net/net.hpp"

namespace tools {

// ---- Errors ----

Missing::Missing(std::string n, std::string m) : errors::Error(m), name(std::move(n)), message(std::move(m)) {}

// Builds the error without throwing it, so a caller writes `throw missing(...)`. The name travels
// twice: inside the translated message for the user, and by itself in the exception for code that
// needs to know which tool it was.
Missing missing(std::string_view name) {
    return Missing(std::string(name),
                   i18n::fill("没有找到 {name}，请在设置里指定路径或重新安装 Klipso", {{"name", name}}));
}

namespace {

// The name is fixed to "deno" although several runtimes would do; the message therefore points at
// the JS runtime setting as well.
Missing missing_js() {
    return Missing("deno", i18n::text("没有找到 deno，请在设置里指定 JS 运行时或重新安装 Klipso"));
}

}  // namespace

// ---- Commands ----

Command& Command::arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
}

// A later call for the same name replaces whatever was there, including a removal.
Command& Command::set_env(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
}

// Keeps the name with no value instead of erasing it. An erased entry would let the inherited
// variable through again, while environment() leaves out a name it finds here without a value.
Command& Command::remove_env(std::string name) {
    env[std::move(name)] = std::nullopt;
    return *this;
}

// Answers what the started program would see. The command's own entry decides first, so a removed
// variable yields nullopt even when this process has it set.
std::optional<std::string> Command::env_value(std::string_view name) const {
    if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

std::vector<std::string> Command::environment() const {
    std::vector<std::string> out;
    for (auto& entry : platform::environment()) {
        auto eq = entry.find('=');
        auto name = entry.substr(0, eq);
        // Inherited entries that the command sets or removes are skipped here, so no name appears
        // twice in the result. With A=1 and B=2 inherited, A set to 3 and B removed, only A=3
        // comes out.
        if (env.contains(name)) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

std::string Command::name() const { return text::lossy_utf8(program.string()); }

// ---- Plain lookups ----

bool is_exe(const Path& path) {
    // The error_code form reports an unreadable or missing path as false instead of throwing.
    // Links are followed, so a link to a regular file counts and a folder does not; the execute
    // permission is not looked at.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

namespace {

bool exists_any(const Path& path) {
    std::error_code ec;
    // Looks at the entry itself and not at what a link points to, so a dangling link still counts
    // as present. That is the difference from is_exe.
    auto st = std::filesystem::symlink_status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

// The folder's components without empty or "." ones, so "/usr/local/bin/" equals "/usr/local/bin".
std::vector<Path> components(const Path& folder) {
    std::vector<Path> out;
    for (const auto& part : folder)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

std::string file_name_text(const Path& path) { return text::lossy_utf8(path.filename().string()); }

}  // namespace

// Searches the PATH folders in their order, then the extra ones, and returns the first regular
// file with that name. An extra folder already on PATH keeps its place there.
std::optional<Path> which(std::string_view name) {
    std::vector<Path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            auto colon = rest.find(':');
            // Empty pieces are kept: "/a::/b" gives "/a", "" and "/b". Joining the empty one with
            // a name gives a relative path, which means the current folder, as shells read it. For
            // the last piece colon is npos and substr takes the rest.
            folders.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == rest.npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    auto home = util::home_dir();
    std::vector<Path> extra{"/opt/homebrew/bin", "/usr/local/bin"};
    if (!home.empty()) extra.push_back(home / ".local/bin");
    else extra.push_back(Path(".local/bin"));
    for (auto& folder : extra) {
        auto want = components(folder);
        bool present = false;
        // The comparison is on spelling alone: links and ".." are not resolved, so one folder
        // written in two ways may be searched twice, which changes nothing in the result.
        for (const auto& f : folders)
            if (components(f) == want) present = true;
        if (!present) folders.push_back(folder);
    }
    for (const auto& folder : folders) {
        auto candidate = folder / std::string(name);
        if (is_exe(candidate)) return candidate;
    }
    return std::nullopt;
}

// Judges by the file name only, so a folder called "node" has no influence. "/opt/bin/NodeJS"
// gives "node"; a name that matches nothing, or a path ending in a slash, gives "deno". The result
// becomes the part before the colon in the engine's --js-runtimes value.
std::string js_kind(const Path& program) {
    if (!program.has_filename()) return "deno";
    auto name = text::ascii_lower(file_name_text(program));
    if (name.find("node") != std::string::npos) return "node";
    if (name.find("bun") != std::string::npos) return "bun";
    if (name.find("qjs") != std::string::npos || name.find("quickjs") != std::string::npos) return "quickjs";
    return "deno";
}

// Yields nullopt where there is no usable folder: a bare "klipso" has no parent, "/" is its own
// parent, and "/opt/app/" has no file name. "/opt/app/klipso" gives "/opt/app".
std::optional<Path> sidecar_dir_of(const Path& executable) {
    if (!executable.has_parent_path() || executable.parent_path() == executable) return std::nullopt;
    if (!executable.has_filename()) return std::nullopt;
    return executable.parent_path();
}

// Makes a Python child read and write UTF-8 whatever the locale is, and write its output at once.
// Without the last variable Python holds back output in blocks when it goes to a pipe.
void python_utf8(Command& command) {
    command.set_env("PYTHONIOENCODING", "utf-8");
    command.set_env("PYTHONUTF8", "1");
    command.set_env("PYTHONUNBUFFERED", "1");
}

// Takes the version from version.txt beside the program, which spares starting it. A missing file,
// a failed read or text that is not a valid version all mean "unknown", and managed_ytdlp_in_use()
// then keeps the managed engine.
std::optional<std::string> bundled_ytdlp_version(const Path& program) {
    try {
        // A version is a few characters; the cap only keeps a huge file from being read.
        std::string text(text::trim(platform::read_regular(program.parent_path() / "version.txt", 4096)));
        if (!updater::valid_version(text)) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

nlohmann::ordered_json to_json(const JsRuntime& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = r.kind;
    // Paths may hold bytes that are not UTF-8, and the JSON library refuses to write such strings,
    // hence the lossy conversion.
    j["path"] = text::lossy_utf8(r.path.string());
    j["source"] = r.source;
    return j;
}

nlohmann::ordered_json to_json(const DepStatus& row) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["key"] = row.key;
    j["ok"] = row.ok;
    // Unknown values leave their key out altogether instead of writing null, so readers must test
    // for presence.
    if (row.version) j["version"] = *row.version;
    if (row.path) j["path"] = text::lossy_utf8(row.path->string());
    if (row.source) j["source"] = *row.source;
    return j;
}

// ---- Engine versions ----

namespace {

// Versions known to this process, shared by all tool boxes. The file stamp is part of the key, so
// a program rewritten in place misses its old entry; the mutex guards the map and is not held
// while a program runs.
struct VersionCache {
    struct Key {
        std::string path;
        std::optional<platform::FileStamp> stamp;
        auto operator<=>(const Key&) const = default;
    };
    std::mutex lock;
    std::map<Key, std::optional<std::string>> known;
};

VersionCache& versions() {
    static VersionCache cache;
    return cache;
}

// Versions read by earlier processes, kept in the data folder: reading one costs a start of
// the engine (a Python start, often a quarter of a second or more) that every command-line
// run would otherwise pay again. Only versions read successfully are kept, each under its
// program's path and file stamp, so an engine replaced or rewritten in place is read anew.
constexpr std::size_t KEPT_VERSIONS = 16;
// Upper limit on how much of the kept file is read.
constexpr std::size_t VERSIONS_FILE_MAX = 64 * 1024;

Path versions_file(const Path& data_dir) { return data_dir / "engines" / "versions.json"; }

// The text is compared as a whole, so a change in a single field makes a kept version stale. The
// inode and the change time catch a replacement that has the same size and modification time.
std::string stamp_text(const platform::FileStamp& s) {
    return fmt::format("{}:{}:{}:{}:{}", s.device, s.inode, s.size, s.modified_ns, s.changed_ns);
}

// Returns an array in every case. A missing file, broken JSON or a "versions" value of another
// type gives an empty one, so callers can loop over the result without checking it.
json::Value read_kept(const Path& file) {
    try {
        auto kept = json::parse(platform::read_regular(file, VERSIONS_FILE_MAX, {.no_follow = true, .own = true}));
        if (const auto* list = json::at(kept, {"versions"}); list && list->is_array()) return *list;
    } catch (const std::exception&) {
        // Missing or unreadable: the versions are read from the engines again.
    }
    return json::Value::array();
}

// Path and stamp must both match; an entry whose version is absent or empty is passed over.
std::optional<std::string> kept_version(const Path& data_dir, const std::string& path, const std::string& stamp) {
    for (const auto& entry : read_kept(versions_file(data_dir)))
        if (json::string_at(entry, {"path"}) == path && json::string_at(entry, {"stamp"}) == stamp)
            if (auto version = json::string_at(entry, {"version"}); version && !version->empty()) return version;
    return std::nullopt;
}

// Rewrites the list with the new entry first, dropping older entries for the same path, so each
// program holds one place. With 16 other programs already listed, the new entry and the first 15
// stay and the last falls out. A path that is not UTF-8 cannot be stored in JSON and is not kept;
// a data folder that does not exist is not created for this.
void keep_version(const Path& data_dir, const std::string& path, const std::string& stamp,
                  const std::string& version) {
    if (!text::is_utf8(path) || !std::filesystem::is_directory(data_dir)) return;
    try {
        auto file = versions_file(data_dir);
        json::Value list = json::Value::array();
        list.push_back(json::Value{{"path", path}, {"stamp", stamp}, {"version", version}});
        for (const auto& entry : read_kept(file))
            if (list.size() < KEPT_VERSIONS && json::string_at(entry, {"path"}) != path) list.push_back(entry);
        platform::create_private_dir(file.parent_path());
        platform::write_atomic(file, json::dump(json::Value{{"versions", list}}));
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("cannot keep the version of {}: {}", path, e.what());
    }
}

}  // namespace

// Tries the cheapest source first: the process's own map, then the file in the data folder, then a
// run of the program with --version. The command is taken by value because that argument is added
// to it.
std::optional<std::string> program_version(const Path& program, Command command, const std::optional<Path>& data_dir,
                                           std::chrono::milliseconds limit) {
    // The stamp is taken before the program runs. If the file is replaced meanwhile, the answer is
    // stored under the old stamp and the next call, seeing a new one, asks again.
    VersionCache::Key key{program.string(), platform::file_stamp(program)};
    {
        // The lock covers only the lookup, so a slow start does not hold up other threads. Two
        // threads may then ask the same program at once, and both store their answer.
        std::lock_guard guard(versions().lock);
        if (auto it = versions().known.find(key); it != versions().known.end()) return it->second;
    }
    // Without a stamp a version could not be tied to one state of the file, so it is not written
    // to disk.
    const bool lasting = data_dir && key.stamp;
    std::optional<std::string> version;
    if (lasting) version = kept_version(*data_dir, key.path, stamp_text(*key.stamp));
    if (!version) {
        try {
            command.arg("--version");
            auto ran = run_full(std::move(command), limit);
            // Only a successful run counts, and only its first line, trimmed. A failed run or an
            // empty first line leaves the version unset, so nothing is stored.
            if (ran.ok) {
                auto all = text::lines(ran.out);
                if (!all.empty()) {
                    std::string first(text::trim(text::lossy_utf8(all.front())));
                    if (!first.empty()) version = first;
                }
            }
        } catch (const std::exception& e) {
            SPDLOG_WARN("cannot read the version of {}: {}", program.string(), e.what());
        }
        if (lasting && version) keep_version(*data_dir, key.path, stamp_text(*key.stamp), *version);
    }
    // A program that did not answer is asked again next time: it may have been mended since.
    if (version) {
        std::lock_guard guard(versions().lock);
        versions().known[key] = version;
    }
    return version;
}

std::optional<std::string> engine_version(const Runner& runner, const Path& program, const std::optional<Path>& data_dir,
                                          std::chrono::milliseconds limit) {
    return program_version(program, runner.ytdlp_command(program), data_dir, limit);
}

namespace {

// Whether a yt-dlp of that version knows an option introduced in release `since`.
bool knows(const std::optional<std::string>& version, std::string_view since) {
    // An unknown version counts as not knowing the option, so the option is left out instead of
    // risking a refused command line.
    return version && !updater::newer(since, *version);
}

}  // namespace

// ---- Tool box ----

Path DesktopRunner::locate(const Toolbox& box, Tool tool) const { return box.desktop_path(tool); }

Toolbox Toolbox::from_settings(const config::Settings& settings, std::optional<Path> sidecar,
                               std::optional<Path> data_dir) {
    Toolbox box;
    const std::pair<std::string_view, const std::string*> rows[] = {
        {"yt-dlp", &settings.ytdlp_path},   {"ffmpeg", &settings.ffmpeg_path},
        {"aria2c", &settings.aria2_path},   {"python3", &settings.python_path},
        {"js-runtime", &settings.js_runtime_path},
    };
    // The keys are the names override_for() is asked for. A setting of blanks only counts as
    // unset; other values are taken as written, without checking that the file exists.
    for (const auto& [key, value] : rows) {
        auto trimmed = text::trim(*value);
        if (!trimmed.empty()) box.overrides.emplace_back(std::string(key), Path(std::string(trimmed)));
    }
    // There is no setting for ffprobe, so its override is derived from the ffmpeg path, expecting
    // the two side by side.
    auto ffmpeg = text::trim(settings.ffmpeg_path);
    if (!ffmpeg.empty()) {
        Path given{std::string(ffmpeg)};
        // A bare name has an empty parent (which still counts); a root path has none.
        bool has_parent = given.has_relative_path() && given.has_filename();
        if (has_parent) {
            std::string name = given.has_filename() ? file_name_text(given) : std::string();
            std::string probe = "ffprobe";
            if (!name.empty()) {
                // The search runs on a lowercased copy but the cut is made in the original name,
                // which works because ASCII lowering keeps every position. "my-FFmpeg-7" is found
                // at 3, and "my-" + "ffprobe" + "-7" gives "my-ffprobe-7"; the 6 is the length of
                // "ffmpeg". A name without it falls back to plain "ffprobe" in the same folder.
                auto at = text::ascii_lower(name).find("ffmpeg");
                if (at != std::string::npos) probe = name.substr(0, at) + "ffprobe" + name.substr(at + 6);
            }
            box.overrides.emplace_back("ffprobe", given.parent_path() / probe);
        }
    }
    box.proxy_mode = settings.proxy_mode;
    box.proxy_url = settings.proxy_url;
    box.hw_encode = settings.hw_encode;
    box.sidecar = std::move(sidecar);
    box.data_dir = std::move(data_dir);
    box.runner = std::make_shared<DesktopRunner>();
    return box;
}

// This box stays as it is; the copy carries over overrides, folders and proxy settings and differs
// only in its runner.
Toolbox Toolbox::with_runner(std::shared_ptr<const Runner> new_runner) const {
    Toolbox copy = *this;
    copy.runner = std::move(new_runner);
    return copy;
}

// The pointer leads into `overrides`, so it holds only while this box lives and that list is
// unchanged. Null means the user set nothing for the key.
const Path* Toolbox::override_for(std::string_view key) const noexcept {
    for (const auto& [k, v] : overrides)
        if (k == key) return &v;
    return nullptr;
}

// The runner decides where tools live; the desktop one comes straight back to desktop_path().
// Throws when the tool cannot be found.
Path Toolbox::path(Tool tool) const { return runner->locate(*this, tool); }
bool Toolbox::has(Tool tool) const { return runner->has(*this, tool); }

Path Toolbox::desktop_path(Tool tool) const {
    // Shared order for tools without special rules: the user's path, the sidecar folder, then PATH
    // and its extra folders.
    auto plain = [&](std::string_view name) -> Path {
        if (auto* o = override_for(name)) return *o;
        if (sidecar && exists_any(*sidecar / std::string(name))) return *sidecar / std::string(name);
        if (auto found = which(name)) return *found;
        throw missing(name);
    };
    switch (tool) {
    case Tool::YtDlp:
        // ytdlp_source() walks the same order to name the origin, so a change here must be made
        // there too.
        if (auto* o = override_for("yt-dlp")) return *o;
        if (auto managed = managed_ytdlp_in_use()) return *managed;
        if (auto bundled = bundled_ytdlp()) return *bundled;
        if (auto found = which("yt-dlp")) return *found;
        throw missing("yt-dlp");
    case Tool::Ffmpeg:
        return plain("ffmpeg");
    case Tool::Ffprobe:
        return plain("ffprobe");
    case Tool::Aria2c:
        return plain("aria2c");
    case Tool::Python:
        if (auto* o = override_for("python3")) return *o;
        if (sidecar && exists_any(*sidecar / "python3")) return *sidecar / "python3";
        if (auto found = which("python3")) return *found;
        if (auto found = which("python")) return *found;
        throw missing("python3");
    case Tool::Js:
        if (auto js = js_runtime()) return js->path;
        throw missing_js();
    }
    // Reached only by a value outside the enumeration, since each case above returns or throws.
    throw missing("yt-dlp");
}

std::optional<Path> Toolbox::managed_ytdlp_in_use() const {
    if (!data_dir) return std::nullopt;
    auto flavor = updater::flavor(runner->kind() == "android" ? "android" : "desktop");
    auto active = updater::active_engine_as(*data_dir, *flavor);
    if (!active) return std::nullopt;
    auto bundled = bundled_ytdlp();
    if (!bundled) return active->second;
    auto version = bundled_ytdlp_version(*bundled);
    if (!version) return active->second;
    if (updater::newer(*version, active->first)) return std::nullopt;
    return active->second;
}

std::optional<Path> Toolbox::bundled_ytdlp() const {
    if (auto own = runner->bundled_ytdlp()) return own;
    if (!sidecar) return std::nullopt;
    auto program = updater::flavor("desktop")->exe;
    // The first candidate is a folder laid out beside the sidecar folder, as in a macOS app
    // bundle; the second is a program directly inside it.
    for (auto candidate : {*sidecar / "../Resources/yt-dlp" / program, *sidecar / "yt-dlp"})
        if (is_exe(candidate)) return candidate;
    return std::nullopt;
}

// The same search as for yt-dlp in desktop_path(), but passing over the managed engine and
// returning nullopt instead of throwing.
std::optional<Path> Toolbox::base_ytdlp() const {
    if (auto* o = override_for("yt-dlp")) return *o;
    if (auto bundled = bundled_ytdlp()) return bundled;
    return which("yt-dlp");
}

std::string Toolbox::ytdlp_source() const {
    if (override_for("yt-dlp")) return "custom";
    if (managed_ytdlp_in_use()) return "managed";
    if (bundled_ytdlp()) return "bundled";
    return "system";
}

// A path set by the user wins. After that deno is preferred wherever it is found, before node and
// then bun; the folders under the home directory catch installs that are not on PATH.
std::optional<JsRuntime> Toolbox::js_runtime() const {
    if (auto* o = override_for("js-runtime")) return JsRuntime{*o, js_kind(*o), "custom"};
    if (runner->kind() != "desktop") {
        try {
            // Only for other runners: the desktop one's locate() leads through desktop_path() back
            // into this method and would never end. Here a failed lookup simply means there is no
            // runtime.
            auto path = runner->locate(*this, Tool::Js);
            return JsRuntime{path, js_kind(path), "bundled"};
        } catch (...) {
            return std::nullopt;
        }
    }
    if (sidecar && is_exe(*sidecar / "deno")) return JsRuntime{*sidecar / "deno", "deno", "bundled"};
    auto home = util::home_dir();
    if (auto p = which("deno")) return JsRuntime{*p, "deno", "system"};
    if (!home.empty() && is_exe(home / ".deno/bin/deno")) return JsRuntime{home / ".deno/bin/deno", "deno", "system"};
    if (auto p = which("node")) return JsRuntime{*p, "node", "system"};
    if (auto p = which("bun")) return JsRuntime{*p, "bun", "system"};
    if (!home.empty() && is_exe(home / ".bun/bin/bun")) return JsRuntime{home / ".bun/bin/bun", "bun", "system"};
    return std::nullopt;
}

namespace {

// Adds the arguments and environment each tool needs before the caller's own arguments. `engine`
// is passed apart from command.program because a runner may build a command that starts the engine
// through another program.
void prepare_with(const Toolbox& box, Command& command, Tool tool, const Path& engine) {
    // With no input to read, a tool that asks a question gets end of file instead of waiting for
    // an answer.
    command.in = Stdio::Null;
    if (box.data_dir) command.scratch_in = config::Paths::under(*box.data_dir, {}, {}, {}, {}).work;
    switch (tool) {
    case Tool::YtDlp: {
        // Keeps yt-dlp from reading the user's own configuration files, whose options would mix
        // with the ones given here.
        command.arg("--ignore-config");
        python_utf8(command);
        // Engines older than these options would refuse the whole command line.
        if (auto js = box.js_runtime(); js && knows(engine_version(*box.runner, engine, box.data_dir), JS_RUNTIMES_SINCE)) {
            // Clears the engine's default list first, so that only the runtime named next is
            // enabled, for example "node:/usr/bin/node". In the reverse order the clearing would
            // drop that one too.
            command.arg("--no-js-runtimes");
            command.arg("--js-runtimes");
            command.arg(js->kind + ":" + js->path.string());
        }
        auto proxy = net::effective_from(box.proxy_mode, box.proxy_url);
        for (auto& a : net::ytdlp_args(proxy)) command.arg(std::move(a));
        // The proxy goes into the environment as well as the arguments.
        net::apply_env(command.env, proxy);
        command.arg("--encoding");
        command.arg("utf-8");
        break;
    }
    case Tool::Ffmpeg:
    case Tool::Ffprobe:
        net::apply_env(command.env, net::effective_from(box.proxy_mode, box.proxy_url));
        break;
    case Tool::Aria2c: {
        auto proxy = net::effective_from(box.proxy_mode, box.proxy_url);
        for (auto& a : net::aria2_args(proxy)) command.arg(std::move(a));
        net::apply_env(command.env, proxy);
        break;
    }
    case Tool::Python:
        python_utf8(command);
        break;
    case Tool::Js:
        break;
    }
    if (tool == Tool::YtDlp || tool == Tool::Ffmpeg || tool == Tool::Ffprobe || tool == Tool::Aria2c) {
        constexpr const char* CERTS = "/etc/ssl/cert.pem";
        // Applies only if neither the command nor the inherited environment already names a
        // certificate file, so a user's own choice stays in force.
        if (!command.env_value("SSL_CERT_FILE") && is_exe(CERTS)) command.set_env("SSL_CERT_FILE", CERTS);
    }
}

void add_runner_env(const Runner& runner, Command& command) {
    for (auto& [name, value] : runner.env()) command.set_env(name, value);
}

}  // namespace

// For a command built elsewhere: its own program counts as the engine, and the runner's variables
// are not added.
void Toolbox::prepare(Command& command, Tool tool) const { prepare_with(*this, command, tool, command.program); }

Command Toolbox::command(Tool tool) const {
    auto located = path(tool);
    Command command = tool == Tool::YtDlp ? runner->ytdlp_command(located) : Command(located);
    prepare_with(*this, command, tool, located);
    // Added last, so a runner's value replaces one set during preparation.
    add_runner_env(*runner, command);
    return command;
}

// Prepares one particular engine file without any lookup, so overrides and the managed engine play
// no part.
Command Toolbox::ytdlp_at(const Path& program) const {
    Command command = runner->ytdlp_command(program);
    prepare_with(*this, command, Tool::YtDlp, program);
    add_runner_env(*runner, command);
    return command;
}

// ---- Status report ----

std::vector<std::pair<std::string, std::optional<std::string>>> Toolbox::versions(
    std::stop_token stop, std::chrono::milliseconds limit) const {
    static constexpr std::pair<std::string_view, std::pair<Tool, std::string_view>> ROWS[] = {
        {"yt-dlp", {Tool::YtDlp, "--version"}},
        {"ffmpeg", {Tool::Ffmpeg, "-version"}},
        {"aria2c", {Tool::Aria2c, "--version"}},
        {"deno", {Tool::Js, "--version"}},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [name, row] : ROWS) {
        // Stays unset if the tool is missing or cannot be started; its row is still reported, so
        // the result has the same rows in the same order each time.
        std::optional<std::string> version;
        try {
            auto command = this->command(row.first);
            command.arg(std::string(row.second));
            auto first = text::lossy_utf8(run_full(std::move(command), limit, stop).out);
            // Without a line break find() gives npos and the whole text stays. The carriage return
            // of a "\r\n" ending is removed next.
            first = first.substr(0, first.find('\n'));
            if (first.ends_with('\r')) first.pop_back();
            version = std::move(first);
        } catch (const errors::Cancelled&) {
            // Caught ahead of the general handler so that a stop ends the whole report instead of
            // passing as one tool with an unknown version.
            throw;
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("version of {} unknown: {}", name, e.what());
        }
        out.emplace_back(std::string(name), std::move(version));
    }
    return out;
}

std::vector<DepStatus> Toolbox::status(std::stop_token stop, std::chrono::milliseconds limit) const {
    struct Row {
        std::string_view key;
        Tool tool;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"ytdlp", Tool::YtDlp, {"--version"}},
        {"ffmpeg", Tool::Ffmpeg, {"-version"}},
        {"aria2", Tool::Aria2c, {"--version"}},
        {"deno", Tool::Js, {"--version"}},
        {"whisper", Tool::Python, {"-c", "import faster_whisper,sys;sys.stdout.write(faster_whisper.__version__)"}},
    };
    std::vector<DepStatus> out;
    for (const auto& row : rows) {
        DepStatus s;
        s.key = std::string(row.key);
        try {
            // Looked up in a try of its own, so that the row can show where a tool is even if
            // running it fails afterwards.
            s.path = path(row.tool);
        } catch (...) {
        }
        try {
            if (row.tool == Tool::YtDlp) {
                // The version the engine's options are chosen by: the engine is started once
                // for both, and not at all while its file is the one whose version is known.
                if (s.path) s.version = engine_version(*runner, *s.path, data_dir, limit);
                s.ok = s.version.has_value();
            } else {
                auto command = this->command(row.tool);
                for (const auto& a : row.args) command.arg(a);
                auto ran = run_full(std::move(command), limit, stop);
                if (ran.ok) {
                    s.ok = true;
                    auto text = text::lossy_utf8(ran.out);
                    if (row.tool == Tool::Python) {
                        // The Python snippet writes nothing but the version, so its whole output
                        // is used; the other tools print more and only their first line is kept. A
                        // failed import makes the run fail and leaves ok false.
                        s.version = std::string(text::trim(text));
                    } else {
                        auto all = text::lines(text);
                        s.version = all.empty() ? std::string() : std::string(text::trim(all.front()));
                    }
                }
            }
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("status check of {} failed: {}", row.key, e.what());
        }
        if (row.tool == Tool::YtDlp) s.source = ytdlp_source();
        if (row.tool == Tool::Js) {
            // Asks again for the runtime because path() gives only its location and not its
            // origin.
            if (auto js = js_runtime()) s.source = js->source;
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tools
