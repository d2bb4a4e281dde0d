#include "core/sites/detect.hpp"

#include <algorithm>
#include <array>

#include "core/base/util.hpp"
#include "core/base/text.hpp"

namespace detect {
namespace {

struct Site {
    std::string_view host;
    std::optional<std::string_view> key;
};

// Searched in order; a subdomain of a host counts as that host. Vimeo is known but has no key.
constexpr std::array<Site, 10> SITES{{
    {"youtube.com", "youtube"},
    {"youtu.be", "youtube"},
    {"bilibili.com", "bilibili"},
    {"b23.tv", "bilibili"},
    {"douyin.com", "tiktok"},
    {"tiktok.com", "tiktok"},
    {"x.com", "x"},
    {"twitter.com", "x"},
    {"instagram.com", "instagram"},
    {"vimeo.com", std::nullopt},
}};

constexpr std::array<std::string_view, 37> MEDIA_EXTS{
    // video
    "mp4", "mov", "webm", "mkv", "m4v", "flv", "ts", "ogv", "avi", "wmv", "mpg", "mpeg", "3gp", "mts", "m2ts",
    // audio
    "mp3", "m4a", "flac", "wav", "aac", "ogg", "opus", "oga", "aif", "aiff", "wma",
    // image
    "png", "jpg", "jpeg", "webp", "avif", "gif", "heic", "heif", "tif", "tiff", "bmp"};

bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// The parts of a web link that classification needs, read the way browsers read http, https
// and ftp links: any run of slashes or backslashes after the scheme, credentials before the
// last "@" of the authority, the port dropped.
struct WebLink {
    std::string scheme, host, path;
};

std::optional<WebLink> read_link(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    WebLink link{.scheme = text::ascii_lower(text.substr(0, colon)), .host = {}, .path = {}};
    if (link.scheme != "http" && link.scheme != "https" && link.scheme != "ftp") return std::nullopt;
    auto rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto authority = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
    rest.remove_prefix(authority.size());
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    } else if (auto c = host.find(':'); c != std::string_view::npos) {
        port = host.substr(c);
        host = host.substr(0, c);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535))
            return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || std::string_view("#%/<>?@\\^|").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    link.host = text::ascii_lower(host);
    auto path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    link.path = text::ascii_lower(path);
    std::ranges::replace(link.path, '\\', '/');
    if (link.path.empty()) link.path.push_back('/');
    return link;
}

bool url_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Share texts put links between titles, emoji and full-width punctuation: a link runs over the
// characters a link may hold and loses the punctuation that ends a sentence.
std::vector<std::string> extract_links(std::string_view text) {
    std::vector<std::string> found;
    std::string low = text::ascii_lower(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto start = std::min(low.find("http://", pos), low.find("https://", pos));
        if (start == std::string::npos) break;
        std::size_t end = start;
        while (end < text.size() && url_char(text[end])) ++end;
        std::size_t len = end - start;
        while (len > 0 && std::string_view(".,;:!?'\")]").find(text[start + len - 1]) != std::string_view::npos) --len;
        auto link = text.substr(start, len);
        if (start + len < end && text[start + len] == ')' &&
            std::ranges::count(link, '(') > std::ranges::count(link, ')'))
            link = text.substr(start, ++len);
        auto read = read_link(link);
        if (read && read->host.find('.') != std::string::npos &&
            std::ranges::find(found, link) == found.end())
            found.emplace_back(link);
        pos = std::max(start + 1, end);
    }
    return found;
}

// Characters that mark a text as a share text rather than one clean link: an ellipsis of a
// shortened text, curly quotes, CJK punctuation and full-width forms.
bool share_text_char(char32_t c) noexcept {
    return c == 0x2026 || (c >= 0x2018 && c <= 0x201F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF00 && c <= 0xFF65);
}

}  // namespace

std::optional<Detected> detect(std::string_view link) noexcept {
    try {
        auto read = read_link(util::trim_space(link));
        if (!read) return std::nullopt;
        std::string_view host = read->host;
        while (host.starts_with("www.")) host.remove_prefix(4);
        Detected d{.host = std::string(host), .site = std::nullopt, .kind = LinkKind::Page};
        for (const auto& site : SITES) {
            if (host == site.host ||
                (host.size() > site.host.size() && host.ends_with(site.host) &&
                 host[host.size() - site.host.size() - 1] == '.')) {
                d.site = site.key;
                return d;
            }
        }
        const std::string& path = read->path;
        if (path.ends_with(".m3u8")) {
            d.kind = LinkKind::Hls;
            return d;
        }
        if (auto dot = path.rfind('.'); dot != std::string::npos) {
            auto ext = std::string_view(path).substr(dot + 1);
            if (ext.find('/') == std::string_view::npos && std::ranges::find(MEDIA_EXTS, ext) != MEDIA_EXTS.end())
                d.kind = LinkKind::File;
        }
        return d;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> pick_links(std::string_view text) noexcept {
    try {
        auto t = util::trim_space(text);
        bool clean = starts_with_nocase(t, "http://") || starts_with_nocase(t, "https://");
        for (std::size_t i = 0; clean && i < t.size();) {
            char32_t c = util::next_char(t, i);
            clean = !util::is_space(c) && !share_text_char(c);
        }
        if (clean) return {std::string(t)};
        return extract_links(t);
    } catch (...) {
        return {};
    }
}

}  // namespace detect
