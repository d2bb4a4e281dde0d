// Sampling a web page through the download engine: the page is probed, its first playable item
// chosen, and only the item's start is downloaded, by cutting its first seconds when its length
// and bit rate tell how many fit the budget, else by stopping the download once enough bytes
// have arrived.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace sample {

namespace {

namespace ytdlp = engine::ytdlp;
using errors::ErrorCode;
using errors::Failure;

Failure fail(ErrorCode code, std::string_view message, std::string_view raw) {
    return Failure::make(code, i18n::dynamic(message), raw);
}

// The chosen item and, when the page was a list, how many entries it had.
struct First {
    json::Value item;
    std::optional<std::uint64_t> entries;
};

// Whole decimal megabytes for the notes, with the fraction dropped: a budget of 2'500'000 bytes
// reads "2".
std::string mb_text(std::uint64_t budget) { return std::to_string(budget / 1'000'000); }

// Reads one link with yt-dlp, or only the numbered entry of a list when `item` is set. A cancel
// passes through as an exception so that no caller mistakes it for a failed page.
Result<ytdlp::Probed> probe(const Inputs& in, const std::vector<std::string>& extra, const std::string& link,
                            std::optional<std::uint32_t> item) {
    ytdlp::ProbeReq req;
    req.extra_args = extra;
    req.playlist_item = item;
    req.link = link;
    req.headers = in.headers;
    // The callback keeps a reference to the run's shared notes, so what the engine reports while
    // probing ends up in the same list as the notes added here.
    req.note = [&notes = in.notes](const std::string& note) { notes.add(note); };
    try {
        return ytdlp::probe_url(in.box, in.client, req, in.stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), link));
    }
}

// Probes at most twice: the link, then the first entry if the link was a list. Galleries, channel
// videos and nested lists are refused at whichever level they appear.
Result<First> probe_first(const Inputs& in, const std::vector<std::string>& extra) {
    auto first = probe(in, extra, in.link, std::nullopt);
    if (!first) return std::unexpected(first.error());
    // No entry count for a single item, which is how the result's JSON comes to leave "entries"
    // out.
    if (auto* single = std::get_if<ytdlp::Single>(&*first)) return First{single->json, std::nullopt};
    if (std::holds_alternative<engine::gallery::Gallery>(*first))
        return std::unexpected(fail(ErrorCode::NoMedia, i18n::key("这是图集，没有视频，用不着试看片段"), "gallery"));
    if (std::holds_alternative<channels::Video>(*first))
        return std::unexpected(
            fail(ErrorCode::Unsupported, i18n::key("微信视频号不能先试看一段，直接下载"), "wechat channels"));
    // The other kinds have returned by now; std::get would throw if the probe held anything but a
    // list.
    const auto& list = std::get<ytdlp::Entries>(*first).entries;
    if (list.empty())
        return std::unexpected(fail(ErrorCode::NoMedia, i18n::key("这个列表里没有视频"), "playlist has no entries"));
    const auto& entry = list.front();
    in.notes.add(list.size() == 1
                     ? i18n::fill("这是一个列表，里面只有一个视频：{title}", {{"title", entry.title}})
                     : i18n::fill("这里有 {n} 个视频，只下第一个：{title}", {{"n", list.size()}, {"title", entry.title}}));
    // An entry with an item number is read through the list's own link plus that number; one
    // without is read through its own address.
    auto second = entry.item ? probe(in, extra, in.link, entry.item) : probe(in, extra, entry.url, std::nullopt);
    if (!second) return std::unexpected(second.error());
    // The count is that of the whole list, though only its first entry is sampled.
    if (auto* single = std::get_if<ytdlp::Single>(&*second)) return First{single->json, list.size()};
    if (std::holds_alternative<engine::gallery::Gallery>(*second))
        return std::unexpected(
            fail(ErrorCode::NoMedia, i18n::key("这是图集，没有视频，用不着试看片段"), "gallery in list"));
    if (std::holds_alternative<channels::Video>(*second))
        return std::unexpected(
            fail(ErrorCode::Unsupported, i18n::key("微信视频号不能先试看一段，直接下载"), "wechat channels in list"));
    return std::unexpected(
        fail(ErrorCode::NoMedia, i18n::key("列表里的第一个还是列表，没有能直接下的视频"), "nested playlist"));
}

// The file a file line of yt-dlp names, accepted only inside the sample folder: a crafted
// title or template must not make us read or report a file elsewhere.
std::optional<Path> inside(const Path& dir, const std::string& named) {
    std::error_code ec;
    // Both paths are made canonical before they are compared, so a symbolic link inside the folder
    // that leads out of it is judged by where it really ends.
    auto root = fs::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    auto file = fs::weakly_canonical(fs::absolute(named, ec), ec);
    if (ec) return std::nullopt;
    auto rel = file.lexically_relative(root);
    // For the folder /s, the file /s/a.mp4 gives "a.mp4" and is accepted, while /t/a.mp4 gives
    // "../t/a.mp4" and is refused. An empty result means that no relative path exists.
    if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
    return file;
}

