// The remuxer as a program of its own, started once per round by remux_bench as ffmpeg is, so
// its figure holds what a user's process pays: start-up, loading the core, the remux, exit.
//
// Usage: remux_driver INPUT OUTPUT
#include <cstdio>
#include <exception>
#include <optional>

#include "core/media/remux.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        (void)remux::remux_with(argv[1], std::nullopt, argv[2], {}, {});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "remux: %s\n", e.what());
        return 1;
    }
}
