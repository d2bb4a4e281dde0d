// Requests, answers, bodies and routing: everything of the server that needs no sockets.
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/httpd.hpp"
#include "core/platform/fd.hpp"

namespace httpd {

HttpError::HttpError(unsigned status_, std::string text) : errors::Error(std::move(text)), status(status_) {}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A decimal number with an optional leading "+"; none on anything else or on overflow.
std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An incomplete or non-hex escape is copied through unchanged: "a%2Fb%zz" becomes "a/b%zz". The
// result is raw bytes that may not be valid UTF-8, which is why the callers here pass it through
// utf8_lossy.
std::string percent_decode_bytes(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

constexpr std::string_view INTERNAL = "Internal Server Error";

}  // namespace

// Both ends of a ByteRange are inclusive. For a total of 1000, "bytes=200-499" gives 200 to 499,
// "bytes=900-2000" is cut to 900 to 999, and "bytes=-100" means the last hundred bytes, also 900
// to 999. Malformed headers come back as Unsatisfiable, not as NoRange, so serve_file answers them
// with 416.
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t total) noexcept {
    if (!header) return NoRange{};
    std::string_view h = trim(*header);
    constexpr std::string_view prefix = "bytes=";
    if (!h.starts_with(prefix)) return Unsatisfiable{};
    h.remove_prefix(prefix.size());
    // Just the first range of a list is honoured: "bytes=0-9,20-29" is treated as "0-9".
    h = trim(h.substr(0, h.find(',')));
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return Unsatisfiable{};
    std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    // An empty body has no last byte; without this test, total - 1 below would wrap to a huge
    // number.
    if (total == 0) return Unsatisfiable{};
    if (!a.empty()) {
        auto first = decimal(a);
        if (!first) return Unsatisfiable{};
        std::uint64_t last = total - 1;
        if (!b.empty()) {
            auto end = decimal(b);
            if (!end) return Unsatisfiable{};
            last = std::min(last, *end);
        }
        if (*first >= total || last < *first) return Unsatisfiable{};
        return ByteRange{*first, last};
    }
    auto n = decimal(b);
    if (!n || *n == 0) return Unsatisfiable{};
    // A suffix longer than the body selects all of it: 500 bytes asked of 300 gives 0 to 299
    // instead of an underflow.
    return ByteRange{*n >= total ? 0 : total - *n, total - 1};
}

// The lead byte fixes the sequence length and the range allowed for the second byte; later bytes
// must lie in 0x80 to 0xBF. Whatever fails these tests is replaced, so the output is valid UTF-8
// for any input.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte only. Narrowing them refuses overlong forms after
        // E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // A maximal valid prefix of a broken sequence becomes one replacement character.
        std::size_t j = 1;
        for (; j < len && i + j < s.size(); ++j) {
            auto d = static_cast<unsigned char>(s[i + j]);
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) break;
        }
        if (j == len) out.append(s.substr(i, len));
        else out += replacement;
        // After a break, j counts just the bytes accepted so far, so the offending byte is looked
        // at again as a possible start. E2 82 41 yields one replacement character and then "A".
        // Since j starts at 1, the loop always advances.
        i += j;
    }
    return out;
}

// Escapes are undone before the UTF-8 check because a multi-byte character arrives as several
// escapes, such as "%C3%A9", and is only valid once its bytes are together.
std::string form_decode(std::string_view text) { return utf8_lossy(percent_decode_bytes(text, true)); }

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value. Order
// and duplicates are kept: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(form_decode(piece), std::string());
        else pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

// Works byte by byte, so a non-ASCII character becomes one escape per UTF-8 byte: C3 A9 turns into
// "%C3%A9". For valid UTF-8, form_decode restores the original text.
std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Refuses line breaks, other control characters and non-ASCII bytes, with tab as the one
// exception; an empty value passes.
bool visible_ascii(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not show where two values part. The volatile accumulator keeps the loop from being
// cut short. A length mismatch does return at once.
bool same_secret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- requests ----

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// Names are compared byte for byte, here and in header(), so callers must use the stored spelling.
// The views point into the request's headers and become invalid when those change.
std::vector<std::string_view> Request::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.emplace_back(v);
    return out;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    std::optional<std::string> found;
    // The loop runs to the end, so the last pair with this name wins, whereas header() returns the
    // first match.
    for (auto& [k, v] : query_pairs())
        if (k == name) found = std::move(v);
    return found;
}

