// The tests' loopback server for benchmarks that fetch over HTTP, and a quiet program run.
// Benchmarks that include this header define KLIPSO_SOURCE_DIR (bench/CMakeLists.txt).
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

// tests/support/testserver.py serving `root` on a free loopback port, stopped when dropped.
struct Server {
    pid_t pid = -1;
    int port = 0;
    explicit Server(const std::filesystem::path& root) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        std::string script = std::string(KLIPSO_SOURCE_DIR) + "/tests/support/testserver.py";
        std::vector<std::string> args{"python3", script, "--root", root.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[64] = {};
        if (!out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "PORT %d", &port) != 1) std::abort();
        std::fclose(out);
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

}  // namespace bench
