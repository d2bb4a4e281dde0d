// The MCP answer of a share_video result with 20 key frames (1080p JPEGs made by ffmpeg), as
// the compact line that goes out, against coreutils `base64 -w0` of the same 20 files.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"
#include "core/api/mcp.hpp"

namespace {

constexpr int FRAMES = 20;

struct Frames {
    std::filesystem::path dir;
    std::vector<std::string> files;
    double bytes = 0;
};

// The static is filled on the first call only, so ffmpeg runs once and each later call returns the
// same folder and paths. Both sides call this before their clock starts, which keeps the making of
// the frames out of the measure.
const Frames& frames() {
    static const Frames made = [] {
        Frames f;
        f.dir = bench::fresh_folder();
        // Twenty different 1080p frames from a moving test pattern, at a quality share_video uses.
        if (bench::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1", "-frames:v",
                              std::to_string(FRAMES), "-q:v", "3", (f.dir / "frame_%02d.jpg").string()}) != 0)
            std::abort();
        // ffmpeg numbers its image files from 1, so the names run from frame_01.jpg to
        // frame_20.jpg; counting from 0 would ask for a file that does not exist, and file_size
        // would throw.
        for (int i = 1; i <= FRAMES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%02d.jpg", i);
            f.files.push_back((f.dir / name).string());
            // Sums the JPEG sizes on disk, before base64 makes them about a third larger.
            f.bytes += static_cast<double>(std::filesystem::file_size(f.files.back()));
        }
        return f;
    }();
    return made;
}

double ours() {
    const auto& f = frames();
    json::Value result = json::Value::object();
    result["dir"] = f.dir.string();
    result["markdown"] = "# A video\n\nTranscript and key frames.";
    result["frames"] = f.files;
    result["asset_id"] = 1;
    // The result holds paths, not image data, and is built before the clock starts; the
    // conversion, the dump and the newline are timed.
    return bench::seconds([&] {
        auto line = json::dump(mcp::to_content("share_video", result));
        line.push_back('\n');
        bench::keep(line);
    });
}

double theirs() {
    const auto& f = frames();
    // One process per file, so the time includes twenty process starts.
    return bench::seconds([&] {
        for (const auto& file : f.files) bench::run_quiet({"base64", "-w0", file});
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::main(argc, argv,
                                   {{.name = "share_video answer, 20 frames of 1080p",
                                     .ours = "mcp::to_content + line",
                                     .theirs = "base64 -w0 (x20)",
                                     .run_ours = ours,
                                     .run_theirs = theirs,
                                     .goal = "<= 1.5x",
                                     .bytes = frames().bytes}});
    // With an error code, remove_all does not throw on a file system error, so the benchmark's
    // status is still returned.
    std::error_code ignored;
    std::filesystem::remove_all(frames().dir, ignored);
    return status;
}
