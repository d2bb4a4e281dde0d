// The control API's job list, GET /v1/jobs, with 1,000 and 10,000 jobs (a core that finds them
// in queue.json, as after a restart), against nginx answering the same bytes from a file. Each
// round is one curl run that fetches the list several times over one connection; the figure
// is the time per answer (goal: within 3x of nginx at 10,000 jobs, and our time growing about
// linearly from 1,000 to 10,000). nginx comes from bench/setup.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_jobs.hpp"
#include "bench_nginx.hpp"
#include "bench_support.hpp"
#include "core/api/api.hpp"
#include "core/queue/queue.hpp"

namespace fs = std::filesystem;

namespace {

// One core with `jobs` jobs behind the real control API, and nginx with its answer as a file.
struct JobsFixture {
    fs::path dir;
    std::size_t jobs = 0;
    int fetches = 1;  // answers per round
    std::optional<queue::Core> core;
    api::Served control;
    std::unique_ptr<bench::Nginx> nginx;
    std::size_t bytes = 0;

    JobsFixture(std::size_t n, int per_round) : jobs(n), fetches(per_round) {
        dir = fs::temp_directory_path() / fmt::format("klipso-api-bench-{}-{}", ::getpid(), n);
        fs::remove_all(dir);
        bench::save_jobs(dir / "data/queue.json", n);
        queue::Options o;
        o.paths = config::Paths::portable(dir);
        o.owner = true;
        o.scheduler = false;
        o.sweep_leftovers = false;
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
        core = queue::Core::open(std::move(o));
        control = api::serve(*core, {});
        // nginx gets the very bytes we answer.
        const auto answer = dir / "jobs.json";
        if (std::system(fmt::format("curl -sf -o '{}' -H 'Authorization: Bearer {}' '{}'", answer.string(),
                                    control.info.token, ours())
                            .c_str()) != 0) {
            std::fprintf(stderr, "GET /v1/jobs did not answer\n");
            std::exit(1);
        }
        bytes = fs::file_size(answer);
        nginx = std::make_unique<bench::Nginx>(
            dir / "nginx",
            fmt::format("  location = /v1/jobs {{\n   default_type application/json;\n   alias {};\n  }}\n", answer.string()),
            "", " sendfile on;\n");
        if (!nginx->running()) std::fprintf(stderr, "nginx could not be started; run bench/setup first\n");
    }
    ~JobsFixture() {
        nginx.reset();
        control.server.reset();
        if (core) core->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    [[nodiscard]] std::string ours() const { return fmt::format("http://127.0.0.1:{}/v1/jobs", control.info.port); }

    // One curl run fetching `url` `fetches` times over one connection: seconds per answer.
    [[nodiscard]] double fetch(const std::string& url, const std::string& header) const {
        std::string command = "curl -sf";
        if (!header.empty()) command += " -H '" + header + "'";
        for (int i = 0; i < fetches; ++i) command += " '" + url + "'";
        command += " > /dev/null";
        int status = 0;
        double took = bench::seconds([&] { status = std::system(command.c_str()); });
        return status == 0 ? took / fetches : -1;
    }
    bench::Comparison comparison() const {
        return {.name = fmt::format("GET /v1/jobs with {} jobs ({} KiB)", jobs, bytes / 1024),
                .ours = "klipso control API",
                .theirs = "nginx (static file)",
                .run_ours = [this] { return fetch(ours(), "Authorization: Bearer " + control.info.token); },
                .run_theirs = [this] { return nginx->running() ? fetch(nginx->url("/v1/jobs"), "") : -1.0; },
                .goal = jobs >= 10000 ? "<= 3x" : "",
                .bytes = double(bytes)};
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    JobsFixture small(1000, 20), large(10000, 4);
    auto results = bench::run(options, {small.comparison(), large.comparison()});
    if (results.size() == 2 && results[0].ours > 0 && results[1].ours > 0) {
        std::printf("growth 1,000 -> 10,000 jobs (10x the bytes): klipso %.1fx", results[1].ours / results[0].ours);
        if (results[0].theirs > 0 && results[1].theirs > 0)
            std::printf(", nginx %.1fx", results[1].theirs / results[0].theirs);
        std::printf(" (goal: about 10x or less for klipso)\n");
    }
    return 0;
}
