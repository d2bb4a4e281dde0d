/*
 * Asks a web server what a link holds, derives a file name from the answer, and turns a recorded
 * stream into a finished file. head tries a HEAD request, falls back to a GET stopped at its first
 * byte, and passes the headers to filename_from; probe_info then copies the result into a
 * MediaInfo. require_web_redirects makes a similar GET for the validators alone. Both requesting
 * functions call require_web before sending anything. tidy_stream works on disk, in a scratch
 * folder beside the recording.
 */
#include "core/engine/aria2.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"

namespace engine::aria2 {
namespace {

namespace fs = std::filesystem;

// Consulted only for a name without a dot. Types are matched exactly, so entries must be lower
// case and carry no parameters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> EXTS{{
    {"video/mp4", "mp4"},
    {"audio/mp4", "m4a"},
    {"audio/wav", "wav"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"video/webm", "webm"},
    {"audio/mpeg", "mp3"},
    {"audio/flac", "flac"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/avif", "avif"},
    {"audio/x-m4a", "m4a"},
    {"audio/x-wav", "wav"},
    {"video/quicktime", "mov"},
    {"video/x-matroska", "mkv"},
}};

// A form value: percent escapes decoded (broken UTF-8 repaired), "+" a space, cut at "&".
std::string form_value(std::string_view text) {
    // The made-up field name turns the bare text into a form the parser can read; the first pair
    // then holds the wanted value.
    auto pairs = net::parse_form("x=" + std::string(text));
    if (pairs.empty()) return {};
    return text::lossy_utf8(pairs.front().second);
}

http::Request build(std::string_view method, std::string_view link, const std::map<std::string, std::string>& headers,
                    const login::Jar& jar) {
    http::Request r;
    r.method = std::string(method);
    r.url = std::string(link);
    for (const auto& [name, value] : headers) r.headers.push_back({name, value});
    jar.apply(r);
    return r;
}

}  // namespace

// A prefix test, so parameters such as "; charset=utf-8" do not matter.
bool Head::is_html() const {
    if (!content_type) return false;
    auto t = text::ascii_lower(*content_type);
    return t.starts_with("text/html") || t.starts_with("application/xhtml");
}

// Without the flag set by head, an audio type counts as live only when no length is known. Types
// with "mpegurl" name playlists, which are text and not sound.
bool Head::is_stream() const {
    if (stream) return true;
    if (!content_type || length) return false;
    auto t = text::ascii_lower(*content_type);
    return (t.starts_with("audio/") || t.starts_with("application/ogg")) && t.find("mpegurl") == std::string::npos;
}

Head head(const http::Client& client, std::string_view link, const std::map<std::string, std::string>& headers,
          const login::Jar& jar, std::stop_token stop) {
    require_web(link);
    std::optional<http::Response> answer;
    try {
        auto r = client.send(build("HEAD", link, headers, jar), stop);
        // Another status, or an error other than a cancel, leaves `answer` empty and leads to the
        // GET, since some servers refuse HEAD but serve the file.
        if (r.status >= 200 && r.status <= 299) answer = std::move(r);
    } catch (const http::Error& e) {
        if (e.kind == http::Error::Kind::Cancelled) throw errors::Cancelled();
    }
    if (!answer) {
        auto request = build("GET", link, headers, jar);
        // Asking for one byte lets a server that supports ranges state the full size in
        // Content-Range. One that ignores the header sends the whole body, which the callback cuts
        // short.
        request.headers.push_back({"Range", "bytes=0-0"});
        http::Response r;
        try {
            // The body is never wanted: stop at its first byte.
            r = client.stream(request, [](std::string_view) { return false; }, stop);
        } catch (const http::Error& e) {
            throw errors::FailureError(errors::from_http(e, link));
        }
        if (r.status < 200 || r.status > 299)
            throw errors::FailureError(errors::http_status(static_cast<std::uint16_t>(r.status), link));
        answer = std::move(r);
    }
    const auto& r = *answer;
    Head h;
    std::optional<std::uint64_t> declared;
    if (auto cl = r.header("content-length")) {
        // A declared length of zero is treated as unknown.
        auto n = httpd::parse_decimal(text::trim(*cl));
        if (n && *n > 0) declared = n;
    }
    std::optional<std::uint64_t> total;
    if (auto cr = readable_header(r, "content-range")) {
        // "bytes 0-0/12345" gives 12345, the size of the whole file.
        if (auto slash = cr->rfind('/'); slash != std::string::npos) total = httpd::parse_decimal(std::string_view(*cr).substr(slash + 1));
    }
    if (total) h.length = total;
    else if (r.status == 206) h.length = std::nullopt;
    else h.length = declared;
    h.content_type = readable_header(r, "content-type");
    h.stream = std::ranges::any_of(r.headers, [](const auto& kv) {
        return kv.first.size() >= 4 && text::ascii_lower(kv.first).starts_with("icy-");
    });
    auto disposition = readable_header(r, "content-disposition");
    h.name = filename_from(link, disposition ? std::optional<std::string_view>(*disposition) : std::nullopt,
                           h.content_type ? std::optional<std::string_view>(*h.content_type) : std::nullopt);
    // A live stream has no end, so a length sent with it must not pass for a file size.
    if (h.stream) h.length.reset();
    return h;
}

