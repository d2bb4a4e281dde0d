/*
 * Cleans up folders left by interrupted live recordings. A sweep first collects the raw paths that
 * queue.json still names, and stops before deleting if that file cannot be understood. It then
 * makes two passes: one finds recording folders in the work folder by name, the other walks the
 * saved list and writes back the entries that must wait. Both passes spare a folder that a job
 * names or that was written to recently. The saved list is the state shared between loading,
 * saving, remembering and sweeping, so a folder outside the work folder has to be remembered
 * before a sweep can reach it.
 */
#include "core/queue/recordings.hpp"

#include <unistd.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace recordings {

namespace {

// Compares element by element after normalising, so /w/./a and /w/b/../a are equal. The comparison
// is purely lexical: the disk is not consulted and links are not resolved.
bool same(const fs::path& a, const fs::path& b) {
    return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

bool protected_by(const std::vector<fs::path>& kept, const fs::path& p) {
    return std::ranges::any_of(kept, [&](const fs::path& k) { return same(k, p); });
}

// Doubt counts as "not old": an unreadable time or one in the future answers false, so the folder
// stays. The comparison is strict, so a folder exactly `max_age` old stays too.
bool old_enough(const fs::path& p, std::chrono::seconds max_age) {
    auto t = last_write(p, 3);
    if (!t) return false;
    auto now = std::chrono::system_clock::now();
    if (*t > now) return false;
    return now - *t > max_age;
}

}  // namespace

std::vector<fs::path> load(const fs::path& work) {
    try {
        auto value = json::parse(platform::read_regular(work / "recordings-left.json", LEFT_FILE_MAX));
        std::vector<fs::path> out;
        if (!value.is_array()) return {};
        for (const auto& v : value) {
            // All or nothing: one element that is not a string discards the whole list, including
            // the paths already gathered.
            if (!v.is_string()) return {};
            out.emplace_back(v.get<std::string>());
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

void save(const fs::path& work, const std::vector<fs::path>& list) noexcept {
    std::error_code ec;
    auto file = work / "recordings-left.json";
    if (list.empty()) {
        // No list is represented by no file; the error code keeps a failed removal from throwing
        // out of this noexcept function.
        fs::remove(file, ec);
        return;
    }
    try {
        fs::create_directories(work, ec);
        json::Value arr = json::Value::array();
        for (const auto& p : list) arr.push_back(p.string());
        platform::write_atomic(file, json::dump(arr));
    } catch (...) {
    }
}

bool is_hls_rec(const fs::path& work, const fs::path& path) {
    if (!same(path.parent_path(), work)) return false;
    auto name = path.filename().string();
    // The prefix alone is eight characters, so "hls-rec-" with nothing after it passes. A name
    // that the UTF-8 conversion would alter is refused.
    return name.size() >= 8 && name.starts_with("hls-rec-") && text::lossy_utf8(name) == name;
}

bool swept(const config::Paths& paths, const fs::path& folder) {
    // A path ending in a separator has no filename and is refused here. Beyond that,
    // /save/.klipso-tmp/j1 qualifies, while /save/.klipso-tmp/j1/x does not, because only the
    // direct parent is looked at.
    if (!folder.has_filename() || !folder.has_parent_path()) return false;
    return is_hls_rec(paths.work, folder) || folder.parent_path().filename() == ".klipso-tmp";
}

void remember(const config::Paths& paths, const std::vector<fs::path>& folders) noexcept {
    if (folders.empty()) return;
    try {
        auto list = load(paths.work);
        auto before = list.size();
        for (const auto& folder : folders)
            if (!protected_by(list, folder)) list.push_back(folder);
        if (list.size() != before) save(paths.work, list);
    } catch (...) {
    }
}

std::optional<std::chrono::system_clock::time_point> last_write(const fs::path& path, int depth) {
    auto own = platform::modified_no_follow(path);
    if (!own) return std::nullopt;
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // Links are judged by their own status, so a link to a folder ends here with its own time.
    // Depth 0 also ends here: starting from 3, entries up to three levels below the folder still
    // count.
    if (ec || !fs::is_directory(st) || depth <= 0) return own;
    // A folder's own time is not enough, since writing to an existing file inside it changes only
    // that file's time.
    auto newest = *own;
    fs::directory_iterator it(path, ec);
    // A folder that cannot be listed gives no time at all, which `old_enough` turns into "keep"
    // when it is the swept folder itself.
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto t = last_write(it->path(), depth - 1)) newest = std::max(newest, *t);
    }
    return newest;
}

std::vector<fs::path> sweep(const config::Paths& paths, std::chrono::seconds max_age) {
    std::vector<fs::path> kept;
    auto queue_json = paths.root / "queue.json";
    std::error_code ec;
    try {
        auto value = json::parse(platform::read_regular(queue_json, QUEUE_FILE_MAX));
        if (!value.is_array()) throw errors::Error("not a list");
        for (const auto& e : value) {
            // An element without a job, a recording or a raw path protects nothing and is passed
            // over; only a document that is not a list stops the sweep.
            if (!e.is_object()) continue;
            auto job = e.find("job");
            if (job == e.end() || !job->is_object()) continue;
            auto rec = job->find("rec");
            if (rec == job->end() || !rec->is_object()) continue;
            auto raw = rec->find("raw");
            if (raw != rec->end() && raw->is_string()) kept.emplace_back(raw->get<std::string>());
        }
    } catch (const fs::filesystem_error& e) {
        // A missing queue.json means no jobs, so the sweep goes on with nothing protected. Any
        // other read error ends it, because the folders still in use are then unknown.
        if (e.code() != std::errc::no_such_file_or_directory) {
            SPDLOG_INFO("queue.json 这次读不懂，先不清理录直播留下的原始数据");
            return {};
        }
    } catch (const std::exception&) {
        SPDLOG_INFO("queue.json 这次读不懂，先不清理录直播留下的原始数据");
        return {};
    }
    // An unreadable queue.json was moved aside: the jobs it names are unknown until someone
    // looks at it, so nothing they may point to is deleted meanwhile.
    auto bad = queue_json;
    bad += ".bad";
    if (fs::exists(fs::symlink_status(bad, ec))) {
        SPDLOG_INFO("queue.json.bad exists; recording leftovers are kept");
        return {};
    }

    std::vector<fs::path> deleted;
    fs::directory_iterator it(paths.work, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto& p = it->path();
            std::error_code se;
            // The link's own status is tested, so a link named like a recording folder is left
            // alone.
            if (!is_hls_rec(paths.work, p) || !fs::is_directory(fs::symlink_status(p, se))) continue;
            if (protected_by(kept, p) || !old_enough(p, max_age)) continue;
            std::error_code re;
            fs::remove_all(p, re);
            // A folder that could not be removed completely is not reported; its name lets a later
            // sweep find it again.
            if (!re) deleted.push_back(p);
        }
    }

    auto listed = load(paths.work);
    if (!listed.empty()) {
        std::vector<fs::path> stay;
        for (const auto& p : listed) {
            std::error_code se;
            // Entries that are gone, are no longer real folders or lie outside a ".klipso-tmp"
            // drop off the list without anything being deleted.
            if (!fs::is_directory(fs::symlink_status(p, se)) || !p.has_filename() || !p.has_parent_path() ||
                p.parent_path().filename() != ".klipso-tmp")
                continue;
            if (protected_by(kept, p) || !old_enough(p, max_age)) {
                stay.push_back(p);
                continue;
            }
            std::error_code re;
            fs::remove_all(p, re);
            if (re) {
                // Unlike the folders found by name, these are known only through the list, so a
                // failed removal must stay on it to be tried again.
                stay.push_back(p);
                continue;
            }
            std::error_code pe;
            // The shared ".klipso-tmp" goes only once its last job folder has gone; `is_empty`
            // runs first, so `pe` already holds its result when tested.
            if (fs::is_empty(p.parent_path(), pe) && !pe) fs::remove(p.parent_path(), pe);
            deleted.push_back(p);
        }
        // If nothing stays, this removes the list file.
        save(paths.work, stay);
    }
    // Whole days for the log line, rounded down: 604800 seconds give 7, and anything under 86400
    // gives 0.
    auto days = max_age.count() / 86400;
    for (const auto& p : deleted)
        SPDLOG_INFO("{}", i18n::fill("删掉了 {n} 天以前没整理的录直播原始数据：{path}", {{"n", days}, {"path", p.string()}}));
    return deleted;
}

}  // namespace recordings
