// The engine commands: `update` checks for and installs a newer download engine, `engine`
// shows the one in use (after a health check with --health). Both run in this process on the
// data folder shared with the desktop application, never in the application itself.
#include "cli/cli.hpp"
#include "cli/updates.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/tools/updater.hpp"

namespace klipso {

namespace {

std::string text_or_dash(const json::Value& object, std::string_view key) {
    return json::string_at(object, {key}).value_or("-");
}

}  // namespace

int update(Args args, const updater::Options& options) {
    auto where = paths();
    where.ensure();
    auto [settings, box, client] = local_tools(where);
    bool json_out = has(args, "--json");
    auto mode = has(args, "--force") ? updater::CheckMode::Force : updater::CheckMode::Manual;
    if (!json_out) err_line(i18n::text("正在检查下载引擎（yt-dlp）的新版…"));
    // The guarded entry: the desktop application's daily check may run on the same data
    // folder, and two installations must never overlap there.
    auto report = updater::run_check(where.root, box, *client, mode, options);
    if (json_out) {
        print_json(updater::to_json(report));
    } else {
        for (const auto& step : report.steps) err_line("· " + step);
        out_line(report.message);
    }
    return report.result == "failed" || report.result == "rejected" ? 1 : 0;
}

int engine(Args args, const updater::Options& options) {
    auto where = paths();
    where.ensure();
    auto [settings, box, client] = local_tools(where);
    bool json_out = has(args, "--json");
    if (has(args, "--health"))
        err_line(updater::health_check(where.root, box, options) ? i18n::text("正在用的新版有问题，已经退回上一个版本")
                                                                 : i18n::text("体检完成，不用退回"));
    auto state = updater::status(where.root, box, settings.auto_update);
    if (json_out) {
        print_json(state);
        return 0;
    }
    out_line(i18n::fill("yt-dlp {version}（{source}）  {path}", {{"version", text_or_dash(state, "version")},
                                                                {"source", text_or_dash(state, "source")},
                                                                {"path", text_or_dash(state, "path")}}));
    out_line(i18n::fill("安装包自带：{bundled}  自动更新：{auto}  正在用的自动更新版本：{active}  上一个：{previous}",
                        {{"bundled", text_or_dash(state, "bundled")},
                         {"auto", switch_text(settings.auto_update)},
                         {"active", text_or_dash(state, "active")},
                         {"previous", text_or_dash(state, "previous")}}));
    std::string when;
    if (const auto* last = json::at(state, {"lastCheck"}); last && last->is_number_integer())
        when = util::when(last->get<std::int64_t>());
    out_line(i18n::fill("上次检查：{when}", {{"when", when.empty() ? i18n::text("还没检查过") : when}}));
    if (auto result = json::string_at(state, {"lastResult"})) out_line(i18n::fill("结果：{result}", {{"result", *result}}));
    out_line(js_line(json::at(state, {"jsRuntime"})));
    return 0;
}

}  // namespace klipso
