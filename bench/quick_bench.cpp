// The quick probe against "yt-dlp -J" on the same loopback links: a two-variant HLS master
// playlist and a direct MP4 file. The quick probe exists to answer before a full probe could:
// the goal is at least ten times faster. Our side starts with an empty answer cache every round.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_support.hpp"
#include "core/engine/quick.hpp"
#include "core/net/http.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    testing_support::TempDir root;
    if (testing_support::run_quiet({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "testsrc2=s=640x360:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                                    (root.path() / "clip.mp4").string()}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the MP4 file\n");
        return 1;
    }
    testing_support::TestServer server(root.path());
    tools::Toolbox tools;
    http::Client client;

    auto ours = [&](std::string link) {
        return [&tools, &client, link] {
            probe::detail::cache_clear();
            return bench::seconds([&] { bench::keep(probe::probe(tools, client, link, {})); });
        };
    };
    auto theirs = [](std::string link) {
        return [link] {
            double s = -1;
            auto took = bench::seconds([&] { s = testing_support::run({"yt-dlp", "-J", "--", link}).status; });
            return s == 0 ? took : -1;
        };
    };
    auto master = server.url("/quick/master/two.m3u8");
    auto file = server.url("/clip.mp4");
    return bench::main(argc, argv,
                       {{.name = "quick probe of a two-variant HLS master", .ours = "probe::probe",
                         .theirs = "yt-dlp -J", .run_ours = ours(master), .run_theirs = theirs(master),
                         .goal = "<= 0.1x"},
                        {.name = "quick probe of a direct MP4 link", .ours = "probe::probe", .theirs = "yt-dlp -J",
                         .run_ours = ours(file), .run_theirs = theirs(file), .goal = "<= 0.1x"}});
}
