// Pages and sites saved in the browser reach the library through upload sessions: the browser's
// host writes the pieces into a session folder under the data folder's "incoming", the desktop
// application imports the folder later. This module owns that folder format: session names,
// the markers beside a session, storing a piece, abandoning a session and the clean-up of
// stale leftovers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/config.hpp"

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

}  // namespace web