// A missing name and an empty capture look the same to the caller. The view points into params and
// lives only as long as that entry.
std::string_view Request::param(std::string_view name) const noexcept {
    auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// Parameters after ";" are ignored and case does not matter: "application/problem+json;
// charset=utf-8" passes, while "text/json" or an absent header ends in 415.
void Request::require_json() const {
    auto type = header("content-type");
    bool ok = false;
    if (type) {
        std::string_view t = trim(type->substr(0, type->find(';')));
        auto slash = t.find('/');
        if (slash != std::string_view::npos && ascii_iequal(t.substr(0, slash), "application")) {
            std::string_view sub = t.substr(slash + 1);
            // The size test demands something before the suffix, so a bare "+json" is refused.
            ok = ascii_iequal(sub, "json") || (sub.size() > 5 && ascii_iequal(sub.substr(sub.size() - 5), "+json"));
        }
    }
    if (!ok) throw json::BodyError(415, std::string(json::WRONG_CONTENT_TYPE));
}

json::Value Request::json() const {
    return json([](const json::Reader& r) { return r.value(); });
}

// ---- bodies and answers ----

Body Body::file(platform::Fd fd) {
    // Measured first, because the descriptor is moved away in the next statement.
    auto size = platform::file_size(fd);
    // Shared ownership lets slice() make further windows onto the same open descriptor; it stays
    // open until the last of them is gone.
    return Body(FileSlice{std::make_shared<const platform::Fd>(std::move(fd)), 0, size});
}

std::uint64_t Body::size() const noexcept {
    if (auto* s = std::get_if<std::string>(&value_)) return s->size();
    return std::get<FileSlice>(value_).length;
}

// Out-of-range requests are clamped, not refused. With 100 bytes, offset 90 and length 50 give 10
// bytes, and offset 200 gives none. The offset must be clamped first, or total - offset could
// wrap.
Body Body::slice(std::uint64_t offset, std::uint64_t length) const {
    std::uint64_t total = size();
    offset = std::min(offset, total);
    length = std::min(length, total - offset);
    if (auto* s = std::get_if<std::string>(&value_)) return Body(s->substr(offset, length));
    const auto& f = std::get<FileSlice>(value_);
    // Adding the existing offset keeps a slice of a slice relative to the start of the file.
    return Body(FileSlice{f.file, f.offset + offset, length});
}

// Loads the whole file window into memory, unlike slice(), which only adjusts numbers for files.
std::string Body::bytes() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    const auto& f = std::get<FileSlice>(value_);
    return platform::read_at(*f.file, f.offset, static_cast<std::size_t>(f.length));
}

Response::Response(unsigned status_, std::string_view content_type, Body body_)
    : status(status_), body(std::move(body_)) {
    headers.emplace_back("content-type", std::string(content_type));
}

Response Response::text(unsigned status, std::string text, std::string_view content_type) {
    return Response(status, content_type, Body(std::move(text)));
}

Response Response::json(unsigned status, const json::Value& value) {
    return Response(status, "application/json", Body(json::dump(value)));
}

// Drops every earlier header of this name, so exactly one remains; add() keeps them, for headers
// that may repeat.
Response& Response::set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const Header& h) { return h.first == name; });
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

Response& Response::add(std::string_view name, std::string value) {
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

Response serve_file(const Request& request, platform::Fd file, std::string_view content_type) {
    Body body = Body::file(std::move(file));
    const std::uint64_t total = body.size();
    Response res;
    auto ask = parse_range(request.header("range"), total);
    if (std::holds_alternative<Unsatisfiable>(ask)) {
        res = Response(416, content_type, Body());
        // The total is sent even though no bytes are, so the client can ask again with a range
        // that fits.
        res.set("content-range", "bytes */" + std::to_string(total));
    } else if (auto* r = std::get_if<ByteRange>(&ask)) {
        // The last position is inclusive, hence the + 1: 200 to 499 is 300 bytes.
        res = Response(206, content_type, body.slice(r->first, r->last - r->first + 1));
        res.set("content-range",
                "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(total));
    } else {
        res = Response(200, content_type, std::move(body));
    }
    res.set("accept-ranges", "bytes");
    return res;
}

// ---- routing ----

Handler with(Middleware middleware, Handler handler) {
    // The middleware receives the handler as its next step and decides whether to call it, so it
    // can also answer by itself.
    return [middleware = std::move(middleware), handler = std::move(handler)](Request& req) {
        return middleware(req, handler);
    };
}

struct Router::Route {
    std::string method;
    std::vector<std::string> segments;  // ":name", "*name" or literal
    Handler handler;
};

namespace {

// There is at least one piece: both "" and "/" give a single empty one. A trailing slash adds an
// empty piece, so "/a/" and "/a" do not match the same literal pattern.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool match(const std::vector<std::string>& pattern, std::string_view path,
           std::map<std::string, std::string, std::less<>>& params) {
    auto parts = split_path(path);
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        const std::string& seg = pattern[i];
        if (!seg.empty() && seg.front() == '*') {
            std::string rest;
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (j > i) rest += '/';
                rest += parts[j];
            }
            params[seg.substr(1)] = utf8_lossy(percent_decode_bytes(rest, false));
            return true;
        }
        if (i >= parts.size()) return false;
        if (!seg.empty() && seg.front() == ':') {
            if (parts[i].empty()) return false;
            params[seg.substr(1)] = utf8_lossy(percent_decode_bytes(parts[i], false));
        } else if (seg != parts[i]) {
            return false;
        }
    }
    // Path pieces left over after the pattern ends mean no match.
    return i == parts.size();
}

