// The desktop program's core, opened by the program's own set-up over a data folder of the
// benchmark's own, and its commands called through the command door as a page calls them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_setup.hpp"
#include "desktop/desktop.hpp"
#include "tests/desktop/door_support.hpp"

namespace bench {

class Desktop {
public:
    Desktop() : home_(fresh_folder()) {
        ::setenv("KLIPSO_HOME", home_.c_str(), 1);
        klipso_desktop::setup({});
    }
    ~Desktop() {
        core().shutdown();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    [[nodiscard]] queue::Core core() const { return klipso_desktop::app()->core; }
    [[nodiscard]] const std::filesystem::path& home() const noexcept { return home_; }

    // The command's answer; a refusal ends the run, since no figure of a failed call means anything.
    static json::Value call(const std::string& cmd, json::Value args) {
        auto answer = door_test::call(cmd, std::move(args));
        if (!answer.ok) {
            std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), answer.text().c_str());
            std::exit(1);
        }
        return std::move(answer.value);
    }

private:
    std::filesystem::path home_;
};

}  // namespace bench
