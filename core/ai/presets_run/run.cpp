// Running a preset's steps on a library item.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/ai/presets_run.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/engine.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace presets {

namespace {

// Handed to the media tools and the subtitle job as their progress sink. A run reports progress by
// whole steps, through the callback in run_steps.
void ignore_progress(double) {}

std::mutex subtitler_lock;  // guards `subtitler`
Subtitler subtitler;        // empty: the subtitle job

// The subtitle job with its defaults (SRT, no language, no translation): the site's track when
// there is a link, else speech recognition.
fs::path subtitle_job(const queue::Core& core, std::int64_t item, const fs::path& file, std::optional<std::string> link,
                      std::stop_token stop) {
    subtitle::SubOpts opts;
    opts.source = link ? subtitle::Source::Platform : subtitle::Source::Whisper;
    return subtitle::run(core, item, file, link.value_or(""), opts, ignore_progress, stop).path;
}

// Hands back a copy taken under the lock, so a subtitle job, which may run for long, never holds
// the lock while it works. A set_subtitler call in the meantime affects the next subtitle step,
// not the one already running.
Subtitler current_subtitler() {
    std::lock_guard lock(subtitler_lock);
    return subtitler ? subtitler : Subtitler(subtitle_job);
}

// Puts `from` at `to`, a name already reserved (by an empty file we created) or free, and
// never over anything else. Across file systems the copy is written under a temporary name in
// the target folder, flushed and renamed into place before the source goes; `keep_source`
// leaves the source where it was (a copy).
void put(const fs::path& from, const fs::path& to, bool keep_source) {
    // Within one file system the rename is the whole job. Only the cross-device error falls
    // through to the copy below; any other failure is thrown with the source still in place.
    if (!keep_source) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) return;
        if (ec != std::errc::cross_device_link) throw fs::filesystem_error("moving the file", from, to, ec);
    }
    // The temporary file has to be in the target's own folder: the final rename then stays inside
    // one file system, and a half-written copy never shows up under the final name.
    auto dir = to.parent_path();
    auto tmp = platform::create_unique_file(dir, ".klipso-copy-");
    {
        std::error_code ec;
        fs::remove(tmp, ec);
    }
    try {
        platform::copy_to_new(from, tmp);
        fs::rename(tmp, to);
    } catch (...) {
        // Cleanup takes an error code so that a failed removal can't replace the error being
        // rethrown.
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    // The source goes only after the copy stands under its final name, so a failure before this
    // point leaves the source whole.
    if (!keep_source) {
        std::error_code ec;
        fs::remove(from, ec);
        if (ec) throw fs::filesystem_error("removing the moved file", from, ec);
    }
}

// A FailureError carries its user-facing message in its failure record, so that is preferred over
// what(). The text becomes the step's detail and the report's `failed`.
std::string outermost(const std::exception& e) {
    if (auto* failure = dynamic_cast<const errors::FailureError*>(&e)) return failure->failure.message;
    return e.what();
}

std::optional<std::size_t> last_media_step(const Preset& preset) {
    // Counts down with the test before the decrement: index 0 is still visited and an empty preset
    // ends at once. With media steps at 0 and 2 of four steps the answer is 2.
    for (std::size_t i = preset.steps.size(); i-- > 0;)
        if (Step::parse(preset.steps[i]).media()) return i;
    return std::nullopt;
}

}  // namespace

const fs::path& RunCtx::scratch_dir() {
    // Later calls return the same folder, so what one media step produced is still there as input
    // for the next. A run without media steps creates nothing.
    if (!scratch) {
        fs::create_directories(work);
        scratch.emplace(tasks::Scratch::folder(work, "preset-"));
    }
    return scratch->path();
}

void set_subtitler(Subtitler s) {
    std::lock_guard lock(subtitler_lock);
    subtitler = std::move(s);
}

json::Value to_json(const StepResult& r) {
    json::Value out = json::Value::object();
    out["index"] = r.index;
    // A file's name may hold bytes that are no UTF-8; the report is text, so they are replaced.
    out["step"] = text::lossy_utf8(r.step);
    out["status"] = r.status;
    out["detail"] = text::lossy_utf8(r.detail);
    if (r.output) out["output"] = text::lossy_utf8(r.output->string());
    return out;
}

