// The shell's own commands: the page's first state in one answer, the first paint, the page's
// title-bar buttons, the page's log lines; the clipboard and dropped-link commands; opening
// links and files, showing a file in the file manager, and a media file's address.
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/api/native_host.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/languages.hpp"
#include "core/store/library.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tools.hpp"
#include "desktop/clip.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/startup.hpp"

namespace klipso_desktop {

namespace {

json::Value boot(const shell::Invocation&, const Args&) {
    auto core = core_of();
    json::Value out = json::Value::object();
    out["systemLang"] = std::string(i18n::system(platform::preferred_languages()).code());
    out["lang"] = std::string(i18n::current().code());
    out["settings"] = config::to_json(core.settings());
    json::Value jobs = json::Value::array();
    for (const auto& job : core.jobs()) jobs.push_back(model::to_json(*job));
    out["jobs"] = std::move(jobs);
    json::Value sniffed = json::Value::array();
    for (auto& item : core.sniffed()) sniffed.push_back(std::move(item));
    out["sniffed"] = std::move(sniffed);
    json::Value presets = json::Value::array();
    for (const auto& preset : core.presets()) presets.push_back(presets::to_json(preset));
    out["presets"] = std::move(presets);
    out["libraryCount"] = core.library().count();
    json::Value categories = json::Value::array();
    for (const auto& category : core.library().categories().first) categories.push_back(library::to_json(category));
    out["categories"] = std::move(categories);
    json::Value tools = json::Value::array();
    for (const auto& tool : agent::TOOLS) {
        json::Value row = json::Value::object();
        row["name"] = agent::display_name(tool.name);
        row["label"] = std::string(tool.title);
        tools.push_back(std::move(row));
    }
    out["tools"] = std::move(tools);
    json::Value calls = json::Value::array();
    for (const auto& call : core.library().calls(100)) calls.push_back(agent::to_json(call));
    out["calls"] = std::move(calls);
    out["mcpCommand"] = mcp_command();
    return out;
}

// The main page has painted for the first time: what start-up put off for it may run now.
json::Value page_painted(const shell::Invocation& call, const Args&) {
    if (call.label == "main") warm_up_tools(core_of());
    return nullptr;
}

json::Value window_ctl(const shell::Invocation& call, const Args& a) {
    const auto action = a.text("action");
    const std::string& label = call.label;
    if (action == "min") shell::iconify(label);
    else if (action == "max") {
        if (shell::maximized(label)) shell::unmaximize(label);
        else shell::maximize(label);
    } else if (action == "close") {
        // Through the loop, as a click on the close button: the command answers first.
        if (!shell::post([label] { shell::close(label); })) throw Refusal("the window could not be asked to close");
    }
    return nullptr;
}

json::Value clip_check(const shell::Invocation&, const Args&) {
    clip_ask::clip_check();
    return nullptr;
}

json::Value read_clipboard(const shell::Invocation&, const Args&) {
    auto text = clip_ask::read_text();
    if (!text) throw Refusal(i18n::text("剪贴板里没有文字"));
    return *text;
}

json::Value copy_text(const shell::Invocation&, const Args& a) {
    if (auto failure = clip::set_text(a.text("text"))) throw Refusal(*failure);
    return nullptr;
}

json::Value drag_link_cmd(const shell::Invocation&, const Args&) {
    auto link = drag_link::first_link();
    return link ? json::Value(*link) : json::Value(nullptr);
}

json::Value js_log(const shell::Invocation&, const Args& a) {
    ui_log(a.text("level") == "error", a.text("msg"));
    return nullptr;
}

json::Value open_url_cmd(const shell::Invocation&, const Args& a) {
    open_url(a.text("url"));
    return nullptr;
}

json::Value open_path_cmd(const shell::Invocation&, const Args& a) {
    open_path(a.text("path"));
    return nullptr;
}

json::Value reveal_cmd(const shell::Invocation&, const Args& a) {
    reveal(a.opt_text("path"));
    return nullptr;
}

json::Value media_src_cmd(const shell::Invocation&, const Args& a) { media_server::media_src(a.text("path")); }

}  // namespace

// The page's lines under the target "ui" in place of one of our source files; a logger of its
// own on standard error, whose writes share the console's lock with the program's logger.
void ui_log(bool error, const std::string& msg) {
    static std::once_flag made;
    static std::shared_ptr<spdlog::logger> logger;
    std::call_once(made, [] {
        try {
            logger = spdlog::stderr_color_mt("ui");
            logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ ui %v");
            logger->set_level(spdlog::default_logger()->level());
        } catch (...) {
            logger = spdlog::get("ui");
        }
    });
    if (!logger) return;
    if (error) logger->error(msg);
    else logger->info(msg);
}

const Group& window_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"boot", Main, "", boot},
        {"page_painted", Main, "", page_painted},
        {"window_ctl", Main, "action:text", window_ctl, false},
        {"js_log", Main, "level:text msg:text", js_log, false},
        {"clip_check", Main, "", clip_check, false},
        {"read_clipboard", Main, "", read_clipboard, false},
        {"copy_text", Main, "text:text", copy_text, false},
        {"drag_link", Main, "", drag_link_cmd, false},
        {"open_url", Main, "url:text", open_url_cmd, false},
        {"open_path", Main, "path:path", open_path_cmd, false},
        {"reveal", Main, "path:text?", reveal_cmd, false},
        {"media_src", Main, "path:path", media_src_cmd, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
