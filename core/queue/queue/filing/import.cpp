// Local files into the library without a job: one file with the fields of the item it was made
// from, the report of a batch import, and the macOS package folders an import does not enter.
#include <algorithm>
#include <array>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/detect.hpp"
#include "core/tools/tools.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/store/library.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

// The item of a local file: its facts, its thumbnail and the descriptive fields of the item it
// was made from.
library::NewAsset local_item(const Core& core, const fs::path& file, const ffmpeg::Probe& probe,
                             std::optional<std::string> title, const std::optional<library::Asset>& from,
                             std::optional<std::int64_t> parent, std::stop_token stop, EarlyThumb* early) {
    library::NewAsset item;
    item.kind = probe.kind;
    item.thumb = filing::thumb_for(core, file, probe.kind, probe.duration, stop, early);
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
    auto item = local_item(core, file, probe, std::move(title), from, parent, stop, early);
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
    constexpr std::size_t MAX_EXAMINED = 20000;
    constexpr int MAX_DEPTH = 11;
    // Files probed and stored together: the library takes each group in writes short enough
    // for a listing to answer in between, and the front ends hear of each group once.
    constexpr std::size_t GROUP = 256;
    static std::mutex one_at_a_time;
    std::lock_guard permit(one_at_a_time);
    if (!toolbox().has(tools::Tool::Ffprobe))
        throw errors::Error(i18n::text("找不到 ffprobe，没法读文件信息。重新安装 Klipso 可以修好"));

    struct Entry {
        fs::path path;
        int depth = 0;
        bool given = false;
        std::optional<fs::file_status> listed;  // the type the folder's listing told, when it did
    };
    std::vector<Entry> stack;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) stack.push_back({*it, 0, true, std::nullopt});
    ImportReport report;
    std::vector<fs::path> queued;
    // Media files found and not yet looked up in the library: they are looked up a group at a
    // time, in one read of the library, and always before the count of queued files decides.
    std::vector<fs::path> pending;
    auto look_up = [&] {
        std::vector<std::optional<std::int64_t>> held(pending.size());
        try {
            held = library().ids_by_path(pending);
        } catch (...) {
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (held[i]) report.existed.push_back(*held[i]);
            else queued.push_back(std::move(pending[i]));
        }
        pending.clear();
    };
    std::size_t examined = 0;
    while (!stack.empty()) {
        if (pending.size() >= GROUP || queued.size() + pending.size() >= max_files) look_up();
        if (++examined > MAX_EXAMINED || queued.size() >= max_files) {
            report.more = true;
            break;
        }
        Entry entry = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        auto facts = entry.listed       ? *entry.listed
                     : entry.given ? fs::status(entry.path, ec)
                                   : fs::symlink_status(entry.path, ec);
        if (ec || facts.type() == fs::file_type::not_found) {
            ++report.skipped;
            continue;
        }
        const auto name = entry.path.filename().string();
        if (!entry.given &&
            (name.starts_with('.') || fs::is_symlink(facts) || (fs::is_directory(facts) && is_package_dir(name))))
            continue;
        if (fs::is_directory(facts)) {
            if (entry.depth > MAX_DEPTH) continue;
            fs::directory_iterator it(entry.path, ec);
            if (ec) {
                SPDLOG_INFO("拖进来的文件夹打不开：{}：{}", entry.path.string(), ec.message());
                ++report.unreadable;
                continue;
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
            for (auto p = listed.rbegin(); p != listed.rend(); ++p) stack.push_back(std::move(*p));
            continue;
        }
        // A FIFO, socket or device would hold the reader for ever; only regular files are media.
        if (!fs::is_regular_file(facts)) {
            ++report.skipped;
            continue;
        }
        const auto ext = ffmpeg::ext_lower(entry.path);
        const auto kind = text::is_utf8(ext) ? detect::media_kind_of_ext(ext) : std::string_view();
        if (kind != "video" && kind != "audio" && kind != "image") {
            ++report.skipped;
            continue;
        }
        // A path that is not text cannot be stored, shown or handed back by the page: such a
        // media file is named in the report with the reason, so the user can rename it.
        if (!text::is_utf8(entry.path.string())) {
            ++report.skipped;
            if (report.refused.size() < ImportReport::MAX_REFUSED)
                report.refused.push_back({text::lossy_utf8(entry.path.string()),
                                          i18n::text("文件名里有读不出来的字符，改个名字再放进来")});
            continue;
        }
        pending.push_back(std::move(entry.path));
    }
    look_up();

    const auto total = queued.size();
    auto refused = [&](const fs::path& file, const std::string& why) {
        SPDLOG_INFO("拖进来的文件没放进素材库：{}：{}", file.string(), why);
        ++report.skipped;
    };
    for (std::size_t from = 0; from < total; from += GROUP) {
        const std::vector<fs::path> group(queued.begin() + static_cast<std::ptrdiff_t>(from),
                                          queued.begin() + static_cast<std::ptrdiff_t>(std::min(total, from + GROUP)));
        auto probes = ffmpeg::probe_each(toolbox(), group, stop);
        std::vector<library::NewAsset> items;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (progress) progress(from + i, total);
            if (probes[i].error) {
                refused(group[i], errors::full_text(probes[i].error));
                continue;
            }
            try {
                items.push_back(local_item(*this, group[i], *probes[i].probe, std::nullopt, std::nullopt,
                                           std::nullopt, stop, nullptr));
            } catch (const std::exception& e) {
                refused(group[i], errors::full_text(e));
            }
        }
        std::vector<library::Added> added;
        try {
            added = library().add_many(items);
        } catch (const std::exception& e) {
            added.assign(items.size(), library::Added{std::nullopt, errors::full_text(e)});
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (added[i].id) {
                report.added.push_back(*added[i].id);
            } else {
                drop_thumb(items[i]);
                refused(items[i].path, added[i].error);
            }
        }
        emit_library();
    }
    if (progress) progress(total, total);
    return report;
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
