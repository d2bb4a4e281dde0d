/*
 * Works out what a pasted link is and which engine should take it, and rewrites links into a plain
 * form. detect classifies by host, then by the ending of the path. canonical works offline,
 * passing the text through redirect wrappers, per-site rules and removal of the smuggled fragment.
 * unwrap_remote needs the network for short links and sends what it finds through canonical or
 * xhs_target. pick_links and extract_links get links out of pasted text. No mutable state is
 * shared, and the public functions mostly turn failures into an empty or fallback result.
 */
#include "core/sites/detect.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <re2/re2.h>

#include "core/base/text.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"

namespace detect {
namespace {

struct Site {
    std::string_view host;
    // Only the first part of the label shown; detect appends the word for video to it.
    std::string_view label;
    // Copied to Detected::site; nullopt means that the host is recognised but has no key to give.
    std::optional<std::string_view> key;
};

// Searched in order; a subdomain of a host counts as that host. Vimeo is known but has no key.
constexpr std::array<Site, 10> SITES{{
    {"youtube.com", "YouTube", "youtube"},
    {"youtu.be", "YouTube", "youtube"},
    {"bilibili.com", "哔哩哔哩", "bilibili"},
    {"b23.tv", "哔哩哔哩", "bilibili"},
    {"douyin.com", "抖音", "tiktok"},
    {"tiktok.com", "TikTok", "tiktok"},
    {"x.com", "X", "x"},
    {"twitter.com", "X", "x"},
    {"instagram.com", "Instagram", "instagram"},
    {"vimeo.com", "Vimeo", std::nullopt},
}};

// Compared for exact equality in unwrap_remote, unlike XHS_SHORT, whose subdomains count too.
constexpr std::string_view LINKEDIN_SHORT = "lnkd.in";
constexpr std::string_view LINKEDIN = "linkedin.com";
constexpr std::string_view XHS_SHORT = "xhslink.com";
constexpr std::string_view XHS_MAIN = "xiaohongshu.com";
constexpr std::string_view XHS_INTL = "rednote.com";
// The host that both site_rules and xhs_target write into links, so the same note reached through
// different hosts ends up at one address.
constexpr std::string_view XHS_WEB = "www.xiaohongshu.com";
constexpr std::string_view COMMONS = "commons.wikimedia.org";
constexpr std::string_view COMMONS_MOBILE = "commons.m.wikimedia.org";

// Bodies of interstitial pages read here are small; anything larger is not one.
constexpr std::size_t MAX_PAGE_BYTES = 4 * 1024 * 1024;

// Compares exactly, so ext has to be lower case and without its dot; both callers see to that.
bool media_ext(std::string_view ext) {
    auto in = [&](const auto& list) { return std::ranges::find(list, ext) != std::end(list); };
    return in(VIDEO_EXTS) || in(AUDIO_EXTS) || in(IMAGE_EXTS);
}

// The link with some of its parts replaced, in the parser's serialisation.
std::string rebuild(const net::Url& url, std::optional<std::string_view> host, std::optional<std::string_view> path,
                    std::optional<std::optional<std::string>> query, std::optional<std::string_view> scheme = {}) {
    std::string out = std::string(scheme.value_or(url.scheme())) + "://";
    // User name, password and port are carried over, so replacing one part does not silently drop
    // the others.
    if (!url.username().empty() || !url.password().empty()) {
        out += url.username();
        if (!url.password().empty()) out += ":" + url.password();
        out += "@";
    }
    out += host.value_or(url.host());
    if (url.port()) out += ":" + std::to_string(*url.port());
    out += path.value_or(url.path());
    // The outer optional says whether to replace the query at all, the inner one what to put
    // there. Outer unset keeps the old query; outer set with inner unset removes it along with the
    // "?".
    const auto& q = query ? *query : url.query();
    if (q) out += "?" + *q;
    if (url.fragment()) out += "#" + *url.fragment();
    // Parsing the assembled text again gives the same normal form as any other parsed link, so
    // results can be compared as text.
    return net::Url::parse(out).href();
}

// Encodes each name and value again, because query_pairs hands them out separately and a raw "&"
// inside a value would split it.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += net::form_encode(k) + "=" + net::form_encode(v);
    }
    return out;
}

// One kind of redirect page that carries its real target in a query parameter. Both tests must
// pass for an entry to apply.
struct Wrapper {
    bool (*host_ok)(std::string_view full, std::string_view trimmed);
    bool (*path_ok)(std::string_view path);
    // The second name is empty where one is enough; unwrap_wrappers skips parameters with empty
    // names, so "" matches nothing.
    std::array<std::string_view, 2> keys;
};

