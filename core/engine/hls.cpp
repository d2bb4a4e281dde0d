/*
 * Turns HLS playlists into variants, segments and keys, and tells which ones cannot be downloaded.
 * fetch_text gets a playlist as text; media_of leads from an address to the segments, going
 * through the first variant if the text is a master. parse_master and parse_media share attrs for
 * attribute lists and join for addresses, which are resolved against the playlist that names them.
 * drm_in then searches the master text and the parsed segments for protection, and the two failure
 * builders word the outcome for the user.
 */
#include "core/engine/hls.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"

namespace engine::hls {
namespace {

std::optional<std::uint32_t> read_u32(std::string_view s) {
    // The parser yields 64 bits, so larger values are refused here and not cut down by the cast.
    auto v = httpd::parse_decimal(s);
    if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<double> read_f64(std::string_view s) {
    // std::from_chars takes no leading plus, so it is removed by hand. A second sign is refused,
    // or "+-5" would read as -5.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so "5abc" is refused. "inf" and "nan" do pass, which is why
    // parse_master checks for finite values.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps a missing attribute apart from an empty one. An empty result also compares unequal to each
// string, so callers can test it against "AUDIO" or "YES" directly.
std::optional<std::string> get(const std::map<std::string, std::string>& a, std::string_view key) {
    auto it = a.find(std::string(key));
    if (it == a.end()) return std::nullopt;
    return it->second;
}

// The shortest decimal form of a number that reads back the same, without ".0" for whole values.
std::string shortest(double v) { return fmt::format("{}", v); }

std::optional<std::array<std::uint8_t, 16>> read_iv(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    while (text.starts_with("0X")) text.remove_prefix(2);
    std::string hex(text);
    // Short values are filled with zeros on the left, as for a big-endian number: "0x1F" becomes
    // fifteen zero bytes and then 0x1F. More than 32 digits are refused.
    if (hex.size() < 32) hex.insert(0, 32 - hex.size(), '0');
    if (hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        // The end pointer matters: for "1G" from_chars stops after one digit without an error.
        if (ec != std::errc{} || p != hex.data() + 2 * i + 2) return std::nullopt;
        iv[i] = static_cast<std::uint8_t>(v);
    }
    return iv;
}

// Reads "length" or "length@offset": "1000@500" is 1000 bytes from byte 500. Without an offset an
// init section starts at 0, while a segment's offset stays empty, to be filled in by parse_media
// from the range before it.
std::optional<ByteRange> read_range(std::string_view text, bool offset_default_zero) {
    // A length or offset that is not a whole number of 64 bits, or an empty range, makes the
    // line unreadable: reading it as some other range would fetch other bytes.
    auto at = text.find('@');
    ByteRange r;
    auto len = httpd::parse_decimal(text::trim(text.substr(0, at)));
    if (!len || *len == 0) return std::nullopt;
    r.length = *len;
    if (at != std::string_view::npos) {
        r.offset = httpd::parse_decimal(text::trim(text.substr(at + 1)));
        if (!r.offset) return std::nullopt;
    } else if (offset_default_zero) {
        r.offset = 0;
    }
    // A range whose end lies past the largest offset could only be asked for back to front.
    if (r.offset && *r.offset > UINT64_MAX - r.length) return std::nullopt;
    return r;
}

}  // namespace

double Media::duration() const noexcept {
    double total = 0;
    // Segments without a readable #EXTINF count as 0, so the sum can be lower than the real
    // length.
    for (const auto& s : segments) total += s.duration;
    return total;
}

std::string fetch_text(const http::Client& client, std::string_view address, const Headers& headers,
                       const login::Jar& jar, std::stop_token stop) {
    http::Request request;
    request.url = std::string(address);
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
    jar.apply(request);
    auto body = engine::fetch_capped(client, request, MAX_PLAYLIST_BYTES, address, stop);
    // Invalid bytes are replaced, so lines quoted later in error messages are valid UTF-8.
    return text::lossy_utf8(body);
}

Media media_of(const http::Client& client, std::string_view address, const Headers& headers, std::stop_token stop) {
    // No login cookies are sent on this path; the requests carry only the headers the caller gave.
    login::Jar empty;
    engine::require_web(address);
    auto url = net::Url::parse(address);
    auto text = fetch_text(client, address, headers, empty, stop);
    if (!is_master(text)) return parse_media(text, url);
    auto variants = parse_master(text, url);
    if (variants.empty()) throw errors::Error("master playlist has no variants");
    // parse_master sorts by falling bit rate, so the front is the variant with the highest rounded
    // rate.
    const auto& first = variants.front().url;
    // This address comes from the playlist's own text and can have another scheme than the
    // master's, so it is checked again before it is fetched.
    engine::require_web(first);
    auto variant_url = net::Url::parse(first);
    auto media = fetch_text(client, first, headers, empty, stop);
    // Segment addresses are relative to the variant playlist, so its own address is the base.
    // Using the master's would break them when the two lie in different folders.
    return parse_media(media, variant_url);
}

bool is_master(std::string_view text) noexcept { return text.find("#EXT-X-STREAM-INF") != std::string_view::npos; }

// Commas inside quotes belong to the value: METHOD=AES-128,URI="a,b" gives two entries, with URI
// as a,b. A repeated name keeps its last value, and text without "=" ends the reading. Each round
// consumes at least one "=", so the loop ends.
std::map<std::string, std::string> attrs(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) break;
        auto name = text::trim(text.substr(0, eq));
        while (name.starts_with(',')) name.remove_prefix(1);
        // Spaces around the comma after a quoted value end up in the next name. In `A="x" , B=1`
        // the second name starts as " , B"; trimming, dropping the comma and trimming again leave
        // "B".
        name = text::trim(name);
        auto rest = text.substr(eq + 1);
        std::string_view value;
        if (rest.starts_with('"')) {
            auto close = rest.find('"', 1);
            // An unclosed quote takes the rest of the line as its value.
            if (close == std::string_view::npos) {
                value = rest.substr(1);
                rest = {};
            } else {
                value = rest.substr(1, close - 1);
                rest = rest.substr(close + 1);
            }
        } else {
            auto comma = rest.find(',');
            value = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        }
        while (rest.starts_with(',')) rest.remove_prefix(1);
        out[std::string(name)] = std::string(value);
        text = rest;
    }
    return out;
}

std::string join(const net::Url& base, std::string_view reference) {
    try {
        return net::Url::parse(reference, base).href();
    } catch (...) {
        // An address that cannot be resolved is handed back as written, so one bad line does not
        // fail the whole playlist here. Callers must still check the scheme before fetching.
        return std::string(reference);
    }
}

// Two passes: the first collects the audio groups, because a variant may name a group declared
// further down; the second joins each #EXT-X-STREAM-INF with the address line after it. The result
// is sorted by falling rate with one variant per label, and is empty if no such pair exists.
std::vector<model::Variant> parse_master(std::string_view text, const net::Url& base) {
    auto lines = text::lines(text);
    std::unordered_map<std::string, std::string> audio;
    for (auto line : lines) {
        constexpr std::string_view TAG = "#EXT-X-MEDIA:";
        if (!line.starts_with(TAG)) continue;
        auto a = attrs(line.substr(TAG.size()));
        auto type = get(a, "TYPE"), group = get(a, "GROUP-ID"), uri = get(a, "URI");
        // The limit stops new groups only. A known group can still be changed by a later default
        // entry.
        if (type != "AUDIO" || !group || !uri || (audio.size() >= MAX_VARIANTS && !audio.contains(*group))) continue;
        // The default rendition replaces whatever the group holds; others only fill an empty
        // group. With a plain entry followed by a default one, the default's address wins.
        if (get(a, "DEFAULT") == "YES") audio[*group] = join(base, *uri);
        else audio.try_emplace(*group, join(base, *uri));
    }
    std::vector<model::Variant> out;
    std::optional<std::map<std::string, std::string>> pending;
    for (auto raw : lines) {
        auto line = text::trim(raw);
        if (line.empty()) continue;
        constexpr std::string_view TAG = "#EXT-X-STREAM-INF:";
        if (line.starts_with(TAG)) {
            pending = attrs(line.substr(TAG.size()));
            continue;
        }
        // Other tags may stand between the attributes and their address without losing them. An
        // address with no pending attributes is not a variant.
        if (line.starts_with('#') || !pending) continue;
        // Counted before equal labels are merged, so the limit bounds the work as well as the
        // result.
        if (out.size() >= MAX_VARIANTS) break;
        auto a = std::move(*pending);
        pending.reset();
        auto bw_text = get(a, "AVERAGE-BANDWIDTH");
        if (!bw_text) bw_text = get(a, "BANDWIDTH");
        double bandwidth = bw_text ? read_f64(*bw_text).value_or(0) : 0;
        // nan, inf, negatives and rates beyond 64 bits are unreadable
        if (!std::isfinite(bandwidth) || !(bandwidth > 0) || bandwidth >= 18446744073709551616.0) bandwidth = 0;
        auto res = get(a, "RESOLUTION").value_or("");
        std::optional<std::uint32_t> height;
        if (auto x = res.find('x'); x != std::string::npos) {
            auto rest = std::string_view(res).substr(x + 1);
            auto second = read_u32(text::trim(rest.substr(0, rest.find('x'))));
            auto first = read_u32(text::trim(std::string_view(res).substr(0, x)));
            // The smaller side names the quality, so both 1920x1080 and 1080x1920 give "1080p". If
            // only the second number is readable it is used alone; without it the label falls back
            // to the rate, such as "1250 kbps" for 1250000.
            if (second) height = first ? std::min(*first, *second) : *second;
        }
        model::Variant v;
        v.p = height ? fmt::format("{}p", *height) : fmt::format("{} kbps", shortest(std::round(bandwidth / 1000.0)));
        v.r = res;
        for (std::size_t pos = 0; (pos = v.r.find('x', pos)) != std::string::npos;) {
            v.r.replace(pos, 1, "\xC3\x97");
            // The multiplication sign takes two bytes in UTF-8, so the search goes on after both.
            pos += 2;
        }
        v.url = join(base, line);
        if (auto group = get(a, "AUDIO")) {
            if (auto it = audio.find(*group); it != audio.end()) v.audio = it->second;
        }
        // Megabits per second to one decimal: 2345678 gives 2.3.
        v.b = std::round(bandwidth / 1'000'000.0 * 10.0) / 10.0;
        v.mb = 0;
        // Converting a double of 2^64 or more to this type is undefined, so the bound applied to
        // the bandwidth above must stay ahead of this cast.
        v.bandwidth = static_cast<std::uint64_t>(bandwidth);
        out.push_back(std::move(v));
    }
    // Stable, because rounded rates are often equal: 4960000 and 5040000 both count as 5.0 and
    // keep their playlist order.
    std::ranges::stable_sort(out, [](const model::Variant& x, const model::Variant& y) { return x.b > y.b; });
    std::vector<model::Variant> kept;
    std::unordered_set<std::string> labels;
    // Relies on the sort: the first variant with a label has the highest rounded rate, so of two
    // "1080p" at 5.0 and 3.0 the one at 5.0 stays.
    for (auto& v : out)
        if (labels.insert(v.p).second) kept.push_back(std::move(v));
    return kept;
}

// Reads the playlist from top to bottom with running state. The key applies to each following
// segment until another key tag changes it, while duration and byte range belong to the next
// address line only and are cleared after it.
Media parse_media(std::string_view text, const net::Url& base) {
    auto start = text::trim_start(text);
    if (!start.starts_with("#EXTM3U")) {
        throw errors::FailureError(errors::Failure::make(
            errors::ErrorCode::NoMedia, i18n::text("这个地址不是有效的 M3U8 列表"),
            fmt::format("not an M3U8 playlist ({}): {}", base.href(), text::first_chars(start, 200))));
    }
    Media media;
    std::uint64_t seq = 0;
    std::optional<double> duration;
    std::optional<ByteRange> range;
    std::optional<Key> key;
    // For each address, the byte after its latest range, where a following range without an offset
    // starts.
    std::unordered_map<std::string, std::uint64_t> ends;
    // Line by line without a list of all lines: a playlist may be as large as its cap.
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        auto raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // Moved on before the line is handled, because several branches below use continue and
        // would otherwise read the same line forever.
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        auto line = text::trim(raw);
        auto rest_of = [&](std::string_view tag) { return text::trim(line.substr(tag.size())); };
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            // Sets the number of the next segment; each address line then counts up by one. It
            // starts at 0 if the tag is missing or unreadable.
            seq = httpd::parse_decimal(rest_of("#EXT-X-MEDIA-SEQUENCE:")).value_or(0);
        } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
            media.target_duration = read_f64(rest_of("#EXT-X-TARGETDURATION:"));
        } else if (line.starts_with("#EXT-X-KEY:")) {
            auto a = attrs(line.substr(11));
            auto method = get(a, "METHOD").value_or("");
            if (method == "NONE") {
                // METHOD=NONE ends encryption for the segments that follow; those already read
                // keep their own copy of the key.
                key.reset();
                continue;
            }
            Key k;
            k.method = method;
            if (auto iv = get(a, "IV")) k.iv = read_iv(*iv);
            if (auto uri = get(a, "URI")) k.uri = join(base, *uri);
            k.keyformat = get(a, "KEYFORMAT");
            key = std::move(k);
        } else if (line.starts_with("#EXT-X-MAP:")) {
            auto a = attrs(line.substr(11));
            auto uri = get(a, "URI");
            if (!uri) {
                media.init.reset();
                continue;
            }
            Init init{.url = join(base, *uri), .range = std::nullopt};
            // An init section has no range before it to continue from, so a missing offset means
            // 0.
            if (auto br = get(a, "BYTERANGE")) init.range = read_range(*br, true);
            media.init = std::move(init);
        } else if (line.starts_with("#EXTINF:")) {
            auto rest = line.substr(8);
            // The title after the comma is dropped: "9.009,Intro" gives 9.009.
            duration = read_f64(text::trim(rest.substr(0, rest.find(','))));
        } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
            range = read_range(line.substr(17), false);
        } else if (line == "#EXT-X-ENDLIST") {
            media.ended = true;
        } else if (line.empty() || line.starts_with('#')) {
            continue;
        } else {
            // Tested before adding, so a playlist with exactly MAX_SEGMENTS is accepted and the
            // next address line throws.
            if (media.segments.size() >= MAX_SEGMENTS) {
                throw errors::FailureError(errors::Failure::make(
                    errors::ErrorCode::NoMedia,
                    i18n::fill("这个 M3U8 列表的片段太多（超过 {n} 个）", {{"n", MAX_SEGMENTS}}),
                    fmt::format("more than {} segments in the playlist: {}", MAX_SEGMENTS, base.href())));
            }
            Segment s;
            s.url = join(base, line);
            if (range) {
                auto it = ends.find(s.url);
                // "1000@0" followed by "500" for the same address gives bytes 0 to 999 and then
                // 1000 to 1499. Without an earlier range the offset is 0.
                std::uint64_t offset = range->offset.value_or(it != ends.end() ? it->second : 0);
                // read_range could not check this sum when the offset was missing, so it is
                // checked here before the addition can wrap.
                if (offset <= UINT64_MAX - range->length) {
                    ends[s.url] = offset + range->length;
                    s.range = ByteRange{.length = range->length, .offset = offset};
                }
            }
            s.duration = duration.value_or(0);
            s.key = key;
            s.seq = seq++;
            media.segments.push_back(std::move(s));
            duration.reset();
            range.reset();
        }
    }
    return media;
}

