// Writing a large job (5,000 list entries, 10,000 segment states and attempts, 200 log lines)
// and a job event carrying it, against python3's json.dumps of the same documents. After the
// Google Benchmark runs it times both in one run and prints the ratio (the goal is 5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

#include "core/model/model.hpp"

namespace {

model::Job large_job() {
    model::Job j;
    j.id = 123456;
    j.title = "【合集】一个很长的播放列表 — Season 1 (2024) \"Director's cut\"";
    j.src = "youtube.com/playlist";
    j.url = "https://www.youtube.com/playlist?list=PLabcdefghijklmnopqrstuvwxyz012345";
    j.plat = "youtube";
    j.fmt = "MP4";
    j.dur = "12:34:56";
    j.thumb = "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg";
    j.size = 4321.123456;
    j.got = 1234.56789;
    j.speed = 12.345678;
    j.state = model::JobState::Run;
    j.phase = model::Phase::Dl;
    j.choose = true;
    j.listKind = "playlist";
    j.entries.reserve(5000);
    for (std::uint32_t i = 1; i <= 5000; ++i) {
        model::Entry e;
        e.id = fmt::format("vid{:08}", i);
        e.title = fmt::format("第 {} 集：Episode {} — a title with \"quotes\" and 中文", i, i);
        if (i % 3) e.dur = 60.0 * i / 7.0;
        if (i % 2) e.thumb = fmt::format("https://i.ytimg.com/vi/vid{:08}/hqdefault.jpg", i);
        e.url = fmt::format("https://www.youtube.com/watch?v=vid{:08}", i);
        e.n = i;
        if (i % 10 == 0) e.item = i;
        j.entries.push_back(std::move(e));
    }
    j.segs.resize(10000);
    j.tries.resize(10000);
    for (std::size_t i = 0; i < 10000; ++i) {
        j.segs[i] = static_cast<std::uint8_t>(i % 5);
        j.tries[i] = static_cast<std::uint8_t>(i % 3);
    }
    for (int i = 0; i < 200; ++i)
        j.log_lv(fmt::format("第 {} 段下载完成，速度 {:.2f} MB/s", i, i * 0.37), i % 7 ? "" : "warn");
    j.merge = 12.5;
    return j;
}

const model::Job& job() {
    static const model::Job j = large_job();
    return j;
}

const model::Event& event() {
    static const model::Event e{model::event::Job{std::make_shared<const model::Job>(job())}};
    return e;
}

void BM_JobText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(model::to_text(job()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model::to_text(job()).size()));
}
BENCHMARK(BM_JobText)->Unit(benchmark::kMillisecond);

void BM_JobValueThenDump(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::dump(model::to_json(job())));
}
BENCHMARK(BM_JobValueThenDump)->Unit(benchmark::kMillisecond);

void BM_EventText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(model::to_text(event()));
}
BENCHMARK(BM_EventText)->Unit(benchmark::kMillisecond);

// Seconds per call of `write`, averaged over enough calls to last about half a second.
template <class Write>
double seconds_per_call(Write&& write) {
    using clock = std::chrono::steady_clock;
    int n = 0;
    auto start = clock::now();
    double elapsed = 0;
    while (elapsed < 0.5) {
        benchmark::DoNotOptimize(write());
        ++n;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    }
    return elapsed / n;
}

// Seconds per json.dumps of the document in python3 (compact, UTF-8 kept, as ours), or a
// negative number when python3 cannot be run.
double python_seconds_per_dump(const std::string& document) {
    auto dir = std::filesystem::temp_directory_path();
    std::string path = (dir / "klipso-model-bench-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return -1;
    ::close(fd);
    std::ofstream(path, std::ios::binary) << document;
    const char* script =
        "import json,sys,time\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "n=0;t=time.perf_counter();e=0\n"
        "while e<0.5:\n"
        "  json.dumps(d,ensure_ascii=False,separators=(',',':'));n+=1;e=time.perf_counter()-t\n"
        "print(e/n)\n";
    std::string command = fmt::format("python3 -c \"{}\" '{}'", script, path);
    double seconds = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return seconds;
}

void compare(const char* what, const std::string& document, double ours) {
    double python = python_seconds_per_dump(document);
    if (python < 0) {
        fmt::print("{}: ours {:.3f} ms; python3 could not be run\n", what, ours * 1e3);
        return;
    }
    fmt::print("{} ({} KB): ours {:.3f} ms, python3 json.dumps {:.3f} ms, ratio {:.1f}x (goal >= 5x)\n", what,
               document.size() / 1000, ours * 1e3, python * 1e3, python / ours);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    compare("job", model::to_text(job()), seconds_per_call([] { return model::to_text(job()); }));
    compare("job event", model::to_text(event()), seconds_per_call([] { return model::to_text(event()); }));
    return 0;
}
