// The `klipso` program against the outside tools a user would reach for, each run as a whole
// process on the same loopback links: `klipso probe` against "yt-dlp -J" on a direct MP4 and a
// two-variant HLS master (goal: ten times faster), and `klipso download` of a 121 MB file on
// an in-process core against "curl -o" plus one ffprobe of the result (goal: within 1.5x, the
// program's start, core opening and exit included). The program's fixed cost, starting and
// ending without work, is printed on its own first; so are the two outside steps of a download
// that curl does not take, aria2c with the pipeline's split and the library's thumbnail, so that
// a ratio can be read against where its time goes.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string klipso() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "klipso").string(); }

// Seconds of one run of a command, or -1 when it failed.
double timed(std::vector<std::string> args) {
    int status = -1;
    auto took = bench::seconds([&] { status = testing_support::run(std::move(args)).status; });
    return status == 0 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::TempDir root, home, save;
    if (testing_support::run_quiet({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "testsrc2=s=640x360:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                                    (root.path() / "clip.mp4").string()}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the MP4 file\n");
        return 1;
    }
    // 121 MB of media: a short clip with a large incompressible stream.
    if (testing_support::run_quiet({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "testsrc2=s=1280x720:r=25:d=20", "-c:v", "libx264", "-preset", "ultrafast",
                                    "-b:v", "48M", "-minrate", "48M", "-maxrate", "48M", "-bufsize", "96M",
                                    (root.path() / "big.mp4").string()}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the large file\n");
        return 1;
    }
    std::fprintf(stderr, "large file: %.1f MB\n", static_cast<double>(fs::file_size(root.path() / "big.mp4")) / 1e6);
    testing_support::TestServer server(root.path());
    ::setenv("KLIPSO_HOME", home.path().c_str(), 1);
    ::setenv("KLIPSO_LANG", "en", 1);

    auto fixed = bench::median({timed({klipso(), "help"}), timed({klipso(), "help"}), timed({klipso(), "help"})});
    std::printf("klipso start and exit without work: median %.3f ms\n", fixed * 1e3);

    // The download's outside steps alone, on the file as it is served and as it is saved.
    auto big_file = (root.path() / "big.mp4").string();
    auto aria2 = [&] {
        fs::remove_all(save.path());
        fs::create_directories(save.path());
        return timed({"aria2c", "--all-proxy=", "--dir=" + save.path().string(), "--out=a.mp4",
                      "--max-connection-per-server=16", "--split=16", "--min-split-size=1M", "--file-allocation=none",
                      "--console-log-level=warn", "--summary-interval=0", "--", server.url("/big.mp4")});
    };
    auto thumb = [&] {
        return timed({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", "2.00", "-i", big_file,
                      "-frames:v", "1", "-vf", "scale=960:-2", "-q:v", "4", (root.path() / "thumb.jpg").string()});
    };
    std::printf("of a download, aria2c in 16 parts alone: median %.3f ms\n", bench::median({aria2(), aria2(), aria2()}) * 1e3);
    std::printf("of a download, the library thumbnail alone: median %.3f ms\n", bench::median({thumb(), thumb(), thumb()}) * 1e3);

    auto probe_ours = [](std::string link) { return [link] { return timed({klipso(), "probe", link, "--json"}); }; };
    auto probe_theirs = [](std::string link) { return [link] { return timed({"yt-dlp", "-J", "--", link}); }; };
    auto master = server.url("/quick/master/two.m3u8");
    auto file = server.url("/clip.mp4");
    auto big = server.url("/big.mp4");
    return bench::main(
        argc, argv,
        {{.name = "klipso probe of a direct MP4 link", .ours = "klipso probe", .theirs = "yt-dlp -J",
          .run_ours = probe_ours(file), .run_theirs = probe_theirs(file), .goal = "<= 0.1x"},
         {.name = "klipso probe of a two-variant HLS master", .ours = "klipso probe", .theirs = "yt-dlp -J",
          .run_ours = probe_ours(master), .run_theirs = probe_theirs(master), .goal = "<= 0.1x"},
         {.name = "klipso download of a 121 MB file", .ours = "klipso download", .theirs = "curl -o + ffprobe",
          .run_ours =
              [&] {
                  fs::remove_all(save.path());
                  fs::create_directories(save.path());
                  return timed({klipso(), "download", big, "--out", save.path().string(), "--json"});
              },
          .run_theirs =
              [&] {
                  auto target = (save.path() / "curl.mp4").string();
                  return bench::seconds([&] {
                      testing_support::run_quiet({"curl", "-s", "-o", target, big});
                      testing_support::run_quiet({"ffprobe", "-v", "error", "-show_format", target});
                  });
              },
          .goal = "<= 1.5x",
          .bytes = static_cast<double>(fs::file_size(root.path() / "big.mp4"))}});
}
