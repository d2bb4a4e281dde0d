// The health check of the managed engine, run from the probes when its failures add up.
#include <atomic>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"

namespace updater {

namespace {

std::atomic_flag HEALTH = ATOMIC_FLAG_INIT;

// The engine the active one is compared with: the previous version's program, else the base
// yt-dlp of the tool box.
std::optional<Path> comparison(const Path& data_dir, const tools::Toolbox& box, const Flavor& flavor) {
    if (auto folder = version_dir(data_dir, load(data_dir).previous)) {
        auto program = exe_as(*folder, flavor);
        std::error_code ec;
        if (std::filesystem::is_regular_file(program, ec)) return program;
    }
    return box.base_ytdlp();
}

}  // namespace

bool health_inner(const Path& data_dir, const tools::Toolbox& box, const Options& options, std::stop_token stop) {
    auto row = flavor(box);
    if (!row) return false;
    auto active = active_engine_as(data_dir, *row);
    if (!active) return false;
    const auto& [version, program] = *active;
    std::string why;
    try {
        (void)exe_version(box, program, stop);
        auto tested = probe_selftest(box, program, options, stop);
        if (tested) {
            update_state(data_dir, health_passed);
            spdlog::info("体检：{} 能读自检视频（{} 个格式）", version, *tested);
            return false;
        }
        why = tested.error().message;
    } catch (const errors::FailureError& e) {
        why = e.failure.message;
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (stop.stop_requested()) return false;
    auto other = comparison(data_dir, box, *row);
    bool other_passes = other && probe_selftest(box, *other, options, stop).has_value();
    if (stop.stop_requested()) return false;
    // Neither reads the test video: the network is the likely cause, unless the active engine
    // no longer even answers for its version.
    bool still_answers = other_passes;
    if (!other_passes) {
        try {
            (void)exe_version(box, program, stop);
            still_answers = true;
        } catch (const std::exception&) {
        }
    }
    if (!other_passes && still_answers) {
        update_state(data_dir, [&](State& s) { health_inconclusive(s, version, why); });
        return false;
    }
    rollback(data_dir, i18n::fill("{version} 连续出错，体检没通过（{why}）", {{"version", version}, {"why", why}}));
    return true;
}

bool health_check(const Path& data_dir, const tools::Toolbox& box, const Options& options, std::stop_token stop) {
    if (HEALTH.test_and_set()) return false;
    struct Lower {
        ~Lower() { HEALTH.clear(); }
    } lower;
    try {
        return health_inner(data_dir, box, options, stop);
    } catch (const std::exception& e) {
        spdlog::warn("体检没做完：{}", e.what());
        return false;
    }
}

}  // namespace updater
