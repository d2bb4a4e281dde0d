// The AI-assistant page's commands: where the clients keep their configuration, the command
// that starts the MCP server, the assistants connected now, writing the server's entry into a
// client's configuration, the folder dialog (which other pages ask for too) and the export of
// the skill document.
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/api/mcp.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tools.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"
#include "desktop/shell/dialogs.hpp"

namespace klipso_desktop {

namespace skill_doc {
// `extern` makes this a declaration of text defined in another source file; without it the line
// would define a separate, empty view local to this one.
extern const std::string_view SKILL;
}

namespace fs = std::filesystem;

// Tries three answers in order: the bare name when `tools::which` finds it, then the command-line
// program beside the running application by its path, then the bare name again. A client's entry
// thus gets a command even when both lookups fail.
std::string mcp_command() {
    if (tools::which("klipso")) return "klipso";
    if (auto exe = app_path())
        if (auto cli = native_host::cli_next_to(*exe)) return cli->string();
    return "klipso";
}

namespace agent_cmds {

namespace {

// An empty home folder becomes a refusal here, so no configuration path is ever built from an
// empty base.
fs::path home() {
    auto dir = util::home_dir();
    if (dir.empty()) throw Refusal(i18n::text("找不到用户目录"));
    return dir;
}

// Built afresh on each call, for the plan and the write alike; if `klipso` becomes findable
// between the two, the written command can differ from the planned one.
json::Value entry() { return mcp::server_entry(mcp_command()); }

// The answer is all or nothing: a missing core, home folder or client path refuses the whole call.
json::Value agent_info(const shell::Invocation&, const Args&) {
    auto paths = core_of().paths();
    json::Value out = json::Value::object();
    out["home"] = home().string();
    out["dirs"] = json::Value{{"movies", paths.videos.string()},
                              {"music", paths.music.string()},
                              {"pictures", paths.pictures.string()},
                              {"shares", paths.shares.string()}};
    out["configs"] = json::Value{{"claude", config_path("claude").string()}, {"cursor", config_path("cursor").string()}};
    out["mcpCommand"] = mcp_command();
    out["skill"] = std::string(skill());
    return out;
}

json::Value mcp_status(const shell::Invocation&, const Args&) {
    // One clock reading serves both the status check and the returned `now`, so the two refer to
    // the same instant.
    const auto now = util::now_ms();
    json::Value clients = json::Value::array();
    for (const auto& c : mcp::client_status(core_of().paths().root, now)) clients.push_back(mcp::to_json(c));
    return json::Value{{"now", now}, {"clients", std::move(clients)}};
}

json::Value mcp_config_plan(const shell::Invocation&, const Args& a) {
    auto path = config_path(a.text("client"));
    return mcp::to_json(mcp::plan_config(path, entry()));
}

json::Value mcp_config_write(const shell::Invocation&, const Args& a) {
    // Resolved first, so an unsupported client is refused before `write_config` is reached.
    auto path = config_path(a.text("client"));
    return mcp::to_json(mcp::write_config(path, entry()));
}

// A dialog closed without a choice answers null, while a dialog that fails rejects the call. The
// default title stands in only for an absent or null one; an empty string is passed on.
json::Value pick_folder(const shell::Invocation&, const Args& a) {
    auto folder = pick(a.opt_text("title").value_or(i18n::text("选择文件夹")));
    if (!folder) return nullptr;
    return folder->string();
}

json::Value export_skill(const shell::Invocation&, const Args&) {
    auto folder = pick(i18n::text("导出 Skill 到…"));
    if (!folder) return nullptr;
    return export_to(*folder).string();
}

}  // namespace

fs::path config_path(std::string_view client) {
    auto path = mcp::client_config_path(client, home());
    if (!path) throw Refusal(i18n::fill("不支持的客户端：{client}", {{"client", std::string(client)}}));
    return *path;
}

// The error is tested before the path: a failed dialog may carry no path either, and would
// otherwise pass for a cancelled one.
std::optional<fs::path> pick(const std::string& title) {
    auto picked = shell::ask_folder(title);
    if (picked.error) throw Refusal(*picked.error);
    if (!picked.path) return std::nullopt;
    return fs::path(*picked.path);
}

std::string_view skill() { return skill_doc::SKILL; }

// Logs the failure and returns the text; throwing is left to the caller.
std::string cannot_use(const fs::path& path, std::error_code error) {
    SPDLOG_INFO("技能说明写不进 {}：{}", path.string(), error.message());
    return i18n::fill("用不了 {path}：{reason}", {{"path", path.string()}, {"reason", reason_text(error)}});
}

// Choosing `/docs` yields `/docs/klipso/SKILL.md`. A differing file already there is moved aside
// before the new one is written, so the order of the steps keeps the user's edits.
fs::path export_to(const fs::path& chosen) {
    const auto dir = chosen / "klipso";
    std::error_code error;
    // A folder that already exists is no error for this call, so a repeated export goes through.
    fs::create_directories(dir, error);
    if (error) {
        SPDLOG_INFO("技能说明的文件夹建不了 {}：{}", dir.string(), error.message());
        throw Refusal(i18n::fill("这个文件夹不能写入：{err}", {{"err", reason_text(error)}}));
    }
    const auto target = dir / "SKILL.md";
    // Looks at the entry itself without following links, so a dangling link counts as present and
    // is moved aside too.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
        std::optional<std::string> old;
        try {
            // The limit is one byte above the document's length, so a longer file cannot pass for
            // an equal one: for a text of 5000 bytes it is 5001.
            old = platform::read_regular(target, skill().size() + 1);
        } catch (const std::exception&) {
        }
        // An unreadable file leaves `old` empty, which compares unequal, so it is backed up as
        // well. An identical file gets no backup.
        if (old != skill()) {
            // The backup's name is taken by creating it, so an earlier backup is never replaced.
            auto backup = util::unique_path(dir / "SKILL.md.bak");
            fs::rename(target, backup, error);
            if (error) {
                std::error_code ignored;
                // Removes only the empty placeholder; a backup with content stays. The separate
                // `ignored` code keeps the rename's own failure in `error` for the message below.
                if (fs::is_regular_file(backup, ignored) && fs::file_size(backup, ignored) == 0) fs::remove(backup, ignored);
                throw Refusal(cannot_use(target, error));
            }
        }
    }
    try {
        platform::write_atomic(target, skill());
    } catch (const fs::filesystem_error& failure) {
        throw Refusal(cannot_use(target, failure.code()));
    }
    return target;
}

}  // namespace agent_cmds

const Group& assistants_rows() {
    using enum Mode;
    // The rows ending in `false` never ask for the core, so they work before it is opened; the
    // first two read its paths. The two Async commands wait on a folder dialog, which would
    // otherwise hold up the main thread.
    static const Group ROWS = {
        {"agent_info", Main, "", agent_cmds::agent_info},
        {"mcp_status", Main, "", agent_cmds::mcp_status},
        {"mcp_config_plan", Main, "client:text", agent_cmds::mcp_config_plan, false},
        {"mcp_config_write", Main, "client:text", agent_cmds::mcp_config_write, false},
        {"export_skill", Async, "", agent_cmds::export_skill, false},
        {"pick_folder", Async, "title:text?", agent_cmds::pick_folder, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
