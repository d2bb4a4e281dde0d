// The web interface compiled into the program: the build's files as Brotli streams in one
// table, and the rules our scheme serves them by (fallbacks to the single page, content types,
// the page security policy).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace klipso_desktop::assets {

struct Entry {
    std::string_view key;   // "/index.html", "/assets/<name>-<hash>.<ext>"
    std::string_view data;  // one Brotli stream
};

// The table made by scripts/embed_assets.py from the web build.
extern const Entry TABLE[];
extern const std::size_t TABLE_SIZE;
[[nodiscard]] std::span<const Entry> table() noexcept;

// The policy of every page we serve. Scripts come only from our own scheme: the shell's own
// scripts are user scripts, so nothing inline ever needs to run, and an injected inline script
// must not. Inline styles stay allowed.
inline constexpr std::string_view POLICY =
    "default-src 'self'; "
    "img-src 'self' asset: http://asset.localhost https: data:; "
    "media-src 'self' asset: http://asset.localhost; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; "
    "font-src 'self'; "
    "connect-src ipc: http://ipc.localhost";
// The policy with more places a page driven for automation may fetch from: a benchmark's own
// server on loopback and the asset protocol. Of `extra` (names apart by blanks) only "asset:"
// and "http://127.0.0.1:<port>" are taken; anything else is dropped, so no other directive can
// be slipped in.
[[nodiscard]] std::string policy_connecting(std::string_view extra);

// The bytes of one Brotli stream, or none when it does not decompress to its end.
[[nodiscard]] std::optional<std::string> decompress(std::string_view stream);
// The file of `key` ("index.html" or "/index.html"), or none when it is absent or corrupt.
[[nodiscard]] std::optional<std::string> lookup(std::span<const Entry> entries, std::string_view key);

struct Page {
    std::string body;
    std::string_view type;
    std::optional<std::string_view> policy;  // on pages (".html")
};
// What our scheme answers for a request path: the asset of that name, else the name with
// ".html", else with "/index.html", else "index.html" itself, so every path that names no
// asset yields the single page. None only when the table holds no page at all.
[[nodiscard]] std::optional<Page> serve(std::span<const Entry> entries, std::string_view path);
[[nodiscard]] std::optional<Page> serve(std::string_view path);

}  // namespace klipso_desktop::assets
