// HLS links answered without yt-dlp: the playlist and, for a master playlist, its first
// variant's media playlist; the other variants are sized from their declared bandwidth.
#include <charconv>
#include <cmath>

#include "core/base/i18n.hpp"
#include "core/engine/quick.hpp"
#include "core/net/net.hpp"

namespace {

// The number a label such as "1080p" stands for; none for a bitrate label ("800 kbps").
std::optional<std::uint32_t> label_height(std::string_view label) {
    while (label.ends_with('p')) label.remove_suffix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), n);
    if (label.empty() || ec != std::errc{} || end != label.data() + label.size()) return std::nullopt;
    return n;
}

}  // namespace

namespace engine::hls {
namespace {

// A playlist's length is outside data: a sum that is not a finite, non-negative number of
// seconds is no length at all, so that no size is ever made from it.
std::optional<double> usable(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

// Whether the stream is finished; throws the live failure for an unfinished one unless live
// streams are accepted.
bool finished(const Media& media, std::string_view link, bool accept_live) {
    if (media.ended) return true;
    if (!accept_live) throw errors::FailureError(live_failure(link));
    return false;
}

void refuse_drm(std::optional<std::string_view> master, const Media& media, std::string_view link) {
    if (auto marker = drm_in(master, media)) throw errors::FailureError(drm_failure(link, *marker));
}

}  // namespace

Probe probe_live(const http::Client& client, std::string_view link, const Headers& headers, const login::Jar& jar,
                 bool accept_live, std::stop_token stop) {
    require_web(link);
    auto base = net::Url::parse(link);
    auto text = fetch_text(client, link, headers, jar, stop);
    Probe out;
    out.info.title = std::string(link);
    Media media;
    std::optional<std::string_view> master;
    if (is_master(text)) {
        out.variants = parse_master(text, base);
        if (out.variants.empty())
            throw errors::FailureError(errors::Failure::make(errors::ErrorCode::NoMedia,
                                                             i18n::text("没有找到可下载的清晰度"),
                                                             "master playlist has no variants: " + std::string(link)));
        const auto& first = out.variants.front().url;
        // The variant's address comes from the playlist: only http(s) is asked.
        require_web(first);
        auto first_url = net::Url::parse(first);
        media = parse_media(fetch_text(client, first, headers, jar, stop), first_url);
        master = text;
        out.info.height = label_height(out.variants.front().p);
    } else {
        media = parse_media(text, base);
    }
    refuse_drm(master, media, link);
    if (finished(media, link, accept_live)) {
        out.info.duration = usable(media.duration());
    } else {
        out.live = true;
        out.info.live_status = "is_live";
    }
    if (auto seconds = out.info.duration) {
        for (auto& v : out.variants) {
            double mb = std::round(*seconds * static_cast<double>(v.bandwidth) * 0.125 / 1'000'000.0 * 100.0) / 100.0;
            v.mb = std::isfinite(mb) ? mb : 0;
        }
    }
    return out;
}

}  // namespace engine::hls

namespace probe {

std::optional<std::uint64_t> detail::bytes_of(double amount) noexcept {
    if (!(amount >= 0) || amount >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(amount);
}

ProbeInfo hls(const http::Client& client, std::string_view link, const engine::hls::Headers& headers,
              const login::Jar& jar, std::stop_token stop) {
    auto found = engine::hls::probe_live(client, link, headers, jar, false, stop);
    ProbeInfo out;
    out.kind = "hls";
    for (const auto& v : found.variants) {
        Quality q;
        q.label = v.p;
        q.height = label_height(v.p);
        if (v.mb > 0) q.bytes = detail::bytes_of(v.mb * 1'000'000.0);
        q.uri = v.url;
        q.separate_audio = v.audio.has_value();
        out.qualities.push_back(std::move(q));
    }
    out.height = found.info.height;
    out.duration = found.info.duration;
    // A 128 kbit/s audio estimate: 16,000 bytes a second.
    if (out.duration) out.audio = detail::bytes_of(*out.duration * 128'000.0 * 0.125);
    return out;
}

}  // namespace probe
