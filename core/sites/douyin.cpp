/*
 * Reads one Douyin post out of a web page loaded by webpage::reader() and turns the site's JSON
 * answer into an info object with formats or into an image gallery. probe() takes an id from the
 * link, rebuilds the page address from it and loads that page up to three times. During each load
 * a Matcher looks through the responses for one that names the id and that usable() accepts. The
 * caught answer goes to to_gallery() first and to to_info() when that finds no images. Failures
 * with a known meaning are thrown as errors::FailureError, while an empty result means that this
 * route does not apply.
 */
#include "core/sites/douyin.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/sites/login.hpp"
#include "core/base/util.hpp"
#include "core/tools/failures.hpp"
#include "core/base/text.hpp"

namespace douyin {

namespace {

bool all_digits(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length floor keeps short numbers in a path from passing as ids: "12345" is refused, "123456"
// accepted.
bool id_like(std::string_view s) noexcept { return s.size() >= 6 && all_digits(s); }

// ASCII only, so title_of() treats a Chinese character before a '#' as a word boundary.
bool is_alnum(char32_t c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The non-empty segments of a path.
std::vector<std::string_view> segments(std::string_view path) {
    // The pieces are views into the caller's path and live no longer than that text.
    // "/share//video/123456/" gives "share", "video" and "123456", because doubled and trailing
    // slashes leave empty pieces that are dropped.
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (!seg.empty()) out.push_back(seg);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A link on the site's item hosts: the main domain (not its short-link or live host) or the
// share-page domain.
std::optional<net::Url> item_link(std::string_view link) {
    auto h = host_of(link);
    if (!h) return std::nullopt;
    const auto& host = h->first;
    bool main = login::host_under(host, MAIN_DOMAIN) && host != SHORT_HOST && host != LIVE_HOST;
    if (!main && !login::host_under(host, SHARE_DOMAIN)) return std::nullopt;
    return std::move(h->second);
}

// Being noreturn, it lets callers go on as if the tested condition held, as to_info() does when it
// dereferences detail after its check.
[[noreturn]] void fail(errors::Failure failure) { throw errors::FailureError(std::move(failure)); }

// HOME has to end in a slash, since the kind is appended straight to it.
std::string page_of(std::string_view kind, std::string_view id) {
    return std::string(HOME) + std::string(kind) + "/" + std::string(id);
}

}  // namespace

std::optional<std::pair<std::string, net::Url>> host_of(std::string_view text) {
    auto link = net::Url::try_parse(text);
    if (!link || link->host().empty()) return std::nullopt;
    // The host is taken out before the link is moved into the pair.
    auto host = link->host();
    return std::pair{std::move(host), std::move(*link)};
}

bool is_short(std::string_view link) {
    auto h = host_of(link);
    return h && h->first == SHORT_HOST;
}

// The path is tried first and the modal_id query second. A note link that also carries a valid
// modal_id therefore yields a video id, and probe() then treats it as a video.
std::optional<std::string> video_id(std::string_view link) {
    auto l = item_link(link);
    if (!l) return std::nullopt;
    auto segs = segments(l->path());
    std::optional<std::string_view> candidate;
    // The id follows "video", so it is segment 1 in /video/123456 and segment 2 in
    // /share/video/123456.
    if (segs.size() >= 2 && segs[0] == "video") candidate = segs[1];
    else if (segs.size() >= 3 && segs[0] == "share" && segs[1] == "video") candidate = segs[2];
    if (candidate && id_like(*candidate)) return std::string(*candidate);
    for (const auto& [name, value] : l->query_pairs()) {
        if (name != "modal_id") continue;
        if (id_like(value)) return value;
        // The first modal_id decides; a later one is not tried when the first is no id.
        break;
    }
    return std::nullopt;
}

// Unlike video_id() it reads the path alone, with no query to fall back on.
std::optional<std::string> note_id(std::string_view link) {
    auto l = item_link(link);
    if (!l) return std::nullopt;
    auto segs = segments(l->path());
    std::optional<std::string_view> candidate;
    if (segs.size() >= 2 && segs[0] == "note") candidate = segs[1];
    else if (segs.size() >= 3 && segs[0] == "share" && (segs[1] == "slides" || segs[1] == "note")) candidate = segs[2];
    if (candidate && id_like(*candidate)) return std::string(*candidate);
    return std::nullopt;
}

// A short link is accepted here although it carries no id that probe() could use; it has to be
// resolved to its full address before probe() can do anything with it.
bool handles(std::string_view link) {
    if (!webpage::reader()) return false;
    return video_id(link) || note_id(link) || is_short(link);
}

// Accepts two kinds of answer: one with the post's details, and one that succeeded with null
// details plus a filter_detail. The second is final too, as to_info() turns it into an Unavailable
// error with the site's reason, so waiting on would gain nothing.
bool usable(std::string_view body) {
    body = text::trim_ascii(body);
    // Turns down anything but an object before the cost of a parse.
    if (!body.starts_with('{')) return false;
    json::Value v;
    try {
        v = json::parse(body);
    } catch (const errors::Error&) {
        return false;
    }
    auto detail = v.find("aweme_detail");
    if (detail != v.end() && detail->is_object()) return true;
    auto status = v.find("status_code");
    // The type is checked before the value, so a status of "0" as text does not count as success.
    bool zero = status != v.end() && status->is_number_integer() && *status == 0;
    return zero && detail != v.end() && detail->is_null() && v.contains("filter_detail");
}

// Returns the first http address without "aweme/v1" in it, and the first one with it only when
// there is no other. For a list of A (with it) and B (without) the result is B; for A alone it is
// A.
std::optional<std::string> pick_url(const json::Value& list) {
    if (!list.is_array()) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        const auto& url = item.get_ref<const std::string&>();
        if (!url.starts_with("http")) continue;
        if (url.find("aweme/v1") == std::string::npos) return url;
        if (!first) first = url;
    }
    return first;
}

// Cuts at the first tag, joins the words with single spaces, then falls back and shortens. "Sunset
// view #beach" gives "Sunset view". "#beach day" is cut at byte 0, leaves nothing, and so becomes
// the whole trimmed description; an empty description gives the id.
std::string title_of(std::string_view description, std::string_view id) {
    // A hashtag or mention ends the title; "C#" inside a word does not.
    std::size_t cut = description.size();
    char32_t prev = 0;
    bool has_prev = false;
    for (std::size_t i = 0; i < description.size();) {
        // next_char() moves i past the character, so its start is kept for a cut that leaves the
        // '#' or '@' out.
        std::size_t at_byte = i;
        char32_t c = text::next_char(description, i);
        if ((c == '#' || c == '@') && (!has_prev || !is_alnum(prev))) {
            cut = at_byte;
            break;
        }
        prev = c;
        has_prev = true;
    }
    std::string_view head = description.substr(0, cut);
    std::string title;
    for (std::size_t i = 0; i < head.size();) {
        std::size_t start = i;
        while (i < head.size()) {
            // Looks ahead on a copy, so that i stays on the character that ends the run and
            // multi-byte characters are never split.
            std::size_t j = i;
            if (text::is_space(text::next_char(head, j))) break;
            i = j;
        }
        if (i > start) {
            if (!title.empty()) title += ' ';
            title += head.substr(start, i - start);
        }
        while (i < head.size()) {
            std::size_t j = i;
            if (!text::is_space(text::next_char(head, j))) break;
            i = j;
        }
    }
    if (title.empty()) title = std::string(text::trim(description));
    if (title.empty()) title = std::string(id);
    // Counted in characters, not bytes. A title of 72 stays whole; one of 73 becomes 69 plus three
    // dots, again 72.
    if (text::count_chars(title) > 72) title = std::string(text::first_chars(title, 69)) + "...";
    return title;
}

// Adds one playable address as a format, or nothing when its key is a duplicate, contains
// "bytevc2", or has no usable address. The key is the url_key, or the format id where that is
// missing.
void Formats::add(std::string_view format_id, const json::Value& play_addr, bool h265, std::optional<double> kbps,
                  std::optional<std::int64_t> fps) {
    std::string key = json::text_at(play_addr, {"url_key"}).value_or(std::string(format_id));
    if (key.find("bytevc2") != std::string::npos) return;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    auto* list_value = json::at(play_addr, {"url_list"});
    auto url = list_value ? pick_url(*list_value) : std::nullopt;
    if (!url) return;
    // Recorded only once an address was found, so an entry without one does not block a later
    // entry with the same key.
    seen.push_back(std::move(key));
    json::Value f = json::Value::object();
    f["format_id"] = format_id;
    f["url"] = *url;
    f["ext"] = "mp4";
    f["protocol"] = "https";
    f["vcodec"] = h265 ? "h265" : "h264";
    f["acodec"] = "aac";
    f["http_headers"] = headers;
    // Sizes and rates are written only when positive; a missing key means unknown, and readers of
    // these formats must allow for that.
    if (auto w = json::integer_at(play_addr, {"width"}); w && *w > 0) f["width"] = *w;
    if (auto h = json::integer_at(play_addr, {"height"}); h && *h > 0) f["height"] = *h;
    if (auto size = json::integer_at(play_addr, {"data_size"}); size && *size > 0) f["filesize"] = *size;
    if (fps && *fps > 0) f["fps"] = *fps;
    if (kbps && *kbps > 0) f["tbr"] = *kbps;
    list.push_back(std::move(f));
}

// Builds the info object for a video post, or throws: Unavailable without details, an image-post
// failure when there are images, NoMedia when no address can be played.
json::Value to_info(const json::Value& answer, std::string_view link) {
    auto* detail = json::at(answer, {"aweme_detail"});
    if (!detail || !detail->is_object()) {
        // The reason is the site's message, then its filter code, then a fixed text.
        auto reason = json::text_at(answer, {"filter_detail", "detail_msg"})
                          .or_else([&] { return json::text_at(answer, {"filter_detail", "filter_reason"}); })
                          .value_or("aweme_detail is null");
        fail(errors::by_code(errors::ErrorCode::Unavailable, link,
                             "douyin page: " + reason + ": " + std::string(link)));
    }
    const auto& d = *detail;
    std::string id = json::text_at(d, {"aweme_id"}).or_else([&] { return video_id(link); }).value_or("");
    // probe() tries to_gallery() first, so from there this is reached only when none of the images
    // had a usable address.
    if (auto* images = json::at(d, {"images"}); images && images->is_array() && !images->empty())
        fail(errors::image_post("douyin page: image post " + id + ": " + std::string(link)));

    Formats formats;
    // Must be set before the first add(), which copies these headers into each format.
    formats.headers["Referer"] = HOME;
    const json::Value empty = json::Value::object();
    auto* video_p = json::at(d, {"video"});
    const json::Value& video = video_p ? *video_p : empty;
    // Either field being nonzero marks the stream as H.265.
    auto flag = [](const json::Value& v) { return json::integer_at(v, {"is_h265"}).value_or(0) != 0 || json::integer_at(v, {"is_bytevc1"}).value_or(0) != 0; };
    if (auto* gears = json::at(video, {"bit_rate"}); gears && gears->is_array()) {
        for (const auto& gear : *gears) {
            auto* play = json::at(gear, {"play_addr"});
            if (!play) continue;
            auto bit_rate = json::integer_at(gear, {"bit_rate"});
            // A gear without a name is named after its rate: 1200000 gives "br1200000", and a tbr
            // of 1200.
            std::string format_id = json::text_at(gear, {"gear_name"}).value_or("br" + std::to_string(bit_rate.value_or(0)));
            std::optional<double> kbps;
            if (bit_rate) kbps = static_cast<double>(*bit_rate) / 1000.0;
            formats.add(format_id, *play, flag(gear), kbps, json::integer_at(gear, {"FPS"}));
        }
    }
    // The video's own address is a fallback for when no gear gave a format; its bit rate is
    // unknown.
    if (formats.list.empty())
        if (auto* play = json::at(video, {"play_addr"})) formats.add("play_addr", *play, flag(video), std::nullopt, std::nullopt);

    auto tbr = [](const json::Value& f) { return f.contains("tbr") ? f["tbr"].get<double>() : 0.0; };
    auto is_h264 = [](const json::Value& f) { return f["vcodec"] == "h264"; };
    // With H.264 present, an H.265 format stays only if its rate beats the best H.264 one. With
    // H.264 at 900 and 1500 and H.265 at 1200 and 2000, the 1200 goes and the 2000 stays. An H.265
    // format of unknown rate counts as 0 and goes too. Without any H.264 the list is left alone.
    if (std::any_of(formats.list.begin(), formats.list.end(), is_h264)) {
        double best = 0;
        for (const auto& f : formats.list)
            if (is_h264(f)) best = std::max(best, tbr(f));
        std::erase_if(formats.list, [&](const json::Value& f) { return !is_h264(f) && !(tbr(f) > best); });
    }
    if (formats.list.empty())
        fail(errors::by_code(errors::ErrorCode::NoMedia, link,
                             "douyin page: no playable address in aweme detail: " + std::string(link)));

    auto desc = json::text_at(d, {"desc"}).value_or("");
    json::Value info = json::Value::object();
    info["_type"] = "video";
    info["id"] = id;
    info["title"] = title_of(desc, id);
    info["description"] = desc;
    info["webpage_url"] = page_of("video", id);
    info["original_url"] = link;
    info["webpage_url_domain"] = MAIN_DOMAIN;
    info["extractor"] = "Douyin";
    info["extractor_key"] = "Douyin";
    info["ext"] = "mp4";
    info["epoch"] = login::now_secs();
    if (auto t = json::integer_at(d, {"create_time"})) info["timestamp"] = *t;
    // Milliseconds to seconds: 15300 becomes 15.3.
    if (auto ms = json::integer_at(video, {"duration"}); ms && *ms > 0) info["duration"] = static_cast<double>(*ms) / 1000.0;
    if (auto nick = json::text_at(d, {"author", "nickname"})) {
        info["uploader"] = *nick;
        info["channel"] = *nick;
    }
    if (auto uid = json::text_at(d, {"author", "unique_id"}).or_else([&] { return json::text_at(d, {"author", "uid"}); })) info["uploader_id"] = *uid;
    if (auto sec = json::text_at(d, {"author", "sec_uid"})) {
        info["channel_id"] = *sec;
        info["uploader_url"] = page_of("user", *sec);
    }
    // The cover is used when origin_cover is missing or holds no usable address.
    std::optional<std::string> thumb;
    if (auto* l = json::at(video, {"origin_cover", "url_list"})) thumb = pick_url(*l);
    if (!thumb)
        if (auto* l = json::at(video, {"cover", "url_list"})) thumb = pick_url(*l);
    if (thumb) info["thumbnail"] = *thumb;
    if (auto w = json::integer_at(video, {"play_addr", "width"}); w && *w > 0) info["width"] = *w;
    if (auto h = json::integer_at(video, {"play_addr", "height"}); h && *h > 0) info["height"] = *h;
    if (auto c = json::integer_at(d, {"statistics", "digg_count"})) info["like_count"] = *c;
    if (auto c = json::integer_at(d, {"statistics", "comment_count"})) info["comment_count"] = *c;
    if (auto c = json::integer_at(d, {"statistics", "share_count"})) info["repost_count"] = *c;
    info["formats"] = std::move(formats.list);
    return info;
}

// Returns none when the answer is no image post or no image has an address, which sends probe() on
// to to_info(). A single image without an address is skipped and the rest are kept.
std::optional<engine::gallery::Gallery> to_gallery(const json::Value& answer, std::string_view link) {
    auto* detail = json::at(answer, {"aweme_detail"});
    if (!detail || !detail->is_object()) return std::nullopt;
    auto* images = json::at(*detail, {"images"});
    if (!images || !images->is_array() || images->empty()) return std::nullopt;
    engine::gallery::Gallery g;
    for (const auto& image : *images) {
        std::vector<std::string> candidates;
        if (auto* list = json::at(image, {"url_list"}); list && list->is_array())
            for (const auto& u : *list)
                if (u.is_string() && u.get_ref<const std::string&>().starts_with("http")) candidates.push_back(u.get<std::string>());
        if (candidates.empty()) continue;
        // Prefers a JPEG, judged by the part before '?', so "a.webp?f=jpeg" does not match while
        // "a.jpg?x=1" does. Without a match the first address is taken.
        auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const std::string& u) {
            std::string_view before = std::string_view(u).substr(0, u.find('?'));
            return before.find("jpeg") != std::string_view::npos || before.ends_with(".jpg");
        });
        engine::gallery::Item item;
        item.url = chosen != candidates.end() ? *chosen : candidates.front();
        if (auto* v = json::at(image, {"video", "play_addr", "url_list"})) item.live = pick_url(*v);
        g.items.push_back(std::move(item));
    }
    if (g.items.empty()) return std::nullopt;
    std::string id = json::text_at(*detail, {"aweme_id"}).or_else([&] { return note_id(link); }).value_or("");
    g.title = title_of(json::text_at(*detail, {"desc"}).value_or(""), id);
    g.author = json::text_at(*detail, {"author", "nickname"});
    g.page = std::string(link);
    g.site = i18n::key("抖音");  // front ends show it translated
    g.referer = HOME;
    return g;
}

// Judges one response at a time. Those whose address lacks the needle are passed over without
// being counted; among the others the first two unusable bodies mean wait and the third gives up.
webpage::Verdict Matcher::operator()(std::string_view url, std::string_view body) {
    if (url.find(needle_) == std::string_view::npos) return webpage::Verdict::Wait;
    if (usable(body)) return webpage::Verdict::Take;
    return ++unusable_ > 2 ? webpage::Verdict::GiveUp : webpage::Verdict::Wait;
}

// Returns none without a reader, without an id in the link, or when the reader throws, and throws
// Cancelled on a stop. The note callback must not be empty, as it is called before each retry.
std::optional<Probed> probe(std::string_view link, const std::function<void(const std::string&)>& note,
                            std::stop_token stop) {
    constexpr int ATTEMPTS = 3;
    auto reader = webpage::reader();
    if (!reader) return std::nullopt;
    auto vid = video_id(link);
    auto nid = vid ? std::nullopt : note_id(link);
    if (!vid && !nid) return std::nullopt;
    const std::string& id = vid ? *vid : *nid;
    // Built from the id alone, so the rest of the original link is dropped; errors and results
    // refer to this address.
    std::string page = page_of(vid ? "video" : "note", id);
    SPDLOG_INFO("抖音 {}：下载引擎读不了，从看不见的网页里读（{}）", id, page);

    std::optional<std::string> last;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (stop.stop_requested()) throw errors::Cancelled();
        webpage::Capture capture;
        capture.url = page;
        capture.limit = std::chrono::seconds(20);
        // A new matcher for each attempt starts the count of unusable bodies at zero again.
        capture.matcher = Matcher(id);
        webpage::Outcome outcome;
        try {
            outcome = reader->capture(capture, stop);
        } catch (const std::exception& e) {
            // Checked first, so that an exception raised while stopping is reported as a cancel
            // and not as a page that would not open.
            if (stop.stop_requested()) throw errors::Cancelled();
            SPDLOG_WARN("抖音 {}：看不见的网页打不开：{}", id, errors::full_text(e));
            return std::nullopt;
        }
        // A capture cut short by the stop holds nothing to trust or to retry.
        if (stop.stop_requested()) throw errors::Cancelled();
        SPDLOG_DEBUG("douyin page {}: {} responses caught", id, outcome.caught);
        // Kept across attempts, so the final error can still quote an earlier response when the
        // last attempt saw none.
        if (outcome.last) last = outcome.last;
        if (!outcome.body) {
            if (attempt < ATTEMPTS) note(i18n::text("抖音网页这次没给出视频信息，重新打开再试一次"));
            continue;
        }
        json::Value answer;
        try {
            answer = json::parse(*outcome.body);
        } catch (const std::exception& e) {
            fail(errors::by_code(errors::ErrorCode::Unknown, page,
                                 std::string("douyin page: bad aweme detail JSON: ") + e.what()));
        }
        // The gallery has to be tried first, because to_info() throws on a post with images.
        if (auto gallery = to_gallery(answer, page)) return Probed(std::move(*gallery));
        return Probed(to_info(answer, page));
    }
    // Limited to 120 characters to keep the error text short.
    std::string seen = last ? std::string(text::first_chars(*last, 120)) : "no response";
    fail(errors::by_code(errors::ErrorCode::NeedVerify, page,
                         "douyin page: no aweme detail after " + std::to_string(ATTEMPTS) + " tries (last: " + seen +
                             "): " + page));
}

}  // namespace douyin
