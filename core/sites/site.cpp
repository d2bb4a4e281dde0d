/*
 * Replays a recorded website from its folder through a small HTTP server on 127.0.0.1. open loads
 * the manifest, builds a Site with its lookup indexes and token, starts the server and registers
 * it in Sites, so that a second open of the folder can reuse it. A browser trades the token for a
 * cookie at enter, then gets the bootstrap page and the worker script. Recorded addresses are
 * asked for through lookup, which lets Site::find choose an entry and answers from its file,
 * rewriting HTML and cutting byte ranges as needed. A served Site is const, so requests share it
 * without a lock.
 */
#include "core/sites/site.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/base/util.hpp"
#include "core/base/text.hpp"

namespace site {

namespace detail {
// Script templates with markers that are filled in before use: %MAIN% here, %NO_WORKER% and
// %FAILED% in BOOTSTRAP. std::string::replace throws when a marker is not found, so the templates
// must keep them.
extern const std::string_view REPLAY_SW;
extern const std::string_view BOOTSTRAP;
}  // namespace detail

namespace {

constexpr std::string_view MANIFEST_FILE = "klipso-site.json";
constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";


std::string origin_of(const net::Url& url) {
    std::string out = url.scheme() + "://" + url.host();
    if (auto port = url.port()) out += ":" + std::to_string(*port);
    return out;
}

// The serialisation without the fragment.
std::string href_without_fragment(const net::Url& url) {
    const std::string& href = url.href();
    if (!url.fragment()) return href;
    return href.substr(0, href.size() - url.fragment()->size() - 1);
}

// An absolute URL of a scheme whose origin is opaque ("file:", "data:", "blob:" ...): the
// link parser reads only the schemes with host-based origins.
bool opaque_url(std::string_view text) {
    static const RE2 scheme("(?s)([A-Za-z][A-Za-z0-9+.-]*):.*");
    std::string name;
    if (!RE2::FullMatch(text, scheme, &name)) return false;
    name = text::ascii_lower(name);
    return name != "http" && name != "https" && name != "ftp" && name != "ws" && name != "wss";
}

bool is_redirect(const Entry& e) noexcept { return e.s >= 300 && e.s <= 399 && !e.loc.empty(); }

// A redirect whose target is the entry's own address would send the browser in a circle.
bool self_redirect(const Entry& e) {
    if (!is_redirect(e)) return false;
    auto base = net::Url::try_parse(e.u);
    if (!base) return false;
    try {
        auto target = net::Url::parse(e.loc, *base);
        return href_without_fragment(target) == href_without_fragment(*base);
    } catch (const std::exception&) {
        return false;
    }
}

// Whether a value can be sent as an HTTP header value.
bool header_value(std::string_view v) noexcept {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        // char may be signed: without the cast a UTF-8 byte such as 0xc3 could be negative and be
        // taken for a control character.
        auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

std::string key(std::string_view method, std::string_view url) {
    std::string k(method);
    k += ' ';
    k += url;
    return k;
}

// A relative name made only of plain components ("." inside is dropped); none for a root,
// a leading ".", any ".." or an empty name.
std::optional<std::filesystem::path> relative_name(std::string_view name) {
    // A NUL byte would end the name early in a system call, so that a different file than the
    // checked one would be opened.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
    // Joined as text and made a path once: a path grown part by part splits itself again at
    // every step, on every file the server answers with.
    std::string rel;
    bool first = true;
    std::size_t start = 0;
    // "a//./b/" becomes "a/b", while "./a" and "a/../b" give none. The <= lets an ending slash
    // produce one last empty part, and start becomes size + 1 after the final part to end the
    // loop.
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        start = slash == std::string_view::npos ? name.size() + 1 : slash + 1;
        if (part.empty()) continue;
        if (part == "..") return std::nullopt;
        if (part == ".") {
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    if (rel.empty()) return std::nullopt;
    return std::filesystem::path(std::move(rel));
}

// Opens a file of the site folder by its relative name, never leaving the folder.
std::optional<httpd::Body> open_file(const std::filesystem::path& dir, std::string_view name) {
    auto rel = relative_name(name);
    if (!rel) return std::nullopt;
    try {
        // The body shares ownership of the descriptor, so the file stays open until its last
        // holder is gone. A bad name and a failed open look the same to the caller: none.
        auto file = platform::open_beneath_sized(dir, *rel);
        return httpd::Body(httpd::FileSlice{std::make_shared<const platform::Fd>(std::move(file.fd)), 0, file.size});
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("site file {} unreadable: {}", name, e.what());
        return std::nullopt;
    }
}

}  // namespace

// ---- manifest ----

Manifest read_manifest(const json::Reader& reader) {
    // Absent fields keep their defaults or become empty strings, so a manifest with fewer fields
    // still loads. Pages and entries keep their order, which pick and loose use to break ties.
    reader.object("struct Manifest");
    auto text = [](const json::Reader& r, std::string_view k) {
        auto v = r.get(k);
        return v ? v->str() : std::string();
    };
    Manifest m;
    if (auto v = reader.get("version")) m.version = v->u32();
    m.origin = text(reader, "origin");
    m.start = text(reader, "start");
    m.title = text(reader, "title");
    if (auto pages = reader.get("pages")) {
        for (std::size_t i = 0, n = pages->size(); i < n; ++i) {
            auto p = pages->at(i);
            p.object("struct Page");
            m.pages.push_back({text(p, "url"), text(p, "title"), text(p, "snapshot"), text(p, "shot"), text(p, "outline")});
        }
    }
    if (auto entries = reader.get("entries")) {
        for (std::size_t i = 0, n = entries->size(); i < n; ++i) {
            auto e = entries->at(i);
            e.object("struct Entry");
            Entry entry;
            entry.m = text(e, "m");
            entry.u = text(e, "u");
            entry.b = text(e, "b");
            if (auto s = e.get("s")) entry.s = s->integer<std::uint16_t>();
            entry.t = text(e, "t");
            entry.loc = text(e, "loc");
            entry.f = text(e, "f");
            entry.cr = text(e, "cr");
            m.entries.push_back(std::move(entry));
        }
    }
    return m;
}

std::string write_manifest(const Manifest& m) {
    json::Value pages = json::Value::array();
    for (const auto& p : m.pages)
        pages.push_back({{"url", p.url}, {"title", p.title}, {"snapshot", p.snapshot}, {"shot", p.shot}, {"outline", p.outline}});
    json::Value entries = json::Value::array();
    for (const auto& e : m.entries) {
        json::Value v{{"m", e.m}, {"u", e.u}, {"b", e.b}, {"s", e.s}, {"t", e.t}, {"loc", e.loc}, {"f", e.f}};
        if (!e.cr.empty()) v["cr"] = e.cr;
        entries.push_back(std::move(v));
    }
    json::Value v{{"version", m.version}, {"origin", m.origin}, {"start", m.start}, {"title", m.title},
                  {"pages", std::move(pages)}, {"entries", std::move(entries)}};
    return json::dump(v);
}

Manifest Manifest::load(const std::filesystem::path& dir) {
    const auto path = dir / MANIFEST_FILE;
    std::string bytes;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category());
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) throw std::system_error(EIO, std::generic_category());
    } catch (...) {
        std::throw_with_nested(errors::Context("read " + path.string()));
    }
    auto parse = [](std::string_view text) { return read_manifest(json::Reader(json::parse_strict(text))); };
    try {
        return parse(bytes);
    } catch (const errors::Error&) {
        // A second attempt follows only for bytes that are valid UTF-8, after fix_lone_surrogates
        // has gone over them. If that fails as well, the first error is thrown, since it describes
        // the file as it is on disk.
        auto first = std::current_exception();
        if (text::lossy_utf8(bytes) != bytes) std::rethrow_exception(first);
        try {
            return parse(util::fix_lone_surrogates(std::move(bytes)));
        } catch (const errors::Error&) {
            std::rethrow_exception(first);
        }
    }
}

