// Adding a download: checking the request, building the job, publishing it.
#include <algorithm>
#include <array>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/detect.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/sites/channels.hpp"
#include "core/sites/detect.hpp"
#include "core/store/subs.hpp"
#include "core/tools/args.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

// ---- Request fields that reach outside programs ----

[[noreturn]] void refuse(std::string_view what) {
    throw errors::Coded("BAD_REQUEST", i18n::fill("这个下载请求带了不安全的设置：{what}", {{"what", std::string(what)}}));
}

// Looks for line breaks and NUL only; a tab, for instance, passes.
bool has_control(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void check_args(const std::vector<std::string>& args) {
    if (std::ranges::any_of(args, [](const std::string& a) { return has_control(a); })) refuse("raw_args");
    // A refusal names the offending word, which goes into the error text.
    if (auto word = args::engine_refusal(args)) refuse(*word);
}

// Accepts printable ASCII without spaces or separators: "X-Token" passes, "X Token" and "X:Token"
// do not.
bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](unsigned char c) {
        return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
    });
}

// ---- Link facts ----

std::string file_name(const net::Url& url, const std::string& host) {
    const auto& path = url.path();
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash has no last part, so the host stands in.
    if (name.empty()) name = host;
    // Run through the form parser as the value of a dummy field to undo percent escapes:
    // "a%20b.mp4" becomes "a b.mp4".
    auto pairs = net::parse_form("x=" + name);
    return pairs.empty() ? std::string() : pairs.front().second;
}

constexpr std::string_view DOT = " \xC2\xB7 ";  // middle dot between spaces

// The first matching branch sets the base, so an HLS link reads MP4 even for audio only. An "mkv"
// file with format "mp4" gives "MKV → MP4"; a page with quality "1080p" and no format gives "MP4 ·
// 1080p". Preset and section are appended in each case.
std::string format_label(const model::AddRequest& req, detect::LinkKind kind, const std::string& ext) {
    std::string label;
    if (kind == detect::LinkKind::Hls) {
        label = "MP4";
    } else if (req.audio_only) {
        label = req.format ? *req.format : "MP3";
    } else if (kind == detect::LinkKind::File) {
        std::string up = text::ascii_upper(ext);
        label = up;
        if (req.format && *req.format != "保持原格式" && !text::iequals(*req.format, up) &&
            detect::media_kind_of_ext(text::ascii_lower(up)) == "video")
            label = up + " \xE2\x86\x92 " + text::ascii_upper(*req.format);
    } else {
        label = (!req.format || *req.format == "保持原格式") ? std::string("MP4") : *req.format;
        if (req.quality && *req.quality != "最高可用") label += std::string(DOT) + *req.quality;
    }
    if (req.preset) label += std::string(DOT) + i18n::fill("预设「{name}」", {{"name", *req.preset}});
    if (req.section) label += std::string(DOT) + i18n::fill("只下 {range}", {{"range", req.section->label()}});
    return label;
}

// Decides whether add puts the job at the front of the queue. A sniffed link never is, whatever
// its origin; a missing origin counts as boosted, while "clipboard" and "agent:" origins do not.
bool boosted(const model::AddRequest& req) {
    if (req.from_sniff) return false;
    if (!req.origin) return true;
    const auto& o = *req.origin;
    return o == "extension" || o == "ui" || o.starts_with("remote:");
}

std::string origin_line(const model::AddRequest& req) {
    std::string o = req.origin.value_or("ui");
    if (o == "extension") return i18n::fill("来自浏览器插件：{url}", {{"url", req.url}});
    if (o == "clipboard") return i18n::fill("来自剪贴板：{url}", {{"url", req.url}});
    // The prefix is 6 characters long, so "agent:abc" yields "abc"; "remote:" below takes 7.
    if (o.starts_with("agent:"))
        return i18n::fill("来自 AI 助手（{client}）：{url}", {{"client", o.substr(6)}, {"url", req.url}});
    if (o.starts_with("remote:")) return i18n::fill("来自{name}：{url}", {{"name", o.substr(7)}, {"url", req.url}});
    return i18n::fill("添加链接：{url}", {{"url", req.url}});
}

// The scheme of a link that names one this program never fetches ("file" of "file:///x"); none
// for a text without one ("example.com/x", "host:8080/x").
std::optional<std::string> foreign_scheme(std::string_view link) {
    auto trimmed = text::trim(link);
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 32 || trimmed.substr(colon + 1, 1) != "/")
        return std::nullopt;
    auto scheme = text::ascii_lower(trimmed.substr(0, colon));
    auto fits = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    if (scheme.front() < 'a' || scheme.front() > 'z' || !std::ranges::all_of(scheme, fits)) return std::nullopt;
    if (scheme == "http" || scheme == "https" || scheme == "ftp") return std::nullopt;
    return scheme;
}

}  // namespace

// Throws on the first field refused. Within add it runs after the preset is applied, so values a
// preset fills in are checked as well.
void check_request(const model::AddRequest& req) {
    if (req.raw_args) check_args(*req.raw_args);
    if (req.output_dir) {
        const auto& dir = *req.output_dir;
        // Asked first because it gives a reason of its own; an empty or relative folder gets the
        // general refusal.
        if (auto why = config::save_folder_refusal(dir)) throw errors::Coded("BAD_REQUEST", *why);
        if (dir.native().empty() || !dir.is_absolute()) refuse("output_dir");
    }
    for (const auto& [name, value] : req.headers)
        if (!header_name_ok(name) || has_control(value)) refuse("headers");
    if (req.user_agent && has_control(*req.user_agent)) refuse("user_agent");
}

