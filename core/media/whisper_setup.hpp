// Local speech recognition's set-up: the speech script kept in the data folder, the speech
// models in its "models" folder (listing, downloading with byte progress), the installer that
// builds the private Python environment "venv" with pip, and the texts and estimates their
// progress and failures are shown with. Everything takes plain values (the data folder, a
// tool box, a function that patches the settings), so the queue only adapts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace whisper_setup {

// ---- The script ----

// The speech script's own text, built into the program.
[[nodiscard]] std::string_view script_text() noexcept;
// Makes "klipso_whisper.py" in the data folder hold exactly the script's text and answers its
// path. A file that already holds it is left alone; any other is replaced atomically, so a
// run starting meanwhile never reads half a script. Throws std::filesystem::filesystem_error.
std::filesystem::path ensure_script(const std::filesystem::path& data_dir);

[[nodiscard]] inline std::filesystem::path models_dir(const std::filesystem::path& data_dir) {
    return data_dir / "models";
}
[[nodiscard]] inline std::filesystem::path venv_dir(const std::filesystem::path& data_dir) { return data_dir / "venv"; }
[[nodiscard]] inline std::filesystem::path venv_python(const std::filesystem::path& data_dir) {
    return venv_dir(data_dir) / "bin" / "python3";
}

// The longest line read from the script or pip; a longer one is handed over in pieces and
// read as no message.
inline constexpr std::size_t LINE_CAP = 1 << 20;
// Lines of standard error kept to word a failure.
inline constexpr std::size_t ERR_LINES = 40;
// Bytes of collected standard error kept (its tail) for pip and downloads.
inline constexpr std::size_t ERR_BYTES = 256 * 1024;

// ---- Running the script and pip ----

// How a streamed run keeps its standard error: the last ERR_LINES lines, or the whole text
// (each line ended by "\n") cut to its last ERR_BYTES.
enum class ErrKeep { Lines, Text };
struct Streamed {
    int status = 0;   // the wait status
    std::string err;  // standard error as kept, invalid UTF-8 replaced
    [[nodiscard]] bool success() const noexcept;
    [[nodiscard]] std::optional<int> code() const noexcept;
};
// Starts the command with both outputs piped (standard input from the null device unless
// set), hands each line of standard output to `on_out` as it arrives while standard error is
// kept, and waits for the exit. A start failure throws errors::Error with the translated
// `start_error` and the cause nested; stop throws errors::Cancelled and kills the tree.
Streamed stream(tools::Command command, std::string_view start_error,
                const std::function<void(std::string_view)>& on_out, ErrKeep keep, std::stop_token stop);
// A line of the script's protocol: a JSON object with a text "type"; none for anything else.
// Throws errors::Error for a line that is not UTF-8.
[[nodiscard]] std::optional<json::Value> message(std::string_view line);

// ---- Models ----

// Bytes a model is expected to have before the hub says: "tiny" 78 MB ... any other 3.1 GB.
[[nodiscard]] double model_estimate(std::string_view name) noexcept;
// The names of the completely downloaded models in the models folder, sorted; empty when the
// folder cannot be listed.
[[nodiscard]] std::vector<std::string> models(const std::filesystem::path& models_folder) noexcept;
[[nodiscard]] bool model_ready(const std::filesystem::path& models_folder, std::string_view name) noexcept;

// Bytes as a short text: "484 MB", "1.5 GB" (decimal units, the language's decimal sign).
[[nodiscard]] std::string mb(double bytes) noexcept;

// The seconds left of a byte transfer, from about the last 10 s of samples; none in the
// first 3 s and below 20,000 bytes a second.
class Eta {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Eta(Clock clock = {});
    [[nodiscard]] std::optional<std::uint64_t> push(double done, double total);

private:
    Clock clock_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> samples_;
};

// Byte progress of a model download: (done, total), total never below done.
using Bytes = std::function<void(double done, double total)>;