// ---- URL keys and tokens ----

namespace {

// The key form of `url` as `parsed` from it (nothing when it does not parse).
std::string norm_parsed(const std::optional<net::Url>& parsed, std::string_view url) {
    return parsed ? href_without_fragment(*parsed) : std::string(url);
}

}  // namespace

// Text that does not parse is its own key, so a recorded address and a requested one still meet if
// they are equal byte for byte.
std::string norm(std::string_view url) { return norm_parsed(net::Url::try_parse(url), url); }

std::optional<std::string> path_key(std::string_view url) {
    auto parsed = net::Url::try_parse(url);
    if (!parsed) return std::nullopt;
    return origin_of(*parsed) + parsed->path();
}


// ---- recorded byte ranges ----

httpd::Response ranged(std::uint16_t status, std::string_view content_type, httpd::Body body,
                       std::string_view recorded_range, std::optional<std::string_view> range) {
    // Serves a body that may itself be a piece of a larger resource. With a recorded "bytes
    // 100-199/1000" and a request for 150-299, held is {100, 199, 1000}; the answer covers 150-199
    // of 1000 and takes 50 bytes from offset 50 of the body.
    const std::uint64_t length = body.size();
    auto finish = [&](httpd::Response res) {
        res.set("cache-control", "no-store");
        res.set("accept-ranges", "bytes");
        return res;
    };
    auto refuse = [&](std::uint64_t total) {
        httpd::Response res(416, content_type, httpd::Body());
        res.set("content-range", "bytes */" + std::to_string(total));
        return finish(std::move(res));
    };
    auto partial = [&](std::uint64_t first, std::uint64_t last, std::uint64_t total, std::uint64_t offset,
                       std::uint64_t count) {
        httpd::Response res(206, content_type, body.slice(offset, count));
        res.set("content-range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
        return finish(std::move(res));
    };

    // The recorded range (S, E, T), when the body is only part of the resource.
    std::optional<std::array<std::uint64_t, 3>> held;
    std::string_view cr = text::trim(recorded_range);
    if (cr.starts_with("bytes")) {
        std::string_view rest = text::trim(cr.substr(5));
        auto slash = rest.find('/');
        if (slash != std::string_view::npos) {
            std::string_view pos = rest.substr(0, slash);
            auto dash = pos.find('-');
            if (dash != std::string_view::npos) {
                auto s = httpd::parse_decimal(text::trim(pos.substr(0, dash))), e = httpd::parse_decimal(text::trim(pos.substr(dash + 1)));
                auto t = httpd::parse_decimal(text::trim(rest.substr(slash + 1)));
                // A record such as "bytes 0-99/100" over a 100-byte body is the whole resource and
                // goes on as a plain body. *e < *t makes t at least 1, so an empty body fails
                // length == *t before length - 1 could wrap.
                if (s && e && t && *s <= *e && *e < *t && !(*s == 0 && length == *t && *e == length - 1))
                    held = std::array{*s, *e, *t};
            }
        }
    }

    if (held) {
        auto [S, E, T] = *held;
        auto ask = parse_range(range, T);
        std::uint64_t first = S, last = E;
        if (std::holds_alternative<httpd::Unsatisfiable>(ask)) return refuse(T);
        if (auto* r = std::get_if<httpd::ByteRange>(&ask)) {
            if (r->first < S || r->first > E) return refuse(T);
            first = r->first;
            last = std::min(E, r->last);
        }
        // Keeps length - 1 below from wrapping around on an empty body.
        if (length == 0) return refuse(T);
        std::uint64_t o1 = first - S;
        if (last - S < o1) return refuse(T);
        // The body can be shorter than its record says. With 80 bytes held for 100-199 and a
        // request from 150, o1 is 50 and o2 is 79, so 30 bytes go out as 150-179.
        std::uint64_t o2 = std::min(length - 1, last - S);
        if (o2 < o1) return refuse(T);
        return partial(first, S + o2, T, o1, o2 - o1 + 1);
    }

    auto ask = parse_range(range, length);
    if (std::holds_alternative<httpd::Unsatisfiable>(ask)) return refuse(length);
    if (auto* r = std::get_if<httpd::ByteRange>(&ask)) return partial(r->first, r->last, length, r->first, r->last - r->first + 1);
    // A 206 needs a content-range; when no range applies, the full body goes out as 200 instead.
    return finish(httpd::Response(status == 206 ? 200 : status, content_type, std::move(body)));
}

// ---- the site ----

Site::Site(std::filesystem::path dir_, Manifest manifest_, std::uint16_t port, std::string token_)
    : dir(std::move(dir_)), manifest(std::move(manifest_)), token(std::move(token_)) {
    // main is the origin written into the worker script and the prefix by which lookup recognises
    // the site's own HTML. It comes from the start address; "null" is how an opaque origin is
    // written, and the manifest's own origin serves when start is neither.
    if (auto start = net::Url::try_parse(manifest.start)) {
        main = origin_of(*start);
    } else if (opaque_url(manifest.start)) {
        main = "null";
    } else {
        main = manifest.origin;
    }
    // The maps hold positions in manifest.entries, in recorded order. An address that does not
    // parse enters by_url_ only, as it has no path key.
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const Entry& e = manifest.entries[i];
        const std::string m = text::ascii_upper(e.m);
        by_url_[key(m, norm(e.u))].push_back(i);
        if (auto k = path_key(e.u)) by_path_[key(m, *k)].push_back(i);
    }
    std::string script(detail::REPLAY_SW);
    auto at = script.find("%MAIN%");
    // JSON encoding adds the quotes and escapes, so main lands in the script as a complete string
    // literal in place of the 6 characters of %MAIN%.
    script.replace(at, 6, json::dump(json::Value(main)));
    sw = std::move(script);
    host = "127.0.0.1:" + std::to_string(port);
    cookie = "klipso_site_" + std::to_string(port);
}