// Both headers may be comma-separated lists, such as "keep-alive, Upgrade", so they are searched
// token by token, ignoring case.
bool is_upgrade(const Request& req) {
    auto has_token = [](std::string_view value, std::string_view token) {
        while (!value.empty()) {
            auto comma = value.find(',');
            if (ascii_iequal(trim(value.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        return false;
    };
    auto connection = req.header("connection");
    auto upgrade = req.header("upgrade");
    return connection && has_token(*connection, "upgrade") && upgrade && has_token(*upgrade, "websocket") &&
           req.header("sec-websocket-key") && req.header("sec-websocket-version") == "13";
}

// HttpError and BodyError carry a status and text for the client, so they are caught before the
// general case. Other failures put their details in the log only, and the client sees a fixed 500
// text.
Response default_error(std::exception_ptr error, const Request& req) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return Response::text(e.status, e.what());
    } catch (const json::BodyError& e) {
        return Response::text(static_cast<unsigned>(e.status), e.what());
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{} {} failed: {}", req.method, req.path, errors::full_text(error));
    } catch (...) {
        SPDLOG_ERROR("{} {} failed", req.method, req.path);
    }
    return Response::text(500, std::string(INTERNAL));
}

}  // namespace

Router::Router() : error_body_(default_error) {}

// Registration order matters: handle() takes the first route whose pattern and method both fit, so
// specific patterns belong before wider ones.
Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    auto r = std::make_shared<Route>();
    r->method = std::string(method);
    for (auto seg : split_path(pattern)) r->segments.emplace_back(seg);
    r->handler = std::move(handler);
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::websocket(std::string_view pattern, WsHandler handler, std::vector<Middleware> checks) {
    auto ws = std::make_shared<const WsHandler>(std::move(handler));
    Handler h = [ws](Request& req) {
        if (!is_upgrade(req)) {
            Response res = Response::text(426, "Upgrade Required");
            res.set("upgrade", "websocket");
            return res;
        }
        Response res(101);
        res.upgrade = ws;
        return res;
    };
    // Wrapping from the back makes the first check the outermost: checks A and B become A(B(h)).
    // They therefore run before the upgrade test and can refuse a request early.
    for (auto it = checks.rbegin(); it != checks.rend(); ++it) h = with(std::move(*it), std::move(h));
    return route("GET", pattern, std::move(h));
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

// The chain is built anew for each request, so middleware also covers routes registered before it,
// as well as the fallback and the 404 and 405 answers.
Router& Router::use(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
    return *this;
}

Router& Router::on_error(ErrorBody body) {
    error_body_ = std::move(body);
    return *this;
}

Response Router::handle(Request& request) const noexcept {
    Next dispatch = [this](Request& req) -> Response {
        const Route* found = nullptr;
        const Route* head_get = nullptr;
        std::vector<std::string> allowed;
        for (const auto& r : routes_) {
            // A fresh map for each route, because a failed match can leave captures behind.
            std::map<std::string, std::string, std::less<>> params;
            if (!match(r->segments, req.path, params)) continue;
            if (r->method == req.method) {
                found = r.get();
                req.params = std::move(params);
                break;
            }
            // The first fitting GET route is kept as a stand-by for HEAD, but the search goes on:
            // a later explicit HEAD route still wins and replaces these params.
            if (req.method == "HEAD" && r->method == "GET" && !head_get) {
                head_get = r.get();
                req.params = params;
            }
            if (std::find(allowed.begin(), allowed.end(), r->method) == allowed.end()) allowed.push_back(r->method);
        }
        if (!found) found = head_get;
        if (found) return found->handler(req);
        // An empty list means that no pattern fitted the path under any method. If one did, the
        // answer is 405 naming the methods found, and the fallback is not tried.
        if (allowed.empty()) return fallback_ ? fallback_(req) : Response::text(404, "");
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        Response res = Response::text(405, "");
        res.set("allow", allow);
        return res;
    };
    Next chain = dispatch;
    // Built from the back, so the middleware added first sees the request first and the response
    // last.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it)
        chain = [mw = *it, next = std::move(chain)](Request& req) { return mw(req, next); };
    try {
        return chain(request);
    } catch (...) {
        try {
            // Reached by exceptions from middleware as well as from handlers. The inner try is
            // needed because a custom error body can itself throw, and nothing may leave this
            // noexcept function.
            return error_body_(std::current_exception(), request);
        } catch (...) {
            return Response::text(500, std::string(INTERNAL));
        }
    }
}

}  // namespace httpd
