// Local files into the library without a job: one file with the fields of the item it was made
// from, the report of a batch import, and the macOS package folders an import does not enter.
#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/detect.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/tools/tools.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/store/library.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

// The item of a local file: its facts, its thumbnail and the descriptive fields of the item it
// was made from.
library::NewAsset local_item(const fs::path& file, const ffmpeg::Probe& probe, std::optional<std::string> title,
                             const std::optional<library::Asset>& from, std::optional<std::int64_t> parent,
                             std::optional<fs::path> thumb) {
    library::NewAsset item;
    item.kind = probe.kind;
    item.thumb = std::move(thumb);
    item.title = title ? std::move(*title) : text::lossy_utf8(file.stem().string());
    item.size = std::max(probe.size, filing::file_len(file));
    if (from) {
        item.description = from->desc;
        item.source_url = from->url;
        item.page_url = from->page;
        item.site = from->src;
        item.uploader = from->uploader;
        item.tags = from->tags;
        item.live = from->live;
        item.clip = from->clip;
    } else {
        item.site = i18n::key("本地");  // front ends show it translated, as they do site names
    }
    item.path = file;
    item.format = probe.format;
    item.width = probe.width;
    item.height = probe.height;
    item.duration = probe.duration;
    item.parent_id = parent;
    return item;
}

void drop_thumb(const library::NewAsset& item) noexcept {
    if (item.thumb) {
        std::error_code ec;
        fs::remove(*item.thumb, ec);
    }
}

// A batch import makes its thumbnails in a folder of this process's own ("thumbs/.imports/<pid>")
// and moves each into the thumbnails folder once its item is stored, under the name it has there
// (its prefix keeps it apart from every other thumbnail's). So a kill while thumbnails are made
// leaves none in the thumbnails folder, and one after the items were stored leaves the rest for
// the next start to move in (`settle_imports`). The folders of all imports lie in one folder of
// their own, so that a start looks at that one, not at every thumbnail of the library.
fs::path imports_dir(const Core& core) { return core.paths().thumbs / ".imports"; }

fs::path pending_dir(const Core& core) { return imports_dir(core) / std::to_string(platform::self()); }

std::string pending_prefix() { return "import-" + std::to_string(platform::self()) + "-"; }

// The thumbnails of stored items move into place; those of items not stored go. An item
// without a thumbnail has an empty path.
void settle(const fs::path& thumbs, const std::vector<fs::path>& made, const std::vector<bool>& stored) noexcept {
    for (std::size_t i = 0; i < made.size(); ++i) {
        std::error_code ec;
        if (made[i].empty()) continue;
        if (i < stored.size() && stored[i]) {
            if (auto failed = platform::rename_no_replace(made[i], thumbs / made[i].filename()))
                SPDLOG_WARN("放不进缩略图文件夹：{}：{}", made[i].string(), failed.message());
        } else {
            fs::remove(made[i], ec);
        }
    }
}

// Where the walk of dropped files and folders stands: what is left to look at, the media
// files found, and the report so far.
class Walk {
public:
    static constexpr std::size_t MAX_EXAMINED = 20000;
    static constexpr int MAX_DEPTH = 11;
    // Media files are looked up in the library this many at a time.
    static constexpr std::size_t GROUP = 256;

    Walk(const Core& core, const std::vector<fs::path>& paths, std::size_t max_files, ImportReport& report)
        : core_(core), max_files_(max_files), report_(report) {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) stack_.push_back({*it, 0, true, std::nullopt});
    }

    // The media files to store, in the order found.
    std::vector<fs::path> run() {
        std::size_t examined = 0;
        while (!stack_.empty()) {
            if (pending_.size() >= GROUP || queued_.size() + pending_.size() >= max_files_) look_up();
            if (++examined > MAX_EXAMINED || queued_.size() >= max_files_) {
                report_.more = true;
                break;
            }
            Entry entry = std::move(stack_.back());
            stack_.pop_back();
            visit(std::move(entry));
        }
        look_up();
        return std::move(queued_);
    }

