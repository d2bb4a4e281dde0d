/*
 * Keeps the record of which sites were logged in to or verified, and turns it into a choice of
 * cookies for a link. Records go from disk through load and read_logins into Logins, are changed
 * in memory by mark and tell_once, and reach the disk again only through save. plan ties this
 * together: it looks a link up with find_for_url and falls back to a browser setting.
 */
#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/json.hpp"
#include "core/sites/channels.hpp"
#include "core/platform/files.hpp"
#include "core/base/text.hpp"

namespace login {

namespace {
// logins.json holds one short record per site and the sites already told about: a few
// kilobytes. A mebibyte is far more, and a larger (or sparse) file is refused from its size.
constexpr std::size_t LOGINS_FILE_MAX = 1024 * 1024;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sign-in records

json::Value to_json(const Logins& logins) {
    json::Value sites = json::Value::array();
    for (const auto& r : logins.sites) {
        json::Value j = json::Value::object();
        j["site"] = r.site;
        j["how"] = r.how == How::Login ? "login" : "verify";
        if (r.at) j["at"] = *r.at;
        sites.push_back(std::move(j));
    }
    json::Value j = json::Value::object();
    j["sites"] = std::move(sites);
    j["told"] = logins.told;
    return j;
}

Logins read_logins(const json::Reader& r) {
    r.object("struct Logins");
    Logins logins;
    if (auto sites = r.get("sites")) {
        for (std::size_t i = 0, n = sites->size(); i < n; ++i) {
            auto item = sites->at(i);
            item.object("struct Record");
            Record rec;
            auto site = item.need("site");
            rec.site = site.str();
            auto how = item.need("how");
            auto how_text = how.str();
            // Accepts just the two words that to_json writes; a third word is reported through
            // how.fail.
            if (how_text == "login") rec.how = How::Login;
            else if (how_text == "verify") rec.how = How::Verify;
            else how.fail("unknown variant `" + how_text + "`, expected `login` or `verify`");
            if (auto at = item.opt("at")) rec.at = at->i64();
            logins.sites.push_back(std::move(rec));
        }
    }
    if (auto told = r.get("told"))
        for (std::size_t i = 0, n = told->size(); i < n; ++i) logins.told.push_back(told->at(i).str());
    return logins;
}

Logins Logins::load(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::read_regular(path, LOGINS_FILE_MAX);
    } catch (const std::filesystem::filesystem_error& e) {
        // A file that is there but cannot be read is kept aside too: saving the empty records
        // would otherwise replace it.
        if (e.code() != std::errc::no_such_file_or_directory) (void)platform::move_aside(path, e.what());
        return {};
    }
    try {
        // Text that does not parse or lacks a needed field ends like an unreadable file: set
        // aside, with empty records returned, so that a later save does not overwrite it.
        auto value = json::parse_strict(text);
        return read_logins(json::Reader(value));
    } catch (const errors::Error& e) {
        (void)platform::move_aside(path, e.what());
        return {};
    }
}

void Logins::save(const std::filesystem::path& path) const { platform::write_atomic(path, json::pretty(to_json(*this))); }

const Record* Logins::get(std::string_view key) const noexcept {
    for (const auto& r : sites)
        if (r.site == key) return &r;
    return nullptr;
}

const Record* Logins::find_for_url(std::string_view link) const {
    auto key = site_key(link);
    if (!key) return nullptr;
    // A link of a listed site has one exact key, so a plain lookup is enough; a host key may also
    // be covered by a record for a parent domain.
    if (!detail::host_key(*key)) return get(*key);
    auto host = host_of(link);
    if (!host) return nullptr;
    const Record* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& r : sites) {
        auto h = detail::host_key(r.site);
        if (!h || !host_under(*host, *h)) continue;
        // The longest matching host wins: with records for example.org and a.example.org, a link
        // on a.example.org takes the latter whatever their order. Equal lengths go to the later
        // record.
        if (!best || h->size() >= best_len) {
            best = &r;
            best_len = h->size();
        }
    }
    return best;
}

void Logins::mark(std::string_view key, How how, std::optional<std::int64_t> at) {
    for (auto& r : sites) {
        if (r.site != key) continue;
        // A verification never downgrades an earlier login, while a login replaces a verification;
        // the time is still updated when one is given.
        if (!(how == How::Verify && r.how == How::Login)) r.how = how;
        if (at) r.at = at;
        return;
    }
    sites.push_back({std::string(key), how, at});
}

bool Logins::tell_once(std::string_view key) {
    if (std::find(told.begin(), told.end(), key) != told.end()) return false;
    told.emplace_back(key);
    return true;
}

// The first rule that fits decides. Share links ignore cookies, page and browser setting; YouTube
// without youtube_ok gets nothing even when cookies are at hand; fresh cookies beat a stored
// login; the link's own record beats the page's.
Plan plan(std::string_view link, std::optional<std::string_view> page, bool has_cookies, bool youtube_ok,
          const Logins& logins, std::string_view browser_setting) {
    if (channels::is_share(link)) {
        if (logins.get("yuanbao")) return Plan::stored("yuanbao");
        return Plan::none();
    }
    if (!youtube_ok && (is_youtube(link) || (page && is_youtube(*page)))) return Plan::none();
    if (has_cookies) return Plan::fresh();
    const Record* rec = logins.find_for_url(link);
    if (!rec && page) rec = logins.find_for_url(*page);
    if (rec) return Plan::stored(rec->site);
    if (auto b = browser_arg(browser_setting)) return Plan::browser(std::string(*b));
    return Plan::none();
}

}  // namespace login
