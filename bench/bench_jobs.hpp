// A queue.json of many jobs for the benchmarks that need a core holding them, as after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/model/model.hpp"
#include "core/platform/files.hpp"

namespace bench {

// Writes `n` jobs to `file`, shaped like a real queue: most finished or failed, some waiting, a
// few paused, each with eight lines of log.
inline void save_jobs(const std::filesystem::path& file, std::size_t n) {
    json::Value all = json::Value::array();
    for (std::size_t i = 1; i <= n; ++i) {
        model::Job j;
        j.id = i;
        j.url = fmt::format("https://example.com/watch?v={:08}", i);
        j.req.url = j.url;
        j.src = "example.com";
        j.title = fmt::format("第 {} 个视频 — a title", i);
        j.fmt = "MP4 · 1080p";
        j.pri = std::int64_t(i);
        j.state = i % 10 == 0 ? model::JobState::Queue
                  : i % 7 == 0 ? model::JobState::Pause
                  : i % 5 == 0 ? model::JobState::Failed
                               : model::JobState::Done;
        for (int l = 0; l < 8; ++l)
            j.log.push_back(model::LogLine{.time = 1'700'000'000'000 + l, .text = fmt::format("第 {} 行日志", l)});
        json::Value e = json::Value::object();
        e["req"] = model::to_json(j.req);
        e["title"] = j.title;
        e["pri"] = j.pri;
        e["job"] = model::to_json(j);
        all.push_back(std::move(e));
    }
    std::filesystem::create_directories(file.parent_path());
    platform::write_atomic(file, json::dump(all));
}

}  // namespace bench
