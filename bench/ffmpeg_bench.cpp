// Media runs against bare ffmpeg on the same files: a stream-copy conversion of a 2-minute
// 1080p MP4 against "ffmpeg -c copy", waveform peaks of one hour of sound against the bare
// decode to s16le, and a stream-copy join against "ffmpeg -f concat -safe 0 -c copy" (the goal
// is within 1.05x).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

// Holds the inputs that the timed functions share, in a temporary folder that also takes their
// outputs and is removed with the object.
struct Fixture {
    fs::path dir;
    fs::path video, audio;
    tools::Toolbox tools;

    Fixture() {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string, and dir is
        // set only after the real name is known.
        std::string tmpl = (fs::temp_directory_path() / "klipso-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        video = dir / "hd.mp4";
        audio = dir / "hour.m4a";
        // H.264 and AAC in an MP4 can be copied into another MP4 without encoding, which the bare
        // conversion and join depend on.
        sh(fmt::format("-f lavfi -i testsrc2=s=1920x1080:r=25:d=120 -f lavfi -i sine=d=120 -c:v libx264 -preset "
                       "ultrafast -b:v 8M -pix_fmt yuv420p -c:a aac -shortest '{}'",
                       video.string()));
        sh(fmt::format("-f lavfi -i 'sine=f=220:d=3600' -c:a aac -b:a 64k '{}'", audio.string()));
        tools.hw_encode = false;
        tools.data_dir = dir / "data";
    }
    ~Fixture() {
        // With an error code remove_all does not throw on a failed deletion; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The arguments pass through a shell, so callers put paths in single quotes and may redirect
    // output. A failed command aborts the run, so its time never enters a figure.
    static void sh(const std::string& args) {
        auto cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    // Empties the folder as well as creating it, so a round never finds the output of the one
    // before. Callers do this before their timer starts.
    fs::path fresh(const std::string& name) {
        auto d = dir / name;
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }
};

// The inputs are made on the first call. Each timed function calls this before its timer starts,
// so making them is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

double convert() {
    auto& f = fixture();
    auto out = f.fresh("convert");
    return bench::seconds([&] { bench::keep(ffmpeg::convert({}, {}, f.tools, f.video, "MP4", [](double) {}, out)); });
}
double convert_bare() {
    auto& f = fixture();
    auto out = f.fresh("convert-bare");
    return bench::seconds([&] {
        Fixture::sh(fmt::format("-i '{}' -c copy -movflags +faststart '{}'", f.video.string(), (out / "o.mp4").string()));
    });
}

double waveform() {
    auto& f = fixture();
    return bench::seconds([&] { bench::keep(ffmpeg::waveform({}, f.tools, f.audio, 1000)); });
}
double waveform_bare() {
    auto& f = fixture();
    // Mono at 4000 samples a second and 2 bytes each makes 3600 x 4000 x 2 = 28.8 MB for the hour,
    // all discarded.
    return bench::seconds(
        [&] { Fixture::sh(fmt::format("-i '{}' -vn -ac 1 -ar 4000 -f s16le - > /dev/null", f.audio.string())); });
}

double join() {
    auto& f = fixture();
    auto out = f.fresh("join");
    return bench::seconds([&] { bench::keep(ffmpeg::concat({}, f.tools, {f.video, f.video}, out, [](double) {})); });
}
double join_bare() {
    auto& f = fixture();
    auto out = f.fresh("join-bare");
    auto list = out / "list.txt";
    return bench::seconds([&] {
        // The temporary stream closes at the end of this statement, so the list is complete on
        // disk before ffmpeg opens it. The listed paths are absolute, which the concat demuxer
        // accepts only with -safe 0.
        std::ofstream(list) << "file '" << f.video.string() << "'\nfile '" << f.video.string() << "'\n";
        Fixture::sh(fmt::format("-f concat -safe 0 -i '{}' -map 0 -c copy -movflags +faststart '{}'", list.string(),
                                (out / "o.mp4").string()));
    });
}

// One bare ffprobe of the video: conversion and joining must probe their inputs before they
// can choose between stream copy and encoding, and that start-up is most of the difference.
double probe_bare() {
    auto& f = fixture();
    auto cmd = fmt::format("ffprobe -v error -print_format json -show_format -show_streams '{}' > /dev/null",
                           f.video.string());
    return bench::seconds([&] {
        if (std::system(cmd.c_str()) != 0) std::abort();
    });
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    // The names convert and join are matched again in the probing table below, so a renamed
    // comparison needs the same change there.
    auto results = bench::run(options, {{.name = "convert", .ours = "klipso ffmpeg::convert", .theirs = "ffmpeg -c copy",
                                         .run_ours = convert, .run_theirs = convert_bare, .goal = "<= 1.05x"},
                                        {.name = "waveform", .ours = "klipso ffmpeg::waveform",
                                         .theirs = "ffmpeg decode to s16le", .run_ours = waveform,
                                         .run_theirs = waveform_bare, .goal = "<= 1.05x"},
                                        {.name = "join", .ours = "klipso ffmpeg::concat", .theirs = "ffmpeg -f concat",
                                         .run_ours = join, .run_theirs = join_bare, .goal = "<= 1.05x"}});
    std::vector<double> probes;
    for (int i = 0; i < options.rounds; ++i) probes.push_back(probe_bare());
    const double probe = bench::median(probes);
    std::printf("bare ffprobe start: median %.3f ms\n", probe * 1e3);
    // Conversion probes its input once, joining both inputs.
    const std::pair<const char*, int> probing[] = {{"convert", 1}, {"join", 2}};
    // For example, a join of 0.50 s against 0.40 s is 1.25x; with a probe of 0.05 s it becomes
    // (0.50 - 2 x 0.05) / 0.40 = 1.000x. Waveform has no entry in the table and gets no such line.
    for (const auto& r : results)
        for (auto [name, count] : probing)
            if (r.name == name && r.ratio() > 0)
                std::printf("%-9s without its %d ffprobe start(s): %.3fx\n", name, count, (r.ours - count * probe) / r.theirs);
    return 0;
}
