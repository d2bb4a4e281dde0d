// Cleaning up what a stopped download left behind, and masking credentials in saved arguments.
#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/queue/queue/inner.hpp"

namespace fs = std::filesystem;

namespace queue {

void remove_quietly(const fs::path& file) noexcept {
    std::error_code ec;
    fs::remove(file, ec);
}

void remove_if_empty(const fs::path& dir) noexcept {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

namespace {

void erase_tree(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// Whether `p` lies strictly inside `root`, after both are made canonical as far as they exist.
bool inside(const fs::path& root, const fs::path& p) {
    if (root.empty() || p.empty()) return false;
    std::error_code ec;
    auto r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // The entry itself is not followed: its parent is resolved, its name kept.
    auto parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return false;
    auto full = parent / p.filename();
    auto ri = r.begin();
    auto pi = full.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
        if (pi == full.end() || *ri != *pi) return false;
    }
    return pi != full.end();
}

bool hls_rec_name(const fs::path& p) {
    auto name = p.filename().string();
    return name.size() >= 8 && name.starts_with("hls-rec-") && text::lossy_utf8(name) == name;
}

}  // namespace

void remove_tmp(const model::Job& job) noexcept {
    if (!job.tmp) return;
    erase_tree(*job.tmp);
    remove_if_empty(job.tmp->parent_path());
}

bool ours(const Core& core, const model::Job& job, const fs::path& p) {
    const auto& paths = core.paths();
    auto s = core.settings();
    // Paths read back from queue.json are deleted only inside folders the program writes to.
    std::vector<fs::path> roots{paths.work};
    if (job.req.output_dir) roots.push_back(*job.req.output_dir);
    if (!s.save_dir.empty()) roots.emplace_back(s.save_dir);
    for (const auto* r : {&paths.videos, &paths.music, &paths.pictures, &paths.documents}) roots.push_back(*r);
    return std::ranges::any_of(roots, [&](const fs::path& r) { return inside(r, p); });
}

void Core::cleanup_partial(const model::Job& job) const {
    const auto& paths = inner_->paths;
    auto s = settings();
    auto ours = [&](const fs::path& p) { return queue::ours(*this, job, p); };

    // Segment folders are named by the stream, so another unfinished job of the same stream
    // may be filling the same folder: that one keeps it.
    std::set<std::string> busy_links;
    std::set<fs::path> busy_raw;
    for (const auto& other : jobs()) {
        if (other->id == job.id || other->state == model::JobState::Done || other->state == model::JobState::Failed)
            continue;
        busy_links.insert(other->url);
        for (const auto& v : other->vars) busy_links.insert(v.url);
        if (other->rec && other->rec->raw) busy_raw.insert(*other->rec->raw);
    }
    auto segments = [&](const std::string& link) {
        if (!link.empty() && !busy_links.contains(link)) erase_tree(paths.work / ("hls-" + util::url_key(link)));
    };
    for (const auto& v : job.vars) segments(v.url);
    segments(job.url);

    if (job.rec && job.rec->raw && is_dir(*job.rec->raw) && hls_rec_name(*job.rec->raw) && ours(*job.rec->raw) &&
        !busy_raw.contains(*job.rec->raw))
        erase_tree(*job.rec->raw);

    if (job.tmp && ours(*job.tmp)) remove_tmp(job);

    if (!job.tmp && job.eng == model::Engine::YtDlp) {
        std::vector<fs::path> candidates;
        if (job.req.output_dir) candidates.push_back(*job.req.output_dir);
        if (!s.save_dir.empty()) candidates.emplace_back(s.save_dir);
        candidates.push_back(paths.videos);
        candidates.push_back(paths.music);
        candidates.push_back(paths.pictures);
        for (const auto& c : candidates) {
            auto dir = engine::ytdlp::temp_dir(c, job.url, job.req.playlist_item);
            if (is_dir(dir)) {
                erase_tree(dir);
                remove_if_empty(dir.parent_path());
            }
        }
    }

    std::error_code ec;
    fs::remove(info_json_path(paths, job.url, job.req.playlist_item), ec);

    if (job.state == model::JobState::Done || job.assetId || !job.path) return;
    const fs::path& out = *job.path;
    if (!ours(out)) return;
    if (job.gallery && is_dir(out)) {
        for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            // Only a file the library surely does not hold goes; a failed lookup keeps it.
            try {
                if (!library().by_path(it->path())) fs::remove(it->path(), fe);
            } catch (const std::exception&) {
            }
        }
        remove_if_empty(out);
    } else {
        fs::remove(out, ec);
        fs::path control = out;
        control += ".aria2";
        fs::remove(control, ec);
    }
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
    // Options whose value is a credential.
    static constexpr std::array<std::string_view, 16> SECRET{
        "-p", "--password", "-u", "--username", "--video-password", "--ap-password", "--ap-username", "-2",
        "--twofactor", "--client-certificate-password", "--http-user", "--http-passwd", "--ftp-user",
        "--ftp-passwd", "--rpc-secret", "--cookies"};
    static constexpr std::array<std::string_view, 3> HEADER{"--add-header", "--header", "--headers"};
    auto secret_header = [](std::string_view value) {
        auto colon = value.find(':');
        auto name = text::ascii_lower(text::trim(value.substr(0, colon)));
        return colon != std::string_view::npos &&
               (name == "authorization" || name == "proxy-authorization" || name == "cookie");
    };
    auto mask_header = [](std::string_view value) { return std::string(value.substr(0, value.find(':'))) + ": ***"; };

    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        auto eq = arg.find('=');
        if (arg.starts_with("--") && eq != std::string_view::npos) name = arg.substr(0, eq);
        bool secret = std::ranges::find(SECRET, name) != SECRET.end();
        bool header = std::ranges::find(HEADER, name) != HEADER.end();
        if (name != arg) {  // "--opt=value"
            std::string_view value = arg.substr(eq + 1);
            if (secret) out.push_back(std::string(name) + "=***");
            else if (header && secret_header(value)) out.push_back(std::string(name) + "=" + mask_header(value));
            else out.push_back(login::redact(arg, {}));
            continue;
        }
        out.push_back(login::redact(arg, {}));
        if ((secret || header) && i + 1 < args.size()) {
            ++i;
            if (secret) out.emplace_back("***");
            else if (secret_header(args[i])) out.push_back(mask_header(args[i]));
            else out.push_back(login::redact(args[i], {}));
        }
    }
    return out;
}

}  // namespace queue
