/*
 * Chooses the command by the first argument, runs it and answers the exit status of the process.
 * The request for usage is tested first, by the same asks_usage that the entry calls to decide
 * whether signals are watched, so the two cannot disagree. The MCP server and the native host
 * answer 0 once their serving call returns; the other commands give their own status. Errors are
 * not caught here but reach the entry as exceptions.
 */
#include <spdlog/spdlog.h>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "cli/updates.hpp"
#include "core/api/native_host.hpp"
#include "core/base/i18n.hpp"

namespace klipso {

namespace {

// Registers the native-messaging host with every browser this program knows, installed or not,
// and names each file written.
int install_native_host(Args args) {
    auto extension = arg_val(args, "--extension-id");
    auto exe = self_exe();
    native_host::Install install(exe, paths().root);
    install.extension_id = std::move(extension);
    install.all = true;
    // The installation is complete before the first path is printed, so one that throws prints
    // none.
    for (const auto& written : native_host::install(install))
        out_line(i18n::fill("已写入 {path}", {{"path", written.string()}}));
    return 0;
}

}  // namespace

std::string usage_text() {
    // One catalogue entry, so that translators see the whole text at once.
    return i18n::fill("Klipso {version}\n\n  klipso mcp --stdio\n  klipso native-host\n  klipso install-native-host [--extension-id ID]\n  klipso probe <链接> [--json]\n  klipso download <链接> [--audio] [--format F] [--resolution 1080p] [--preset 名字] [--out 目录] [--items 1,3|all] [--json]\n  klipso download <链接> --section 1:23-4:56 [--precise] [--json]   只下一段\n  klipso download <链接> --record-live [--max-minutes N] [--json]   录直播：录满 N 分钟自动停止并保存；不写就按 Ctrl-C 停止并保存，再按一次直接退出\n  klipso download <链接> --sample <MB> [--json]\n  klipso update [--force] [--json]\n  klipso engine [--health] [--json]\n  klipso query [关键词]\n  klipso cues search <词>\n  klipso cues get <编号> [--lang 语言]\n  klipso status\n\n退出码：0 成功，1 失败，2 用法不对，3 要选条目（播放列表、多视频帖子）",
                      {{"version", VERSION}});
}

// Only the first argument counts: no arguments at all ask for the usage, but "probe --help" goes
// to the probe command. A new command that needs the signal watcher must not be matched here.
bool asks_usage(const Args& args) noexcept {
    return args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help";
}

int run(Args args) {
    if (asks_usage(args)) {
        out_line(usage_text());
        return 0;
    }
    const std::string& cmd = args[0];
    if (cmd == "mcp") {
        auto where = paths();
        where.ensure();
        auto chosen = mcp_backend(args, where);
        SPDLOG_DEBUG("MCP back end: {}", chosen.kind);
        mcp::serve_stdio(args, chosen.backend);
        return 0;
    }
    // Chrome starts a native-messaging host with the calling extension's origin as its first
    // argument, where a command name would stand, so such an origin has to select the host too.
    if (cmd == "native-host" || native_host::is_browser_origin(cmd)) {
        native_host::run(paths(), sidecar_dir());
        return 0;
    }
    if (cmd == "install-native-host") return install_native_host(args);
    if (cmd == "download") return download(args);
    if (cmd == "probe") return probe(args);
    if (cmd == "query") return query(args);
    if (cmd == "cues") return cues(args);
    if (cmd == "status") return status(args);
    if (cmd == "update") return update(args);
    if (cmd == "engine") return engine(args);
    // Thrown rather than printed, so that the entry reports it and sets the status for wrong
    // usage.
    throw Usage(i18n::fill("不认识的命令「{cmd}」，运行 klipso help 看用法", {{"cmd", cmd}}));
}

}  // namespace klipso
