// The full probe: one yt-dlp "-J" run, the rules that explain or retry a failed run, the
// dispatcher that tries the system's own site readers first, and the short-lived cache.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/douyin.hpp"
#include "core/sites/webpage.hpp"
#include "core/sites/xiaohongshu.hpp"
#include "core/tools/failures.hpp"

namespace engine::ytdlp {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex ENDPOINTS_LOCK;
Endpoints ENDPOINTS;  // guarded by ENDPOINTS_LOCK

std::mutex HEALTH_LOCK;
// Adapts engine_health to the three arguments of a HealthCheck by giving it default updater
// options.
bool default_health(const tools::Toolbox& tools, updater::Outcome outcome, std::stop_token stop) {
    return engine_health(tools, outcome, {}, stop);
}
// Starts with the default, and set_health_check puts the default back when it is given an empty
// function.
HealthCheck HEALTH = default_health;  // guarded by HEALTH_LOCK

// Atomic because set_retry_pause may change it while another thread is probing; each pause reads
// it once, when it begins.
std::atomic<long long> RETRY_PAUSE_MS{2000};

// "at" is the time of storing, and a hit does not renew it, so an entry ages from the run that
// produced it.
struct CacheEntry {
    Clock::time_point at;
    Probed probed;
};
std::mutex CACHE_LOCK;
std::unordered_map<std::string, CacheEntry> CACHE;  // guarded by CACHE_LOCK
constexpr auto CACHE_LIFE = std::chrono::seconds(600);

// Either one ties a result to somebody's sign-in, which is why probe_cache_key refuses to make a
// key for it.
bool has_cookies_or_browser(const std::optional<login::Auth>& auth) {
    return auth && (!auth->cookies.empty() || auth->browser);
}

// A GET of an outside API's JSON; none on any error.
void pause(std::stop_token stop) {
    // A wait cut short by the stop token becomes Cancelled, so that the caller does not go on to
    // start another yt-dlp run.
    if (!util::pause(stop, std::chrono::milliseconds(RETRY_PAUSE_MS.load()))) throw errors::Cancelled();
}

// The second followed link or channel tab: yt-dlp leads nowhere.
[[noreturn]] void only_a_link(const std::string& url) {
    throw errors::FailureError(errors::Failure::make(errors::ErrorCode::NoMedia,
                                                     i18n::text("这个网页里没有找到视频或音频"),
                                                     "playlist entry is only a link: " + url));
}

// The page a native reader opens: the link itself, or where a site's short link leads
// (redirects followed, 15 s); none on any error, so that the link goes to yt-dlp as it is.
std::optional<std::string> page_link(const http::Client& client, const std::string& link, bool is_short,
                                     std::stop_token stop) {
    if (!is_short) return link;
    try {
        http::Request r;
        r.url = link;
        r.timeout = std::chrono::seconds(15);
        // The callback takes nothing from the body, because only the address the response ended on
        // is of use.
        return client.stream(r, [](std::string_view) { return false; }, stop).url;
    } catch (...) {
        // A stop is told apart from a network error here. As a plain none it would send a
        // cancelled link on to yt-dlp.
        if (stop.stop_requested()) throw errors::Cancelled();
        return std::nullopt;
    }
}

// None means "not for this reader" and lets the probe go on to yt-dlp. A thrown failure ends the
// probe at once, so it is kept for pages that show why the note can't be read.
std::optional<Probed> probe_xiaohongshu(const http::Client& client, const std::string& link, const login::Jar& jar,
                                        std::stop_token stop) {
    if (!webpage::reader()) return std::nullopt;
    auto found_note = page_link(client, link, xiaohongshu::is_short(link), stop);
    if (!found_note) return std::nullopt;
    const std::string& note = *found_note;
    auto id = xiaohongshu::note_id(note);
    // Both tests come before the page is fetched: without a note id there is nothing to look up in
    // the page, and without a sign-in the link is left to yt-dlp.
    if (!id || !xiaohongshu::signed_in(jar)) return std::nullopt;
    auto page = xiaohongshu::fetch_page(note, std::nullopt, &jar, client, stop);
    // Landing on another host means the note itself was not served. The landing address may still
    // be a note link or carry one in its redirectPath parameter, and that link is then opened
    // once.
    if (xiaohongshu::host_of(page.url) != xiaohongshu::host_of(note)) {
        std::string target = page.url;
        if (auto url = net::Url::try_parse(page.url)) {
            for (const auto& [k, v] : url->query_pairs())
                if (k == "redirectPath") {
                    if (xiaohongshu::note_id(v)) target = v;
                    // Only the first redirectPath counts, even when it holds no note id; the
                    // target then remains the landing address.
                    break;
                }
        }
        if (xiaohongshu::note_id(target)) page = xiaohongshu::fetch_page(target, std::nullopt, &jar, client, stop);
    }
    // The search covers the whole address of the last page fetched, query included. Login is
    // tested before 404, so an address holding both is reported as needing a sign-in.
    if (page.url.find("/login") != std::string::npos)
        throw errors::FailureError(
            errors::by_code(errors::ErrorCode::NeedLogin, note, "xiaohongshu page: redirected to " + page.url));
    if (page.url.find("/404") != std::string::npos || page.url.find("error_code=300031") != std::string::npos)
        throw errors::FailureError(errors::Failure::make(
            errors::ErrorCode::Unavailable,
            i18n::text("小红书说这条笔记暂时看不了：可能已经删了，或者链接不完整，用 App 里「分享」复制的完整链接试试"),
            "xiaohongshu page: " + page.url));
    // A page that passed the address tests but has no readable state is reported as a demand for
    // verification, with its size kept in the raw text for diagnosis.
    auto state = xiaohongshu::initial_state(page.text);
    if (!state)
        throw errors::FailureError(errors::by_code(
            errors::ErrorCode::NeedVerify, note,
            "xiaohongshu page: no __INITIAL_STATE__ (" + std::to_string(page.text.size()) + " bytes)"));
    // Looks for the id taken from the user's link, not from a redirect target, so a page that
    // shows some other note does not pass for the one asked for.
    auto found = xiaohongshu::note_in_state(*state, *id);
    if (!found)
        throw errors::FailureError(
            errors::by_code(errors::ErrorCode::NeedVerify, note, "xiaohongshu page: note " + *id + " not in state"));
    // When the note yields no gallery the result is none, and the link goes on to the next reader
    // and then yt-dlp.
    if (auto g = xiaohongshu::to_gallery(*found, note)) return Probed(std::move(*g));
    return std::nullopt;
}

// The result is either a gallery, passed on as it is, or info JSON that becomes a Single. Failures
// thrown by douyin::probe are not caught here, so they end the probe without a yt-dlp run.
std::optional<Probed> probe_douyin(const http::Client& client, const std::string& link, const ProbeReq& req,
                                   std::stop_token stop) {
    if (!webpage::reader()) return std::nullopt;
    auto page = page_link(client, link, douyin::is_short(link), stop);
    if (!page) return std::nullopt;
    auto found = douyin::probe(*page, req.note, stop);
    if (!found) return std::nullopt;
    if (auto* g = std::get_if<gallery::Gallery>(&*found)) return Probed(std::move(*g));
    auto& info = std::get<json::Value>(*found);
    Single s;
    // The facts must be read before the next statement moves the JSON away.
    s.info = info_from_json(info);
    s.json = std::move(info);
    return Probed(std::move(s));
}

}  // namespace

