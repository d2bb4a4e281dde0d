// The aria2c engine: the output name, the command line, the console readout turned into job
// progress, the one retry with a single connection when a server refuses parallel ranges,
// and endless streams recorded until the user stops them.

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/direct.hpp"
#include "core/platform/files.hpp"
#include "core/platform/io.hpp"
#include "core/platform/lock.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace engine::aria2 {
namespace {


std::uint32_t clamp_connections(std::uint32_t n) noexcept { return std::clamp<std::uint32_t>(n, 1, 16); }

// A file of the job's earlier run without a control mark, as long as the server said the file
// is: the run ended after the engine was done and before the file was filed.
bool finished_before(const fs::path& file, const model::Job& job) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0 || job.live || !(job.size > 0)) return false;
    return static_cast<std::uint64_t>(std::llround(job.size * 1e6)) == size;
}

// Whether the aria2c at hand knows "--no-want-digest-header" (since 1.37.0; Debian 12 has
// 1.36.0, which refuses to start with it). Read once per program file, and kept in the data
// folder for later processes.
bool knows_digest_switch(const tools::Toolbox& box) {
    try {
        auto cmd = box.command(tools::Tool::Aria2c);
        const auto program = cmd.program;
        auto version = tools::program_version(program, std::move(cmd), box.data_dir);
        static const RE2 re(R"(aria2 version (\d+)\.(\d+))");
        int major = 0, minor = 0;
        if (version && RE2::PartialMatch(*version, re, &major, &minor)) return major > 1 || (major == 1 && minor >= 37);
    } catch (const std::exception&) {
    }
    return false;
}

// Whether the raw tool arguments set aria2c's disk cache themselves.
bool names_disk_cache(const std::optional<std::vector<std::string>>& raw) {
    return raw && std::ranges::any_of(*raw, [](const std::string& a) { return a.starts_with("--disk-cache"); });
}

}  // namespace

std::optional<Readout> parse_readout(std::string_view line) {
    static const RE2 re(R"(\[#\w+ ([\d.]+[KMGT]?i?B)(?:/([\d.]+[KMGT]?i?B)(?:\(\d+%\))?)? CN:(\d+) DL:([\d.]+[KMGT]?i?B))");
    std::string done, total, cn, dl;
    if (!RE2::PartialMatch(line, re, &done, &total, &cn, &dl)) return std::nullopt;
    auto d = parse_size(done);
    auto r = parse_size(dl);
    if (!d || !r) return std::nullopt;
    Readout out;
    out.done_bytes = *d;
    out.rate = *r;
    std::uint64_t c = 0;
    try {
        c = std::stoull(cn);
    } catch (...) {
        return std::nullopt;
    }
    if (c > 0xFFFFFFFFu) return std::nullopt;
    out.connections = static_cast<std::uint32_t>(c);
    if (!total.empty())
        if (auto t = parse_size(total); t && *t != 0) out.total_bytes = *t;
    return out;
}

std::vector<std::string> args(const fs::path& folder, std::string_view name, std::uint32_t threads,
                              const std::map<std::string, std::string>& headers,
                              const std::optional<std::vector<std::string>>& extra) {
    auto n = clamp_connections(threads);
    std::vector<std::string> a{fmt::format("--max-connection-per-server={}", n), fmt::format("--split={}", n),
                               "--min-split-size=1M", "--continue=true", "--auto-save-interval=1",
                               "--summary-interval=1", "--console-log-level=warn", "--download-result=hide",
                               "--show-console-readout=true", "--enable-color=false", "--max-tries=5",
                               "--retry-wait=2", "--file-allocation=none", "--no-want-digest-header=true"};
    bool has_agent = std::ranges::any_of(headers, [](const auto& h) { return text::iequals(h.first, "user-agent"); });
    if (!has_agent) a.push_back("--user-agent=" + std::string(BUILTIN_USER_AGENT));
    for (const auto& [k, v] : headers) a.push_back(fmt::format("--header={}: {}", k, v));
    if (extra) a.insert(a.end(), extra->begin(), extra->end());
    // aria2c takes the last word given for an option, so these come after the raw arguments:
    // only the file this job reserved is written, and whatever a server answers (a torrent, a
    // metalink) is saved as a plain file, never followed into peers, trackers or a listening port.
    a.insert(a.end(), {"--dir=" + folder.string(), "--out=" + std::string(name), "--auto-file-renaming=false",
                       "--allow-overwrite=false", "--follow-torrent=false", "--follow-metalink=false",
                       "--enable-dht=false", "--enable-dht6=false", "--enable-peer-exchange=false",
                       "--bt-enable-lpd=false"});
    return a;
}

