// `klipso download <link> --sample 5` against what a user would run for the same start, each a
// whole process on the same loopback links: a direct file against "curl -r 0-4999999 -o" (goal:
// within 1.2x, process start included), an HLS master against "ffmpeg -i <master> -t <the
// seconds the sample holds> -c copy" (goal: faster), and a page against "yt-dlp
// --download-sections *0-<those seconds>" (goal: within 1.1x). Each line's floor is the work
// done by hand with the tools our side runs, with its arguments: curl for the bytes and ffprobe's
// read-back of the sample; for the HLS master, curl of the playlists and of the first segments up
// to the budget and ffmpeg's join; for the page, yt-dlp's probe, look-ahead and download runs.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.hpp"
#include "core/base/json.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/model/model.hpp"

namespace fs = std::filesystem;

namespace {

std::string klipso() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "klipso").string(); }

double timed(std::vector<std::string> args) {
    int status = -1;
    auto took = bench::seconds([&] { status = testing_support::run(std::move(args)).status; });
    return status == 0 ? took : -1;
}

bool make(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    return testing_support::run_quiet(std::move(args)) == 0;
}

// The seconds of media one sample of the link holds.
double sample_seconds(const std::string& link, const fs::path& out) {
    auto ran = testing_support::run({klipso(), "download", link, "--sample", "5", "--out", out.string(), "--json"});
    try {
        return json::parse(ran.out).at("media").at("duration").get<double>();
    } catch (const std::exception&) {
        return -1;
    }
}