// Returns a copy, so that callers can use the addresses during a slow request without holding the
// lock.
Endpoints endpoints() {
    std::lock_guard lock(ENDPOINTS_LOCK);
    return ENDPOINTS;
}

void set_endpoints(Endpoints e) {
    std::lock_guard lock(ENDPOINTS_LOCK);
    ENDPOINTS = std::move(e);
}

void set_health_check(HealthCheck check) {
    std::lock_guard lock(HEALTH_LOCK);
    HEALTH = check ? std::move(check) : HealthCheck(default_health);
}

void set_retry_pause(std::chrono::milliseconds p) { RETRY_PAUSE_MS = p.count(); }

// No failure gives an empty outcome, which stands for success. An engine-lag failure is reported
// as Unknown whatever its own code is, and other failures keep their code.
updater::Outcome run_outcome(const errors::Failure* failure) {
    if (!failure) return std::nullopt;
    if (errors::is_engine_lag(*failure)) return errors::ErrorCode::Unknown;
    return failure->code;
}

// The probe loop reads true as "the engine was rolled back". It is possible only for a managed
// yt-dlp with a data directory, and only when note_result asks for the check after recording the
// outcome. A standard exception is logged and counts as false, so that upkeep of the engine does
// not replace the probe's own result.
bool engine_health(const tools::Toolbox& tools, updater::Outcome outcome, const updater::Options& options,
                   std::stop_token stop) {
    try {
        if (!tools.data_dir || tools.ytdlp_source() != "managed") return false;
        if (!updater::note_result(*tools.data_dir, outcome)) return false;
        return updater::health_check(*tools.data_dir, tools, options, stop);
    } catch (const std::exception& e) {
        spdlog::warn("下载引擎体检没做完：{}", e.what());
        return false;
    }
}

