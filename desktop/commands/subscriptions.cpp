// The subscriptions page's commands and the schedule that checks the due subscriptions while
// the program runs. The checking itself is the core's; this side picks the ids, tells the pages
// and answers the page's whole document after every command.
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "desktop/commands/services.hpp"

namespace klipso_desktop::subs_cmds {

namespace {

std::mutex SCHEDULE_LOCK;
std::optional<std::jthread> SCHEDULE;

// The ids of the subscriptions as the page's document lists them; an id that is no whole
// number is passed over.
std::vector<std::int64_t> listed_ids(const json::Value& view) {
    std::vector<std::int64_t> ids;
    const auto* all = json::at(view, {"subs"});
    if (!all || !all->is_array()) return ids;
    for (const auto& sub : *all) {
        const auto* id = json::at(sub, {"id"});
        if (id && id->is_number_integer() && !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
            ids.push_back(id->get<std::int64_t>());
    }
    return ids;
}

json::Value subs_list(const shell::Invocation&, const Args&) { return subs::view(core_of()); }

json::Value sub_add(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    (void)subs::add(core, a.text("url"), a.opt_text("mode").value_or("notify"), a.opt_text("fmt").value_or("best"));
    subs::tell(core, {});
    return subs::view(core);
}

json::Value sub_check(const shell::Invocation&, const Args& a) {
    std::optional<std::int64_t> id;
    if (a.get("id")) id = a.i64("id");
    return check_now(core_of(), id);
}

json::Value sub_update(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto mode = a.opt_text("mode");
    auto fmt = a.opt_text("fmt");
    subs::update(core, a.i64("id"), mode ? std::optional<std::string_view>(*mode) : std::nullopt,
                 fmt ? std::optional<std::string_view>(*fmt) : std::nullopt);
    return subs::view(core);
}

json::Value sub_item(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    subs::item_act(core, a.i64("id"), a.text("act"));
    return subs::view(core);
}

json::Value sub_remove(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    subs::remove(core, a.i64("id"));
    return subs::view(core);
}

}  // namespace

json::Value check_now(const queue::Core& core, std::optional<std::int64_t> id, std::chrono::milliseconds gap) {
    std::vector<std::int64_t> ids;
    if (id) ids.push_back(*id);
    else ids = listed_ids(subs::view(core));
    auto pass = subs::check_many(core, ids, {}, gap);
    subs::tell(core, pass.news);
    auto view = subs::view(core);
    auto checked = subs::to_json(pass.checked);
    // The page reads a missing "error" as "nothing failed".
    if (checked.contains("error") && checked["error"].is_null()) checked.erase("error");
    view["checked"] = std::move(checked);
    return view;
}

void schedule(const queue::Core& core, subs::Waits waits) {
    subs::reconcile(core);
    std::lock_guard guard(SCHEDULE_LOCK);
    if (SCHEDULE && !SCHEDULE->get_stop_token().stop_requested()) return;
    // A schedule that was stopped ends before the next one starts.
    SCHEDULE.reset();
    try {
        SCHEDULE.emplace([core, waits](std::stop_token stop) { subs::loop(core, stop, waits); });
    } catch (const std::exception& error) {
        SPDLOG_WARN("订阅检查没能开始：{}", error.what());
    }
}

void stop(bool wait) noexcept {
    std::optional<std::jthread> ended;
    {
        std::lock_guard guard(SCHEDULE_LOCK);
        if (!SCHEDULE) return;
        SCHEDULE->request_stop();
        if (wait) ended = std::exchange(SCHEDULE, std::nullopt);
    }
    // Joined outside the lock: a pass in progress ends at its next wait or tool stop.
    if (ended && ended->joinable()) ended->join();
}

}  // namespace klipso_desktop::subs_cmds

namespace klipso_desktop {

const Group& subscriptions_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"subs_list", Main, "", subs_cmds::subs_list},
        {"sub_add", Async, "url:text mode:text? fmt:text?", subs_cmds::sub_add},
        {"sub_check", Async, "id:i64?", subs_cmds::sub_check},
        {"sub_update", Main, "id:i64 mode:text? fmt:text?", subs_cmds::sub_update},
        {"sub_item", Main, "id:i64 act:text", subs_cmds::sub_item},
        {"sub_remove", Main, "id:i64", subs_cmds::sub_remove},
    };
    return ROWS;
}

}  // namespace klipso_desktop
