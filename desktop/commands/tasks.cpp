// The task frame and `task_cancel`.
#include "desktop/commands/tasks.hpp"

#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/store/library.hpp"

#include "desktop/commands/door.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop {

namespace task_cmds {

json::Value run(const queue::Core& core, std::string kind, std::string title, std::optional<std::int64_t> item,
                tasks::Tasks::Body work) {
    return core.tasks().run_task(std::move(kind), std::move(title), item, shown_errors(std::move(work)));
}

tasks::Tasks::Body shown_errors(tasks::Tasks::Body work) {
    // The task's record keeps its error's text, which the page shows.
    return [work = std::move(work)](tasks::Reporter& reporter) -> json::Value {
        try {
            return work(reporter);
        } catch (...) {
            rethrow_shown();
        }
    };
}

namespace {

// Tells the command when a media work has let go of everything it made: the work's own guards
// (the ffmpeg run, the unfinished output) have gone by then.
struct Settled {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;  // under lock
};

struct SettleOnExit {
    std::shared_ptr<Settled> settled;
    ~SettleOnExit() {
        std::lock_guard guard(settled->lock);
        settled->done = true;
        settled->changed.notify_all();
    }
};

// How long a cancelled media command waits for its work to clear away its output: ffmpeg is
// killed at the cancel, so this passes only when the file system itself hangs.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(20);

}  // namespace

std::optional<std::int64_t> filed_parent(const queue::Core& core, std::int64_t item,
                                         const std::optional<std::filesystem::path>& began) {
    if (!began) return std::nullopt;
    try {
        // The library reuses the id of its newest item once it is removed: the id alone could
        // name another item by now, or the new item itself.
        auto now = core.library().get(item);
        if (now && now->path == *began) return item;
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("读不到素材 {}：{}", item, error.what());
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> item_file(const queue::Core& core, std::int64_t item) {
    try {
        if (auto found = core.library().get(item)) return found->path;
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("读不到素材 {}：{}", item, error.what());
    }
    return std::nullopt;
}

json::Value run_media(const queue::Core& core, std::string kind, std::string title, std::int64_t item,
                      MediaWork work) {
    const auto began = item_file(core, item);
    auto settled = std::make_shared<Settled>();
    json::Value value;
    try {
        value = run(core, std::move(kind), std::move(title), item,
                    [work = std::move(work), settled](tasks::Reporter& reporter) -> json::Value {
                        SettleOnExit on_exit{settled};
                        const auto path = work(reporter);
                        // A cancel that came while the output was being kept wins: the kept
                        // file goes, so "CANCELLED" never leaves a finished clip unfiled.
                        if (!reporter.claim()) {
                            std::error_code ec;
                            std::filesystem::remove(path, ec);
                            throw errors::Cancelled();
                        }
                        return path.string();
                    });
    } catch (const errors::Cancelled&) {
        std::unique_lock guard(settled->lock);
        if (!settled->changed.wait_for(guard, SETTLE_LIMIT, [&] { return settled->done; }))
            SPDLOG_WARN("取消的任务过了 {} 秒还没收拾完", SETTLE_LIMIT.count());
        throw;
    }
    const std::filesystem::path path = value.get<std::string>();
    const auto id = core.import_file(path, std::nullopt, filed_parent(core, item, began));
    json::Value answer = json::Value::object();
    answer["path"] = path.string();
    answer["assetId"] = id;
    return answer;
}

}  // namespace task_cmds

namespace {

json::Value task_cancel(const shell::Invocation&, const Args& a) {
    const auto id = a.u64("id");
    const bool told = core_of().tasks().cancel_task(id);
    SPDLOG_INFO("取消后台任务 {}：{}", id, told ? "已取消" : "已经结束了");
    return told;
}

}  // namespace

const Group& tasks_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"task_cancel", Main, "id:u64", task_cancel},
    };
    return ROWS;
}

}  // namespace klipso_desktop