// Chooses among recordings of one address, best first: same body hash and no redirect, same hash,
// no redirect, then the first left. Self-redirects are dropped beforehand, so the result is null
// when nothing else was recorded.
const Entry* Site::pick(const std::vector<std::size_t>& list, std::string_view body_hash) const {
    // The usual key holds one answer that is no redirect: taken without building the list.
    if (list.size() == 1) {
        // The body hash is not compared here: a lone answer would win the later passes anyway.
        const Entry& only = manifest.entries[list.front()];
        if (!is_redirect(only)) return &only;
    }
    std::vector<const Entry*> kept;
    for (auto i : list)
        if (!self_redirect(manifest.entries[i])) kept.push_back(&manifest.entries[i]);
    if (kept.empty()) return nullptr;
    for (auto* e : kept)
        if (e->b == body_hash && !is_redirect(*e)) return e;
    for (auto* e : kept)
        if (e->b == body_hash) return e;
    for (auto* e : kept)
        if (!is_redirect(*e)) return e;
    return kept.front();
}

const Entry* Site::find(std::string_view method, std::string_view url, std::string_view body_hash, bool nav) const {
    // A link already in its key form (as a browser sends it: its parser is the one that makes
    // the keys) is found without parsing it again.
    if (auto it = by_url_.find(key(text::ascii_upper(method), url)); it != by_url_.end())
        if (const Entry* e = pick(it->second, body_hash)) return e;
    // One parse serves both the key and its variant: the normal form without its fragment
    // ends with the same path and query.
    const auto parsed = net::Url::try_parse(url);
    const std::string n = norm_parsed(parsed, url);
    std::vector<std::string> methods{text::ascii_upper(method)};
    // HEAD may be answered by a GET recording, but HEAD recordings of both variants are tried
    // first, because methods are the outer loop.
    if (methods[0] == "HEAD") methods.emplace_back("GET");

    std::vector<std::string> variants{n};
    if (parsed && parsed->path() != "/") {
        const std::string& path = parsed->path();
        const std::string query = parsed->query() ? "?" + *parsed->query() : "";
        const std::string prefix = n.substr(0, n.size() - path.size() - query.size());
        std::string toggled = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
        variants.push_back(prefix + toggled + query);
    }
    for (const auto& m : methods) {
        for (const auto& v : variants) {
            auto it = by_url_.find(key(m, v));
            if (it == by_url_.end()) continue;
            if (const Entry* e = pick(it->second, body_hash)) return e;
        }
    }
    // A page load must match an address exactly up to the ending slash; lookup then shows
    // missing_page rather than a page recorded with another query.
    if (nav) return nullptr;
    return loose(methods[0], n, body_hash);
}