// ffprobe's read-back of a sample, as our side runs it.
bool read_back(const fs::path& file) {
    return testing_support::run_quiet({"ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                                       "-show_streams", fs::absolute(file).string()}) == 0;
}

// A shell line's word, quoted.
std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The segments of a media playlist that a sample of `budget` bytes takes: the first ones until
// their sizes reach it.
std::vector<std::string> first_segments(const fs::path& playlist, std::uint64_t budget) {
    std::vector<std::string> names;
    std::ifstream in(playlist);
    std::uint64_t bytes = 0;
    for (std::string line; bytes < budget && std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        names.push_back(line);
        bytes += fs::file_size(playlist.parent_path() / line);
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::TempDir root, home, out;
    bool ok = make({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=40", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "50", "-b:v", "4M", "-movflags", "+faststart", (root.path() / "file.mp4").string()});
    for (auto [name, size, rate] : {std::tuple{"hi", "1280x720", "4M"}, std::tuple{"lo", "640x360", "1M"}}) {
        fs::create_directories(root.path() / "hls" / name);
        ok = ok && make({"-f", "lavfi", "-i", "testsrc2=s=" + std::string(size) + ":r=25:d=40", "-c:v", "libx264",
                         "-preset", "ultrafast", "-g", "50", "-b:v", rate, "-f", "hls", "-hls_time", "2",
                         "-hls_list_size", "0", "-hls_playlist_type", "vod",
                         (root.path() / "hls" / name / "index.m3u8").string()});
    }
    if (!ok) {
        std::fprintf(stderr, "ffmpeg could not make the media\n");
        return 1;
    }
    testing_support::write_text(root.path() / "hls" / "master.m3u8",
                                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=4200000,RESOLUTION=1280x720\nhi/index.m3u8\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=1100000,RESOLUTION=640x360\nlo/index.m3u8\n");
    testing_support::write_text(root.path() / "page.html",
                                "<html><head><title>Clip</title></head><body><video src=\"/file.mp4\"></video></body></html>");
    testing_support::TestServer server(root.path());
    ::setenv("KLIPSO_HOME", home.path().c_str(), 1);
    ::setenv("KLIPSO_LANG", "en", 1);

    auto file = server.url("/file.mp4");
    auto master = server.url("/hls/master.m3u8");
    auto page = server.url("/page.html");
    auto hls_secs = sample_seconds(master, out.path());
    auto page_secs = sample_seconds(page, out.path());
    std::printf("seconds in a 5 MB sample: HLS %.2f, page %.2f\n", hls_secs, page_secs);
    auto fresh = [&] {
        fs::remove_all(out.path());
        fs::create_directories(out.path());
    };
    auto ours = [&](std::string link) {
        return [&, link] {
            fresh();
            return timed({klipso(), "download", link, "--sample", "5", "--out", out.path().string(), "--json"});
        };
    };
    // The floors.
    auto direct_floor = [&] {
        fresh();
        const auto target = out.path() / "file.mp4";
        bool ok = false;
        const double secs = bench::seconds([&] {
            ok = testing_support::run_quiet({"curl", "-s", "-r", "0-4999999", "-o", target.string(), file}) == 0 &&
                 read_back(target);
        });
        return ok ? secs : -1;
    };
    const auto segments = first_segments(root.path() / "hls" / "hi" / "index.m3u8", 5'000'000);
    std::string fetch_hls = "curl -s -o /dev/null " + shell_word(master) + " -o /dev/null " +
                            shell_word(server.url("/hls/hi/index.m3u8"));
    for (const auto& name : segments) fetch_hls += " " + shell_word(server.url("/hls/hi/" + name));
    auto hls_floor = [&] {
        fresh();
        const auto parts = out.path() / "parts";
        fs::create_directories(parts);
        return timed({"sh", "-c", fetch_hls + " > " + shell_word((parts / "video.ts").string()) + " && ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                                      shell_word((parts / "video.ts").string()) +
                                      " -c copy -bsf:a aac_adtstoasc -movflags +faststart " +
                                      shell_word((out.path() / "sample.mp4").string()) +
                                      " && ffprobe -v error -print_format json -show_format -show_streams " +
                                      shell_word((out.path() / "sample.mp4").string()) + " > /dev/null"});
    };
    auto page_floor = [&] {
        fresh();
        const auto dir = out.path();
        const auto info = dir / "info.json";
        model::AddRequest request;
        request.url = page;
        auto base = engine::ytdlp::download_args(request, dir, dir / ".klipso-tmp", fs::path("/usr/bin/ffmpeg"),
                                                 std::nullopt, {});
        base.insert(base.begin(), "yt-dlp");
        base.insert(base.end(), {"--load-info-json", info.string()});
        auto ahead = base;
        ahead.insert(ahead.end(), {"--simulate", "-j"});
        bool ok = false;
        const double secs = bench::seconds([&] {
            auto probed = testing_support::run({"yt-dlp", "--ignore-config", "--encoding", "utf-8", "-J", "--no-playlist",
                                                "--flat-playlist", "--playlist-end", "500", "--", page});
            testing_support::write_text(info, probed.out);
            (void)testing_support::run(ahead);
            auto got = testing_support::run(base).out;
            // The file yt-dlp names on its file line.
            const auto mark = got.find("KLIPSO|F|");
            if (mark != std::string::npos) {
                const auto end = got.find('\n', mark);
                ok = read_back(got.substr(mark + 9, end == std::string::npos ? end : end - mark - 9));
            }
        });
        return ok ? secs : -1;
    };
    auto section = std::to_string(static_cast<long>(std::ceil(page_secs)));
    return bench::main(
        argc, argv,
        {{.name = "5 MB sample of a direct file", .ours = "klipso --sample 5", .theirs = "curl -r 0-4999999",
          .run_ours = ours(file),
          .run_theirs =
              [&] {
                  fresh();
                  return timed({"curl", "-s", "-r", "0-4999999", "-o", (out.path() / "c.mp4").string(), file});
              },
          .goal = "<= 1.2x",
          .floor = "curl -r + ffprobe by hand",
          .run_floor = direct_floor,
          // Rounds of a sixth of a second: five medians of them moved by a sixth between runs.
          .rounds = 15},
         {.name = "5 MB sample of an HLS master", .ours = "klipso --sample 5", .theirs = "ffmpeg -t -c copy",
          .run_ours = ours(master),
          .run_theirs =
              [&] {
                  fresh();
                  return timed({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", master, "-t",
                                std::to_string(hls_secs), "-c", "copy", (out.path() / "f.mp4").string()});
              },
          .goal = "< 1x",
          .floor = "curl + ffmpeg join + ffprobe",
          .run_floor = hls_floor},
         {.name = "5 MB sample of a page", .ours = "klipso --sample 5", .theirs = "yt-dlp --download-sections",
          .run_ours = ours(page),
          .run_theirs =
              [&] {
                  fresh();
                  return timed({"yt-dlp", "-q", "--no-progress", "--download-sections", "*0-" + section, "-P",
                                out.path().string(), "--", page});
              },
          .goal = "<= 1.1x",
          .floor = "its 3 yt-dlp runs + ffprobe",
          .run_floor = page_floor}});
}
