// The `klipso` program against the outside tools a user would reach for, each run as a whole
// process on the same loopback links: `klipso probe` against "yt-dlp -J" on a direct MP4 and a
// two-variant HLS master (goal: ten times faster), and `klipso download` of a 121 MB file on
// an in-process core against "curl -o" plus one ffprobe of the result (goal: within 1.5x, the
// program's start, core opening and exit included). The program's fixed cost, starting and
// ending without work, comes first (`klipso help` against "curl --version", goal: within
// 1.1x); after the comparisons, both sides of the download are split into their steps (curl
// and ffprobe alone; aria2c with the pipeline's arguments and the library's thumbnail alone,
// the steps curl does not take), so that a ratio can be read against where its time goes. The download's floor is those two steps of ours by
// hand, one after the other: the outside work it cannot do without.

//
// The probes are served by the tests' loopback server, which makes the HLS master; the 121 MB
// file by our own server inside this process, to both sides alike: the tests' python server
// would cap aria2c's parallel ranged connections and so measure itself.
//
// Last, the same file as users meet it on the internet, each connection held to 10 MB/s by
// nginx: `klipso download` against "curl -o" (goal: four times faster), both files checked.
// Usage: cli_bench [--rounds=N] [--filter=TEXT]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_direct.hpp"
#include "bench/bench_setup.hpp"
#include "bench/bench_site.hpp"
#include "bench/bench_support.hpp"
#include "core/model/config.hpp"

namespace fs = std::filesystem;

namespace {

std::string klipso() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "klipso").string(); }

// Seconds of one run of a command, or -1 when it failed.
double timed(std::vector<std::string> args) {
    int status = -1;
    auto took = bench::seconds([&] { status = testing_support::run(std::move(args)).status; });
    return status == 0 ? took : -1;
}

constexpr const char* DOWNLOAD = "klipso download of a 121 MB file";

// Downloads as users meet them on the internet: nginx serves the large file giving each
// connection at most 10 MB/s, as content networks do, so a download is as fast as the
// connections it keeps busy. `klipso download` against "curl -o"; every round checks that the
// side's saved file is the served one byte for byte, and a round whose file differs fails.
void throttled_download(const bench::Options& options, const fs::path& big_file) {
    const std::string name = fmt::format("klipso download of a {:.0f} MB file, 10 MB/s a connection",
                                         static_cast<double>(fs::file_size(big_file)) / 1e6);
    if (!options.filter.empty() && name.find(options.filter) == std::string::npos) return;
    testing_support::TempDir conf, save;
    bench::Nginx nginx(conf.path(), " sendfile on;\n", "",
                       "  root " + big_file.parent_path().string() +
                           ";\n  limit_rate 10000000;\n  default_type video/mp4;\n");
    const auto link = fmt::format("http://127.0.0.1:{}/{}", nginx.port(), big_file.filename().string());
    nginx.wait_until([&] { return bench::run_quiet({"curl", "-sf", "-r", "0-0", "-o", "/dev/null", link}) == 0; },
                     std::chrono::milliseconds(50));
    if (nginx.pid() <= 0) {
        std::fprintf(stderr, "nginx could not be started or did not answer (run bench/setup first); no comparison\n");
        return;
    }
    int checked = 0;
    // The round's figure when the one file the side saved is the served one, else -1; the
    // folder is emptied for the next round.
    auto identical = [&](double secs) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(save.path()))
            if (e.is_regular_file()) files.push_back(e.path());
        const bool same = files.size() == 1 && testing_support::run_quiet({"cmp", "-s", files[0].string(), big_file.string()}) == 0;
        if (secs >= 0 && !same) std::fprintf(stderr, "%s: the saved file is not the served one\n", name.c_str());
        fs::remove_all(save.path());
        fs::create_directories(save.path());
        ++checked;
        return same ? secs : -1;
    };
    auto results = bench::run(
        options, {{.name = name, .ours = "klipso download", .theirs = "curl -o",
                   .run_ours = [&] {
                       return identical(timed({klipso(), "download", link, "--out", save.path().string(), "--json"}));
                   },
                   .run_theirs = [&] {
                       return identical(timed({"curl", "-s", "-o", (save.path() / "curl.mp4").string(), link}));
                   },
                   .goal = "<= 0.25x (>= 4x faster)",
                   .bytes = static_cast<double>(fs::file_size(big_file)),
                   .warm_up = false}});
    if (!results.empty() && results[0].ratio() > 0)
        std::printf("  %.1fx faster; all %d saved files byte-identical to the served one\n", 1 / results[0].ratio(),
                    checked);
}

}  // namespace