const std::array<Wrapper, 7>& wrappers() {
    static const std::array<Wrapper, 7> list{{
        {[](std::string_view, std::string_view t) { return t.starts_with("google."); },
         [](std::string_view p) { return p == "/url"; },
         {"q", "url"}},
        {[](std::string_view, std::string_view t) { return t == "youtube.com"; },
         [](std::string_view p) { return p == "/redirect"; },
         {"q", "url"}},
        {[](std::string_view f, std::string_view) {
             return f == "l.facebook.com" || f == "lm.facebook.com" || f == "l.messenger.com";
         },
         [](std::string_view p) { return p == "/l.php"; },
         {"u", ""}},
        {[](std::string_view f, std::string_view) { return f == "l.instagram.com"; },
         [](std::string_view) { return true; },
         {"u", ""}},
        {[](std::string_view f, std::string_view) { return f == "out.reddit.com"; },
         [](std::string_view) { return true; },
         {"url", ""}},
        {[](std::string_view, std::string_view t) { return t == "steamcommunity.com"; },
         [](std::string_view p) { return p.starts_with("/linkfilter"); },
         {"url", "u"}},
        {[](std::string_view f, std::string_view) { return f == "t.umblr.com"; },
         [](std::string_view p) { return p == "/redirect"; },
         {"z", ""}},
    }};
    return list;
}

std::string unwrap_wrappers(std::string text) {
    // Wrappers can be nested: a search redirect around a video site redirect takes two rounds. The
    // limit of three bounds the work, and each break returns what has been unwrapped so far.
    for (int round = 0; round < 3; ++round) {
        auto url = net::Url::try_parse(text);
        if (!url || url->host().empty()) break;
        auto full = text::ascii_lower(url->host());
        // A view into full, which therefore has to live as long as trimmed.
        std::string_view trimmed = login::without_www(full);
        while (trimmed.starts_with("m.")) trimmed.remove_prefix(2);
        const Wrapper* found = nullptr;
        for (const auto& w : wrappers())
            if (w.host_ok(full, trimmed) && w.path_ok(url->path())) {
                found = &w;
                break;
            }
        if (!found) break;
        std::optional<std::string> value;
        // The first matching pair in the order of the query wins, not the first key of the table:
        // "/url?url=A&q=B" gives A.
        for (const auto& [k, v] : url->query_pairs()) {
            if (!k.empty() && (k == found->keys[0] || k == found->keys[1])) {
                value = v;
                break;
            }
        }
        if (!value) break;
        auto target = net::Url::try_parse(text::trim(*value));
        // Only web targets are followed. A relative path or another scheme leaves the wrapper link
        // as it is.
        if (!target || (target->scheme() != "http" && target->scheme() != "https")) break;
        // A wrapper that points to itself would only repeat the same round.
        if (target->href() == text) break;
        text = target->href();
    }
    return text;
}

const re2::RE2& bilibili_locale() {
    // Compiled once. It matches a leading language part before /video/ or /bangumi/ and captures
    // what follows: "/en/video/BV1" and "/zh-Hans/video/BV1" both become "/video/BV1".
    static const re2::RE2 pattern("^/[a-z]{2}(?:-[A-Za-z]{2,4})?(/(?:video|bangumi)/)");
    return pattern;
}

// Applies at most one site's rule. When none fits, the text comes back exactly as given, not in
// the parser's form.
std::string site_rules(const std::string& text) {
    auto url = net::Url::try_parse(text);
    if (!url) return text;
    auto host = text::ascii_lower(url->host());
    if (login::host_under(host, "bilibili.com")) {
        std::string path = url->path();
        // No match, or a replacement that changes nothing, returns the original text and skips the
        // rebuild.
        if (!re2::RE2::Replace(&path, bilibili_locale(), "\\1") || path == url->path()) return text;
        return rebuild(*url, std::nullopt, path, std::nullopt);
    }
    if (login::host_under(host, "dropbox.com") && (url->path().starts_with("/s/") || url->path().starts_with("/scl/fi/"))) {
        auto pairs = url->query_pairs();
        // A link that already asks for the download is left untouched, which also keeps its
        // original encoding.
        if (std::ranges::any_of(pairs, [](const auto& p) { return p.first == "dl" && p.second == "1"; })) return text;
        bool had = false;
        // Rewrites every dl pair in place, so "dl=0" becomes "dl=1" and the other parameters keep
        // their order; the pair is added at the end only if there was none.
        for (auto& [k, v] : pairs)
            if (k == "dl") {
                v = "1";
                had = true;
            }
        if (!had) pairs.emplace_back("dl", "1");
        return rebuild(*url, std::nullopt, std::nullopt, std::optional<std::string>(form_query(pairs)));
    }
    if (login::host_under(host, XHS_INTL) &&
        (url->path().starts_with("/explore/") || url->path().starts_with("/discovery/item/"))) {
        try {
            return rebuild(*url, XHS_WEB, std::nullopt, std::nullopt);
        } catch (...) {
            // If the rewritten address cannot be parsed, the link is still usable as it was.
            return text;
        }
    }
    if ((host == COMMONS || host == COMMONS_MOBILE) && url->path().starts_with("/wiki/File:")) {
        // "/wiki/File:" has 11 characters, so what is left is the file name. "File:Cat.JPG"
        // becomes "Special:FilePath/Cat.JPG", which leads to the file instead of its description
        // page. A name without a media ending keeps the page link.
        auto name = std::string_view(url->path()).substr(11);
        auto dot = name.rfind('.');
        if (dot != std::string_view::npos && media_ext(text::ascii_lower(name.substr(dot + 1))))
            return "https://" + std::string(COMMONS) + "/wiki/Special:FilePath/" + std::string(name);
        return text;
    }
    return text;
}

