// Requests, answers, bodies and routing: everything of the server that needs no sockets.
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/net/httpd.hpp"
#include "core/net/net.hpp"
#include "core/base/util.hpp"
#include "core/platform/beneath.hpp"
#include "core/base/text.hpp"

namespace httpd {


namespace {

// Turns a request into an answer without touching a socket. `Router::handle` wraps a dispatcher in
// the middleware; the dispatcher has `pick` match the path against the routes, stores the path
// parameters in the request and calls the handler, and whatever is thrown on the way goes to the
// error body. `runs_inline` and `waits` put the same question to `pick` ahead of handling. Routes
// and middleware are read without a lock, so they must all be registered before requests are
// handled on other threads. File answers are slices that share one open descriptor.
constexpr std::string_view INTERNAL = "Internal Server Error";

}  // namespace

// One leading plus is accepted; an empty string, a lone plus, a minus or a space gives nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
        // just reaches UINT64_MAX and passes, while for 6 the limit drops to 1844674407370955160
        // and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Both ends of a ByteRange are inclusive. For a total of 1000, "bytes=0-99" gives 0 to 99,
// "bytes=990-2000" gives 990 to 999, and "bytes=-100" gives 900 to 999.
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t total) noexcept {
    if (!header) return NoRange{};
    std::string_view h = text::trim(*header);
    constexpr std::string_view prefix = "bytes=";
    if (!h.starts_with(prefix)) return Unsatisfiable{};
    h.remove_prefix(prefix.size());
    // Only the first range of a list is used: "0-1,5-6" is read as "0-1".
    h = text::trim(h.substr(0, h.find(',')));
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return Unsatisfiable{};
    std::string_view a = text::trim(h.substr(0, dash)), b = text::trim(h.substr(dash + 1));
    // Must come before the arithmetic below, where total - 1 would wrap around for an empty body.
    if (total == 0) return Unsatisfiable{};
    if (!a.empty()) {
        auto first = parse_decimal(a);
        if (!first) return Unsatisfiable{};
        std::uint64_t last = total - 1;
        if (!b.empty()) {
            auto end = parse_decimal(b);
            if (!end) return Unsatisfiable{};
            last = std::min(last, *end);
        }
        // The second test catches a reversed range such as "5-2".
        if (*first >= total || last < *first) return Unsatisfiable{};
        return ByteRange{*first, last};
    }
    // No first position means the last n bytes. A bare "-" ends here too, since an empty b does
    // not parse.
    auto n = parse_decimal(b);
    if (!n || *n == 0) return Unsatisfiable{};
    // A suffix longer than the body means all of it, which also keeps the subtraction from
    // wrapping: 100 of 50 gives 0 to 49.
    return ByteRange{*n >= total ? 0 : total - *n, total - 1};
}

std::string percent_decode(std::string_view text) {
    // Read as a form value with "+" and "&" escaped, so that only %XX escapes are decoded.
    std::string value = "v=";
    // "a+b&c%20d" is handed on as "v=a%2Bb%26c%20d" and comes back as the single value "a+b&c d".
    // An unescaped "&" would end the value early.
    for (char c : text) {
        if (c == '+') value += "%2B";
        else if (c == '&') value += "%26";
        else value.push_back(c);
    }
    auto pairs = net::parse_form(value);
    return pairs.empty() ? std::string() : std::move(pairs.front().second);
}

