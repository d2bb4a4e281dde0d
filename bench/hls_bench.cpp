// The native download engines against the tools a user would run instead, in one run, served
// on loopback by our own HTTP server inside this process:
//   - a finished HLS stream (60 s of 1080p in 30 segments, 50 ms of server latency on every
//     request) downloaded by our HLS engine against yt-dlp's native HLS download,
//     "yt-dlp -N 16" and "ffmpeg -i URL -c copy"; its floor is the same work by hand, each part
//     printed alone: the playlist and the segments fetched by curl, as many at once as our
//     engine fetches, then ffmpeg's join with our engine's arguments on the glued segments;
//   - a 121 MB file downloaded by our own HTTP client against "curl -o" (in-process, and as a
//     whole process: direct_driver, started per round as curl is), and by our aria2c engine
//     against bare "aria2c -x16 -s16".
// Usage: hls_bench [--rounds=N] [--filter=TEXT]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/direct.hpp"
#include "core/engine/hls.hpp"
#include "core/net/http.hpp"
#include "bench/bench_site.hpp"
#include "support/engine_support.hpp"

namespace {

namespace fs = std::filesystem;
using engine_test::make_ctx;

bool run(std::vector<std::string> args) { return testing_support::run_quiet(std::move(args)) == 0; }

// A fresh empty folder for one round.
fs::path fresh(const fs::path& dir, const std::string& name) {
    static int n = 0;
    auto p = dir / fmt::format("{}-{}", name, ++n);
    fs::create_directories(p);
    return p;
}

// A side of a comparison: the seconds the work took, or -1 when it failed.
double timed(const std::function<bool()>& work) {
    double ok = true;
    double s = bench::seconds([&] { ok = work(); });
    return ok ? s : -1;
}

// A job that notes when its phase turns to joining the fetched segments.
class PhaseJob : public engine_test::MemoryJob {
public:
    bool update(const Change& change) override {
        const bool r = MemoryJob::update(change);
        std::lock_guard lock(m_);
        if (!merge_at && snapshot().phase == model::Phase::Merge) merge_at = std::chrono::steady_clock::now();
        return r;
    }
    std::mutex m_;
    std::optional<std::chrono::steady_clock::time_point> merge_at;
};

// One more download of the stream, split where the time goes: the playlist and the segments,
// then gluing them and the join into one MP4.
void breakdown(const fs::path& dir, const std::string& stream) {
    auto data = fresh(dir, "data");
    auto job = std::make_shared<PhaseJob>();
    auto ctx = make_ctx(job, data);
    const auto start = std::chrono::steady_clock::now();
    (void)engine::hls::download(ctx, stream, std::nullopt, fresh(dir, "traced") / "out.mp4");
    const auto end = std::chrono::steady_clock::now();
    if (!job->merge_at) return;
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::printf("HLS, one traced download (%.1f ms): playlist and segments %.1f ms, gluing and joining %.1f ms\n",
                ms(start, end), ms(start, *job->merge_at), ms(*job->merge_at, end));
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    std::string tmpl = (fs::temp_directory_path() / "klipso-hls-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto root = dir / "site";
    fs::create_directories(root / "hls");
    std::fprintf(stderr, "making the fixtures ...\n");
    if (!run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-f", "lavfi", "-i",
              "sine=d=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0", "-c:a", "aac",
              "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename",
              (root / "hls/seg%d.ts").string(), (root / "hls/index.m3u8").string()})) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    engine_test::write_file(root / "big.bin", engine_test::random_bytes(121'000'000));
    const double big = 121'000'000;
    double hls_bytes = 0;
    for (const auto& e : fs::directory_iterator(root / "hls")) hls_bytes += static_cast<double>(e.file_size());

    bench::Site site(root, std::chrono::milliseconds(50)), plain(root, std::chrono::milliseconds(0));
    const auto stream = site.url("/hls/index.m3u8");
    const auto file = plain.url("/big.bin");

