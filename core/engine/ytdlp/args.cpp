// A download as a yt-dlp command line, the progress lines it installs and their reader, and
// the preparation of a probe's JSON for the download.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/model/login.hpp"
#include "core/engine/ytdlp/hosts.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/detect.hpp"
#include "core/net/net.hpp"

namespace engine::ytdlp {
namespace {

namespace fs = std::filesystem;

using detail::BILI_MAIN;
constexpr std::string_view BILI_SHORT = "b23.tv";
constexpr std::string_view GIPHY = "giphy.com";


// Takes "1080p", "+720" or "480"; the whole remainder must be digits that fit 32 bits. "1080p60",
// "best", an empty text or an overflowing number gives nothing, and format_selector then sets no
// limit.
std::optional<std::uint32_t> quality_number(std::string_view q) {
    while (q.ends_with('p')) q.remove_suffix(1);
    // std::from_chars rejects a leading plus, so one is taken off here.
    if (q.starts_with('+')) q.remove_prefix(1);
    if (q.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
    if (ec != std::errc{} || p != q.data() + q.size()) return std::nullopt;
    return v;
}

// yt-dlp prints "NA" for a field it doesn't know. That fails to parse and comes back as nothing,
// which lets parse_line tell an unknown size from a size of zero.
std::optional<double> read_f64(std::string_view s) {
    s = text::trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// The slashes separate alternatives that yt-dlp tries from left to right. A quality that is no
// plain number counts as no quality at all.
std::string format_selector(const model::AddRequest& request, bool avoid_watermark, bool portrait) {
    std::string base;
    if (request.audio_only) {
        base = "ba/b";
    } else if (auto n = request.quality ? quality_number(*request.quality) : std::nullopt) {
        // A quality names the shorter side: an upright 1080x1920 video is 1080p by its width, and
        // a limit on height would pick a smaller version.
        std::string d = portrait ? "width" : "height";
        // "720p" gives bv*[height<=720]+ba/b[height<=720]/bv*+ba/b. The unlimited tail keeps a
        // video whose formats are all larger downloadable.
        base = fmt::format("bv*[{0}<={1}]+ba/b[{0}<={1}]/bv*+ba/b", d, *n);
    } else {
        base = "bv*+ba/b";
    }
    if (!avoid_watermark) return base;
    // Filtered alternatives come first and the plain ones follow, so a video with only watermarked
    // formats still downloads. "ba/b" becomes
    // ba[format_note!*=watermark]/b[format_note!*=watermark]/ba/b.
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto slash = base.find('/', pos);
        if (!out.empty()) out += "/";
        out += base.substr(pos, slash - pos) + "[format_note!*=watermark]";
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out + "/" + base;
}

// The title is cut at 150 bytes, not characters. A section adds its start and end, so two cuts of
// one video get different names; with neither an end nor a duration, nothing follows the dash.
std::string out_template(const std::optional<model::Section>& section, std::optional<double> duration) {
    if (!section) return "%(title).150B.%(ext)s";
    std::string end;
    if (section->end) end = ffmpeg::trim_label(*section->end);
    else if (duration) end = ffmpeg::trim_label(*duration);
    return "%(title).150B " + ffmpeg::trim_label(section->start) + "-" + end + ".%(ext)s";
}

// The same link and item lead to the same folder, so a repeated download finds its partial files
// again and "-c" can continue them.
fs::path temp_dir(const fs::path& save_dir, std::string_view link, std::optional<std::uint32_t> playlist_item) {
    std::string key(link);
    // Items of one playlist share a link; without the number their partial files would land in one
    // folder.
    if (playlist_item) key += "#item=" + std::to_string(*playlist_item);
    return save_dir / ".klipso-tmp" / util::url_key(key).substr(0, 12);
}

// Builds options only; download_command appends the sign-in and the link or metadata file. It also
// looks up the first "-o" to replace the template after it when a section has no end, so those two
// must stay adjacent.
std::vector<std::string> download_args(const model::AddRequest& request, const fs::path& save_dir,
                                       const fs::path& temp, const std::optional<fs::path>& ffmpeg,
                                       const std::optional<Aria2Downloader>& aria2, ArgFlags flags) {
    const std::string mark(MARK);
    // parse_line reads the progress fields by position, so the template and the reader must change
    // together. "--print" makes yt-dlp quiet, and "--progress" keeps the progress lines coming.
    std::vector<std::string> a{
        "--newline",
        "--progress",
        "--no-playlist",
        "--no-mtime",
        "-c",
        "--progress-template",
        "download:" + mark +
            "P|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
            "%(progress.total_bytes_estimate)s|%(info.format_id)s",
        "--print",
        "after_move:" + mark + "N|%(format_note)s",
        "--print",
        "after_move:" + mark + "F|%(filepath)s",
        "-P",
        save_dir.string(),
        "-P",
        "temp:" + temp.string(),
        "-o",
        out_template(request.section, std::nullopt),
        "-f",
        format_selector(request, flags.avoid_watermark, flags.portrait),
    };
    // Printed before the file is moved, so run_download can work out its place in the save folder
    // if the run ends before the F line.
    if (flags.live) a.insert(a.end(), {"--print", "post_process:" + mark + "W|%(filepath)s"});
    if (request.section && !flags.image) {
        a.insert(a.end(), {"--download-sections", request.section->ytdlp()});
        // Without this option the cuts fall on existing keyframes, which may lie some way off the
        // requested times.
        if (request.section->precise) a.emplace_back("--force-keyframes-at-cuts");
    }
    if (ffmpeg) a.insert(a.end(), {"--ffmpeg-location", ffmpeg->string()});
    if (!flags.image) {
        // A missing format means MP4; a name not listed below adds no format options.
        auto fmt_name = text::ascii_upper(request.format.value_or("MP4"));
        if (request.audio_only) {
            a.emplace_back("-x");
            std::optional<std::string_view> codec;
            if (fmt_name == "FLAC") codec = "flac";
            else if (fmt_name == "MP3") codec = "mp3";
            else if (fmt_name == "AAC" || fmt_name == "M4A") codec = "m4a";
            else if (fmt_name == "WAV") codec = "wav";
            // Without a listed codec, as with the default MP4, "-x" alone extracts the audio and
            // leaves the codec choice to yt-dlp.
            if (codec) a.insert(a.end(), {"--audio-format", std::string(*codec), "--audio-quality", "0"});
        } else if (fmt_name == "MP4") {
            // The codec ranks before the resolution: an h264 stream at 1080p wins over a 2160p one
            // in another codec.
            a.insert(a.end(), {"-S", "vcodec:h264,ext:mp4:m4a,res,acodec:m4a"});
            // Left out on the second attempt that download() makes after a failed conversion; the
            // sort order above still applies then.
            if (flags.allow_convert) a.insert(a.end(), {"--merge-output-format", "mp4", "--remux-video", "mp4"});
        } else if (fmt_name == "MKV") {
            a.insert(a.end(), {"--merge-output-format", "mkv"});
        } else if (fmt_name == "WEBM") {
            a.insert(a.end(), {"-S", "ext:webm", "--merge-output-format", "webm"});
        }
    }
    if (request.playlist_item) a.insert(a.end(), {"--playlist-items", std::to_string(*request.playlist_item)});
    if (request.threads) {
        auto t = *request.threads;
        // Half the threads, from 1 to 8 fragments at once: 0 to 3 give 1, 8 gives 4, 15 gives 7,
        // and 16 or more give 8.
        std::uint32_t n = t <= 1 ? 1 : t < 16 ? t / 2 : 8;
        a.insert(a.end(), {"-N", std::to_string(n)});
    }
    bool chunked = false;
    if (!flags.image && !request.section && !request.record_live) {
        if (auto url = net::Url::try_parse(text::trim(request.url))) {
            auto host = text::ascii_lower(url->host());
            // A chunk size among the raw arguments wins, in either spelling: as a separate value
            // or joined with "=".
            bool raw_sets = request.raw_args && std::ranges::any_of(*request.raw_args, [](const std::string& r) {
                                return r == "--http-chunk-size" || r.starts_with("--http-chunk-size=");
                            });
            // Chunked requests set their own Range header, which would clash with one from the
            // request.
            bool range = std::ranges::any_of(request.headers, [](const auto& h) { return text::iequals(h.first, "range"); });
            if ((login::host_under(host, BILI_MAIN) || host == BILI_SHORT) && !raw_sets && !range) {
                // 8388608 bytes is 8 MiB (8 x 1024 x 1024).
                a.insert(a.end(), {"--http-chunk-size", "8388608"});
                chunked = true;
            }
        }
    }
    if (aria2 && (!request.section || flags.image)) {
        // aria2 accepts at most 16 connections per server, so 0 becomes 1 and 64 becomes 16.
        auto n = std::to_string(std::clamp<std::uint32_t>(aria2->connections, 1, 16));
        // Fragmented streams stay with yt-dlp's own downloader, the one that "-N" above applies
        // to.
        a.insert(a.end(), {"--downloader", aria2->program.string(), "--downloader", "m3u8,dash:native",
                           "--downloader-args", "aria2c:-x" + n + " -s" + n + " -k1M"});
        // The chunk size is applied by yt-dlp's own HTTP downloader, so plain HTTP has to stay
        // there too.
        if (chunked) a.insert(a.end(), {"--downloader", "http:native"});
    }
    for (const auto& [name, value] : request.headers) a.insert(a.end(), {"--add-headers", name + ":" + value});
    // After the options above, so that a raw argument overrides an earlier single-value option.
    if (request.raw_args) a.insert(a.end(), request.raw_args->begin(), request.raw_args->end());
    return a;
}

Line parse_line(std::string_view line) {
    // The offsets assume a MARK of exactly 7 bytes followed by a two-byte tag, hence 9; a mark of
    // another length needs all three numbers changed.
    if (line.size() < 9 || !line.starts_with(MARK)) return TextLine{std::string(line)};
    auto rec = line.substr(7, 2);
    auto rest = line.substr(9);
    // The rest is not split at bars, so a path containing "|" stays whole.
    if (rec == "F|") return FileLine{std::string(text::trim(rest))};
    if (rec == "W|") return ScratchFileLine{std::string(text::trim(rest))};
    if (rec == "N|") return NoteLine{std::string(text::trim(rest))};
    if (rec != "P|") return TextLine{std::string(line)};
    std::vector<std::string_view> f;
    std::size_t pos = 0;
    while (true) {
        auto bar = rest.find('|', pos);
        f.push_back(rest.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    if (f.size() < 5) return TextLine{std::string(line)};
    // "P|downloading|1048576|NA|4194304|137" gives 1048576 bytes done, a total of 4194304 taken
    // from the estimate, and format 137. With both totals unknown, total stays empty.
    Progress p;
    p.status = std::string(f[0]);
    p.downloaded = read_f64(f[1]).value_or(0);
    p.total = read_f64(f[2]);
    if (!p.total) p.total = read_f64(f[3]);
    p.format_id = std::string(f[4]);
    return p;
}

// ---- Preparing a probe's JSON ----

namespace {

// Compared with lowercased names, so entries must be lowercase.
constexpr std::string_view COOKIE_ATTRS[] = {"path", "domain", "secure", "expires", "max-age", "comment", "httponly",
                                            "samesite"};

std::string_view strip_dots(std::string_view s) {
    while (s.starts_with('.')) s.remove_prefix(1);
    return s;
}

// Groups each cookie with the attributes behind it, then drops whole groups that match a sign-in
// cookie. With sid=abcdef signed in, "sid=abcdef; Path=/; lang=en" becomes "lang=en". Nothing is
// returned when no cookie remains.
std::optional<std::string> strip_cookie_text(std::string_view text, const login::Auth& auth) {
    std::vector<std::vector<std::string>> cookies;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto semi = text.find(';', pos);
        auto part = text::trim(text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
        if (!part.empty()) {
            auto name = text::ascii_lower(text::trim(part.substr(0, part.find('='))));
            bool attr = std::ranges::find(COOKIE_ATTRS, name) != std::end(COOKIE_ATTRS);
            // An attribute name in first place has no cookie to belong to and starts a group
            // itself.
            if (attr && !cookies.empty()) cookies.back().emplace_back(part);
            else cookies.push_back({std::string(part)});
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    std::string out;
    for (const auto& c : cookies) {
        std::string_view first = c.front();
        auto eq = first.find('=');
        auto name = text::trim(first.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : text::trim(first.substr(eq + 1));
        // Unquoted for the comparison only; a kept cookie is written back with its quotes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::optional<std::string_view> domain;
        for (std::size_t i = 1; i < c.size() && !domain; ++i) {
            std::string_view part = c[i];
            auto e = part.find('=');
            if (text::ascii_lower(text::trim(part.substr(0, e))) == "domain")
                domain = strip_dots(e == std::string_view::npos ? std::string_view{} : text::trim(part.substr(e + 1)));
        }
        bool drop = std::ranges::any_of(auth.cookies, [&](const login::Cookie& k) {
            // A value of six or more characters matches under any name or domain. A shorter one,
            // such as "1", could match by chance, so it needs the same name and domain.
            if (k.value.size() > 5 && k.value == value) return true;
            return domain && k.name == name && text::iequals(strip_dots(k.domain), *domain);
        });
        if (drop) continue;
        for (const auto& part : c) {
            if (!out.empty()) out += "; ";
            out += part;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Anything without a readable url and a header object is left as it is.
void fix_giphy(json::Value& obj) {
    if (!obj.is_object()) return;
    auto url = obj.find("url");
    auto headers = obj.find("http_headers");
    if (url == obj.end() || !url->is_string() || headers == obj.end() || !headers->is_object()) return;
    auto parsed = net::Url::try_parse(url->get<std::string>());
    if (!parsed || !login::host_under(text::ascii_lower(parsed->host()), GIPHY)) return;
    (*headers)["Accept"] = "*/*";
    headers->erase("Sec-Fetch-Mode");
}

}  // namespace

// Walks the whole tree, so cookies in nested formats are reached too. Without sign-in cookies
// nothing changes, Cookie headers included.
void strip_auth_cookies(json::Value& root, const login::Auth& auth) {
    if (auth.cookies.empty()) return;
    // An explicit stack: the JSON comes from outside and may nest deeply.
    std::vector<json::Value*> stack{&root};
    while (!stack.empty()) {
        auto* v = stack.back();
        stack.pop_back();
        if (v->is_array()) {
            for (auto& e : *v) stack.push_back(&e);
        } else if (v->is_object()) {
            if (auto it = v->find("cookies"); it != v->end() && it->is_string()) {
                if (auto kept = strip_cookie_text(it->get<std::string>(), auth)) *it = *kept;
                else v->erase("cookies");
            }
            if (auto it = v->find("http_headers"); it != v->end() && it->is_object()) {
                // Names are collected first because erasing would invalidate the running iterator.
                // JSON keys are case-sensitive, so "Cookie" and "cookie" can both be present.
                std::vector<std::string> names;
                for (auto h = it->begin(); h != it->end(); ++h)
                    if (text::iequals(h.key(), "cookie")) names.push_back(h.key());
                for (const auto& n : names) it->erase(n);
            }
            // Children are pushed only after this object's own keys are erased; earlier, the stack
            // could hold a pointer to a removed value.
            for (auto& [k, e] : v->items()) stack.push_back(&e);
        }
    }
}

void prepare_info(json::Value& value) {
    fix_giphy(value);
    for (const char* key : {"formats", "requested_formats"}) {
        if (!value.is_object()) return;
        auto it = value.find(key);
        if (it == value.end() || !it->is_array()) continue;
        for (auto& f : *it) fix_giphy(f);
    }
}

Shape Shape::of(const MediaInfo* info) {
    Shape s;
    if (!info) return s;
    // Both sizes must be known; a square picture is not portrait.
    s.portrait = info->width && info->height && *info->width < *info->height;
    s.image = info->ext && detect::media_kind_of_ext(*info->ext) == "image";
    return s;
}

std::string title_or(const MediaInfo& info, std::string_view fallback) {
    // A title of blanks counts as missing, but a usable one is returned untrimmed.
    if (info.title && !text::trim(*info.title).empty()) return *info.title;
    return std::string(fallback);
}

// Option and value are separate elements, ready to append to a command line.
std::vector<std::string> alt_clients() {
    return {"--extractor-args", "youtube:player_client=tv_simply,web_embedded"};
}

}  // namespace engine::ytdlp