// Sub-requests that missed their exact address take the recording of the same path whose
// query agrees best (a cache-busting parameter, a changed timestamp).
const Entry* Site::loose(std::string_view method, std::string_view n, std::string_view body_hash) const {
    auto parsed = net::Url::try_parse(n);
    if (!parsed) return nullptr;
    auto it = by_path_.find(key(method, origin_of(*parsed) + parsed->path()));
    if (it == by_path_.end()) return nullptr;
    const auto q = parsed->query_pairs();
    const Entry* best = nullptr;
    long best_score = 0;
    for (auto i : it->second) {
        const Entry& e = manifest.entries[i];
        std::vector<std::pair<std::string, std::string>> pairs;
        if (auto u = net::Url::try_parse(e.u)) pairs = u->query_pairs();
        auto has_key = [](const auto& list, const std::string& k) {
            return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == k; });
        };
        // Each equal name and value adds 2, and a name found on one side only costs 1. For
        // ?v=7&t=2, a recording of ?v=7&t=1 scores 2 and one of ?v=7 scores 1; an equal body hash
        // adds 1.
        long score = e.b == body_hash ? 1 : 0;
        for (const auto& p : q) {
            if (std::find(pairs.begin(), pairs.end(), p) != pairs.end()) score += 2;
            if (!has_key(pairs, p.first)) score -= 1;
        }
        for (const auto& p : pairs)
            if (!has_key(q, p.first)) score -= 1;
        // The first entry is taken even with a negative score, so a recorded path still gives an
        // answer when no query agrees; on a tie the earlier recording stays.
        if (!best || score > best_score) {
            best = &e;
            best_score = score;
        }
    }
    return best;
}

std::optional<std::filesystem::path> Site::file(std::string_view name) const {
    auto rel = relative_name(name);
    if (!rel) return std::nullopt;
    return dir / *rel;
}

std::optional<std::filesystem::path> recorded_file(const std::filesystem::path& dir, const Manifest& manifest,
                                                   std::string_view url) {
    const std::string n = norm(url);
    for (const auto& e : manifest.entries) {
        // Compares normal forms only, with none of the looser steps of Site::find. The first GET
        // entry with a file decides, even when its name is refused.
        if (text::ascii_upper(e.m) != "GET" || e.f.empty() || norm(e.u) != n) continue;
        auto rel = relative_name(e.f);
        if (!rel) return std::nullopt;
        return dir / *rel;
    }
    return std::nullopt;
}

