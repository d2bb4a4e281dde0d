// The core's speech-recognition set-up: thin adapters of whisper_setup onto the core's data
// folder, tool box and settings.
#include "core/media/whisper_setup.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace queue {

namespace {

// Runs speech-recognition set-up through whisper_setup, with everything placed under the core's
// root folder. Progress returns through a wrapper that refers to the caller's reporter, which must
// therefore outlive the wrapper. Settings changed during set-up go through patch_settings, which
// rebuilds the tool box before it is handed back.
whisper_setup::Report to_reporter(tasks::Reporter& reporter) {
    return [&reporter](double fraction, std::optional<tasks::Note> note) { reporter.update(fraction, std::move(note)); };
}

whisper_setup::Patch patcher(const Core& core) {
    // Captures the core by value, so the callback does not depend on the caller's reference
    // staying valid.
    return [core](const json::Value& change) {
        core.patch_settings(change);
        return core.toolbox();
    };
}

}  // namespace

std::filesystem::path Core::install_whisper(std::string_view model, tasks::Reporter& reporter) const {
    return whisper_setup::install({paths().root, patcher(*this)}, model, to_reporter(reporter), reporter.cancel());
}

std::filesystem::path Core::whisper_venv() const { return whisper_setup::venv_dir(paths().root); }

std::filesystem::path Core::venv_python() const { return whisper_setup::venv_python(paths().root); }

void Core::download_whisper_model(std::string_view model, const std::function<void(double, double)>& progress,
                                  std::stop_token stop) const {
    // No patcher is passed here, so unlike fetch_whisper_model this download has no callback for
    // changing settings.
    whisper_setup::download_model(toolbox(), paths().root, model, progress, stop);
}

void Core::fetch_whisper_model(std::string_view model, tasks::Reporter& reporter) const {
    whisper_setup::fetch_model(toolbox(), paths().root, model, to_reporter(reporter), patcher(*this), reporter.cancel());
}

std::vector<std::string> Core::whisper_models() const {
    return whisper_setup::models(whisper_setup::models_dir(paths().root));
}

bool Core::whisper_model_ready(std::string_view model) const {
    return whisper_setup::model_ready(whisper_setup::models_dir(paths().root), model);
}

}  // namespace queue
