// Speech recognition: one run of the speech script over a media file's sound.
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/subtitle.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/model/config.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace subtitle {

namespace fs = std::filesystem;

// Turns the speech in a media file into timed cues. A missing model is downloaded first, then
// ffmpeg writes the sound as a WAV file into a scratch folder and the speech script reads it from
// there. Each line the script prints goes through whisper_setup::message inside the stream
// callback, which adds a cue, moves the progress, or notes the language or an error. Failures
// noted there are thrown only after the run has ended. The separate availability test just tries
// the import the script depends on.
Heard whisper(const config::Paths& paths, const tools::Toolbox& toolbox, const fs::path& media,
              std::optional<std::string_view> language, std::string_view model, const Fraction& progress,
              std::stop_token stop) {
    // The code becomes an argument of the script's command line: a value starting with "-"
    // would be read as an option.
    if (language && (!plain_code(*language) || language->starts_with('-')))
        throw errors::Error(i18n::fill("不认识的字幕语言 {code}", {{"code", *language}}));
    auto report = [&](double f) {
        if (progress) progress(f);
    };

    // The share of the bar already used up by a model download: 0.4 after one, else 0. The
    // script's own 0 to 1 is squeezed into the rest, so its 0.5 shows as 0.7 after a download and
    // as 0.5 without one.
    double base = 0;
    if (!whisper_setup::model_ready(whisper_setup::models_dir(paths.root), model)) {
        whisper_setup::download_model(toolbox, paths.root, model,
                                      [&](double done, double total) { report(0.4 * done / total); }, stop);
        base = 0.4;
    }

    // Unique and made exclusively, so two runs started at once never share their audio.
    auto scratch = tasks::Scratch::folder(paths.work, "whisper-");
    auto audio = scratch.path() / "audio.wav";
    try {
        ffmpeg::to_wav16k(stop, toolbox, media, audio);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        // ffmpeg's own words would name the scratch file it could not make; a file without
        // sound is said as such.
        bool sound = true;
        // When the probe fails too, sound stays true and the bare throw below passes on the
        // conversion's error, not the probe's.
        try {
            sound = ffmpeg::probe_fast(toolbox, media, stop).has_audio;
        } catch (...) {
        }
        if (!sound) throw errors::Error(i18n::text("这个文件里没有声音，没法识别说的话"));
        throw;
    }

    auto script = whisper_setup::ensure_script(paths.root);
    auto command = toolbox.command(tools::Tool::Python);
    command.args = {script.string(), audio.string(), "--model", std::string(model), "--models-dir",
                    whisper_setup::models_dir(paths.root).string()};
    if (language) {
        command.args.emplace_back("--language");
        command.args.emplace_back(*language);
    }

    Heard heard;
    if (language) heard.language = std::string(*language);
    // Set inside the callback and thrown after the run; a later error message replaces an earlier
    // one.
    std::optional<std::string> error;
    auto run = whisper_setup::stream(std::move(command), i18n::key("启动语音识别失败"), [&](std::string_view line) {
        auto msg = whisper_setup::message(line);
        if (!msg) return;
        auto type = (*msg)["type"].get<std::string>();
        if (type == "segment") {
            heard.cues.push_back({json::number_at(*msg, {"start"}).value_or(0), json::number_at(*msg, {"end"}).value_or(0),
                                  json::string_at(*msg, {"text"}).value_or("")});
        } else if (type == "progress") {
            report(base + json::number_at(*msg, {"value"}).value_or(0) * (1 - base));
        } else if (type == "done") {
            // The script's answer replaces the language asked for, which otherwise stays as set
            // before the run.
            heard.language = json::string_at(*msg, {"language"}).value_or("");
        } else if (type == "error") {
            auto text = json::string_at(*msg, {"message"});
            error = text ? *text : i18n::text("识别失败");
        }
    }, whisper_setup::ErrKeep::Lines, stop);

    // Checked before the exit status: the script's own words say more than a code or the tail of
    // standard error.
    if (error) throw errors::Error(*error);
    if (!run.success()) {
        SPDLOG_WARN("语音识别没有完成（{}）：{}", run.code() ? std::to_string(*run.code()) : std::string("signal"),
                    text::trim(run.err));
        throw errors::Error(whisper_setup::whisper_failure(run.code(), run.err));
    }
    report(base + (1 - base));
    return heard;
}

// Answers false for a missing Python, a failed start and a failed import alike; cancellation is
// thrown on, so a stopped check is not taken for missing packages.
bool whisper_available(const tools::Toolbox& toolbox, std::stop_token stop) {
    try {
        auto command = toolbox.command(tools::Tool::Python);
        command.args = {"-c", "import faster_whisper"};
        return tools::run_full(std::move(command), std::nullopt, stop).ok;
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace subtitle
