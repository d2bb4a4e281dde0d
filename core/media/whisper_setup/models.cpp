// The speech script in the data folder, the models folder and model downloads.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/platform/files.hpp"

namespace whisper_setup::detail {
// Keeps the speech script up to date in the data folder, finds the models already there and
// downloads new ones. Both downloads and recognition run through stream, which hands over standard
// output line by line and keeps the end of standard error, while message picks the script's JSON
// messages out of those lines. download_model turns them into byte progress or a worded error, and
// fetch_model adds the time left from Eta and then stores the choice of model.
extern const std::string_view KLIPSO_WHISPER;
}

namespace whisper_setup {

namespace fs = std::filesystem;

std::string_view script_text() noexcept { return detail::KLIPSO_WHISPER; }

fs::path ensure_script(const fs::path& data_dir) {
    auto path = data_dir / "klipso_whisper.py";
    try {
        // One byte more than the script's size is enough to tell a longer file from an equal one
        // without reading all of it.
        if (platform::read_regular(path, detail::KLIPSO_WHISPER.size() + 1) == detail::KLIPSO_WHISPER) return path;
    } catch (const std::exception&) {
        // Missing, unreadable or too long: written afresh below.
    }
    platform::write_atomic(path, detail::KLIPSO_WHISPER);
    return path;
}

double model_estimate(std::string_view name) noexcept {
    if (name == "tiny") return 78'000'000;
    if (name == "base") return 145'000'000;
    if (name == "small") return 484'000'000;
    if (name == "medium") return 1'530'000'000;
    return 3'100'000'000.0;
}

// A model counts once one of its snapshots holds "model.bin":
// "models--Systran--faster-whisper-small/snapshots/<revision>/model.bin" gives "small". The inner
// loop stops at the first hit, so several revisions still give one name.
std::vector<std::string> models(const fs::path& models_folder) noexcept {
    static constexpr std::string_view PREFIX = "models--Systran--faster-whisper-";
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(models_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = text::lossy_utf8(it->path().filename().string());
        if (!name.starts_with(PREFIX)) continue;
        // Separate from ec, so a model folder without readable snapshots is skipped and does not
        // end the listing.
        std::error_code sub;
        fs::directory_iterator rev(it->path() / "snapshots", sub), rev_end;
        for (; !sub && rev != rev_end; rev.increment(sub)) {
            std::error_code st;
            if (fs::exists(rev->path() / "model.bin", st)) {
                names.push_back(name.substr(PREFIX.size()));
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool model_ready(const fs::path& models_folder, std::string_view name) noexcept {
    auto list = models(models_folder);
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string mb(double bytes) noexcept {
    double m = bytes / 1'000'000.0;
    if (m >= 1000) return i18n::decimal(1, m / 1000) + " GB";
    return std::to_string(static_cast<long long>(std::llround(m))) + " MB";
}

Eta::Eta(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::uint64_t> Eta::push(double done, double total) {
    auto now = clock_();
    // The loop below drops the oldest sample while the one after it is at least 10 s old, so the
    // span stays just over the window. With samples at 0, 5, 10 and 16 s, the one at 0 goes and
    // the rate covers 11 s.
    samples_.emplace_back(now, done);
    while (samples_.size() >= 3 && now - samples_[1].first >= std::chrono::seconds(10)) samples_.pop_front();
    double span = std::chrono::duration<double>(now - samples_.front().first).count();
    if (span < 3) return std::nullopt;
    double rate = (done - samples_.front().second) / std::max(span, 0.001);
    // Also keeps a zero or negative rate out of the division below.
    if (rate < 20'000) return std::nullopt;
    // At 3 MB a second with 90 MB to go this gives 30; a done figure beyond the total gives 0, not
    // a negative time.
    return static_cast<std::uint64_t>(std::ceil(std::max(total - done, 0.0) / rate));
}

bool Streamed::success() const noexcept { return tools::Output{status, {}, {}}.success(); }
std::optional<int> Streamed::code() const noexcept { return tools::Output{status, {}, {}}.code(); }

Streamed stream(tools::Command command, std::string_view start_error, const std::function<void(std::string_view)>& on_out,
                ErrKeep keep, std::stop_token stop) {
    command.out = tools::Stdio::Pipe;
    command.err = tools::Stdio::Pipe;
    if (command.in == tools::Stdio::Inherit) command.in = tools::Stdio::Null;
    std::optional<tools::Proc> proc;
    try {
        proc.emplace(tools::spawn(command));
    } catch (const std::exception&) {
        std::throw_with_nested(errors::Error(i18n::text(start_error)));
    }
    std::deque<std::string> err_lines;
    std::string err_text;
    // Both pipes are read to the end before the wait: a child blocked on a full pipe would not
    // exit.
    proc->read_lines(stop, [&](tools::Stream s, std::string_view line) {
        if (s == tools::Stream::Out) {
            on_out(line);
        } else if (keep == ErrKeep::Lines) {
            err_lines.emplace_back(line);
            if (err_lines.size() > ERR_LINES) err_lines.pop_front();
        } else {
            err_text.append(line).push_back('\n');
            // Cut only at twice the limit, so that not every further line has to move 256 KiB; the
            // exact cut follows after the run.
            if (err_text.size() > 2 * ERR_BYTES) err_text.erase(0, err_text.size() - ERR_BYTES);
        }
    });
    Streamed out;
    out.status = proc->wait(stop);
    if (keep == ErrKeep::Lines) {
        for (std::size_t i = 0; i < err_lines.size(); ++i) {
            if (i) out.err.push_back('\n');
            out.err += err_lines[i];
        }
    } else {
        if (err_text.size() > ERR_BYTES) err_text.erase(0, err_text.size() - ERR_BYTES);
        out.err = std::move(err_text);
    }
    // Done after the cut, which may have split a character of several bytes.
    out.err = text::lossy_utf8(out.err);
    return out;
}

std::optional<json::Value> message(std::string_view line) {
    // Comes before the UTF-8 test because a piece of an overlong line may end inside a character,
    // and that must not fail the run.
    if (line.size() >= LINE_CAP) return std::nullopt;
    // The script writes UTF-8 only: a line that is not is a broken read, and passing over it
    // would lose a segment without a word.
    if (!text::is_utf8(line)) throw errors::Error(i18n::text("读语音识别的输出失败：有一行不是 UTF-8 文字"));
    // Text that is not JSON, such as a library's own prints, is passed over. Callers read "type"
    // as a string unchecked and rely on the tests here.
    try {
        auto v = json::parse(line);
        if (!v.is_object()) return std::nullopt;
        auto type = v.find("type");
        if (type == v.end() || !type->is_string()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace detail {

// Walks from the end and hands `wanted` the trimmed line, so its tests need not allow for
// indentation.
std::string last_line(std::string_view text, const std::function<bool(std::string_view)>& wanted) {
    auto all = text::lines(text);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto line = text::trim(*it);
        if (!line.empty() && wanted(line)) return std::string(line);
    }
    return {};
}

}  // namespace detail

void download_model(const tools::Toolbox& toolbox, const fs::path& data_dir, std::string_view model,
                    const Bytes& progress, std::stop_token stop) {
    auto script = ensure_script(data_dir);
    auto command = toolbox.command(tools::Tool::Python);
    // "-u" turns off Python's output buffering; into a pipe, progress lines would otherwise arrive
    // in late blocks.
    command.args = {"-u", script.string(), "--download", "--model", std::string(model), "--models-dir",
                    models_dir(data_dir).string()};
    const double estimate = model_estimate(model);
    std::optional<std::string> error;
    bool missing = false;  // the script found no speech components: nothing was downloaded
    if (progress) progress(0, estimate);
    auto run = stream(std::move(command), i18n::key("启动 Python 失败"), [&](std::string_view line) {
        auto msg = message(line);
        if (!msg) return;
        auto type = (*msg)["type"].get<std::string>();
        if (type == "download") {
            double done = json::number_at(*msg, {"done"}).value_or(0);
            double total = json::number_at(*msg, {"total"}).value_or(0);
            // A total that is missing or under half the estimate is not believed: for "small", 2
            // MB is replaced by 484 MB, while 300 MB is kept.
            if (!(total >= estimate / 2)) total = estimate;
            if (progress) progress(done, std::max(total, done));
        } else if (type == "error") {
            // An error without a message still sets the optional, so the run counts as failed even
            // with exit code 0.
            error = json::string_at(*msg, {"message"}).value_or("");
            missing = json::string_at(*msg, {"code"}) == "MISSING_FASTER_WHISPER";
        }
    }, ErrKeep::Text, stop);
    if (run.success() && !error) return;
    // Python without the packages the download itself needs fails on their import.
    if (!error && run.err.find("No module named") != std::string::npos) missing = true;
    if (missing) throw errors::Error(i18n::text("还没有装好语音识别组件：先在设置的「语音转文字」里点「安装」"));
    std::string message = error ? *error : detail::last_line(run.err, [](std::string_view) { return true; });
    // The signs are in lower case, so the message is lowered to match any spelling.
    auto lower = text::ascii_lower(message);
    for (std::string_view sign : {"connection", "max retries", "resolve", "timed out", "timeout", "network"})
        if (lower.find(sign) != std::string::npos)
            throw errors::Error(i18n::text("下载识别模型失败：连不上模型网站（huggingface.co），过一会儿再试；第一次识别时也会自己再下载"));
    throw errors::Error(i18n::fill("下载识别模型失败：{error}", {{"error", message}}));
}

void fetch_model(const tools::Toolbox& toolbox, const fs::path& data_dir, std::string_view model,
                 const Report& report, const Patch& patch, std::stop_token stop) {
    Eta eta;
    download_model(toolbox, data_dir, model, [&](double done, double total) {
        auto left = eta.push(done, total);
        // download_model passes on a total of at least half the estimate, so this does not divide
        // by zero.
        report(std::min(0.99, done / total),
               tasks::Note{i18n::fill("下载模型 · {done} / {total}", {{"done", mb(done)}, {"total", mb(total)}}), left});
    }, stop);
    // Reached only when the download did not throw, so a failed or stopped one leaves the earlier
    // choice in place.
    json::Value change = json::Value::object();
    change["whisperModel"] = std::string(model);
    (void)patch(change);
    report(1.0, tasks::Note{i18n::text("识别模型下载好了"), 0});
}

}  // namespace whisper_setup