// Gives the validators of the answer, or nothing when the status is not a success or the request
// fails. Only a cancel and a failure classed as Unsupported are thrown from the request; other
// errors are left for the later download to meet.
std::optional<Version> require_web_redirects(const http::Client& client, std::string_view link,
                                             const std::map<std::string, std::string>& headers,
                                             const login::Jar& jar, std::stop_token stop) {
    require_web(link);
    auto request = build("GET", link, headers, jar);
    request.headers.push_back({"Range", "bytes=0-0"});
    try {
        // Only where the GET leads and its head matter: stop at the first body byte.
        auto r = client.stream(request, [](std::string_view) { return false; }, stop);
        if (r.status < 200 || r.status > 299) return std::nullopt;
        return Version{.etag = readable_header(r, "etag"), .modified = readable_header(r, "last-modified")};
    } catch (const http::Error& e) {
        if (e.kind == http::Error::Kind::Cancelled) throw errors::Cancelled();
        auto failure = errors::from_http(e, link);
        if (failure.code == errors::ErrorCode::Unsupported) throw errors::FailureError(std::move(failure));
    }
    return std::nullopt;
}

// The server's own name comes first, then the last path segment, then "download". A disposition
// that does not match the pattern falls through to the link.
std::string filename_from(std::string_view link, std::optional<std::string_view> disposition,
                          std::optional<std::string_view> content_type) {
    if (disposition) {
        // The star, the charset mark and the opening quote stay outside the group, which ends at a
        // quote or semicolon: "filename*=UTF-8''a%20b.mp4" captures "a%20b.mp4", and form_value
        // makes it "a b.mp4".
        static const re2::RE2 pattern(R"re(filename\*?=(?:UTF-8'')?"?([^";]+)"?)re");
        std::string group;
        if (re2::RE2::PartialMatch(*disposition, pattern, &group)) return util::safe_file_name(form_value(group));
    }
    std::string name;
    if (auto url = net::Url::try_parse(link)) {
        std::string_view path = url->path();
        auto slash = path.rfind('/');
        // "/a/clip.mp4" gives "clip.mp4"; a path that ends in a slash gives an empty segment and
        // so the default name.
        auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!path.empty()) name = form_value(last);
    }
    if (name.empty()) name = "download";
    name = util::safe_file_name(name);
    if (name.find('.') == std::string::npos && content_type) {
        // Parameters are cut off before the lookup, so "audio/mpeg; x=1" still finds "mp3".
        auto t = text::ascii_lower(text::trim(content_type->substr(0, content_type->find(';'))));
        for (const auto& [type, ext] : EXTS)
            if (t == type) {
                name += ".";
                name += ext;
                break;
            }
    }
    return name;
}

MediaInfo probe_info(const Head& head) {
    MediaInfo info;
    info.title = head.name;
    // "clip.MP4" gives "mp4"; a name without a dot leaves `ext` unset here.
    if (auto dot = head.name.rfind('.'); dot != std::string::npos) info.ext = text::ascii_lower(head.name.substr(dot + 1));
    info.filesize = head.length;
    return info;
}

fs::path tidy_stream(const Ctx& ctx, const fs::path& raw, std::stop_token stop) {
    fs::path folder = raw.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    auto root = folder / ".klipso-tmp";
    // The hash of the path gives each recording its own work folder, so two in the same directory
    // do not mix their files.
    auto work = root / ("rec-" + util::url_key(raw.string()).substr(0, 12));
    std::string stem = text::lossy_utf8(raw.stem().string());
    if (stem.empty()) stem = i18n::text("录音");
    platform::create_dirs_beneath(folder, work);
    auto tidied = ffmpeg::tidy_recording(stop, ctx.tools, raw, std::nullopt, work, stem, [&](const std::string& line) { job_log(ctx, line, "warn"); });
    auto ext = tidied.extension().string();
    // The dot goes because the format below adds its own.
    if (!ext.empty()) ext.erase(0, 1);
    // The playable file is moved into place before the raw recording goes, so a failure in
    // between never leaves the user with neither.
    auto final_path = util::unique_path(folder / fmt::format("{}.{}", stem, ext));
    // Replaces the empty file with which unique_path reserved the name. A failed rename throws, so
    // the raw recording is still there.
    fs::rename(tidied, final_path);
    std::error_code ec;
    fs::remove(raw, ec);
    (void)tasks::Scratch::adopt(work).remove();
    // A plain remove deletes only an empty folder, so the shared root stays while another
    // recording works in it. Errors are ignored here, as the result is already in place.
    fs::remove(root, ec);
    return final_path;
}

}  // namespace engine::aria2
