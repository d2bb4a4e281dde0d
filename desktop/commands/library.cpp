// The library page's commands: listing, counting and reading items, their tags, removing them or
// moving their files to the Trash, links already held, saved sites, subtitle lines and dropped
// files. The store does the work; these bodies fix the order of calls, the answers, the texts
// and the one library event after a change.
#include "desktop/commands/library.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/api/native_host.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/dirs.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/site.hpp"
#include "desktop/asset_scope.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop {

namespace {

// For commands that cannot go on without the item. library_get asks the store directly, because
// there an unknown id is answered with null and not refused.
library::Asset existing(const queue::Core& core, std::int64_t id) {
    auto item = core.library().get(id);
    if (!item) throw Refusal(i18n::text("素材不存在"));
    return std::move(*item);
}

// Compares the paths as text without looking at the disk, so callers pass resolved ones. Under
// /v/a, the path /v/a/b.mp4 becomes "b.mp4" and is inside, while /v/ab becomes "../ab" and is not,
// though it starts with the same letters. The root itself becomes "." and counts as inside.
bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

json::Value library_query(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto& lib = core.library();
    auto [items, total] = lib.query(library::Query::read(json::Reader(*a.get("q"))));
    // Done before the answer leaves, so that the page does not hold items whose files it may not
    // load yet.
    asset_scope::allow_assets(items);
    json::Value out = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& item : items) list.push_back(library::to_json(item));
    out["items"] = std::move(list);
    out["total"] = total;
    // Asked without the query, like the sites and tags below: these describe the library, whereas
    // `total` comes from the query.
    out["all"] = lib.count();
    out["sites"] = lib.sites();
    out["tags"] = lib.tags();
    return out;
}

json::Value library_count(const shell::Invocation&, const Args&) { return core_of().library().count(); }

json::Value library_get(const shell::Invocation&, const Args& a) {
    auto item = core_of().library().get(a.i64("id"));
    if (!item) return nullptr;
    asset_scope::allow_assets(*item);
    return library::to_json(*item);
}

// The item out of the library with its thumbnail; its media file stays where it is.
json::Value forget(const queue::Core& core, const library::Asset& item) {
    // The store goes first: if this throws, the thumbnail is untouched and no event is sent, so
    // the item stays whole.
    core.library().remove(item.id);
    // Works from the copy of the item read before the removal, since the store can no longer be
    // asked for the thumbnail's path. It does not throw, so the event below follows even when the
    // thumbnail stays.
    library_cmds::drop_thumb(core, item);
    core.emit_library();
    return nullptr;
}

json::Value library_remove(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    return forget(core, existing(core, a.i64("id")));
}

json::Value library_trash(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto item = existing(core, a.i64("id"));
    std::error_code ec;
    (void)fs::status(item.path, ec);
    // When the file cannot be looked up, for instance because it is already gone, the Trash is
    // skipped and only the item is removed.
    if (!ec) {
        // Thrown before forget, so a file that could not be moved to the Trash keeps its item in
        // the library.
        if (auto refused = trash_file(item.path)) throw Refusal(*refused);
    }
    return forget(core, item);
}

json::Value library_tags(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    const auto id = a.i64("id");
    std::vector<std::string> tags;
    // `remove` wins: when both are given, `add` is ignored. With neither, add_tags gets an empty
    // list. Each way the answer is the list of tags the store returns.
    if (auto remove = a.opt_text("remove")) {
        tags = core.library().remove_tag(id, *remove);
    } else {
        std::vector<std::string> add;
        if (auto given = a.opt_text("add")) add.push_back(*given);
        tags = core.library().add_tags(id, add);
    }
    core.emit_library();
    return tags;
}

// Puts the same question to native_host::check as a known-link check does, with the link and its
// canonical form as candidates. The page gets null for an unknown link, otherwise the id and
// title, each null if the record lacks it.
json::Value library_find_url(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    native_host::CheckReq request;
    request.urls = library_cmds::url_candidates(a.text("url"));
    auto record = native_host::check(core.library(), core.paths(), request);
    auto* found = json::at(record, {"found"});
    if (!found || !found->is_boolean() || !found->get<bool>()) return nullptr;
    json::Value out = json::Value::object();
    auto* id = json::at(record, {"assetId"});
    auto* title = json::at(record, {"title"});
    out["id"] = id ? *id : json::Value();
    out["title"] = title ? *title : json::Value();
    return out;
}

// ---- saved sites ----

json::Value site_open(const shell::Invocation&, const Args& a) {
    auto link = core_of().serve_site(a.i64("id")).start_url();
    open_url(link);
    return link;
}

json::Value site_open_project(const shell::Invocation&, const Args& a) {
    auto link = core_of().serve_site(a.i64("id")).url("/__klipso/project/");
    open_url(link);
    return link;
}

