// What the direct-download benchmarks share: the 121 MB MP4 they serve, clips made with ffmpeg,
// and the two outside steps of a download that a user's curl does not take, each alone and
// together as the pipeline's floor: aria2c as the pipeline runs it and the library thumbnail.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/aria2.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/mp4.hpp"
#include "core/tools/tools.hpp"

namespace bench {

// Runs ffmpeg with the words of `args` (split on spaces) and `out` last; whether it succeeded.
inline bool make_clip(const std::string& args, const std::filesystem::path& out) {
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

// The 121 MB direct file: noise keeps the encoder from shrinking the picture, the size cap
// stops it at 121 MB.
inline bool make_big_mp4(const std::filesystem::path& out) {
    return make_clip("-f lavfi -i testsrc2=s=1280x720:r=30:d=600,noise=alls=60:allf=t -f lavfi -i sine=d=600 "
                     "-c:v mpeg4 -q:v 2 -c:a aac -fs 121000000 -movflags +faststart",
                     out);
}

// Seconds of aria2c fetching `link` into `dir`/big.mp4 with the arguments the pipeline hands it
// (the switch an aria2c older than 1.37 refuses left out, as the engine does; written straight
// through, without aria2c's own cache), or -1 when it failed. The file is left in place.
inline double aria2c_fetch(const std::string& link, const std::filesystem::path& dir, std::uint32_t threads) {
    static const bool digest = [] {
        auto version = testing_support::run({"aria2c", "--version"}).out;
        int major = 0, minor = 0;
        (void)std::sscanf(version.c_str(), "aria2 version %d.%d", &major, &minor);
        return major > 1 || (major == 1 && minor >= 37);
    }();
    std::vector<std::string> argv{"aria2c", "--all-proxy="};
    for (auto& a : engine::aria2::args(dir, "big.mp4", threads, {}, std::nullopt))
        if (digest || a != "--no-want-digest-header=true") argv.push_back(std::move(a));
    argv.insert(argv.end(), {"--disk-cache=0", "--", link});
    int status = -1;
    const double secs = seconds([&] { status = testing_support::run_quiet(argv); });
    return status == 0 ? secs : -1;
}

// `aria2c_fetch` with the file removed afterwards.
inline double aria2c_as_pipeline(const std::string& link, const std::filesystem::path& dir, std::uint32_t threads) {
    const double secs = aria2c_fetch(link, dir, threads);
    std::error_code ec;
    std::filesystem::remove(dir / "big.mp4", ec);
    return secs;
}

// Seconds of the library thumbnail of `file` into `out`, made as filing makes it, or -1.
inline double library_thumbnail(const std::filesystem::path& file, const std::filesystem::path& out) {
    static const tools::Toolbox box;
    const auto facts = mp4::info(file);
    try {
        return seconds([&] {
            ffmpeg::thumbnail({}, box, file, out, "video", facts ? facts->duration : std::nullopt);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thumbnail: %s\n", e.what());
        return -1;
    }
}

// The outside work of a direct job done by hand, the floor of the pipeline: aria2c as the
// pipeline runs it, then the library thumbnail of the fetched file. Each step's seconds are
// added to `split` when given; the files are removed afterwards.
struct FloorSplit {
    std::vector<double> aria2, thumbnail;
};
inline double pipeline_floor(const std::string& link, const std::filesystem::path& dir, std::uint32_t threads,
                             FloorSplit* split = nullptr) {
    const double fetched = aria2c_fetch(link, dir, threads);
    const double thumb = fetched < 0 ? -1 : library_thumbnail(dir / "big.mp4", dir / "thumb.jpg");
    std::error_code ec;
    std::filesystem::remove(dir / "big.mp4", ec);
    std::filesystem::remove(dir / "thumb.jpg", ec);
    if (fetched < 0 || thumb < 0) return -1;
    if (split) {
        split->aria2.push_back(fetched);
        split->thumbnail.push_back(thumb);
    }
    return fetched + thumb;
}

}  // namespace bench
