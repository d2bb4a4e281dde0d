/*
 * Registers the native messaging host with Chromium-family browsers and reports whether that
 * registration is still good. A fixed table of browsers becomes Browser records with paths
 * resolved under the user's configuration folder; installing writes one shell wrapper that starts
 * the program, then a JSON manifest pointing at that wrapper into the folders of each target
 * browser. Checking goes the other way: it rebuilds the expected wrapper text and manifest values
 * from the same Install and compares them with what is on disk. Writer and checker share the
 * helpers for file name, origin and script, so a change to one of those makes existing
 * registrations count as stale.
 */
#include "core/api/native_host.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>

#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace native_host {
namespace {

// A manifest is a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t MAX_MANIFEST = 64 * 1024;

// Filled by position in ROWS, and all fields share one type, so reordering them here still
// compiles but shifts every row. An empty extra or pattern means the browser has none.
struct Row {
    std::string_view id, name, folder, program, extra, bundle, pattern;
};

// Linux names of each browser's folder under the configuration home and of its program, its
// macOS bundle, and where its Linux package puts the program it runs (the path's last
// segments). Rows without a Linux build keep their place: the order is the status list's and
// the first row is the fallback target.
constexpr Row ROWS[] = {
    {"chrome", "Chrome", "google-chrome", "google-chrome", "", "Google Chrome.app", "google/chrome/chrome"},
    {"chrome-beta", "Chrome Beta", "google-chrome-beta", "google-chrome-beta", "", "Google Chrome Beta.app",
     "google/chrome-beta/chrome"},
    {"chrome-dev", "Chrome Dev", "google-chrome-unstable", "google-chrome-unstable", "", "Google Chrome Dev.app",
     "google/chrome-unstable/chrome"},
    {"chrome-canary", "Chrome Canary", "google-chrome-canary", "google-chrome-canary", "", "Google Chrome Canary.app",
     ""},
    {"chrome-for-testing", "Chrome for Testing", "google-chrome-for-testing", "google-chrome-for-testing", "chromium",
     "Google Chrome for Testing.app", ""},
    {"chromium", "Chromium", "chromium", "chromium", "", "Chromium.app", "chromium/chromium"},
    {"edge", "Edge", "microsoft-edge", "microsoft-edge", "", "Microsoft Edge.app", "microsoft/msedge/msedge"},
    {"edge-beta", "Edge Beta", "microsoft-edge-beta", "microsoft-edge-beta", "", "Microsoft Edge Beta.app",
     "microsoft/msedge-beta/msedge"},
    {"edge-dev", "Edge Dev", "microsoft-edge-dev", "microsoft-edge-dev", "", "Microsoft Edge Dev.app",
     "microsoft/msedge-dev/msedge"},
    {"edge-canary", "Edge Canary", "microsoft-edge-canary", "microsoft-edge-canary", "", "Microsoft Edge Canary.app",
     ""},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", "brave-browser", "", "Brave Browser.app",
     "brave.com/brave/brave"},
    {"vivaldi", "Vivaldi", "vivaldi", "vivaldi", "", "Vivaldi.app", "vivaldi/vivaldi-bin"},
    {"opera", "Opera", "opera", "opera", "google-chrome", "Opera.app", "opera/opera"},
    {"opera-gx", "Opera GX", "opera-gx", "opera-gx", "google-chrome", "Opera GX.app", ""},
    {"arc", "Arc", "arc", "arc", "", "Arc.app", ""},
    {"aside", "Aside", "aside", "aside", "", "Aside.app", ""},
};

// XDG_CONFIG_HOME counts only when it starts with a slash; unset, empty or relative values fall
// back to .config under the given home.
fs::path config_home(const fs::path& home) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    return home / ".config";
}

fs::path manifest_in(const fs::path& dir) { return dir / (std::string(HOST_NAME) + ".json"); }

std::string origin(std::string_view extension_id) {
    return "chrome-extension://" + std::string(extension_id) + "/";
}

// Inside double quotes the shell still expands these; escaped, a program path holding them
// stays a path.
std::string double_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The backslash itself must be escaped too, or it would swallow the character after it.
        // For example, /opt/a$b becomes /opt/a\$b.
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

std::string single_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
        // No escape works inside single quotes, so the quote is closed, an escaped one added and
        // the quoting reopened: it's becomes it'\''s. The caller supplies the outer quotes.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