    // The direct downloads write on the disk the build lies on, not in the temporary folder, which
    // may live in memory and would hide what writing 121 MB to a real file system costs.
    std::string disk_tmpl = (fs::read_symlink("/proc/self/exe").parent_path() / "klipso-direct-XXXXXX").string();
    if (!::mkdtemp(disk_tmpl.data())) return 1;
    const fs::path disk = disk_tmpl;

    // The floor's parts: the segments' addresses, and the segments glued once for the join.
    std::vector<std::string> segment_names;
    {
        std::ifstream playlist(root / "hls/index.m3u8");
        for (std::string line; std::getline(playlist, line);)
            if (!line.empty() && line[0] != '#') segment_names.push_back(line);
        std::ofstream glued(root / "floor-video.ts", std::ios::binary);
        for (const auto& name : segment_names) glued << std::ifstream(root / "hls" / name, std::ios::binary).rdbuf();
    }
    std::vector<double> floor_segments, floor_join;
    auto hls_floor = [&] {
        auto into = fresh(dir, "floor");
        const double fetched = timed([&] {
            if (!run({"curl", "-s", "-o", (into / "index.m3u8").string(), stream})) return false;
            std::vector<std::string> args{"curl", "-s", "-Z", "--parallel-max",
                                          std::to_string(engine::hls::worker_count(16))};
            for (std::size_t i = 0; i < segment_names.size(); ++i)
                args.insert(args.end(), {"-o", (into / fmt::format("{:05}.seg", i)).string(),
                                         site.url("/hls/" + segment_names[i])});
            return run(args);
        });
        const double joined = fetched < 0 ? -1 : timed([&] {
            return run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1", "-i",
                        (root / "floor-video.ts").string(), "-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags",
                        "+faststart", (into / "out.mp4").string()});
        });
        if (joined < 0) return -1.0;
        floor_segments.push_back(fetched);
        floor_join.push_back(joined);
        return fetched + joined;
    };
    auto ours_hls = [&] {
        return timed([&] {
            auto data = fresh(dir, "data");
            auto ctx = make_ctx(std::make_shared<engine_test::MemoryJob>(), data);
            (void)engine::hls::download(ctx, stream, std::nullopt, fresh(dir, "ours") / "out.mp4");
            return true;
        });
    };
    std::vector<bench::Comparison> comparisons{
        {.name = "HLS VOD 60 s 1080p, 30 segments, 50 ms latency",
         .ours = "hls::download",
         .theirs = "yt-dlp (native HLS)",
         .run_ours = ours_hls,
         .run_theirs = [&] {
             return timed([&] {
                 return run({"yt-dlp", "-q", "--hls-prefer-native", "-o", (fresh(dir, "ytdlp") / "out.%(ext)s").string(),
                             "--", stream});
             });
         },
         .goal = "<= 0.25x of the fastest",
         .bytes = hls_bytes,
         .floor = "curl -Z segments + ffmpeg join",
         .run_floor = hls_floor},
        {.name = "HLS VOD 60 s 1080p, 30 segments, 50 ms latency (-N 16)",
         .ours = "hls::download",
         .theirs = "yt-dlp -N 16",
         .run_ours = ours_hls,
         .run_theirs = [&] {
             return timed([&] {
                 return run({"yt-dlp", "-q", "-N", "16", "--hls-prefer-native", "-o",
                             (fresh(dir, "ytdlp16") / "out.%(ext)s").string(), "--", stream});
             });
         },
         .goal = "<= 0.25x of the fastest",
         .bytes = hls_bytes},
        {.name = "HLS VOD 60 s 1080p, 30 segments, 50 ms latency (ffmpeg)",
         .ours = "hls::download",
         .theirs = "ffmpeg -i URL -c copy",
         .run_ours = ours_hls,
         .run_theirs = [&] {
             return timed([&] {
                 return run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-c", "copy",
                             (fresh(dir, "ffmpeg") / "out.mp4").string()});
             });
         },
         .goal = "<= 0.25x of the fastest",
         .bytes = hls_bytes},
        {.name = "direct 121 MB file",
         .ours = "direct::run",
         .theirs = "curl -o",
         .run_ours = [&] {
             return timed([&] {
                 auto data = fresh(dir, "data");
                 auto ctx = make_ctx(std::make_shared<engine_test::MemoryJob>(), data);
                 (void)engine::direct::run(ctx, file, fresh(disk, "direct") / "big.bin");
                 return true;
             });
         },
         .run_theirs = [&] {
             return timed([&] { return run({"curl", "-s", "-o", (fresh(disk, "curl") / "big.bin").string(), file}); });
         },
         .goal = "<= 1.11x (>= 0.9x of curl's throughput)",
         .bytes = big},
        {.name = "direct 121 MB file as a whole process",
         .ours = "direct_driver",
         .theirs = "curl -o",
         .run_ours = [&] {
             static const auto driver = fs::read_symlink("/proc/self/exe").parent_path() / "direct_driver";
             return timed([&] {
                 return run({driver.string(), file, (fresh(disk, "driven") / "big.bin").string(),
                             fresh(dir, "data").string()});
             });
         },
         .run_theirs = [&] {
             return timed([&] { return run({"curl", "-s", "-o", (fresh(disk, "curl") / "big.bin").string(), file}); });
         },
         .goal = "<= 1.11x (>= 0.9x of curl's throughput)",
         .bytes = big},
        {.name = "aria2c engine 121 MB file",
         .ours = "aria2::download",
         .theirs = "aria2c -x16 -s16",
         .run_ours = [&] {
             return timed([&] {
                 auto data = fresh(dir, "data");
                 auto ctx = make_ctx(std::make_shared<engine_test::MemoryJob>(), data);
                 (void)engine::aria2::download(ctx, file, fresh(dir, "aria2"), "big.bin", false);
                 return true;
             });
         },
         .run_theirs = [&] {
             return timed([&] {
                 return run({"aria2c", "-q", "-x16", "-s16", "--min-split-size=1M", "--file-allocation=none",
                             "--dir=" + fresh(dir, "bare").string(), "--out=big.bin", file});
             });
         },
         .goal = "<= 1.05x",
         .bytes = big},
    };
    // Each round's files are removed as the rounds go, so 121 MB copies do not pile up.
    auto clean = [&dir, &disk] {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "site") fs::remove_all(e.path());
        for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
    };
    auto cleaned = [&clean](bench::Round step) -> bench::Round {
        return [step = std::move(step), &clean] {
            auto s = step();
            clean();
            return s;
        };
    };
    for (auto& c : comparisons) {
        if (c.run_floor) c.run_floor = cleaned(c.run_floor);
        c.run_ours = cleaned(c.run_ours);
        c.run_theirs = cleaned(c.run_theirs);
    }
    auto results = bench::run(options, comparisons);
    double ours = 0, fastest = 0;
    for (const auto& r : results) {
        if (!r.name.starts_with("HLS")) continue;
        if (r.ours > 0 && (ours == 0 || r.ours < ours)) ours = r.ours;
        if (r.theirs > 0 && (fastest == 0 || r.theirs < fastest)) fastest = r.theirs;
    }
    if (floor_segments.size() > 1) {
        // The first figures come from the comparison's warm-up round.
        floor_segments.erase(floor_segments.begin());
        floor_join.erase(floor_join.begin());
        std::printf("HLS floor's parts (medians): playlist and segments by curl %.1f ms, ffmpeg join %.1f ms\n",
                    bench::median(floor_segments) * 1e3, bench::median(floor_join) * 1e3);
    }
    if (ours > 0 && fastest > 0)
        std::printf("HLS: ours %.3f s against the fastest outside tool %.3f s: %.1fx faster (goal: under 0.5 s, >= 4x)\n",
                    ours, fastest, fastest / ours);
    if (options.filter.empty() || options.filter.find("HLS") != std::string::npos) breakdown(dir, stream);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(disk, ec);
    return 0;
}