struct Capped {
    Path file;
    bool stopped = false;  // stopped at the budget rather than finished
};

// The whole item while watching the progress; stopped once the formats together reach the
// budget, unless every format says it is small enough to finish.
Result<Capped> capped(const Inputs& in, std::vector<std::string> args, const Path& scratch) {
    // Starts with an empty path only because the toolbox call below may throw and the command must
    // outlive that try block.
    tools::Command command{Path()};
    try {
        command = in.box.command(tools::Tool::YtDlp);
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), in.link));
    }
    for (auto& a : args) command.arg(std::move(a));
    command.out = tools::Stdio::Pipe;
    command.err = tools::Stdio::Pipe;
    std::optional<tools::Proc> proc;
    try {
        proc.emplace(tools::spawn(command));
    } catch (const std::exception& e) {
        return std::unexpected(tools::spawn_failure("yt-dlp", e.what()));
    }
    // A format with a total up to this size may finish even beyond the budget. A 10 MB budget
    // gives 50 MB; a 2 MB budget gives the floor of 20 MB.
    const double threshold = std::max(5.0 * static_cast<double>(in.budget), 20'000'000.0);
    // Latest bytes so far and total, by format id. Each progress line replaces its format's row,
    // so summing the rows adds video and audio without counting bytes twice.
    std::map<std::string, std::pair<double, std::optional<double>>> progress;
    std::optional<std::string> named;
    std::string err_text;
    bool stopped = false;
    // One stop for three causes: the caller's cancel, the deadline and the reached budget. The
    // reader watches only this one, and the flags tell afterwards which cause it was.
    std::stop_source limit;
    std::stop_callback outer(in.stop, [&] { limit.request_stop(); });
    // Written by the deadline thread and read by this one, hence atomic.
    std::atomic<bool> timed_out = false;
    // Declared after the flag and the stop source it uses, so on an early return it is stopped and
    // joined before they are destroyed.
    std::jthread deadline([&](std::stop_token own) {
        if (util::pause(own, in.limits.capped)) {
            timed_out = true;
            limit.request_stop();
        }
    });
    try {
        proc->read_lines(limit.get_token(), [&](tools::Stream stream, std::string_view line) {
            // Lines that still arrive after the stop must not change the progress or the named
            // file.
            if (stopped) return;
            if (stream == tools::Stream::Err) {
                // Only the stored text is limited; the error stream is still read to its end, so
                // yt-dlp cannot block on a full pipe.
                if (err_text.size() < tools::STDERR_KEEP) (err_text += line) += '\n';
                return;
            }
            auto parsed = ytdlp::parse_line(line);
            if (auto* f = std::get_if<ytdlp::FileLine>(&parsed)) {
                named = f->path;
            } else if (auto* p = std::get_if<ytdlp::Progress>(&parsed)) {
                progress[p->format_id] = {p->downloaded, p->total};
                bool open_ended = false;
                double got = 0;
                // One format with an unknown or large total is enough to make the run open-ended.
                // With a 10 MB budget, totals of 40 MB and 4 MB both finish; a 300 MB video is
                // stopped once all formats together have 10 MB.
                for (const auto& [id, row] : progress) {
                    if (!row.second || *row.second > threshold) open_ended = true;
                    got += row.first;
                }
                if (open_ended && got >= static_cast<double>(in.budget)) {
                    stopped = true;
                    limit.request_stop();
                }
            }
        });
    } catch (const errors::Cancelled&) {
        // The budget and the deadline also end the reading with Cancelled. Only the caller's own
        // cancel goes on up; the other two are told apart by the flags below.
        if (in.stop.stop_requested()) throw;
    }
    deadline.request_stop();
    // A reached budget wins over the deadline: if both happened, there are enough bytes for a
    // sample.
    if (timed_out && !stopped)
        return std::unexpected(Failure::make(ErrorCode::Network, i18n::text("样片等了 600 秒还没下够，网络可能不稳定"),
                                             "capped sample timed out: " + in.link));
    if (stopped) {
        // The process goes before the folder is read, so that the sizes compared below are no
        // longer growing.
        proc.reset();  // kills the tree
        std::vector<std::pair<Path, std::uint64_t>> files;
        for (const auto& path : walk(scratch)) files.emplace_back(path, size_of(path));
        auto partial = partial_of(files);
        if (!partial)
            return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("样片下了，但没找到下到一半的文件"),
                                                 "no partial file in " + scratch.string()));
        return Capped{*partial, true};
    }
    int status = 0;
    try {
        // The end of the output does not give the exit status, so the process is still waited for,
        // now under the caller's stop alone.
        status = proc->wait(in.stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("等 yt-dlp 结束失败"), e.what()));
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::unexpected(errors::classify(err_text, in.link));
    if (!named) return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("yt-dlp 没有返回文件路径"), err_text));
    // A finished run is believed only through the path it printed, and that path must lie inside
    // the sample folder.
    auto file = inside(in.dir, *named);
    if (!file) return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("yt-dlp 没有返回文件路径"), *named));
    return Capped{*file, false};
}

