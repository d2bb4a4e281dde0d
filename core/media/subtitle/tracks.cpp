// The subtitle tracks of a site's page: listing them with yt-dlp, choosing one, downloading one.
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/media/subtitle.hpp"
#include "core/net/net.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace subtitle {
namespace fs = std::filesystem;

bool plain_code(std::string_view code) noexcept {
    // yt-dlp reads "all" (in any case) as every track there is.
    if (code.empty() || text::iequals(code, "all")) return false;
    // The ranges are spelled out so that neither the locale nor bytes above ASCII can widen them:
    // "zh-Hans" passes, "en.*" and "en,de" do not.
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

namespace {

// yt-dlp is handed web pages only: any other scheme would make it read files or run
// something that is not a download.
bool web_link(std::string_view link) {
    auto url = net::Url::try_parse(link);
    // Text that does not parse as an address is refused the same way as a foreign scheme.
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

[[noreturn]] void no_subtitles() { throw errors::Error(i18n::text("这个视频在网站上没有字幕")); }

void sleep_for(std::chrono::milliseconds wait, std::stop_token stop) {
    // `pause` answers false when the stop was asked for; the exception then leaves the attempt
    // loop of `fetch_one` at once.
    if (!util::pause(stop, wait)) throw errors::Cancelled();
}

// The folder is made here, and only here, so that nothing an earlier run left in it is taken
// for this run's answer.
tasks::Scratch make_folder(const fs::path& folder) {
    // A bare folder name has an empty parent path, which cannot be created.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
    platform::create_new_dir(folder);
    // The folder is adopted only after its creation succeeded; a folder that already existed is
    // never taken over, so its contents are not removed with this run.
    return tasks::Scratch::adopt(folder);
}

// The first "sub.*.vtt" or "sub.*.srt" that yt-dlp wrote, read without following links.
std::optional<std::string> written_file(const fs::path& folder, std::uint64_t max_file) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = text::lossy_utf8(entry.path().filename().string());
        // With the output template "sub.%(ext)s" yt-dlp puts the language before the extension, as
        // in "sub.en.vtt". Files in other formats, which "best" may bring, are passed over.
        if (!name.starts_with("sub.") || !(name.ends_with(".vtt") || name.ends_with(".srt"))) continue;
        try {
            return text::lossy_utf8(
                platform::read_regular(entry.path(), static_cast<std::size_t>(max_file), {.no_follow = true}));
        } catch (const fs::filesystem_error& e) {
            // The file lies in this run's scratch folder, which means nothing to the user.
            if (e.code() != std::errc::file_too_large) throw;
            // The limit is rounded up to whole millions of bytes: the default of 33554432 is shown
            // as 34.
            throw errors::Error(i18n::fill("网站给的字幕文件太大了（超过 {n} MB），没有读取",
                                           {{"n", static_cast<std::uint64_t>((max_file + 999'999) / 1'000'000)}}));
        }
    }
    return std::nullopt;
}

std::string last_line(std::string_view text) {
    auto all = text::lines(text);
    return all.empty() ? std::string() : std::string(all.back());
}

}  // namespace

// The answer points into `tracks`, so it is valid only while that vector lives unchanged.
const Track* pick_track(const std::vector<Track>& tracks, std::optional<std::string_view> wanted,
                        std::string_view preferred) {
    auto first = [&](auto&& pred) -> const Track* {
        for (const auto& t : tracks)
            if (pred(t)) return &t;
        return nullptr;
    };
    // A wanted language has no fallback: the first track with its base language is taken, by an
    // author or generated, or none at all.
    if (wanted) {
        auto base = lang_base(*wanted);
        return first([&](const Track& t) { return lang_base(t.code) == base; });
    }
    auto base = lang_base(preferred);
    if (auto* t = first([&](const Track& t) { return !t.auto_ && lang_base(t.code) == base; })) return t;
    // An author's track in another language goes before a generated one in the preferred language:
    // with an authored "en" and a generated "de", the preference "de" still gets "en".
    if (auto* t = first([](const Track& t) { return !t.auto_; })) return t;
    // No test of `auto_` is needed: had there been an author's track, the step before would have
    // returned it.
    if (auto* t = first([&](const Track& t) { return lang_base(t.code) == base; })) return t;
    return tracks.empty() ? nullptr : &tracks.front();
}

std::vector<Track> tracks(const tools::Toolbox& toolbox, std::string_view link, std::stop_token stop,
                          const Limits& limits) {
    if (!web_link(link)) no_subtitles();
    auto command = toolbox.command(tools::Tool::YtDlp);
    // The closing "--" ends the options, so what follows can only be read as a link.
    for (const char* arg : {"-J", "--skip-download", "--no-playlist", "--no-warnings", "--"}) command.arg(arg);
    command.arg(std::string(link));
    std::string out;
    try {
        out = tools::run_ok(std::move(command), stop, limits.listing);
    } catch (const errors::FailureError& e) {
        // The run's own limit is the only failure of code "network" it raises.
        if (e.failure.code == errors::ErrorCode::Network) throw errors::Error(i18n::text("读取网站信息超时了"));
        throw;
    }
    json::Value info;
    try {
        info = json::parse(out);
    } catch (...) {
        // The parser's own error stays nested inside the message. `tracks_from_info` runs outside
        // this block, so its errors do not get this label.
        std::throw_with_nested(errors::Context(i18n::text("网站信息无法解析")));
    }
    return tracks_from_info(info);
}

std::string fetch_one(const tools::Toolbox& toolbox, std::string_view link, std::string_view code,
                      const fs::path& folder, const LoginFn& login, std::stop_token stop, const Limits& limits) {
    if (!plain_code(code)) throw errors::Error(i18n::fill("不认识的字幕语言 {code}", {{"code", code}}));
    if (!web_link(link)) no_subtitles();
    // Made once for all attempts and held to the end of the function, so the folder goes on every
    // way out, exceptions included.
    auto owned = make_folder(folder);
    std::string limited;
    // The default waits allow three attempts with at most 11 seconds of waiting between them.
    for (auto wait : limits.waits) {
        if (wait.count() > 0) sleep_for(wait, stop);
        LoginArgs credentials;
        // Asked anew for each attempt, and outside the try block so that its error is not reported
        // as a failed download. `credentials` lives until the end of the round, so what it holds
        // outlasts the run.
        if (login) credentials = login();
        tools::Ran ran;
        try {
            auto command = toolbox.command(tools::Tool::YtDlp);
            for (auto& arg : credentials.args) command.arg(arg);
            for (const char* arg : {"--skip-download", "--write-subs", "--write-auto-subs", "--no-playlist",
                                    "--sub-format", "vtt/srt/best", "--sub-langs"})
                command.arg(arg);
            command.arg(std::string(code)).arg("-P").arg(folder.string()).arg("-o").arg("sub.%(ext)s");
            command.arg("--").arg(std::string(link));
            ran = tools::run_full(std::move(command), std::nullopt, stop);
        } catch (const errors::Cancelled&) {
            throw;
        } catch (...) {
            std::throw_with_nested(errors::Context(i18n::text("下载网站字幕失败")));
        }
        // A file that came is the answer, whatever the exit status said.
        if (auto found = written_file(folder, limits.max_file)) return std::move(*found);
        auto err = text::lossy_utf8(ran.err);
        if (text::contains(err, "HTTP Error 429")) {
            limited = std::move(err);
            continue;
        }
        // A run that succeeded without leaving a file means the page has no track of this code.
        if (ran.ok) throw errors::Error(i18n::text("这个视频在网站上没有这条字幕"));
        throw errors::FailureError(errors::classify(err, link));
    }
    // Reached only when each attempt met the 429 answer; `limited` holds the error output of the
    // last one.
    SPDLOG_INFO("下字幕一直被 429 拦：{}", last_line(limited));
    throw errors::Error(i18n::text("网站一时不让下字幕（请求太多），过一会儿再试"));
}

std::pair<std::string, std::vector<Cue>> platform(const tools::Toolbox& toolbox, std::string_view link,
                                                  std::optional<std::string_view> wanted, const fs::path& folder,
                                                  std::stop_token stop, const Limits& limits) {
    // An empty link gets its own message, so it must be tested before `web_link`, which would
    // report missing subtitles instead.
    if (link.empty()) throw errors::Error(i18n::text("这个素材没有来源链接，没法下载网站字幕"));
    if (!web_link(link)) no_subtitles();
    std::string code;
    // "zh-Hans" or "en-US" goes straight to `fetch_one`, which still checks its characters; "en"
    // or "yue" is looked up in the listing by base language.
    if (wanted && wanted->size() > 3) {
        code = *wanted;
    } else {
        auto listed = tracks(toolbox, link, stop, limits);
        auto* chosen = pick_track(listed, wanted, i18n::current().code());
        if (!chosen) no_subtitles();
        // Copied out because `chosen` points into `listed`, which ends with this block.
        code = chosen->code;
    }
    // The empty login means that yt-dlp runs without login arguments here.
    auto cues = parse(fetch_one(toolbox, link, code, folder, {}, stop, limits));
    if (cues.empty()) throw errors::Error(i18n::text("网站字幕是空的"));
    return {std::move(code), std::move(cues)};
}

}  // namespace subtitle