json::Value site_snapshot(const shell::Invocation&, const Args& a) {
    auto path = core_of().site_snapshot(a.i64("id"));
    // No snapshot is answered with null, not with an empty path.
    return path ? json::Value(path->string()) : json::Value();
}

json::Value site_project_dir(const shell::Invocation&, const Args& a) {
    auto path = core_of().site_project_dir(a.i64("id"));
    return path ? json::Value(path->string()) : json::Value();
}

// ---- subtitle lines ----

json::Value library_cues(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    const auto id = a.i64("id");
    auto lang = a.opt_text("lang");
    // `used` is the language the store answers with, which is sent back because the page may have
    // named none.
    auto [used, cues] = core.library().cues(id, lang ? std::optional<std::string_view>(*lang) : std::nullopt);
    json::Value langs = json::Value::array();
    for (const auto& l : core.library().cue_langs(id)) langs.push_back(l.lang);
    json::Value out = json::Value::object();
    out["lang"] = used;
    out["langs"] = std::move(langs);
    json::Value lines = json::Value::array();
    for (const auto& cue : cues) lines.push_back(subtitle::to_json(cue));
    out["cues"] = std::move(lines);
    return out;
}

json::Value library_cues_search(const shell::Invocation&, const Args& a) {
    auto kind = a.opt_text("kind");
    // A kind other than these two is dropped, not refused, so the search then runs without a kind.
    if (kind && *kind != "video" && *kind != "audio") kind.reset();
    // Lines per item: 3 when not given, otherwise held between 1 and 20, so 0 becomes 1 and 100
    // becomes 20.
    const std::uint64_t per = a.get("per") ? std::clamp<std::uint64_t>(a.u64("per"), 1, 20) : 3;
    auto found = core_of().library().search_cues_in(a.text("q"), kind ? std::optional<std::string_view>(*kind) : std::nullopt,
                                                    static_cast<std::uint32_t>(per), 50);
    // The search answers in groups, so their items are gathered first to be allowed for the page
    // in one call.
    std::vector<library::Asset> shown;
    for (const auto& group : found.groups) shown.push_back(group.asset);
    asset_scope::allow_assets(shown);
    return library::to_json(found);
}

// ---- dropped files ----

json::Value library_import(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    std::vector<fs::path> paths;
    for (const auto& p : *a.get("paths")) paths.emplace_back(p.get<std::string>());
    // Takes at most 500 and sends the page an event with `done` and `total` each time the core
    // reports progress.
    auto report = core.import_paths_max(paths, 500, [](std::size_t done, std::size_t total) {
        json::Value payload = json::Value::object();
        payload["done"] = done;
        payload["total"] = total;
        shell::emit("klipso://import", payload);
    });
    std::vector<library::Asset> shown;
    // Files the library already held are allowed as well as the new ones, since the report names
    // both to the page.
    for (const auto* ids : {&report.added, &report.existed})
        for (auto id : *ids) {
            // The import is already done at this point, so an item that cannot be read back is
            // left out here and does not cost the page its report.
            try {
                if (auto item = core.library().get(id)) shown.push_back(std::move(*item));
            } catch (const std::exception&) {
            }
        }
    asset_scope::allow_assets(shown);
    core.emit_library();
    return queue::to_json(report);
}

}  // namespace

fs::path page_path(const queue::Core& core, std::string_view given) {
    const std::string text(text::trim(given));
    if (text.empty()) throw Refusal(i18n::text("没有填文件或文件夹的位置"));
    const auto home = platform::home_dir();
    fs::path path(text);
    // Only the user's own "~" is expanded. "~bob/x" stays as written and is refused below as not
    // absolute.
    if (text == "~" || text.starts_with("~/")) {
        if (!home) throw Refusal(i18n::text("找不到用户目录"));
        // Cuts off "~/" so that the rest joins the home folder: "~/Music/a.mp3" leaves
        // "Music/a.mp3". For a bare "~" the rest is empty.
        path = *home / text.substr(text == "~" ? 1 : 2);
    }
    // Never against the program's own working folder, which the user neither sees nor chose.
    if (!path.is_absolute()) throw Refusal(i18n::fill("位置要写完整，从 / 或 ~ 开始：{path}", {{"path", text}}));
    std::error_code ec;
    // Links resolved, so that a link in an allowed folder cannot lead out of it.
    const auto real = fs::weakly_canonical(path, ec);
    auto refused = [&] {
        return Refusal(i18n::fill("「{path}」不在个人文件夹、保存位置或素材所在的文件夹里，不能用", {{"path", path.string()}}));
    };
    if (ec) throw refused();
    const auto paths = core.paths();
    // The folders allowed whatever the library holds. The home folder and the chosen save folder
    // join them only when there is one.
    std::vector<fs::path> roots = {paths.videos, paths.music, paths.pictures, paths.documents};
    if (home) roots.push_back(*home);
    if (auto chosen = core.settings().save_dir; !chosen.empty()) roots.emplace_back(chosen);
    for (const auto& root : roots) {
        // Each root has its own error code, so one that cannot be resolved is passed over and the
        // others still count.
        std::error_code root_ec;
        const auto canonical = fs::weakly_canonical(root, root_ec);
        // The roots are resolved too, or a home folder reached through a link would never match. A
        // root that comes out as "/" has no relative part and is skipped, as it would let every
        // path in.
        if (!root_ec && canonical.has_relative_path() && inside(real, canonical)) return real;
    }
    // A folder that holds library items, or one below it: a sound beside the user's videos.
    try {
        // Climbs from the path itself: /media/usb/a/b.mp3, then /media/usb/a, /media/usb and
        // /media. It stops before "/", so items lying directly there do not open the whole disk.
        for (auto at = real; at.has_relative_path(); at = at.parent_path())
            if (core.library().holds_files_in(at)) return real;
    } catch (const std::exception& error) {
        // If the library cannot be read, nothing vouches for the path, and it is refused like any
        // other.
        SPDLOG_DEBUG("读不到素材库：{}", error.what());
    }
    throw refused();
}

