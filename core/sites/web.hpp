// Pages and sites saved in the browser reach the library through upload sessions: the browser's
// host writes the pieces into a session folder under the data folder's "incoming", the desktop
// application imports the folder later. This module owns that folder format: session names,
// the markers beside a session, storing a piece, abandoning a session and the clean-up of
// stale leftovers; then the import's side: the registry of running imports, the file helpers
// that move a session's files into the save folder without following links or replacing
// anything, and the slot of the desktop's move-to-Trash hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/config.hpp"
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace web {

// Sessions and markers untouched for longer than this are leftovers.
inline constexpr std::chrono::seconds STALE_AFTER{86'400};
// The longest relative path of a piece, in bytes.
inline constexpr std::size_t MAX_PIECE_PATH = 400;

// <data root>/incoming.
[[nodiscard]] std::filesystem::path incoming(const config::Paths& paths);
// <data root>/incoming/<session>. Throws errors::Error "bad session" unless the name is 8 to 64
// bytes of '-', digits and ASCII letters.
[[nodiscard]] std::filesystem::path session_dir(const config::Paths& paths, std::string_view session);
// "<session>.<name>" beside the session folder.
[[nodiscard]] std::filesystem::path marker(const std::filesystem::path& session_folder, std::string_view name);
// The relative path of a piece with empty and "." components dropped ("a//./b" is "a/b").
// Throws errors::Error "bad path" for an empty result, more than 400 bytes, a leading "/" or
// "." component, a ".." anywhere or a drive prefix.
[[nodiscard]] std::filesystem::path piece_path(std::string_view relative);

// Stores one piece: replaces the file's content, or adds to its end with `append`. Refused
// with "bad session", "bad path" or "session cancelled" (checked before any folder is made);
// nothing below the session folder is followed through a symbolic link, and only a regular
// file is written. Throws errors::Error or the file-system error.
void put(const config::Paths& paths, std::string_view session, std::string_view relative, std::string_view bytes,
         bool append);
// Marks the session cancelled (an empty "<session>.cancelled") and deletes its folder.
// Throws "bad session" or the file-system error.
void cancel(const config::Paths& paths, std::string_view session);
// Deletes what lies in "incoming" and is older than STALE_AFTER at `now` (whole seconds):
// folders with their content, anything else as a single entry, never through a link. An
// import under way ("<session>.importing") is aged by its last status change, because the
// rename that made it keeps the folder's old modification time. Entries dated after `now` stay.
// Never fails.
void clean_incoming(const config::Paths& paths,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) noexcept;

// ---- The local tarvek gateway ----

// The gateway file is a line of JSON; anything larger is not its.
inline constexpr std::size_t MAX_GATEWAY_FILE = 64 * 1024;
// "http://host:port" of the outside gateway program, from TARVEK_ADDR (when valid UTF-8 and not
// empty), else "addr" of ~/.config/tarvek/gateway.json (a regular file, read without waiting);
// the any-address forms become 127.0.0.1. None on any problem.
[[nodiscard]] std::optional<std::string> tarvek_gateway() noexcept;
// The same normalisation of one address text.
[[nodiscard]] std::optional<std::string> gateway_address(std::string_view text);

// ---- Importing sessions and site clones ----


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

// ---- Imports ----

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
