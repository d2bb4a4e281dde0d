// Recorded web sites replayed to a browser: the manifest of a recorded-site folder and its
// lookup, one loopback server per opened site (Host check, token, entry link, the replay
// service worker, the lookup route and per-site files), page rewriting, recorded byte ranges,
// and the process-wide registry of running site servers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/net/httpd.hpp"
#include "core/base/json.hpp"

namespace site {

// ---- the manifest, klipso-site.json ----

struct Page {
    std::string url;
    std::string title;
    std::string snapshot;  // relative path of the static snapshot; empty when none
    std::string shot;
    std::string outline;
    friend bool operator==(const Page&, const Page&) = default;
};

// One recorded request and its response.
struct Entry {
    std::string m;  // method, any letter case
    std::string u;  // absolute request URL
    std::string b;  // lowercase hex SHA-256 of the request body; empty without a body
    std::uint16_t s = 0;  // status
    std::string t;        // content type
    std::string loc;      // redirect target as recorded (may be relative to u)
    std::string f;        // relative path of the stored body; empty when none was stored
    std::string cr;       // recorded Content-Range of a partial response
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Manifest {
    std::uint32_t version = 0;
    std::string origin;
    std::string start;
    std::string title;
    std::vector<Page> pages;
    std::vector<Entry> entries;  // in recording order; the position is the entry's index

    // Reads klipso-site.json in `dir`, with one repair of lone surrogate escapes. Throws
    // errors::Error ("read {path}" around the I/O error, or the JSON reader's error).
    [[nodiscard]] static Manifest load(const std::filesystem::path& dir);
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Every key optional; other keys ignored; a repeated key or a wrong type (null included) throws.
[[nodiscard]] Manifest read_manifest(const json::Reader& reader);
// Compact form, keys in table order; an entry's empty "cr" is left out.
[[nodiscard]] std::string write_manifest(const Manifest& manifest);

// ---- URL keys and tokens ----

// The URL without its fragment, serialised as browsers do; the text itself when it is not a URL.
[[nodiscard]] std::string norm(std::string_view url);
// Origin and path without query and fragment; none when the text is not a URL.
[[nodiscard]] std::optional<std::string> path_key(std::string_view url);

// ---- recorded byte ranges ----

using httpd::parse_range;
// The answer for a recorded body: the part the request's Range asks for (206), the whole
// (`status`, a 206 without a usable recorded range becoming 200), or 416. `recorded_range`
// is the recorded Content-Range, when the recording holds only part of the resource.
[[nodiscard]] httpd::Response ranged(std::uint16_t status, std::string_view content_type, httpd::Body body,
                                     std::string_view recorded_range, std::optional<std::string_view> range);

// ---- one site being served ----

class Site {
public:
    Site(std::filesystem::path dir, Manifest manifest, std::uint16_t port, std::string token);

    // The recorded response for a request, or none.
    [[nodiscard]] const Entry* find(std::string_view method, std::string_view url, std::string_view body_hash,
                                    bool nav) const;
    // `dir` joined with a relative name made only of plain components; none otherwise.
    [[nodiscard]] std::optional<std::filesystem::path> file(std::string_view name) const;
    // Whether the request carries the token, in the "x-klipso-token" header or the cookie.
    [[nodiscard]] bool authed(const httpd::Request& request) const;
    [[nodiscard]] std::string rewrite_html(std::string_view html) const;

    std::filesystem::path dir;
    Manifest manifest;
    std::string main;    // the origin the site is replayed as
    std::string host;    // "127.0.0.1:{port}", the only Host accepted
    std::string sw;      // the replay service worker for `main`
    std::string token;
    std::string cookie;  // "klipso_site_{port}"

private:
    using Index = std::unordered_map<std::string, std::vector<std::size_t>>;  // "METHOD url" → entries
    Index by_url_;
    Index by_path_;
    const Entry* pick(const std::vector<std::size_t>& list, std::string_view body_hash) const;
    const Entry* loose(std::string_view method, std::string_view n, std::string_view body_hash) const;
};

// The stored body of the recorded GET of `url`, when its file name is safe.
[[nodiscard]] std::optional<std::filesystem::path> recorded_file(const std::filesystem::path& dir,
                                                                 const Manifest& manifest, std::string_view url);

// Entry links for a browser.
struct Opened {
    std::string base;   // "http://127.0.0.1:{port}"
    std::string token;
    std::string start;  // path and query to land on

    // base + "/__klipso/enter?t={token}&to={path}", form-encoded.
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string start_url() const { return url(start); }
};

// The sites being served in this process, by canonical folder. Servers live until the
// process exits.
class Sites {
public:
    struct Served {
        std::string base;
        std::string token;
    };
    [[nodiscard]] std::optional<Served> find(const std::filesystem::path& folder) const;
    void insert(const std::filesystem::path& folder, Served served, std::unique_ptr<httpd::Server> server);

private:
    mutable std::mutex mutex_;  // guards both maps
    std::unordered_map<std::string, Served> served_;
    std::vector<std::unique_ptr<httpd::Server>> servers_;
};
[[nodiscard]] Sites& sites();

// ---- the server ----

// Serves `site` on an already bound loopback listener, until the returned server is dropped.
[[nodiscard]] std::unique_ptr<httpd::Server> serve(httpd::Listener listener, std::shared_ptr<const Site> site);
// Opens a recorded-site folder for a browser: reuses its running server, or binds
// 127.0.0.1 on a port of the system's choice, makes a token, starts the server and registers
// it. Throws errors::Error (a manifest without entries: "这个复刻里没有录到东西").
[[nodiscard]] Opened open(const std::filesystem::path& folder);

// The request handler: the body is never read.
[[nodiscard]] httpd::Response handle(const Site& site, const httpd::Request& request);
[[nodiscard]] httpd::Response enter(const Site& site, std::string_view query);
[[nodiscard]] httpd::Response locked(const httpd::Request& request);
[[nodiscard]] httpd::Response bootstrap(const Site& site);
[[nodiscard]] httpd::Response missing_page(const Site& site, std::string_view url);

[[nodiscard]] httpd::Response resp(unsigned status);
[[nodiscard]] httpd::Response resp(unsigned status, std::string_view content_type, httpd::Body body);
[[nodiscard]] std::string_view mime_of(std::string_view path) noexcept;
[[nodiscard]] bool is_html(std::string_view content_type) noexcept;
// A per-site file name from its percent-encoded path ("+" stays a plus).
[[nodiscard]] std::string percent_decode(std::string_view text);
// HTML escaping of &, <, > and ".
[[nodiscard]] std::string esc(std::string_view text);

// Absolute links to `main`'s host made root-relative; CSP meta tags and integrity attributes
// removed. Script and style contents are left alone.
[[nodiscard]] std::string rewrite_html(std::string_view html, std::string_view main);

}  // namespace site
