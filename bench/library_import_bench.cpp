// The desktop's `library_import` through the command door: 500 two-second clips dropped as one
// folder, against a shell loop running, for each clip, the ffprobe and the thumbnail ffmpeg
// command the import runs. Each round takes a new folder of hard links to the same clips, so
// that every round imports all 500 afresh and the same files are read by both sides. One round
// takes minutes: no warm-up, and one round is the measure (--rounds=1).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_desktop.hpp"
#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int CLIPS = 500;
constexpr double CLIP_SECS = 2.0;

// Ten different clips (the test pattern starts at another second in each), each copied to
// fifty files of their own: making five hundred with ffmpeg would take minutes on a busy machine.
void make_clips(const fs::path& dir) {
    constexpr int MADE = 10;
    const auto made = dir.parent_path() / "made";
    fs::create_directories(made);
    fs::create_directories(dir);
    std::atomic<int> next{0}, failed{0};
    auto work = [&] {
        for (int i; (i = next++) < MADE;) {
            if (bench::run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  fmt::format("testsrc2=s=320x240:r=25:d={}", i + CLIP_SECS), "-f", "lavfi", "-i",
                                  fmt::format("sine=f={}:d={}", 200 + 50 * i, i + CLIP_SECS), "-ss", std::to_string(i),
                                  "-t", fmt::format("{}", CLIP_SECS), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", (made / fmt::format("{}.mp4", i)).string()}) != 0)
                ++failed;
        }
    };
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < 5; ++i) workers.emplace_back(work);
    }
    if (failed) {
        std::fprintf(stderr, "ffmpeg could not make %d clips\n", failed.load());
        std::exit(1);
    }
    for (int i = 0; i < CLIPS; ++i)
        fs::copy_file(made / fmt::format("{}.mp4", i % MADE), dir / fmt::format("clip{:03}.mp4", i));
}

// A new folder of hard links to the clips.
fs::path linked(const fs::path& clips, const fs::path& parent, const std::string& name) {
    const auto dir = parent / name;
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(clips)) fs::create_hard_link(entry.path(), dir / entry.path().filename());
    return dir;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    const auto work = bench::fresh_folder();
    const auto clips = work / "clips";
    std::fprintf(stderr, "making %d clips ...\n", CLIPS);
    make_clips(clips);
    {
        bench::Desktop desktop;
        const auto toolbox = desktop.core().toolbox();
        const auto ffprobe = toolbox.path(tools::Tool::Ffprobe).string();
        const auto ffmpeg_exe = toolbox.path(tools::Tool::Ffmpeg).string();
        int rounds = 0;
        auto next_folder = [&](const char* side) { return linked(clips, work, fmt::format("{}-{}", side, ++rounds)); };

        auto ours = [&] {
            const auto dir = next_folder("ours");
            json::Value paths = json::Value::array();
            paths.push_back(dir.string());
            return bench::seconds([&] {
                auto report = bench::Desktop::call("library_import", {{"paths", paths}});
                if (report["added"].size() != CLIPS) {
                    std::fprintf(stderr, "the import added %zu of %d\n", report["added"].size(), CLIPS);
                    std::exit(1);
                }
            });
        };
        // The import's own commands: ffprobe's full probe, then the thumbnail at a tenth of the
        // clip into a file of its own.
        const std::string loop =
            "for f in \"$1\"/*.mp4; do " + quoted(ffprobe) +
            " -v error -print_format json -show_format -show_streams \"$f\" >/dev/null || exit 1; " +
            quoted(ffmpeg_exe) + " -hide_banner -nostdin -y -loglevel error -ss " +
            fmt::format("{:.2f}", ffmpeg::thumbnail_seek(CLIP_SECS)) +
            " -i \"$f\" -frames:v 1 -vf scale=960:-2 -q:v 4 \"$2/${f##*/}.jpg\" || exit 1; done";
        auto theirs = [&] {
            const auto dir = next_folder("theirs");
            const auto thumbs = work / fmt::format("thumbs-{}", rounds);
            fs::create_directories(thumbs);
            int status = -1;
            const double took =
                bench::seconds([&] { status = bench::run_quiet({"sh", "-c", loop, "sh", dir.string(), thumbs.string()}); });
            return status == 0 ? took : -1.0;
        };
        bench::main(argc, argv,
                    {{.name = fmt::format("import of {} two-second clips in one folder", CLIPS),
                      .ours = "klipso library_import",
                      .theirs = "sh loop: ffprobe + ffmpeg",
                      .run_ours = ours,
                      .run_theirs = theirs,
                      .goal = "<= 1.3x",
                      .warm_up = false}});
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
