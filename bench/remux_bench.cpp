// The own remuxer against "ffmpeg -c copy -bsf:a aac_adtstoasc" on the same MPEG-TS input:
// wall time (ffmpeg's start-up counted on its side, as a user pays it), peak memory and bytes
// written of each, the median of several rounds. Ours is timed twice: in-process (a forked
// child calls the remuxer) and as a whole process (remux_driver, started per round as ffmpeg
// is). The three run in turns within each round. Every run starts with no unwritten page cache
// (a sync before it, untimed), since the figures depend on it. A 40 MB TS always; a 2 GB TS with
// "--big" (it needs about 6 GB of free disk for the input and the outputs).
//
// Usage: remux_bench [--big] [--rounds=N]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
    double written_mb = 0;
};

// Runs `child` in a forked process; its wall time, peak resident memory and bytes written.
template <typename F>
Run measure(F child) {
    ::sync();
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
    return {std::chrono::duration<double>(end - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0,
            static_cast<double>(usage.ru_oublock) * 512 / 1e6};
}

int exec(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    return 127;
}

struct Side {
    std::string name;
    std::function<Run()> run;
    std::vector<Run> rounds;
    [[nodiscard]] double median(double Run::*field) const {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        return bench::median(v);
    }
};

void compare(const std::string& label, const fs::path& input, const fs::path& dir, int rounds) {
    const auto in = input.string();
    const auto out = (dir / "out.mp4").string();
    const auto driver = (fs::read_symlink("/proc/self/exe").parent_path() / "remux_driver").string();
    auto done = [&](Run r) {
        fs::remove(out);
        return r;
    };
    std::vector<Side> sides{
        {"klipso remux (in-process)",
         [&] {
             return done(measure([&] {
                 try {
                     (void)remux::remux_with(in, std::nullopt, out, {}, {});
                     return 0;
                 } catch (const std::exception& e) {
                     fmt::print(stderr, "remux: {}\n", e.what());
                     return 1;
                 }
             }));
         }, {}},
        {"klipso remux (own process)", [&] { return done(measure([&] { return exec({driver, in, out}); })); }, {}},
        {"ffmpeg -c copy",
         [&] {
             return done(measure([&] {
                 return exec({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", in, "-c", "copy",
                              "-bsf:a", "aac_adtstoasc", out});
             }));
         }, {}},
    };
    const auto name = fmt::format("{} TS ({:.1f} MB)", label, static_cast<double>(fs::file_size(input)) / 1e6);
    fmt::print(stderr, "{}: {} rounds ...\n", name, rounds);
    for (auto& side : sides) (void)side.run();  // warm-up
    for (int i = 0; i < rounds; ++i)
        for (auto& side : sides) side.rounds.push_back(side.run());
    fmt::print("{}\n", name);
    for (const auto& side : sides)
        fmt::print("  {:<28} median {:.3f} ms, peak memory {:.1f} MiB, written {:.1f} MB\n", side.name,
                   side.median(&Run::seconds) * 1e3, side.median(&Run::peak_mib), side.median(&Run::written_mb));
    const auto theirs = sides.back().median(&Run::seconds);
    for (std::size_t i = 0; i + 1 < sides.size(); ++i)
        fmt::print("  ratio {} / ffmpeg = {:.3f}x (goal <= 1.0x, peak memory < 64 MiB), {} rounds\n", sides[i].name,
                   sides[i].median(&Run::seconds) / theirs, rounds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--big") == 0) big = true;
        else args.push_back(argv[i]);
    }
    const auto options = bench::parse_options(static_cast<int>(args.size()), args.data());
    std::string tmpl = (fs::current_path() / "klipso-remux-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto small = dir / "40mb.ts";
    fmt::print("making the inputs...\n");
    sh(fmt::format("-f lavfi -i testsrc2=s=1280x720:r=25:d=55 -f lavfi -i sine=d=55 -c:v libx264 -preset ultrafast "
                   "-b:v 7M -maxrate 7M -bufsize 2M -pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts '{}'",
                   small.string()));
    compare("40 MB", small, dir, options.rounds);
    if (big) {
        const auto large = dir / "2gb.ts";
        sh(fmt::format("-stream_loop 49 -i '{}' -c copy -f mpegts '{}'", small.string(), large.string()));
        compare("2 GB", large, dir, options.rounds);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
