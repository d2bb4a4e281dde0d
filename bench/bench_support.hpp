// The one `main` and timing loop of the benchmarks. Each benchmark compares one of our
// operations with an outside tool doing the same work: both sides run in turns for several
// rounds, so that load on the machine touches both alike, and the medians of both, their
// ratio (ours / theirs) and the goal are printed.
//
//   int main(int argc, char** argv) {
//       return bench::main(argc, argv, {{.name = "classify 2 MB", .ours = "klipso", .theirs = "grep -F",
//                                        .run_ours = [] { ... return seconds; }, .run_theirs = ..., .goal = "<= 1.5x"}});
//   }
//
// Where the outside tools our side must run are fixed, a comparison may also time those same tool
// runs by hand, the floor: its median, our ratio to it and, when the floor itself misses the
// goal, that the goal lies below it are printed too.
//
// Command line: --rounds=N (default 5), --filter=TEXT (only comparisons whose name holds TEXT).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The benchmarks that serve their work with the tests' loopback server (tests/support); the
// build's paths file tells them where the source tree lies.
#ifdef KLIPSO_BENCH_LOOPBACK
#include "tests/support/test_support.hpp"
#endif

namespace bench {

// Keeps the compiler from dropping work whose result is not used.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

// Wall-clock seconds of one call of `work`.
template <class Work>
double seconds(Work&& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per call of `work`, averaged over as many calls as fill `at_least` seconds, for work
// too short to time one call of.
template <class Work>
double seconds_per_call(Work&& work, double at_least = 0.2) {
    int calls = 0;
    double elapsed = 0;
    auto start = std::chrono::steady_clock::now();
    while (elapsed < at_least) {
        work();
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return elapsed / calls;
}

[[nodiscard]] inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round of one side: does the work once and answers its figure in seconds (usually the
// time it took; a side may take off a tool's start-up or divide by repeats). A negative figure
// says the side could not run.
using Round = std::function<double()>;

struct Comparison {
    std::string name;          // what both sides do
    std::string ours;          // who does it on our side
    std::string theirs;        // the outside tool
    Round run_ours;
    Round run_theirs;
    std::string goal;          // for ours / theirs, as "<= 1.05x"; none when empty
    double bytes = 0;          // bytes one round moves; when set, rates are printed too
    std::string floor;         // the tool runs our side makes, run by hand; none when empty
    Round run_floor;
    // One call of each side before the rounds; work of minutes, which warms nothing that matters,
    // goes without.
    bool warm_up = true;
    // At least this many rounds, whatever --rounds asks, for work so short that a few medians
    // would measure the machine's moments rather than the work.
    int rounds = 0;
};

struct Result {
    std::string name;
    double ours = 0, theirs = 0;  // median seconds; negative when a side could not run
    double floor = 0;             // median seconds of the floor; 0 without one, negative when it could not run
    [[nodiscard]] double ratio() const { return ours > 0 && theirs > 0 ? ours / theirs : 0; }
};

struct Options {
    int rounds = 5;
    std::string filter;
};

[[nodiscard]] inline Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--rounds=")) {
            o.rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (a.starts_with("--filter=")) {
            o.filter = a.substr(9);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--filter=TEXT]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

namespace detail {

inline std::string figure(double seconds, double bytes) {
    if (seconds < 0) return "could not run";
    char text[64];
    if (bytes > 0 && seconds > 0)
        std::snprintf(text, sizeof text, "%.3f ms (%.0f MiB/s)", seconds * 1e3, bytes / seconds / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

// The number of a goal such as "<= 1.5x"; 0 when it holds none.
inline double goal_number(const std::string& goal) {
    const auto digit = goal.find_first_of("0123456789");
    return digit == std::string::npos ? 0 : std::atof(goal.c_str() + digit);
}

}  // namespace detail

// Runs each comparison: one warm-up call of each side (unless it goes without), then the rounds,
// the sides taking turns.
inline std::vector<Result> run(const Options& options, const std::vector<Comparison>& comparisons) {
    std::vector<Result> results;
    for (const auto& c : comparisons) {
        if (!options.filter.empty() && c.name.find(options.filter) == std::string::npos) continue;
        const int rounds = std::max(options.rounds, c.rounds);
        std::fprintf(stderr, "%s: %d rounds ...\n", c.name.c_str(), rounds);
        std::vector<double> ours, theirs, floors;
        const bool has_floor = static_cast<bool>(c.run_floor);
        bool ours_ran = true, theirs_ran = true, floor_ran = has_floor;
        if (c.warm_up) {
            ours_ran = c.run_ours() >= 0;
            theirs_ran = c.run_theirs() >= 0;
            floor_ran = has_floor && c.run_floor() >= 0;
        }
        // A side that fails in a round counts as unable to run.
        auto add = [](bool& ran, std::vector<double>& figures, const Round& round) {
            if (!ran) return;
            const double figure = round();
            if (figure < 0) ran = false;
            else figures.push_back(figure);
        };
        for (int i = 0; i < rounds; ++i) {
            add(ours_ran, ours, c.run_ours);
            add(theirs_ran, theirs, c.run_theirs);
            add(floor_ran, floors, c.run_floor);
        }
        Result r{c.name, ours_ran ? median(ours) : -1, theirs_ran ? median(theirs) : -1,
                 !has_floor ? 0 : floor_ran ? median(floors) : -1};
        std::printf("%s\n  %-28s median %s\n  %-28s median %s\n", c.name.c_str(), c.ours.c_str(),
                    detail::figure(r.ours, c.bytes).c_str(), c.theirs.c_str(), detail::figure(r.theirs, c.bytes).c_str());
        if (has_floor) std::printf("  %-28s median %s\n", c.floor.c_str(), detail::figure(r.floor, c.bytes).c_str());
        if (r.ratio() > 0)
            std::printf("  ratio %s / %s = %.3fx%s, %d rounds\n", c.ours.c_str(), c.theirs.c_str(), r.ratio(),
                        c.goal.empty() ? "" : (" (goal " + c.goal + ")").c_str(), rounds);
        if (r.ours > 0 && r.floor > 0) {
            std::printf("  ratio %s / floor = %.3fx\n", c.ours.c_str(), r.ours / r.floor);
            const double goal = detail::goal_number(c.goal);
            if (r.theirs > 0 && goal > 0 && r.floor / r.theirs > goal)
                std::printf("  the floor alone is %.3fx of %s: the goal lies below it\n", r.floor / r.theirs,
                            c.theirs.c_str());
        }
        std::fflush(stdout);
        results.push_back(std::move(r));
    }
    return results;
}

// The whole `main` of a benchmark that only compares.
inline int main(int argc, char** argv, const std::vector<Comparison>& comparisons) {
    run(parse_options(argc, argv), comparisons);
    return 0;
}

}  // namespace bench