json::Value to_json(const RunReport& report) {
    json::Value out = json::Value::object();
    json::Value steps = json::Value::array();
    for (const auto& s : report.steps) steps.push_back(to_json(s));
    out["steps"] = std::move(steps);
    json::Value outputs = json::Value::array();
    // Bytes that are no UTF-8 are replaced here too, so such a path is fit for showing but may no
    // longer open the file.
    for (const auto& o : report.outputs) outputs.push_back(text::lossy_utf8(o.string()));
    out["outputs"] = std::move(outputs);
    out["assetId"] = report.assetId;
    if (report.failed) out["failed"] = *report.failed;
    return out;
}

std::optional<fs::path> place_media(const fs::path& produced, const queue::Core& core, const RunCtx& ctx,
                                    std::int64_t& item, fs::path& file, bool last_media, std::stop_token stop) {
    // An intermediate result stays in the scratch folder: only the current file changes, the item
    // stays, and the empty answer keeps it out of the report's outputs.
    if (!last_media) {
        file = produced;
        return std::nullopt;
    }
    // Taken from the starting file, because after an earlier media step the current file is in the
    // scratch folder, which is removed with the run.
    auto folder = ctx.start_file.parent_path();
    // The limits count bytes, not characters. With the template's two full-width brackets of 3
    // bytes each, the label is at most 150 + 60 + 6 = 216 bytes, which leaves room for the
    // extension under the usual 255-byte limit on file names.
    std::string name(util::cut_bytes(ctx.start_file.stem().string(), 150));
    std::string preset_part(text::trim_end(util::cut_bytes(util::safe_name(ctx.preset_name), 60)));
    auto ext = produced.extension().string();  // with its dot, or empty
    auto label = i18n::fill("{name}（{preset}）§预设最后一步的输出文件名：原文件名（预设名）",
                            {{"name", name}, {"preset", preset_part}});
    auto dest = util::unique_path(folder / (label + ext));
    try {
        put(produced, dest, false);
    } catch (...) {
        // A failed move can leave the reserved name behind as an empty file. Only a file of size
        // zero is removed, so one with content is never deleted here.
        std::error_code ec;
        if (fs::is_regular_file(dest, ec) && fs::file_size(dest, ec) == 0) fs::remove(dest, ec);
        throw;
    }
    // From here on the run works on the new item: later steps read and change that one, and the
    // starting item keeps its own file.
    item = core.import_file(dest, std::nullopt, item, stop);
    file = dest;
    return dest;
}

