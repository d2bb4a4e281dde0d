#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <algorithm>
#include <system_error>

#include "core/model/config.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/end_signal.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/platform/lock.hpp"
#include "core/tools/tasks.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace login {

// ---------------------------------------------------------------------------------------------
// Cookies

std::vector<BrowserCookie> keep_related(const std::vector<BrowserCookie>& cookies,
                                        const std::vector<std::string>& domains) {
    std::vector<BrowserCookie> out;
    for (const auto& b : cookies) {
        if (!b.cookie.writable()) continue;
        if (std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return b.cookie.related_to(d); }))
            out.push_back(b);
    }
    return out;
}

bool logged_in(std::string_view key, const std::vector<Cookie>& cookies, std::int64_t now) {
    const Site* site = site_by_id(key);
    if (!site || cookies.empty() || site->key_cookies.empty()) return false;
    for (const auto& c : cookies) {
        if (std::find(site->key_cookies.begin(), site->key_cookies.end(), c.name) == site->key_cookies.end()) continue;
        if (c.value.empty() || (c.expires && *c.expires <= now)) continue;
        for (auto d : site->domains)
            if (host_under(c.bare_domain(), d)) return true;
    }
    return false;
}

std::vector<Cookie> from_header(std::string_view value, std::string_view link) {
    std::vector<Cookie> out;
    auto l = net::Url::try_parse(link);
    if (!l || l->host().empty()) return out;
    std::string_view rest = value;
    while (true) {
        auto semi = rest.find(';');
        auto piece = text::trim(rest.substr(0, semi));
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            auto name = text::trim(piece.substr(0, eq));
            if (!name.empty()) {
                Cookie c;
                c.name = std::string(name);
                c.value = std::string(text::trim(piece.substr(eq + 1)));
                c.domain = l->host();
                c.path = std::string(root_path);
                c.secure = l->scheme() == "https";
                c.host_only = true;
                out.push_back(std::move(c));
            }
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

std::vector<Cookie> take_cookie_header(std::map<std::string, std::string>& headers, std::string_view link) {
    std::vector<Cookie> out;
    for (auto it = headers.begin(); it != headers.end();) {
        if (iequals(it->first, "cookie")) {
            auto cookies = from_header(it->second, link);
            out.insert(out.end(), cookies.begin(), cookies.end());
            it = headers.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The cookie holder

// ---------------------------------------------------------------------------------------------
// Cookie files

namespace {
constexpr std::string_view NETSCAPE_HEAD =
    "# Netscape HTTP Cookie File\n"
    "# Written by Klipso for a single download; deleted when it ends.\n"
    "\n";

}  // namespace

std::string netscape(const std::vector<Cookie>& cookies, std::int64_t now) {
    std::string out(NETSCAPE_HEAD);
    for (const auto& c : cookies) {
        if (!c.writable() || (c.expires && *c.expires <= now)) continue;
        // A numeric address has no subdomains for a domain flag to reach.
        bool dom = c.is_domain_cookie() && !ip_like(c.bare_domain());
        out += dom ? "." : "";
        out += c.bare_domain();
        out += dom ? "\tTRUE\t" : "\tFALSE\t";
        out += c.path.empty() ? std::string(root_path) : c.path;
        out += c.secure ? "\tTRUE\t" : "\tFALSE\t";
        out += c.expires ? std::to_string(*c.expires) : "0";
        out += '\t';
        out += c.name;
        out += '\t';
        out += c.value;
        out += '\n';
    }
    return out;
}

namespace {

bool cookie_file_name(std::string_view name) {
    return name.size() == 30 && name.starts_with("c-") && name.ends_with(".txt");
}

}  // namespace

void CookieFile::LiveSlot::release() noexcept {
    platform::forget_at_end_signal(std::exchange(index, -1));
}

CookieFile CookieFile::write(const std::filesystem::path& folder, const std::vector<Cookie>& cookies) {
    namespace fs = std::filesystem;
    auto refuse = [&](int err) {
        try {
            throw fs::filesystem_error("cannot use the folder", folder, std::error_code(err, std::generic_category()));
        } catch (...) {
            std::throw_with_nested(errors::Context(i18n::fill("建不了 {path}", {{"path", folder.string()}})));
        }
    };
    try {
        fs::create_directories(folder);
    } catch (...) {
        std::throw_with_nested(errors::Context(i18n::fill("建不了 {path}", {{"path", folder.string()}})));
    }
    // The folder itself, never what a symbolic link in its place points to.
    platform::Fd dir;
    try {
        dir = platform::open_folder(folder);
    } catch (const std::system_error& e) {
        refuse(e.code().value());
    }
    platform::set_mode(dir, 0700);
    platform::watch_end_signals();

    std::string text = netscape(cookies, now_secs());
    for (int attempt = 0;; ++attempt) {
        const std::string name = "c-" + util::random_hex(12) + ".txt";
        fs::path path = folder / name;
        platform::Fd fd;
        try {
            fd = platform::create_in(dir, name, 0600);
        } catch (const std::system_error& e) {
            throw fs::filesystem_error("cannot create the cookie file", path, e.code());
        }
        // The shared lock tells a start-up sweep of another process that the owner lives. A
        // sweep that took the file between its creation and the lock has removed it: begin anew.
        platform::lock_shared(fd);
        if (!platform::still_named(dir, name, fd)) {
            if (attempt < 3) continue;
            throw fs::filesystem_error("cannot keep the cookie file", path, std::make_error_code(std::errc::io_error));
        }
        // From here on the file is removed if writing fails.
        CookieFile file(std::move(fd), platform::remove_at_end_signal(path), tasks::Scratch::adopt(path));
        platform::set_mode(file.lock_, 0600);
        platform::write_all(file.lock_.get(), text, path);
        return file;
    }
}

std::filesystem::path auth_dir(const config::Paths& paths) { return paths.root / "auth"; }

void sweep(const config::Paths& paths, std::chrono::seconds max_age) noexcept {
    namespace fs = std::filesystem;
    const fs::path folder = auth_dir(paths);
    // A symbolic link in place of the folder is never followed into.
    platform::Fd dir;
    try {
        dir = platform::open_folder(folder);
    } catch (const std::system_error&) {
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    auto now = fs::file_time_type::clock::now();
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code e;
        auto type = it->symlink_status(e).type();
        if (type == fs::file_type::directory) continue;
        const std::string name = it->path().filename().string();
        if (type == fs::file_type::regular && cookie_file_name(name)) {
            // Our own files go as soon as no process holds them, whatever their age.
            auto fd = platform::open_in(dir, name);
            if (fd && platform::try_lock_exclusive(fd)) platform::remove_in(dir, name);
            continue;
        }
        auto mtime = it->last_write_time(e);
        bool young = !e && mtime <= now && now - mtime < max_age;
        if (!young) platform::remove_in(dir, name);
    }
}

}  // namespace login