// Accepts the token from the x-klipso-token header or from this site's cookie, in any of several
// Cookie headers. Cookie values with non-visible characters are skipped rather than ending the
// search.
bool Site::authed(const httpd::Request& request) const {
    if (auto t = request.header("x-klipso-token"); t && httpd::visible_ascii(*t) && httpd::same_secret(*t, token))
        return true;
    for (auto value : request.all("cookie")) {
        if (!httpd::visible_ascii(value)) continue;
        while (true) {
            auto semi = value.find(';');
            std::string_view piece = text::trim(value.substr(0, semi));
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == cookie &&
                httpd::same_secret(piece.substr(eq + 1), token))
                return true;
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
    }
    return false;
}

std::string Site::rewrite_html(std::string_view html) const { return site::rewrite_html(html, main); }

// Builds the address that enter reads. Token and path are form-encoded so that a "?" or "&" in the
// path stays inside the to field.
std::string Opened::url(std::string_view path) const {
    return base + "/__klipso/enter?t=" + net::form_encode(token) + "&to=" + net::form_encode(path);
}

// ---- registry ----

std::optional<Sites::Served> Sites::find(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    auto it = served_.find(folder.string());
    if (it == served_.end()) return std::nullopt;
    return it->second;
}

void Sites::insert(const std::filesystem::path& folder, Served served, std::unique_ptr<httpd::Server> server) {
    std::lock_guard lock(mutex_);
    served_[folder.string()] = std::move(served);
    // The registry owns the servers, and insert only adds to them, so a replaced entry in served_
    // does not stop the server behind it.
    servers_.push_back(std::move(server));
}

Sites& sites() {
    // The servers stop when the registry goes at exit, and may still log then: make sure the
    // logger was created first, so that it is destroyed after the registry.
    (void)spdlog::default_logger_raw();
    static Sites registry;
    return registry;
}

// ---- page rewriting ----

std::string rewrite_html(std::string_view html, std::string_view main) {
    // Turns the site's absolute links into root-relative ones, so that a click stays on the replay
    // server. A main without a host, such as "null", has no links to find and leaves the page as
    // it is.
    auto url = net::Url::try_parse(main);
    if (!url || url->host().empty()) return std::string(html);
    std::string host = url->host();
    if (auto port = url->port()) host += ":" + std::to_string(*port);

    // Rust-style \s: any Unicode white space.
    const std::string ws = R"([\s\p{Z}\x{0B}\x{85}])";
    RE2::Options opts;
    opts.set_log_errors(false);
    // Group 1 is the attribute up to its value, group 2 the character after the host. That
    // character must end the host, so a.com does not match inside a.com.org. substr strips the
    // brackets of ws to nest its contents in another class.
    const RE2 link("(?i)(" + ws + "(?:href|action|formaction)" + ws + "*=" + ws + "*[\"']?)(?:https?:)?//" +
                       RE2::QuoteMeta(host) + "([/?#\"'" + ws.substr(1, ws.size() - 2) + ">]|$)",
                   opts);
    // A policy inside the page could block what the replay serves from its own address, and a
    // browser refuses a script or style whose bytes differ from its integrity hash; both are cut
    // out.
    const RE2 csp("(?is)<meta[^>]+http-equiv" + ws + "*=" + ws + "*[\"']?content-security-policy[^>]*>", opts);
    const RE2 integrity("(?i)" + ws + "+integrity" + ws + "*=" + ws + "*(\"[^\"]*\"|'[^']*')", opts);

    auto rewrite = [&](std::string_view part, std::string& out) {
        std::string text;
        {
            re2::StringPiece groups[3];
            std::size_t pos = 0;
            while (pos <= part.size() &&
                   link.Match(part, pos, part.size(), RE2::UNANCHORED, groups, 3)) {
                auto start = static_cast<std::size_t>(groups[0].data() - part.data());
                text.append(part.substr(pos, start - pos));
                std::string_view g1(groups[1].data(), groups[1].size()), g2(groups[2].data(), groups[2].size());
                text.append(g1);
                if (g2 == "/" || g2 == "?" || g2 == "#") {
                    text.append(g2);
                } else {
                    text.push_back('/');
                    text.append(g2);
                }
                pos = start + groups[0].size();
                if (groups[0].empty()) ++pos;
            }
            if (pos < part.size()) text.append(part.substr(pos));
        }
        RE2::GlobalReplace(&text, csp, "");
        RE2::GlobalReplace(&text, integrity, "");
        out += text;
    };

    // Lowering ASCII letters keeps every byte position, so offsets found in lowered are valid in
    // html. The search needs it because tag names ignore case.
    std::string lowered = text::ascii_lower(html);
    std::string out;
    out.reserve(html.size());
    std::size_t p = 0;
    while (true) {
        auto script = lowered.find("<script", p), style = lowered.find("<style", p);
        auto tag = std::min(script, style);
        if (tag == std::string::npos) break;
        auto gt = lowered.find('>', tag);
        if (gt == std::string::npos) break;
        // The opening tag goes through rewrite together with the markup before it, so its
        // integrity attribute is removed too; the script or style text itself is copied untouched.
        rewrite(html.substr(p, gt + 1 - p), out);
        auto close = lowered.find(tag == script ? "</script" : "</style", gt + 1);
        auto end = close == std::string::npos ? html.size() : close;
        out.append(html.substr(gt + 1, end - gt - 1));
        // The next round starts at the closing tag, which the search for an opening one does not
        // match. An element that never closes takes the rest of the page unchanged.
        p = end;
        if (close == std::string::npos) return out;
    }
    rewrite(html.substr(p), out);
    return out;
}

