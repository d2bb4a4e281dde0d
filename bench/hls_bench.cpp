// The native download engines against the tools a user would run instead, on the tests'
// loopback server in one run:
//   - a finished HLS stream (60 s of 1080p in 30 segments, 50 ms of server latency on every
//     request) downloaded by our HLS engine against yt-dlp's native HLS download,
//     "yt-dlp -N 16" and "ffmpeg -i URL -c copy";
//   - a 121 MB file downloaded by our own HTTP client against "curl -o", and by our aria2c
//     engine against bare "aria2c -x16 -s16".
// Usage: hls_bench [--rounds=N] [--filter=TEXT]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_server.hpp"
#include "bench_support.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/direct.hpp"
#include "core/engine/hls.hpp"
#include "core/net/http.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Server;

class Job : public engine::JobHandle {
public:
    bool update(const Change& change) override {
        std::lock_guard lock(m_);
        change(job_);
        return true;
    }
    [[nodiscard]] model::Job snapshot() const override {
        std::lock_guard lock(m_);
        return job_;
    }
    void persist_queue() override {}

private:
    mutable std::mutex m_;
    model::Job job_;
};

// A fresh empty folder for one round.
fs::path fresh(const fs::path& dir, const std::string& name) {
    static int n = 0;
    auto p = dir / fmt::format("{}-{}", name, ++n);
    fs::create_directories(p);
    return p;
}

engine::Ctx make_ctx(const fs::path& data) {
    engine::Ctx ctx;
    ctx.client = std::make_shared<http::Client>();
    ctx.paths.root = data;
    ctx.paths.work = data / "work";
    ctx.settings.threads = 16;
    ctx.job = std::make_shared<Job>();
    ctx.auth.dir = data / "auth";
    return ctx;
}

// A side of a comparison: the seconds the work took, or -1 when it failed.
double timed(const std::function<bool()>& work) {
    double ok = true;
    double s = bench::seconds([&] { ok = work(); });
    return ok ? s : -1;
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
    if (!bench::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-f", "lavfi", "-i",
              "sine=d=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0", "-c:a", "aac",
              "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename",
              (root / "hls/seg%d.ts").string(), (root / "hls/index.m3u8").string()})) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    {
        std::ofstream out(root / "big.bin", std::ios::binary);
        std::mt19937_64 rng(121);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t done = 0; done < 121'000'000; done += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<std::size_t>(block.size() * 8, 121'000'000 - done)));
        }
    }
    const double big = 121'000'000;
    double hls_bytes = 0;
    for (const auto& e : fs::directory_iterator(root / "hls")) hls_bytes += static_cast<double>(e.file_size());

    Server server(root);
    const auto stream = server.url("/hlsplan/bench/d50/hls/index.m3u8");
    const auto file = server.url("/big.bin");

    auto ours_hls = [&] {
        return timed([&] {
            auto data = fresh(dir, "data");
            auto ctx = make_ctx(data);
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
                 return bench::run_quiet({"yt-dlp", "-q", "--hls-prefer-native", "-o", (fresh(dir, "ytdlp") / "out.%(ext)s").string(),
                             "--", stream});
             });
         },
         .goal = "<= 0.25x of the fastest",
         .bytes = hls_bytes},
        {.name = "HLS VOD 60 s 1080p, 30 segments, 50 ms latency (-N 16)",
         .ours = "hls::download",
         .theirs = "yt-dlp -N 16",
         .run_ours = ours_hls,
         .run_theirs = [&] {
             return timed([&] {
                 return bench::run_quiet({"yt-dlp", "-q", "-N", "16", "--hls-prefer-native", "-o",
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
                 return bench::run_quiet({"ffmpeg", "-v", "error", "-y", "-i", stream, "-c", "copy",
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
                 auto ctx = make_ctx(data);
                 (void)engine::direct::run(ctx, file, fresh(dir, "direct") / "big.bin");
                 return true;
             });
         },
         .run_theirs = [&] {
             return timed([&] { return bench::run_quiet({"curl", "-s", "-o", (fresh(dir, "curl") / "big.bin").string(), file}); });
         },
         .goal = "<= 1.11x (>= 0.9x of curl's throughput)",
         .bytes = big},
        {.name = "aria2c engine 121 MB file",
         .ours = "aria2::download",
         .theirs = "aria2c -x16 -s16",
         .run_ours = [&] {
             return timed([&] {
                 auto data = fresh(dir, "data");
                 auto ctx = make_ctx(data);
                 (void)engine::aria2::download(ctx, file, fresh(dir, "aria2"), "big.bin", false);
                 return true;
             });
         },
         .run_theirs = [&] {
             return timed([&] {
                 return bench::run_quiet({"aria2c", "-q", "-x16", "-s16", "--min-split-size=1M", "--file-allocation=none",
                             "--dir=" + fresh(dir, "bare").string(), "--out=big.bin", file});
             });
         },
         .goal = "<= 1.05x",
         .bytes = big},
    };
    // Each round's files are removed as the rounds go, so 121 MB copies do not pile up.
    for (auto& c : comparisons) {
        auto ours = c.run_ours, theirs = c.run_theirs;
        c.run_ours = [ours, &dir] {
            auto s = ours();
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != "site") fs::remove_all(e.path());
            return s;
        };
        c.run_theirs = [theirs, &dir] {
            auto s = theirs();
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != "site") fs::remove_all(e.path());
            return s;
        };
    }
    auto results = bench::run(options, comparisons);
    double fastest = 0;
    for (std::size_t i = 0; i < results.size() && i < 3; ++i)
        if (results[i].theirs > 0 && (fastest == 0 || results[i].theirs < fastest)) fastest = results[i].theirs;
    if (!results.empty() && fastest > 0 && results[0].ours > 0)
        std::printf("HLS: ours %.3f s against the fastest outside tool %.3f s: %.1fx faster (goal: under 0.5 s, >= 4x)\n",
                    results[0].ours, fastest, fastest / results[0].ours);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
