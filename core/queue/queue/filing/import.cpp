// Local files into the library without a job: one file with the fields of the item it was made
// from, the report of a batch import, and the macOS package folders an import does not enter.
#include <algorithm>
#include <array>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/store/library.hpp"

namespace fs = std::filesystem;

namespace queue {

std::int64_t Core::import_file_with(const fs::path& file, std::optional<std::string> title,
                                    std::optional<std::int64_t> parent, bool categorize, std::stop_token stop,
                                    EarlyThumb* early) const {
    // No fallback reader here: a file ffprobe cannot read is not imported. The MP4 reader
    // answers in ffprobe's place only where its facts are exactly ffprobe's.
    auto probe = ffmpeg::probe_fast(toolbox(), file, stop);
    std::optional<library::Asset> from;
    if (parent) {
        try {
            from = library().get(*parent);
        } catch (...) {
        }
    }
    library::NewAsset item;
    item.kind = probe.kind;
    item.thumb = filing::thumb_for(*this, file, probe.kind, probe.duration, stop, early);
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
    std::int64_t id = 0;
    try {
        id = library().add(item);
    } catch (...) {
        if (item.thumb) {
            std::error_code ec;
            fs::remove(*item.thumb, ec);
        }
        throw;
    }
    if (categorize) services().categorize(*this, id);
    emit_library();
    return id;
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