private:
    struct Entry {
        fs::path path;
        int depth = 0;
        bool given = false;
        std::optional<fs::file_status> listed;  // the type the folder's listing told, when it did
    };

    void visit(Entry entry) {
        std::error_code ec;
        auto facts = entry.listed  ? *entry.listed
                     : entry.given ? fs::status(entry.path, ec)
                                   : fs::symlink_status(entry.path, ec);
        if (ec || facts.type() == fs::file_type::not_found) {
            ++report_.skipped;
            return;
        }
        const auto name = entry.path.filename().string();
        if (!entry.given &&
            (name.starts_with('.') || fs::is_symlink(facts) || (fs::is_directory(facts) && is_package_dir(name))))
            return;
        if (fs::is_directory(facts)) return enter(entry);
        // A FIFO, socket or device would hold the reader for ever; only regular files are media.
        if (!fs::is_regular_file(facts)) {
            ++report_.skipped;
            return;
        }
        consider(std::move(entry.path));
    }

    void enter(const Entry& entry) {
        if (entry.depth > MAX_DEPTH) return;
        std::error_code ec;
        fs::directory_iterator it(entry.path, ec);
        if (ec) {
            SPDLOG_INFO("拖进来的文件夹打不开：{}：{}", entry.path.string(), ec.message());
            ++report_.unreadable;
            return;
        }
        std::vector<Entry> listed;
        while (it != fs::directory_iterator()) {
            // The type the listing gives (no lstat of each entry); for other kinds, or a
            // listing that gives none, the entry is looked at when its turn comes.
            std::optional<fs::file_status> type;
            std::error_code type_ec;
            if (it->is_symlink(type_ec)) type = fs::file_status(fs::file_type::symlink);
            else if (!type_ec && it->is_directory(type_ec)) type = fs::file_status(fs::file_type::directory);
            else if (!type_ec && it->is_regular_file(type_ec)) type = fs::file_status(fs::file_type::regular);
            if (type_ec) type.reset();
            listed.push_back({it->path(), entry.depth + 1, false, type});
            it.increment(ec);
            if (ec) break;  // what was read so far is kept
        }
        std::ranges::sort(listed, {}, &Entry::path);
        for (auto p = listed.rbegin(); p != listed.rend(); ++p) stack_.push_back(std::move(*p));
    }

    void consider(fs::path file) {
        const auto ext = ffmpeg::ext_lower(file);
        const auto kind = text::is_utf8(ext) ? detect::media_kind_of_ext(ext) : std::string_view();
        if (kind != "video" && kind != "audio" && kind != "image") {
            ++report_.skipped;
            return;
        }
        // A path that is not text cannot be stored, shown or handed back by the page: such a
        // media file is named in the report with the reason, so the user can rename it.
        if (!text::is_utf8(file.string())) {
            ++report_.skipped;
            if (report_.refused.size() < ImportReport::MAX_REFUSED)
                report_.refused.push_back(
                    {text::lossy_utf8(file.string()), i18n::text("文件名里有读不出来的字符，改个名字再放进来")});
            return;
        }
        pending_.push_back(std::move(file));
    }

    // Media files found and not yet looked up in the library are looked up a group at a time,
    // in one read of the library, and always before the count of queued files decides.
    void look_up() {
        std::vector<std::optional<std::int64_t>> held(pending_.size());
        try {
            held = core_.library().ids_by_path(pending_);
        } catch (...) {
        }
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (held[i]) report_.existed.push_back(*held[i]);
            else queued_.push_back(std::move(pending_[i]));
        }
        pending_.clear();
    }

    const Core& core_;
    const std::size_t max_files_;
    ImportReport& report_;
    std::vector<Entry> stack_;
    std::vector<fs::path> pending_;
    std::vector<fs::path> queued_;
};

void refuse(ImportReport& report, const fs::path& file, const std::string& why) {
    SPDLOG_INFO("拖进来的文件没放进素材库：{}：{}", file.string(), why);
    ++report.skipped;
}

// Probes and stores one group of files (`first` is the place of its first file in the whole
// import, for `progress`): one write of the library, and the front ends hear of it once.
void store_group(const Core& core, const std::vector<fs::path>& group, std::size_t first, std::size_t total,
                 const std::function<void(std::size_t, std::size_t)>& progress, ImportReport& report,
                 std::stop_token stop) {
    auto probes = ffmpeg::probe_each(core.toolbox(), group, stop);
    const auto& thumbs = core.paths().thumbs;
    const auto pending = pending_dir(core);
    std::vector<library::NewAsset> items;
    std::vector<fs::path> made;  // each item's thumbnail, where it waits
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (progress) progress(first + i, total);
        if (probes[i].error) {
            refuse(report, group[i], errors::full_text(probes[i].error));
            continue;
        }
        const auto& probe = *probes[i].probe;
        auto thumb = filing::make_thumb_in(core, pending, pending_prefix(), group[i], probe.kind, probe.duration, stop);
        try {
            items.push_back(local_item(group[i], probe, std::nullopt, std::nullopt, std::nullopt,
                                       thumb ? std::optional(thumbs / thumb->filename()) : std::nullopt));
            made.push_back(thumb.value_or(fs::path()));
        } catch (const std::exception& e) {
            if (std::error_code ec; thumb) fs::remove(*thumb, ec);
            refuse(report, group[i], errors::full_text(e));
        }
    }
    std::vector<library::Added> added;
    try {
        added = core.library().add_many(items);
    } catch (const std::exception& e) {
        added.assign(items.size(), library::Added{std::nullopt, errors::full_text(e)});
    }
    std::vector<bool> stored;
    for (std::size_t i = 0; i < items.size(); ++i) {
        stored.push_back(added[i].id.has_value());
        if (added[i].id) report.added.push_back(*added[i].id);
        else refuse(report, items[i].path, added[i].error);
    }
    settle(thumbs, made, stored);
    core.emit_library();
}

}  // namespace