// A look-ahead that tells the formats yt-dlp will choose, for their rates; it never fails the
// sample, so any failure answers none.
std::optional<json::Value> look_ahead(const Inputs& in, std::vector<std::string> args) {
    try {
        auto command = in.box.command(tools::Tool::YtDlp);
        for (auto& a : args) command.arg(std::move(a));
        // With these two flags yt-dlp chooses its formats and prints the item as JSON without
        // downloading the media.
        command.arg("--simulate").arg("-j");
        auto ran = tools::run_full(std::move(command), std::chrono::seconds(60), in.stop);
        if (!ran.ok) return std::nullopt;
        const auto out = text::lossy_utf8(ran.out);
        auto lines = text::lines(out);
        // Searched from the end, so the last line holding a JSON object wins. Lines that do not
        // parse, or parse to something else, are passed over.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            try {
                auto value = json::parse(text::trim(*it));
                if (value.is_object()) return value;
            } catch (const std::exception&) {
            }
        }
    } catch (const errors::Cancelled&) {
        // A cancel is the one thing not swallowed here; answering none would let the sample carry
        // on into its download.
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The file of a yt-dlp run that downloads only the sample's first seconds.
Result<Path> sections(const Inputs& in, std::vector<std::string> args) {
    try {
        auto command = in.box.command(tools::Tool::YtDlp);
        for (auto& a : args) command.arg(std::move(a));
        auto ran = tools::run_full(std::move(command), std::chrono::seconds(600), in.stop);
        if (!ran.ok) return std::unexpected(errors::classify(ran.err, in.link));
        const auto out = text::lossy_utf8(ran.out);
        for (auto line : text::lines(out)) {
            // A carriage return left at the end would otherwise become part of the file's name.
            if (line.ends_with('\r')) line.remove_suffix(1);
            auto parsed = ytdlp::parse_line(line);
            if (auto* f = std::get_if<ytdlp::FileLine>(&parsed)) {
                // Only the first file line counts. If its path lies outside the folder, the search
                // ends and the run is reported as having named no file.
                if (auto file = inside(in.dir, f->path)) return *file;
                break;
            }
        }
        return std::unexpected(Failure::make(ErrorCode::Unknown, i18n::text("yt-dlp 没有返回文件路径"),
                                             ran.err + "\n" + out));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const errors::FailureError& e) {
        // This exception already carries a finished failure, so it is returned unchanged rather
        // than classified again.
        return std::unexpected(e.failure);
    } catch (...) {
        return std::unexpected(errors::from_error(std::current_exception(), in.link));
    }
}

// Saves the probed item for yt-dlp to load, looks ahead for rates, then tries the timed cut. If
// that does not apply or fails, the capped download takes over with the same base arguments.
Result<Sampled> sample_page(const Inputs& in, const json::Value& item, const std::vector<std::string>& extra) {
    // A copy, because prepare_info changes it while the title and the fallback for the rates are
    // still read from the untouched item.
    auto info = item;
    ytdlp::prepare_info(info);
    auto info_path = in.dir / "info.json";
    try {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, and 0600 leaves the file
        // to its owner alone.
        auto fd = platform::open_file(info_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        platform::write_all(fd.get(), json::dump(info), info_path);
    } catch (const std::system_error& e) {
        return std::unexpected(io_fail(e));
    }
    auto media_info = ytdlp::info_from_json(info);
    auto shape = ytdlp::Shape::of(&media_info);
    model::AddRequest request;
    request.url = in.link;
    request.headers = in.headers;
    std::optional<Path> ffmpeg;
    try {
        // Without ffmpeg the path stays empty and the arguments are built without it; that alone
        // does not fail the sample.
        ffmpeg = in.box.path(tools::Tool::Ffmpeg);
    } catch (const std::exception&) {
    }
    auto scratch = in.dir / ".klipso-tmp";
    auto base = ytdlp::download_args(request, in.dir, scratch, ffmpeg, std::nullopt,
                                     {.portrait = shape.portrait, .image = shape.image});
    // Added to the shared base so that the look-ahead, the cut and the capped run all ask with the
    // same options.
    base.insert(base.end(), extra.begin(), extra.end());
    auto title = json::string_at(item, {"title"});
    // Takes the arguments by value, which leaves `base` unchanged for the runs that follow.
    auto with_info = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--load-info-json", info_path.string()});
        return args;
    };

    const auto ahead = look_ahead(in, with_info(base));
    // The look-ahead knows the formats that will really be chosen; if it gave nothing, the probed
    // item has to serve.
    const auto& reference = ahead ? *ahead : item;
    const auto* duration = json::at(reference, {"duration"});
    bool timed = duration && duration->is_number() && duration->get<double>() > 0;
    // Empty means that the whole item is about as short as the cut would be. Such an item skips
    // both branches below and goes to the capped run without a note.
    auto cut = sample_secs(reference, in.budget);

    std::optional<Failure> first_failure;
    if (timed && cut && !shape.image) {
        auto args = base;
        // Rounded up to whole seconds: a cut of 12.3 becomes "*0-13".
        args.insert(args.end(), {"--download-sections", fmt::format("*0-{}", static_cast<std::uint64_t>(std::ceil(*cut)))});
        auto got = sections(in, with_info(args));
        if (got) {
            auto probe = check(in.box, *got, in.link, in.stop);
            if (!probe) return std::unexpected(probe.error());
            std::error_code ec;
            fs::remove(info_path, ec);
            return Sampled{"page", "ytdlp-sections", title, *got, size_of(*got), *probe, std::nullopt, {}};
        }
        // A Tool failure ends the sample here, since the capped run would start the same yt-dlp.
        if (got.error().code == ErrorCode::Tool) return std::unexpected(got.error());
        first_failure = got.error();
        in.notes.add(i18n::fill("截取开头失败（{reason}），改成整段下载、够 {size} MB 就停",
                                {{"reason", got.error().message}, {"size", mb_text(in.budget)}}));
    } else if (!timed && !shape.image) {
        in.notes.add(i18n::fill("没有时长，整段下载、够 {size} MB 就停", {{"size", mb_text(in.budget)}}));
    }

    auto run = capped(in, with_info(base), scratch);
    std::error_code ec;
    fs::remove(info_path, ec);
    if (!run) {
        // The cut's failure is the one reported, unless it is Unknown and the capped run has a
        // definite code. NeedVerify then Network reports NeedVerify; Unknown then Network reports
        // Network.
        if (first_failure && !(first_failure->code == ErrorCode::Unknown && run.error().code != ErrorCode::Unknown))
            return std::unexpected(*first_failure);
        return std::unexpected(run.error());
    }
    auto probe = check(in.box, run->file, in.link, in.stop);
    if (!probe) return std::unexpected(probe.error());
    return Sampled{"page", run->stopped ? "ytdlp-capped" : "ytdlp-whole", title, run->file, size_of(run->file),
                   *probe, std::nullopt, {}};
}

Result<Sampled> attempt(const Inputs& in, const std::vector<std::string>& extra, std::optional<std::uint64_t>& entries,
                        bool first_try) {
    auto first = probe_first(in, extra);
    if (!first) return std::unexpected(first.error());
    // Only the first try records the count, so a retry cannot replace it.
    if (first_try) entries = first->entries;
    return sample_page(in, first->item, extra);
}

}  // namespace

