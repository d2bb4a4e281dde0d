// Pages and sites saved in the browser: importing their sessions into the library, and the
// site clones' listing, serving and rebuilt projects.
#include <ctime>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

// Site folders end in " YYYY-MM-DD"; the whole name stays within what file systems take.
constexpr std::size_t NAME_BYTES = 240;
constexpr std::size_t DESC_CHARS = 4000;

// Looks at the entry itself, so a link to a folder does not count as one. A missing path or a
// failed lookup also gives false.
bool is_dir_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_regular_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A dangling link counts as existing, and so does a path that cannot be examined, because only a
// clear "not found" gives false.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// " YYYY-MM-DD" of the local calendar day (UTC when the zone cannot be read).
std::string date_part(std::int64_t now_ms) {
    std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm day{};
    if (!::localtime_r(&secs, &day)) ::gmtime_r(&secs, &day);
    char text[16] = {};
    std::strftime(text, sizeof text, " %Y-%m-%d", &day);
    return text;
}

// Cut at a character boundary within `limit` bytes, without trailing blanks or dots.
std::string cut_bytes(std::string base, std::size_t limit) {
    if (base.size() <= limit) return base;
    // base[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
    // back: with limit 4 and two three-byte characters, byte 4 is a continuation and byte 3 a lead
    // byte, so the cut falls at 3 and one whole character stays.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
    while (!base.empty() && (base.back() == '.' || std::isspace(static_cast<unsigned char>(base.back()))))
        base.pop_back();
    return base;
}

// A relative path from a manifest or a request, cleaned; none when it is no such path.
std::optional<fs::path> relative_or_none(std::string_view path) {
    // Turns the exception into an empty result for callers that skip a bad entry. Where a bad path
    // must end the request, piece_path is called directly.
    try {
        return web::piece_path(path);
    } catch (const errors::Error&) {
        return std::nullopt;
    }
}

// A link or a file where the project or one of its folders should be: the request would
// lead outside the site folder.
bool outside(const std::system_error& e) {
    return e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory ||
           e.code() == std::errc::cross_device_link;
}

[[noreturn]] void bad_path() { throw errors::Error("bad path"); }

}  // namespace

fs::path Core::web_dir() const {
    auto s = settings();
    if (!s.save_dir.empty()) return s.save_dir;
    return paths().documents;
}

// Claims the session folder by renaming it, moves the page or site to the save folder, adds the
// library record, writes the done marker and deletes what is left. A session already marked done
// returns its earlier id without touching any files.
std::int64_t Core::import_web(std::string_view session, std::string_view kind, const web::WebMeta& meta) const {
    const auto dir = web::session_dir(paths(), session);
    if (auto id = web::done_id(dir)) return *id;
    const auto importing = web::marker(dir, "importing");
    // When only the renamed folder exists, for example after a run that was cut short, the import
    // carries on from it. With neither folder there is nothing to import.
    if (is_dir_no_follow(dir)) {
        if (auto ec = platform::rename_no_replace(dir, importing)) {
            try {
                // Thrown and caught on the spot so that throw_with_nested has a current exception
                // to wrap; the error then carries both the folder and the system's reason.
                throw std::system_error(ec, dir.string());
            } catch (...) {
                std::throw_with_nested(errors::Error("rename " + dir.string()));
            }
        }
    } else if (!is_dir_no_follow(importing)) {
        throw errors::Error("no such session");
    }

    try {
        const auto save = web_dir();
        fs::create_directories(save);
        fs::create_directories(paths().thumbs);

        auto name = text::trim(meta.name);
        auto title = std::string(text::trim(meta.title));
        // The user-given name wins unless it is blank, then the title is used. A blank title in
        // turn falls back to the file name made here.
        const auto base = util::safe_name(!name.empty() ? meta.name : meta.title);
        if (title.empty()) title = base;

        fs::path target, thumb;
        std::string format;
        if (kind == "page") {
            auto page = importing / "page.html";
            // Checked before anything moves, so on failure the handler at the end can put the
            // session folder back whole.
            if (!is_regular_no_follow(page)) throw errors::Error("page.html missing");
            // The returned path is the one recorded in the library, as the file may not have
            // landed under the exact name asked for.
            target = web::move_file(page, save / (base + ".html"));
            format = "HTML";
            thumb = importing / "thumb.jpg";
        } else if (kind == "site") {
            if (!is_regular_no_follow(importing / "klipso-site.json")) throw errors::Error("klipso-site.json missing");
            auto date = date_part(now_ms());
            // The date part takes 11 bytes for a four-digit year, which leaves 240 - 11 = 229 for
            // the name. Cutting only the name keeps the date whole.
            auto limit = std::max<std::size_t>(NAME_BYTES - date.size(), 1);
            target = web::move_dir(importing, save / (cut_bytes(base, limit) + date));
            // For a site the format field holds the page count as text, which sites() reads back
            // through pages_of. A count of 0 is stored as "1".
            format = std::to_string(std::max<std::uint32_t>(meta.pages, 1));
            // The whole folder has moved by now, so the thumbnail is found under target, whereas a
            // page's is still in the importing folder.
            thumb = target / "thumb.jpg";
        } else {
            throw errors::Error("unknown kind " + std::string(kind));
        }

        std::optional<fs::path> moved_thumb;
        // The thumbnail is optional: if it is missing or cannot be moved, the import goes on
        // without one.
        if (is_regular_no_follow(thumb)) {
            try {
                moved_thumb = web::move_file(thumb, paths().thumbs / ("web-" + std::to_string(now_ms()) + ".jpg"));
            } catch (const std::exception& e) {
                SPDLOG_WARN("thumbnail of an imported page not kept: {}", errors::full_text(e));
            }
        }

        library::NewAsset item;
        item.kind = std::string(kind);
        item.title = title;
        item.description = std::string(text::first_chars(meta.desc, DESC_CHARS));
        item.source_url = meta.url;
        item.page_url = meta.url;
        item.site = site_label(meta.url, std::nullopt, std::nullopt);
        item.path = target;
        item.format = format;
        std::error_code ec;
        if (is_dir_no_follow(target)) {
            item.size = web::dir_size(target);
        } else {
            auto size = fs::file_size(target, ec);
            // On error file_size returns the largest possible value, so ec has to be checked
            // before the size is used.
            item.size = ec ? 0 : size;
        }
        item.thumb = moved_thumb;
        auto id = library().add(item);

        // The record is already in the library, so a failure here must not reach the outer
        // handler, which could put the session back and let it be imported a second time.
        try {
            platform::write_atomic(web::marker(dir, "done"), std::to_string(id));
        } catch (const std::exception& e) {
            SPDLOG_WARN("the done marker of an import was not written: {}", e.what());
        }
        fs::remove_all(importing, ec);
        emit_library();
        return id;
    } catch (...) {
        // The same request can then import the session again.
        if (is_dir_no_follow(importing) && !exists_no_follow(dir)) (void)platform::rename_no_replace(importing, dir);
        throw;
    }
}

