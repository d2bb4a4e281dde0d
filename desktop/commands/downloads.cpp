// The Downloads page's commands: a new job, a job's actions, pausing and resuming all, a job's
// chosen variant and a playlist's chosen entries, and a link the browser extension saw taken up.
#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

namespace {

// Longer than any link a site hands out; a page that sends more sends something else.
constexpr std::size_t MAX_LINK = 64 * 1024;

json::Value add_job(const shell::Invocation&, const Args& a) {
    auto request = model::read_add_request(json::Reader(*a.get("req")));
    if (request.url.size() > MAX_LINK) throw Refusal(i18n::text("这个链接太长了，不像是视频链接"));
    return model::to_json(*core_of().add(std::move(request)));
}

json::Value job_action(const shell::Invocation&, const Args& a) {
    core_of().act(a.u64("id"), model::read_action(json::Reader(*a.get("action"))));
    return nullptr;
}

json::Value pause_all(const shell::Invocation&, const Args&) {
    core_of().pause_all();
    return nullptr;
}

json::Value resume_all(const shell::Invocation&, const Args&) {
    core_of().resume_all();
    return nullptr;
}

json::Value set_variant(const shell::Invocation&, const Args& a) {
    core_of().set_variant(a.u64("id"), a.u64("idx"));
    return nullptr;
}

json::Value choose_entries(const shell::Invocation&, const Args& a) {
    std::vector<std::string> ids;
    for (const auto& v : *a.get("ids")) ids.push_back(v.get<std::string>());
    json::Value out = json::Value::array();
    for (const auto& job : core_of().choose(a.u64("id"), ids)) out.push_back(model::to_json(*job));
    return out;
}

json::Value take_sniffed(const shell::Invocation&, const Args& a) {
    (void)core_of().take_sniffed(a.text("url"));
    return nullptr;
}

}  // namespace

const Group& downloads_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"add_job", Main, "req:AddRequest", add_job},
        {"job_action", Main, "id:u64 action:JobAction", job_action},
        {"pause_all", Main, "", pause_all},
        {"resume_all", Main, "", resume_all},
        {"set_variant", Main, "id:u64 idx:idx", set_variant},
        {"choose_entries", Main, "id:u64 ids:[text]", choose_entries},
        {"take_sniffed", Main, "url:text", take_sniffed},
    };
    return ROWS;
}

}  // namespace klipso_desktop
