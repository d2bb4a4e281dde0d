// The control API's job list, GET /v1/jobs, with 1,000 and 10,000 jobs (a core that finds them
// in queue.json, as after a restart), against nginx answering the same bytes from a file. Each
// round is one curl run that fetches the list several times over one connection; the figure
// is the time per answer (goal: within 3x of nginx at 10,000 jobs, and our time growing about
// linearly from 1,000 to 10,000). A third comparison changes one job before each answer, so
// that the list cannot be answered as it was the last time. nginx comes from bench/setup.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_jobs.hpp"
#include "bench_setup.hpp"
#include "bench_support.hpp"
#include "core/api/api.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"

namespace fs = std::filesystem;

namespace {

// One curl run fetching `url` `times` times over one connection: seconds per answer.
double fetch(const std::string& url, const std::string& header, int times) {
    std::string command = "curl -sf";
    if (!header.empty()) command += " -H '" + header + "'";
    for (int i = 0; i < times; ++i) command += " '" + url + "'";
    command += " > /dev/null";
    int status = 0;
    double took = bench::seconds([&] { status = std::system(command.c_str()); });
    return status == 0 ? took / times : -1;
}

// A core with `jobs` jobs behind the real control API; its answer is also written to
// `answers`/<jobs>.json for nginx.
struct Listed {
    fs::path dir;
    std::size_t jobs = 0;
    int times = 1;  // answers per round
    std::optional<queue::Core> core;
    api::Served control;
    std::size_t bytes = 0;

    Listed(const fs::path& answers, std::size_t n, int per_round) : jobs(n), times(per_round) {
        dir = bench::fresh_folder();
        bench::save_jobs(dir / "data/queue.json", n);
        queue::Options o;
        o.paths = config::Paths::portable(dir);
        o.owner = true;
        o.scheduler = false;
        o.sweep_leftovers = false;
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
        core = queue::Core::open(std::move(o));
        control = api::serve(*core, {});
        const auto answer = answers / fmt::format("{}.json", n);
        if (bench::run_quiet({"curl", "-sf", "-o", answer.string(), "-H", auth(), ours()}) != 0) {
            std::fprintf(stderr, "GET /v1/jobs did not answer\n");
            std::exit(1);
        }
        bytes = fs::file_size(answer);
    }
    ~Listed() {
        control.server.reset();
        if (core) core->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A progress step of the next job, as a running download makes them.
    void change_one() {
        changed = changed % jobs + 1;
        queue::JobHandle(*core, changed).update([](model::Job& job) { job.got += 1; });
    }
    std::uint64_t changed = 0;

    [[nodiscard]] std::string ours() const { return fmt::format("http://127.0.0.1:{}/v1/jobs", control.info.port); }
    [[nodiscard]] std::string auth() const { return "Authorization: Bearer " + control.info.token; }
};

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    const auto answers = bench::fresh_folder();
    Listed small(answers, 1000, 20), large(answers, 10000, 4);
    bench::Nginx nginx(answers, " sendfile on;\n", "",
                       "  root " + answers.string() + ";\n  default_type application/json;\n");
    const auto theirs = [&](const Listed& l) {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + fmt::format("/{}.json", l.jobs);
    };
    nginx.wait_until([&] { return bench::run_quiet({"curl", "-sf", "-o", "/dev/null", theirs(small)}) == 0; },
                     std::chrono::milliseconds(50));
    if (nginx.pid() <= 0) {
        std::fprintf(stderr, "nginx could not be started or did not answer (run bench/setup first); no comparison\n");
        return 1;
    }

    auto comparison = [&](const Listed& l) {
        return bench::Comparison{.name = fmt::format("GET /v1/jobs with {} jobs ({} KiB)", l.jobs, l.bytes / 1024),
                                 .ours = "klipso control API",
                                 .theirs = "nginx (static file)",
                                 .run_ours = [&l] { return fetch(l.ours(), l.auth(), l.times); },
                                 .run_theirs = [&, url = theirs(l)] { return nginx.pid() > 0 ? fetch(url, "", l.times) : -1.0; },
                                 .goal = l.jobs >= 10000 ? "<= 3x" : "",
                                 .bytes = double(l.bytes)};
    };
    const auto listing = comparison(small), listing_large = comparison(large);
    auto changing = comparison(large);
    changing.name = fmt::format("GET /v1/jobs with {} jobs, one changed before each answer ({} KiB)", large.jobs,
                                large.bytes / 1024);
    changing.run_ours = [&large] {
        large.change_one();
        return fetch(large.ours(), large.auth(), 1);
    };
    changing.run_theirs = [&, url = theirs(large)] { return nginx.pid() > 0 ? fetch(url, "", 1) : -1.0; };
    changing.goal = "";
    auto results = bench::run(options, {listing, listing_large, changing});
    if (results.size() >= 2 && results[0].name == listing.name && results[1].name == listing_large.name &&
        results[0].ours > 0 && results[1].ours > 0) {
        std::printf("growth 1,000 -> 10,000 jobs (10x the bytes): klipso %.1fx", results[1].ours / results[0].ours);
        if (results[0].theirs > 0 && results[1].theirs > 0)
            std::printf(", nginx %.1fx", results[1].theirs / results[0].theirs);
        std::printf(" (goal: about 10x or less for klipso)\n");
    }
    std::error_code ec;
    fs::remove_all(answers, ec);
    return 0;
}