// Starts the import in the background, or joins one already running for the same session, and
// waits up to import_wait for its id. An empty result means it is not finished or the wait was
// stopped, and the caller may ask again.
std::optional<std::int64_t> Core::import_web_poll(std::string_view session, std::string_view kind,
                                                  const web::WebMeta& meta, std::stop_token stop) const {
    const auto dir = web::session_dir(paths(), session);
    auto& registry = web::imports();
    // A finished import's result, taken out of the registry; none while it runs.
    auto take = [&](std::map<fs::path, web::ImportState>::iterator it) -> std::optional<std::int64_t> {
        // Needs registry.lock held. The state is copied because the erase below destroys the
        // entry, and erasing before the throw means a failure is reported once and a later request
        // can start afresh.
        auto state = it->second;
        if (state.kind == web::ImportState::Kind::Pending) return std::nullopt;
        registry.states.erase(it);
        if (state.kind == web::ImportState::Kind::Failed) throw errors::Error(state.message);
        return state.id;
    };
    {
        std::lock_guard lock(registry.lock);
        if (auto it = registry.states.find(dir); it != registry.states.end()) {
            if (auto id = take(it)) return id;
        } else {
            // Under the lock, so that two first requests start one import.
            if (auto id = web::done_id(dir)) return id;
            // Entered before the task is spawned, so a second request finds the entry and waits on
            // it.
            registry.states[dir] = web::ImportState{};
            // The task owns copies of its arguments, since the views may be gone when it runs. The
            // request's stop token is not passed on: stopping ends the wait, not the import.
            spawn([core = *this, dir, session = std::string(session), kind = std::string(kind),
                   meta](std::stop_token) {
                web::ImportState state;
                try {
                    state.id = core.import_web(session, kind, meta);
                    state.kind = web::ImportState::Kind::Done;
                } catch (const std::exception& e) {
                    state.kind = web::ImportState::Kind::Failed;
                    state.message = e.what();
                    SPDLOG_WARN("importing the web session {} failed: {}", session, state.message);
                }
                auto& reg = web::imports();
                std::lock_guard done(reg.lock);
                reg.states[dir] = state;
            });
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto& options = queue::inner(*this).options;
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= options.import_wait) return std::nullopt;
        {
            // Taken anew for each look and released before the pause; held throughout, it would
            // keep the task from storing its result.
            std::lock_guard lock(registry.lock);
            if (auto it = registry.states.find(dir); it != registry.states.end()) {
                if (auto id = take(it)) return id;
            } else if (auto id = web::done_id(dir)) {
                // A request waiting on the same import took its result first.
                return id;
            }
        }
        if (!util::pause(stop, options.import_poll)) return std::nullopt;
    }
}

