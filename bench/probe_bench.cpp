// The yt-dlp engine against bare yt-dlp on the same loopback page: the full probe of a page
// with a <video> element against "yt-dlp -J", and a download of its MP4 (about 20 MB) through
// our run against a bare "yt-dlp" download, through the shared timing loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "support/engine_support.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace y = engine::ytdlp;

// Bare yt-dlp: the program alone with the given arguments, none of our fixed options.
double bare_ytdlp(std::vector<std::string> args) {
    // Falls back to the plain name when the lookup finds nothing. The command is built before the
    // clock starts.
    tools::Command command(tools::which("yt-dlp").value_or("yt-dlp"));
    for (auto& a : args) command.arg(std::move(a));
    // The command is moved into the run, so one built command serves one run, and every round
    // calls this function again for a new one. A failed run, or one that isn't done within the
    // five minute limit, ends the whole benchmark instead of giving a time.
    return bench::seconds([&] {
        if (!tools::run_full(std::move(command), std::chrono::minutes(5)).ok) {
            std::fprintf(stderr, "bare yt-dlp failed\n");
            std::exit(1);
        }
    });
}

// Used for preparation only. On failure it prints the command and exits, since there is nothing to
// measure without the clip.
void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string tmpl = (fs::temp_directory_path() / "klipso-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    // Only this subfolder is served. Downloads and the auth folder go beside it in dir, so they
    // never mix with the site's files.
    auto root = dir / "site";
    fs::create_directories(root);
    // Quantizer 0 makes x264 encode without loss, which is how only 12 seconds of picture give a
    // file large enough to time a download.
    sh(fmt::format("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=12 "
                   "-c:v libx264 -preset ultrafast -qp 0 '{}'",
                   (root / "big.mp4").string()));
    // Read from the finished file, because the encoded size isn't known beforehand. It goes to the
    // download case as its byte count.
    const double bytes = static_cast<double>(fs::file_size(root / "big.mp4"));
    // The temporary stream closes at the end of this statement, so the page is complete on disk
    // before the server starts. The video's address begins with a slash and therefore resolves
    // against the server's root.
    std::ofstream(root / "page.html") << "<html><head><title>Bench clip</title></head><body>"
                                         "<video src=\"/big.mp4\"></video></body></html>";
    {
        // The inner block ends the server and the client before the folder they work with is
        // deleted.
        testing_support::TestServer server(root);
        const auto page = server.url("/page.html");
        const tools::Toolbox tools;
        const http::Client client;
        int folders = 0;
        // Makes a new empty folder for each download. Both sides share the counter, so names never
        // repeat, for example ours1 and then bare2. In a reused folder yt-dlp would find the
        // finished file and skip the download.
        auto fresh = [&](const char* side) {
            auto save = dir / fmt::format("{}{}", side, ++folders);
            fs::create_directories(save);
            return save;
        };
        // The cases hold references to the locals above, so they must run inside this block.
        bench::main(argc, argv,
                    {{.name = "probe of a loopback page",
                      .ours = "klipso full probe",
                      .theirs = "yt-dlp -J",
                      .run_ours =
                          [&] {
                              y::ProbeReq req;
                              req.link = page;
                              // Calls the uncached probe, so a later round can't be answered from
                              // an earlier one's result.
                              return bench::seconds([&] { (void)y::probe_url_uncached(tools, client, req); });
                          },
                      .run_theirs = [&] { return bare_ytdlp({"-q", "-J", "--", page}); },
                      .goal = "<= 1.05x"},
                     {.name = "download of its MP4",
                      .ours = "klipso yt-dlp run",
                      .theirs = "yt-dlp",
                      .run_ours =
                          [&] {
                              // The folder, job and context are all prepared before the clock
                              // starts, leaving only the download itself in the measured time.
                              auto save = fresh("ours");
                              model::Job j;
                              j.req.url = page;
                              engine::Ctx ctx;
                              ctx.job = std::make_shared<engine_test::MemoryJob>(j);
                              // A new client for every round, unlike the probe case, which uses
                              // one client throughout.
                              ctx.client = std::make_shared<http::Client>();
                              ctx.auth.dir = dir / "auth";
                              return bench::seconds([&] { (void)y::download(ctx, page, save, std::nullopt, false); });
                          },
                      .run_theirs =
                          [&] {
                              auto save = fresh("bare");
                              // The double dash ends the options, so the link can't be read as
                              // one. The name template cuts the title to 150 bytes, and --no-mtime
                              // leaves the file's time as the time of download.
                              return bare_ytdlp({"-q", "--no-mtime", "-P", save.string(), "-o", "%(title).150B.%(ext)s",
                                                 "--", page});
                          },
                      .goal = "<= 1.05x",
                      .bytes = bytes}});
    }
    std::error_code ec;
    // Errors are ignored here: leftover files don't change the figures already taken.
    fs::remove_all(dir, ec);
    return 0;
}