// Tests single bytes and accepts ASCII only. The bytes of a Chinese character in UTF-8 therefore
// end a link, which separates it from text written right after it.
bool url_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Characters that mark a text as a share text rather than one clean link: an ellipsis of a
// shortened text, curly quotes, CJK punctuation and full-width forms.
bool share_text_char(char32_t c) noexcept {
    return c == 0x2026 || (c >= 0x2018 && c <= 0x201F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF00 && c <= 0xFF65);
}

}  // namespace

std::optional<Detected> detect(std::string_view link) noexcept {
    try {
        auto url = net::Url::try_parse(text::trim(link));
        if (!url || url->host().empty()) return std::nullopt;
        // Only these three schemes go on; anything else counts as not a link.
        const auto& scheme = url->scheme();
        if (scheme != "http" && scheme != "https" && scheme != "ftp") return std::nullopt;
        auto lower_host = text::ascii_lower(url->host());
        std::string_view host = login::without_www(lower_host);
        // Defaults for a page that no rule below recognises: general label, no site, handled by
        // yt-dlp.
        Detected d{.label = "网页",
                   .host = std::string(host),
                   .ext = std::nullopt,
                   .site = std::nullopt,
                   .engine = model::Engine::YtDlp,
                   .kind = LinkKind::Page};
        // Known sites are tested before the path, so a link there stays a page for yt-dlp even if
        // its path ends in ".mp4".
        for (const auto& site : SITES) {
            if (login::host_under(host, site.host)) {
                d.label = std::string(site.label) + " 视频";
                d.site = site.key;
                return d;
            }
        }
        auto path = text::ascii_lower(url->path());
        // Looks at the path alone, so parameters after the ending do not hide it:
        // "/live/a.m3u8?t=1" still matches.
        if (path.ends_with(".m3u8")) {
            d.label = "在线视频";
            d.ext = "m3u8";
            d.engine = model::Engine::M3u8;
            d.kind = LinkKind::Hls;
            return d;
        }
        if (auto dot = path.rfind('.'); dot != std::string::npos) {
            auto ext = std::string_view(path).substr(dot + 1);
            // A slash after the last dot means that the dot belongs to a folder: "/v1.2/watch"
            // would give "2/watch", which is no extension.
            if (ext.find('/') == std::string_view::npos && media_ext(ext)) {
                d.label = text::ascii_upper(ext) + " 文件";
                d.ext = std::string(ext);
                d.engine = model::Engine::Aria2;
                d.kind = LinkKind::File;
            }
        }
        return d;
    } catch (...) {
        // The function is noexcept, so an escaping exception would end the program; it counts as
        // "not a link" instead.
        return std::nullopt;
    }
}

