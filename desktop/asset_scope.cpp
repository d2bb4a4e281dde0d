/*
 * Filters requests to open paths, so that the shell's asset-protocol scope is called only for what
 * earlier openings do not cover. The free functions fetch the process's Allowed from REGISTERED
 * and forward to it; init must have set it first. Allowed cleans up the path, checks and records
 * it in entries_ under lock_, and calls the ShellScope after releasing the lock. allow_assets
 * chooses between a file and its folder for each library item, then goes through the same two
 * methods.
 */
#include "desktop/asset_scope.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "desktop/shell/asset_protocol.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop::asset_scope {

namespace {

std::mutex REGISTRY_LOCK;
std::shared_ptr<Allowed> REGISTERED;

std::shared_ptr<Allowed> registered() {
    std::lock_guard guard(REGISTRY_LOCK);
    return REGISTERED;
}

// A trailing separator and "." components do not count; ".." and links are kept as written.
fs::path key(const fs::path& path) {
    // For example, "/a/./b/" becomes "/a/b". Collapsing ".." could name a different place when a
    // link is involved.
    fs::path out;
    for (const auto& part : path)
        if (!part.empty() && part != ".") out /= part;
    return out;
}

// A path counts as its own ancestor. Whole components are compared, so "/a/b" covers "/a/b/c" but
// not "/a/bc".
bool is_ancestor(const fs::path& dir, const fs::path& path) {
    auto d = dir.begin(), p = path.begin();
    for (; d != dir.end(); ++d, ++p)
        if (p == path.end() || *d != *p) return false;
    return true;
}

class Shell final : public ShellScope {
public:
    void allow_directory(const fs::path& dir, bool recursive) override {
        shell::asset_protocol::scope().allow_dir(dir, recursive);
    }
    void allow_file(const fs::path& file) override { shell::asset_protocol::scope().allow_file(file); }
};

}  // namespace

std::shared_ptr<ShellScope> shell_scope() { return std::make_shared<Shell>(); }

void Allowed::allow_dir(const fs::path& dir, bool recursive) {
    if (dir.empty() || !dir.is_absolute()) return;
    const fs::path path = key(dir);
    {
        std::lock_guard guard(lock_);
        const bool covered = std::ranges::any_of(entries_, [&](const auto& entry) {
            const auto& [at, deep] = entry;
            if (deep && is_ancestor(at, path)) return true;
            // An entry for one level does not satisfy a recursive request, so a folder can be
            // widened later; both pairs then stand in the set.
            return at == path && (deep || !recursive);
        });
        if (covered) return;
        // Recorded in the same locked step as the check, so two threads asking for one folder lead
        // to one call to the shell.
        entries_.emplace(path, recursive);
    }
    try {
        shell_->allow_directory(path, recursive);
        SPDLOG_DEBUG("asset 协议放行 {}{}", path.string(), recursive ? "（连子文件夹）" : "");
    } catch (const std::exception& error) {
        SPDLOG_WARN("asset 协议没能放行 {}：{}", path.string(), error.what());
    }
}

void Allowed::allow_file(const fs::path& file) {
    if (!file.is_absolute()) return;
    const fs::path path = key(file);
    const fs::path parent = path.parent_path();
    {
        std::lock_guard guard(lock_);
        const bool covered = std::ranges::any_of(entries_, [&](const auto& entry) {
            const auto& [at, deep] = entry;
            // An entry for the parent is enough at either depth, since the file lies directly in
            // it.
            return at == parent || (deep && is_ancestor(at, path));
        });
        if (covered) return;
        // The check above does not compare the file with its own entry; a repeated file is caught
        // here by the failed insertion.
        if (!entries_.emplace(path, false).second) return;
    }
    try {
        shell_->allow_file(path);
    } catch (const std::exception& error) {
        SPDLOG_WARN("asset 协议没能放行 {}：{}", path.string(), error.what());
    }
}

void Allowed::allow_assets(const std::vector<const library::Asset*>& items) {
    // The recursive folders are copied out first because allow_file and allow_dir below take lock_
    // themselves. The loop adds no recursive entries, so the copy stays good throughout.
    std::vector<fs::path> deep;
    {
        std::lock_guard guard(lock_);
        for (const auto& [at, recursive] : entries_)
            if (recursive) deep.push_back(at);
    }
    for (const auto* item : items) {
        if (!item) continue;
        const fs::path file = key(item->path);
        const bool media = item->type == "video" || item->type == "audio" || item->type == "image";
        // Skips bare names, which have no parent, and the root, which is its own parent.
        if (file.has_parent_path() && file.parent_path() != file) {
            const bool inside = std::ranges::any_of(deep, [&](const fs::path& d) { return is_ancestor(d, file); });
            // A video at "/x/clip.mp4" outside the recursive folders opens that file alone, not
            // its neighbours. An item of another type opens "/x" one level deep. For files already
            // inside a recursive folder, allow_dir finds the parent covered and does nothing.
            if (media && !inside) allow_file(file);
            else allow_dir(file.parent_path(), false);
        }
        if (item->thumb) {
            const fs::path thumb = key(*item->thumb);
            if (thumb.has_parent_path() && thumb.parent_path() != thumb) allow_dir(thumb.parent_path(), false);
        }
    }
}

void init(const queue::Core& core, std::shared_ptr<ShellScope> shell) {
    auto allowed = std::make_shared<Allowed>(std::move(shell));
    {
        std::lock_guard guard(REGISTRY_LOCK);
        REGISTERED = allowed;
    }
    const auto& paths = core.paths();
    for (const auto* dir : {&paths.thumbs, &paths.videos, &paths.music, &paths.pictures}) allowed->allow_dir(*dir, true);
    auto chosen = std::string(text::trim(core.settings().save_dir));
    // A relative folder is ignored by allow_dir.
    if (!chosen.empty()) allowed->allow_dir(chosen, true);
}

void allow_dir(const fs::path& dir, bool recursive) {
    if (auto allowed = registered()) allowed->allow_dir(dir, recursive);
}

void allow_file(const fs::path& file) {
    if (auto allowed = registered()) allowed->allow_file(file);
}

void allow_assets(const std::vector<const library::Asset*>& items) {
    if (auto allowed = registered()) allowed->allow_assets(items);
}

void allow_assets(const std::vector<library::Asset>& items) {
    // The pointers refer into items and are used only during the call.
    std::vector<const library::Asset*> refs;
    refs.reserve(items.size());
    for (const auto& item : items) refs.push_back(&item);
    allow_assets(refs);
}

void allow_assets(const library::Asset& item) { allow_assets(std::vector<const library::Asset*>{&item}); }

}  // namespace klipso_desktop::asset_scope