std::vector<web::SiteItem> Core::sites() const {
    library::Query query;
    query.kind = "site";
    // At most 500 sites are listed.
    query.limit = 500;
    std::vector<web::SiteItem> out;
    for (const auto& asset : library().query(query).first) {
        web::SiteItem item;
        item.id = asset.id;
        item.title = asset.title;
        item.url = asset.page;
        item.pages = web::pages_of(asset.fmt);
        item.when = asset.when;
        item.project = web::regular_beneath(asset.path, "project/index.html");
        out.push_back(std::move(item));
    }
    return out;
}

// The other site methods go through here, so an unknown id or a record of another type throws
// before any folder is read or written.
fs::path Core::site_dir(std::int64_t id) const {
    auto item = library().get(id);
    if (!item) throw errors::Error(i18n::text("素材库里没有这一条"));
    if (item->type != "site") throw errors::Error("not a site");
    return item->path;
}

std::optional<fs::path> Core::site_snapshot(std::int64_t id) const {
    auto folder = site_dir(id);
    auto manifest = site::Manifest::load(folder);
    // Takes the first page, in manifest order, whose snapshot path is usable and whose file is
    // present; other pages are passed over.
    for (const auto& page : manifest.pages) {
        auto relative = relative_or_none(page.snapshot);
        if (relative && web::regular_beneath(folder, *relative)) return folder / *relative;
    }
    return std::nullopt;
}

std::optional<fs::path> Core::site_project_dir(std::int64_t id) const {
    auto folder = site_dir(id);
    if (web::regular_beneath(folder, "project/index.html")) return folder / "project";
    return std::nullopt;
}

site::Opened Core::serve_site(std::int64_t id) const { return site::open(site_dir(id)); }

// Readies the project folder, writes the given files, then copies recorded responses into it and
// returns how many were copied. If both fresh and clear are set, fresh wins; with neither, files
// go into the existing project.
std::uint64_t Core::write_site_project(std::int64_t id, bool fresh, bool clear,
                                       const std::vector<web::ProjectFile>& files,
                                       const std::vector<web::ProjectCopy>& copies) const {
    const auto folder = site_dir(id);
    const auto project = folder / "project";
    if (fresh && exists_no_follow(project)) {
        if (auto trash = web::trasher()) {
            if (auto error = trash(project)) throw errors::Error(*error);
        } else {
            // Kept beside the new one; a link there is moved, never followed.
            const auto aside = folder / ("project-old-" + std::to_string(std::max<std::int64_t>(now_ms(), 0)));
            for (;;) {
                // Another process can take the free name between the choice and the rename. That
                // shows as file_exists and the next round picks a new name; any other error ends
                // the call.
                auto ec = platform::rename_no_replace(project, web::unique_dir(aside));
                if (!ec) break;
                if (ec != std::errc::file_exists) throw std::system_error(ec, project.string());
            }
        }
    } else if (clear && exists_no_follow(project)) {
        fs::remove_all(project);  // a link is removed, not what it points at
    }
    std::error_code ec;
    // A folder that already exists is not an error, so a kept project passes through here.
    fs::create_directory(project, ec);
    if (ec) throw std::system_error(ec, project.string());

    const fs::path inside = "project";
    for (const auto& file : files) {
        auto relative = web::piece_path(file.path);
        auto bytes = web::content(file);
        try {
            web::write_beneath(folder, inside / relative, bytes);
        } catch (const std::system_error& e) {
            // Only errors that point to a link or a non-folder on the way become "bad path";
            // others, such as a full disk, keep their own message.
            if (outside(e)) bad_path();
            throw;
        }
    }

    auto manifest = site::Manifest::load(folder);
    std::uint64_t copied = 0;
    for (const auto& copy : copies) {
        auto source = site::recorded_file(folder, manifest, copy.url);
        auto relative = relative_or_none(copy.to);
        // An address with no recorded file or an unusable target is skipped, so the result can be
        // lower than the number of copies asked for.
        if (!source || !relative) continue;
        auto to = inside / *relative;
        try {
            // A failure to make the parent folders ends the whole call, while a failed copy below
            // costs only that one file.
            if (to.has_parent_path()) platform::create_dirs_beneath(folder, folder / to.parent_path());
        } catch (const std::system_error& e) {
            if (outside(e)) bad_path();
            throw;
        }
        try {
            // Both paths are given relative to the site folder, so a source at folder/a/b.css is
            // passed as a/b.css.
            web::copy_beneath(folder, source->lexically_relative(folder), folder, to);
            ++copied;
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("recorded response not copied into the project: {}", e.what());
        }
    }
    return copied;
}

}  // namespace queue