Result<Sampled> page(const Opts& opts, const Inputs& outer) {
    // The link, headers and budget are taken from the options; the folder, tools, notes, limits
    // and stop are shared with the caller.
    Inputs in{opts.link, outer.dir, budget(opts.mb), outer.box, outer.client, opts.headers, outer.notes,
              outer.limits, outer.stop};
    std::optional<std::uint64_t> entries;
    std::vector<std::string> extra;
    auto result = attempt(in, extra, entries, true);
    // YouTube refuses some player clients with a 403 that the others pass.
    if (!result && ytdlp::is_youtube(in.link) && result.error().code == ErrorCode::NeedVerify &&
        result.error().raw.find("403") != std::string::npos &&
        std::ranges::none_of(extra, [](const std::string& a) { return a.find("player_client") != std::string::npos; })) {
        in.notes.add(i18n::fill("YouTube 拒绝了下载（403），换一组客户端（{clients}）重新读取，再下一次",
                                {{"clients", "tv_simply,web_embedded"}}));
        // The new arguments go into both the probe and the downloads of the second attempt. There
        // is no loop, so its result is final.
        extra = ytdlp::alt_clients();
        result = attempt(in, extra, entries, false);
    }
    // sample_page leaves the count empty, so it is filled in here, after whichever attempt
    // succeeded.
    if (result) result->entries = entries;
    return result;
}

}  // namespace sample