// The listed methods are enough on their own. With another method, such as AES-128, the key format
// decides, and without one the answer is false.
bool drm_key(std::string_view method, std::optional<std::string_view> keyformat) {
    const std::string m = text::ascii_upper(method);
    if (m == "SAMPLE-AES" || m == "ISO-23001-7" || m == "SAMPLE-AES-CTR" || m == "SAMPLE-AES-CENC") return true;
    auto kf = text::ascii_lower(keyformat.value_or(""));
    for (std::string_view id : {"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "9a04f079-9840-4286-ab92-e65be0885f95",
                                "com.microsoft.playready", "com.apple.streamingkeydelivery", "com.widevine"})
        if (kf.find(id) != std::string::npos) return true;
    return false;
}

// Returns the text of the first marker found, for use in drm_failure, or nothing. Session keys in
// the master are looked at before the segments; pass no master when the address led straight to a
// media playlist.
std::optional<std::string> drm_in(std::optional<std::string_view> master, const Media& media) {
    if (master) {
        for (auto raw : text::lines(*master)) {
            auto line = text::trim(raw);
            constexpr std::string_view TAG = "#EXT-X-SESSION-KEY:";
            if (!line.starts_with(TAG)) continue;
            auto a = attrs(line.substr(TAG.size()));
            auto kf = get(a, "KEYFORMAT");
            // The view points into `kf`, which therefore has to be a named variable that outlives
            // the call.
            if (drm_key(get(a, "METHOD").value_or(""), kf ? std::optional<std::string_view>(*kf) : std::nullopt))
                return fmt::format("EXT-X-SESSION-KEY: {}", line.substr(TAG.size()));
        }
    }
    // Keys are seen only through the segments they apply to, so a key tag with no segment after it
    // has no effect here.
    for (const auto& s : media.segments) {
        if (!s.key) continue;
        auto kf = s.key->keyformat ? std::optional<std::string_view>(*s.key->keyformat) : std::nullopt;
        if (drm_key(s.key->method, kf))
            return fmt::format("EXT-X-KEY: METHOD={} KEYFORMAT={}", s.key->method, s.key->keyformat.value_or(""));
    }
    return std::nullopt;
}

// The translated sentence is for the user; the marker and the link go into the technical detail.
errors::Failure drm_failure(std::string_view link, std::string_view marker) {
    return errors::Failure::make(errors::ErrorCode::Drm, i18n::text("这个视频受版权保护（DRM），Klipso 不能下载"),
                                 fmt::format("{} ({})", marker, link));
}

// Worded for a playlist whose `ended` flag was not set by parse_media. The caller makes that
// check; this only builds the message.
errors::Failure live_failure(std::string_view link) {
    return errors::Failure::make(errors::ErrorCode::Live, i18n::text("这是正在进行的直播"),
                                 fmt::format("M3U8 has no #EXT-X-ENDLIST: {}", link));
}

}  // namespace engine::hls
