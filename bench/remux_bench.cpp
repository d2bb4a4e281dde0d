// The own remuxer against "ffmpeg -c copy -bsf:a aac_adtstoasc" on the same MPEG-TS input:
// wall time (ffmpeg's start-up counted on its side, as a user pays it) and peak memory of each,
// both run as child processes, the median of several rounds. A 40 MB TS always; a 2 GB TS with
// "--big" (it needs about 6 GB of free disk for the input and both outputs).
//
// Usage: remux_bench [--big] [--rounds=N]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/media/remux.hpp"

namespace {

namespace fs = std::filesystem;

void sh(const std::string& args) {
    const auto cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
    if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "failed: {}\n", cmd);
        std::exit(1);
    }
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs `child` in a forked process; its wall time and peak resident memory.
template <typename F>
Run measure(F child) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) _exit(child());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "a run failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

Run ours(const fs::path& input, const fs::path& dir) {
    return measure([&] {
        try {
            (void)remux::remux_with(input, std::nullopt, dir / "ours.mp4", dir / "work", {}, {});
            return 0;
        } catch (const std::exception& e) {
            fmt::print(stderr, "remux: {}\n", e.what());
            return 1;
        }
    });
}

Run theirs(const fs::path& input, const fs::path& dir) {
    const auto out = (dir / "ffmpeg.mp4").string();
    const auto in = input.string();
    return measure([&] {
        std::vector<const char*> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i",
                                      in.c_str(), "-c", "copy", "-bsf:a", "aac_adtstoasc", out.c_str(), nullptr};
        ::execvp("ffmpeg", const_cast<char* const*>(argv.data()));
        return 127;
    });
}

// Both sides on one input; the peak memories of the rounds are kept for the medians.
bench::Comparison comparison(const std::string& label, const fs::path& input, const fs::path& dir,
                             std::vector<double>& peak_ours, std::vector<double>& peak_theirs) {
    return {.name = fmt::format("{} TS ({:.1f} MB)", label, static_cast<double>(fs::file_size(input)) / 1e6),
            .ours = "klipso remux",
            .theirs = "ffmpeg -c copy",
            .run_ours = [=, &peak_ours] {
                auto r = ours(input, dir);
                peak_ours.push_back(r.peak_mib);
                fs::remove(dir / "ours.mp4");
                return r.seconds;
            },
            .run_theirs = [=, &peak_theirs] {
                auto r = theirs(input, dir);
                peak_theirs.push_back(r.peak_mib);
                fs::remove(dir / "ffmpeg.mp4");
                return r.seconds;
            }};
}

void compare(const std::string& label, const fs::path& input, const fs::path& dir, const bench::Options& options) {
    std::vector<double> peak_ours, peak_theirs;
    bench::run(options, {comparison(label, input, dir, peak_ours, peak_theirs)});
    fmt::print("  peak memory: ours {:.1f} MiB, ffmpeg {:.1f} MiB (medians)\n", bench::median(peak_ours),
               bench::median(peak_theirs));
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--big") == 0) big = true;
        else args.push_back(argv[i]);
    }
    auto options = bench::parse_options(static_cast<int>(args.size()), args.data());
    std::string tmpl = (fs::current_path() / "klipso-remux-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto small = dir / "40mb.ts";
    fmt::print("making the inputs...\n");
    sh(fmt::format("-f lavfi -i testsrc2=s=1280x720:r=25:d=55 -f lavfi -i sine=d=55 -c:v libx264 -preset ultrafast "
                   "-b:v 7M -maxrate 7M -bufsize 2M -pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts '{}'",
                   small.string()));
    compare("40 MB", small, dir, options);
    if (big) {
        const auto large = dir / "2gb.ts";
        sh(fmt::format("-stream_loop 49 -i '{}' -c copy -f mpegts '{}'", small.string(), large.string()));
        auto fewer = options;
        fewer.rounds = std::min(options.rounds, 3);
        compare("2 GB", large, dir, fewer);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
