// Streaming a library item's file or thumbnail to a phone: one byte range at most, a validator
// for resuming, and the file read as it is sent, never whole.
#include <cctype>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"
#include "core/store/library.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

using httpd::NoRange;
using httpd::RangeAsk;
using httpd::Unsatisfiable;

namespace {

std::string hex(std::uint64_t n) { return fmt::format("{:x}", n); }

std::optional<std::uint64_t> read_number(std::string_view text) {
    // One "+" may lead; a lone sign or anything but digits after it is no number.
    return httpd::parse_decimal(text);
}

// Serves both `file` and `thumb`; the flag picks the path and is passed on to `send_file`. An id
// that does not parse reaches `get_asset` as an empty optional and comes back as its 404.
httpd::Response serve(const Shared& shared, httpd::Request& request, bool download) {
    auto found = get_asset(shared, httpd::parse_decimal(request.param("id")));
    if (!found) return std::move(found.error());
    std::optional<std::filesystem::path> path;
    if (download) path = found->path;
    else path = found->thumb;
    // An item may have no thumbnail, and an empty path names no file; both end here, before
    // anything is opened.
    if (!path || path->empty()) return not_found();
    return send_file(*path, request, download);
}

}  // namespace

// Gives the range to send, `NoRange` when the header is to be ignored and the whole file sent, or
// `Unsatisfiable` for a 416. For 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-" and
// "bytes=-100" both give 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeAsk parse_range(std::string_view header, std::uint64_t size) {
    std::string_view text = text::trim(header);
    if (!text.starts_with("bytes=")) return NoRange{};
    const std::string_view set = text.substr(6);
    // Several ranges would need a multipart reply; the header is ignored instead.
    if (set.find(',') != std::string_view::npos) return NoRange{};
    const auto dash = set.find('-');
    if (dash == std::string_view::npos) return NoRange{};
    const std::string_view first = text::trim(set.substr(0, dash));
    const std::string_view last = text::trim(set.substr(dash + 1));
    // For an empty file `size - 1` would wrap to the largest 64-bit number. The 0 used instead
    // never gets out as a range, because `start >= size` below holds for every start.
    const std::uint64_t final_byte = size == 0 ? 0 : size - 1;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!first.empty()) {
        auto s = read_number(first);
        if (!s) return NoRange{};
        start = *s;
        if (last.empty()) {
            end = final_byte;
        } else {
            auto e = read_number(last);
            if (!e) return NoRange{};
            // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives
            // 900 to 999.
            end = std::min(*e, final_byte);
        }
    } else {
        if (last.empty()) return NoRange{};
        auto n = read_number(last);
        if (!n) return NoRange{};
        // Tested before the size, so "bytes=-0" is unsatisfiable even for an empty file, while
        // "bytes=-5" of an empty file is ignored and the file is sent as it is.
        if (*n == 0) return Unsatisfiable{};
        if (size == 0) return NoRange{};
        // A suffix longer than the file means all of it: "bytes=-5000" of 1000 bytes starts at 0
        // instead of wrapping below zero.
        start = *n > size ? 0 : size - *n;
        end = final_byte;
    }
    if (start >= size || start > end) return Unsatisfiable{};
    return httpd::ByteRange{start, end};
}

// The validator is the size and the modification time in milliseconds, both in hex: 1000 bytes
// changed at 255 ms give "3e8-ff" within its quotes. A missing or negative time counts as 0, and
// then only a change of size changes the tag.
std::string etag_of(std::uint64_t size, std::optional<std::int64_t> mtime_ms) {
    const std::uint64_t ms = mtime_ms && *mtime_ms > 0 ? static_cast<std::uint64_t>(*mtime_ms) : 0;
    return "\"" + hex(size) + "-" + hex(ms) + "\"";
}

