// The direct-file engine as a program of its own, started once per round by hls_bench as curl
// is, so its figure holds what a user's process pays: start-up, the download, exit.
//
// Usage: direct_driver LINK OUTPUT DATA_FOLDER
#include <cstdio>
#include <exception>
#include <memory>

#include "core/engine/direct.hpp"
#include "support/engine_support.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LINK OUTPUT DATA_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        auto ctx = engine_test::make_ctx(std::make_shared<engine_test::MemoryJob>(), argv[3]);
        (void)engine::direct::run(ctx, argv[1], argv[2]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "direct: %s\n", e.what());
        return 1;
    }
}
