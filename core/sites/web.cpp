#include "core/sites/web.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace web {

namespace {

bool session_char(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void bad_path() { throw errors::Error("bad path"); }

}  // namespace

fs::path incoming(const config::Paths& paths) { return paths.root / "incoming"; }

fs::path session_dir(const config::Paths& paths, std::string_view session) {
    if (session.size() < 8 || session.size() > 64) throw errors::Error("bad session");
    for (char c : session)
        if (!session_char(c)) throw errors::Error("bad session");
    return incoming(paths) / std::string(session);
}

fs::path marker(const fs::path& session_folder, std::string_view name) {
    return session_folder.parent_path() / (session_folder.filename().string() + "." + std::string(name));
}

fs::path piece_path(std::string_view relative) {
    if (relative.empty() || relative.size() > MAX_PIECE_PATH) bad_path();
    if (relative.front() == '/') bad_path();
    // A drive prefix means another system's absolute path.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (relative.size() >= 2 && letter(relative[0]) && relative[1] == ':') bad_path();
    fs::path out;
    bool first = true;
    std::size_t at = 0;
    while (at <= relative.size()) {
        auto slash = relative.find('/', at);
        auto part = relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part == ".." || (first && part == ".")) bad_path();
        first = false;
        if (!part.empty() && part != ".") out /= std::string(part);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (out.empty()) bad_path();
    return out;
}

void put(const config::Paths& paths, std::string_view session, std::string_view relative, std::string_view bytes,
         bool append) {
    const fs::path folder = session_dir(paths, session);
    const fs::path piece = piece_path(relative);
    std::error_code ec;
    if (fs::symlink_status(marker(folder, "cancelled"), ec).type() != fs::file_type::not_found && !ec)
        throw errors::Error("session cancelled");
    fs::create_directories(incoming(paths));
    // The extension names the paths; every step below "incoming" is opened without following a
    // link and the file is written only when it is a regular one.
    platform::Fd file = platform::open_write_beneath(incoming(paths), folder.filename() / piece, append);
    platform::write_all(file.get(), bytes, folder / piece);
    if (file.close() != 0) throw std::system_error(errno, std::generic_category(), (folder / piece).string());
}

void cancel(const config::Paths& paths, std::string_view session) {
    const fs::path folder = session_dir(paths, session);
    fs::create_directories(incoming(paths));
    const fs::path mark = marker(folder, "cancelled");
    // Created without following a link: a planted one must not empty another file.
    (void)platform::open_write_beneath(incoming(paths), mark.filename(), false);
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) fs::remove_all(folder);
}

void clean_incoming(const config::Paths& paths, std::chrono::system_clock::time_point now) noexcept {
    try {
        const auto now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
        std::error_code ec;
        fs::directory_iterator it(incoming(paths), ec);
        if (ec) return;
        for (const auto& entry : it) {
            struct stat st{};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            const bool importing = entry.path().filename().string().ends_with(".importing");
            const auto when = importing ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
            if (when > now_s) continue;
            if (now_s - when <= STALE_AFTER.count()) continue;
            std::error_code ignored;
            if (S_ISDIR(st.st_mode)) fs::remove_all(entry.path(), ignored);
            else fs::remove(entry.path(), ignored);
        }
    } catch (...) {
    }
}

std::optional<std::string> gateway_address(std::string_view text) {
    std::string_view rest = text::trim(text);
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host, port;
    if (rest.starts_with('[')) {
        auto close = rest.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            port = rest;
        } else {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    if (port.starts_with('+')) port.remove_prefix(1);
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0) return std::nullopt;
    std::string out_host;
    if (host.empty() || host == "*" || host == "::" || host == "0.0.0.0") out_host = "127.0.0.1";
    else if (host.find(':') != std::string_view::npos) out_host = "[" + std::string(host) + "]";
    else out_host = host;
    return "http://" + out_host + ":" + std::to_string(number);
}

std::optional<std::string> tarvek_gateway() noexcept {
    try {
        std::string addr;
        if (const char* env = std::getenv("TARVEK_ADDR"); env && *env && text::is_utf8(env)) {
            addr = env;
        } else {
            const char* home = std::getenv("HOME");
            if (!home || !*home) return std::nullopt;
            // Another program's file: a FIFO or device there must not hold the message, and
            // its size and nesting are capped like any outside text.
            const std::string body =
                platform::read_regular(fs::path(home) / ".config" / "tarvek" / "gateway.json", MAX_GATEWAY_FILE);
            const json::Value doc = json::parse(body);
            auto found = json::string_at(doc, {"addr"});
            if (!doc.is_object() || !found) return std::nullopt;
            addr = *found;
        }
        return gateway_address(addr);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace web