bool parallel_refused(const errors::Failure& failure) {
    return failure.raw.find("status=403") != std::string::npos || failure.raw.find("status=429") != std::string::npos;
}

std::string safe_file(std::string_view name) {
    auto safe = util::safe_file_name(name);
    if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos) return "download";
    return safe;
}

namespace {

// aria2c reads its options line by line: a line break in the folder would cut "--dir=" there and
// let the download land beside the folder chosen.
void check_folder(const fs::path& folder) {
    if (folder.native().find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        throw errors::Error(i18n::fill("保存位置「{path}」的名字里有换行，换一个文件夹", {{"path", folder.string()}}));
}

// A download in progress holds its file open with a shared lock: a half file that nobody
// holds was left by a run that ended before it finished (killed).
platform::Fd hold(const fs::path& file) {
    try {
        auto fd = platform::open_file(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        platform::lock_shared(fd);
        return fd;
    } catch (const std::system_error&) {
        return {};
    }
}

bool held(const fs::path& file) {
    try {
        auto fd = platform::open_file(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        return !platform::try_lock_exclusive(fd);
    } catch (const std::system_error&) {
        return true;  // what cannot be looked at is left alone
    }
}

}  // namespace

Output run(const Ctx& ctx, std::string_view link, const fs::path& folder, std::string_view name,
           std::uint32_t connections, std::stop_token stop, RunLimits limits) {
    stop = ctx.drop_or(stop);
    check_folder(folder);
    require_web(link);
    auto job = ctx.job->snapshot();
    const bool live = job.live;
    auto creds = ctx.auth.aria2();  // holds the cookie file until the run ends
    auto cmd = ctx.tools.command(tools::Tool::Aria2c);
    const bool digest = knows_digest_switch(ctx.tools);
    for (auto& a : args(folder, name, connections, job.req.headers, job.req.raw_args))
        if (digest || a != "--no-want-digest-header=true") cmd.arg(std::move(a));
    for (const auto& a : creds.args) cmd.arg(a);
    // A recording must be on disk as it arrives. A file is written straight through too: aria2c's
    // own cache copies every received block once more before writing it, a fifth of its time on
    // a fast link, while the page cache gathers the writes anyway. A disk cache the user asks for
    // in the raw arguments stays.
    if (live || !names_disk_cache(job.req.raw_args)) cmd.arg("--disk-cache=0");
    cmd.arg("--").arg(std::string(link));
    cmd.in = tools::Stdio::Null;
    cmd.out = tools::Stdio::Pipe;
    cmd.err = tools::Stdio::Pipe;
    std::optional<tools::Proc> proc(spawn_tool(cmd, "aria2c"));
    const auto pid = proc->pid();

    // A live job's stop: SIGINT, then the grace, then the tree is killed and reading ends.
    std::stop_source reader;
    std::stop_callback on_drop(stop, [&] { reader.request_stop(); });
    std::optional<GraceStop> grace;
    if (live) grace.emplace(ctx.cancel, pid, limits.grace, reader, GraceStop::Hooks{.on_stop = [&] { mark_finishing(ctx); }});

    std::deque<std::string> recent;
    std::string err_text;
    Speed speed;
    auto on_line = [&](tools::Stream stream, std::string_view line) {
        if (stream == tools::Stream::Err) {
            if (err_text.size() < tools::STDERR_KEEP) err_text.append(line).push_back('\n');
            return;
        }
        auto text = text::lossy_utf8(line);
        auto r = parse_readout(text);
        if (!r) {
            if (!text::trim(text).empty()) {
                recent.push_back(std::move(text));
                if (recent.size() > 40) recent.pop_front();
            }
            return;
        }
        double s = r->rate > 0 ? r->rate : speed.sample(r->done_bytes);
        ctx.job->update([&](model::Job& j) {
            j.got = r->done_bytes / 1e6;
            if (r->total_bytes && !live) j.size = *r->total_bytes / 1e6;
            j.speed = s / 1e6;
        });
    };
    try {
        proc->read_lines(reader.get_token(), on_line, true);
    } catch (const errors::Cancelled&) {
        if (stop.stop_requested()) throw;
    }
    const bool was_stopped = grace && grace->requested();
    auto status = grace ? grace->reap(*proc, limits.reap, stop) : proc->wait(stop);
    Output out{.path = folder / fs::path(std::string(name)), .final_form = false};
    if (was_stopped) return out;
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return out;
    std::string text;
    for (const auto& l : recent) text += l + "\n";
    text += err_text;
    std::optional<std::int32_t> code;
    if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
    throw errors::FailureError(errors::classify_aria2(code, ctx.auth.redact(text), link));
}

Output download(const Ctx& ctx, std::string_view link, const fs::path& folder, std::string_view name, bool resume,
                std::stop_token stop, RunLimits limits) {
    stop = ctx.drop_or(stop);
    check_folder(folder);
    auto job = ctx.job->snapshot();
    const auto threads = job.req.threads.value_or(ctx.settings.threads);
    auto file = safe_file(name);
    auto target = folder / file;
    std::error_code ec;
    const bool ours = resume && fs::is_regular_file(target, ec);
    if (ours && !fs::exists(folder / (file + ".aria2"), ec) && finished_before(target, job)) {
        // The engine had finished when the program ended: the file is whole and is filed as it is.
        return Output{.path = target, .final_form = false};
    }
    // Before a name is reserved, so a refused link leaves nothing behind.
    require_web_redirects(*ctx.client, link, job.req.headers, ctx.auth.jar(), stop);
    // The name is taken by creating it exclusively before the engine writes, so two jobs whose
    // servers give one name never share a file; only a file this job reserved is its path. The
    // job's own partial file (with its mark) or empty reservation is used again.
    // A half file under the name with its control file that no download holds was left by a
    // killed run (of this program or another, whose job is not this one): it is removed first,
    // so that no half file keeps a final name beside a finished "(2)" copy.
    const auto control = folder / (file + ".aria2");
    if (!ours && fs::is_regular_file(target, ec) && fs::is_regular_file(control, ec) && !held(target)) {
        job_log(ctx, i18n::fill("删掉上次没下完的文件，从头下载：{path}", {{"path", text::lossy_utf8(target.string())}}));
        fs::remove(target, ec);
        fs::remove(control, ec);
    }
    const bool reuse = ours && (fs::exists(control, ec) || fs::file_size(target, ec) == 0);
    if (!reuse) target = util::unique_path(target);
    file = text::lossy_utf8(target.filename().string());
    ctx.job->update([&](model::Job& j) { j.path = target; });
    ctx.job->persist_queue();
    const auto holding = hold(target);

    if (!ctx.tools.has(tools::Tool::Aria2c)) return direct::run(ctx, link, target, stop);

    if (!ctx.job->snapshot().live) {
        try {
            return run(ctx, link, folder, file, threads, stop, limits);
        } catch (const errors::FailureError& e) {
            if (threads <= 1 || !parallel_refused(e.failure)) throw;
        }
        job_log(ctx, i18n::text("网站不让同时开多个连接下载，改成一个连接接着下"), "warn");
        return run(ctx, link, folder, file, 1, stop, limits);
    }

    ctx.note_raw(target);
    std::exception_ptr error;
    try {
        (void)run(ctx, link, folder, file, 1, stop, limits);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        if (stop.stop_requested()) throw errors::Cancelled();
        error = std::current_exception();
    }
    fs::remove(folder / (file + ".aria2"), ec);
    auto size = fs::file_size(target, ec);
    const bool recorded = !ec && size > 0;
    auto now = ctx.job->snapshot();
    const bool stopping = now.rec && now.rec->stopping;
    if (!recorded) {
        if (error) std::rethrow_exception(error);
        throw errors::Error(i18n::text("还没有录到内容"));
    }
    if (error && !stopping) {
        auto failure = errors::from_error(error, link);
        job_log(ctx, i18n::fill("录制中断了（{reason}），录到的部分照样保存", {{"reason", failure.message}}), "warn");
        mark_finishing(ctx);
    } else if (!error && !stopping) {
        mark_finishing(ctx);
    }
    job_log(ctx, i18n::text("正在把录到的部分整理成能播放的文件"));
    return Output{.path = tidy_stream(ctx, target, stop), .final_form = true};
}

}  // namespace engine::aria2
