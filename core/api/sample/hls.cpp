// Sampling an HLS stream: the highest variant of a master playlist (or the media playlist
// itself), its first segments up to the budget and the same seconds of its separate audio,
// joined into "sample.mp4".
#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/engine/hls.hpp"
#include "core/model/login.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace sample {

// Works in two stages: the first reads the playlists and turns away what cannot be sampled, the
// second downloads segments and checks the joined file. A cancel leaves as an exception, while
// other errors become the returned failure, always tied to the link the user gave.
Result<Sampled> hls_sample(const Inputs& in) {
    namespace hls = engine::hls;
    std::vector<model::Variant> variants;
    // The video playlist as read here, handed on so that it is not fetched again.
    std::string media_text;
    try {
        login::Jar empty;
        engine::require_web(in.link);
        auto text = hls::fetch_text(in.client, in.link, in.headers, empty, in.stop);
        std::optional<std::string> master;
        media_text = text;
        std::string media_link = in.link;
        if (hls::is_master(text)) {
            master = text;
            variants = hls::parse_master(text, net::Url::parse(in.link));
            if (variants.empty())
                return std::unexpected(errors::Failure::make(errors::ErrorCode::NoMedia,
                                                             i18n::text("没有找到可下载的清晰度"),
                                                             "master playlist has no variants: " + in.link));
            // Relies on parse_master putting the highest variant first; the download below takes
            // the same front entry, so both must keep naming the same one.
            media_link = variants.front().url;
            // This address comes out of the playlist rather than from the user, so it passes the
            // same check as the link did before it is fetched.
            engine::require_web(media_link);
            media_text = hls::fetch_text(in.client, media_link, in.headers, empty, in.stop);
        }
        auto media = hls::parse_media(media_text, net::Url::parse(media_link));
        // Both playlists are searched, as either may announce the protection; the master is absent
        // when the link was already a media playlist.
        if (auto drm = hls::drm_in(master ? std::optional<std::string_view>(*master) : std::nullopt, media))
            return std::unexpected(hls::drm_failure(in.link, *drm));
        // A playlist without its end marker is still growing, so it is reported as live instead of
        // sampled.
        if (!media.ended) return std::unexpected(hls::live_failure(in.link));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), in.link));
    }

    std::string video = in.link;
    std::optional<std::string> audio;
    std::optional<std::string> label;
    // No variants here means that the link was itself the media playlist: it stays the video
    // address, with no separate audio and no quality label.
    if (!variants.empty()) {
        const auto& best = variants.front();
        video = best.url;
        audio = best.audio;
        label = best.p;
        const std::vector<i18n::Arg> args{{"n", variants.size()}, {"quality", best.p}};
        if (variants.size() == 1)
            in.notes.add(audio ? i18n::fill("只有一种清晰度：{quality}（声音单独一路）", args)
                               : i18n::fill("只有一种清晰度：{quality}", args));
        else
            in.notes.add(audio ? i18n::fill("有 {n} 种清晰度，下的是最高的 {quality}（声音单独一路）", args)
                               : i18n::fill("有 {n} 种清晰度，下的是最高的 {quality}", args));
    }
    auto output = in.dir / "sample.mp4";
    auto parts = in.dir / "parts";
    hls::Limits limits;
    limits.stall = in.limits.idle;
    limits.retry_step = in.limits.hls_retry;
    try {
        // The text handed over must belong to `video`. It does in both cases: the front variant's
        // playlist after a master, the link's own text otherwise.
        hls::sample(in.box, in.client, in.headers, video, audio, parts, output, in.budget, limits, in.stop,
                    std::move(media_text));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), in.link));
    }
    (void)tasks::Scratch::adopt(parts).remove();
    auto probe = check(in.box, output, in.link, in.stop);
    if (!probe) return std::unexpected(probe.error());
    // The notes stay empty here, because run_inner fills them in from the shared list once the
    // method has returned.
    return Sampled{"hls", "hls-segments", label, output, size_of(output), *probe, std::nullopt, {}};
}

}  // namespace sample
