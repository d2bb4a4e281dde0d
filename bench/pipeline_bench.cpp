// The whole job pipeline against what a user would do by hand, served on loopback by our own HTTP
// server inside this process (the tests' python server would limit aria2c's parallel ranges), in
// one run:
//   - a direct 121 MB MP4 added to the queue (probe, download, media check, thumbnail, library
//     item) against "curl -o" of the same file plus one "ffprobe";
//   - the fixed cost of a job on its own: the same on a 3 s clip, where the transfer is nothing.
// Usage: pipeline_bench [--rounds=N] [--filter=TEXT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/bench_site.hpp"
#include "bench/bench_support.hpp"
#include "core/queue/queue.hpp"

namespace {

namespace fs = std::filesystem;

bool make_clip(const std::string& args, const fs::path& out) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    std::string word;
    for (char c : args + " ") {
        if (c == ' ') {
            if (!word.empty()) argv.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    argv.push_back(out.string());
    return testing_support::run_quiet(argv) == 0;
}

// Adds the link to the queue and waits for its job to end; the seconds it took, or -1 when it
// did not end done.
double through_queue(const queue::Core& core, const std::string& link) {
    model::AddRequest req;
    req.url = link;
    req.origin = "ui";
    auto start = std::chrono::steady_clock::now();
    auto job = core.add(req);
    for (;;) {
        auto j = core.job(job->id);
        if (j && (j->state == model::JobState::Done || j->state == model::JobState::Failed) && !core.is_running(j->id)) {
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (j->path) fs::remove(*j->path);
            if (j->state != model::JobState::Done) {
                std::fprintf(stderr, "job failed: %s\n", j->err.value_or("").c_str());
                return -1;
            }
            return secs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double by_hand(const std::string& link, const fs::path& out) {
    auto start = std::chrono::steady_clock::now();
    bool ok = testing_support::run_quiet({"curl", "-s", "-o", out.string(), link}) == 0 &&
              testing_support::run_quiet({"ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                                          "-show_streams", out.string()}) == 0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(out);
    return ok ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    auto root = fs::temp_directory_path() / ("klipso-pipeline-bench-" + std::to_string(::getpid()));
    auto www = root / "www", data = root / "data", save = root / "save", theirs = root / "theirs";
    for (auto& d : {www, data, save, theirs}) fs::create_directories(d);

    // Noise keeps the encoder from shrinking the picture; the size cap makes it 121 MB.
    if (!make_clip("-f lavfi -i testsrc2=s=1280x720:r=30:d=600,noise=alls=60:allf=t -f lavfi -i sine=d=600 "
                "-c:v mpeg4 -q:v 2 -c:a aac -fs 121000000 -movflags +faststart",
                www / "big.mp4") ||
        !make_clip("-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=d=3 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -c:a aac -shortest",
                www / "small.mp4")) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    const double big_bytes = static_cast<double>(fs::file_size(www / "big.mp4"));
    bench::Site server(www, std::chrono::milliseconds(0), "video/mp4");

    queue::Options o;
    o.paths = config::Paths::portable(data);
    o.owner = true;
    o.tick = std::chrono::milliseconds(100);
    o.sweep_leftovers = false;
    o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    auto core = queue::Core::open(std::move(o));
    auto settings = core.settings();
    settings.save_dir = save.string();
    core.set_settings(settings);

    bench::run(options,
               {
                   {.name = "direct 121 MB MP4: queue to library vs curl + ffprobe",
                    .ours = "klipso pipeline",
                    .theirs = "curl -o + ffprobe",
                    .run_ours = [&] { return through_queue(core, server.url("/big.mp4")); },
                    .run_theirs = [&] { return by_hand(server.url("/big.mp4"), theirs / "big.mp4"); },
                    .goal = "<= 1.2x",
                    .bytes = big_bytes},
                   {.name = "fixed cost of a job (3 s clip): queue to library vs curl + ffprobe",
                    .ours = "klipso pipeline",
                    .theirs = "curl -o + ffprobe",
                    .run_ours = [&] { return through_queue(core, server.url("/small.mp4")); },
                    .run_theirs = [&] { return by_hand(server.url("/small.mp4"), theirs / "small.mp4"); }},
               });
    core.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