// Downloads the model with the script's download mode into the models folder. Throws
// errors::Error with the user's text ("下载识别模型失败：{error}", the network advice), the tool
// box's missing-program error, or errors::Cancelled.
void download_model(const tools::Toolbox& toolbox, const std::filesystem::path& data_dir, std::string_view model,
                    const Bytes& progress, std::stop_token stop = {});

// A task's progress: the fraction (0 to 1) and, when given, a note with the seconds left.
using Report = std::function<void(double fraction, std::optional<tasks::Note> note)>;
// Merges keys into the settings, stores them, and answers the tool box of the new settings.
using Patch = std::function<tools::Toolbox(const json::Value& patch)>;

// A model download as a task of its own; "whisperModel" is written only after it succeeded.
void fetch_model(const tools::Toolbox& toolbox, const std::filesystem::path& data_dir, std::string_view model,
                 const Report& report, const Patch& patch, std::stop_token stop = {});

// ---- The installer ----

// A Python to build the environment with: a program and the arguments put before all others.
struct Candidate {
    std::filesystem::path program;
    std::vector<std::string> args;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// python3.12, 3.13, 3.11, 3.10, then python3 and python on the search path, the first that
// passes `python_ok`.
[[nodiscard]] std::optional<Candidate> system_python(std::stop_token stop = {});
// The program runs as Python 3 and has the venv module (30 s at most).
[[nodiscard]] bool python_ok(const Candidate& candidate, std::stop_token stop = {});
// Upgrades pip in the environment, then answers pip's "--progress-bar" value: "raw" when its
// version shows byte progress, else "off".
[[nodiscard]] std::string pip_progress_arg(const std::filesystem::path& python, std::stop_token stop = {});
// Whether pip's "--version" text names pip 24.1 or later.
[[nodiscard]] bool pip_has_raw(std::string_view version_text) noexcept;
// (done, total) of one of pip's raw progress lines ("Progress 1024 of 4096").
[[nodiscard]] std::optional<std::pair<double, double>> parse_pip_progress(std::string_view line) noexcept;

// A trial import that failed: its exit code (none after a signal) and standard error.
struct ImportFailure {
    std::optional<int> code;
    std::string err;
};
// Imports the recognition packages in the environment; none when that works or cannot be
// tried at all (logged).
[[nodiscard]] std::optional<ImportFailure> import_check(const std::filesystem::path& python, std::stop_token stop = {});

// "There is no Python 3 on this computer", with how to get one here.
[[nodiscard]] std::string no_python_hint();
// The user's text for a speech run that failed: the last meaningful line of its standard
// error, else its exit code.
[[nodiscard]] std::string whisper_failure(std::optional<int> code, std::string_view err);

// The byte estimate of the package downloads.
inline constexpr double COMPONENTS = 60'000'000;

// The progress rules of the package stage: pip's raw progress lines over several files,
// turned into notes whose done figure never goes back, whose total is never under the
// components estimate and whose fraction stays at most 0.99.
class PipProgress {
public:
    PipProgress(std::string_view model, Eta::Clock clock = {});
    // One line of pip's standard output.
    void line(std::string_view text, const Report& report);
    // The bytes of the whole package stage, once pip has finished.
    [[nodiscard]] double base() const noexcept { return finished_ + prev_total_; }

private:
    double model_estimate_;
    double total_estimate_;
    double finished_ = 0;
    double prev_done_ = 0, prev_total_ = 0;
    Eta eta_;
};

// What the installer reaches: the data folder, the tool box and the settings.
struct Setup {
    std::filesystem::path data_dir;
    Patch patch;
};

// Builds (or reuses) the speech environment, installs the recognition packages into it,
// proves they import, writes "pythonPath" and "whisperModel", and downloads the model.
// Answers the environment's interpreter. Throws errors::Error with the user's text.
std::filesystem::path install(const Setup& setup, std::string_view model, const Report& report,
                              std::stop_token stop = {});

namespace detail {
// The last line of a text (trimmed) that is not blank and that `wanted` accepts; empty when none.
[[nodiscard]] std::string last_line(std::string_view text, const std::function<bool(std::string_view)>& wanted);
}  // namespace detail

}  // namespace whisper_setup
