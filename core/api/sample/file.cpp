// Sampling a direct file: the server is asked what the link is, playlists and pages go to their
// own methods, endless radio streams are refused, and the first budget bytes are saved with one
// ranged GET; when ffprobe cannot read them, ffmpeg cuts the stream's start instead.
#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/engine/aria2.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace sample {

namespace {

using errors::ErrorCode;
using errors::Failure;

// What ffprobe and ffmpeg present themselves as: some servers refuse a tool's own name.
constexpr std::string_view AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36";

std::string header_block(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    return out;
}

void tool_head(tools::Command& command, const Headers& headers) {
    command.arg("-user_agent").arg(std::string(AGENT));
    if (!headers.empty()) command.arg("-headers").arg(header_block(headers));
}

// The server's file name as one safe component of the work folder.
std::string local_name(const std::string& served) {
    auto name = util::safe_file_name(served);
    return name.empty() || name == "." || name == ".." ? std::string("sample") : name;
}

// A new file in the work folder: never an existing one, never through a link.
platform::Fd create_new(const Path& path) {
    return platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

}  // namespace

Result<std::uint64_t> range_get(const Inputs& in, const Path& path) {
    http::Request request;
    request.url = in.link;
    request.headers.push_back({"Range", fmt::format("bytes=0-{}", in.budget - 1)});
    // A user's headers may carry cookies or credentials: they never reach a log.
    for (const auto& [name, value] : in.headers) request.headers.push_back({name, value, true});
    request.stall = in.limits.idle;
    int status = 0;
    platform::Fd file;
    std::optional<Failure> failed;
    std::uint64_t written = 0;
    request.on_head = [&](const http::Response& head) {
        status = head.status;
        if (status < 200 || status > 299) return false;
        try {
            file = create_new(path);
        } catch (const std::system_error& e) {
            failed = io_fail(e);
            return false;
        }
        return true;
    };
    auto sink = [&](std::string_view data) {
        auto take = std::min<std::uint64_t>(data.size(), in.budget - written);
        try {
            platform::write_all(file.get(), data.substr(0, take), path);
        } catch (const std::system_error& e) {
            failed = io_fail(e);
            return false;
        }
        written += take;
        return written < in.budget;
    };
    try {
        (void)in.client.stream(request, sink, in.stop);
    } catch (const http::Error& e) {
        if (failed) return std::unexpected(*failed);
        if (e.is_timeout() && e.stalled_in_body)
            return std::unexpected(Failure::make(ErrorCode::Network, i18n::text("网络不稳定，30 秒没有收到数据"),
                                                 "no data for 30s: " + in.link));
        if (e.kind == http::Error::Kind::Cancelled) throw errors::Cancelled();
        return std::unexpected(errors::from_http(e, in.link));
    }
    if (failed) return std::unexpected(*failed);
    if (status < 200 || status > 299) return std::unexpected(errors::http_status(status, in.link));
    // Closed, not synced: the sample is read back at once and a throwaway file needs no
    // trip to the disk, while a delayed write error still shows up at the close.
    if (file.close() != 0)
        return std::unexpected(io_fail(std::system_error(errno, std::generic_category(), path.string())));
    return written;
}

std::optional<Failure> ffmpeg_cut(const Inputs& in, const Path& out) {
    std::optional<double> seconds;
    try {
        auto probe = in.box.command(tools::Tool::Ffprobe);
        probe.arg("-v").arg("error");
        tool_head(probe, in.headers);
        probe.arg("-show_entries").arg("format=bit_rate,duration,size").arg("-of").arg("json").arg(in.link);
        auto ran = tools::run_full(std::move(probe), std::chrono::seconds(120), in.stop);
        if (ran.ok) seconds = cut_seconds_of(json::parse(ran.out), in.budget);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // Without the rate the cut is bounded by the budget alone.
    }
    tools::Command command{Path()};
    try {
        command = in.box.command(tools::Tool::Ffmpeg);
    } catch (...) {
        return errors::from_error(std::current_exception(), in.link);
    }
    for (const char* a : {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"}) command.arg(a);
    tool_head(command, in.headers);
    command.arg("-i").arg(in.link);
    for (const char* a : {"-map", "0:v?", "-map", "0:a?", "-c", "copy"}) command.arg(a);
    if (seconds)
        command.arg("-t").arg(fmt::format("{:.2f}", *seconds)).arg("-fs").arg(std::to_string(3 * in.budget));
    else
        command.arg("-fs").arg(std::to_string(in.budget));
    command.arg(fs::absolute(out).string());
    tools::Ran ran;
    try {
        ran = tools::run_full(std::move(command), std::chrono::seconds(600), in.stop);
    } catch (const errors::FailureError& e) {
        return e.failure;
    }
    if (!ran.ok) return errors::classify_ffmpeg(ran.err, in.link);
    return std::nullopt;
}

Result<Sampled> file(const Inputs& in) {
    engine::aria2::Head head;
    try {
        head = engine::aria2::head(in.client, in.link, in.headers, login::Jar(), in.stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), in.link));
    }
    if (head.content_type && head.content_type->find("mpegurl") != std::string::npos) return hls_sample(in);
    if (head.is_html()) {
        in.notes.add(i18n::text("这个地址打开是网页，不是文件，改用下载引擎读取"));
        Opts opts{in.link, in.dir, static_cast<double>(in.budget) / 1'000'000.0, in.headers};
        return page(opts, in);
    }
    if (head.is_stream())
        return std::unexpected(errors::radio(
            fmt::format("audio stream without length (icy={}): {}", head.stream ? "true" : "false", in.link)));

    auto name = local_name(head.name);
    auto path = in.dir / name;
    auto written = range_get(in, path);
    if (!written) return std::unexpected(written.error());
    bool whole = head.length && *written >= *head.length;
    auto probe = check(in.box, path, in.link, in.stop);
    if (probe) return Sampled{"file", whole ? "whole" : "range", name, path, *written, *probe, std::nullopt, {}};
    if (whole) return std::unexpected(probe.error());
    in.notes.add(i18n::fill("开头 {size} MB 读不了（{reason}），改用 ffmpeg 截取",
                            {{"size", *written / 1'000'000}, {"reason", probe.error().message}}));

    auto cut = in.dir / ("ffmpeg-" + name);
    // Reserved first, so that ffmpeg writes into a file of ours and never through a link.
    try {
        (void)create_new(cut);
    } catch (const std::system_error& e) {
        return std::unexpected(io_fail(e));
    }
    if (auto failure = ffmpeg_cut(in, cut)) return std::unexpected(*failure);
    auto cut_probe = check(in.box, cut, in.link, in.stop);
    if (!cut_probe) return std::unexpected(cut_probe.error());
    std::error_code ec;
    fs::remove(path, ec);
    return Sampled{"file", "ffmpeg", name, cut, size_of(cut), *cut_probe, std::nullopt, {}};
}

}  // namespace sample