// Builds and runs one yt-dlp command and returns its parsed JSON. Setup errors, a failed run and
// unreadable output each become a FailureError, so the probe loop can judge them alike, while
// Cancelled passes through.
json::Value run_probe(const tools::Toolbox& tools, std::string_view link, std::optional<std::uint32_t> item,
                      const std::map<std::string, std::string>& headers, const std::vector<std::string>& args,
                      const std::optional<login::Auth>& auth, std::stop_token stop, std::chrono::milliseconds limit) {
    login::ToolArgs creds;
    tools::Command cmd;
    try {
        if (auth) creds = auth->ytdlp();
        cmd = tools.command(tools::Tool::YtDlp);
    } catch (const errors::Cancelled&) {
        // Without this clause the catch-all below would turn a cancel into an ordinary failure,
        // which the probe loop might retry.
        throw;
    } catch (...) {
        throw errors::FailureError(errors::from_error(std::current_exception(), link));
    }
    cmd.arg("-J");
    // Links that bilibili_parts accepts keep their playlist, so that their parts can come back as
    // entries.
    if (!bilibili_parts(link)) cmd.arg("--no-playlist");
    // Item 3 gives "--playlist-items 3" and reads that entry in full. Without an item the list
    // stays flat, meaning entries are not opened one by one, and it ends at entry 500.
    if (item) cmd.arg("--playlist-items").arg(std::to_string(*item));
    else cmd.arg("--flat-playlist").arg("--playlist-end").arg("500");
    for (const auto& [name, value] : headers) cmd.arg("--add-headers").arg(name + ":" + value);
    for (const auto& a : creds.args) cmd.arg(a);
    // These come after the sign-in arguments, so for an option that keeps only its last value, the
    // one in args wins.
    for (const auto& a : args) cmd.arg(a);
    // The link is an operand, never an option, whatever it starts with.
    cmd.arg("--").arg(std::string(link));
    auto ran = tools::run_full(std::move(cmd), limit, stop);
    // Cookie values are removed before the error text can enter a failure. Both failure paths
    // below must use err, not ran.err.
    auto err = auth && !auth->cookies.empty() ? auth->redact(ran.err) : ran.err;
    if (!ran.ok) throw errors::FailureError(errors::classify(err, link));
    try {
        return parse_outside_json(ran.out);
    } catch (const std::exception& e) {
        throw errors::FailureError(errors::Failure::make(
            errors::ErrorCode::Tool, i18n::text("下载组件返回的信息读不了"),
            i18n::fill("yt-dlp 返回的 JSON 无法解析：{error}", {{"error", std::string(e.what())}}) + "\n" + err));
    }
}