std::optional<fs::path> run_one(const Step& step, const queue::Core& core, const Preset& preset, std::int64_t& item,
                                fs::path& file, std::optional<fs::path>& side, RunCtx& ctx, std::int64_t start_item,
                                bool trial, bool last_media, std::stop_token stop) {
    using Kind = Step::Kind;
    switch (step.kind) {
    case Kind::Convert: {
        const auto& dir = ctx.scratch_dir();
        auto out = ffmpeg::convert(stop, {}, core.toolbox(), file, step.format, ignore_progress, dir);
        return place_media(out, core, ctx, item, file, last_media, stop);
    }
    case Kind::KeepFirst:
    case Kind::Mute: {
        const auto& dir = ctx.scratch_dir();
        // Both kinds are one trim with a different end. Keep-first never asks for more than there
        // is: 30 seconds of a 12.5-second file ends at 12.5, of a 60-second file at 30. Mute runs
        // to the full length, and a probed length of 0 becomes 0.01 so that the cut isn't empty.
        auto info = ffmpeg::probe(core.toolbox(), file, stop);
        ffmpeg::TrimOpts opts;
        if (step.kind == Kind::KeepFirst) {
            opts.end = info.duration ? std::min(step.seconds, *info.duration) : step.seconds;
        } else {
            // Of unknown length, the whole file is muted: the cut has no end.
            opts.end = info.duration ? std::max(*info.duration, 0.01) : ffmpeg::MAX_TIME_SECS;
            opts.mute = true;
        }
        auto out = ffmpeg::trim(stop, core.toolbox(), file, opts, dir, {}, ignore_progress);
        return place_media(out, core, ctx, item, file, last_media, stop);
    }
    case Kind::SiteSubtitles:
    case Kind::SpeechToText: {
        // The link also picks the method: subtitle_job uses the site's track when one is set and
        // speech recognition when it is not, so the speech step must leave it unset.
        std::optional<std::string> link;
        if (step.kind == Kind::SiteSubtitles) {
            auto asset = core.library().get(item);
            if (!asset) throw errors::Error(i18n::text("素材不存在"));
            // The page address is preferred; the item's other URL serves only when the page is
            // empty.
            link = !asset->page.empty() ? asset->page : asset->url;
            if (link->empty()) throw errors::Error(i18n::text("这个素材没有来源网址，下载不了网站字幕"));
        }
        auto made = current_subtitler()(core, item, file, link, stop);
        side = made;
        return made;
    }
    case Kind::ExportTranscript: {
        // The text comes from the library entry of the current item, not from a subtitle file. A
        // transcript of nothing but white space counts as missing.
        auto transcript = core.library().transcript(item);
        if (text::trim(transcript).empty())
            throw errors::Error(i18n::text("还没有文字稿，前面需要先有「语音转文字」或「下载网站字幕」"));
        auto path = file;
        // The text file is named after the current file: /v/clip.mp4 gives /v/clip.txt, or another
        // free name if that is taken.
        path.replace_extension("txt");
        path = util::unique_path(path);
        platform::write_atomic(path, transcript);
        side = path;
        return path;
    }
    case Kind::Place: {
        auto target = preset.target_dir(step.dir);
        // A folder without a root would be taken against the program's working folder, which
        // the user neither sees nor chose.
        if (!target.is_absolute())
            throw errors::Error(i18n::fill("位置要写完整，从 / 或 ~ 开始：{path}", {{"path", target.string()}}));
        std::error_code ec;
        fs::create_directories(target, ec);
        // Creation can report no error and still leave no folder at the path; the message then
        // falls back to the standard "not a directory" text.
        if (ec || !fs::is_directory(target))
            throw errors::Error(i18n::fill("文件夹「{path}」不能写入：{error}",
                                           {{"path", target.string()},
                                            {"error", ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()}}));
        // Once a subtitle or transcript step has set `side`, a place step handles that file
        // instead of the media file.
        const fs::path source = side ? *side : file;
        auto dest = util::unique_path(target / source.filename());
        // Copies only when the user's own item is still the current one in a trial. With two place
        // steps in a trial, the first copies and switches to a new item, so the second simply
        // moves that copy.
        const bool copy = trial && !side && item == start_item;
        try {
            put(source, dest, copy);
        } catch (...) {
            std::error_code rm;
            if (fs::is_regular_file(dest, rm) && fs::file_size(dest, rm) == 0) fs::remove(dest, rm);
            throw;
        }
        if (copy) {
            // A trial leaves the user's own file and item alone: the copy becomes a new item.
            item = core.import_file(dest, std::nullopt, start_item, stop);
            file = dest;
        } else if (!side) {
            // The item keeps its id and its library path follows the moved file. A moved side file
            // changes no library path.
            core.library().set_path(item, dest);
            file = dest;
        } else {
            side = dest;
        }
        return dest;
    }
    // Download, watermark and unknown steps are answered by run_steps before it calls run_one.
    default:
        return std::nullopt;
    }
}

