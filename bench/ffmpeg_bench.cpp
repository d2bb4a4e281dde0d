// Media runs against bare ffmpeg on the same files: a stream-copy conversion of a 2-minute
// 1080p MP4 against "ffmpeg -c copy", waveform peaks of one hour of sound against the bare
// decode to s16le, and a stream-copy join against "ffmpeg -f concat -safe 0 -c copy". After
// the Google Benchmark runs it prints each ratio of one run (the goal is within 1.05x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/media/ffmpeg.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    fs::path video, audio;
    tools::Toolbox tools;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "klipso-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        video = dir / "hd.mp4";
        audio = dir / "hour.m4a";
        sh(fmt::format("-f lavfi -i testsrc2=s=1920x1080:r=25:d=120 -f lavfi -i sine=d=120 -c:v libx264 -preset "
                       "ultrafast -b:v 8M -pix_fmt yuv420p -c:a aac -shortest '{}'",
                       video.string()));
        sh(fmt::format("-f lavfi -i 'sine=f=220:d=3600' -c:a aac -b:a 64k '{}'", audio.string()));
        tools.hw_encode = false;
        tools.data_dir = dir / "data";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void sh(const std::string& args) {
        auto cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    fs::path fresh(const std::string& name) {
        auto d = dir / name;
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> seconds;  // total wall time per benchmark name

template <class Work>
void timed(benchmark::State& state, const std::string& name, Work&& work) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        work();
        seconds[name] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}

void BM_ConvertCopy_Klipso(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "convert", [&] {
        auto out = f.fresh("convert");
        benchmark::DoNotOptimize(ffmpeg::convert({}, {}, f.tools, f.video, "MP4", [](double) {}, out));
    });
}
void BM_ConvertCopy_Bare(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "convert-bare", [&] {
        auto out = f.fresh("convert-bare");
        Fixture::sh(fmt::format("-i '{}' -c copy -movflags +faststart '{}'", f.video.string(), (out / "o.mp4").string()));
    });
}

void BM_Waveform_Klipso(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "waveform", [&] { benchmark::DoNotOptimize(ffmpeg::waveform({}, f.tools, f.audio, 1000)); });
}
void BM_Waveform_Bare(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "waveform-bare", [&] {
        Fixture::sh(fmt::format("-i '{}' -vn -ac 1 -ar 4000 -f s16le - > /dev/null", f.audio.string()));
    });
}

void BM_JoinCopy_Klipso(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "join", [&] {
        auto out = f.fresh("join");
        benchmark::DoNotOptimize(ffmpeg::concat({}, f.tools, {f.video, f.video}, out, [](double) {}));
    });
}
void BM_JoinCopy_Bare(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "join-bare", [&] {
        auto out = f.fresh("join-bare");
        auto list = out / "list.txt";
        std::ofstream(list) << "file '" << f.video.string() << "'\nfile '" << f.video.string() << "'\n";
        Fixture::sh(fmt::format("-f concat -safe 0 -i '{}' -map 0 -c copy -movflags +faststart '{}'", list.string(),
                                (out / "o.mp4").string()));
    });
}

// One bare ffprobe of the video: conversion and joining must probe their inputs before they
// can choose between stream copy and encoding, and that start-up is most of the difference.
void BM_Probe_Bare(benchmark::State& state) {
    auto& f = fixture();
    timed(state, "probe", [&] {
        auto cmd = fmt::format("ffprobe -v error -print_format json -show_format -show_streams '{}' > /dev/null",
                               f.video.string());
        if (std::system(cmd.c_str()) != 0) std::abort();
    });
}

BENCHMARK(BM_Probe_Bare)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertCopy_Klipso)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertCopy_Bare)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Waveform_Klipso)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Waveform_Bare)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCopy_Klipso)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCopy_Bare)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double probe = seconds["probe"];
    const std::pair<const char*, int> runs[] = {{"convert", 1}, {"waveform", 0}, {"join", 2}};
    for (auto [name, probes] : runs) {
        auto ours = seconds[name], bare = seconds[std::string(name) + "-bare"];
        if (!(ours > 0 && bare > 0)) continue;
        std::printf("%-9s klipso/bare ffmpeg = %.3fx (goal <= 1.05x)", name, ours / bare);
        if (probes > 0)
            std::printf("; without its %d ffprobe start(s) %.3fx", probes, (ours - probes * probe) / bare);
        std::printf("\n");
    }
    return 0;
}