std::int64_t import_file_early(const Core& core, const fs::path& file, std::optional<std::string> title,
                               std::optional<std::int64_t> parent, bool categorize, std::stop_token stop,
                               EarlyThumb* early) {
    // No fallback reader here: a file ffprobe cannot read is not imported. The MP4 reader
    // answers in ffprobe's place only where its facts are exactly ffprobe's.
    auto probe = ffmpeg::probe_fast(core.toolbox(), file, stop);
    std::optional<library::Asset> from;
    if (parent) {
        try {
            from = core.library().get(*parent);
        } catch (...) {
        }
    }
    auto item = local_item(file, probe, std::move(title), from, parent,
                           filing::thumb_for(core, file, probe.kind, probe.duration, stop, early));
    std::int64_t id = 0;
    try {
        id = core.library().add(item);
    } catch (...) {
        drop_thumb(item);
        throw;
    }
    if (categorize) core.services().categorize(core, id);
    core.emit_library();
    return id;
}

std::int64_t Core::import_file_with(const fs::path& file, std::optional<std::string> title,
                                    std::optional<std::int64_t> parent, bool categorize, std::stop_token stop) const {
    return import_file_early(*this, file, std::move(title), parent, categorize, stop, nullptr);
}

ImportReport Core::import_paths_max(const std::vector<fs::path>& paths, std::size_t max_files,
                                    const std::function<void(std::size_t, std::size_t)>& progress,
                                    std::stop_token stop) const {
    static std::mutex one_at_a_time;
    std::lock_guard permit(one_at_a_time);
    if (!toolbox().has(tools::Tool::Ffprobe))
        throw errors::Error(i18n::text("找不到 ffprobe，没法读文件信息。重新安装 Klipso 可以修好"));
    ImportReport report;
    const auto queued = Walk(*this, paths, max_files, report).run();
    // Files probed and stored together: the library takes each group in writes short enough
    // for a listing to answer in between.
    const auto total = queued.size();
    for (std::size_t from = 0; from < total; from += Walk::GROUP) {
        const std::vector<fs::path> group(queued.begin() + static_cast<std::ptrdiff_t>(from),
                                          queued.begin() + static_cast<std::ptrdiff_t>(std::min(total, from + Walk::GROUP)));
        store_group(*this, group, from, total, progress, report, stop);
    }
    std::error_code ec;
    // Only when empty: a thumbnail that could not move in is left to the next start.
    fs::remove(pending_dir(*this), ec);
    fs::remove(imports_dir(*this), ec);
    if (progress) progress(total, total);
    return report;
}

void settle_imports(const Core& core) noexcept {
    try {
        const auto& thumbs = core.paths().thumbs;
        const auto imports = imports_dir(core);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(imports, ec))) return;
        for (fs::directory_iterator it(imports, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            int pid = 0;
            const auto* last = name.data() + name.size();
            const auto [at, err] = std::from_chars(name.data(), last, pid);
            if (err != std::errc() || at != last || pid < 2 || pid == platform::self() || platform::exists(pid)) continue;
            // Only a folder of our own: the files behind a link are not ours to move or remove.
            if (std::error_code type_ec; !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            std::vector<fs::path> made, placed;
            std::error_code list_ec;
            for (fs::directory_iterator file(it->path(), list_ec), none; !list_ec && file != none; file.increment(list_ec))
                if (file->is_regular_file(list_ec)) {
                    made.push_back(file->path());
                    placed.push_back(thumbs / file->path().filename());
                }
            settle(thumbs, made, core.library().thumbs_in_use(placed));
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
        fs::remove(imports, ec);  // only when empty
    } catch (const std::exception& e) {
        SPDLOG_WARN("整理上次没放完的缩略图：{}", e.what());
    }
}

std::int64_t Core::import_file(const fs::path& file, std::optional<std::string> title,
                               std::optional<std::int64_t> parent, std::stop_token stop) const {
    return import_file_with(file, std::move(title), parent, true, stop);
}

json::Value to_json(const ImportReport& report) {
    json::Value j = json::Value::object();
    j["added"] = report.added;
    j["existed"] = report.existed;
    j["skipped"] = report.skipped;
    j["unreadable"] = report.unreadable;
    j["more"] = report.more;
    j["refused"] = json::Value::array();
    for (const auto& one : report.refused) j["refused"].push_back({{"path", one.path}, {"reason", one.reason}});
    return j;
}

bool is_package_dir(std::string_view name) {
    static constexpr std::array<std::string_view, 17> PACKAGES{
        "app",       "drp",       "band",       "bundle",      "plugin",       "logicx",       "prproj",
        "lrdata",    "framework", "fcpbundle",  "aplibrary",   "xcodeproj",    "xcworkspace",  "photolibrary",
        "musiclibrary", "photoslibrary", "imovielibrary"};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = text::ascii_lower(name.substr(dot + 1));
    return std::ranges::find(PACKAGES, ext) != PACKAGES.end();
}

}  // namespace queue
