/*
 * Turns a note link into an image gallery through a chain of steps, each taking what the one
 * before it gives. `note_id` picks the id out of the link, `fetch_page` downloads the page,
 * `initial_state` cuts the embedded JSON out of its text, `note_in_state` finds the note by that
 * id, and `to_gallery` builds the items, with `original` rewriting image addresses. No state is
 * kept between calls. Data that is absent or of another shape answers with none, while a failed or
 * stopped download throws.
 */
#include "core/sites/xiaohongshu.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/base/util.hpp"
#include "core/model/login.hpp"
#include "core/tools/failures.hpp"
#include "core/base/text.hpp"

namespace xiaohongshu {

namespace {

bool is_hex24(std::string_view s) noexcept {
    return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The views point into the caller's text, which must outlive them. "/a//b" gives "", "a", "", "b"
// with `keep_empty`, and "a", "b" without.
std::vector<std::string_view> split(std::string_view path, bool keep_empty) {
    std::vector<std::string_view> out;
    while (true) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (keep_empty || !seg.empty()) out.push_back(seg);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool web_address(std::string_view url) noexcept { return url.starts_with("http://") || url.starts_with("https://"); }

[[noreturn]] void network(std::string_view link, std::string_view what) {
    throw errors::FailureError(
        errors::by_code(errors::ErrorCode::Network, link, "xiaohongshu page: " + std::string(what)));
}

// The live photo's video: the first list among h264, h265 and av1 that yields an address.
std::optional<std::string> live_video(const json::Value& image) {
    auto* live = json::at(image, {"livePhoto"});
    auto* stream = json::at(image, {"stream"});
    // A still image has no video: `livePhoto` must be exactly true and `stream` must be present.
    if (!live || *live != true || !stream) return std::nullopt;
    for (auto codec : {"h264", "h265", "av1"}) {
        auto* list = json::at(*stream, {codec});
        if (!list || !list->is_array()) continue;
        std::optional<std::string> found;
        for (const auto& item : *list) {
            // Within one codec the first item with a `masterUrl`, or else with text as its first
            // backup, wins; an item with neither passes the turn to the next.
            if (auto master = json::text_at(item, {"masterUrl"})) {
                found = master;
                break;
            }
            auto* backups = json::at(item, {"backupUrls"});
            if (backups && backups->is_array() && !backups->empty() && (*backups)[0].is_string()) {
                found = (*backups)[0].get<std::string>();
                break;
            }
        }
        // Only a codec without any address moves on to the next one. An address that is not http
        // or https ends the search with no video.
        if (!found) continue;
        if (web_address(*found)) return found;
        return std::nullopt;
    }
    return std::nullopt;
}

// Tries `urlDefault`, then the `WB_DFT` entry of `infoList`, then the plain `url`; an image
// without a web address is dropped.
std::optional<engine::gallery::Item> picture(const json::Value& image) {
    std::optional<std::string> address = json::text_at(image, {"urlDefault"});
    if (!address)
        if (auto* infos = json::at(image, {"infoList"}); infos && infos->is_array())
            for (const auto& info : *infos)
                if (auto* scene = json::at(info, {"imageScene"}); scene && *scene == "WB_DFT") {
                    address = json::text_at(info, {"url"});
                    break;
                }
    if (!address) address = json::text_at(image, {"url"});
    if (!address || !web_address(*address)) return std::nullopt;
    engine::gallery::Item item;
    item.url = original(*address);
    // A changed address means `original` rewrote it, so the same image as a JPEG is kept as the
    // alternative. An unchanged one gets none.
    if (item.url != *address) item.alt = item.url + "?imageView2/2/format/jpg/q/95";
    item.live = live_video(image);
    return item;
}

}  // namespace

bool is_short(std::string_view link) {
    auto l = net::Url::try_parse(link);
    return l && !l->host().empty() && login::host_under(l->host(), SHORT_DOMAIN);
}

std::optional<std::string> note_id(std::string_view link) {
    auto l = net::Url::try_parse(link);
    if (!l || l->host().empty()) return std::nullopt;
    if (!login::host_under(l->host(), MAIN_DOMAIN) && !login::host_under(l->host(), REDNOTE_DOMAIN)) return std::nullopt;
    const auto& path = l->path();
    // A profile path counts only with a fourth segment: "/user/profile/U/N" has four and names a
    // note, while "/user/profile/U" has three and names just the user.
    bool note_path = path.starts_with("/explore/") || path.starts_with("/discovery/item/") ||
                     (path.starts_with("/user/profile/") && split(path, false).size() > 3);
    if (!note_path) return std::nullopt;
    auto segs = split(path, true);
    // Searched from the end because in a profile path the user's segment comes before the note's,
    // and it may be 24 hex digits too.
    for (auto it = segs.rbegin(); it != segs.rend(); ++it)
        if (is_hex24(*it)) return std::string(*it);
    return std::nullopt;
}

std::string host_of(std::string_view link) {
    auto l = net::Url::try_parse(link);
    return l ? l->host() : std::string();
}

bool signed_in(const login::Jar& jar) { return jar.header_for(HOME) || jar.header_for(REDNOTE_HOME); }

Page fetch_page(std::string_view link, std::optional<std::string_view> base, const login::Jar* jar,
                const http::Client& client, std::stop_token stop, std::chrono::milliseconds limit) {
    http::Request req;
    auto parsed = net::Url::try_parse(link);
    if (base && parsed) req.url = std::string(*base) + parsed->path() + "?" + parsed->query().value_or("");
    else req.url = std::string(link);
    req.headers.push_back({"Referer", std::string(HOME)});
    req.headers.push_back({"Accept-Language", "zh-CN,zh;q=0.9"});
    // The jar is copied into the callback, so the request does not lean on the caller's pointer.
    // Cookies are looked up for the address being asked, and a `base` origin gets none.
    if (jar && !base) req.cookies = [jar = *jar](const std::string& url) { return jar.header_for(url); };
    // Covers both phases together: a limit of 20 seconds gives 40 here, and the watchdog below
    // tells the phases apart.
    req.timeout = 2 * limit;

    // One limit for the answer to begin and one for its body; a watchdog stops the transfer.
    enum class Phase { Waiting, Body, Done };
    std::mutex lock;
    std::condition_variable_any wake;
    Phase phase = Phase::Waiting;  // guarded by `lock`
    std::optional<std::string_view> expired;  // guarded by `lock`
    // The caller's stop and the watchdog both end the transfer through this one source, so `stop`
    // and `expired` are needed afterwards to tell which it was.
    std::stop_source stopper;
    std::stop_callback forward(stop, [&] { stopper.request_stop(); });
    // Declared after the lock, the condition and the stop source it uses, so it is stopped and
    // joined before they are destroyed.
    std::jthread watchdog([&](std::stop_token done) {
        std::unique_lock l(lock);
        // The wait answers false both when time runs out and when the watchdog itself is told to
        // quit, hence the check of `done` before blaming a time-out.
        if (!wake.wait_for(l, done, limit, [&] { return phase != Phase::Waiting; })) {
            if (!done.stop_requested()) expired = "timeout", stopper.request_stop();
            return;
        }
        // A fresh `limit` starts once the body has begun. If the phase went straight from Waiting
        // to Done, as with an empty answer, this returns at once.
        if (!wake.wait_for(l, done, limit, [&] { return phase == Phase::Done; }) && !done.stop_requested())
            expired = "timeout reading body", stopper.request_stop();
    });
    auto set_phase = [&](Phase p) {
        std::lock_guard l(lock);
        phase = p;
        wake.notify_all();
    };

    std::string body;
    bool too_large = false;
    http::Response response;
    try {
        response = client.stream(
            req,
            [&](std::string_view chunk) {
                // The first chunk ends the wait for an answer and starts the body's own time
                // limit.
                if (body.empty()) set_phase(Phase::Body);
                // Checked before appending, so `body` never grows past MAX_PAGE; a page of exactly
                // that size still passes.
                if (body.size() + chunk.size() > MAX_PAGE) {
                    too_large = true;
                    return false;
                }
                body.append(chunk);
                return true;
            },
            stopper.get_token());
    } catch (const http::Error& e) {
        set_phase(Phase::Done);
        watchdog.request_stop();
        // After the join nothing else writes `expired`, so it can be read below without the lock.
        watchdog.join();
        // The order of these tests matters. The caller's stop comes first, then the watchdog's,
        // since either may surface as a Cancelled error; only then does the error speak for
        // itself.
        if (stop.stop_requested()) throw errors::Cancelled();
        if (expired) network(link, *expired);
        if (e.kind == http::Error::Kind::Cancelled) throw errors::Cancelled();
        if (e.is_timeout()) network(link, body.empty() ? "timeout" : "timeout reading body");
        network(link, e.what());
    }
    set_phase(Phase::Done);
    if (stop.stop_requested()) throw errors::Cancelled();
    if (too_large) network(link, "page larger than " + std::to_string(MAX_PAGE) + " bytes");
    return {response.url, std::move(body)};
}

std::optional<json::Value> initial_state(std::string_view page) {
    constexpr std::string_view MARK = "window.__INITIAL_STATE__";
    std::size_t from = 0;
    std::string_view rest;
    while (true) {
        auto pos = page.find(MARK, from);
        if (pos == std::string_view::npos) return std::nullopt;
        auto i = pos + MARK.size();
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r' ||
                                   page[i] == '\f' || page[i] == '\v'))
            ++i;
        // Only a single "=" is an assignment. A comparison such as "==" or a bare mention is
        // passed over and the search goes on behind it.
        if (i < page.size() && page[i] == '=' && (i + 1 >= page.size() || page[i + 1] != '=')) {
            rest = page.substr(i + 1);
            break;
        }
        from = pos + MARK.size();
    }
    // The first closing tag ends the script, as it does for an HTML parser, even inside a string.
    auto end = rest.find("</script>");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = text::trim(rest.substr(0, end));
    while (text.ends_with(';')) text.remove_suffix(1);

