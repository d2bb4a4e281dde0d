// The main window shows only our own pages: a link dropped on it makes the view try to open the
// link, and the guard turns that into the event the page starts a download from.
#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "core/sites/detect.hpp"
#include "desktop/clip.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop::drag_link {

namespace {

constexpr std::size_t DROP_CHARS = 4096;

struct Parts {
    std::string scheme;
    std::string host;
};

Parts parts_of(std::string_view url) {
    Parts out;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return out;
    out.scheme = text::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return out;
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    out.host = text::ascii_lower(rest);
    return out;
}

// The first `n` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace

bool own_page(std::string_view url) {
    // Our pages only: an asset file, an about:, blob: or data: document, or an address on a
    // loopback host that imitates one of ours would be a document the bridge was never meant for.
    return url.size() > shell::ORIGIN.size() && url.starts_with(shell::ORIGIN) && url[shell::ORIGIN.size()] == '/';
}

bool nav_guard(std::string_view label, std::string_view url) {
    if (label != "main") return true;
    if (own_page(url)) return true;
    const auto p = parts_of(url);
    if (p.scheme == "http" || p.scheme == "https") {
        SPDLOG_INFO("主窗口要打开 {}：拦下，当成拖进来的链接", p.host);
        shell::emit("klipso://drop-link", json::Value(std::string(url)));
    }
    return false;
}

std::optional<std::string> first_link() {
    auto drop = shell::last_drop();
    if (!drop) return std::nullopt;
    auto links = detect::pick_links(first_chars(*drop, DROP_CHARS));
    if (links.empty()) return std::nullopt;
    return links.front();
}

}  // namespace klipso_desktop::drag_link