// Tab is the one control character let through, so CR, LF and NUL are refused, as are DEL and
// bytes above 126. An empty value passes.
bool visible_ascii(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    // Gathers the differences of all bytes instead of stopping at the first, so the time does not
    // tell where the strings part. The volatile keeps the compiler from cutting the loop short.
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- requests ----

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
    // Names are compared exactly, so the caller must use the case they are stored in; this code
    // asks in lower case. The first of several equal headers wins, and the view points into the
    // request.
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Request::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.emplace_back(v);
    return out;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const { return net::parse_form(query); }

std::optional<std::string> Request::query_value(std::string_view name) const {
    const auto pairs = query_pairs();
    auto found = net::last_value(pairs, name);
    // Copied into a string of its own because `pairs` ends with this call.
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

std::string_view Request::param(std::string_view name) const noexcept {
    auto it = params.find(name);
    // A missing parameter and an empty one look the same to the caller.
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

void Request::require_json() const {
    auto type = header("content-type");
    bool ok = false;
    if (type) {
        std::string_view t = text::trim(type->substr(0, type->find(';')));
        auto slash = t.find('/');
        if (slash != std::string_view::npos && text::iequals(t.substr(0, slash), "application")) {
            std::string_view sub = t.substr(slash + 1);
            // Takes "application/json" and suffixed types such as "application/vnd.api+json". The
            // size test wants something before the suffix, so "application/+json" is refused.
            // Parameters such as a charset were cut off above.
            ok = text::iequals(sub, "json") || (sub.size() > 5 && text::iequals(sub.substr(sub.size() - 5), "+json"));
        }
    }
    if (!ok) throw errors::HttpError(415, std::string(json::WRONG_CONTENT_TYPE));
}

json::Value Request::json() const {
    // Checked first, so a wrong content type gives 415 whatever the body holds.
    require_json();
    return json::parse_body(body);
}

// ---- bodies and answers ----

Body Body::file(platform::Fd fd) {
    // The size is taken once, before the descriptor is moved away, and stays the body's length
    // even if the file changes later.
    auto size = platform::file_size(fd);
    return Body(FileSlice{std::make_shared<const platform::Fd>(std::move(fd)), 0, size});
}

Body::Body(std::shared_ptr<const std::string> bytes) {
    // A null pointer is not stored: `text()` would return null for it, and `size()` would then
    // look for a file slice that is not there.
    if (bytes) value_ = std::move(bytes);
}

// Null means that the body is a slice of a file; the methods below branch on that.
const std::string* Body::text() const noexcept {
    if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&value_)) return shared->get();
    return std::get_if<std::string>(&value_);
}

std::uint64_t Body::size() const noexcept {
    if (auto* s = text()) return s->size();
    return std::get<FileSlice>(value_).length;
}

Body Body::slice(std::uint64_t offset, std::uint64_t length) const {
    std::uint64_t total = size();
    // The offset is clamped first so that total - offset cannot wrap. Of 10 bytes, offset 8 with
    // length 5 gives 2 bytes, and offset 12 gives none.
    offset = std::min(offset, total);
    length = std::min(length, total - offset);
    if (auto* s = text()) return Body(s->substr(offset, length));
    const auto& f = std::get<FileSlice>(value_);
    // Adding f.offset keeps a slice of a slice right within the file. The descriptor is shared,
    // whereas text is copied.
    return Body(FileSlice{f.file, f.offset + offset, length});
}

std::string Body::bytes() const {
    if (auto* s = text()) return *s;
    const auto& f = std::get<FileSlice>(value_);
    // Loads the whole slice into memory.
    return platform::read_at(*f.file, f.offset, static_cast<std::size_t>(f.length));
}

Response::Response(int status_, std::string_view content_type, Body body_)
    : status(status_), body(std::move(body_)) {
    // Room for the few headers an answer is given, so that adding them never moves the others.
    headers.reserve(6);
    headers.emplace_back("content-type", std::string(content_type));
}

Response Response::text(int status, std::string text, std::string_view content_type) {
    return Response(status, content_type, Body(std::move(text)));
}

Response Response::json(int status, const json::Value& value) {
    return Response(status, "application/json", Body(json::dump(value)));
}

Response& Response::set(std::string_view name, std::string value) {
    // Removes all headers of exactly this name, then appends, so a replaced header moves to the
    // end. `add` keeps the earlier ones, for headers that may repeat.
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
    // Of 1000 bytes, "bytes=0-99" becomes a 206 with "bytes 0-99/1000" and a body of 99 - 0 + 1 =
    // 100 bytes.
    auto ask = parse_range(request.header("range"), total);
    if (std::holds_alternative<Unsatisfiable>(ask)) {
        res = Response(416, content_type, Body());
        // The star form carries no range, only the full size, from which the client can ask again.
        res.set("content-range", "bytes */" + std::to_string(total));
    } else if (auto* r = std::get_if<ByteRange>(&ask)) {
        res = Response(206, content_type, body.slice(r->first, r->last - r->first + 1));
        res.set("content-range",
                "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(total));
    } else {
        res = Response(200, content_type, std::move(body));
    }
    res.set("accept-ranges", "bytes");
    return res;
}

Response serve_file(const Request& request, const std::filesystem::path& root, std::string_view name,
                    std::string_view content_type) {
    std::filesystem::path relative(name);
    if (name.empty() || name.find('\0') != std::string_view::npos || relative.is_absolute())
        return Response::text(404, "Not Found");
    platform::Fd file;
    try {
        // Any system error while opening becomes the same 404, so the client cannot tell a missing
        // file from a forbidden one. Errors after this point go to the caller.
        file = platform::open_beneath(root, relative);
    } catch (const std::system_error&) {
        return Response::text(404, "Not Found");
    }
    return serve_file(request, std::move(file), content_type);
}

// ---- routing ----

Handler with(Middleware middleware, Handler handler) {
    // The closure owns both parts. The middleware decides whether `handler` runs at all, and may
    // answer without it.
    return [middleware = std::move(middleware), handler = std::move(handler)](Request& req) {
        return middleware(req, handler);
    };
}

// The two flags are set just after the route is added and are read before the request is handled.
struct Router::Route {
    std::string method;
    std::vector<std::string> segments;  // ":name", "*name" or literal
    Handler handler;
    bool runs_inline = false;
    bool waits = false;
};

namespace {

// Drops one leading slash and keeps empty parts: "/a/b/" gives "a", "b" and "", and "/" gives a
// single "". A trailing slash therefore makes a different path.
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

// The path is split before it is decoded, so "a%2Fb" stays one segment and reaches its parameter
// as "a/b". Literal segments are compared undecoded. On failure `params` may be partly filled, so
// pass a fresh map for each route.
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
            params[seg.substr(1)] = percent_decode(rest);
            return true;
        }
        if (i >= parts.size()) return false;
        if (!seg.empty() && seg.front() == ':') {
            // "/users/" does not match "/users/:id".
            if (parts[i].empty()) return false;
            params[seg.substr(1)] = percent_decode(parts[i]);
        } else if (seg != parts[i]) {
            return false;
        }
    }
    // Path parts left over mean that the pattern was too short.
    return i == parts.size();
}

