/*
 * Serves the built-in pages from a table of Brotli streams. serve tries several names for a path
 * through lookup, which unpacks the matching entry with decompress, and adds a MIME type and, for
 * HTML, the policy. A stream that fails to unpack looks like a missing entry, so the next name is
 * tried. Nothing is cached; each request unpacks again.
 */
#include "desktop/assets/pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <ranges>

#include "core/sites/site.hpp"

namespace klipso_desktop::assets {

std::span<const Entry> table() noexcept { return {TABLE, TABLE_SIZE}; }

std::optional<std::string> decompress(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t in_left = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round appends only the bytes produced: a page of 150 KiB comes out as 64, 64 and 22. A
    // truncated stream asks for more input, which ends the loop without success.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[64 * 1024];
        std::uint8_t* next = buffer;
        std::size_t out_left = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    }
    // Bytes left after the end of the stream also count as a failure.
    const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && in_left == 0;
    BrotliDecoderDestroyInstance(state);
    if (!whole) return std::nullopt;
    return out;
}

std::optional<std::string> lookup(std::span<const Entry> entries, std::string_view key) {
    std::string wanted = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
    for (const auto& entry : entries)
        if (entry.key == wanted) return decompress(entry.data);
    return std::nullopt;
}

std::optional<Page> serve(std::span<const Entry> entries, std::string_view path) {
    std::string name(path.starts_with('/') ? path.substr(1) : path);
    if (name.empty()) name = "index.html";
    // "about" tries "about", "about.html", "about/index.html" and then "index.html", so an unknown
    // path gets the start page.
    for (std::string candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
        auto body = lookup(entries, candidate);
        if (!body) continue;
        // The type follows the name that matched, so "about" found as "about.html" is sent as
        // HTML.
        Page page{std::move(*body), site::mime_of(candidate), std::nullopt};
        if (candidate.ends_with(".html")) page.policy = POLICY;
        return page;
    }
    return std::nullopt;
}

std::optional<Page> serve(std::string_view path) { return serve(table(), path); }

std::string policy_connecting(std::string_view extra) {
    constexpr std::string_view LOOPBACK = "http://127.0.0.1:";
    auto is_port = [](std::string_view digits) {
        return !digits.empty() && digits.size() <= 5 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string out(POLICY);
    for (auto part : std::views::split(extra, ' ')) {
        std::string_view name(part.begin(), part.end());
        // Anything else is dropped, including the empty names between double spaces. The port must
        // be digits to the end: "8080" passes, "8080;" does not, so no further directive can slip
        // in.
        if (name == "asset:" || (name.starts_with(LOOPBACK) && is_port(name.substr(LOOPBACK.size()))))
            out += " " + std::string(name);
    }
    return out;
}

}  // namespace klipso_desktop::assets
