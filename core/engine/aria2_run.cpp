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

// A download in progress holds its file open with an exclusive lock: a half file that nobody
// holds was left by a run that ended before it finished (killed). None when another holds it,
// or nothing that can be looked at is there.
platform::Fd claim(const fs::path& file) {
    try {
        if (std::error_code ec; !fs::is_regular_file(fs::symlink_status(file, ec))) return {};
        auto fd = platform::open_file(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!platform::try_lock_exclusive(fd)) return {};
        return fd;
    } catch (const std::system_error&) {
        return {};
    }
}

// The note an aria2c download leaves on its file while it runs: the link and the version it
// is fetching, in the own engine's mark format. It tells a later run that the half file and
// aria2c's control file beside it are of the same download. A few hundred bytes.
constexpr std::string_view SOURCE_NOTE = "klipso.source";
constexpr std::size_t SOURCE_NOTE_MAX = 64 * 1024;

std::string source_note(std::string_view link, const Version& version) {
    return direct::to_text(direct::Mark{.url = std::string(link), .etag = version.etag, .modified = version.modified});
}

// The own engine's mark in the control file's place (the own engine wrote it, aria2c's is
// binary); none when the file holds something else.
std::optional<direct::Mark> own_mark(const fs::path& control) {
    try {
        return direct::read_mark(platform::read_regular(control, SOURCE_NOTE_MAX, {.no_follow = true}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a file under the download's name, held by no download, is to this run.
enum class Left {
    Other,         // someone's file: the download takes another name
    Reuse,         // an empty reservation, or a half file aria2c continues
    ContinueOwn,   // a half file with the own engine's mark of this link: that engine continues it
    Clear,         // a half file that cannot be continued: removed, the download starts over
};

struct Found {
    fs::path control;
    std::string_view link;
    std::optional<Version> version;  // the server's, as it is now
    bool ours = false;               // the job's own file of an earlier run
    bool live = false;
};

Left left_behind(const Found& f, const platform::Fd& held) {
    std::error_code ec;
    const bool control = fs::is_regular_file(f.control, ec);
    const auto size = platform::file_size(held);
    // A recording is kept whatever happened to it: it cannot be fetched again.
    if (f.live) return f.ours && (control || size == 0) ? Left::Reuse : Left::Other;
    if (auto mark = control ? own_mark(f.control) : std::nullopt) return mark->url == f.link ? Left::ContinueOwn : Left::Clear;
    const auto note = platform::note(held, SOURCE_NOTE, SOURCE_NOTE_MAX);
    const bool named = note && direct::read_mark(*note) && direct::read_mark(*note)->url == f.link;
    if (control) {
        // aria2c's control file knows only the file's length: the note says whose half it is
        // and which version of the file it holds. A job's own file from before notes existed
        // is trusted to its job, as it always was.
        if (note && f.version && *note == source_note(f.link, *f.version)) return Left::Reuse;
        if (!note && f.ours) return Left::Reuse;
        return Left::Clear;
    }
    if (size == 0) return Left::Reuse;
    // aria2c's note without its control file: killed before aria2c first saved it, so what is
    // written cannot be told from the gaps.
    return named ? Left::Clear : Left::Other;
}

// Chooses the file the download writes, `target` or a free name beside it, and holds it: a
// file left under the name is continued, cleared or stepped around as `left_behind` says.
std::pair<platform::Fd, Left> take_name(const Ctx& ctx, fs::path& target, const Found& found) {
    std::error_code ec;
    platform::Fd held = claim(target);
    Left left = held ? left_behind(found, held) : Left::Other;
    if (left == Left::Clear) {
        // So that no half file keeps a final name beside a finished "(2)" copy.
        job_log(ctx, i18n::fill("删掉上次没下完的文件，从头下载：{path}", {{"path", text::lossy_utf8(target.string())}}));
        fs::remove(target, ec);
        fs::remove(found.control, ec);
    }
    if (left == Left::Clear || left == Left::Other) {
        // The name is taken by creating it exclusively before the engine writes, so two jobs
        // whose servers give one name never share a file.
        held.reset();
        target = util::unique_path(target);
        held = claim(target);
    }
    return {std::move(held), left};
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

    // A live job's stop: SIGINT, then the grace, then the tree is killed and reading ends.
    std::stop_source reader;
    std::stop_callback on_drop(stop, [&] { reader.request_stop(); });
    std::optional<GraceStop> grace;
    if (live) grace.emplace(ctx.cancel, *proc, limits.grace, reader, GraceStop::Hooks{.on_stop = [&] { mark_finishing(ctx); }});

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

namespace {

// A server that refuses parallel ranges gets the download again over one connection.
Output run_refused_once(const Ctx& ctx, std::string_view link, const fs::path& folder, std::string_view file,
                        std::uint32_t threads, std::stop_token stop, RunLimits limits) {
    try {
        return run(ctx, link, folder, file, threads, stop, limits);
    } catch (const errors::FailureError& e) {
        if (threads <= 1 || !parallel_refused(e.failure)) throw;
    }
    job_log(ctx, i18n::text("网站不让同时开多个连接下载，改成一个连接接着下"), "warn");
    return run(ctx, link, folder, file, 1, stop, limits);
}

}  // namespace

void remove_control(const fs::path& file) noexcept {
    std::error_code ec;
    for (std::string_view suffix : {".aria2", ".aria2__temp"}) {
        auto control = file;
        control += suffix;
        fs::remove(control, ec);
    }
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
    const auto version = require_web_redirects(*ctx.client, link, job.req.headers, ctx.auth.jar(), stop);
    auto [holding, left] = take_name(ctx, target, Found{.control = folder / (file + ".aria2"),
                                                         .link = link,
                                                         .version = version,
                                                         .ours = ours,
                                                         .live = job.live});
    file = text::lossy_utf8(target.filename().string());
    ctx.job->update([&](model::Job& j) { j.path = target; });
    ctx.job->persist_queue();

    if (!ctx.tools.has(tools::Tool::Aria2c) || left == Left::ContinueOwn) return direct::run(ctx, link, target, stop);

    if (!ctx.job->snapshot().live) {
        if (version) (void)platform::set_note(holding, SOURCE_NOTE, source_note(link, *version));
        auto out = run_refused_once(ctx, link, folder, file, threads, stop, limits);
        // The link stays with the file only while it is half: a finished file carries no trace of it.
        platform::drop_note(holding, SOURCE_NOTE);
        return out;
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
    remove_control(target);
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
