// What the library group shares with the other groups: an item with its file, a path from the
// page checked, the thumbnail's removal, a link's forms and the sound picker's file types.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

// The item and its file; throws "素材不存在" for an unknown id and "文件已经不在了：{path}" when
// the file was gone as the item was read.
[[nodiscard]] std::pair<library::Asset, std::string> asset_path(const queue::Core& core, std::int64_t id);

// A file or folder the page names, checked as every path from outside is: "~" and "~/…" are
// the home folder, anything else must be absolute; with its links resolved it must lie in the
// home folder, a save folder, or a folder (or below one) that holds library items. Answers the
// resolved path; throws Refusal with the user's text.
[[nodiscard]] std::filesystem::path page_path(const queue::Core& core, std::string_view given);

namespace library_cmds {

// Deletes the item's thumbnail when it lies in the data folder's thumbs folder (under any
// spelling of the path) and is no link; anything else, and a failed deletion, is left alone.
void drop_thumb(const queue::Core& core, const library::Asset& item) noexcept;

// The links a known-link question asks for: the link, then its canonical form when that differs.
[[nodiscard]] std::vector<std::string> url_candidates(const std::string& url);

// The file types of the sound picker, in the order offered.
[[nodiscard]] const std::vector<std::string>& audio_types();

}  // namespace library_cmds

}  // namespace klipso_desktop
