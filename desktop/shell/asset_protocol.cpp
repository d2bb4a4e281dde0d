// The asset protocol's scope and answers. The desktop's own list (asset_scope) compares paths as
// written; here a path is served only after it was opened below an allowed folder without a
// link leading out, so a link put into a save folder never opens a file outside the scope.
#include "desktop/shell/asset_protocol.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <variant>

#include "core/base/text.hpp"
#include "core/net/httpd.hpp"
#include "core/platform/beneath.hpp"
#include "core/sites/site.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop::shell::asset_protocol {

namespace {

constexpr std::string_view PREFIX = "asset://localhost/";

fs::path clean(const fs::path& path) {
    fs::path out = path.lexically_normal();
    // A trailing separator leaves an empty last name.
    if (!out.empty() && out.filename().empty()) out = out.parent_path();
    return out;
}

bool has_parent_step(const fs::path& path) {
    return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

// `rel` as the path of `path` below `dir`; none when it is not below.
std::optional<fs::path> below(const fs::path& path, const fs::path& dir) {
    fs::path rel = path.lexically_relative(dir);
    if (rel.empty() || rel == "." || has_parent_step(rel)) return std::nullopt;
    return rel;
}

}  // namespace

void Scope::allow_dir(const fs::path& dir, bool recursive) {
    std::pair<fs::path, bool> entry{clean(dir), recursive};
    std::lock_guard guard(lock_);
    if (std::ranges::find(dirs_, entry) == dirs_.end()) dirs_.push_back(std::move(entry));
}

void Scope::allow_file(const fs::path& file) {
    fs::path entry = clean(file);
    std::lock_guard guard(lock_);
    if (std::ranges::find(files_, entry) == files_.end()) files_.push_back(std::move(entry));
}

std::optional<Scope::Opened> Scope::open(const fs::path& path) const {
    if (!path.is_absolute() || has_parent_step(path)) return std::nullopt;
    const fs::path wanted = clean(path);
    std::vector<std::pair<fs::path, bool>> dirs;
    bool listed_file = false;
    {
        std::lock_guard guard(lock_);
        dirs = dirs_;
        listed_file = std::ranges::find(files_, wanted) != files_.end();
    }
    if (listed_file) {
        try {
            platform::Fd fd = platform::open_regular(wanted);
            auto size = platform::file_size(fd);
            return Opened{std::move(fd), size};
        } catch (const std::exception&) {
        }
    }
    // The path as it resolves, below the folder as it resolves; then opened again from that
    // folder with no link followed, so nothing swapped in meanwhile leads out.
    std::error_code error;
    const fs::path real = fs::canonical(wanted, error);
    if (error) return std::nullopt;
    for (const auto& [dir, recursive] : dirs) {
        const fs::path root = fs::canonical(dir, error);
        if (error) continue;
        auto rel = below(real, root);
        if (!rel) continue;
        if (!recursive && std::distance(rel->begin(), rel->end()) != 1) continue;
        try {
            auto opened = platform::open_beneath_sized(root, *rel, platform::Links::Refused);
            return Opened{std::move(opened.fd), opened.size};
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

Scope& scope() {
    static auto* held = new Scope();
    return *held;
}

std::string_view type_of(std::string_view name) noexcept {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext = text::ascii_lower(name.substr(dot + 1));
    static const std::pair<std::string_view, std::string_view> MEDIA[] = {
        {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"m4v", "video/mp4"},  {"ts", "video/mp2t"},
        {"flv", "video/x-flv"},      {"avi", "video/x-msvideo"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},        {"ogg", "audio/ogg"},       {"opus", "audio/ogg"}, {"oga", "audio/ogg"},
        {"wav", "audio/wav"},        {"flac", "audio/flac"},     {"vtt", "text/vtt"},   {"srt", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"}, {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : MEDIA)
        if (e == ext) return type;
    return site::mime_of(name);
}

Answer answer(const Scope& scope, std::string_view uri, std::optional<std::string_view> range) {
    Answer out;
    if (!uri.starts_with(PREFIX)) {
        out.status = 403;
        return out;
    }
    std::string_view rest = uri.substr(PREFIX.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto opened = scope.open(fs::path(httpd::percent_decode(rest)));
    if (!opened) {
        out.status = 403;
        return out;
    }
    out.total = opened->size;
    out.type = std::string(type_of(rest));
    auto ask = httpd::parse_range(range, out.total);
    if (std::holds_alternative<httpd::Unsatisfiable>(ask)) {
        out.status = 416;
        out.content_range = "bytes */" + std::to_string(out.total);
        return out;
    }
    if (auto* part = std::get_if<httpd::ByteRange>(&ask)) {
        out.status = 206;
        out.offset = part->first;
        out.length = part->last - part->first + 1;
        out.content_range =
            "bytes " + std::to_string(part->first) + "-" + std::to_string(part->last) + "/" + std::to_string(out.total);
    } else {
        out.length = out.total;
    }
    out.file = std::move(opened->fd);
    return out;
}

}  // namespace klipso_desktop::shell::asset_protocol
