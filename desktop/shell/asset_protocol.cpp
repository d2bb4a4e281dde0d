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

// Whether a Range header reads as one: "bytes=" and a first range of digits around one dash. A
// header that does not is ignored, as if it were absent, rather than refused.
bool readable_range(std::optional<std::string_view> header) {
    if (!header) return false;
    std::string_view h = text::trim(*header);
    constexpr std::string_view UNIT = "bytes=";
    if (!h.starts_with(UNIT)) return false;
    h.remove_prefix(UNIT.size());
    h = text::trim(h.substr(0, h.find(',')));
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return false;
    const auto first = text::trim(h.substr(0, dash)), last = text::trim(h.substr(dash + 1));
    if (first.empty() && last.empty()) return false;
    return (first.empty() || httpd::parse_decimal(first)) && (last.empty() || httpd::parse_decimal(last));
}

}  // namespace

void Scope::allow_dir(const fs::path& dir, bool recursive) {
    std::pair<fs::path, bool> entry{clean(dir), recursive};
    std::lock_guard guard(lock_);
    if (std::ranges::find(dirs_, entry) == dirs_.end()) dirs_.push_back(std::move(entry));
}

void Scope::allow_file(const fs::path& file) {
    fs::path entry = clean(file);
    std::error_code error;
    fs::path resolved = fs::canonical(entry, error);
    if (error) resolved.clear();
    std::lock_guard guard(lock_);
    if (std::ranges::find(files_, entry, &std::pair<fs::path, fs::path>::first) == files_.end())
        files_.emplace_back(std::move(entry), std::move(resolved));
}

std::optional<Scope::Opened> Scope::open(const fs::path& path) const {
    if (!path.is_absolute() || has_parent_step(path)) return std::nullopt;
    const fs::path wanted = clean(path);
    std::vector<std::pair<fs::path, bool>> dirs;
    std::optional<fs::path> listed;  // what the allowed file resolved to
    {
        std::lock_guard guard(lock_);
        dirs = dirs_;
        auto it = std::ranges::find(files_, wanted, &std::pair<fs::path, fs::path>::first);
        if (it != files_.end()) listed = it->second;
    }
    if (listed) {
        // The file the path led to when it was allowed, and nothing put in its place since: a
        // link swapped in that leads elsewhere is refused like one inside an allowed folder.
        std::error_code error;
        fs::path now = fs::canonical(wanted, error);
        if (!error && listed->empty()) {
            const fs::path folder = fs::canonical(wanted.parent_path(), error);
            if (!error && folder / wanted.filename() != now) error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (!error && (listed->empty() || now == *listed)) {
            try {
                auto opened = platform::open_beneath_sized(now.parent_path(), now.filename(), platform::Links::Refused);
                return Opened{std::move(opened.fd), opened.size};
            } catch (const std::exception&) {
            }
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

std::vector<std::pair<std::string, std::string>> headers_of(const Answer& answer, std::string_view origin) {
    std::vector<std::pair<std::string, std::string>> out = {
        {"Access-Control-Allow-Origin", std::string(origin)},
        {"Accept-Ranges", "bytes"},
        {"Content-Security-Policy", "default-src 'none'; sandbox"},
    };
    if (!answer.type.empty()) out.emplace_back("Content-Type", answer.type);
    if (answer.file) out.emplace_back("Content-Length", std::to_string(answer.length));
    if (answer.content_range) out.emplace_back("Content-Range", *answer.content_range);
    return out;
}

Answer answer(const Scope& scope, std::string_view uri, std::optional<std::string_view> range) {
    Answer out;
    if (!uri.starts_with(PREFIX)) {
        out.status = 403;
        return out;
    }
    std::string_view rest = uri.substr(PREFIX.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    // The type is the opened path's: a NUL would end the name the system opens before the
    // extension the type was read from.
    const std::string path = httpd::percent_decode(rest);
    auto opened = path.find('\0') == std::string::npos ? scope.open(fs::path(path)) : std::nullopt;
    if (!opened) {
        out.status = 403;
        return out;
    }
    out.total = opened->size;
    out.type = std::string(type_of(path));
    auto ask = readable_range(range) ? httpd::parse_range(range, out.total) : httpd::RangeAsk{httpd::NoRange{}};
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
