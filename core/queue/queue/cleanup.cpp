// Cleaning up what a stopped download left behind, and masking credentials in saved arguments.
#include <algorithm>
#include <array>
#include <cstdint>

#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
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

void cleanup_partial(const Core& core, const model::Job& job) {
    const auto& paths = inner(core).paths;
    auto s = core.settings();
    auto ours = [&](const fs::path& p) { return queue::ours(core, job, p); };

    // Segment folders are named by the stream, so another unfinished job of the same stream
    // may be filling the same folder: that one keeps it.
    std::set<std::string> busy_links;
    std::set<fs::path> busy_raw;
    for (const auto& other : core.jobs()) {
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
                if (!core.library().by_path(it->path())) fs::remove(it->path(), fe);
            } catch (const std::exception&) {
            }
        }
        remove_if_empty(out);
    } else {
        fs::remove(out, ec);
        engine::aria2::remove_control(out);
    }
}

namespace {

// Long options whose value is a credential, by yt-dlp's and aria2c's names. Both tools read any
// unambiguous prefix of a long option as that option ("--passw", "--http-pass"), so a word is
// masked when it could stand for one of these.
constexpr auto SECRET_LONG = std::to_array<std::string_view>({
    "--password", "--username", "--video-password", "--ap-password", "--ap-username", "--twofactor",
    "--client-certificate-password", "--cookies",
    // aria2c
    "--http-user", "--http-passwd", "--ftp-user", "--ftp-passwd", "--all-proxy-user", "--all-proxy-passwd",
    "--http-proxy-user", "--http-proxy-passwd", "--https-proxy-user", "--https-proxy-passwd", "--ftp-proxy-user",
    "--ftp-proxy-passwd", "--rpc-user", "--rpc-passwd", "--rpc-secret",
});
// Options named exactly: a tool takes an exact name as itself, not as the longer one it begins.
// Their values are links, whose passwords the redaction masks.
constexpr auto EXACT_LONG = std::to_array<std::string_view>({"--all-proxy", "--http-proxy", "--https-proxy", "--ftp-proxy"});
constexpr auto HEADER_LONG = std::to_array<std::string_view>({"--add-header", "--header", "--headers"});
// yt-dlp's short options with a credential for value, and those that take no value and so may
// stand in front of one in the same word ("-vpSECRET" is "-v -p SECRET").
constexpr std::string_view SECRET_SHORT = "pu2";
constexpr std::string_view SHORT_FLAGS = "46cFhjJkqsvVwxZ";

enum class Value : std::uint8_t { Plain, Secret, Header };

Value long_value(std::string_view name) {
    auto means = [&](std::string_view option) { return name.size() > 2 && option.starts_with(name); };
    if (std::ranges::find(EXACT_LONG, name) != EXACT_LONG.end()) return Value::Plain;
    if (std::ranges::any_of(SECRET_LONG, means)) return Value::Secret;
    if (std::ranges::any_of(HEADER_LONG, means)) return Value::Header;
    return Value::Plain;
}

bool secret_header(std::string_view value) {
    auto colon = value.find(':');
    auto name = text::ascii_lower(text::trim(value.substr(0, colon)));
    return colon != std::string_view::npos && (name == "authorization" || name == "proxy-authorization" || name == "cookie");
}

std::string masked_value(Value kind, std::string_view value) {
    if (kind == Value::Secret) return "***";
    if (kind == Value::Header && secret_header(value)) return std::string(value.substr(0, value.find(':'))) + ": ***";
    return login::redact(value, {});
}

}  // namespace

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool options = true;  // until "--", after which every word is a link
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        Value next = Value::Plain;  // what the following word is, when this one leaves its value to it
        if (!options || arg.size() < 2 || arg[0] != '-') {
            out.push_back(login::redact(arg, {}));
        } else if (arg == "--") {
            options = false;
            out.emplace_back(arg);
        } else if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            auto name = arg.substr(0, eq);
            auto kind = long_value(name);
            if (eq == std::string_view::npos) {
                out.emplace_back(arg);
                next = kind;
            } else {
                out.push_back(std::string(name) + "=" + masked_value(kind, arg.substr(eq + 1)));
            }
        } else {
            // Short options as yt-dlp reads a word: flags, then one that takes the rest (or the
            // following word) as its value.
            std::size_t at = 1;
            while (at < arg.size() && SHORT_FLAGS.find(arg[at]) != std::string_view::npos) ++at;
            if (at < arg.size() && SECRET_SHORT.find(arg[at]) != std::string_view::npos) {
                if (at + 1 < arg.size()) out.push_back(std::string(arg.substr(0, at + 1)) + "***");
                else {
                    out.emplace_back(arg);
                    next = Value::Secret;
                }
            } else {
                out.push_back(login::redact(arg, {}));
            }
        }
        if (next != Value::Plain && i + 1 < args.size()) out.push_back(masked_value(next, args[++i]));
    }
    return out;
}

std::vector<fs::path> drop_unfinished(const Core& core) {
    std::vector<fs::path> dropped;
    for (const auto& job : core.jobs()) {
        // While a job downloads, its path is the file the engine writes (a reservation at
        // first); a recording's file is kept and listed apart.
        if (job->state != model::JobState::Run || job->phase != model::Phase::Dl || job->rec || !job->path) continue;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(*job->path, ec)) || !fs::remove(*job->path, ec) || ec) continue;
        engine::aria2::remove_control(*job->path);
        dropped.push_back(*job->path);
    }
    return dropped;
}

}  // namespace queue