// True only when the manifest names this host, this wrapper and this extension. A missing,
// unreadable or malformed file throws inside and counts as not registered. The description and
// type fields are not compared, so changing only those in manifest() does not make ensure()
// rewrite existing files.
bool manifest_ok(const fs::path& dir, const fs::path& wrapper, std::string_view extension_id) noexcept {
    try {
        auto file = platform::open_beneath_sized(dir, manifest_in(dir).filename());
        // Checked before the read, because the size decides how much is read into memory.
        if (file.size > MAX_MANIFEST) return false;
        json::Value doc = json::parse(platform::read_at(file.fd, 0, static_cast<std::size_t>(file.size)));
        if (!doc.is_object()) return false;
        const json::Value* name = json::at(doc, {"name"});
        const json::Value* path = json::at(doc, {"path"});
        const json::Value* origins = json::at(doc, {"allowed_origins"});
        if (!name || !name->is_string() || name->get<std::string>() != HOST_NAME || !path || !path->is_string() || !origins || !origins->is_array()) return false;
        // Compared component by component: "/a//b" names the same file as "/a/b".
        if (fs::path(path->get<std::string>()) != wrapper) return false;
        const std::string want = origin(extension_id);
        // Other extensions may be listed as well; one exact match is enough.
        for (const auto& o : *origins)
            if (o.is_string() && o.get<std::string>() == want) return true;
        return false;
    } catch (...) {
        return false;
    }
}

// Compares the whole script with what install() would write now, so a moved program or a changed
// data folder makes the wrapper stale.
bool wrapper_ok(const Install& install) noexcept {
    try {
        return platform::read_regular(install.wrapper(), MAX_MANIFEST) == wrapper_script(install.exe, install.data_home);
    } catch (...) {
        return false;
    }
}

}  // namespace

// Without a home directory, home stays an empty path. It is set before apps, which is built from
// it.
Install::Install(fs::path exe_, fs::path dir_) : exe(std::move(exe_)), dir(std::move(dir_)) {
    home = home_dir().value_or(fs::path());
    apps = {"/usr/bin", home / ".local/bin"};
}

fs::path Install::wrapper() const { return dir / WRAPPER_NAME; }

// The view may point into this Install, so it must not outlive it or a change to extension_id.
std::string_view Install::extension() const noexcept {
    return extension_id ? std::string_view(*extension_id) : DEFAULT_EXTENSION_ID;
}

bool Browser::installed(const std::vector<fs::path>& apps) const {
    std::error_code ec;
    if (fs::is_regular_file(data_dir / "Local State", ec)) return true;
    for (const auto& folder : apps) {
        // symlink_status does not follow the link, so a launcher link counts even when its target
        // is missing.
        if (fs::exists(fs::symlink_status(folder / app, ec))) return true;
    }
    return false;
}

json::Value to_json(const BrowserStatus& s) {
    json::Value out = json::Value::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["installed"] = s.installed;
    out["registered"] = s.registered;
    out["manifest"] = s.manifest.string();
    // The key is left out rather than written as an empty array when the browser has a single
    // manifest folder.
    if (!s.also.empty()) {
        out["also"] = json::Value::array();
        for (const auto& p : s.also) out["also"].push_back(p.string());
    }
    return out;
}

json::Value to_json(const Status& s) {
    json::Value out = json::Value::object();
    out["exe"] = s.exe.string();
    out["wrapper"] = s.wrapper.string();
    out["wrapperOk"] = s.wrapper_ok;
    out["browsers"] = json::Value::array();
    for (const auto& b : s.browsers) out["browsers"].push_back(to_json(b));
    out["ok"] = s.ok;
    return out;
}

// An empty HOME is treated like an unset one and USERPROFILE is tried next.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
    return std::nullopt;
}

std::optional<fs::path> cli_next_to(const fs::path& exe) {
    const fs::path parent = exe.parent_path();
    // A bare file name has no parent, and joining the name to an empty path would search the
    // current directory instead.
    if (parent.empty()) return std::nullopt;
    const fs::path cli = parent / "klipso";
    std::error_code ec;
    if (!fs::is_regular_file(cli, ec)) return std::nullopt;
    return cli;
}

