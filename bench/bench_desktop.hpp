// The desktop program's core, opened by the program's own set-up over a data folder of the
// benchmark's own, and its commands called through the command door as a page calls them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_setup.hpp"
#include "core/model/config.hpp"
#include "desktop/desktop.hpp"
#include "tests/desktop/door_support.hpp"

namespace bench {

class Desktop {
public:
    Desktop() : home_(fresh_folder()) {
        ::setenv("KLIPSO_HOME", home_.c_str(), 1);
        // The daily update checks would reach for the release hosts in the middle of a figure.
        const auto settings = config::Paths::portable(home_).settings();
        std::filesystem::create_directories(settings.parent_path());
        std::ofstream(settings) << R"({"autoUpdate": false, "appAutoUpdate": false})";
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

    // The command's answer; a refusal ends the run, since no figure of a failed call means
    // anything. A large piece of work on a loaded machine may take many minutes.
    static json::Value call(const std::string& cmd, json::Value args) {
        auto got = door_test::call_async(cmd, std::move(args));
        auto answer = door_test::wait(got, std::chrono::hours(2));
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