// ---- answers ----

httpd::Response resp(unsigned status) { return resp(status, "text/plain", httpd::Body()); }

httpd::Response resp(unsigned status, std::string_view content_type, httpd::Body body) {
    httpd::Response res(status, content_type, std::move(body));
    res.set("cache-control", "no-store");
    return res;
}

std::string_view mime_of(std::string_view path) noexcept {
    auto dot = path.rfind('.');
    std::string ext = text::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"html", HTML_TYPE}, {"htm", HTML_TYPE},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"woff", "font/woff"},
        {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    };
    for (const auto& [e, type] : table)
        if (e == ext) return type;
    return "application/octet-stream";
}

bool is_html(std::string_view content_type) noexcept {
    std::string t = text::ascii_lower(content_type.substr(0, 32));
    return t.starts_with("text/html") || t.starts_with("application/xhtml");
}

// Cuts at the first "&" before decoding, so an encoded one in the name survives: "a%26b&x=1" gives
// "a&b".
std::string percent_decode(std::string_view text) { return httpd::percent_decode(text.substr(0, text.find('&'))); }

// Single quotes stay as they are, so attribute values built with this must stand in double quotes.
std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

namespace {

constexpr std::string_view PAGE_STYLE =
    "html{color-scheme:light dark}body{margin:0;height:100vh;display:grid;place-items:center;"
    "font:15px/1.6 -apple-system,system-ui,sans-serif;color:#666}div{max-width:34em;padding:0 24px;"
    "text-align:center}b{color:CanvasText;font-size:17px}";
constexpr std::string_view BOOT_STYLE =
    "html{color-scheme:light dark}body{margin:0;height:100vh;display:grid;place-items:center;"
    "font:15px/1.6 -apple-system,system-ui,sans-serif;color:#666}p{max-width:32em;padding:0 24px;"
    "text-align:center}";

// Inserts title, style and body as given; callers escape titles and texts with esc first.
std::string page(std::string_view title, std::string_view style, std::string_view body, bool viewport = false) {
    std::string out = "<!doctype html><html><head><meta charset=\"utf-8\">";
    if (viewport) out += "<meta name=\"viewport\" content=\"width=device-width\">";
    out += "<title>";
    out += title;
    out += "</title><style>";
    out += style;
    out += "</style></head><body>";
    out += body;
    out += "</body></html>";
    return out;
}

}  // namespace

httpd::Response locked(const httpd::Request& request) {
    auto accept = request.header("accept");
    // Page loads get an explanation, other requests a bare 403. The accept test covers browsers
    // that send no sec-fetch-dest.
    bool page_load = request.header("sec-fetch-dest") == "document" ||
                     (accept && httpd::visible_ascii(*accept) && accept->find("text/html") != std::string_view::npos);
    if (!page_load) return resp(403);
    const std::string heading = esc(i18n::text("要从 Klipso 打开"));
    const std::string text = esc(i18n::text(
        "复刻的网站只给从 Klipso 打开的浏览器看。在 Klipso 的素材库里找到它，点「在浏览器中打开」。"));
    return resp(403, HTML_TYPE, page(heading, PAGE_STYLE, "<div><b>" + heading + "</b><p>" + text + "</p></div>"));
}

httpd::Response missing_page(const Site&, std::string_view url) {
    const std::string heading = esc(i18n::text("这一页没有录下来"));
    const std::string text = esc(i18n::text("复刻这个网站时没有打开过这一页，所以这里没有。"));
    std::string links = "<a href=\"/\">" + esc(i18n::text("回到第一页")) + "</a>";
    // The live page is offered only for a web address: a "javascript:" or other address
    // from a recording would run in the replay's origin when clicked.
    auto live = net::Url::try_parse(url);
    if (live && (live->scheme() == "http" || live->scheme() == "https"))
        links += " · <a href=\"" + esc(live->href()) + "\" target=\"_blank\" rel=\"noopener\">" +
                 esc(i18n::text("打开原网页")) + "</a>";
    return resp(404, HTML_TYPE,
                page(heading, PAGE_STYLE, "<div><b>" + heading + "</b><p>" + text + "</p><p>" + links + "</p></div>"));
}

