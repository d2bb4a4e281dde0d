// One job through the whole pipeline as a program of its own, started once per round by
// pipeline_bench as curl and ffprobe are: opening the data folder and the library, the job from
// the queue to the library, and exit.
//
// Usage: pipeline_driver DATA_FOLDER SAVE_FOLDER LINK
// Prints the saved file's path; exits 1 when the job does not end done.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/queue/queue.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER SAVE_FOLDER LINK\n", argv[0]);
        return 2;
    }
    queue::Options o;
    o.paths = config::Paths::portable(argv[1]);
    o.owner = true;
    o.tick = std::chrono::milliseconds(100);
    o.sweep_leftovers = false;
    o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    auto core = queue::Core::open(std::move(o));
    auto settings = core.settings();
    settings.save_dir = argv[2];
    core.set_settings(settings);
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