// Asks Dailymotion's player metadata for the site's own error and builds a clearer failure from
// it. None at any step tells the caller to keep the failure it already has.
std::optional<errors::Failure> dailymotion_failure(const http::Client& client, std::string_view link,
                                                   const errors::Failure& failure, std::stop_token stop) {
    auto url = net::Url::try_parse(link);
    if (!url) return std::nullopt;
    std::string_view path = url->path();
    std::string id;
    // Walks the path segment by segment. For "/embed/video/x7abc_title/more" it skips "embed",
    // finds "video", takes "x7abc_title" and cuts at the underscore, leaving the id "x7abc". A
    // path that ends in "/video" or "/video/" leaves the id empty.
    for (std::size_t pos = 1; pos <= path.size();) {
        auto end = path.find('/', pos);
        auto seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (seg == "video" && end != std::string_view::npos) {
            auto next = path.substr(end + 1);
            next = next.substr(0, next.find('/'));
            id = std::string(next.substr(0, next.find('_')));
            break;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (id.empty()) return std::nullopt;
    auto base = endpoints().dailymotion;
    auto meta = base + "/player/metadata/video/" + id + "?embedder=" +
                net::form_encode("https://www.dailymotion.com/video/" + id) + "&locale=en";
    auto answer = fetch_api_json(client, meta, std::chrono::seconds(15), stop);
    if (!answer || !answer->is_object()) return std::nullopt;
    auto err = answer->find("error");
    if (err == answer->end() || !err->is_object()) return std::nullopt;
    // Treats a field that is not text as absent. The code is required, while title and raw_message
    // fall back to empty text.
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = err->find(key);
        if (it == err->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto code = str("code");
    if (!code) return std::nullopt;
    auto title = str("title").value_or(""), raw = str("raw_message").value_or("");
    auto said = dailymotion_said(*code, title, raw, link);
    if (!said) return std::nullopt;
    said->raw = errors::tail(failure.raw + "\n" + meta + ": " + *code + " " + title + " " + raw);
    return said;
}

// Asks YouTube's oEmbed service whether the video can be seen without a sign-in. Only 200 means
// Yes; 400, 401, 403 and 404 mean No. Other answers, such as 429 or 500, and exceptions stay
// Unknown, so trouble with the request is not mistaken for a private video.
Public youtube_public(const http::Client& client, std::string_view link, std::stop_token stop) {
    auto id = youtube_id(link);
    if (!id) return Public::Unknown;
    http::Request r;
    r.url = endpoints().youtube_oembed + "/oembed?url=" + net::form_encode("https://www.youtube.com/watch?v=" + *id) +
            "&format=json";
    r.timeout = std::chrono::seconds(15);
    try {
        auto answer = client.stream(r, [](std::string_view) { return true; }, stop);
        if (answer.status == 200) return Public::Yes;
        if (answer.status == 400 || answer.status == 401 || answer.status == 403 || answer.status == 404)
            return Public::No;
        return Public::Unknown;
    } catch (...) {
        return Public::Unknown;
    }
}

// None means the result must be neither looked up nor stored. The key holds what shapes the
// answer: for item 3, no live recording, no kept list and no headers it is the canonical link,
// "Some(3)", "false" and "{}", each on its own line.
std::optional<std::string> probe_cache_key(const tools::Toolbox& tools, const ProbeReq& req) {
    if (tools.runner && tools.runner->kind() == "desktop") return std::nullopt;
    if (has_cookies_or_browser(req.auth) || !req.extra_args.empty()) return std::nullopt;
    std::string headers;
    try {
        json::Value h = json::Value::object();
        // Writing the headers as JSON escapes line breaks in their values, so a header can't be
        // confused with the key's own line structure.
        for (const auto& [k, v] : req.headers) h[k] = v;
        headers = json::dump(h);
    } catch (...) {
    }
    return detect::canonical(req.link) + "\n" +
           (req.playlist_item ? "Some(" + std::to_string(*req.playlist_item) + ")" : std::string("None")) + "\n" +
           (req.record_live ? "true" : "false") + "\n" + (req.keep_list ? "list\n" : "") + headers;
}

std::optional<Probed> probe_cached(const std::string& key) {
    std::lock_guard lock(CACHE_LOCK);
    auto it = CACHE.find(key);
    if (it == CACHE.end()) return std::nullopt;
    // Whole seconds are compared, so an age of 599.9 s counts as 599 and is still served, while
    // 600 s is not. An expired entry is only passed over here; probe_remember erases it later.
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.at).count() > 599) return std::nullopt;
    // The copy is made under the lock, so the caller's result stays valid when another thread
    // clears the cache.
    return it->second.probed;
}

void probe_remember(const std::string& key, const Probed& probed) {
    std::lock_guard lock(CACHE_LOCK);
    auto now = Clock::now();
    std::erase_if(CACHE, [&](const auto& kv) { return now - kv.second.at >= CACHE_LIFE; });
    // The limit is tested before inserting, so the map can reach 101 entries. The next call then
    // finds more than 100, empties it and stores only its own.
    if (CACHE.size() > 100) CACHE.clear();
    CACHE.insert_or_assign(key, CacheEntry{now, probed});
}

void probe_cache_clear() {
    std::lock_guard lock(CACHE_LOCK);
    CACHE.clear();
}

// Puts the cache around probe_url_uncached. Only successes are stored, so a failed link is read
// afresh at the next call.
Probed probe_url(const tools::Toolbox& tools, const http::Client& client, const ProbeReq& req, std::stop_token stop) {
    auto key = probe_cache_key(tools, req);
    if (key) {
        if (auto hit = probe_cached(*key)) {
            spdlog::info("10 分钟内读过 {}，直接用上次读到的信息", req.link);
            return *hit;
        }
    }
    try {
        auto probed = probe_url_uncached(tools, client, req, stop);
        if (key) probe_remember(*key, probed);
        return probed;
    } catch (const errors::FailureError& e) {
        // Without a sign-in, probe_xiaohongshu leaves the link to yt-dlp, which can't deliver an
        // image note. The failure is therefore turned into a request to sign in, which is what
        // lets the native reader open the page.
        if (e.failure.reason == "image_post" && (xiaohongshu::note_id(req.link) || xiaohongshu::is_short(req.link)))
            throw errors::FailureError(errors::by_code(errors::ErrorCode::NeedLogin, req.link,
                                                       "xiaohongshu image note needs sign-in in Klipso: " + e.failure.raw));
        throw;
    }
}

// Order matters here: WeChat Channels links are settled first, then a jump link is unwrapped, then
// the native readers try, and only then does the yt-dlp loop begin. Each pass of the loop returns
// a result, throws, or changes something and runs again.
Probed probe_url_uncached(const tools::Toolbox& tools, const http::Client& client, const ProbeReq& req,
                          std::stop_token stop) {
    login::Auth empty;
    // Without a sign-in the readers still get a jar, made from an empty Auth.
    auto jar = req.auth ? req.auth->jar() : empty.jar();
    if (errors::is_wechat_channels(req.link)) {
        if (!channels::is_share(req.link)) throw errors::FailureError(errors::wechat_channels(req.link));
        return Probed(channels::resolve(client, req.link, jar, req.note, stop, endpoints().channels));
    }
    std::string canonical = detect::canonical(req.link);
    // "canonical" stays the user's own link throughout, while "working" moves on to unwrapped,
    // followed and channel-tab addresses.
    std::string working = canonical;
    if (auto target = detect::unwrap_remote(client, req.link, stop)) {
        req.note(i18n::fill("这是跳转链接，目标是 {target}", {{"target", *target}}));
        working = *target;
    }
    if (auto found = probe_xiaohongshu(client, working, jar, stop)) return std::move(*found);
    if (auto found = probe_douyin(client, working, req, stop)) return std::move(*found);

    std::vector<std::string> args = req.extra_args;
    // Arguments from the caller that already choose a player_client count as the client retry, so
    // that choice is not replaced further down.
    bool clients_tried =
        std::ranges::any_of(args, [](const std::string& a) { return a.find("player_client") != std::string::npos; });
    // Together with clients_tried, these flags let each kind of rerun happen once. That bounds the
    // loop at five yt-dlp runs: the first, one after a rollback, one for a followed address, one
    // with other clients and one after the pause.
    bool followed = false, paused = false, rollback_noted = false;
    Public public_video = Public::Unknown;
    std::optional<std::string> channel;
    while (true) {
        std::optional<json::Value> doc;
        std::optional<errors::Failure> failure;
        try {
            // Only FailureError is caught, so a cancel leaves the loop directly.
            doc = run_probe(tools, working, req.playlist_item, req.headers, args, req.auth, stop);
        } catch (const errors::FailureError& e) {
            failure = e.failure;
        }
        HealthCheck health;
        {
            // The check is copied and called outside the lock, because it can take long and
            // set_health_check needs the same lock.
            std::lock_guard lock(HEALTH_LOCK);
            health = HEALTH;
        }
        // The check stands before the rollback_noted test on purpose: it also has to see the
        // outcome of successful runs and of runs after a rollback.
        if (health && health(tools, run_outcome(failure ? &*failure : nullptr), stop) && !rollback_noted) {
            rollback_noted = true;
            req.note(i18n::text("下载引擎的新版出了问题，已经退回上一个版本，再试一次"));
            // Only a failed run is repeated with the restored engine. A document already in hand
            // is used as it is.
            if (failure) continue;
        }
        if (doc) {
            auto interpreted = interpret(std::move(*doc), working, req.playlist_item, req.record_live, req.keep_list);
            if (auto* link = std::get_if<FollowLink>(&interpreted)) {
                require_web(link->url);  // the entry's address is the page's word, not the user's
                if (followed) only_a_link(link->url);
                followed = true;
                working = link->url;
                continue;
            }
            if (auto* tab = std::get_if<ChannelTab>(&interpreted)) {
                // Both kinds of redirection share one flag, so a channel tab reached through a
                // followed link is refused, and so is a link found inside a tab.
                if (followed) only_a_link(tab->url);
                followed = true;
                req.note(i18n::fill("这是频道主页，列出「{tab}」标签里最新的视频（{url}）",
                                    {{"tab", tab_name(tab->label)}, {"url", tab->url}}));
                // Kept for the next pass, whose list of entries gets its title from this channel
                // name.
                channel = tab->title;
                working = tab->url;
                continue;
            }
            auto probed = std::get<Probed>(std::move(interpreted));
            if (auto* s = std::get_if<Single>(&probed)) {
                auto vetted = vet(client, canonical, working, std::move(*s), req.record_live, stop);
                // Records the arguments of the run that worked, which may be the alternative
                // clients and not the caller's own.
                vetted.args = args;
                return Probed(std::move(vetted));
            }
            if (auto* e = std::get_if<Entries>(&probed)) {
                name_bilibili_parts(client, working, e->entries, stop);
                if (channel) e->title = i18n::fill("{channel} · 频道里最新的视频", {{"channel", *channel}});
            }
            return probed;
        }
        auto f = std::move(*failure);
        // Only failures with this marker are worth another request, and the old failure stands
        // when the site gives no better explanation.
        if (f.raw.find("dailymotion said:") != std::string::npos)
            if (auto better = dailymotion_failure(client, working, f, stop)) f = std::move(*better);
        // This comes before the timed retry, so a change of clients does not use up the pause. The
        // answer is also kept for the final wording below.
        if (errors::site_name(canonical) == "YouTube" && !clients_tried && engine::ytdlp::youtube_flaky(f)) {
            clients_tried = true;
            public_video = youtube_public(client, canonical, stop);
            if (public_video == Public::Yes) {
                req.note(i18n::fill("YouTube 没给出视频（{reason}），视频是公开的，换一组客户端（{clients}）再试一次",
                                    {{"reason", short_reason(f)}, {"clients", "tv_simply,web_embedded"}}));
                args = alt_clients();
                continue;
            }
        }
        // Only failures that may pass by themselves get the wait. Others, such as a needed
        // sign-in, are thrown at once.
        if (!paused && (f.code == errors::ErrorCode::Network || f.code == errors::ErrorCode::Unknown ||
                        errors::is_engine_lag(f))) {
            paused = true;
            req.note(i18n::fill("读取失败（{reason}），2 秒后自动重试", {{"reason", short_reason(f)}}));
            pause(stop);
            continue;
        }
        // With the retries used up, a video known to be public is reported as rate limited instead
        // of with yt-dlp's misleading cause. Reason and brief are cleared because they describe
        // the old cause, while the raw text stays for diagnosis.
        if (public_video == Public::Yes && engine::ytdlp::youtube_flaky(f)) {
            f.code = errors::ErrorCode::RateLimited;
            f.message = i18n::text("YouTube 这次没给出视频（视频是公开的），稍后自动重试");
            f.reason.reset();
            f.brief.reset();
        }
        throw errors::FailureError(std::move(f));
    }
}

}  // namespace engine::ytdlp
