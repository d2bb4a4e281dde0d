// The HLS branch of the probe: the playlist's facts and variants on the job, the quality the
// request names, and the short wait in which the user may pick one.
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/engine/quick.hpp"
#include "core/queue/queue/pipeline/run.hpp"

namespace queue::steps {

// Each path that returns normally leaves s.rendition set for the engine run. It comes from the
// sole variant or the job's own link, from the requested quality, from the stored index when the
// pick window is off, or from the index as it stands after the wait.
void probe_hls(State& s) {
    auto job = s.snapshot();
    auto probe = engine::hls::probe_live(*s.ctx.client, job.url, s.req.headers, s.ctx.auth.jar(), s.req.record_live,
                                         s.stop());
    probe.info.title.reset();
    probe.info.webpage_url = job.url;
    auto info = std::make_shared<const engine::MediaInfo>(probe.info);
    auto& vars = probe.variants;
    std::vector<std::string> labels;
    for (auto& v : vars) labels.push_back(v.p);
    auto now = s.core.now_ms();
    auto line = i18n::fill("有 {n} 种清晰度可选：{list}", {{"n", vars.size()}, {"list", i18n::join(labels)}});
    s.update([&](model::Job& j) {
        j.live = probe.live;
        j.dur = probe.live ? std::string() : util::clock(probe.info.duration.value_or(0));
        j.info = info;
        if (!vars.empty()) {
            j.vars = vars;
            // The stored index may lie past the end of the list just read, so it is clamped: index
            // 5 with three variants gives index 2.
            j.size = vars[std::min<std::size_t>(j.vIdx, vars.size() - 1)].mb;
        }
        log_at(j, now, line);
    });

    if (vars.size() < 2) {
        // Without variants the job's own link is taken as the media playlist.
        if (vars.empty()) s.rendition = Rendition{job.url, std::nullopt};
        else s.rendition = Rendition{vars.front().url, vars.front().audio};
        return;
    }

    // Asking for 720p from a list of 1080p, 480p picks 480p, the first at or below it; asking for
    // 240p falls back to the last entry. No quality, or text without a usable number, leaves the
    // choice to the code below.
    if (auto chosen = variant_for(vars, s.req.quality)) {
        const auto& v = vars[*chosen];
        auto picked = i18n::fill("按指定的清晰度用 {quality}", {{"quality", v.p}});
        s.update([&](model::Job& j) {
            j.vIdx = *chosen;
            j.size = v.mb;
            log_at(j, now, picked);
        });
        s.rendition = Rendition{v.url, v.audio};
        return;
    }

    if (!queue::inner(s.core).options.pick_window) {
        const auto& v = vars[std::min<std::size_t>(s.snapshot().vIdx, vars.size() - 1)];
        s.log(i18n::fill("没有选择，自动用 {quality}", {{"quality", v.p}}));
        s.rendition = Rendition{v.url, v.audio};
        return;
    }
    const auto wait = std::chrono::seconds(s.ctx.settings.pick_seconds);
    const auto until = s.core.now_ms() + static_cast<std::int64_t>(s.ctx.settings.pick_seconds) * 1000;
    s.update([&](model::Job& j) {
        // A run that starts again in this phase does not reuse the stored variants; probe() reads
        // the playlist anew.
        j.phase = model::Phase::Pick;
        j.pickUntil = until;
    });
    bool picked = false;
    if (s.run.pick) picked = s.run.pick->wait_for(wait, s.stop());
    else (void)engine::pause(s.stop(), wait);
    // Cancellation also ends the wait, so it is checked before a choice is logged.
    if (s.stop().stop_requested()) throw errors::Cancelled();
    // Read afresh because the index may have changed during the wait.
    auto after = s.snapshot();
    const auto& v = vars[std::min<std::size_t>(after.vIdx, vars.size() - 1)];
    auto text = picked ? i18n::fill("选择了 {quality}", {{"quality", v.p}})
                       : i18n::fill("没有选择，自动用 {quality}", {{"quality", v.p}});
    auto end = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.pickUntil.reset();
        log_at(j, end, text);
    });
    s.rendition = Rendition{v.url, v.audio};
}

}  // namespace queue::steps
