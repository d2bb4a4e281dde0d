// `status`: what a user or a support person needs to know about this installation, read
// locally; the desktop application is only asked whether it answers.
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "core/api/client.hpp"
#include "core/base/i18n.hpp"
#include "core/net/net.hpp"

namespace klipso {

std::string switch_text(bool on) {
    return on ? i18n::text("开§命令行输出里设置项的状态") : i18n::text("关§命令行输出里设置项的状态");
}

std::string js_line(const json::Value* runtime) {
    if (!runtime || !runtime->is_object()) return i18n::text("JS 运行时：没有找到（YouTube 可能读不到）");
    return i18n::fill("JS 运行时：{kind} {path}（{source}）",
                      {{"kind", json::string_at(*runtime, {"kind"}).value_or("")},
                       {"path", json::string_at(*runtime, {"path"}).value_or("")},
                       {"source", json::string_at(*runtime, {"source"}).value_or("")}});
}

int status(Args) {
    auto where = paths();
    bool running = api::Client::connect(where.control()).has_value();
    // A control.json that is refused says so: the application may well run, only not for us.
    auto refused = running ? std::nullopt : api::control_refusal(where.control());
    out_line(i18n::fill("桌面端：{state}", {{"state", running   ? i18n::text("运行中§命令行 status 里桌面端的状态")
                                                      : refused ? *refused
                                                                : i18n::text("没有运行§命令行 status 里桌面端的状态")}}));
    out_line(i18n::fill("数据目录：{path}", {{"path", where.root.string()}}));
    auto [settings, box, client] = local_tools(where);
    out_line(i18n::fill("AI 助手访问：{mcp}  高级模式：{adv}  自动更新下载引擎：{auto}",
                        {{"mcp", switch_text(settings.mcp_on)},
                         {"adv", switch_text(settings.adv)},
                         {"auto", switch_text(settings.auto_update)}}));
    // All versions first: a slow program must not leave half of the list printed.
    auto versions = box.versions();
    for (const auto& [name, version] : versions)
        out_line(fmt::format("{:<8} {}", name, version ? *version : i18n::text("未找到§命令行 status 里没装的工具")));
    out_line(i18n::fill("yt-dlp 来自：{source}", {{"source", box.ytdlp_source()}}));
    auto js = box.js_runtime();
    auto js_json = js ? tools::to_json(*js) : json::Value(nullptr);
    out_line(js_line(&js_json));
    auto proxy = net::status(settings.proxy_mode, settings.proxy_url);
    auto via = json::string_at(proxy, {"https"});
    if (!via) via = json::string_at(proxy, {"http"});
    out_line(i18n::fill("代理：{via}（{mode}）", {{"via", via ? *via : i18n::text("直连§命令行 status 里没有用代理")},
                                                  {"mode", json::string_at(proxy, {"mode"}).value_or("")}}));
    return 0;
}

}  // namespace klipso
