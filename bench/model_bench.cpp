// Writing a large job (5,000 list entries, 10,000 segment states and attempts, 200 log lines)
// and a job event carrying it, against python3's json.dumps of the same documents (the goal is
// five times as fast for the text the events and the window take).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_support.hpp"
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
    j.segs.assign(10000, 0);
    j.tries.assign(10000, 0);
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

// A round of python3's json.dumps of the document (compact, UTF-8 kept, as ours): seconds per
// call averaged over half a second, or a negative number when python3 cannot be run.
bench::Round python_dump(std::string document) {
    return [document = std::move(document)] {
        auto dir = std::filesystem::temp_directory_path();
        std::string path = (dir / "klipso-model-bench-XXXXXX").string();
        int fd = ::mkstemp(path.data());
        if (fd < 0) return -1.0;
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
    };
}

// A round of ours: seconds per call averaged over half a second, as python's.
template <class Write>
bench::Round ours(Write write) {
    return [write] { return bench::seconds_per_call([&] { bench::keep(write()); }, 0.5); };
}

}  // namespace

int main(int argc, char** argv) {
    const model::Job& j = job();
    const std::string job_text = model::to_text(j), event_text = model::to_text(event());
    return bench::main(argc, argv,
                       {{.name = fmt::format("job as text ({} KB)", job_text.size() / 1000),
                         .ours = "klipso model::to_text",
                         .theirs = "python3 json.dumps",
                         .run_ours = ours([&] { return model::to_text(j); }),
                         .run_theirs = python_dump(job_text),
                         .goal = "<= 0.2x"},
                        // The tree serves the rare answers and queue.json; no event takes it any
                        // more (the window forwards the text), so it keeps no goal of its own.
                        {.name = "job as a JSON tree, then dumped (not on the event path)",
                         .ours = "klipso to_json + json::dump",
                         .theirs = "python3 json.dumps",
                         .run_ours = ours([&] { return json::dump(model::to_json(j)); }),
                         .run_theirs = python_dump(job_text)},
                        {.name = fmt::format("job event as text ({} KB)", event_text.size() / 1000),
                         .ours = "klipso model::to_text",
                         .theirs = "python3 json.dumps",
                         .run_ours = ours([&] { return model::to_text(event()); }),
                         .run_theirs = python_dump(event_text),
                         .goal = "<= 0.2x"}});
}
