// What the page may load through the asset protocol: the desktop's list of folders and files
// already opened to it, and the decisions what to open for a path or a library item. Folders
// are opened one level or all levels deep; nothing is taken back while the program runs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/queue/queue.hpp"
#include "core/store/library.hpp"

namespace klipso_desktop::asset_scope {

// Where the decisions go: the shell's scope (or a test's recorder). A call may throw with the
// shell's reason.
class ShellScope {
public:
    virtual ~ShellScope() = default;
    virtual void allow_directory(const std::filesystem::path& dir, bool recursive) = 0;
    virtual void allow_file(const std::filesystem::path& file) = 0;
};

// The shell's own asset-protocol scope.
[[nodiscard]] std::shared_ptr<ShellScope> shell_scope();

// The list: (absolute path, recursive) pairs behind a lock, compared component by component
// as written. The lock is never held while the shell's scope is called.
class Allowed {
public:
    explicit Allowed(std::shared_ptr<ShellScope> shell) : shell_(std::move(shell)) {}

    void allow_dir(const std::filesystem::path& dir, bool recursive);
    void allow_file(const std::filesystem::path& file);
    void allow_assets(const std::vector<const library::Asset*>& items);

private:
    std::mutex lock_;
    std::set<std::pair<std::filesystem::path, bool>> entries_;
    std::shared_ptr<ShellScope> shell_;
};

// Registers an empty list for the process and opens the thumbs folder, the video, audio and
// image save folders and the chosen save folder, all levels deep.
void init(const queue::Core& core, std::shared_ptr<ShellScope> shell = shell_scope());

// The process's list; nothing happens before `init`. None of them fails towards its caller.
void allow_dir(const std::filesystem::path& dir, bool recursive);
void allow_file(const std::filesystem::path& file);
void allow_assets(const std::vector<const library::Asset*>& items);
void allow_assets(const std::vector<library::Asset>& items);
void allow_assets(const library::Asset& item);

}  // namespace klipso_desktop::asset_scope
