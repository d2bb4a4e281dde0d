// Pages and sites saved in the browser: the import sessions that the native-messaging host
// fills in the data folder's "incoming" folder (their name rule and marker files), the
// registry of running imports, the file helpers that move a session's files into the save
// folder without following links or replacing anything, the rule for relative paths inside a
// site folder, and the slot of the desktop's move-to-Trash hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace web {

// What the browser extension says about a saved page or site; every key optional.
struct WebMeta {
    std::string title;
    std::string url;
    std::string desc;
    std::string name;  // preferred base of the file or folder name
    std::uint32_t pages = 0;
};
// Reads {"title", "url", "desc", "name", "pages"}; other keys are ignored. Throws
// json::DataError naming a field of the wrong type.
[[nodiscard]] WebMeta read_meta(const json::Reader& reader);

// ---- Sessions ----

// data root/incoming/<session>, for a name of 8 to 64 bytes of A–Z, a–z, 0–9 and "-".
// Throws errors::Error "bad session" for any other name.
[[nodiscard]] std::filesystem::path session_dir(const std::filesystem::path& root, std::string_view session);
// The marker "<session>.<word>" beside the session folder ("importing", "done", "cancelled").
[[nodiscard]] std::filesystem::path marker(const std::filesystem::path& session, std::string_view word);
// The library item id in the session's "done" marker; none when it is missing or unreadable.
[[nodiscard]] std::optional<std::int64_t> done_id(const std::filesystem::path& session) noexcept;

// One import as the registry knows it.
struct ImportState {
    enum class Kind { Pending, Done, Failed };
    Kind kind = Kind::Pending;
    std::int64_t id = 0;   // Done
    std::string message;   // Failed
};
// The imports of this process by session folder. `lock` guards `states`.
struct Imports {
    std::mutex lock;
    std::map<std::filesystem::path, ImportState> states;
};
[[nodiscard]] Imports& imports();

// ---- Files ----

// The path itself when nothing is there (a link counts, dangling or not), else the first of
// "<name> (2)", "<name> (3)" ... beside it that is free. Not reserved: callers that place
// something there use `move_dir` or `move_file`, which never replace.
[[nodiscard]] std::filesystem::path unique_dir(const std::filesystem::path& path);

// Copies a folder into `to`, which must not exist yet (created exclusively). Folders and
// regular files are copied, each file into a new file; links and special files are skipped
// (a link could bring in any file the user can read). Throws the first failure; what reached
// `to` stays for the caller to remove.
void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);
// The bytes below a folder: every entry but folders counts its own size (a link its own, not
// its target's); what cannot be read counts 0.
[[nodiscard]] std::uint64_t dir_size(const std::filesystem::path& dir) noexcept;

// Moves a regular file (a link is refused) to `wanted`, or to "<stem> (2)<ext>" and so on
// when that is taken: never replaces anything. Across file systems the file is copied into a
// new file and the source removed. Answers where it went; throws errors::Error "copy {from}"
// over the cause when the copy fails (nothing is left behind).
std::filesystem::path move_file(const std::filesystem::path& from, const std::filesystem::path& wanted);
// The same for a folder: renamed to `wanted` or "<name> (2)" and so on, else copied with
// `copy_dir` and the source removed. Throws errors::Error "copy {from}" over the cause when
// the copy fails; what reached the target is removed.
std::filesystem::path move_dir(const std::filesystem::path& from, const std::filesystem::path& wanted);

// ---- Inside a site folder ----

// Whether a path sent by the extension or found in a manifest may be used below a site
// folder: 1 to 400 bytes, relative, no "." leading and no ".." anywhere.
[[nodiscard]] bool clean_relative(std::string_view path) noexcept;

// A file the extension sends for a site's rebuilt project: `text` wins over `b64`; neither
// gives an empty file.
struct ProjectFile {
    std::string path;
    std::optional<std::string> text;
    std::optional<std::string> b64;
};
// A recorded response to copy into the project.
struct ProjectCopy {
    std::string url;
    std::string to;
};
[[nodiscard]] ProjectFile read_project_file(const json::Reader& reader);
[[nodiscard]] ProjectCopy read_project_copy(const json::Reader& reader);
// The content of a project file. Throws errors::Error "bad base64".
[[nodiscard]] std::string content(const ProjectFile& file);

// Writes `bytes` as the file `relative` below `root`, creating the folders between them; no
// link below `root` is followed (ELOOP), so nothing is written outside it. Throws
// std::system_error.
void write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, std::string_view bytes);
// Copies the regular file `relative` below `from` (no link followed, a FIFO never waited on)
// to `to_relative` below `to` as `write_beneath` would. Throws std::system_error.
void copy_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                  const std::filesystem::path& to, const std::filesystem::path& to_relative);
// Whether `relative` below `root` is a regular file, reached without following links and
// without waiting on a FIFO.
[[nodiscard]] bool regular_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) noexcept;

// One site clone as the browser extension lists it.
struct SiteItem {
    std::int64_t id = 0;
    std::string title;
    std::string url;
    std::uint32_t pages = 1;
    std::string when;
    bool project = false;
};
// {"id","title","url","pages","when","project"}
[[nodiscard]] json::Value to_json(const SiteItem& item);
// A site's page count as the import stores it in the format text; 1 for anything but a
// decimal number.
[[nodiscard]] std::uint32_t pages_of(std::string_view format) noexcept;

// ---- The move-to-Trash hook ----

// Moves a file or folder to the Trash; answers an error text for the user, or none.
using Trasher = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Installs the process's hook; the first one stays, later calls are ignored.
void set_trasher(Trasher hook);
// The installed hook, or an empty one.
[[nodiscard]] Trasher trasher();

}  // namespace web