constexpr const char* TRIVIAL = "klipso start and exit without work";

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    testing_support::TempDir root, home, save, www;
    ::setenv("KLIPSO_HOME", home.path().c_str(), 1);
    ::setenv("KLIPSO_LANG", "en", 1);
    // Some 15 ms a run, so a few hundred rounds, the sides in turns, give medians the machine's
    // moments do not move.
    double fixed = 0;
    for (const auto& r : bench::run(options, {{.name = TRIVIAL, .ours = "klipso help", .theirs = "curl --version",
                                               .run_ours = [] { return timed({klipso(), "help"}); },
                                               .run_theirs = [] { return timed({"curl", "--version"}); },
                                               .goal = "<= 1.1x",
                                               .rounds = 300}}))
        fixed = r.ours;
    if (options.filter == TRIVIAL) return 0;

    if (!bench::make_clip("-f lavfi -i testsrc2=s=640x360:r=25:d=4 -c:v libx264 -preset ultrafast",
                          root.path() / "clip.mp4") ||
        !bench::make_big_mp4(www.path() / "big.mp4")) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    const auto big_file = www.path() / "big.mp4";
    const double big_bytes = static_cast<double>(fs::file_size(big_file));
    std::fprintf(stderr, "large file: %.1f MB\n", big_bytes / 1e6);
    testing_support::TestServer server(root.path());
    bench::Site site(www.path(), std::chrono::milliseconds(0), "video/mp4");
    if (fixed <= 0) fixed = bench::median({timed({klipso(), "help"}), timed({klipso(), "help"}), timed({klipso(), "help"})});

    auto probe_ours = [](std::string link) { return [link] { return timed({klipso(), "probe", link, "--json"}); }; };
    auto probe_theirs = [](std::string link) { return [link] { return timed({"yt-dlp", "-J", "--", link}); }; };
    auto master = server.url("/quick/master/two.m3u8");
    auto file = server.url("/clip.mp4");
    auto big = site.url("/big.mp4");
    std::vector<double> curl_alone, ffprobe_alone;
    const auto threads = config::Settings{}.threads;
    bench::FloorSplit steps;
    auto results = bench::run(
        options,
        {{.name = "klipso probe of a direct MP4 link", .ours = "klipso probe", .theirs = "yt-dlp -J",
          .run_ours = probe_ours(file), .run_theirs = probe_theirs(file), .goal = "<= 0.1x"},
         {.name = "klipso probe of a two-variant HLS master", .ours = "klipso probe", .theirs = "yt-dlp -J",
          .run_ours = probe_ours(master), .run_theirs = probe_theirs(master), .goal = "<= 0.1x"},
         {.name = DOWNLOAD, .ours = "klipso download", .theirs = "curl -o + ffprobe",
          .run_ours =
              [&] {
                  fs::remove_all(save.path());
                  fs::create_directories(save.path());
                  return timed({klipso(), "download", big, "--out", save.path().string(), "--json"});
              },
          .run_theirs =
              [&] {
                  auto target = (save.path() / "curl.mp4").string();
                  double fetched = 0;
                  auto secs = bench::seconds([&] {
                      fetched = timed({"curl", "-s", "-o", target, big});
                      curl_alone.push_back(fetched);
                      ffprobe_alone.push_back(timed({"ffprobe", "-v", "error", "-show_format", target}));
                  });
                  return fetched < 0 || ffprobe_alone.back() < 0 ? -1 : secs;
              },
          .goal = "<= 1.5x",
          .bytes = big_bytes,
          .floor = "aria2c + thumbnail by hand",
          .run_floor = [&] { return bench::pipeline_floor(big, root.path(), threads, &steps); }}});

    bool downloaded = false;
    for (const auto& r : results) downloaded = downloaded || (r.name == DOWNLOAD && r.ours > 0 && r.theirs > 0);
    if (downloaded) {
        // The first figures of the outside tools come from the comparison's warm-up round.
        for (auto* figures : {&curl_alone, &ffprobe_alone, &steps.aria2, &steps.thumbnail})
            if (!figures->empty()) figures->erase(figures->begin());
        std::printf("the download's steps alone (medians of %d rounds):\n", options.rounds);
        std::printf("  theirs: curl -o %.1f ms, ffprobe %.1f ms\n", bench::median(curl_alone) * 1e3,
                    bench::median(ffprobe_alone) * 1e3);
        std::printf("  ours:   aria2c in %u parts %.1f ms, library thumbnail %.1f ms, klipso start and exit %.1f ms\n",
                    threads, bench::median(steps.aria2) * 1e3, bench::median(steps.thumbnail) * 1e3, fixed * 1e3);
    }
    throttled_download(options, big_file);
    return 0;
}