RunReport run_steps(const queue::Core& core, const Preset& preset, std::int64_t given, bool trial,
                    const StepCallback& callback, std::stop_token stop) {
    RunReport report;
    report.assetId = given;
    std::int64_t item = given;
    const std::int64_t start_item = given;
    std::optional<fs::path> side;
    fs::path file;
    // A missing item or file doesn't return early. It sets `failed`, so the loop below still
    // reports every step, each as skipped.
    try {
        auto asset = core.library().get(given);
        if (!asset) {
            report.failed = i18n::text("素材不存在");
        } else if (std::error_code ec; !fs::exists(asset->path, ec)) {
            report.failed = i18n::fill("文件已经不在了：{path}", {{"path", asset->path.string()}});
        } else {
            file = asset->path;
        }
    } catch (const std::exception&) {
        report.failed = i18n::text("素材不存在");
    }
    // Fixed before the first step runs. Without a media step it stays empty and compares unequal
    // to every index.
    const auto last_media = last_media_step(preset);
    tasks::sweep_scratch(core.paths().work);
    // `start_file` is a copy, so it keeps the original path while `file` moves on. The scratch
    // folder lives as long as this object, also when an exception ends the run.
    RunCtx ctx{.work = core.paths().work, .scratch = std::nullopt, .start_file = file, .preset_name = preset.name};

    // An exception from the callback is logged and dropped, so a faulty listener can't stop the
    // steps or alter the report.
    auto tell = [&](const StepResult& r) {
        if (!callback) return;
        try {
            callback(r);
        } catch (const std::exception& e) {
            SPDLOG_WARN("预设步骤的回调出错：{}", e.what());
        }
    };
    for (std::size_t i = 0; i < preset.steps.size(); ++i) {
        StepResult result{.index = i, .step = preset.steps[i], .status = "skip"};
        // After the first failure nothing more is run, but each remaining step still gets its
        // entry.
        if (report.failed) {
            result.detail = i18n::text("前面的步骤没有完成，这一步没有执行");
            tell(result);
            report.steps.push_back(std::move(result));
            continue;
        }
        auto step = Step::parse(preset.steps[i]);
        using Kind = Step::Kind;
        // These kinds are skipped without setting `failed`, so the steps after them still run.
        if (step.kind == Kind::Download || step.kind == Kind::Watermark || step.kind == Kind::Unknown) {
            if (step.kind == Kind::Download)
                result.detail = trial ? i18n::text("试运行用的是已经下载好的素材，跳过下载") : i18n::text("下载时已经处理");
            else if (step.kind == Kind::Watermark)
                result.detail = i18n::text("去水印在下载时处理");
            else {
                result.detail = i18n::text("看不懂这一步，跳过了");
                result.unknown = true;
            }
            tell(result);
            report.steps.push_back(std::move(result));
            continue;
        }
        result.status = "run";
        tell(result);
        try {
            auto output = run_one(step, core, preset, item, file, side, ctx, start_item, trial, last_media == i, stop);
            result.status = "ok";
            if (output) {
                report.outputs.push_back(*output);
                result.output = *output;
            }
        } catch (const errors::Cancelled&) {
            // Cancelling is not a step failure: it leaves the run at once, without a report and
            // without a closing "ok" or "err" for this step.
            throw;
        } catch (const std::exception& e) {
            result.status = "err";
            result.detail = outermost(e);
            report.failed = result.detail;
        }
        tell(result);
        report.steps.push_back(std::move(result));
    }
    // The id may differ from the one given, after a last media step or a trial's copy. The library
    // signal is sent after a failure too, since earlier steps may already have changed items.
    report.assetId = item;
    core.emit_library();
    return report;
}

PostOutcome run_post(const queue::Core& core, engine::JobHandle* job, const Preset& preset, std::int64_t item,
                     std::stop_token stop) {
    const double count = static_cast<double>(std::max<std::size_t>(1, preset.steps.size()));
    // Only started steps and unknown ones reach the log. "ok", "err" and other skips are left to
    // the returned outcome.
    auto logger = [&](const StepResult& r) {
        if (!job) return;
        std::string line;
        if (r.status == "run")
            line = i18n::fill("预设第 {index} 步：{step}", {{"index", r.index + 1}, {"step", step_label(r.step)}});
        else if (r.status == "skip" && r.unknown)
            line = i18n::fill("跳过不认识的步骤「{step}」", {{"step", r.step}});
        else
            return;
        auto now = core.now_ms();
        job->update([&](model::Job& j) {
            // Progress is the share of steps before this one: with four steps, the third (index 2)
            // sets 50 and the last sets 75.
            j.merge = static_cast<double>(r.index) / count * 100;
            j.log.push_back(model::LogLine{.time = now, .text = line, .level = ""});
        });
    };
    auto report = run_steps(core, preset, item, false, logger, stop);
    return {std::move(report.outputs), std::move(report.failed)};
}

void install(queue::Services& services) {
    services.run_post = [](const queue::Core& core, engine::JobHandle& job, const Preset& preset, std::int64_t item) {
        // A failed step comes back as text in the outcome, not as an exception, and is repacked
        // into the queue's own report type.
        auto outcome = run_post(core, &job, preset, item);
        return queue::PostReport{std::move(outcome.outputs), std::move(outcome.failure)};
    };
}

}  // namespace presets