    // The page's script may hold bare `undefined`, which JSON does not know.
    constexpr std::string_view UNDEFINED = "undefined";
    std::string copy;
    copy.reserve(text.size());
    // Tracks JSON strings so that only bare words are replaced: {"a":undefined,"b":"undefined"}
    // becomes {"a":null,"b":"undefined"}.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            copy += c;
            // An escape is copied together with the character after it, so \" does not end the
            // string.
            if (c == '\\' && i + 1 < text.size()) copy += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            copy += c;
            continue;
        }
        if (text.substr(i).starts_with(UNDEFINED)) {
            char before = i ? text[i - 1] : ' ';
            // A letter, digit or underscore in front means this is the tail of a longer word,
            // which is left as it stands.
            bool word = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                        (before >= '0' && before <= '9') || before == '_';
            if (!word || i == 0) {
                copy += "null";
                // Skips eight of the nine characters; the loop's own step takes the last.
                i += UNDEFINED.size() - 1;
                continue;
            }
        }
        copy += c;
    }
    try {
        return json::parse(copy);
    } catch (const errors::Error&) {
        return std::nullopt;
    }
}

std::optional<json::Value> note_in_state(const json::Value& state, std::string_view id) {
    auto* note = json::at(state, {"note"});
    auto* map = note ? json::at(*note, {"noteDetailMap"}) : nullptr;
    if (!map) return std::nullopt;
    const json::Value* entry = json::at(*map, {id});
    // When no key of the map equals the id, the entries are scanned for a note whose own `noteId`
    // does. An empty id is never matched this way.
    if (!entry) {
        if (!map->is_object() || map->empty() || id.empty()) return std::nullopt;
        for (const auto& [key, value] : map->items()) {
            auto* n = json::at(value, {"note"});
            auto* nid = n ? json::at(*n, {"noteId"}) : nullptr;
            if (nid && nid->is_string() && nid->get_ref<const std::string&>() == id) {
                entry = &value;
                break;
            }
        }
        if (!entry) return std::nullopt;
    }
    auto* found = json::at(*entry, {"note"});
    // An entry without `imageList` counts as not found, so `to_gallery` is not handed a bare stub.
    // The note is returned as a copy, independent of `state`.
    if (!found || !found->is_object() || !found->contains("imageList")) return std::nullopt;
    return *found;
}

