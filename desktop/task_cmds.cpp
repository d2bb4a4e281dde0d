// The task frame and `task_cancel`, and the list that binds the task group's command bodies.
#include "desktop/task_cmds.hpp"

#include <spdlog/spdlog.h>

#include "desktop/commands/door.hpp"
#include "desktop/install_whisper.hpp"
#include "desktop/media_cmds.hpp"

namespace klipso_desktop {

namespace task_cmds {

json::Value run(const queue::Core& core, std::string kind, std::string title, std::optional<std::int64_t> item,
                tasks::Tasks::Body work) {
    return core.tasks().run_task(std::move(kind), std::move(title), item, std::move(work));
}

// The closure owns the moved work, so the work stays alive if it outlasts a cancelled call. It
// answers the path as text, because a task's value is JSON, and the path is rebuilt from that text
// below.
json::Value run_media(const queue::Core& core, std::string kind, std::string title, std::int64_t item,
                      MediaWork work) {
    auto value = run(core, std::move(kind), std::move(title), item,
                     [work = std::move(work)](tasks::Reporter& reporter) -> json::Value {
                         return work(reporter).string();
                     });
    const std::filesystem::path path = value.get<std::string>();
    // Reached only when run returned normally: a failed or cancelled task has thrown by now, so
    // nothing is filed for it.
    const auto id = core.import_file(path, std::nullopt, item);
    json::Value answer = json::Value::object();
    answer["path"] = path.string();
    answer["assetId"] = id;
    return answer;
}

}  // namespace task_cmds

namespace {

// Answers whether the cancel reached a task; false is logged as a task that had already ended, and
// is not an error.
json::Value task_cancel(const shell::Invocation&, const Args& a) {
    const auto id = a.u64("id");
    const bool told = core_of().tasks().cancel_task(id);
    SPDLOG_INFO("取消后台任务 {}：{}", id, told ? "已取消" : "已经结束了");
    return told;
}

}  // namespace

// The list is built on the first call and shared afterwards, so the reference stays valid for
// callers that keep it. A new task command needs a row here, its name paired with the function
// that serves it.
const std::vector<Bound>& task_bodies() {
    static const std::vector<Bound> BODIES = {
        {"task_cancel", task_cancel},
        {"task_trim", library_cmds::task_trim},
        {"task_convert", library_cmds::task_convert},
        {"task_concat", library_cmds::task_concat},
        {"task_cut_lines", library_cmds::task_cut_lines},
        {"library_frames", library_cmds::library_frames},
        {"library_waveform", library_cmds::library_waveform},
        {"install_whisper", install_whisper::command},
        {"task_subtitle", library_cmds::task_subtitle},
        {"subtitle_tracks", library_cmds::subtitle_tracks},
        {"library_share", library_cmds::library_share},
        {"copy_files", library_cmds::copy_files},
    };
    return BODIES;
}

}  // namespace klipso_desktop