std::vector<Browser> browsers(const fs::path& home) {
    const fs::path root = config_home(home);
    std::vector<Browser> out;
    out.reserve(std::size(ROWS));
    for (const Row& row : ROWS) {
        Browser b{std::string(row.id), std::string(row.name), root / row.folder, {}, std::string(row.program),
                  std::string(row.bundle), {}};
        // With no pattern, browser_of_path can recognise this browser only by its bundle name.
        if (!row.pattern.empty()) b.patterns.emplace_back(row.pattern);
        // The browser's own folder must come first: status() reports the front entry as the
        // manifest and the rest under "also".
        b.manifest_dirs.push_back(b.data_dir / "NativeMessagingHosts");
        if (!row.extra.empty()) b.manifest_dirs.push_back(root / row.extra / "NativeMessagingHosts");
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<Browser> targets(const Install& install) {
    std::vector<Browser> all = browsers(install.home);
    if (install.all) return all;
    std::vector<Browser> found;
    for (auto& b : all)
        if (b.installed(install.apps)) found.push_back(b);
    // Never returns an empty list: when nothing is found, the first row, chrome, is still
    // registered.
    if (found.empty()) found.push_back(all.front());
    return found;
}

std::string wrapper_script(const fs::path& exe, const std::optional<fs::path>& data_root) {
    std::string out = "#!/bin/sh\n";
    if (data_root) {
        out += "KLIPSO_HOME='" + single_quoted(data_root->string()) + "'\n";
        out += "export KLIPSO_HOME\n";
    }
    // exec replaces the shell, so the host keeps the shell's process id, parent and pipes, and
    // "$@" hands on the browser's arguments unchanged.
    out += "exec \"" + double_quoted(exe.string()) + "\" native-host \"$@\"\n";
    return out;
}

json::Value manifest(const fs::path& wrapper, std::string_view extension_id) {
    json::Value out = json::Value::object();
    out["name"] = std::string(HOST_NAME);
    out["description"] = "Klipso desktop bridge";
    out["path"] = wrapper.string();
    out["type"] = "stdio";
    out["allowed_origins"] = json::Value::array({origin(extension_id)});
    return out;
}

// Writes the wrapper before any manifest, so no new manifest points at a script that is not there
// yet. An exception part way leaves the files already written in place. The result lists the
// wrapper first, then the manifests.
std::vector<fs::path> install(const Install& in) {
    const fs::path wrapper = in.wrapper();
    // The manifest carries the wrapper's path as JSON text; a path that is not UTF-8 would
    // name another file there.
    if (!text::is_utf8(wrapper.string())) throw errors::Error(i18n::text("数据文件夹的路径里有无法识别的字符，浏览器连不上 Klipso"));
    platform::create_private_dir(in.dir);
    // Replaced whole and executable before it takes the old one's place, so a browser starting
    // the host meanwhile never runs half a script.
    platform::write_atomic(wrapper, wrapper_script(in.exe, in.data_home), {.mode = 0755});
    std::vector<fs::path> written{wrapper};

    const std::string bytes = json::pretty(manifest(wrapper, in.extension()));
    for (const Browser& b : targets(in)) {
        for (const fs::path& dir : b.manifest_dirs) {
            const fs::path file = manifest_in(dir);
            // Browsers can share a folder: opera's extra folder is google-chrome, which is also
            // chrome's own, so with both as targets that manifest is written once.
            if (std::find(written.begin(), written.end(), file) != written.end()) continue;
            try {
                fs::create_directories(dir);
            } catch (...) {
                std::throw_with_nested(errors::Context(i18n::fill("写不进 {path}", {{"path", dir.string()}})));
            }
            platform::write_atomic(file, bytes);
            written.push_back(file);
        }
    }
    return written;
}

// Every folder of the browser must hold a good manifest; for opera, one good file out of two is
// not enough.
bool registered(const Install& install, const Browser& browser) noexcept {
    const fs::path wrapper = install.wrapper();
    for (const auto& dir : browser.manifest_dirs)
        if (!manifest_ok(dir, wrapper, install.extension())) return false;
    return true;
}

// Lists all browsers, but only the targets decide ok: if chrome is the sole target and is
// registered, an absent edge shows registered false while ok stays true. An exception while
// collecting gives ok false with the browsers gathered so far.
Status status(const Install& install) noexcept {
    Status out;
    out.exe = install.exe;
    out.wrapper = install.wrapper();
    out.wrapper_ok = wrapper_ok(install);
    out.ok = out.wrapper_ok;
    std::vector<std::string> target_ids;
    try {
        for (const auto& t : targets(install)) target_ids.push_back(t.id);
        for (const Browser& b : browsers(install.home)) {
            BrowserStatus s{b.id, b.name, b.installed(install.apps), registered(install, b), manifest_in(b.manifest_dirs.front()), {}};
            for (std::size_t i = 1; i < b.manifest_dirs.size(); ++i) s.also.push_back(manifest_in(b.manifest_dirs[i]));
            if (!s.registered && std::find(target_ids.begin(), target_ids.end(), s.id) != target_ids.end()) out.ok = false;
            out.browsers.push_back(std::move(s));
        }
    } catch (...) {
        out.ok = false;
    }
    return out;
}

// Returns true when it had to write and false when all was in place; errors from install() reach
// the caller.
bool ensure(const Install& in) {
    if (status(in).ok) return false;
    (void)install(in);
    return true;
}

// Appends one frame to out without clearing it, so frames can be gathered in one buffer. The
// length counts the body alone: a 2-byte body adds 6 bytes, 4 for the prefix and 2 for the text.
void write_msg(std::string& out, const json::Value& value) {
    std::string body;
    body.reserve(128);
    body = json::dump(value);
    const auto length = static_cast<std::uint32_t>(body.size());
    char prefix[sizeof length];
    std::memcpy(prefix, &length, sizeof length);  // native byte order, as the browser reads it
    out.reserve(out.size() + sizeof prefix + body.size());
    out.append(prefix, sizeof prefix);
    out += body;
}

}  // namespace native_host
