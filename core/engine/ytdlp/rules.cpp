// Site rules of probing: small pure tests of links and info JSON, and the texts that explain them.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/model/login.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"
#include "core/engine/ytdlp/hosts.hpp"

namespace engine::ytdlp {
namespace {

using detail::YT_WEB;

constexpr std::string_view YT_MAIN = "youtube.com";
constexpr std::string_view YT_SHORT = "youtu.be";
constexpr std::string_view YT_EMBED = "youtube-nocookie.com";
using detail::BILI_MAIN;


// A link that parses but has no host is rejected too, so the site tests below can rely on a host
// being there.
std::optional<net::Url> parse_trimmed(std::string_view link) {
    auto url = net::Url::try_parse(text::trim(link));
    if (!url || url->host().empty()) return std::nullopt;
    return url;
}

// The path's segments as a URL parser lists them: "/a//b/" gives "a", "", "b", "".
std::vector<std::string_view> raw_segments(const net::Url& url) {
    std::vector<std::string_view> out;
    std::string_view path = url.path();
    if (path.starts_with('/')) path.remove_prefix(1);
    std::size_t pos = 0;
    while (true) {
        auto end = path.find('/', pos);
        out.push_back(path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

// With duplicates the first wins: "v=a&v=b" gives "a". A parameter that is present but empty
// returns an empty string, not nullopt, so callers that need content must check for it.
std::optional<std::string> first_pair(const net::Url& url, std::string_view name) {
    for (auto& [k, v] : url.query_pairs())
        if (k == name) return v;
    return std::nullopt;
}

// True for an empty string as well, so callers check the length themselves: youtube_id wants 11
// characters and youtube_list_of rejects an empty list id.
bool id_chars(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Prints the fewest digits that still read back as the same number, so 0.1 stays "0.1" in the
// diagnostic texts.
std::string shortest(double v) { return fmt::format("{}", v); }

// Strict parsing: the whole text must be a number that fits 32 bits. "+3" gives 3, since
// from_chars itself takes no plus sign. "", "+", "-1", "12a" and 4294967296 give nullopt.
std::optional<std::uint32_t> read_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Callers cut 7 characters off the path after this test, so the "/video/" prefix is part of its
// promise. Only the host ignores case; the path must match exactly.
bool bilibili_video(const net::Url& url) {
    return login::host_under(text::ascii_lower(url.host()), BILI_MAIN) && url.path().starts_with("/video/");
}

}  // namespace

// Headers to repeat when fetching the item's address. Values that aren't strings are skipped, and
// a missing or malformed http_headers gives an empty map.
std::map<std::string, std::string> headers_of(const json::Value& item) {
    std::map<std::string, std::string> out;
    auto* h = json::at(item, {"http_headers"});
    if (!h || !h->is_object()) return out;
    for (auto it = h->begin(); it != h->end(); ++it)
        if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    return out;
}

bool is_youtube(std::string_view link) { return errors::site_name(link) == "YouTube"; }

// Finds the video id in the usual link forms and returns it only if it has exactly 11 permitted
// characters. It works on the text alone, so a well-formed id may still belong to no video.
std::optional<std::string> youtube_id(std::string_view link) {
    auto url = parse_trimmed(link);
    if (!url) return std::nullopt;
    auto host = text::ascii_lower(url->host());
    std::optional<std::string> candidate;
    auto segs = raw_segments(*url);
    if (host == YT_SHORT) {
        candidate = std::string(segs.empty() ? std::string_view{} : segs[0]);
    } else if (login::host_under(host, YT_MAIN) || login::host_under(host, YT_EMBED)) {
        // The "v" parameter goes before the path. If it is present but malformed, the path isn't
        // tried and the final check rejects the link.
        candidate = first_pair(*url, "v");
        if (!candidate && segs.size() >= 2 &&
            (segs[0] == "v" || segs[0] == "live" || segs[0] == "embed" || segs[0] == "shorts"))
            candidate = std::string(segs[1]);
    }
    if (!candidate || candidate->size() != 11 || !id_chars(*candidate)) return std::nullopt;
    return candidate;
}

// Applies only to a link that names a video and a list at once; a pure playlist link has no video
// id and gives nullopt. count and index stay empty because the link alone doesn't settle them.
std::optional<model::PlaylistRef> youtube_list_of(std::string_view link) {
    if (!youtube_id(link)) return std::nullopt;
    auto url = parse_trimmed(link);
    // Dereferencing url is fine here: youtube_id has just parsed the same text successfully.
    auto list = first_pair(*url, "list");
    if (!list || list->empty() || !id_chars(*list)) return std::nullopt;
    return model::PlaylistRef{.id = *list,
                              .url = "https://" + std::string(YT_WEB) + "/playlist?list=" + *list,
                              .count = std::nullopt,
                              .index = std::nullopt};
}

// Detects a film that was answered with its trailer. If the link asks for one id and the Youtube
// extractor returns another, the difference is the sign. A link without a readable id, or an item
// without one, can't be compared and passes.
std::optional<errors::Failure> youtube_paid(std::string_view link, const json::Value& item) {
    auto id = youtube_id(link);
    if (!id) return std::nullopt;
    auto got = json::string_at(item, {"id"});
    if (!got || *got == *id || json::string_at(item, {"extractor_key"}) != "Youtube") return std::nullopt;
    std::string message;
    if (auto d = json::number_at(item, {"duration"}))
        message = i18n::fill("这是付费电影，没购买只能下到 {len}的预告片；完整版受版权保护（DRM），Klipso 不能下载",
                             {{"len", human_len(*d)}});
    else
        message = i18n::text("这是付费电影，没购买只能下到预告片；完整版受版权保护（DRM），Klipso 不能下载");
    return errors::Failure::make(errors::ErrorCode::Drm, std::move(message),
                                 "youtube paid content: " + *id + " \u2192 trailer " + *got);
}

// True when the link names a Bilibili video but no particular part. A "p" of any value, even an
// empty one, makes it false; bilibili_set_of handles the links that do carry a part number.
bool bilibili_parts(std::string_view link) {
    auto url = parse_trimmed(link);
    return url && bilibili_video(*url) && !first_pair(*url, "p");
}

// Describes the set a single part belongs to. For "/video/BV1/?p=3&t=10" the id is "BV1", the
// index 3 and the address keeps "?t=10". Without a "p", or with one that isn't a number, there is
// no set.
std::optional<model::PlaylistRef> bilibili_set_of(std::string_view link) {
    auto url = parse_trimmed(link);
    if (!url || !bilibili_video(*url)) return std::nullopt;
    auto p = first_pair(*url, "p");
    if (!p) return std::nullopt;
    auto index = read_u32(*p);
    if (!index) return std::nullopt;
    std::string_view id = std::string_view(url->path()).substr(7);
    while (id.ends_with('/')) id.remove_suffix(1);
    // Only "p" is dropped, so that the address means the whole set; the other parameters survive
    // in their order and are encoded again.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& pair : url->query_pairs())
        if (pair.first != "p") kept.push_back(std::move(pair));
    std::string base = url->href();
    // The query was rebuilt from the kept pairs, so the old one is cut off together with the
    // fragment, which is added back last.
    base = base.substr(0, base.find_first_of("?#"));
    std::string query;
    for (const auto& [k, v] : kept) query += (query.empty() ? "" : "&") + net::form_encode(k) + "=" + net::form_encode(v);
    std::string out = base + (query.empty() ? "" : "?" + query);
    if (url->fragment()) out += "#" + *url->fragment();
    return model::PlaylistRef{.id = std::string(id), .url = out, .count = std::nullopt, .index = index};
}

// Returns nullopt for a non-zero code as well as for a missing or empty list, so a returned count
// is at least 1. A missing code isn't taken as an error.
std::optional<std::uint32_t> pagelist_count(const json::Value& answer) {
    if (auto* code = json::at(answer, {"code"}); code && code->is_number_integer() && code->get<std::int64_t>() != 0)
        return std::nullopt;
    auto* data = json::at(answer, {"data"});
    if (!data || !data->is_array() || data->empty()) return std::nullopt;
    return static_cast<std::uint32_t>(data->size());
}

// Turns a Dailymotion error code into a failure. For codes not listed here the title and raw text
// are judged by the general classifier. nullopt means that it didn't recognise them either.
std::optional<errors::Failure> dailymotion_said(std::string_view code, std::string_view title, std::string_view raw,
                                                std::string_view link) {
    using C = errors::ErrorCode;
    auto make = [](C c, std::string message) { return errors::Failure::make(c, std::move(message), ""); };
    if (code == "DM003") return make(C::LiveUpcoming, i18n::text("直播还没开始"));
    if (code == "DM007") return make(C::Geo, i18n::text("这个视频在你所在的地区看不了"));
    if (code == "DM010" || code == "DM020") return make(C::NeedLogin, i18n::text("这是私密视频，要登录有权限的账号才能看"));
    if (code == "DM008" || code == "DM009")
        return make(C::NeedLogin, i18n::fill("这个视频有年龄限制，要登录{site}才能看", {{"site", "Dailymotion"}}));
    if (code == "DM001" || code == "DM002" || code == "DM005") return make(C::Unavailable, i18n::text("视频已被删除或不存在"));
    if (code == "DM004") return make(C::Unavailable, i18n::text("这个视频因为版权原因下架了"));
    if (code == "DM016") {
        auto f = make(C::Unsupported,
                      i18n::text("作者设置了这个视频只能在 Dailymotion 网站上看，可以用浏览器插件在网页里下"));
        f.brief = i18n::text("作者设置了这个视频只能在 Dailymotion 网站上看");
        return f;
    }
    // Shaped like an error line of yt-dlp, the form in which errors::classify receives such
    // messages.
    auto text = "ERROR: [dailymotion] x: dailymotion said: " + std::string(title) + " " + std::string(raw);
    auto f = errors::classify(text, link);
    if (f.code == C::Unknown) return std::nullopt;
    return f;
}

// Detects member-only previews without a request, in two ways: by the names of the formats, or,
// for audio, by a file far too small for the advertised duration.
std::optional<errors::Failure> preview(std::string_view link, const json::Value& item) {
    std::vector<const json::Value*> formats;
    if (auto* f = json::at(item, {"formats"}); f && f->is_array() && !f->empty())
        for (const auto& e : *f) formats.push_back(&e);
    else formats.push_back(&item);
    auto duration = json::number_at(item, {"duration"});
    bool known = duration && *duration > 0;
    bool audio_only = false;
    // The item's own vcodec of "none" settles it. Otherwise audio-only needs a vcodec of "none" in
    // every format; one format that doesn't state its codec is enough to say no.
    if (auto v = json::string_at(item, {"vcodec"}); v && text::ascii_lower(*v) == "none") audio_only = true;
    else {
        audio_only = true;
        for (auto* f : formats) {
            auto v = json::string_at(*f, {"vcodec"});
            if (!v) {
                audio_only = false;
                break;
            }
            if (*v != "none") audio_only = false;
        }
    }
    // The format id and url are searched for a part of the text, but the note must equal one of
    // three words, as a longer note might merely mention a sample.
    auto is_preview = [](const json::Value& f) {
        if (auto id = json::string_at(f, {"format_id"}); id && text::ascii_lower(*id).find("preview") != std::string::npos)
            return true;
        if (auto note = json::string_at(f, {"format_note"})) {
            auto n = text::ascii_lower(*note);
            if (n == "trial" || n == "preview" || n == "sample") return true;
        }
        if (auto url = json::string_at(f, {"url"})) {
            auto u = text::ascii_lower(*url);
            if (u.find("/preview/") != std::string::npos || u.find("_preview") != std::string::npos) return true;
        }
        return false;
    };
    // A single format that isn't a preview is enough to let the item through, since that one can
    // be downloaded.
    if (std::ranges::all_of(formats, [&](const json::Value* f) { return is_preview(*f); })) {
        std::string ids;
        for (std::size_t i = 0; i < formats.size(); ++i) {
            if (i) ids += ",";
            ids += json::string_at(*formats[i], {"format_id"}).value_or("");
        }
        return preview_failure(link, known, audio_only, "all formats are previews: " + ids, duration.value_or(0));
    }
    if (!audio_only || !known) return std::nullopt;
    auto size = json::number_at(item, {"filesize"});
    auto rate = json::number_at(item, {"abr"});
    // The total bitrate stands in only when abr is absent. An abr that is there but isn't a number
    // leaves rate empty, and the size test is skipped.
    if (!json::at(item, {"abr"})) rate = json::number_at(item, {"tbr"});
    if (!size || *size <= 0 || !rate || *rate <= 0) return std::nullopt;
    // Bytes times 8 give bits, divided by kbps times 1000: 480000 bytes at 128 kbps play for 30 s.
    // Against a duration of 240 s that is less than half, so the item is reported as a preview of
    // 30 s. Items under a minute are left alone, as the estimate is rough.
    double playable = *size * 8 / (*rate * 1000);
    double d = *duration;
    if (d >= 60 && playable < d / 2 && d - playable >= 20) {
        auto raw = fmt::format("stream is {:.0f}s ({} bytes at {} kbps), duration says {}s", playable, shortest(*size),
                               shortest(*rate), shortest(d));
        return preview_failure(link, true, true, raw, playable);
    }
    return std::nullopt;
}

// Builds the "members only" failure. The wording depends on three things: audio or video, length
// known or not, site known or not. seconds is used only when length_known is true, so callers may
// pass 0 otherwise.
errors::Failure preview_failure(std::string_view link, bool length_known, bool audio_only, std::string_view raw,
                                double seconds) {
    auto site = errors::site_name(link);
    std::string_view key;
    if (audio_only) {
        if (!length_known)
            key = site ? i18n::key("这是会员内容，没登录只能下到试听片段，完整版要登录开了会员的{site}账号")
                       : i18n::key("这是会员内容，没登录只能下到试听片段，完整版要登录开了会员的账号");
        else
            key = site ? i18n::key("这是会员内容，没登录只能下到 {len}的试听片段，完整版要登录开了会员的{site}账号")
                       : i18n::key("这是会员内容，没登录只能下到 {len}的试听片段，完整版要登录开了会员的账号");
    } else {
        if (!length_known)
            key = site ? i18n::key("这是会员内容，没登录只能下到试看片段，完整版要登录开了会员的{site}账号")
                       : i18n::key("这是会员内容，没登录只能下到试看片段，完整版要登录开了会员的账号");
        else
            key = site ? i18n::key("这是会员内容，没登录只能下到 {len}的试看片段，完整版要登录开了会员的{site}账号")
                       : i18n::key("这是会员内容，没登录只能下到 {len}的试看片段，完整版要登录开了会员的账号");
    }
    std::vector<i18n::Arg> args;
    // Arguments are added under the same conditions that chose the key, so they match its
    // placeholders. A new wording has to keep both sides in step.
    if (length_known) args.emplace_back("len", human_len(seconds));
    if (site) args.emplace_back("site", i18n::dynamic(*site));
    auto f = errors::Failure::make(errors::ErrorCode::NeedLogin, i18n::fill(key, args), raw);
    if (site) f.site = std::string(*site);
    return f;
}

// Classifies a file by its first bytes. Media signatures are tried first, then known documents and
// archives, and last the guesses about text. Other means surely not media; Unknown means no
// verdict, and direct_not_media lets it pass. b may be short, so direct byte access is preceded by
// a size check.
FileKind magic(std::string_view b) {
    using K = FileKind::Kind;
    auto starts = [&](std::string_view p) { return b.starts_with(p); };
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // "ftyp" sits at offset 4, after the box size, as in MP4 files. FF followed by a byte of at
    // least E0 is the sync pattern of an MPEG audio frame, so FF FB counts as media without an ID3
    // tag. Pictures count as media here as well.
    if ((b.size() >= 8 && b.substr(4, 4) == "ftyp") || starts("\x1A\x45\xDF\xA3") || starts("ID3") || starts("OggS") ||
        starts("fLaC") || starts("RIFF") || starts("FLV") || (b.size() >= 7 && starts("#EXTM3U")) ||
        (b.size() >= 2 && u(0) == 0xFF && u(1) >= 0xE0) || starts("\xFF\xD8\xFF") || starts("\x89PNG") ||
        starts("GIF8") || (b.size() >= 12 && b.substr(8, 4) == "WEBP"))
        return {K::Media, {}};
    if (starts("%PDF")) return {K::Other, "PDF 文档"};
    if (starts(std::string_view("PK\x03\x04", 4)) || starts("\x1F\x8B") || starts("7z\xBC\xAF") || starts("Rar!"))
        return {K::Other, "压缩包"};
    if (b.empty()) return {K::Unknown, {}};
    // Markup is looked for after leading white space and without regard to case, so an indented
    // "<!DOCTYPE" is still a web page. Decoding first lets the text functions work on bytes that
    // may not be valid UTF-8.
    auto decoded = text::lossy_utf8(b);
    std::string_view t = decoded;
    while (!t.empty() && (t.front() == ' ' || (t.front() >= 9 && t.front() <= 13))) t.remove_prefix(1);
    t = text::trim_start(t);
    auto low = text::ascii_lower(t.substr(0, std::min<std::size_t>(t.size(), 16)));
    if ((low.starts_with("<!doctype") && b.size() > 8) || low.starts_with("<html") || low.starts_with("<?xml") ||
        low.starts_with("<head"))
        return {K::Other, "网页"};
    if (low.starts_with('{') || low.starts_with('[')) return {K::Other, "一段数据（JSON）"};
    // Plain text is claimed only if decoding changed nothing and there are no control characters
    // besides codes 9 to 13. A zero byte, for example, makes the result Unknown.
    bool valid = decoded.size() == b.size() && decoded == b;
    if (valid && std::ranges::none_of(b, [](char c) {
            auto x = static_cast<unsigned char>(c);
            return x < 32 && !(x >= 9 && x <= 13);
        }))
        return {K::Other, "文本"};
    return {K::Unknown, {}};
}

// Translates the labels that magic returns. They serve as lookup keys, so both places must spell
// them identically; a label not listed here comes back untranslated.
std::string kind_label(std::string_view label) {
    if (label == "网页") return i18n::text("网页§文件的种类，放在句中");
    if (label == "文本") return i18n::text("文本§文件的种类，放在句中");
    if (label == "压缩包") return i18n::text("压缩包");
    if (label == "PDF 文档") return i18n::text("PDF 文档");
    if (label == "一段数据（JSON）") return i18n::text("一段数据（JSON）");
    return std::string(label);
}

// Picks one line for display: the last one containing "ERROR", without its prefix and cut to 120
// characters. "ERROR: [x] gone" gives "[x] gone". If no line qualifies, the failure's own message
// is used.
std::string short_reason(const errors::Failure& failure) {
    auto lines = text::lines(failure.raw);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find("ERROR") == std::string_view::npos) continue;
        std::string_view line = *it;
        while (line.starts_with("ERROR:")) line.remove_prefix(6);
        return std::string(text::first_chars(text::trim(line), 120));
    }
    return failure.message;
}

// Rounds before choosing the unit, so 59.6 becomes one minute rather than 60 seconds. Anything
// below one second is shown as 1 second, and 125 gives 2 minutes 5 seconds.
std::string human_len(double seconds) {
    double r = std::round(seconds);
    auto s = static_cast<std::int64_t>(std::max(r, 1.0));
    if (s < 60) return i18n::fill("{n} 秒", {{"n", s}});
    if (s % 60 == 0) return i18n::fill("{n} 分钟", {{"n", s / 60}});
    return i18n::fill("{m} 分 {s} 秒", {{"m", s / 60}, {"s", s % 60}});
}

// Translates the labels set by channel_tab, which leaves them untranslated. "Shorts" has no entry
// and passes through as it is.
std::string tab_name(std::string_view label) {
    if (label == "视频") return i18n::text("视频§YouTube 频道的标签页");
    if (label == "直播") return i18n::text("直播§YouTube 频道的标签页");
    return std::string(label);
}

// Used both to fill in missing titles in to_entry and to recognise them again in
// name_bilibili_parts. The comparison there works only while both calls give the same text for the
// same number.
std::string default_entry_title(std::uint32_t n) { return i18n::fill("第 {n} 个", {{"n", n}}); }

}  // namespace engine::ytdlp