bool is_upgrade(const Request& req) {
    // Both headers may be lists, as in "keep-alive, Upgrade", so each token is compared alone and
    // without regard to case.
    auto has_token = [](std::string_view value, std::string_view token) {
        while (!value.empty()) {
            auto comma = value.find(',');
            if (text::iequals(text::trim(value.substr(0, comma)), token)) return true;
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

Response default_error(std::exception_ptr error, const Request& req) {
    try {
        // Rethrown to sort it by type. An HttpError sends its own status and message to the
        // client; anything else is logged, and the client gets only the general 500 text.
        std::rethrow_exception(error);
    } catch (const errors::HttpError& e) {
        return Response::text(e.status, e.what());
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{} {} failed: {}", req.method, req.path, errors::full_text(error));
    } catch (...) {
        SPDLOG_ERROR("{} {} failed", req.method, req.path);
    }
    return Response::text(500, std::string(INTERNAL));
}

}  // namespace

Router::Router() : error_body_(default_error) {}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    auto r = std::make_shared<Route>();
    r->method = std::string(method);
    // Split by the same function as request paths, so slashes count alike on both sides.
    for (auto seg : split_path(pattern)) r->segments.emplace_back(seg);
    r->handler = std::move(handler);
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::get_inline(std::string_view pattern, Handler handler) {
    route("GET", pattern, std::move(handler));
    // Relies on `route` having just appended the new route at the back.
    std::const_pointer_cast<Route>(routes_.back())->runs_inline = true;
    any_inline_ = true;
    return *this;
}

Router& Router::waiting(std::string_view method, std::string_view pattern, Handler handler) {
    route(method, pattern, std::move(handler));
    std::const_pointer_cast<Route>(routes_.back())->waits = true;
    any_waiting_ = true;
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
        // The WebSocket handler is not called here: the answer carries a shared pointer to it.
        Response res(101);
        res.upgrade = ws;
        return res;
    };
    // Wrapped from the last to the first, so the first check is outermost and runs first. All of
    // them run before the test for an upgrade and can refuse the request.
    for (auto it = checks.rbegin(); it != checks.rend(); ++it) h = with(std::move(*it), std::move(h));
    return route("GET", pattern, std::move(h));
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::other_method(Handler handler) {
    other_method_ = std::move(handler);
    return *this;
}

Router& Router::use(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
    return *this;
}

Router& Router::on_error(ErrorBody body) {
    error_body_ = std::move(body);
    return *this;
}

// The first match in order of registration wins, except that for HEAD a route of its own beats a
// GET route registered earlier. `params` is written only when a route is found.
const Router::Route* Router::pick(const Request& req, std::map<std::string, std::string, std::less<>>* params,
                                  std::vector<std::string>* allowed) const {
    const Route* found = nullptr;
    const Route* head_get = nullptr;
    std::map<std::string, std::string, std::less<>> head_params;
    for (const auto& r : routes_) {
        const bool same = r->method == req.method;
        const bool head_candidate = req.method == "HEAD" && r->method == "GET" && !head_get;
        // Without `allowed`, a route whose method cannot serve the request needs no matching.
        if (!allowed && !same && !head_candidate) continue;
        std::map<std::string, std::string, std::less<>> matched;
        if (!match(r->segments, req.path, matched)) continue;
        if (same) {
            found = r.get();
            if (params) *params = std::move(matched);
            // Leaves `allowed` incomplete, which does no harm as the dispatcher reads it only when
            // nothing was found.
            break;
        }
        if (head_candidate) {
            head_get = r.get();
            head_params = std::move(matched);
        }
        if (allowed && std::find(allowed->begin(), allowed->end(), r->method) == allowed->end())
            allowed->push_back(r->method);
    }
    if (!found && head_get) {
        found = head_get;
        if (params) *params = std::move(head_params);
    }
    return found;
}

const Router::Route* Router::picked(const Request& request) const noexcept {
    try {
        return pick(request, nullptr, nullptr);
    } catch (...) {
        return nullptr;  // a worker then routes it again and answers the error
    }
}

bool Router::runs_inline(const Request& request) const noexcept {
    // Spares servers without inline routes a second matching of each request.
    if (!any_inline_) return false;
    // Middleware has not run yet: if one changes the method or path, `handle` may pick another
    // route.
    const Route* found = picked(request);
    return found && found->runs_inline;
}

bool Router::waits(const Request& request) const noexcept {
    if (!any_waiting_) return false;
    const Route* found = picked(request);
    return found && found->waits;
}

Response Router::handle(Request& request) const noexcept {
    Next dispatch = [this](Request& req) -> Response {
        std::vector<std::string> allowed;
        std::map<std::string, std::string, std::less<>> params;
        const Route* found = pick(req, &params, &allowed);
        if (found) {
            req.params = std::move(params);
            return found->handler(req);
        }
        // No route of any method fits the path. Otherwise the path is known under other methods,
        // and the answer is `other_method_` or a 405 listing them, such as "GET, POST".
        if (allowed.empty()) return fallback_ ? fallback_(req) : Response::text(404, "");
        if (other_method_) return other_method_(req);
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        Response res = Response::text(405, "");
        res.set("allow", allow);
        return res;
    };
    Next chain = dispatch;
    // Built from the inside out: with middleware a and b added in that order, a runs first, then
    // b, then the dispatcher. They therefore surround the fallback and 405 answers too. Each
    // request gets copies, so state a middleware holds by value does not last between requests.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it)
        chain = [mw = *it, next = std::move(chain)](Request& req) { return mw(req, next); };
    try {
        return chain(request);
    } catch (...) {
        try {
            return error_body_(std::current_exception(), request);
        } catch (...) {
            // The error body threw as well. No exception may leave this noexcept function, so a
            // fixed text is sent.
            return Response::text(500, std::string(INTERNAL));
        }
    }
}

}  // namespace httpd
