// The installer of the speech environment: finding a Python, building "venv", installing the
// recognition packages with pip, the trial import, and the texts of its failures.
#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/media/whisper_setup.hpp"

namespace whisper_setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets up the private Python environment for speech recognition and explains what went wrong when
// that fails. install drives the rest in a fixed order: find a system Python, build the
// environment, check its pip, install the packages, try their import, store the settings, download
// the model. Short Python runs go through python_command and try_run, while the long pip run is
// streamed line by line into PipProgress, which turns it into one growing byte count. A folder
// holding venv/bin/python3 is taken as built, so failed builds have to be deleted.
tools::Command python_command(const fs::path& program, const std::vector<std::string>& pre,
                              std::initializer_list<std::string_view> args, bool utf8) {
    tools::Command command(program);
    for (const auto& a : pre) command.arg(a);
    for (auto a : args) command.arg(std::string(a));
    command.in = tools::Stdio::Null;
    if (utf8) tools::python_utf8(command);
    return command;
}

// A short run: none when it could not be made (start failure, time limit), with the failure's
// raw text handed to `on_failure`. Cancellation passes through.
std::optional<tools::Ran> try_run(tools::Command command, std::chrono::seconds limit, std::stop_token stop,
                                  const std::function<void(const std::string&)>& on_failure = {}) {
    try {
        // A program that ran but exited with an error still gives a result, with ok false; callers
        // have to test both the optional and ok.
        return tools::run_full(std::move(command), limit, stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const errors::FailureError& e) {
        // A failure without raw text falls back to its what(), so the log line still says
        // something.
        if (on_failure) on_failure(e.failure.raw.empty() ? std::string(e.what()) : e.failure.raw);
    } catch (const std::exception& e) {
        if (on_failure) on_failure(e.what());
    }
    return std::nullopt;
}

// Errors are dropped on purpose of the signature: removal is a cleanup step and must not hide the
// failure being reported. A folder that does not exist is no error either.
void remove_env(const fs::path& dir) noexcept {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Runs the venv module of the candidate; throws "启动 Python 失败" when it cannot be run.
tools::Ran build_once(const fs::path& program, const std::vector<std::string>& pre, const fs::path& venv,
                      std::stop_token stop) {
    try {
        return tools::run_full(python_command(program, pre, {"-m", "venv", venv.string()}, true), std::nullopt, stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        std::throw_with_nested(errors::Error(i18n::text("启动 Python 失败")));
    }
}

// Tries the candidate as found, then once more through the file its symbolic link leads to. The
// folder is removed between the tries and after the last failure, because install would take a
// half-built one with an interpreter in it for a finished environment.
void build_env(const Candidate& candidate, const fs::path& venv, std::stop_token stop) {
    std::string pre;
    for (const auto& a : candidate.args) pre += (pre.empty() ? "" : " ") + a;
    SPDLOG_INFO("用 {} {} 建语音识别的 Python 环境", candidate.program.string(), pre);
    auto ran = build_once(candidate.program, candidate.args, venv, stop);
    if (!ran.ok) {
        std::error_code ec;
        // With no link to follow, or a path that cannot be resolved, a second try would repeat the
        // first, so it is skipped.
        auto real = fs::canonical(candidate.program, ec);
        if (!ec && real != candidate.program) {
            auto err_lines = text::lines(ran.err);
            SPDLOG_WARN("用 {} 建环境失败（{}），换成它指向的 {} 再试", candidate.program.string(),
                        err_lines.empty() ? std::string() : std::string(err_lines.back()), real.string());
            remove_env(venv);
            ran = build_once(real, candidate.args, venv, stop);
        }
    }
    if (ran.ok) return;
    remove_env(venv);
    // Standard error comes last, so the reason is its last line that is not blank, and a line of
    // standard output only when standard error has none.
    auto combined = text::lossy_utf8(ran.out) + "\n" + text::lossy_utf8(ran.err);
    SPDLOG_WARN("建语音识别的 Python 环境失败：{}", text::trim(combined));
    auto reason = detail::last_line(combined, [](std::string_view) { return true; });
    throw errors::Error(i18n::fill("建 Python 环境失败：{error}", {{"error", reason}}));
}

// The whole piece has to be a number: "24" gives 24, while "1b2", an empty piece or a value beyond
// 32 bits gives none. One leading plus is taken off first because from_chars refuses it.
std::optional<std::uint32_t> read_u32(std::string_view piece) noexcept {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    return value;
}

// Same whole-piece rule as read_u32, after trimming the blanks around the number.
std::optional<double> read_double(std::string_view piece) noexcept {
    piece = text::trim(piece);
    double value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The import of venv makes a Python without that module exit with an error, and the printed major
// version turns away Python 2. Trimming takes off the newline that print adds.
bool python_ok(const Candidate& candidate, std::stop_token stop) {
    auto ran = try_run(python_command(candidate.program, candidate.args,
                                      {"-c", "import sys, venv; print(sys.version_info[0])"}, false),
                       30s, stop);
    return ran && ran->ok && text::trim(ran->out) == "3";
}

// A name that is on the search path but fails the check does not end the search; the next name is
// tried.
std::optional<Candidate> system_python(std::stop_token stop) {
    for (std::string_view name : {"python3.12", "python3.13", "python3.11", "python3.10", "python3", "python"}) {
        auto found = tools::which(name);
        if (!found) continue;
        Candidate candidate{*found, {}};
        if (python_ok(candidate, stop)) return candidate;
    }
    return std::nullopt;
}

// Reads the second word of the text. "pip 24.1.2 from ..." gives major 24 and minor 1, so true;
// "pip 23.3" gives false; "pip 25" has no dot and passes on its major alone. Empty text counts as
// version 0.0, so a failed version query means no raw progress.
bool pip_has_raw(std::string_view version_text) noexcept {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < version_text.size() && words.size() < 2) {
        while (i < version_text.size() && text::is_ascii_space(version_text[i])) ++i;
        std::size_t start = i;
        while (i < version_text.size() && !text::is_ascii_space(version_text[i])) ++i;
        if (i > start) words.push_back(version_text.substr(start, i - start));
    }
    std::string_view word = words.size() >= 2 ? words[1] : std::string_view();
    auto dot = word.find('.');
    std::uint32_t major = read_u32(word.substr(0, dot)).value_or(0);
    std::uint32_t minor = 0;
    if (dot != std::string_view::npos) {
        auto rest = word.substr(dot + 1);
        minor = read_u32(rest.substr(0, rest.find('.'))).value_or(0);
    }
    return major > 24 || (major == 24 && minor >= 1);
}

std::optional<std::pair<double, double>> parse_pip_progress(std::string_view line) noexcept {
    line = text::trim(line);
    // The length test comes first so that reading the ninth character and cutting after it stay
    // inside the line.
    if (line.size() <= 8 || !line.starts_with("Progress") || line[8] != ' ') return std::nullopt;
    auto rest = line.substr(9);
    auto of = rest.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    auto done = read_double(rest.substr(0, of));
    auto total = read_double(rest.substr(of + 4));
    if (!done || !total) return std::nullopt;
    return std::pair{*done, *total};
}

// A failed upgrade is only logged, since the pip already there may do. The version is asked after
// the upgrade, because it must describe the pip that will run the install; a pip before 24.1 does
// not know "raw" and would refuse the option.
std::string pip_progress_arg(const fs::path& python, std::stop_token stop) {
    auto upgrade = try_run(python_command(python, {},
                                          {"-m", "pip", "install", "--disable-pip-version-check", "--quiet",
                                           "--only-binary", ":all:", "--upgrade", "pip"},
                                          true),
                           300s, stop, [](const std::string& raw) { SPDLOG_WARN("升级 pip 失败：{}", raw); });
    if (upgrade && !upgrade->ok) SPDLOG_WARN("升级 pip 失败：{}", text::trim(upgrade->err));
    auto version = try_run(python_command(python, {}, {"-m", "pip", "--version"}, true), 60s, stop);
    std::string text = version && version->ok ? text::lossy_utf8(version->out) : std::string();
    SPDLOG_INFO("pip 版本：{}", text::trim(text));
    return pip_has_raw(text) ? "raw" : "off";
}

std::optional<ImportFailure> import_check(const fs::path& python, std::stop_token stop) {
    auto ran = try_run(python_command(python, {}, {"-c", "import ctranslate2, onnxruntime, av, faster_whisper"}, true),
                       180s, stop, [](const std::string& raw) { SPDLOG_WARN("试运行语音识别组件没有结果：{}", raw); });
    if (!ran || ran->ok) return std::nullopt;
    return ImportFailure{ran->code, ran->err};
}

std::string no_python_hint() {
    return i18n::text("这台电脑上没有 Python 3。用系统的软件包管理器装上 python3 和 python3-venv（比如 sudo apt install python3-venv）再试");
}

// Python prints a warning as a line with "UserWarning:" or the like, often followed by the source
// line "warnings.warn(". Both are passed over, so "ValueError: x" followed by such a pair still
// yields "ValueError: x". The second test works on indented lines because last_line trims before
// asking.
std::string whisper_failure(std::optional<int> code, std::string_view err) {
    auto reason = detail::last_line(err, [](std::string_view line) {
        return line.find("Warning:") == std::string_view::npos && !line.starts_with("warnings.warn");
    });
    if (!reason.empty()) return i18n::fill("语音识别没有完成：{reason}", {{"reason", reason}});
    if (code) return i18n::fill("语音识别没有完成（退出码 {code}）", {{"code", std::to_string(*code)}});
    return i18n::text("语音识别没有完成");
}

// total_estimate_ is built from model_estimate_, which works because the class declares that one
// first. For "small" it starts at 60 MB + 484 MB = 544 MB.
PipProgress::PipProgress(std::string_view model, Eta::Clock clock)
    : model_estimate_(model_estimate(model)), total_estimate_(COMPONENTS + model_estimate_), eta_(std::move(clock)) {}

void PipProgress::line(std::string_view line, const Report& report) {
    if (auto pair = parse_pip_progress(line)) {
        // A changed total or a smaller done marks a new file. After "Progress 10000000 of
        // 10000000", the line "Progress 0 of 30000000" moves 10 MB into finished_, so overall goes
        // on from 10 MB instead of falling to 0. Two files of equal size are told apart by done
        // dropping.
        auto [done, total] = *pair;
        // pip restarts its count for every file: what came before is finished.
        if (prev_total_ > 0 && (total != prev_total_ || done < prev_done_)) finished_ += prev_total_;
        prev_done_ = done;
        prev_total_ = total;
        double overall = done + finished_;
        // Keeps room for the model that follows and only ever grows. With "small" and 100 MB of
        // packages it becomes 584 MB, so the bar stands at about 0.17.
        total_estimate_ = std::max(total_estimate_, overall + model_estimate_);
        // The sizes of files still to come are unknown, so the time left assumes 2% more than seen
        // so far, and at least COMPONENTS: 100 MB done is timed against 102 MB.
        auto left = eta_.push(overall, std::max(overall * 1.02, COMPONENTS));
        report(std::min(0.99, overall / total_estimate_),
               tasks::Note{i18n::fill("下载组件（1/2）· {done} / 约 {total}",
                                      {{"done", mb(overall)}, {"total", mb(std::max(overall, COMPONENTS))}}),
                           left});
    } else if (auto trimmed = text::trim(line); !trimmed.empty()) {
        SPDLOG_INFO("pip：{}", trimmed);
    }
    // No bytes move during this step, so the bar stays at what the downloads reached and the note
    // carries no time left.
    if (line.starts_with("Installing collected packages"))
        report(std::min(0.99, (finished_ + prev_total_) / total_estimate_),
               tasks::Note{i18n::text("安装组件（1/2）"), std::nullopt});
}

namespace {

// pip ends a run that never reached the package index with the words of one where no release
// fits; only its warnings about the connection tell the two apart.
bool index_unreachable(std::string_view err) {
    for (std::string_view sign : {"after connection broken by", "Could not fetch URL", "NewConnectionError",
                                  "ConnectTimeoutError", "ProxyError", "Max retries exceeded"})
        if (err.find(sign) != std::string_view::npos) return true;
    return false;
}

}  // namespace

fs::path install(const Setup& setup, std::string_view model, const Report& report, std::stop_token stop) {
    const auto venv = venv_dir(setup.data_dir);
    const auto python = venv_python(setup.data_dir);
    PipProgress packages(model);

    std::error_code ec;
    // An existing interpreter means the environment is reused, and the search for a system Python
    // is skipped.
    if (!fs::exists(python, ec)) {
        report(0, tasks::Note{i18n::text("准备 Python 环境（1/2）"), std::nullopt});
        auto candidate = system_python(stop);
        if (!candidate) throw errors::Error(no_python_hint());
        build_env(*candidate, venv, stop);
    }

    // Covers both a reused and a new environment. One whose pip does not answer is deleted, so the
    // next install finds no interpreter and builds again.
    auto pip = try_run(python_command(python, {}, {"-m", "pip", "--version"}, false), 60s, stop);
    if (!pip || !pip->ok) {
        SPDLOG_WARN("语音识别的 Python 环境里没有 pip，删掉重建：{}", venv.string());
        remove_env(venv);
        throw errors::Error(i18n::text("建 Python 环境失败：环境里没有 pip。再点一次安装会重新建"));
    }

    report(0, tasks::Note{i18n::text("下载组件（1/2）"), std::nullopt});
    auto style = pip_progress_arg(python, stop);
    // Binary packages only: a source package would run its own build code on this computer.
    auto command = python_command(python, {},
                                  {"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", style,
                                   "--only-binary", ":all:", "--upgrade", "faster-whisper", "av<19"},
                                  true);
    // Standard error is kept as text, not as the last few lines, because the tests below look for
    // phrases anywhere in it.
    auto run = stream(std::move(command), i18n::key("启动 pip 失败"),
                      [&](std::string_view line) { packages.line(line, report); }, ErrKeep::Text, stop);
    if (!run.success()) {
        const auto& err = run.err;
        SPDLOG_WARN("pip 失败：{}", text::trim(err));
        // Tested before the phrases about releases, which the same output can hold. The other way
        // round, a lost connection would delete a usable environment and blame the Python version.
        if (index_unreachable(err)) {
            // The environment is whole; only the network stood in the way.
            throw errors::Error(i18n::text("没有装好语音识别组件：连不上 Python 的组件库（PyPI），检查网络或代理后再试"));
        }
        bool no_release = false;
        for (std::string_view sign : {"No matching distribution", "Could not find a version", "ResolutionImpossible"})
            no_release = no_release || err.find(sign) != std::string::npos;
        if (no_release) {
            // Has to run before remove_env: the interpreter asked for its version lives in the
            // folder that is deleted next.
            auto ran = try_run(python_command(python, {}, {"-c", "import sys; print('%d.%d' % sys.version_info[:2])"}, false),
                               30s, stop);
            std::string version = ran && ran->ok ? std::string(text::trim(text::lossy_utf8(ran->out))) : std::string();
            // With the environment gone, the next install searches for a Python again and can pick
            // up a newly installed one.
            remove_env(venv);
            throw errors::Error(i18n::fill(
                "没有装好语音识别组件：这台电脑的 Python {version} 还没有现成的语音识别组件，装上 Python 3.12（python.org）后再试",
                {{"version", version}}));
        }
        // Prefers pip's last line with "ERROR", then the last line that is not blank, then a
        // general text, so the message is not left without a reason.
        auto reason = detail::last_line(err, [](std::string_view line) { return line.find("ERROR") != std::string_view::npos; });
        if (reason.empty()) reason = detail::last_line(err, [](std::string_view) { return true; });
        if (reason.empty()) reason = i18n::text("安装失败");
        throw errors::Error(i18n::fill("没有装好语音识别组件：{error}", {{"error", reason}}));
    }

    const double base = packages.base();
    if (auto failed = import_check(python, stop)) {
        SPDLOG_WARN("语音识别组件装好了但起不来（{}）：{}",
                    failed->code ? std::to_string(*failed->code) : std::string("-"), text::trim(failed->err));
        throw errors::Error(whisper_failure(failed->code, failed->err));
    }

    json::Value change = json::Value::object();
    change["pythonPath"] = python.string();
    change["whisperModel"] = std::string(model);
    // Comes after the trial import, so settings do not point at packages known to fail, and before
    // the download, which needs the tool box that knows the new interpreter. If the download then
    // fails, both keys are already stored.
    auto toolbox = setup.patch(change);

    // A fresh estimate: samples from the package stage would mix two separate byte counts into one
    // rate.
    Eta eta;
    download_model(toolbox, setup.data_dir, model, [&](double done, double total) {
        auto left = eta.push(done, total);
        // Counts the package bytes as already done, so the bar carries on from the first stage.
        // With 100 MB of packages and a 484 MB model it starts at 100/584, about 0.17.
        report(std::min(0.99, (done + base) / (total + base)),
               tasks::Note{i18n::fill("下载模型（2/2）· {done} / {total}", {{"done", mb(done)}, {"total", mb(total)}}),
                           left});
    }, stop);
    report(1.0, tasks::Note{i18n::text("语音转文字可以用了"), 0});
    return python;
}

}  // namespace whisper_setup