std::optional<engine::gallery::Gallery> to_gallery(const json::Value& note, std::string_view page) {
    // Video notes are left out here, even when they carry an image list.
    if (auto* type = json::at(note, {"type"}); type && *type == "video") return std::nullopt;
    auto* images = json::at(note, {"imageList"});
    if (!images || !images->is_array()) return std::nullopt;
    engine::gallery::Gallery g;
    // Unusable pictures are skipped one by one; the note fails only when none remain.
    for (const auto& image : *images)
        if (auto item = picture(image)) g.items.push_back(std::move(*item));
    if (g.items.empty()) return std::nullopt;
    if (auto title = json::text_at(note, {"title"})) {
        g.title = *title;
    } else if (auto desc = json::text_at(note, {"desc"})) {
        // Without a title, the first line of the description serves, cut to 60 characters and
        // freed of the "\r" of a Windows line end.
        std::string_view line(*desc);
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        g.title = std::string(text::first_chars(line, 60));
    }
    if (auto* user = json::at(note, {"user"})) g.author = json::text_at(*user, {"nickname"}).or_else([&] { return json::text_at(*user, {"nickName"}); });
    g.page = std::string(page);
    g.site = i18n::key("小红书");  // front ends show it translated
    g.referer = HOME;
    return g;
}

// Works on the path alone, so a query is dropped. The first segment must be 8 to 14 digits, the
// second is ignored, and the rest up to "!" is the key: "/12345678/ab/notes/k1!x" becomes
// "/notes/k1" on ORIGINAL_HOST. Any other shape comes back unchanged, which `picture` relies on to
// see whether a rewrite took place.
std::string original(std::string_view url) {
    auto l = net::Url::try_parse(url);
    if (!l || (!login::host_under(l->host(), IMAGE_CDN) && !login::host_under(l->host(), REDNOTE_IMAGE_CDN))) return std::string(url);
    auto segs = split(l->path(), false);
    if (segs.size() < 3) return std::string(url);
    auto first = segs[0];
    bool digits = first.size() >= 8 && first.size() <= 14 &&
                  std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::string(url);
    std::string key;
    for (std::size_t i = 2; i < segs.size(); ++i) {
        if (i > 2) key += '/';
        key += segs[i];
    }
    key = key.substr(0, key.find('!'));
    // A key that starts with "!" leaves nothing to ask for, so the address stays as it was.
    if (key.empty()) return std::string(url);
    return "https://" + std::string(ORIGINAL_HOST) + "/" + key;
}

}  // namespace xiaohongshu
