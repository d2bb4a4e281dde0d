// yt-dlp's "-J" document as a probe result: one item, a list of entries, a channel's tab or a
// bare link to follow; refusals of live streams and pages without media; live-stream guesses.
#include <re2/re2.h>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/hls.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/model/login.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"
#include "core/engine/ytdlp/hosts.hpp"

namespace engine::ytdlp {
namespace {

using detail::YT_WEB;


// Removes every trailing slash, so that "/videos/" and "/videos//" both pass the ends_with tests
// on tab names.
std::string trim_slashes(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

// Common exit for refusals that callers catch as FailureError. starts_at is passed on unchanged;
// single gives it in milliseconds.
[[noreturn]] void refuse(errors::ErrorCode code, std::string message, std::string_view raw,
                         std::optional<std::int64_t> starts_at = std::nullopt) {
    auto f = errors::Failure::make(code, std::move(message), raw);
    f.starts_at = starts_at;
    throw errors::FailureError(std::move(f));
}

// Recognises a YouTube channel page whose entries are its tabs rather than videos, and picks one
// tab to open. Any doubt returns nullopt, and interpret then treats the document as an ordinary
// list.
std::optional<ChannelTab> channel_tab(const json::Value& doc, std::string_view link) {
    std::string page = json::string_at(doc, {"webpage_url"}).value_or(std::string(link));
    if (errors::site_name(page) != "YouTube") return std::nullopt;
    auto* entries = json::at(doc, {"entries"});
    if (!entries || !entries->is_array() || entries->empty()) return std::nullopt;
    for (const auto& e : *entries) {
        // A nested playlist is accepted without looking at its url. Anything else must link to a
        // known tab, so a single ordinary video among the entries makes the whole document a
        // normal list.
        if (json::string_at(e, {"_type"}) == "playlist") continue;
        auto url = json::string_at(e, {"url"});
        if (!url) return std::nullopt;
        auto u = trim_slashes(*url);
        bool tab = false;
        for (std::string_view end : {"/videos", "/shorts", "/streams", "/live", "/podcasts", "/releases"})
            tab = tab || u.ends_with(end);
        if (!tab) return std::nullopt;
    }
    auto url = net::Url::try_parse(page);
    if (!url) return std::nullopt;
    // Splits the path at slashes and keeps empty pieces: "/@abc/videos" gives "@abc" and "videos".
    std::vector<std::string> segs;
    {
        std::string_view path = url->path();
        if (path.starts_with('/')) path.remove_prefix(1);
        std::size_t pos = 0;
        while (true) {
            auto end = path.find('/', pos);
            segs.emplace_back(path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            if (end == std::string_view::npos) break;
            pos = end + 1;
        }
    }
    // The handle is the part of the path that names the channel, either "@abc" or two segments
    // such as "channel/abc". Other paths can't be turned into a tab address, so they are given up
    // here.
    std::string handle;
    if (!segs.empty() && segs[0].starts_with('@')) handle = segs[0];
    else if (segs.size() >= 2 && (segs[0] == "c" || segs[0] == "user" || segs[0] == "channel"))
        handle = segs[0] + "/" + segs[1];
    else return std::nullopt;
    std::string title;
    bool found = false;
    // The first key found decides. If its value isn't a string, the generic channel text is used
    // instead of trying the next key.
    for (const char* key : {"channel", "uploader", "title"}) {
        if (auto* m = json::at(doc, {key})) {
            title = m->is_string() ? m->get<std::string>() : i18n::text("这个频道");
            found = true;
            break;
        }
    }
    if (!found) title = i18n::text("这个频道");
    // Tells whether a tab exists by the end of an entry's title or, failing that, by the end of
    // its url. Nested playlists may lack a telling url, which is why the title is looked at too.
    auto any = [&](std::string_view suffix, std::string_view url_end) {
        for (const auto& e : *entries) {
            if (auto t = json::string_at(e, {"title"}); t && t->ends_with(suffix)) return true;
            if (auto u = json::string_at(e, {"url"}); u && trim_slashes(*u).ends_with(url_end)) return true;
        }
        return false;
    };
    std::string tab = "videos";
    std::string_view label = "视频";
    // The empty branch is deliberate: videos is already the default, and finding that tab must
    // stop the chain before Shorts or Live can replace it. A channel with both Videos and Shorts
    // therefore opens Videos. The same default applies when none of the three is found.
    if (any(" - Videos", "/videos")) {
    } else if (any(" - Shorts", "/shorts")) {
        tab = "shorts";
        label = "Shorts";
    } else if (any(" - Live", "/streams")) {
        tab = "streams";
        label = "直播";
    }
    return ChannelTab{.url = "https://" + std::string(YT_WEB) + "/" + handle + "/" + tab,
                      .title = std::move(title),
                      .label = label};
}

// Turns one list element into an entry. i is its zero-based position, used for the number when the
// element has no valid playlist_index, and link is the address of the list.
model::Entry to_entry(const json::Value& e, std::size_t i, std::string_view link) {
    model::Entry out;
    out.n = static_cast<std::uint32_t>(i + 1);
    if (auto* pi = json::at(e, {"playlist_index"})) {
        // Both JSON integer kinds are accepted, but a negative index is ignored and leaves i + 1
        // in place. An element at position 0 with playlist_index 5 becomes number 5.
        if (pi->is_number_unsigned()) out.n = static_cast<std::uint32_t>(pi->get<std::uint64_t>());
        else if (pi->is_number_integer() && pi->get<std::int64_t>() >= 0)
            out.n = static_cast<std::uint32_t>(pi->get<std::int64_t>());
    }
    auto id = json::string_at(e, {"id"});
    // The id is never empty: without one, the entry's number stands in, so it must be settled
    // after the number.
    out.id = id && !id->empty() ? *id : std::to_string(out.n);
    auto title = json::string_at(e, {"title"});
    out.title = title && !title->empty() ? *title : default_entry_title(out.n);
    if (auto* d = json::at(e, {"duration"}); d && d->is_number()) out.dur = d->get<double>();
    if (auto t = json::string_at(e, {"thumbnail"}); t && !t->empty()) out.thumb = *t;
    else if (auto* list = json::at(e, {"thumbnails"}); list && list->is_array()) {
        // Searches from the back, so the last thumbnail that has a url is taken.
        for (auto it = list->rbegin(); it != list->rend(); ++it)
            if (auto u = json::string_at(*it, {"url"})) {
                out.thumb = *u;
                break;
            }
    }
    auto type = json::string_at(e, {"_type"});
    auto own = json::string_at(e, {"url"});
    // An entry with its own web link can be opened by that link alone. Otherwise the address may
    // be the page shared by the whole list, so item records the number needed to pick this entry
    // out of it.
    if ((type == "url" || type == "url_transparent") && own && own->starts_with("http")) {
        out.url = *own;
    } else {
        auto page = json::string_at(e, {"webpage_url"});
        out.url = page && !page->empty() ? *page : std::string(link);
        out.item = out.n;
    }
    return out;
}

// Compiled once, on first use. The pattern needs a leading space, a date and an HH:MM time right
// at the end, so a date in the middle of a title doesn't match.
const re2::RE2& live_date() {
    static const re2::RE2 pattern(R"( \d{4}-\d{2}-\d{2} \d{2}:\d{2}$)");
    return pattern;
}

errors::Failure live(std::string_view raw) {
    return errors::Failure::make(errors::ErrorCode::Live, i18n::text("这是正在进行的直播"), raw);
}

}  // namespace

// Decides what a probe document is. Anything not marked as a playlist or multi_video goes to
// single. A list becomes a channel tab, a link to follow, one item or a set of entries; a list
// without usable entries throws.
Interpreted interpret(json::Value doc, std::string_view link, std::optional<std::uint32_t> item, bool record_live,
                      bool keep_list) {
    auto type = json::string_at(doc, {"_type"});
    if (type != "playlist" && type != "multi_video") return Probed(single(std::move(doc), link, record_live));
    // Asking for a particular item rules out a channel page, so the tab search is skipped then.
    if (!item)
        if (auto tab = channel_tab(doc, link)) return *tab;
    // These pointers reach into doc, which must stay alive and keep its array unchanged while they
    // are used. Elements that aren't objects, such as null, are dropped. In [null, A, B] without
    // playlist_index, A therefore gets number 1.
    std::vector<json::Value*> entries;
    if (auto it = doc.find("entries"); it != doc.end() && it->is_array())
        for (auto& e : *it)
            if (e.is_object()) entries.push_back(&e);
    // The value of item isn't used to index: the first usable entry is taken, so the document must
    // already be narrowed to the wanted item. A list of one is unwrapped as well, unless keep_list
    // asks for it to stay a list.
    if (item || (entries.size() == 1 && !keep_list)) {
        if (entries.empty())
            refuse(errors::ErrorCode::NoMedia, i18n::text("这个网页里没有找到视频或音频"), "playlist has no entries");
        auto& first = *entries.front();
        auto t = json::string_at(first, {"_type"});
        // The entry is just a pointer to another page, so there is nothing to vet yet. A missing
        // url gives an empty link, which the receiver has to expect.
        if (t == "url" || t == "url_transparent") return FollowLink{json::string_at(first, {"url"}).value_or("")};
        return Probed(single(std::move(first), link, record_live));
    }
    if (entries.empty()) {
        // A post made of pictures also ends up without entries, and it gets its own failure rather
        // than "no videos in this list".
        if (errors::is_image_post(link))
            throw errors::FailureError(errors::image_post("playlist has no entries (" + std::string(link) + ")"));
        refuse(errors::ErrorCode::NoMedia, i18n::text("这个列表里没有视频"), "playlist has no entries");
    }
    Entries out;
    for (std::size_t i = 0; i < entries.size(); ++i) out.entries.push_back(to_entry(*entries[i], i, link));
    out.title = json::string_at(doc, {"title"});
    out.id = json::string_at(doc, {"id"});
    return Probed(std::move(out));
}

// Accepts a document as one downloadable item or throws. Upcoming streams are refused even with
// record_live, since there is nothing to record yet; running ones are refused only without it.
Single single(json::Value item, std::string_view link, bool record_live) {
    auto status = json::string_at(item, {"live_status"});
    if (status == "is_upcoming") {
        std::optional<std::int64_t> start;
        // The timestamp is in seconds and starts_at in milliseconds: 100 becomes 100000. Without
        // an integer here the start stays unknown and the general "not started yet" text is shown.
        if (auto* ts = json::at(item, {"release_timestamp"}); ts && ts->is_number_integer())
            start = ts->get<std::int64_t>() * 1000;
        std::string message = start ? errors::live_at_text(*start) : std::string();
        if (message.empty()) message = i18n::text("直播还没开始");
        refuse(errors::ErrorCode::LiveUpcoming, std::move(message), "live_status=is_upcoming", start);
    }
    if (status == "is_live" && !record_live)
        refuse(errors::ErrorCode::Live, i18n::text("这是正在进行的直播"), "live_status=is_live");
    auto* formats = json::at(item, {"formats"});
    // A bare url is enough, because an item with one direct address may come without a formats
    // list.
    bool has = (formats && formats->is_array() && !formats->empty()) || json::string_at(item, {"url"});
    if (!has)
        refuse(errors::ErrorCode::NoMedia, i18n::text("这个网页里没有找到视频或音频"),
               "no formats (" + std::string(link) + ")");
    Single s;
    // info has to be read before the next line moves the JSON away.
    s.info = info_from_json(item);
    s.json = std::move(item);
    return s;
}

// Judges by the extractor's name alone. The key must end in "Live", with that case; the lowercased
// name must contain "live" as a whole word between separators. "site:live" matches, "livestream"
// doesn't.
bool live_extractor(const json::Value& item) {
    if (auto key = json::string_at(item, {"extractor_key"}); key && key->ends_with("Live")) return true;
    auto ex = json::string_at(item, {"extractor"});
    if (!ex) return false;
    auto low = text::ascii_lower(*ex);
    std::size_t pos = 0;
    while (pos <= low.size()) {
        auto end = low.find_first_of(" -:_", pos);
        if (low.substr(pos, end == std::string::npos ? std::string::npos : end - pos) == "live") return true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return false;
}

// Looks for signs of a live stream that live_status didn't report, from cheap to costly. It
// returns a failure instead of throwing, because vet uses it both as a refusal and as a yes/no
// answer.
std::optional<errors::Failure> live_guess(const http::Client& client, const json::Value& item, std::stop_token stop) {
    // A positive duration settles the matter before anything else, even if is_live is true; zero
    // counts as no duration.
    if (auto* d = json::at(item, {"duration"}); d && d->is_number() && d->get<double>() > 0) return std::nullopt;
    if (auto* l = json::at(item, {"is_live"}); l && l->is_boolean() && l->get<bool>()) return live("is_live=true");
    if (live_extractor(item))
        return live("no duration, extractor " + json::string_at(item, {"extractor_key"}).value_or(""));
    auto url = json::string_at(item, {"url"});
    auto protocol = json::string_at(item, {"protocol"}).value_or("");
    // The prefix covers both "m3u8" and "m3u8_native". A playlist without an end marker is still
    // growing. If it can't be read, the exception is swallowed and the item isn't called live.
    if (url && protocol.size() >= 4 && protocol.starts_with("m3u8")) {
        try {
            auto media = hls::media_of(client, *url, headers_of(item), stop);
            if (!media.ended) return live("no duration, HLS playlist has no #EXT-X-ENDLIST (" + *url + ")");
        } catch (...) {
        }
        return std::nullopt;
    }
    bool direct = false;
    if (auto* d = json::at(item, {"direct"}); d && d->is_boolean()) direct = d->get<bool>();
    bool no_video = json::string_at(item, {"vcodec"}) == "none" || json::string_at(item, {"video_ext"}) == "none";
    // Internet radio: a direct audio address without a known duration. The headers are requested
    // to see whether the answer is an endless stream; "http" also covers "https", and a failed
    // request leaves the item alone.
    if (url && direct && no_video && protocol.starts_with("http")) {
        try {
            auto h = aria2::head(client, *url, headers_of(item), login::Jar{}, stop);
            if (h.is_stream())
                return errors::radio(fmt::format("audio stream without length (icy={}): {}", h.stream ? "true" : "false",
                                                 *url));
        } catch (...) {
        }
    }
    return std::nullopt;
}

// Rewrites the JSON so that later readers see a live stream. The duration must go, as live_guess
// takes a positive one as proof of a finished recording. The early return matters because
// assigning by key to a JSON array or string would throw.
void mark_live(json::Value& item) {
    if (!item.is_object()) return;
    item["is_live"] = true;
    item["live_status"] = "is_live";
    item.erase("duration");
    if (auto it = item.find("title"); it != item.end() && it->is_string()) *it = strip_live_date(it->get<std::string>());
}

// Cuts the date and time from the end of a title and returns other titles unchanged. The pattern
// is anchored to the end, so one replacement is enough.
std::string strip_live_date(std::string_view title) {
    std::string out(title);
    re2::RE2::Replace(&out, live_date(), "");
    return out;
}

}  // namespace engine::ytdlp
