// The queue's hot paths at scale: one scheduler pass and one save of queue.json (one job
// changed since the last) with 1,000 and 10,000 jobs, a progress update of a job with 10,000
// segments (against one with 10), an add with 300 jobs listed (the caller's wait against an add
// that writes queue.json itself), and events per second through the channel to 4 receivers.
// No outside tool does this work, so the figures stand alone with their growth ratios (median
// of several rounds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_jobs.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/base/json.hpp"
#include "core/model/model.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_us(int rounds, const std::function<void()>& work) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto a = Clock::now();
        work();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::ranges::sort(t);
    return t[t.size() / 2];
}

struct Bench {
    fs::path dir;
    queue::Core core;

    // A core over a fresh data folder; with `jobs`, an owner that finds that many jobs in
    // queue.json, as after a restart.
    static Bench make(bool owner, std::size_t jobs = 0) {
        auto dir = fs::temp_directory_path() / fmt::format("klipso-queue-bench-{}-{}", ::getpid(), owner);
        fs::remove_all(dir);
        if (jobs > 0) bench::save_jobs(dir / "data/queue.json", jobs);
        queue::Options o;
        o.paths = config::Paths::portable(dir);
        o.owner = owner;
        o.scheduler = false;
        o.sweep_leftovers = false;
        // Runs wait until they are cancelled, so the running set stays put between passes.
        o.services.pipeline = [](const queue::Core&, std::uint64_t, const queue::Run& run) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, run.cancel, [] { return false; });
        };
        // No engine check from a benchmark.
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
        return Bench{dir, queue::Core::open(std::move(o))};
    }
    ~Bench() {
        core.shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

int main() {
    std::printf("queue benchmark (median of rounds)\n");

    double pass[2], save[2];
    std::size_t sizes[2] = {1000, 10000};
    for (int k = 0; k < 2; ++k) {
        auto b = Bench::make(true, sizes[k]);
        queue::schedule_once(b.core);  // the first pass starts the runs; later ones change nothing
        pass[k] = median_us(21, [&] { queue::schedule_once(b.core); });
        // As after a user's action: one job changed since the last save.
        queue::JobHandle changed(b.core, b.core.jobs().front()->id);
        save[k] = median_us(7, [&] {
            changed.update([](model::Job& j) { j.got += 0.5; });
            b.core.persist_queue();
        });
        std::printf("  %6zu jobs: scheduler pass %9.1f us   queue.json save, one job changed %10.1f us (%zu bytes)\n",
                    sizes[k], pass[k], save[k], fs::file_size(b.dir / "data/queue.json"));
    }
    std::printf("  growth 1,000 -> 10,000 jobs (10x work): pass %.1fx, save %.1fx (goal: pass < 1000 us at 1,000 jobs, linear)\n",
                pass[1] / pass[0], save[1] / save[0]);

    {
        // Adding with 300 jobs listed, as the desktop's main loop calls it: what the caller waits
        // for now, against the save of queue.json it waited for when the save was its own. Each
        // add's save is written before the next add, outside the timing.
        auto b = Bench::make(true, 300);
        model::AddRequest req;
        int n = 0;
        auto next = [&] {
            req.url = fmt::format("https://example.com/add?v={}", ++n);
            return b.core.add(req);
        };
        std::vector<double> waits;
        for (int i = 0; i < 21; ++i) {
            auto a = Clock::now();
            (void)next();
            waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            b.core.flush_queue();
        }
        std::ranges::sort(waits);
        const double add = waits[waits.size() / 2];
        const double saved = median_us(21, [&] {
            (void)next();
            b.core.persist_queue();
        });
        std::printf("  add with 300 jobs listed: the caller waits %.1f us; an add that writes queue.json itself %.1f us "
                    "(ratio %.3fx)\n",
                    add, saved, add / saved);
    }

    {
        auto b = Bench::make(false);
        model::AddRequest req;
        req.url = "https://example.com/watch?v=1";
        auto first = b.core.add(req);
        req.url = "https://example.com/watch?v=2";
        auto second = b.core.add(req);
        queue::JobHandle big(b.core, first->id), small(b.core, second->id);
        big.update([](model::Job& j) { j.segs.assign(10000, 2); j.tries.assign(10000, 1); });
        small.update([](model::Job& j) { j.segs.assign(10, 2); j.tries.assign(10, 1); });
        auto rx = b.core.subscribe();  // a listener, so each update also sends its event
        double got = 0;
        auto step = [&](queue::JobHandle& h) {
            return median_us(2001, [&] {
                h.update([&](model::Job& j) {
                    j.got = (got += 0.5);
                    j.speed = 3.2;
                    j.segs[7] = 1;
                });
                (void)rx.try_recv();
            });
        };
        double t_big = step(big), t_small = step(small);
        std::printf("  progress update: 10,000 segments %.2f us, 10 segments %.2f us, ratio %.2fx\n", t_big, t_small,
                    t_big / t_small);
    }

    {
        auto b = Bench::make(false);
        constexpr int N = 200'000;
        std::atomic<int> ready{0};
        std::vector<std::jthread> readers;
        std::atomic<std::uint64_t> seen{0};
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                auto rx = b.core.subscribe();
                ++ready;
                std::uint64_t n = 0;
                while (n < std::uint64_t(N)) {
                    auto item = rx.recv({}, std::chrono::seconds(5));
                    if (!item) break;
                    if (auto* lag = std::get_if<queue::Receiver::Lagged>(&*item)) n += lag->missed;
                    else ++n;
                }
                seen += n;
            });
        while (ready < 4) std::this_thread::yield();
        auto a = Clock::now();
        for (int i = 0; i < N; ++i) b.core.emit_library();
        auto sent = std::chrono::duration<double>(Clock::now() - a).count();
        readers.clear();
        auto all = std::chrono::duration<double>(Clock::now() - a).count();
        std::printf("  events: %d sent in %.3f s (%.0f events/s); 4 receivers done after %.3f s (%.0f events/s each)\n", N,
                    sent, N / sent, all, N / all);
    }
    return 0;
}