httpd::Response bootstrap(const Site& site) {
    std::string link;
    for (const auto& p : site.manifest.pages) {
        if (p.snapshot.empty()) continue;
        link = " <a href=\"/__klipso/" + esc(p.snapshot) + "\">" + esc(i18n::text("看定格版")) + "</a>";
        break;
    }
    const std::string a =
        esc(i18n::text("这个浏览器打不开复刻的网站（它不支持 Service Worker，比如 Safari 的私密浏览）。")) + link;
    const std::string b = esc(i18n::text("复刻的网站没能打开。")) + link;
    std::string script(detail::BOOTSTRAP);
    // JSON strings with "<" escaped cannot end the script element early.
    auto js = [](const std::string& s) {
        std::string out;
        for (char c : json::dump(json::Value(s))) {
            if (c == '<') out += "\\u003c";
            else out.push_back(c);
        }
        return out;
    };
    // 11 and 8 are the lengths of the two markers. The replacements are complete JSON literals, so
    // the template must not put quotes around the markers.
    script.replace(script.find("%NO_WORKER%"), 11, js(a));
    script.replace(script.find("%FAILED%"), 8, js(b));
    std::string body = "<p id=\"m\">" + esc(i18n::text("正在打开复刻的网站…")) + "</p><script>" + script + "</script>";
    return resp(200, HTML_TYPE, page(esc(site.manifest.title), BOOT_STYLE, body, true));
}