// The link without the "__youtubedl_smuggle" pair that the download engine adds to the
// fragment of a feed's or a page's entries for its own later use: it is no part of the
// address, and kept it would follow the link into jobs and library records (and its text,
// naming another site, would mislead what looks at the link).
std::string without_smuggled(std::string text) {
    const auto hash = text.find('#');
    // The marker counts only after the "#"; a text without it there is returned unchanged.
    if (hash == std::string::npos || text.find("__youtubedl_smuggle", hash) == std::string::npos) return text;
    std::string kept;
    // A view into text, so text must not change until the loop is done; that is why the result
    // gathers in kept.
    std::string_view fragment = std::string_view(text).substr(hash + 1);
    for (;;) {
        const auto amp = fragment.find('&');
        const auto pair = fragment.substr(0, amp);
        // Compares the whole name before "=", so other pairs survive:
        // "#t=10&__youtubedl_smuggle=x" becomes "#t=10". Empty pairs are dropped too.
        if (!pair.empty() && pair.substr(0, pair.find('=')) != "__youtubedl_smuggle") {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        if (amp == std::string_view::npos) break;
        fragment.remove_prefix(amp + 1);
    }
    text.resize(hash);
    // With nothing kept the "#" goes as well.
    if (!kept.empty()) text += "#" + kept;
    return text;
}

std::string canonical(std::string_view link) noexcept {
    try {
        // The order matters: wrappers come off first so that the site rules see the real target,
        // and the fragment is cleaned last, on whatever address the earlier steps produced.
        return without_smuggled(site_rules(unwrap_wrappers(std::string(text::trim(link)))));
    } catch (...) {
        // On any failure the caller gets its own link back, trimmed, so the result is usable
        // without a check.
        return std::string(text::trim(link));
    }
}

// Finds the target in the page that a LinkedIn short link shows before leaving the site. It
// locates the marker, then widens to the enclosing tag: back to the last "<a" and on to the next
// ">". This way href is found whether it stands before or after the marker.
std::optional<std::string> lnkd_target(std::string_view html) {
    auto marker = html.find("external_url_click");
    if (marker == std::string_view::npos) return std::nullopt;
    auto open = html.substr(0, marker).rfind("<a");
    if (open == std::string_view::npos) return std::nullopt;
    auto close = html.find('>', marker);
    if (close == std::string_view::npos) return std::nullopt;
    auto tag = html.substr(open, close - open);
    auto href = tag.find("href=\"");
    if (href == std::string_view::npos) return std::nullopt;
    // Skips the 6 characters of href=" to the start of the value.
    auto start = href + 6;
    auto end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(tag.substr(start, end - start));
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // Continues after the inserted text, so a replacement is not scanned again by the same
        // call.
        for (std::size_t pos = 0; (pos = value.find(from, pos)) != std::string::npos; pos += to.size())
            value.replace(pos, from.size(), to);
    };
    replace_all("&amp;", "&");
    replace_all("&#x3d;", "=");
    replace_all("&#61;", "=");
    replace_all("&quot;", "\"");
    auto url = net::Url::try_parse(value);
    // Drops relative links and other schemes; only a full web address is a usable target.
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    return url->href();
}

// Turns the address a short link led to into a plain note link on XHS_WEB, or gives nullopt if it
// is not a note on one of the two accepted domains.
std::optional<std::string> xhs_target(std::string_view address) {
    auto host_ok = [](const net::Url& u) {
        auto h = text::ascii_lower(u.host());
        return login::host_under(h, XHS_INTL) || login::host_under(h, XHS_MAIN);
    };
    auto url = net::Url::try_parse(address);
    if (!url || url->host().empty() || !host_ok(*url)) return std::nullopt;
    // A visitor who is not signed in can land on the login page, which keeps the wanted page in
    // redirectPath.
    if (url->path().starts_with("/login")) {
        std::optional<std::string> redirect;
        for (const auto& [k, v] : url->query_pairs())
            if (k == "redirectPath") {
                redirect = v;
                break;
            }
        if (!redirect) return std::nullopt;
        auto next = net::Url::try_parse(*redirect);
        if (!next) {
            try {
                // redirectPath may be relative: "/explore/abc" does not parse alone and is
                // resolved against the login page's address.
                next = net::Url::parse(*redirect, *url);
            } catch (...) {
                return std::nullopt;
            }
        }
        url = std::move(next);
        // Checked again because the redirect value may name a completely different host.
        if (url->host().empty() || !host_ok(*url)) return std::nullopt;
    }
    if (!url->path().starts_with("/explore/") && !url->path().starts_with("/discovery/item/")) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> kept;
    // Drops exSource only; the remaining parameters stay with the link, in their order.
    for (auto& p : url->query_pairs())
        if (p.first != "exSource") kept.push_back(std::move(p));
    std::optional<std::string> query;
    if (!kept.empty()) query = form_query(kept);
    // query is wrapped in an outer optional so that an empty list removes the "?" instead of
    // keeping the old query. The scheme is forced to https.
    return rebuild(*url, XHS_WEB, std::nullopt, std::optional<std::optional<std::string>>(query), "https");
}

