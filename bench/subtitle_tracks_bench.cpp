// The desktop's `subtitle_tracks` through the command door. With a fresh cache entry only the
// sound check touches the file, against a bare `ffprobe -show_streams` of the same file: an MP4,
// which our reader answers, and a Matroska file, for which ffprobe runs. On a cold entry (the
// page listed again) against `yt-dlp -J --skip-download` of the same loopback page with two
// <track> elements; its floor is the two tools our side runs, by hand one after the other.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_desktop.hpp"
#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

void make(const fs::path& file) {
    if (bench::run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=s=640x360:r=25:d=20", "-f", "lavfi",
                          "-i", "sine=d=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                          "aac", "-shortest", file.string()}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", file.c_str());
        std::exit(1);
    }
}

std::int64_t item_of(const queue::Core& core, const fs::path& file, const std::string& page) {
    library::NewAsset a;
    a.kind = "video";
    a.title = file.stem().string();
    a.path = file;
    a.page_url = page;
    a.format = file.extension().string().substr(1);
    return core.library().add(a);
}

// One run of a program whose output is thrown away; a failed run makes the side unable to run.
double timed(std::vector<std::string> args) {
    int status = -1;
    const double took = bench::seconds([&] { status = bench::run_quiet(std::move(args)); });
    return status == 0 ? took : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!fs::exists("/usr/bin/yt-dlp")) {
        std::fprintf(stderr, "Debian's yt-dlp (/usr/bin/yt-dlp) is not installed\n");
        return 1;
    }
    testing_support::TempDir media, site;
    testing_support::TestServer server(site.path());
    const auto page = server.url("/subs/ok/page.html");
    const auto mp4 = media / "talk.mp4", mkv = media / "talk.mkv";
    make(mp4);
    make(mkv);

    bench::Desktop desktop;
    auto core = desktop.core();
    (void)core.patch_settings({{"ytdlpPath", "/usr/bin/yt-dlp"}});
    const auto toolbox = core.toolbox();
    const auto ytdlp = toolbox.path(tools::Tool::YtDlp).string();
    const auto ffprobe = toolbox.path(tools::Tool::Ffprobe).string();
    const auto mp4_id = item_of(core, mp4, page), mkv_id = item_of(core, mkv, page);

    auto tracks = [](std::int64_t id, bool refresh) {
        return [id, refresh] {
            json::Value args = {{"id", id}};
            if (refresh) args["refresh"] = true;
            return bench::seconds([&] {
                auto got = bench::Desktop::call("subtitle_tracks", args);
                if (got["tracks"].size() != 2 || got["hasAudio"] != true) {
                    std::fprintf(stderr, "unexpected answer: %s\n", json::dump(got).c_str());
                    std::exit(1);
                }
            });
        };
    };
    auto show_streams = [ffprobe](const fs::path& file) {
        return [ffprobe, file] { return timed({ffprobe, "-v", "error", "-show_streams", file.string()}); };
    };
    // The sound check's own ffprobe command.
    const std::vector<std::string> probe = {ffprobe, "-v", "error", "-print_format", "json", "-show_format",
                                            "-show_streams", mkv.string()};
    // The page's listing as the track probe asks for it.
    const std::vector<std::string> listing = {ytdlp, "-J", "--skip-download", "--no-playlist", "--no-warnings", "--", page};

    bench::main(argc, argv,
                {{.name = "subtitle_tracks, fresh cache entry, MP4",
                  .ours = "klipso subtitle_tracks",
                  .theirs = "ffprobe -show_streams",
                  .run_ours = tracks(mp4_id, false),
                  .run_theirs = show_streams(mp4),
                  .goal = "<= 1.2x"},
                 {.name = "subtitle_tracks, fresh cache entry, Matroska",
                  .ours = "klipso subtitle_tracks",
                  .theirs = "ffprobe -show_streams",
                  .run_ours = tracks(mkv_id, false),
                  .run_theirs = show_streams(mkv),
                  .goal = "<= 1.2x",
                  .floor = "its ffprobe by hand",
                  .run_floor = [probe] { return timed(probe); }},
                 {.name = "subtitle_tracks, cold cache entry (refresh), Matroska",
                  .ours = "klipso subtitle_tracks",
                  .theirs = "yt-dlp -J --skip-download",
                  .run_ours = tracks(mkv_id, true),
                  .run_theirs = [ytdlp, page] { return timed({ytdlp, "-J", "--skip-download", page}); },
                  .goal = "<= 1.1x",
                  .floor = "its yt-dlp + ffprobe by hand",
                  .run_floor = [listing, probe] {
                      const double list = timed(listing), sound = timed(probe);
                      return list < 0 || sound < 0 ? -1.0 : list + sound;
                  }}});
    return 0;
}
