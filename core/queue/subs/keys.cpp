// What a list link is, and the keys of lists, entries and formats.
#include <cmath>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/model/login.hpp"
#include "core/net/address.hpp"
#include "core/net/net.hpp"
#include "core/queue/subs.hpp"
#include "core/sites/login.hpp"

namespace subs {

namespace {

// One subscription format and the request fields it stands for. An absent quality is passed on as
// absent.
struct FmtRow {
    std::string_view name;
    std::optional<std::string_view> quality;
    std::string_view format;
    bool audio_only;
};
// The single table behind both `check_fmt` and `fmt_req`, so a new row is accepted and translated
// at once.
constexpr FmtRow FORMATS[] = {
    {"best", std::nullopt, "MP4", false},  {"720p", "720p", "MP4", false},   {"1080p", "1080p", "MP4", false},
    {"webm", std::nullopt, "WebM", false}, {"mkv", std::nullopt, "MKV", false}, {"keep", std::nullopt, "保持原格式", false},
    {"mp3", std::nullopt, "MP3", true},    {"aac", std::nullopt, "AAC", true},  {"flac", std::nullopt, "FLAC", true},
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string list_kind(std::string_view raw) {
    auto url = net::Url::try_parse(text::trim(raw));
    // A link that does not parse is "post" as well, so callers never have to handle an error here.
    if (!url) return "post";
    const std::string host = text::ascii_lower(login::without_www(url->host()));
    const std::string path = text::ascii_lower(url->path());
    const std::string query = url->query().value_or("");

    // The feed test comes before the host tests, so a feed on a video site, such as
    // youtube.com/feeds/videos.xml, is a podcast and not a "post". The path was lowercased but the
    // query was not, so "format=rss" must match exactly.
    if ((path.size() >= 4 && (path.ends_with(".xml") || path.ends_with(".rss"))) || contains(path, "/feed") ||
        contains(path, "/rss") || contains(query, "format=rss"))
        return "podcast";
    if (login::host_under(host, "youtube.com")) {
        bool list = false;
        for (const auto& [name, _] : url->query_pairs())
            if (name == "list") list = true;
        // A video opened from within a list, /watch?v=a&list=b, is not taken as the list; it
        // matches none of the tests below and ends as "post".
        if (list && !path.starts_with("/watch")) return "playlist";
        if (path.starts_with("/playlist")) return "playlist";
        for (std::string_view p : {"/@", "/channel/", "/c/", "/user/"})
            if (path.starts_with(p)) return "channel";
        return "post";
    }
    if (login::host_under(host, "bilibili.com")) {
        // On the space host every page is a channel unless its path names a collection: /123 is a
        // channel, /123/favlist a playlist.
        if (host.starts_with("space."))
            return contains(path, "/channel/") || contains(path, "/favlist") || contains(path, "/lists/") ? "playlist"
                                                                                                        : "channel";
        return contains(path, "/medialist/") || contains(path, "/list/") ? "playlist" : "post";
    }
    // For these hosts the path is not examined, so even a link to a single item answers "channel";
    // the probe in `fetch` still has to find a list.
    for (std::string_view domain : {"soundcloud.com", "vimeo.com", "twitch.tv"})
        if (login::host_under(host, domain)) return "channel";
    return "post";
}

std::optional<std::string> list_key(std::string_view url, std::optional<std::string_view> list_id) {
    if (!list_id) return std::nullopt;
    auto id = text::trim(*list_id);
    if (id.empty()) return std::nullopt;
    // With site key "s" and id " PL1 " the key is "s:PL1"; without a site key it is ":PL1".
    return login::site_key(url).value_or("") + ":" + std::string(id);
}

std::string entry_key(const model::Entry& entry) {
    // Keys are tried from most to least stable. yt-dlp can carry extra data in the URL fragment,
    // and a forced video id found there is preferred to the entry's own id and URL.
    if (auto url = net::Url::try_parse(entry.url); url && url->fragment()) {
        for (const auto& [name, value] : net::parse_form(*url->fragment())) {
            if (name != "__youtubedl_smuggle") continue;
            try {
                auto doc = json::parse(value);
                if (auto* id = json::at(doc, {"force_videoid"}); id && id->is_string()) {
                    auto trimmed = text::trim(id->get_ref<const std::string&>());
                    if (!trimmed.empty()) return "guid:" + std::string(trimmed);
                }
            } catch (const std::exception&) {
            }
            break;
        }
    }
    // An id equal to the entry's position is no identity, since positions shift when new entries
    // arrive: entry 3 with id "3" is keyed by its URL. Without a URL that id is all that remains.
    if (!entry.id.empty() && entry.id != std::to_string(entry.n)) return "id:" + entry.id;
    return entry.url.empty() ? entry.id : entry.url;
}

void check_fmt(std::string_view fmt) {
    for (const auto& row : FORMATS)
        if (row.name == fmt) return;
    throw errors::Error(fmt::format("unknown subscription format: {}", fmt));
}

FmtReq fmt_req(std::string_view fmt) {
    for (const auto& row : FORMATS)
        if (row.name == fmt)
            return {row.quality ? std::optional<std::string>(*row.quality) : std::nullopt, std::string(row.format),
                    row.audio_only};
    // An unknown name does not throw here but gets the same values as "best"; `check_fmt` is the
    // one that refuses.
    return {std::nullopt, "MP4", false};
}

std::optional<std::string> dur_text(std::optional<double> seconds) {
    // Past what a whole number of seconds can hold, a length is nonsense from the feed.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds >= 1e15) return std::nullopt;
    // Rounding comes before the split, so the parts always agree: 65.4 gives "1:05", and 3599.6
    // becomes 3600 and gives "1:00:00". A positive length under half a second gives "0:00".
    auto total = static_cast<std::int64_t>(std::round(*seconds));
    auto h = total / 3600, m = total % 3600 / 60, s = total % 60;
    if (total < 3600) return fmt::format("{}:{:02}", total / 60, s);
    return fmt::format("{}:{:02}:{:02}", h, m, s);
}

bool auto_allowed(std::string_view sub_url, std::string_view entry_url) {
    auto entry = net::Url::try_parse(entry_url);
    // An entry link that does not parse is never queued automatically.
    if (!entry) return false;
    auto sub = net::Url::try_parse(sub_url);
    // yt-dlp gives a "file:" enclosure the feed's own address: queued, it would fetch the feed.
    if (sub && sub->href() == entry->href()) return false;
    if (!net::local_host(entry->host())) return true;
    return sub && net::local_host(sub->host());
}

}  // namespace subs