std::string_view mime_of(const std::filesystem::path& path) {
    static const std::pair<std::string_view, std::string_view> TYPES[] = {
        {"mp4", "video/mp4"},        {"m4v", "video/mp4"},   {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},        {"aac", "audio/mp4"},   {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},        {"opus", "audio/ogg"},  {"flac", "audio/flac"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"}, {"png", "image/png"},
        {"gif", "image/gif"},        {"webp", "image/webp"}, {"srt", "text/plain; charset=utf-8"},
    };
    const std::string ext = path.extension().string();
    // A file name ending in a dot has "." as its extension, which leaves nothing to look up.
    if (ext.size() > 1 && text::is_utf8(ext)) {
        const std::string lower = text::ascii_lower(std::string_view(ext).substr(1));
        for (const auto& [e, type] : TYPES)
            if (e == lower) return type;
    }
    return "application/octet-stream";
}

// Percent-encodes every byte outside the unreserved set, so quotes, line breaks and non-ASCII
// letters cannot upset the header: "my clip.mp4" becomes "my%20clip.mp4".
std::string disposition(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !text::is_utf8(name)) name = "file";
    std::string encoded;
    for (unsigned char c : name) {
        // `isalnum` follows the C locale and might accept bytes from 128 up, so those are ruled
        // out first.
        if ((c < 128 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return "attachment; filename*=UTF-8''" + encoded;
}

httpd::Response send_file(const std::filesystem::path& path, const httpd::Request& request, bool download) {
    platform::Fd fd;
    try {
        // Opened without waiting and refused unless what was opened is a regular file: a FIFO
        // or a device put in the file's place cannot hold a worker.
        fd = platform::open_regular(path);
    } catch (const std::system_error&) {
        return not_found();
    }
    // Read from the open descriptor, not the path, so size and tag describe the very file that is
    // sent even if the path is replaced meanwhile.
    const auto stamp = platform::file_stamp(fd);
    if (!stamp) return not_found();
    const auto size = stamp->size;
    std::optional<std::int64_t> mtime;
    if (stamp->modified_ns >= 0) mtime = stamp->modified_ns / 1'000'000;
    const std::string etag = etag_of(size, mtime);

    const auto if_range = request.header("if-range");
    // An If-Range that differs from the tag means the phone holds part of another state of the
    // file: its range is dropped and the whole file goes out as a 200. A date never equals the
    // tag, so it has the same effect. A value that is not visible ASCII counts as absent.
    const bool may_range = !if_range || !httpd::visible_ascii(*if_range) || *if_range == etag;
    RangeAsk ask = NoRange{};
    if (auto range = request.header("range"); may_range && range && httpd::visible_ascii(*range))
        ask = parse_range(*range, size);
    if (std::holds_alternative<Unsatisfiable>(ask)) {
        httpd::Response refused = reply(416, "RANGE", i18n::text("请求的范围超出了文件大小"));
        refused.set("content-range", "bytes */" + std::to_string(size));
        return refused;
    }

    // The descriptor moves into shared ownership held by the slice, so the file stays open for the
    // body after this function returns.
    auto file = std::make_shared<const platform::Fd>(std::move(fd));
    httpd::FileSlice slice{file, 0, size};
    int status = 200;
    std::optional<std::string> content_range;
    if (const auto* r = std::get_if<httpd::ByteRange>(&ask)) {
        status = 206;
        slice.offset = r->first;
        // Both ends are included: 0 to 99 is 100 bytes.
        slice.length = r->last - r->first + 1;
        content_range = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(size);
    }
    httpd::Response res(status, mime_of(path), httpd::Body(std::move(slice)));
    res.set("accept-ranges", "bytes");
    res.set("etag", etag);
    if (download) res.set("content-disposition", disposition(path));
    if (content_range) res.set("content-range", *content_range);
    return res;
}

httpd::Response file(const Shared& shared, httpd::Request& request) { return serve(shared, request, true); }
httpd::Response thumb(const Shared& shared, httpd::Request& request) { return serve(shared, request, false); }

}  // namespace klipso_remote::server::routes