std::pair<library::Asset, std::string> asset_path(const queue::Core& core, std::int64_t id) {
    auto item = existing(core, id);
    // `exists` was set when the item was read, so the file can still vanish before the caller
    // opens it.
    if (!item.exists) throw Refusal(i18n::fill("文件已经不在了：{path}", {{"path", item.path.string()}}));
    // Taken as a string of its own before the item is moved into the answer.
    auto path = item.path.string();
    return {std::move(item), std::move(path)};
}

const Group& library_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"library_query", Main, "q:Query", library_query},
        {"library_get", Main, "id:i64", library_get},
        {"library_count", Main, "", library_count},
        {"library_tags", Main, "id:i64 add:text? remove:text?", library_tags},
        {"library_remove", Main, "id:i64", library_remove},
        {"library_trash", Async, "id:i64", library_trash},
        {"library_find_url", Async, "url:text", library_find_url},
        {"library_import", Async, "paths:[path]", library_import},
        {"library_cues", Async, "id:i64 lang:text?", library_cues},
        {"library_cues_search", Async, "q:text per:count? kind:text?", library_cues_search},
        {"site_open", Async, "id:i64", site_open},
        {"site_open_project", Async, "id:i64", site_open_project},
        {"site_snapshot", Main, "id:i64", site_snapshot},
        {"site_project_dir", Main, "id:i64", site_project_dir},
    };
    return ROWS;
}

namespace library_cmds {

void drop_thumb(const queue::Core& core, const library::Asset& item) noexcept {
    // Also covers a path that ends in a slash, which names no file.
    if (!item.thumb || item.thumb->filename().empty()) return;
    try {
        std::error_code ec;
        const auto thumbs = fs::canonical(core.paths().thumbs, ec);
        if (ec) return;
        // Only the parent folder is resolved. Resolving the whole path would follow a link in the
        // last place and hide from the check below that it is one.
        const auto folder = fs::canonical(item.thumb->parent_path(), ec);
        if (ec || !(folder == thumbs || inside(folder, thumbs))) return;
        const auto name = item.thumb->filename();
        if (name == "." || name == "..") return;
        // Looks at the entry itself without following it, so links, folders and anything else that
        // is no regular file stay.
        auto facts = fs::symlink_status(folder / name, ec);
        if (ec || fs::is_symlink(facts) || !fs::is_regular_file(facts)) return;
        // Deletes by name within the opened, already checked folder, not by the path stored with
        // the item.
        platform::remove_in(platform::open_folder(folder), name.string());
    } catch (const std::exception& error) {
        // The function is noexcept, so an exception leaving it would end the program; a thumbnail
        // left behind is only logged.
        SPDLOG_DEBUG("没能删掉缩略图 {}：{}", item.thumb->string(), error.what());
    }
}

std::vector<std::string> url_candidates(const std::string& url) {
    std::vector<std::string> out{url};
    // Added only when it differs, so a link already in canonical form is not asked for twice.
    if (auto canon = detect::canonical(url); canon != url) out.push_back(std::move(canon));
    return out;
}

// The video containers at the end are there because they can carry a sound track too.
const std::vector<std::string>& audio_types() {
    static const std::vector<std::string> TYPES = {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "aiff",
                                                   "aif", "caf", "mp4", "mov", "m4v", "webm", "mkv"};
    return TYPES;
}

}  // namespace library_cmds

}  // namespace klipso_desktop