std::optional<std::string> unwrap_remote(const http::Client& client, std::string_view link, std::stop_token stop) {
    auto url = net::Url::try_parse(text::trim(link));
    if (!url || url->host().empty()) return std::nullopt;
    auto host = text::ascii_lower(url->host());
    bool linkedin = host == LINKEDIN_SHORT;
    bool xhs = login::host_under(host, XHS_SHORT);
    // Other hosts return here, before any request is made.
    if (!linkedin && !xhs) return std::nullopt;
    http::Request request;
    request.url = url->href();
    request.timeout = std::chrono::seconds(15);
    std::string body;
    bool over = false;
    http::Response response;
    try {
        response = client.stream(
            request,
            [&](std::string_view piece) {
                // For the other short host the final address is enough, so its body is refused at
                // the first piece. Only LinkedIn's page is collected.
                if (!linkedin) return false;
                if (body.size() + piece.size() > MAX_PAGE_BYTES) {
                    over = true;
                    return false;
                }
                body.append(piece);
                return true;
            },
            stop);
    } catch (...) {
        // Network errors and a stop look the same to the caller: no target.
        return std::nullopt;
    }
    if (xhs) return xhs_target(response.url);
    auto final_url = net::Url::try_parse(response.url);
    if (final_url) {
        auto fh = text::ascii_lower(final_url->host());
        // The redirect already left LinkedIn, so the address reached is the target and the page
        // need not be searched.
        if (fh != LINKEDIN_SHORT && !login::host_under(fh, LINKEDIN)) return canonical(final_url->href());
    }
    // A page cut off at the limit is not searched, since the link could be missing or incomplete
    // in it.
    if (over) return std::nullopt;
    auto found = lnkd_target(text::lossy_utf8(body));
    if (!found) return std::nullopt;
    return canonical(*found);
}

std::string short_src(std::string_view link) noexcept {
    try {
        auto url = net::Url::try_parse(link);
        if (!url) return std::string(text::first_chars(link, 64));
        auto lower_host = text::ascii_lower(url->host());
        std::string out(login::without_www(url->host()));
        out += url->path();
        if (url->query() && login::without_www(lower_host).find("youtube") != std::string_view::npos) out += "?" + *url->query();
        return std::string(text::first_chars(out, 64));
    } catch (...) {
        return {};
    }
}

std::vector<std::string> extract_links(std::string_view text) noexcept {
    try {
        // One pass: each search starts where the last link ended, and repeats are found by hash,
        // so a long paste with many links costs its length, not its length times its links.
        std::vector<std::string> found;
        // Holds views into the caller's text, which outlives the call, so no link is copied just
        // to look for repeats.
        std::unordered_set<std::string_view> seen;
        std::string low = text::ascii_lower(text);
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto start = low.find("http", pos);
            if (start == std::string::npos) break;
            auto after = std::string_view(low).substr(start + 4);
            if (!after.starts_with("://") && !after.starts_with("s://")) {
                // A bare "http" inside a word is no link; moving on by one character is enough to
                // search again.
                pos = start + 1;
                continue;
            }
            std::size_t end = start;
            while (end < text.size() && url_char(text[end])) ++end;
            std::size_t len = end - start;
            // Punctuation at the end more likely belongs to the sentence than to the link.
            while (len > 0 && std::string_view(".,;:!?'\")]").find(text[start + len - 1]) != std::string_view::npos)
                --len;
            auto link = text.substr(start, len);
            if (start + len < end && text[start + len] == ')' &&
                std::ranges::count(link, '(') > std::ranges::count(link, ')'))
                link = text.substr(start, ++len);
            auto url = net::Url::try_parse(link);
            if (url && url->host().find('.') != std::string::npos && seen.insert(link).second) found.emplace_back(link);
            // Continues after the whole run, including the punctuation cut from it.
            pos = std::max(start + 1, end);
        }
        return found;
    } catch (...) {
        return {};
    }
}

std::vector<std::string> pick_links(std::string_view text) noexcept {
    try {
        auto t = text::trim(text);
        auto low = text::ascii_lower(t.substr(0, std::min<std::size_t>(t.size(), 8)));
        bool clean = low.starts_with("http://") || low.starts_with("https://");
        // next_char moves i on by one whole character. The first space or share-text character
        // ends the loop and sends the text to extract_links.
        for (std::size_t i = 0; clean && i < t.size();) {
            char32_t c = text::next_char(t, i);
            clean = !text::is_space(c) && !share_text_char(c);
        }
        // A single clean link is returned whole, so an address with unencoded Chinese characters
        // in its path survives; extract_links would cut it at the first of them.
        if (clean) return {std::string(t)};
        return extract_links(t);
    } catch (...) {
        return {};
    }
}

}  // namespace detect
