// The whole job pipeline against what a user would do by hand, served on loopback by our own HTTP
// server inside this process (the tests' python server would limit aria2c's parallel ranges), in
// one run:
//   - a direct 121 MB MP4 added to the queue (probe, download, media check, thumbnail, library
//     item) against "curl -o" of the same file plus one "ffprobe": in this process, and as a
//     whole process (pipeline_driver, started per round as curl and ffprobe are: opening the
//     data folder and library, the job, exit);
//   - the transfer alone: aria2c with the arguments the pipeline gives it against "curl -o";
//   - the fixed cost of a job on its own: the same on a 3 s clip, where the transfer is nothing.
// The jobs' floor is the outside work the pipeline must do, by hand: aria2c with the pipeline's
// arguments, then the library thumbnail of the fetched file.
// After the timed rounds, one traced job of each size shows where its time goes: the job's
// events and the start and end of every outside program it ran, on one clock.
// Usage: pipeline_bench [--rounds=N] [--filter=TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench_core.hpp"
#include "bench/bench_direct.hpp"
#include "bench/bench_site.hpp"
#include "bench/bench_support.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

// Seconds since the epoch: the clock the traced programs write too.
double wall() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds the link to the queue and waits for its run to end; the seconds it took, or -1 when the
// job did not end done. `id` receives the job's id, `ended` the wall-clock end.
double through_queue(const queue::Core& core, const std::string& link, std::uint64_t* id = nullptr,
                     double* ended = nullptr) {
    model::AddRequest req;
    req.url = link;
    req.origin = "ui";
    auto start = std::chrono::steady_clock::now();
    auto job = core.add(req);
    if (id) *id = job->id;
    // Woken by the run's end rather than looking every few milliseconds, which would add up to
    // a look's interval to a job of 200 ms.
    auto j = core.wait(job->id);
    const double secs = since(start);
    if (ended) *ended = wall();
    // The job's thread is let go before the next round starts.
    while (core.is_running(job->id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (j->path) fs::remove(*j->path);
    if (j->state != model::JobState::Done) {
        std::fprintf(stderr, "job failed: %s\n", j->err.value_or("").c_str());
        return -1;
    }
    return secs;
}

// The two halves of the work by hand, per round.
struct Split {
    std::vector<double> fetch, probe;
};

double by_hand(const std::string& link, const fs::path& out, Split* split = nullptr) {
    auto start = std::chrono::steady_clock::now();
    bool ok = testing_support::run_quiet({"curl", "-s", "-o", out.string(), link}) == 0;
    double fetched = since(start);
    ok = ok && testing_support::run_quiet({"ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                                           "-show_streams", out.string()}) == 0;
    double secs = since(start);
    fs::remove(out);
    if (!ok) return -1;
    if (split) {
        split->fetch.push_back(fetched);
        split->probe.push_back(secs - fetched);
    }
    return secs;
}

// The same job by pipeline_driver, a program of its own with a data folder of its own.
double by_driver(const fs::path& data, const fs::path& save, const std::string& link) {
    static const auto driver = fs::read_symlink("/proc/self/exe").parent_path() / "pipeline_driver";
    auto start = std::chrono::steady_clock::now();
    auto ran = testing_support::run({driver.string(), data.string(), save.string(), link});
    double secs = since(start);
    while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
    if (!ran.out.empty()) fs::remove(ran.out);
    return ran.status == 0 ? secs : -1;
}

// ---- where a job's time goes ----

struct Mark {
    double at = 0;  // wall-clock seconds
    std::string what;
};

// Stand-ins named like the tools, which note when each run starts and ends and hand the run to
// the real program. Only the traced rounds use them: bash's start adds a few milliseconds.
class Tracer {
public:
    Tracer(const fs::path& dir, const tools::Toolbox& box) : dir_(dir), log_(dir / "runs.log") {
        fs::create_directories(dir);
        for (auto [tool, name] : {std::pair{tools::Tool::Ffmpeg, "ffmpeg"}, std::pair{tools::Tool::Ffprobe, "ffprobe"},
                                  std::pair{tools::Tool::Aria2c, "aria2c"}}) {
            auto real = box.command(tool).program;
            auto script = dir / name;
            std::ofstream(script) << "#!/bin/bash\n"
                                  << "echo \"$EPOCHREALTIME start " << name << " $1\" >> '" << log_.string() << "'\n"
                                  << "[ \"$1\" = --mark ] && exit 0\n'"
                                  << real.string() << "' \"$@\"\nrc=$?\n"
                                  << "echo \"$EPOCHREALTIME end " << name << " $1\" >> '" << log_.string() << "'\n"
                                  << "exit $rc\n";
            ::chmod(script.c_str(), 0755);
        }
    }
    [[nodiscard]] const fs::path& dir() const { return dir_; }
    // How late a stand-in notes its start after it was started (bash's own start-up): the
    // median of a few runs that only note it.
    [[nodiscard]] double startup() const {
        std::vector<double> late;
        for (int i = 0; i < 5; ++i) {
            clear();
            const double before = wall();
            (void)testing_support::run_quiet({(dir_ / "aria2c").string(), "--mark"});
            std::ifstream in(log_);
            double at = 0;
            if (in >> at) late.push_back(at - before);
        }
        return bench::median(late);
    }
    void clear() const { std::ofstream(log_, std::ios::trunc); }
    // Every run but the version queries, as marks.
    [[nodiscard]] std::vector<Mark> marks() const {
        std::vector<Mark> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string at, edge, name, first;
            words >> at >> edge >> name >> first;
            if (first == "--version" || first == "-version" || first == "--mark") continue;
            out.push_back({std::atof(at.c_str()), name + (edge == "start" ? " started" : " ended")});
        }
        return out;
    }

private:
    fs::path dir_, log_;
};

// Notes the moment each job event arrives. A busy machine may wake the reader late, so a step
// whose change stamps the job (a log line, "probeAt", "doneAt", in milliseconds) takes that
// stamp instead.
class Watch {
public:
    explicit Watch(const queue::Core& core) : rx_(core.subscribe()), thread_([this](std::stop_token stop) { loop(stop); }) {}

    // The first event of the job that shows each step.
    [[nodiscard]] std::vector<Mark> marks(std::uint64_t id) const {
        std::lock_guard lock(lock_);
        std::vector<Mark> out;
        auto first = [&](const char* what, auto&& shows, auto&& stamp) {
            for (const auto& [at, job] : seen_)
                if (job->id == id && shows(*job)) {
                    std::optional<std::int64_t> ms = stamp(*job);
                    out.push_back({ms ? static_cast<double>(*ms) / 1e3 : at, what});
                    return;
                }
        };
        auto last_line = [](const model::Job& j) -> std::optional<std::int64_t> {
            if (j.log.empty()) return std::nullopt;
            return j.log.back().time;
        };
        auto none = [](const model::Job&) -> std::optional<std::int64_t> { return std::nullopt; };
        first("job started (scheduler)", [](const model::Job& j) { return j.state == model::JobState::Run; }, last_line);
        first("probe begun (link, credentials)", [](const model::Job& j) { return j.probeAt.has_value(); },
              [](const model::Job& j) { return j.probeAt; });
        first("download announced (head probe)", [](const model::Job& j) { return j.phase == model::Phase::Dl; },
              last_line);
        first("filed (library insert)", [](const model::Job& j) { return j.assetId.has_value(); }, none);
        first("done (completion)", [](const model::Job& j) { return j.state == model::JobState::Done; },
              [](const model::Job& j) { return j.doneAt; });
        // The item is filed before the job is done: a late arrival of its event says nothing.
        if (out.size() >= 2 && out[out.size() - 2].what.starts_with("filed") && out.back().at < out[out.size() - 2].at)
            out[out.size() - 2].at = out.back().at;
        return out;
    }

private:
    void loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto item = rx_.recv(stop, std::chrono::milliseconds(200));
            if (!item) continue;
            auto* event = std::get_if<queue::EventRef>(&*item);
            if (!event) continue;
            if (auto* job = std::get_if<model::event::Job>(&(*event)->payload)) {
                std::lock_guard lock(lock_);
                seen_.emplace_back(wall(), job->job);
            }
        }
    }

    queue::Receiver rx_;
    mutable std::mutex lock_;
    std::vector<std::pair<double, queue::JobRef>> seen_;
    std::jthread thread_;
};

// One traced job: the tool stand-ins in place, one warm-up job (the engine's version query)
// and the traced one; prints each step with the time since the previous one.
void breakdown(const queue::Core& core, const Tracer& tracer, const std::string& warm_up, const std::string& link,
               const char* title) {
    auto plain = core.settings();
    auto traced = plain;
    traced.ffmpeg_path = (tracer.dir() / "ffmpeg").string();
    traced.aria2_path = (tracer.dir() / "aria2c").string();
    core.set_settings(traced);
    Watch watch(core);
    (void)through_queue(core, warm_up);
    tracer.clear();
    std::uint64_t id = 0;
    double ended = 0;
    const double added = wall();
    const double secs = through_queue(core, link, &id, &ended);
    core.set_settings(plain);
    if (secs < 0) return;
    auto marks = watch.marks(id);
    auto runs = tracer.marks();
    marks.insert(marks.end(), runs.begin(), runs.end());
    marks.push_back({ended, "run ended (queue file, waiters)"});
    std::ranges::stable_sort(marks, {}, &Mark::at);
    std::printf("%s, one traced job (%.1f ms; times since the previous step; a program's start includes "
                "about %.1f ms of its tracing stand-in's own start-up)\n",
                title, (ended - added) * 1e3, tracer.startup() * 1e3);
    double before = added;
    for (const auto& m : marks) {
        std::printf("  %-36s %9.1f ms\n", m.what.c_str(), (m.at - before) * 1e3);
        before = m.at;
    }
    std::fflush(stdout);
}

constexpr const char* WHOLE = "direct 121 MB MP4: queue to library vs curl + ffprobe";
constexpr const char* WHOLE_PROCESS = "direct 121 MB MP4 as a whole process: pipeline_driver vs curl + ffprobe";
constexpr const char* TRANSFER = "transfer of the 121 MB MP4 alone: aria2c as the pipeline runs it vs curl";
constexpr const char* FIXED = "fixed cost of a job (3 s clip): queue to library vs curl + ffprobe";

// The 121 MB job split into the transfer and the rest on both sides: ours is the pipeline's
// median less aria2c's alone, theirs the two halves of the work by hand.
void print_split(const std::vector<bench::Result>& results, const Split& big, const Split& small) {
    auto find = [&](const char* name) -> const bench::Result* {
        for (const auto& r : results)
            if (r.name == name && r.ours > 0 && r.theirs > 0) return &r;
        return nullptr;
    };
    auto line = [](const char* what, const char* ours, double a, const char* theirs, double b) {
        std::printf("  %-22s %-8s %8.1f ms   %-8s %8.1f ms   %.2fx\n", what, ours, a * 1e3, theirs, b * 1e3, a / b);
    };
    const auto* whole = find(WHOLE);
    const auto* transfer = find(TRANSFER);
    if (whole && transfer && !big.probe.empty()) {
        std::printf("121 MB job split (medians; klipso's rest = its whole job less aria2c alone)\n");
        line("transfer", "aria2c", transfer->ours, "curl -o", transfer->theirs);
        line("the rest", "klipso", whole->ours - transfer->ours, "ffprobe", bench::median(big.probe));
    }
    if (!small.fetch.empty())
        std::printf("3 s clip by hand (medians): curl -o %.1f ms, ffprobe %.1f ms\n", bench::median(small.fetch) * 1e3,
                    bench::median(small.probe) * 1e3);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    auto root = fs::temp_directory_path() / ("klipso-pipeline-bench-" + std::to_string(::getpid()));
    auto www = root / "www", data = root / "data", save = root / "save", theirs = root / "theirs";
    for (auto& d : {www, data, save, theirs}) fs::create_directories(d);

    if (!bench::make_big_mp4(www / "big.mp4") ||
        !bench::make_clip("-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=d=3 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -c:a aac -shortest",
                www / "small.mp4")) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    const double big_bytes = static_cast<double>(fs::file_size(www / "big.mp4"));
    bench::Site server(www, std::chrono::milliseconds(0), "video/mp4");

    auto core = bench::pipeline_core(data, save.string());
    const auto threads = core.settings().threads;

    Split big_split, small_split;
    bench::FloorSplit big_floor, small_floor;
    const auto floor_dir = root / "floor";
    fs::create_directories(floor_dir);
    auto floor_of = [&](const char* path, bench::FloorSplit* split) {
        return [&, path, split] { return bench::pipeline_floor(server.url(path), floor_dir, threads, split); };
    };
    constexpr const char* FLOOR = "aria2c + thumbnail by hand";
    auto results = bench::run(options,
               {
                   {.name = WHOLE,
                    .ours = "klipso pipeline",
                    .theirs = "curl -o + ffprobe",
                    .run_ours = [&] { return through_queue(core, server.url("/big.mp4")); },
                    .run_theirs = [&] { return by_hand(server.url("/big.mp4"), theirs / "big.mp4", &big_split); },
                    .goal = "<= 1.5x",
                    .bytes = big_bytes,
                    .floor = FLOOR,
                    .run_floor = floor_of("/big.mp4", &big_floor),
                    // The floor's sixteen aria2c connections share two cores with this server:
                    // five of its medians moved by a fifth within one run.
                    .rounds = 11},
                   {.name = WHOLE_PROCESS,
                    .ours = "pipeline_driver",
                    .theirs = "curl -o + ffprobe",
                    .run_ours = [&] { return by_driver(root / "driver-data", save, server.url("/big.mp4")); },
                    .run_theirs = [&] { return by_hand(server.url("/big.mp4"), theirs / "big.mp4"); },
                    .goal = "<= 1.5x",
                    .bytes = big_bytes,
                    .floor = FLOOR,
                    .run_floor = floor_of("/big.mp4", nullptr),
                    .rounds = 11},
                   {.name = TRANSFER,
                    .ours = "aria2c (pipeline arguments)",
                    .theirs = "curl -o",
                    .run_ours = [&] { return bench::aria2c_as_pipeline(server.url("/big.mp4"), theirs, threads); },
                    .run_theirs =
                        [&] {
                            auto start = std::chrono::steady_clock::now();
                            bool ok = testing_support::run_quiet({"curl", "-s", "-o", (theirs / "big.mp4").string(),
                                                                  server.url("/big.mp4")}) == 0;
                            double secs = since(start);
                            fs::remove(theirs / "big.mp4");
                            return ok ? secs : -1;
                        },
                    .bytes = big_bytes},
                   {.name = FIXED,
                    .ours = "klipso pipeline",
                    .theirs = "curl -o + ffprobe",
                    .run_ours = [&] { return through_queue(core, server.url("/small.mp4")); },
                    .run_theirs = [&] { return by_hand(server.url("/small.mp4"), theirs / "small.mp4", &small_split); },
                    .floor = FLOOR,
                    .run_floor = floor_of("/small.mp4", &small_floor),
                    // A round takes half a second. The thumbnail's ffmpeg alone spreads from
                    // 110 to 170 ms from one start to the next on two cores, and medians of
                    // fifteen rounds still moved the ratio by a tenth between runs.
                    .rounds = 31},
               });
    print_split(results, big_split, small_split);
    for (auto [title, split] : {std::pair{"121 MB MP4", &big_floor}, std::pair{"3 s clip", &small_floor}})
        if (split->aria2.size() > 1) {
            // The first figures come from the comparison's warm-up round.
            split->aria2.erase(split->aria2.begin());
            split->thumbnail.erase(split->thumbnail.begin());
            std::printf("%s floor's steps (medians): aria2c %.1f ms, thumbnail %.1f ms\n", title,
                        bench::median(split->aria2) * 1e3, bench::median(split->thumbnail) * 1e3);
        }
    std::fflush(stdout);

    Tracer tracer(root / "trace", core.toolbox());
    if (options.filter.empty() || options.filter.find("121") != std::string::npos)
        breakdown(core, tracer, server.url("/small.mp4"), server.url("/big.mp4"), "direct 121 MB MP4");
    if (options.filter.empty() || options.filter.find("fixed") != std::string::npos)
        breakdown(core, tracer, server.url("/small.mp4"), server.url("/small.mp4"), "3 s clip");

    core.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
