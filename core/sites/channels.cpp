/*
 * Turns a shared video link into a direct video address with two POST calls, and also serialises,
 * checks and compares such addresses. resolve drives the work: it checks the sign-in cookie,
 * queues for the turn, waits out the spacing, gets a token and export id through parse_result,
 * then sends both to the feed, whose answer parse_feed reads in one of two shapes. The
 * description, author and cover of the first answer travel along to fill or override feed values.
 * Expected problems leave as errors::FailureError and a stop as errors::Cancelled. The state kept
 * between calls is the one Turn, guarded by its mutex.
 */
#include "core/sites/channels.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"
#include "core/base/util.hpp"
#include "core/tools/failures.hpp"
#include "core/base/text.hpp"

namespace channels {

namespace {

// Held as a catalogue key and translated only where it is used, in changed and parse_result, so
// the text follows the language in force at that moment.
constexpr std::string_view CHANGED = i18n::key("元宝的解析方式变了，暂时下不了微信视频号");

// The first line that is not blank, trimmed and cut to 80 characters.
std::optional<std::string> first_line(const std::optional<std::string>& text) {
    // A missing text and one made only of blank lines both give nullopt, which lets default_title
    // move on to its next candidate.
    if (!text) return std::nullopt;
    for (auto line : ::text::lines(*text)) {
        line = ::text::trim(line);
        if (!line.empty()) return std::string(::text::first_chars(line, 80));
    }
    return std::nullopt;
}

// Gives "404 Not Found" for a code with a known phrase and the bare number for one without, so no
// trailing space is left behind.
std::string status_text(int status) {
    auto phrase = http::reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

// The value of the first query pair with exactly this name.
std::optional<std::string> first_param(const net::Url& url, std::string_view name) {
    for (auto& [k, v] : url.query_pairs())
        if (k == name) return v;
    return std::nullopt;
}

// Marked noreturn so that callers can end a value-returning function with it, as parse_feed does,
// and can use a pointer or optional right after a failed check.
[[noreturn]] void fail(errors::Failure failure) { throw errors::FailureError(std::move(failure)); }

// For links that were understood but hold something other than a video, hence Unsupported rather
// than the Unavailable of changed. Its callers pass text that i18n::text has already translated,
// not a key.
errors::Failure refused(std::string_view message_key_text, std::string raw) {
    return errors::Failure::make(errors::ErrorCode::Unsupported, std::string(message_key_text), raw);
}

// The turn of resolutions: holders in the order they asked, and when the last one began.
struct Turn {
    // Guards queue, next and last. It is released around calls to the caller's note.
    std::mutex lock;
    // The _any variant is needed because only it has waits that take a std::stop_token.
    std::condition_variable_any wake;
    std::deque<std::uint64_t> queue;  // the front holds the turn
    // Tickets only count up, so each Held has its own number and can be erased from the middle of
    // the queue without touching the others.
    std::uint64_t next = 0;
    // Unset until the first resolution starts, which therefore does not wait for any spacing.
    std::optional<std::chrono::steady_clock::time_point> last;
};

// A function-local static: built on first use, with thread-safe initialisation, and shared by
// every resolution in the process.
Turn& LAST() {
    static Turn turn;
    return turn;
}

// Holds the turn until dropped; a waiter that is stopped leaves the queue.
class Held {
public:
    // Takes a ticket and blocks until it reaches the front of the queue. The ticket is queued
    // before the user is told anything, so the place in line is fixed by the order of arrival and
    // not by how long note takes.
    Held(const Note& note, std::stop_token stop) : turn_(LAST()) {
        std::unique_lock l(turn_.lock);
        ticket_ = turn_.next++;
        // Must be read before the push; afterwards the queue is never empty and each caller would
        // be told to wait.
        bool busy = !turn_.queue.empty();
        turn_.queue.push_back(ticket_);
        // Until the constructor returns no destructor will run, so every way out leaves the queue.
        auto leave = [&] {
            // Erasing by value works wherever the ticket stands. Waking everyone matters because
            // the ticket may have reached the front meanwhile, and the next in line must then
            // notice that it holds the turn.
            std::erase(turn_.queue, ticket_);
            turn_.wake.notify_all();
        };
        if (busy) {
            // note is the caller's code and may be slow, so it runs without the lock; otherwise
            // every other resolution would block on it, including a holder trying to leave.
            l.unlock();
            try {
                note(i18n::text("前面还有一条视频号在解析，等它好了再解析这条"));
            } catch (...) {
                // leave changes the queue, so the lock has to be taken again before it runs.
                l.lock();
                leave();
                throw;
            }
            l.lock();
        }
        // The wait returns the value of its predicate, so false means that a stop came before the
        // turn. A ticket already at the front gets its turn even if a stop was requested; later
        // steps then see the stop.
        if (!turn_.wake.wait(l, stop, [&] { return turn_.queue.front() == ticket_; })) {
            leave();
            throw errors::Cancelled();
        }
    }
    // Runs on normal return and when an exception passes through resolve, so a failed resolution
    // also hands the turn on.
    ~Held() {
        std::lock_guard l(turn_.lock);
        std::erase(turn_.queue, ticket_);
        turn_.wake.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Waits out the spacing since the previous start, then marks this start.
    void space(std::chrono::milliseconds spacing, const Note& note, std::stop_token stop) {
        using namespace std::chrono;
        // The caller still holds the turn during this wait, so those queued behind it cannot start
        // and the gap is measured from one start to the next.
        std::unique_lock l(turn_.lock);
        auto now = steady_clock::now();
        if (turn_.last && now - *turn_.last < spacing) {
            auto missing = spacing - (now - *turn_.last);
            // Rounded down but shown as at least 1. With a spacing of 20000 ms and a start 7.5 s
            // ago, 12.5 s are missing and the note says 12; with 0.4 s missing it says 1.
            auto secs = std::max<std::int64_t>(1, duration_cast<seconds>(missing).count());
            l.unlock();
            note(i18n::fill("视频号解析得慢一点（元宝账号有被封的先例），等 {n} 秒", {{"n", secs}}));
            l.lock();
            // Counted from the time read before note ran, so time spent in note is part of the
            // wait and not added to it.
            auto until = now + missing;
            // The predicate stays false, so a notify_all from a waiter that joins or leaves cannot
            // end the pause early; only the deadline or a stop does.
            turn_.wake.wait_until(l, stop, until, [] { return false; });
            if (stop.stop_requested()) throw errors::Cancelled();
        }
        // Read afresh because time has passed since now was taken. A resolution stopped during the
        // pause throws before this line and leaves the earlier mark in place.
        turn_.last = steady_clock::now();
    }

private:
    Turn& turn_;
    std::uint64_t ticket_ = 0;
};

// Sends one POST of the resolution and reads its JSON answer, with the failures of that call.
json::Value call(const http::Client& client, const http::Request& request, std::string_view link,
                 std::string_view name, bool auth_is_login, std::stop_token stop) {
    http::Response response;
    try {
        // The request is const, so the size limit goes on a copy. Both calls of a resolution get
        // the same limit here.
        http::Request capped = request;
        capped.max_body = MAX_ANSWER;
        response = client.send(capped, stop);
    } catch (const http::Error& e) {
        // A stop can also surface as another kind of transport error; checking the token as well
        // keeps it from being reported as a network failure.
        if (e.kind == http::Error::Kind::Cancelled || stop.stop_requested()) throw errors::Cancelled();
        fail(errors::by_code(errors::ErrorCode::Network, link, std::string(name) + ": " + e.what()));
    }
    // The status is judged before the body is parsed, so an HTML error page with status 502 is
    // reported as a network failure and not as "not JSON".
    if (auto bad = bad_status(response.status, link, name, auth_is_login)) fail(std::move(*bad));
    try {
        return response.json();
    } catch (const http::Error& e) {
        // A success status with a body that is not JSON counts as a changed service.
        fail(changed(std::string(name) + " HTTP " + status_text(response.status) + ": not JSON: " + e.what()));
    }
}

}  // namespace

// Writes the keys that read_video reads back, so a new field of Video has to be added to both.
json::Value to_json(const Video& v) {
    auto opt = [](const auto& o) { return o ? json::Value(*o) : json::Value(); };
    json::Value j = json::Value::object();
    j["title"] = v.title;
    j["author"] = opt(v.author);
    j["cover"] = opt(v.cover);
    j["url"] = v.url;
    j["width"] = opt(v.width);
    j["height"] = opt(v.height);
    j["duration"] = v.duration ? json::number(*v.duration) : json::Value();
    j["spec"] = opt(v.spec);
    return j;
}

Video read_video(const json::Reader& r) {
    r.object("struct Video");
    Video v;
    auto title = r.need("title");
    v.title = title.str();
    auto url = r.need("url");
    v.url = url.str();
    // Each optional key is stored only when the reader returns something, so an absent one leaves
    // the field unset.
    if (auto x = r.opt("author")) v.author = x->str();
    if (auto x = r.opt("cover")) v.cover = x->str();
    if (auto x = r.opt("width")) v.width = x->u32();
    if (auto x = r.opt("height")) v.height = x->u32();
    if (auto x = r.opt("duration")) v.duration = x->number();
    if (auto x = r.opt("spec")) v.spec = x->str();
    return v;
}

// The host must match exactly, so subdomains do not count. "/sph/" has 5 characters, and a size
// above 5 demands at least one character after it: "/sph/Ab1" passes and "/sph/" does not.
bool is_share(std::string_view link) {
    auto l = net::Url::try_parse(link);
    if (!l || l->host() != WEB_HOST) return false;
    return l->path().starts_with("/sph/") && l->path().size() > 5;
}

std::string short_text(const json::Value& value) { return std::string(text::first_chars(json::dump(value), 200)); }

std::optional<errors::Failure> bad_status(int status, std::string_view link, std::string_view name,
                                          bool auth_is_login) {
    // Order matters from here down: a 401 or 403 without auth_is_login, and whatever else no
    // branch claims, such as 302 or 404, ends in changed.
    if (status >= 200 && status <= 299) return std::nullopt;
    std::string raw = std::string(name) + " HTTP " + status_text(status);
    if ((status == 401 || status == 403) && auth_is_login) return need_login(link, raw);
    if (status == 429) return errors::by_code(errors::ErrorCode::RateLimited, link, raw);
    if (status >= 500 && status <= 599) return errors::by_code(errors::ErrorCode::Network, link, raw);
    return changed(raw);
}

// Starts from the general NeedLogin failure for the link, then replaces message and site, because
// the sign-in that is missing is Yuanbao's and not one at the link's own host.
errors::Failure need_login(std::string_view link, std::string_view raw) {
    auto f = errors::by_code(errors::ErrorCode::NeedLogin, link, raw);
    f.message = i18n::text("下载微信视频号要先在 Klipso 里登录腾讯元宝");
    f.site = std::string(i18n::key("腾讯元宝"));  // a catalogue key: front ends show it translated
    return f;
}

// raw keeps the technical detail beside the general message shown to the user.
errors::Failure changed(std::string_view raw) {
    return errors::Failure::make(errors::ErrorCode::Unavailable, i18n::text(CHANGED), raw);
}

// Accepts only https addresses on VIDEO_DOMAIN or a host under it. resolve applies this to the
// address from the feed before returning it.
bool video_host_ok(std::string_view url) {
    auto l = net::Url::try_parse(url);
    return l && l->scheme() == "https" && login::host_under(l->host(), VIDEO_DOMAIN);
}

Parsed parse_result(const json::Value& answer) {
    // A missing code is let through, and the search for playable_url then decides. With a non-zero
    // code the service's own msg is shown if there is one.
    if (auto code = json::integer_at(answer, {"code"}, json::Blanks::Trim); code && *code != 0) {
        auto msg = json::text_at(answer, {"msg"});
        auto message = msg ? i18n::fill("元宝说：{reason}", {{"reason", *msg}}) : i18n::text(CHANGED);
        fail(errors::Failure::make(errors::ErrorCode::Unavailable, message,
                                   fmt::format("yuanbao get_parse_result code {}: {}", *code, msg.value_or(""))));
    }
    auto preview = json::text_at(answer, {"data", "playable_url"});
    if (!preview) fail(changed("yuanbao get_parse_result: no playable_url: " + short_text(answer)));
    auto link = net::Url::try_parse(*preview);
    if (!link) fail(changed("yuanbao playable_url: " + *preview));
    // The token is the key to the second call, and it exists only as a query parameter of the
    // preview address.
    auto token = first_param(*link, "token");
    if (!token || token->empty()) fail(changed("yuanbao playable_url has no token"));
    auto eid = first_param(*link, "eid");
    // An eid in the address wins; wx_export_id is the fallback for one that is absent or empty.
    if (!eid || eid->empty()) eid = json::text_at(answer, {"data", "wx_export_id"});
    if (!eid) fail(changed("yuanbao playable_url has no eid"));
    return {*token, *eid, json::text_at(answer, {"data", "desc"}), json::text_at(answer, {"data", "author"}), json::text_at(answer, {"data", "cover_url"})};
}

namespace {

// Called with objectDesc in one feed shape and feedInfo in the other, before the media fields are
// read, so a live stream or picture post gets its own message instead of "changed". A missing
// mediaType passes.
void refuse_media_type(const json::Value& holder) {
    auto type = json::integer_at(holder, {"mediaType"}, json::Blanks::Trim);
    if (type == 9) fail(refused(i18n::text("这是视频号直播，下不了"), "get_feed_info mediaType 9"));
    if (type == 2) fail(refused(i18n::text("这条视频号是图文，现在只能下视频"), "get_feed_info mediaType 2"));
}

std::optional<std::uint32_t> dimension(std::optional<std::int64_t> v) {
    // Keeps 1 up to the largest 32-bit unsigned value. The check comes before the cast, which
    // would otherwise wrap a negative or oversized number into a plausible size.
    if (v && *v >= 1 && *v <= 4294967295LL) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
}

// Tries the feed's description, then Yuanbao's, then a fixed text, each cut to its first non-blank
// line, so the title is not left empty by a missing description.
std::string default_title(const std::optional<std::string>& own, const std::optional<std::string>& desc) {
    if (auto t = first_line(own)) return *t;
    if (auto t = first_line(desc)) return *t;
    return i18n::text("微信视频号的视频");
}

Video object_shape(const json::Value& answer, const json::Value& o, const std::optional<std::string>& desc,
                   const std::optional<std::string>& author, const std::optional<std::string>& cover) {
    auto* d = json::at(o, {"objectDesc"});
    if (!d) fail(changed("get_feed_info: no objectDesc"));
    refuse_media_type(*d);
    auto* media = json::at(*d, {"media"});
    if (!media || !media->is_array() || media->empty()) fail(changed("get_feed_info: no media"));
    // Only the first media entry is used; the check above guarantees that it exists.
    const auto& m = (*media)[0];
    auto address = json::text_at(m, {"url"});
    if (!address) fail(changed("get_feed_info: media has no url"));
    std::string url = *address;
    auto append = [&](std::string_view part) {
        // The first parameter of an address takes "?", later ones "&". The test runs at each
        // append, so it sees what earlier ones added.
        url += url.find('?') != std::string::npos ? "&" : "?";
        url += part;
    };
    std::string token;
    if (auto* t = json::at(m, {"urlToken"}); t && t->is_string()) token = t->get<std::string>();
    // A view into token, which has to stay alive and unchanged while rest is in use.
    std::string_view rest = text::trim(token);
    while (!rest.empty() && (rest.front() == '?' || rest.front() == '&')) rest.remove_prefix(1);
    if (!rest.empty() && url.find(rest) == std::string::npos) append(rest);

    const json::Value* chosen = nullptr;
    std::pair<std::int64_t, std::int64_t> best{};
    if (auto* specs = json::at(m, {"spec"}); specs && specs->is_array()) {
        for (const auto& e : *specs) {
            if (!json::text_at(e, {"fileFormat"})) continue;
            auto order = json::integer_at(e, {"levelOrder"}, json::Blanks::Trim);
            // Pairs compare by levelOrder first, then by negated height, and the smallest wins.
            // Order 1 at 720 beats order 2 at 1080, while (1, -1080) beats (1, -720). A missing or
            // non-positive order ranks last. On a tie the earlier entry stays, as the comparison
            // is strict.
            std::pair<std::int64_t, std::int64_t> rank{order && *order > 0 ? *order : std::numeric_limits<std::int64_t>::max(),
                                                       -json::integer_at(e, {"height"}, json::Blanks::Trim).value_or(0)};
            if (!chosen || rank < best) {
                chosen = &e;
                best = rank;
            }
        }
    }
    Video v;
    if (chosen) {
        v.spec = json::text_at(*chosen, {"fileFormat"});
        // Asks for the chosen format in the address; a flag that is already there is left alone.
        if (url.find("X-snsvideoflag=") == std::string::npos) append("X-snsvideoflag=" + *v.spec);
    }
    v.url = url;
    v.title = default_title(json::text_at(*d, {"description"}), desc);
    // The feed's own names come first and Yuanbao's author last. The cover goes the other way:
    // Yuanbao's wins over the feed's.
    v.author = json::text_at(o, {"contact", "nickname"}).or_else([&] { return json::text_at(o, {"nickname"}); }).or_else([&] { return author; });
    v.cover = cover ? cover : json::text_at(m, {"coverUrl"});
    std::optional<std::int64_t> ms;
    if (chosen) ms = json::integer_at(*chosen, {"durationMs"}, json::Blanks::Trim);
    if (!ms)
        if (auto len = json::integer_at(m, {"videoPlayLen"}, json::Blanks::Trim)) ms = *len * 1000;
    if (ms && *ms > 0) v.duration = static_cast<double>(*ms) / 1000.0;
    auto side = [&](std::string_view key) {
        // When the chosen format has the key, its value is final: an unusable one gives an unset
        // side, not the media entry's value. This avoids mixing sizes from two sources.
        if (chosen && chosen->contains(key)) return dimension(json::integer_at(*chosen, {key}, json::Blanks::Trim));
        return dimension(json::integer_at(m, {key}, json::Blanks::Trim));
    };
    v.width = side("width");
    v.height = side("height");
    (void)answer;
    return v;
}

Video feed_info_shape(const json::Value& answer, const json::Value& f, const std::optional<std::string>& desc,
                      const std::optional<std::string>& author, const std::optional<std::string>& cover) {
    refuse_media_type(f);
    // Tries the h264 address, then the plain one, and h265 only when neither is present.
    auto address = json::text_at(f, {"h264VideoInfo", "videoUrl"})
                       .or_else([&] { return json::text_at(f, {"videoUrl"}); })
                       .or_else([&] { return json::text_at(f, {"h265VideoInfo", "videoUrl"}); });
    if (!address) fail(changed("get_feed_info: feedInfo has no videoUrl: " + short_text(answer)));
    Video v;
    v.url = *address;
    // This shape has no list of formats to rank, so the format is read from the address itself and
    // stays unset if the address names none. Width, height and duration are not filled here.
    if (auto l = net::Url::try_parse(*address)) v.spec = first_param(*l, "X-snsvideoflag");
    v.title = default_title(json::text_at(f, {"description"}), desc);
    v.author = json::text_at(answer, {"data", "authorInfo", "nickname"}).or_else([&] { return author; });
    v.cover = cover ? cover : json::text_at(f, {"coverUrl"});
    return v;
}

}  // namespace

Video parse_feed(const json::Value& answer, const std::optional<std::string>& desc,
                 const std::optional<std::string>& author, const std::optional<std::string>& cover) {
    if (auto code = json::integer_at(answer, {"errCode"}, json::Blanks::Trim); code && *code != 0) {
        // The nested title is preferred over the top-level errMsg. With neither, the failure falls
        // back to the general "changed" message.
        auto reason = json::text_at(answer, {"data", "errMsg", "title"}).or_else([&] { return json::text_at(answer, {"errMsg"}); });
        if (reason)
            fail(errors::Failure::make(errors::ErrorCode::Unavailable, i18n::fill("视频号说：{reason}", {{"reason", *reason}}),
                                       fmt::format("get_feed_info errCode {}: {}", *code, *reason)));
        fail(changed(fmt::format("get_feed_info errCode {}", *code)));
    }
    auto* data = json::at(answer, {"data"});
    auto* feed = data ? json::at(*data, {"feedInfo"}) : nullptr;
    auto* object = data ? json::at(*data, {"object"}) : nullptr;
    // object wins when both are present, as it carries formats, sizes and length that the feedInfo
    // reader does not supply.
    if (feed && !object) return feed_info_shape(answer, *feed, desc, author, cover);
    if (object) return object_shape(answer, *object, desc, author, cover);
    fail(changed("get_feed_info: no data.object or data.feedInfo: " + short_text(answer)));
}

Video resolve(const http::Client& client, std::string_view link, const login::Jar& jar, const Note& note,
              std::stop_token stop, const Config& config) {
    const std::string parse_endpoint = config.yuanbao + "/api/weixin/get_parse_result";
    auto cookie = jar.header_for(parse_endpoint);
    // Checked before queueing, so a user who is not signed in is told at once and neither waits
    // for a turn nor delays the next start.
    if (!cookie || cookie->find("hy_token=") == std::string::npos)
        fail(need_login(link, "wechat channels: not signed in to yuanbao in Klipso"));

    // Lives until resolve returns or throws, so both requests run inside one turn.
    Held turn(note, stop);
    turn.space(config.spacing, note, stop);

    http::Request parse;
    parse.method = "POST";
    parse.url = parse_endpoint;
    parse.timeout = config.timeout;
    parse.headers = {{"Accept", "application/json, text/plain, */*"},
                     {"Content-Type", "application/json"},
                     {"Origin", config.yuanbao},
                     {"Referer", config.yuanbao + "/"},
                     {"Cookie", *cookie, true}};
    // Lets the client ask the jar for the cookies of a particular address instead of being tied to
    // the header built for the first one.
    parse.cookies = [&jar](const std::string& url) { return jar.header_for(url); };
    json::Value parse_body = json::Value::object();
    parse_body["type"] = "video_channel_url";
    parse_body["url"] = link;
    parse_body["scene"] = 1;
    parse.body = json::dump(parse_body);
    auto answer = call(client, parse, link, "yuanbao get_parse_result", true, stop);

    auto code = json::integer_at(answer, {"code"}, json::Blanks::Trim);
    auto msg = json::text_at(answer, {"msg"});
    // Has to run before parse_result, which would report a code such as 401 as a plain Unavailable
    // failure. The wording of msg is also searched, so a sign-in request is recognised under other
    // codes.
    if (code == 401 || code == 403 ||
        (msg && (msg->find("登录") != std::string::npos || text::ascii_lower(*msg).find("login") != std::string::npos)))
        fail(need_login(link, "yuanbao get_parse_result: " + short_text(answer)));
    auto parsed = parse_result(answer);

    const std::string preview = config.channels + "/finder-preview/pages/feed";
    std::string page_param = preview;
    for (std::size_t pos = 0; (pos = page_param.find('/', pos)) != std::string::npos; pos += 3)
        page_param.replace(pos, 1, "%2F");
    // Current milliseconds and a random number, both in hex. Passing the random part through a
    // number drops its leading zeros.
    auto rid = fmt::format("{:x}-{:x}", util::now_ms(), std::stoul(util::random_hex(4), nullptr, 16));
    http::Request feed;
    feed.method = "POST";
    feed.url = config.channels + "/finder-preview/api/feed/get_feed_info?_rid=" + rid + "&_pageUrl=" + page_param;
    feed.timeout = config.timeout;
    feed.headers = {{"Accept", "application/json, text/plain, */*"},
                    {"Content-Type", "application/json"},
                    {"Origin", config.channels},
                    {"Referer",
                     preview + "?entry_card_type=48&comment_scene=39&appid=0&token=" + net::form_encode(parsed.token) +
                         "&entry_scene=0&eid=" + net::form_encode(parsed.export_id),
                     true}};
    json::Value feed_body = json::Value::object();
    feed_body["baseReq"] = json::Value::object();
    feed_body["baseReq"]["generalToken"] = parsed.token;
    feed_body["exportId"] = parsed.export_id;
    feed.body = json::dump(feed_body);
    // auth_is_login is false because this call carries no Yuanbao cookie, so a 401 or 403 does not
    // mean a missing sign-in and is reported as changed.
    auto feed_answer = call(client, feed, link, "get_feed_info", false, stop);

    auto video = parse_feed(feed_answer, parsed.desc, parsed.author, parsed.cover);
    if (!video_host_ok(video.url)) {
        auto l = net::Url::try_parse(video.url);
        // Only the host goes into the failure text, not the whole address with its parameters.
        fail(changed("get_feed_info: unexpected video url host: " + (l ? l->host() : std::string())));
    }
    return video;
}

// Builds a comparison key from host, path and the two parameters that tell files and formats
// apart. Addresses that differ only in, say, token get equal keys; one without encfilekey gets
// none, since it cannot be identified.
std::optional<std::string> same_file_key(std::string_view url) {
    auto l = net::Url::try_parse(url);
    if (!l) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [name, value] : l->query_pairs())
        if (name == "encfilekey" || text::ascii_lower(name) == "x-snsvideoflag") kept.emplace_back(name, value);
    if (std::none_of(kept.begin(), kept.end(), [](const auto& p) { return p.first == "encfilekey"; })) return std::nullopt;
    // Sorted so that the order of parameters in the address does not matter.
    std::sort(kept.begin(), kept.end());
    std::string key = l->host() + l->path();
    for (const auto& [name, value] : kept) key += "\n" + name + "=" + value;
    return key;
}

bool same_file(std::string_view a, std::string_view b) {
    auto ka = same_file_key(a);
    auto kb = same_file_key(b);
    // Two addresses without a key are not the same file, even if their texts are equal.
    return ka && kb && *ka == *kb;
}

}  // namespace channels
