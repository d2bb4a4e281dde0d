// One job through the whole pipeline as a program of its own, started once per round by
// pipeline_bench as curl and ffprobe are: opening the data folder and the library, the job from
// the queue to the library, and exit.
//
// Usage: pipeline_driver DATA_FOLDER SAVE_FOLDER LINK
// Prints the saved file's path; exits 1 when the job does not end done.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/bench_core.hpp"
#include "core/model/model.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER SAVE_FOLDER LINK\n", argv[0]);
        return 2;
    }
    auto core = bench::pipeline_core(argv[1], argv[2]);
    model::AddRequest req;
    req.url = argv[3];
    req.origin = "ui";
    const auto id = core.add(req)->id;
    int rc = 1;
    for (;;) {
        auto j = core.job(id);
        if (j && (j->state == model::JobState::Done || j->state == model::JobState::Failed) && !core.is_running(id)) {
            if (j->state == model::JobState::Done && j->path) {
                std::printf("%s\n", j->path->c_str());
                rc = 0;
            } else {
                std::fprintf(stderr, "job failed: %s\n", j->err.value_or("").c_str());
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    core.shutdown();
    return rc;
}