// Trades the token in the address for a cookie and redirects to the landing path. handle calls it
// before the authed check, since a browser arriving here has no cookie yet.
httpd::Response enter(const Site& site, std::string_view query) {
    std::unordered_map<std::string, std::string> q;
    for (auto& [k, v] : net::parse_form(query)) q[k] = std::move(v);
    auto t = q.find("t");
    if (t == q.end() || !httpd::same_secret(t->second, site.token)) return resp(403);
    std::string to = q.contains("to") ? q["to"] : "";
    // "/docs" passes. "//host" and "/\host" are turned into "/", because browsers read both as an
    // address on another host. Testing for "/" first keeps to[1] from being read on a single
    // slash.
    bool ok = !to.empty() && to.front() == '/' && (to == "/" || (to[1] != '/' && to[1] != '\\'));
    // Browsers drop tabs and line breaks from a Location ("/\t/evil" reads as "//evil"), so a
    // landing path with any control character lands on the root.
    bool control = std::any_of(to.begin(), to.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
    if (!ok || control) to = "/";
    httpd::Response res(302);
    res.set("location", to);
    res.set("set-cookie", site.cookie + "=" + site.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set("cache-control", "no-store");
    // The address of this request carries the token, which must not travel on as a referrer.
    res.set("referrer-policy", "no-referrer");
    return res;
}

namespace {

// The status a recorded response is answered with. Browsers (and the worker's Response
// constructor) accept only 200 to 599 for an answer's final status, so anything else
// recorded is a bad gateway; 304 has no body to replay and becomes 200.
unsigned replay_status(std::uint16_t s) noexcept {
    if (s == 304) return 200;
    if (s >= 200 && s <= 599) return s;
    return 502;
}

httpd::Response lookup(const Site& site, const httpd::Request& request) {
    // The query read once for all its fields; a name given twice counts with its last value.
    const auto form = request.query_pairs();
    auto field = [&form](std::string_view name) { return net::last_value(form, name).value_or(std::string_view()); };
    const std::string_view u = field("u");
    const std::string_view m = field("m");
    const std::string_view method = m.empty() ? std::string_view("GET") : m;
    const bool nav = field("nav") == "1";
    const Entry* e = site.find(method, u, field("b"), nav);
    if (!e) {
        if (nav) return missing_page(site, u);
        auto res = resp(404);
        res.set("x-klipso-missing", "1");
        return res;
    }
    if (is_redirect(*e)) {
        std::string target = e->loc;
        if (auto base = net::Url::try_parse(e->u)) {
            try {
                target = net::Url::parse(e->loc, *base).href();
            } catch (const std::exception&) {
            }
        }
        // The redirect is answered as 200 with its resolved target in a header. A target that does
        // not resolve is sent as recorded, and one that cannot be a header value leaves the header
        // out.
        auto res = resp(200);
        if (header_value(target)) res.set("x-klipso-redirect", target);
        return res;
    }
    const unsigned status = replay_status(e->s);
    std::string type = e->t.empty() ? "application/octet-stream" : e->t;
    if (!header_value(type)) type = "application/octet-stream";
    // A missing or refused file gives an empty body with the recorded status, not a 404; entries
    // without a file name end here too.
    httpd::Body body = open_file(site.dir, e->f).value_or(httpd::Body());
    // The site's own HTML is read whole into memory and rewritten, so its length can change; a
    // requested range is not applied to it.
    if (is_html(type) && e->u.starts_with(site.main)) {
        std::string html = body.size() ? text::lossy_utf8(body.bytes()) : std::string();
        auto res = resp(status, type, site.rewrite_html(html));
        res.set("x-klipso-csp", "frame-src 'self' data: blob:");
        return res;
    }
    if (auto range = request.header("x-klipso-range"); range && httpd::visible_ascii(*range))
        return ranged(static_cast<std::uint16_t>(status), type, std::move(body), e->cr, *range);
    if (status == 206) return ranged(206, type, std::move(body), e->cr, std::nullopt);
    return resp(status, type, std::move(body));
}

httpd::Response per_site_file(const Site& site, std::string_view rest) {
    const bool allowed = rest.starts_with("snapshots/") || rest.starts_with("shots/") ||
                         rest.starts_with("outline/") || rest.starts_with("project/") || rest == "project";
    // The list is checked on the raw text and the name decoded afterwards; an encoded ".." that
    // passes here is refused by relative_name inside open_file.
    if (!allowed) return resp(404);
    std::string name = percent_decode(rest);
    // "project" and "project/" both lead to "project/index.html", and "shots/a/" to
    // "shots/a/index.html".
    if (!name.empty() && (name == "project" || name.ends_with('/'))) {
        while (!name.empty() && name.back() == '/') name.pop_back();
        name += "/index.html";
    }
    auto body = open_file(site.dir, name);
    if (!body) return resp(404);
    return resp(200, mime_of(name), std::move(*body));
}

}  // namespace

httpd::Response handle(const Site& site, const httpd::Request& request) {
    auto host = request.header("host");
    if (!host || !httpd::visible_ascii(*host) || *host != site.host) return resp(403);
    const std::string& path = request.path;
    if (path == "/__klipso/enter") return enter(site, request.query);
    if (!site.authed(request)) return locked(request);
    auto worker = request.header("service-worker");
    // Browsers send "service-worker: script" when they fetch a worker, so the script is given
    // under whatever path was asked for; the allowed header lets it control the whole origin from
    // there.
    if (path == "/__klipso_sw.js" || (worker && *worker == "script")) {
        auto res = resp(200, "text/javascript; charset=utf-8", httpd::Body(site.sw));
        res.set("service-worker-allowed", "/");
        return res;
    }
    if (path == "/__klipso/r") return lookup(site, request);
    if (path == "/__klipso/manifest") return resp(200, "application/json", write_manifest(site.manifest));
    if (path.starts_with("/__klipso/")) return per_site_file(site, std::string_view(path).substr(10));
    // Any other address gets the bootstrap page, even one that was recorded: recorded answers are
    // reached only through /__klipso/r.
    if (request.method == "GET" || request.method == "HEAD") return bootstrap(site);
    return resp(404);
}

std::unique_ptr<httpd::Server> serve(httpd::Listener listener, std::shared_ptr<const Site> site) {
    httpd::Router router;
    // The handler holds its own reference, so the Site lives as long as the handler does.
    router.fallback([site](httpd::Request& request) { return handle(*site, request); });
    // Every answer comes from memory or from a regular file of the site folder (a FIFO or a
    // device is refused without waiting), so the handler runs on the connection's thread.
    httpd::Options options;
    options.inline_handlers = true;
    return httpd::Server::start(std::move(listener), std::move(router), options);
}

Opened open(const std::filesystem::path& folder) {
    std::filesystem::path dir;
    try {
        // canonical resolves links and "..", so different spellings of a folder reach the same
        // entry in Sites.
        dir = std::filesystem::canonical(folder);
    } catch (...) {
        std::throw_with_nested(errors::Context("open " + folder.string()));
    }
    Manifest manifest = Manifest::load(dir);
    if (manifest.entries.empty()) throw errors::Error(i18n::text("这个复刻里没有录到东西"));
    std::string landing = "/";
    if (auto start = net::Url::try_parse(manifest.start))
        landing = start->path() + (start->query() ? "?" + *start->query() : "");
    if (auto running = sites().find(dir)) return Opened{running->base, running->token, landing};
    // Port 0 lets the system choose. The listener is bound before the Site exists because the
    // constructor puts the port into host and cookie.
    auto listener = httpd::Listener::bind("127.0.0.1", 0);
    const std::uint16_t port = listener.port();
    std::string token = util::random_hex(16);
    auto site = std::make_shared<const Site>(dir, std::move(manifest), port, token);
    auto server = serve(std::move(listener), site);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    sites().insert(dir, {base, token}, std::move(server));
    SPDLOG_INFO("serving the recorded site {} at {}", dir.string(), base);
    return Opened{base, token, landing};
}

}  // namespace site
