// The first segments of an HLS stream for a sample: one track at a time, one segment at a
// time, joined into one playable file by an ffmpeg stream copy.
#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/engine/hls.hpp"
#include "core/model/login.hpp"
#include "core/net/net.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace engine::hls {

double sample_track(const http::Client& client, const Headers& headers, const login::Jar& jar,
                    std::string_view address, const fs::path& out, SampleStop until, Limits limits,
                    std::stop_token stop, const std::string* fetched) {
    auto media = parse_media(fetched ? *fetched : fetch_text(client, address, headers, jar, stop),
                             net::Url::parse(address));
    // A playlist must not make us read local files, nor anything else than the web.
    require_web_media(media);
    if (media.segments.empty())
        throw errors::FailureError(errors::Failure::make(errors::ErrorCode::NoMedia, i18n::text("分片列表是空的"),
                                                         fmt::format("no segments: {}", address)));
    Shared shared(limits);
    auto file = platform::open_file(out, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (media.init) platform::write_all(file.get(), fetch_init(client, *media.init, headers, jar, stop, limits), out);
    std::uint64_t written = 0;
    double seconds = 0;
    for (const auto& segment : media.segments) {
        std::string data;
        try {
            data = fetch_retry(client, segment, headers, jar, shared, stop);
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const errors::FailureError&) {
            throw;
        } catch (...) {
            throw errors::FailureError(
                seg_failure(fmt::format("{} → {}", segment.url, errors::full_text(std::current_exception())), address));
        }
        platform::write_all(file.get(), data, out);
        written += data.size();
        seconds += segment.duration;
        if (written >= until.bytes || (until.seconds && seconds >= *until.seconds)) break;
    }
    // Closed, not synced: ffmpeg reads the track at once and the parts go when it is done,
    // while a delayed write error still shows up at the close.
    if (file.close() != 0) throw std::system_error(errno, std::generic_category(), out.string());
    return seconds;
}

void sample(const tools::Toolbox& box, const http::Client& client, const Headers& headers, std::string_view video,
            const std::optional<std::string>& audio, const fs::path& parts, const fs::path& output,
            std::uint64_t budget, Limits limits, std::stop_token stop, std::optional<std::string> video_text) {
    fs::create_directories(parts);
    login::Jar empty;
    if (!video_text) video_text = fetch_text(client, video, headers, empty, stop);
    auto first = parse_media(*video_text, net::Url::parse(video));
    auto video_file = parts / (first.init ? "video.mp4" : "video.ts");
    double seconds =
        sample_track(client, headers, empty, video, video_file, {.bytes = budget}, limits, stop, &*video_text);
    std::optional<fs::path> audio_file;
    if (audio) {
        audio_file = parts / "audio.part";
        (void)sample_track(client, headers, empty, *audio, *audio_file, {.seconds = seconds}, limits, stop);
    }
    auto mux = [&](bool adts) {
        auto command = box.command(tools::Tool::Ffmpeg);
        for (const char* a : {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i"}) command.arg(a);
        command.arg(fs::absolute(video_file).string());
        if (audio_file) {
            command.arg("-i").arg(fs::absolute(*audio_file).string());
            for (const char* a : {"-map", "0:v:0", "-map", "1:a:0"}) command.arg(a);
        }
        command.arg("-c").arg("copy");
        // Audio cut from MPEG-TS needs its ADTS headers turned into MP4's; other audio refuses
        // the filter, so a second run goes without it.
        if (adts) command.arg("-bsf:a").arg("aac_adtstoasc");
        command.arg("-movflags").arg("+faststart").arg(fs::absolute(output).string());
        return tools::run_full(std::move(command), std::chrono::seconds(600), stop);
    };
    auto ran = mux(true);
    if (ran.ok) return;
    auto again = mux(false);
    if (again.ok) return;
    throw errors::FailureError(errors::classify_ffmpeg(ran.err + "\n" + again.err, video));
}

}  // namespace engine::hls
