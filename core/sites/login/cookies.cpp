#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/model/config.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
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
        auto piece = util::trim_space(rest.substr(0, semi));
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            auto name = util::trim_space(piece.substr(0, eq));
            if (!name.empty()) {
                Cookie c;
                c.name = std::string(name);
                c.value = std::string(util::trim_space(piece.substr(eq + 1)));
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
        bool dom = c.is_domain_cookie();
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

CookieFile CookieFile::write(const std::filesystem::path& folder, const std::vector<Cookie>& cookies) {
    namespace fs = std::filesystem;
    try {
        fs::create_directories(folder);
    } catch (...) {
        std::throw_with_nested(errors::Context(i18n::fill("建不了 {path}", {{"path", folder.string()}})));
    }
    fs::path path = folder / ("c-" + util::random_hex(12) + ".txt");
    std::string text = netscape(cookies, now_secs());
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);

    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw fs::filesystem_error("cannot create the cookie file", path, std::error_code(errno, std::generic_category()));
    CookieFile file(tasks::Scratch::adopt(path));  // from here on the file is removed if writing fails
    ::fchmod(fd.get(), 0600);
    std::string_view left(text);
    while (!left.empty()) {
        auto n = ::write(fd.get(), left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write the cookie file", path,
                                       std::error_code(errno, std::generic_category()));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return file;
}

std::filesystem::path auth_dir(const config::Paths& paths) { return paths.root / "auth"; }

void sweep(const config::Paths& paths, std::chrono::seconds max_age) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(auth_dir(paths), ec), end;
    if (ec) return;
    auto now = fs::file_time_type::clock::now();
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code e;
        if (it->symlink_status(e).type() == fs::file_type::directory) continue;
        auto mtime = it->last_write_time(e);
        bool young = !e && mtime <= now && now - mtime < max_age;
        if (!young) fs::remove(it->path(), e);
    }
}

}  // namespace login
