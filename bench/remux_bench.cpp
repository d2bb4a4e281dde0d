// The own remuxer against "ffmpeg -c copy -bsf:a aac_adtstoasc" on the same MPEG-TS input:
// wall time (ffmpeg's start-up counted on its side, as a user pays it) and peak memory of each,
// both run as child processes, the median of several rounds. A 40 MB TS always; a 2 GB TS with
// "--big" (it needs about 6 GB of free disk for the input and both outputs).
//
// Usage: remux_bench [--big] [--rounds N]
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(const std::string& label, const fs::path& input, const fs::path& dir, int rounds) {
    std::vector<double> t_ours, t_theirs, m_ours, m_theirs;
    for (int i = 0; i < rounds; ++i) {
        const auto a = theirs(input, dir);
        const auto b = ours(input, dir);
        t_theirs.push_back(a.seconds);
        m_theirs.push_back(a.peak_mib);
        t_ours.push_back(b.seconds);
        m_ours.push_back(b.peak_mib);
        fs::remove(dir / "ours.mp4");
        fs::remove(dir / "ffmpeg.mp4");
    }
    const auto to = median(t_ours), tt = median(t_theirs);
    fmt::print("{:<8} {:>8.1f} MB  ours {:>7.3f} s  ffmpeg {:>7.3f} s  ratio {:>5.2f}x   peak memory ours {:>6.1f} MiB  "
               "ffmpeg {:>6.1f} MiB  ({} rounds)\n",
               label, static_cast<double>(fs::file_size(input)) / 1e6, to, tt, to / tt, median(m_ours),
               median(m_theirs), rounds);
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--big") == 0) big = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    std::string tmpl = (fs::current_path() / "klipso-remux-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto small = dir / "40mb.ts";
    fmt::print("making the inputs...\n");
    sh(fmt::format("-f lavfi -i testsrc2=s=1280x720:r=25:d=40 -f lavfi -i sine=d=40 -c:v libx264 -preset ultrafast "
                   "-b:v 7M -maxrate 7M -bufsize 2M -pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts '{}'",
                   small.string()));
    compare("40 MB", small, dir, rounds);
    if (big) {
        const auto large = dir / "2gb.ts";
        sh(fmt::format("-stream_loop 50 -i '{}' -c copy -f mpegts '{}'", small.string(), large.string()));
        compare("2 GB", large, dir, std::min(rounds, 3));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