JobRef Core::add(model::AddRequest req) const {
    auto& in = *inner_;

    auto links = detect::pick_links(req.url);
    if (links.size() > 1)
        throw errors::Error(i18n::fill("这段文字里有{n}个链接，一次给一个", {{"n", links.size()}}));
    // With no link found the text stays as it is and is left for detect to judge. The canonical
    // form made next is what the later checks and the job use.
    if (links.size() == 1) req.url = links.front();
    req.url = detect::canonical(req.url);
    if (channels::is_share(req.url) && !settings().channels_ack)
        throw errors::Error(i18n::text("下载微信视频号之前，先在 Klipso 的下载页里粘一次视频号链接，看完说明"));
    auto detected = detect::detect(req.url);
    if (!detected) {
        // A link of another scheme ("file:///…") is whole; saying it looks cut off would mislead.
        if (auto scheme = foreign_scheme(req.url))
            throw errors::Error(i18n::fill("只能下载 http:// 或 https:// 开头的链接，「{scheme}:」这样的链接不接受",
                                           {{"scheme", *scheme}}));
        throw errors::Error(i18n::text("链接好像不完整，检查一下是不是少复制了开头的 https://"));
    }

    // Cookies given as a header join the request's own before the filter, so both kinds lose those
    // that are not writable.
    auto from_headers = login::take_cookie_header(req.headers, req.url);
    req.cookies.insert(req.cookies.end(), from_headers.begin(), from_headers.end());
    std::erase_if(req.cookies, [](const login::Cookie& c) { return !c.writable(); });

    if (req.preset) {
        auto found = preset(*req.preset);
        if (!found) throw errors::Error(i18n::fill("没有叫「{name}」的预设", {{"name", *req.preset}}));
        in.options.services.apply_download(*found, req);
    }
    if (req.section) {
        if (auto ok = req.section->check(); !ok) throw errors::Error(ok.error());
        if (req.record_live) throw errors::Error(i18n::text("录直播不能只下一段，录完以后可以在素材库里剪"));
    }
    check_request(req);
    // The settings' save folder is checked as the request's own is, before anything is fetched.
    if (!req.output_dir)
        if (auto folder = settings().save_dir; !folder.empty())
            if (auto why = config::save_folder_refusal(folder)) throw errors::Coded("BAD_REQUEST", *why);

    // Taken after the checks, so a refused request uses up no id.
    auto id = in.next_id.fetch_add(1);
    std::optional<std::int64_t> lo, hi;
    {
        std::lock_guard lock(in.jobs_lock);
        // Finished jobs count too, as the whole map is scanned. Both bounds stay empty when there
        // are no jobs.
        for (const auto& [_, j] : in.jobs) lo = lo ? std::min(*lo, j->pri) : j->pri;
    }
    {
        std::lock_guard lock(in.jobs_lock);
        for (const auto& [_, j] : in.jobs) hi = hi ? std::max(*hi, j->pri) : j->pri;
    }
    auto url = net::Url::parse(req.url);

    auto kind = detected->kind;
    auto name = file_name(url, detected->host);
    auto job = std::make_shared<model::Job>();
    job->id = id;
    // A page without a given title gets a placeholder and is marked untitled below. A direct file
    // keeps the name from its link even if a page title came along.
    if (kind == detect::LinkKind::Page)
        job->title = req.page_title ? *req.page_title : i18n::fill("{host} · 正在读取标题…", {{"host", detected->host}});
    else if (kind == detect::LinkKind::Hls)
        job->title = req.page_title ? *req.page_title : name;
    else
        job->title = name;
    job->src = detect::short_src(req.url);
    job->url = req.url;
    if (detected->site) job->plat = std::string(*detected->site);
    job->eng = detected->engine;
    job->fmt = format_label(req, kind, detected->ext.value_or(""));
    job->audio = req.audio_only;
    job->boost = boosted(req);
    // Lower pri sorts first. With existing values from 3 to 8, a boosted job gets 2 and another
    // gets 9; in an empty queue they get -1 and 1.
    job->pri = job->boost ? (lo ? *lo - 1 : -1) : (hi ? *hi + 1 : 1);
    job->untitled = kind == detect::LinkKind::Page && !req.page_title;
    job->section = req.section;
    if (req.origin && req.origin->starts_with("remote:")) job->from = req.origin->substr(7);
    job->state = model::JobState::Queue;
    job->phase = model::Phase::Probe;
    auto now = now_ms();
    log_at(*job, now, origin_line(req));
    if (!req.cookies.empty())
        log_at(*job, now, i18n::text("浏览器插件带来了这个网站的登录状态（只给这次下载用，不保存）"));
    // Moved last, since the title, label, origin and log lines above all read the request; from
    // here on it is reached through the job.
    job->req = std::move(req);

    JobRef added = job;
    {
        std::lock_guard lock(in.jobs_lock);
        // The job has to be in the map before the event and the kick, so that both refer to a job
        // that can be found.
        put_job(in, added);
    }
    emit_job(*this, added);
    save_queue_soon();
    kick();
    if (added->req.sub_item) {
        try {
            // A failure to link the subscription item is only logged: the job is already queued
            // and is returned all the same.
            subs::Store(library()).link_job(*added->req.sub_item, std::int64_t(id));
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("linking subscription item {}: {}", *added->req.sub_item, e.what());
        }
    }
    return added;
}

}  // namespace queue
