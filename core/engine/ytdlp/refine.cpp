// Refining a successful probe: a single item is vetted (paid films, previews, direct links that
// are no media, live streams, member-only previews, paid tracks) and learns its list; a list of
// Bilibili parts gets the parts' names.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/engine/hls.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/model/detect.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"
#include "core/engine/ytdlp/hosts.hpp"

namespace engine::ytdlp {
namespace {


// Sites where vip_preview spends an extra request to add up an HLS playlist. Hosts are tested with
// login::host_under, not by plain equality as SHORT_HOSTS is.
constexpr std::string_view MEMBER_SITES[] = {"mgtv.com",      "iqiyi.com",   "v.qq.com", "youku.com",
                                             "miguvideo.com", "tv.sohu.com", "le.com"};
// Compared with the whole lowercased host, so a subdomain doesn't match. A hit changes how
// direct_not_media reports a non-media answer: Unavailable (the short link has expired) instead of
// NoMedia.
constexpr std::string_view SHORT_HOSTS[] = {"xhslink.com", "v.douyin.com", "vm.tiktok.com", "t.co",
                                            "b23.tv",      "bit.ly",       "fb.watch"};

// An unparsable link gives an empty string, which equals no entry of SHORT_HOSTS, so callers need
// no separate error path.
std::string host_of(std::string_view link) {
    auto url = net::Url::try_parse(link);
    return url ? text::ascii_lower(url->host()) : std::string();
}

bool member_site(std::string_view link) {
    const auto host = host_of(link);
    return std::ranges::any_of(MEMBER_SITES, [&](auto site) { return login::host_under(host, site); });
}

// The first bytes of a "direct" link that claims no media extension; none passes the check.
std::optional<errors::Failure> direct_not_media(const http::Client& client, std::string_view link,
                                                const json::Value& item, std::stop_token stop) {
    // Runs only when the info JSON says direct is the boolean true; a missing flag or one of
    // another type costs no request.
    auto* direct = json::at(item, {"direct"});
    if (!direct || !direct->is_boolean() || !direct->get<bool>()) return std::nullopt;
    auto ext = json::string_at(item, {"ext"}).value_or("");
    auto kind = detect::media_kind_of_ext(ext);
    if (kind == "video" || kind == "audio" || kind == "image") return std::nullopt;
    // The item's own url is preferred because that is what would be downloaded; the link stands in
    // when the item has none.
    auto url = json::string_at(item, {"url"}).value_or(std::string(link));
    if (!is_web(url)) return std::nullopt;
    http::Request r;
    r.url = url;
    r.timeout = std::chrono::seconds(15);
    // Asks for 64 bytes, enough for the signatures magic knows. A server may ignore Range and send
    // the whole body, so the callback below also trims what it keeps and returns false once 64
    // bytes are in hand.
    r.headers.push_back({"Range", "bytes=0-63"});
    // The item's headers are sent along, but not accept-encoding: a gzip-encoded body would start
    // with 1F 8B, and magic would report a web page or text as an archive.
    for (const auto& [k, v] : headers_of(item))
        if (!text::iequals(k, "accept-encoding")) r.headers.push_back({k, v});
    std::string head;
    try {
        (void)client.stream(
            r,
            [&](std::string_view piece) {
                head.append(piece.substr(0, 64 - head.size()));
                return head.size() < 64;
            },
            stop);
    } catch (...) {
        // A request that failed before the first byte proves nothing, so the item passes. If bytes
        // did arrive before the exception, they are still judged.
        if (head.empty()) return std::nullopt;
    }
    auto k = magic(head);
    // Only a positively recognised non-media type refuses the item. Unknown passes along with
    // Media, so an unfamiliar container isn't rejected.
    if (k.kind != FileKind::Kind::Other) return std::nullopt;
    auto label = kind_label(k.label);
    auto raw = "generic direct link is not media (" + label + ", ext=" + ext + "): " + url;
    auto host = host_of(link);
    if (std::ranges::find(SHORT_HOSTS, host) != std::end(SHORT_HOSTS))
        return errors::Failure::make(errors::ErrorCode::Unavailable, i18n::text("这个短链接已经失效了"), raw);
    return errors::Failure::make(errors::ErrorCode::NoMedia,
                                 i18n::fill("这个链接是一个文件（{kind}），不是视频或音频", {{"kind", label}}), raw);
}

// Spots a member-only video by comparing the advertised duration with the summed length of the HLS
// segments. A playlist that can't be fetched or read gives no verdict rather than an error.
std::optional<errors::Failure> vip_preview(const http::Client& client, std::string_view link, const json::Value& item,
                                           std::stop_token stop) {
    if (!member_site(link)) return std::nullopt;
    auto duration = json::number_at(item, {"duration"});
    auto protocol = json::string_at(item, {"protocol"}).value_or("");
    auto url = json::string_at(item, {"url"});
    // The cheap tests come first so that the playlist is fetched only for HLS items that advertise
    // at least a minute.
    if (!duration || *duration < 60 || protocol.size() < 4 || !protocol.starts_with("m3u8") || !url) return std::nullopt;
    hls::Media media;
    try {
        media = hls::media_of(client, *url, headers_of(item), stop);
    } catch (...) {
        return std::nullopt;
    }
    double total = media.duration();
    // Both a ratio and an absolute gap must hold. With a duration of 2700 s and segments of 360 s,
    // 360 is below 1620 and 2340 s are missing, so it is a preview. With 60 s and 35 s, 35 is
    // below 36 but only 25 s are missing, so it passes. A playlist without an end is skipped
    // because its sum is still growing.
    if (total > 0 && media.ended && total < 0.6 * *duration && *duration - total >= 30)
        return preview_failure(link, true, false,
                               fmt::format("segments add up to {:.0f}s, duration says {}s ({})", total,
                                           fmt::format("{}", *duration), *url),
                               total);
    return std::nullopt;
}

// Asks the Audius API whether the full track is locked. A missing id, a failed request or an
// answer without a data object counts as not gated.
std::optional<errors::Failure> audius_gated(const http::Client& client, const json::Value& item, std::stop_token stop) {
    if (json::string_at(item, {"extractor_key"}) != "Audius") return std::nullopt;
    auto id = json::string_at(item, {"id"});
    if (!id) return std::nullopt;
    auto address = endpoints().audius_api + "/v1/tracks/" + net::form_encode(*id);
    auto answer = fetch_api_json(client, address, std::chrono::seconds(15), stop);
    if (!answer) return std::nullopt;
    auto* data = json::at(*answer, {"data"});
    if (!data || !data->is_object()) return std::nullopt;
    // Either sign is enough: access.stream is false, or is_stream_gated is true together with
    // non-null stream_conditions. The gated flag without conditions doesn't count as paid.
    bool paid = false;
    if (auto* access = json::at(*data, {"access"}))
        if (auto* s = json::at(*access, {"stream"}); s && s->is_boolean() && !s->get<bool>()) paid = true;
    if (auto* g = json::at(*data, {"is_stream_gated"}); g && g->is_boolean() && g->get<bool>()) {
        auto* c = json::at(*data, {"stream_conditions"});
        if (c && !c->is_null()) paid = true;
    }
    if (!paid) return std::nullopt;
    return errors::Failure::make(
        errors::ErrorCode::NeedLogin,
        i18n::text("这首歌要付费解锁，没买只能在网页上听预览；完整版要登录买过的 Audius 账号"),
        address + ": is_stream_gated, access.stream=false");
}

}  // namespace

// Throws FailureError at the first objection, otherwise returns the item with its list attached.
// The tests that read just the JSON come before those that need the network. youtube_paid gets the
// working link, while the other checks that take a link get the original one.
Single vet(const http::Client& client, std::string_view link, std::string_view working, Single item, bool record_live,
           std::stop_token stop) {
    auto fail = [](errors::Failure f) { throw errors::FailureError(std::move(f)); };
    if (auto f = youtube_paid(working, item.json)) fail(std::move(*f));
    if (auto f = preview(link, item.json)) fail(std::move(*f));
    if (auto f = direct_not_media(client, link, item.json, stop)) fail(std::move(*f));
    bool is_live = json::string_at(item.json, {"live_status"}) == "is_live";
    bool live_now = false;
    // When recording, live_guess's failure serves as a yes/no answer and the item is marked live.
    // Otherwise the same failure is thrown to the user.
    if (record_live) {
        if (is_live || live_guess(client, item.json, stop)) {
            mark_live(item.json);
            // item.info was filled before this point, so changing the JSON alone would leave the
            // two disagreeing.
            item.info.live_status = "is_live";
            live_now = true;
        }
    } else if (auto f = live_guess(client, item.json, stop)) {
        fail(std::move(*f));
    }
    // A live item skips these checks: mark_live has erased the duration that vip_preview compares
    // against, and a running stream has no final length.
    if (!live_now) {
        if (auto f = vip_preview(client, link, item.json, stop)) fail(std::move(*f));
        if (auto f = audius_gated(client, item.json, stop)) fail(std::move(*f));
    }
    // The YouTube test is pure string work; the Bilibili one may make a request, so it runs
    // second.
    item.playlist = youtube_list_of(link);
    if (!item.playlist) item.playlist = bilibili_set(client, link, stop);
    return item;
}

// Adds the number of parts to the set named by the link. With exactly one part there is no list to
// offer, so the result is empty. If the request fails or gives no usable count, the set is still
// returned with its count unknown.
std::optional<model::PlaylistRef> bilibili_set(const http::Client& client, std::string_view link, std::stop_token stop) {
    auto set = bilibili_set_of(link);
    if (!set) return std::nullopt;
    auto answer = fetch_api_json(client, endpoints().bilibili_api + "/x/player/pagelist?bvid=" + net::form_encode(set->id),
                           std::chrono::seconds(10), stop);
    if (answer) {
        auto count = pagelist_count(*answer);
        if (count == 1u) return std::nullopt;
        set->count = count;
    }
    return set;
}

// Changes the entries in place and works only on a video link without a "p" parameter. A failed
// request isn't an error: pages stays empty and the entries just get plain part numbers.
void name_bilibili_parts(const http::Client& client, std::string_view working, std::vector<model::Entry>& entries,
                         std::stop_token stop) {
    if (!bilibili_parts(working)) return;
    auto url = net::Url::try_parse(text::trim(working));
    if (!url) return;
    std::string_view path = url->path();
    // bilibili_parts has already ensured the "/video/" prefix, so cutting 7 characters is in
    // range. "/video/BV1/" leaves "BV1/", and the next line cuts it to "BV1".
    auto rest = path.substr(7);  // after "/video/"
    auto id = std::string(rest.substr(0, rest.find('/')));
    if (id.empty()) return;
    json::Value pages = json::Value::array();
    if (auto answer = fetch_api_json(client, endpoints().bilibili_api + "/x/player/pagelist?bvid=" + net::form_encode(id),
                               std::chrono::seconds(10), stop))
        if (auto* data = json::at(*answer, {"data"}); data && data->is_array()) pages = *data;
    // Entries are matched by part number, not by position, so a partial or reordered list still
    // gets the right names.
    for (auto& e : entries) {
        const json::Value* page = nullptr;
        for (const auto& p : pages)
            if (auto* n = json::at(p, {"page"}); n && n->is_number_integer() && n->get<std::int64_t>() == e.n) {
                page = &p;
                break;
            }
        auto part = page ? json::string_at(*page, {"part"}) : std::nullopt;
        // Part 3 with a name becomes "P3 name". Without one, only a title that is still the
        // placeholder from default_entry_title shrinks to "P3"; a real title is kept.
        if (part && !part->empty()) e.title = "P" + std::to_string(e.n) + " " + *part;
        else if (e.title == default_entry_title(e.n)) e.title = "P" + std::to_string(e.n);
        // Length and picture only fill gaps; values that came with the entry win over those of the
        // page list.
        if (page) {
            if (!e.dur)
                if (auto d = json::number_at(*page, {"duration"})) e.dur = d;
            if (!e.thumb)
                if (auto t = json::string_at(*page, {"first_frame"})) e.thumb = t;
        }
    }
}

}  // namespace engine::ytdlp
