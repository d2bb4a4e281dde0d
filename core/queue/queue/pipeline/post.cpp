// After the download: the section cut, the conversion to the asked format, filing in the
// library, the preset's later steps and the end of the job.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/model/detect.hpp"
#include "core/queue/queue/pipeline/run.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

// Sets the post phase with its progress at 0 and logs what starts.
void start_post(engine::JobHandle& job, std::int64_t now, const std::string& line) {
    job.update([&](model::Job& j) {
        j.phase = model::Phase::Post;
        j.merge = 0;
        j.speed = 0;
        log_at(j, now, line);
    });
}

ffmpeg::ProgressFn progress_of(engine::JobHandle& job) {
    return [&job](double fraction) { job.update([&](model::Job& j) { j.merge = fraction * 100; }); };
}

}  // namespace

fs::path cut_section(const Core& core, engine::JobHandle& job, const fs::path& file, const model::Section& section,
                           std::stop_token stop) {
    auto probe = ffmpeg::probe(core.toolbox(), file, stop);
    if (!probe.duration || !(*probe.duration > 0) || probe.kind == "image") {
        drop_section(core, job, section, i18n::text("这个文件不知道有多长，没法截一段，整个保存"));
        return file;
    }
    const double d = *probe.duration;
    if (section.start >= d) {
        remove_quietly(file);
        throw errors::Error(i18n::fill("开始时间 {start} 超过了视频的长度 {dur}",
                                       {{"start", util::clock(std::max(section.start, 1.0))}, {"dur", util::clock(d)}}));
    }
    if (section.start == 0 && (!section.end || *section.end >= d)) {
        drop_section(core, job, section, i18n::text("结束时间超过了视频的长度，就是整个视频，整个下载"));
        return file;
    }
    start_post(job, core.now_ms(), i18n::fill("下载完了整个文件，正在截出 {range} 这一段", {{"range", section.label()}}));
    ffmpeg::TrimOpts opts;
    opts.start = section.start;
    opts.end = section.end ? std::min(*section.end, d) : d;
    opts.precise = section.precise;
    try {
        auto cut = ffmpeg::trim(stop, core.toolbox(), file, opts, std::nullopt, {}, progress_of(job));
        remove_quietly(file);
        return cut;
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        if (stop.stop_requested()) throw errors::Cancelled();
        if (queue::inner(core).quitting()) {
            remove_quietly(file);
            throw;
        }
        auto error = std::current_exception();
        SPDLOG_WARN("截取一段失败，整个保存：{}", errors::full_text(error));
        auto failure = errors::from_error(error, text::lossy_utf8(file.string()));
        drop_section(core, job, section,
                     i18n::fill("截不出 {range} 这一段（{err}），整个保存", {{"range", section.label()}, {"err", failure.message}}));
        return file;
    }
}

}  // namespace queue

namespace queue::steps {

namespace {

// Whether the format is one a conversion can make and it holds sound alone.
bool audio_target(std::string_view format) {
    try {
        return detect::media_kind_of_ext(ffmpeg::target(format).ext) == "audio";
    } catch (const errors::Error&) {
        return false;
    }
}

// The format to convert to: the request's, none for "保持原格式"; without one, MP4 for a
// yt-dlp job that wants more than sound.
std::optional<std::string> target_format(const State& s, const model::Job& job) {
    if (s.req.audio_only) {
        // Only the sound is wanted, whichever engine fetched the file: a sound format the
        // request names, else M4A.
        if (s.req.format && audio_target(*s.req.format)) return s.req.format;
        return std::string("M4A");
    }
    if (s.req.format) {
        if (*s.req.format == "保持原格式") return std::nullopt;
        return s.req.format;
    }
    if (job.eng == model::Engine::YtDlp && !s.req.audio_only) return std::string("MP4");
    return std::nullopt;
}

fs::path convert(State& s, const fs::path& file, const std::string& format) {
    auto ext = text::ascii_lower(text::lossy_utf8(file.extension().string()));
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (detect::media_kind_of_ext(ext) != "video") return file;
    if (text::iequals(ext, format)) return file;
    auto now = s.core.now_ms();
    s.update([&](model::Job& j) {
        j.phase = model::Phase::Post;
        j.merge = 0;
        j.speed = 0;
        log_at(j, now, i18n::fill("正在转成 {format}", {{"format", format}}));
    });
    auto job = s.job;
    auto out = ffmpeg::convert(s.stop(), {}, s.ctx.tools, file, format,
                               [job](double fraction) { job->update([&](model::Job& j) { j.merge = fraction * 100; }); });
    std::error_code ec;
    fs::remove(file, ec);
    return out;
}

}  // namespace

void finish(State& s, engine::Output output) {
    {
        std::error_code ec;
        fs::remove(s.info_path, ec);
    }
    auto file = output.path;
    auto job = s.snapshot();
    if (s.section && job.eng != model::Engine::YtDlp) file = cut_section(s.core, *s.job, file, *s.section, s.stop());
    // A finished engine's file is converted only when it may still hold the picture of a
    // download that wants the sound alone.
    if (!output.final_form || s.req.audio_only)
        if (auto format = target_format(s, job)) file = convert(s, file, *format);

    auto filed = check_and_ingest(s.core, *s.job, file, s.stop());

    if (s.preset) {
        auto now = s.core.now_ms();
        auto line = i18n::fill("正在执行预设「{name}」", {{"name", s.preset->name}});
        s.update([&](model::Job& j) {
            j.phase = model::Phase::Post;
            log_at(j, now, line);
        });
        auto report = s.core.services().run_post(s.core, *s.job, *s.preset, filed.id);
        if (report.failure) throw errors::Error(*report.failure);
        if (!report.outputs.empty()) {
            auto last = report.outputs.back();
            s.update([&](model::Job& j) { j.path = last; });
        }
    }
    finish_done(s.core, *s.job, file, filed.id, filed.probe);
}

}  // namespace queue::steps
