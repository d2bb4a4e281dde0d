// The language model's commands of the settings and the library page: the model test, and the
// two filing runs that go through the task frame (organising the whole library, and filing the
// items that have no category yet).
#include <spdlog/spdlog.h>

#include "core/ai/categorize.hpp"
#include "core/ai/llm.hpp"
#include "core/base/i18n.hpp"
#include "desktop/task_cmds.hpp"
#include "desktop/tool_cmds.hpp"

namespace klipso_desktop::category_cmds {

namespace {

constexpr std::string_view KIND = "categorize";

categorize::Progress progress_of(tasks::Reporter& reporter) {
    return [&reporter](const std::string& note, double fraction) { reporter.update(fraction, tasks::Note{note, std::nullopt}); };
}

}  // namespace

json::Value llm_test(const shell::Invocation&, const Args&) {
    auto core = core_of();
    auto model = llm::Llm::from_settings(core.settings());
    if (!model) throw Refusal(i18n::text("先填上地址和模型名"));
    // A failed first request ends here, before anything is stored.
    auto result = llm::test(*core.http(), *model, {}, tool_cmds::held().llm);
    (void)core.patch_settings(json::Value{{"llmVision", result.vision ? "yes" : "no"}});
    return llm::to_json(result);
}

namespace categorize_propose {

json::Value work(const queue::Core& core, tasks::Reporter& reporter) {
    return categorize::to_json(categorize::propose(core, progress_of(reporter), reporter.cancel()));
}

json::Value command(const shell::Invocation&, const Args&) {
    auto core = core_of();
    return task_cmds::run(core, std::string(KIND), i18n::text("用 AI 整理素材库"), std::nullopt,
                          [core](tasks::Reporter& reporter) { return work(core, reporter); });
}

}  // namespace categorize_propose

namespace categorize_rest {

json::Value work(const queue::Core& core, tasks::Reporter& reporter) {
    const library::Pick unfiled{library::Pick::Uncategorized, {}};
    auto [filed, none] = categorize::file_items(core, unfiled, progress_of(reporter), reporter.cancel());
    return json::Value{{"filed", filed}, {"none", none}};
}

json::Value command(const shell::Invocation&, const Args&) {
    auto core = core_of();
    return task_cmds::run(core, std::string(KIND), i18n::text("给未分类的素材归类"), std::nullopt,
                          [core](tasks::Reporter& reporter) { return work(core, reporter); });
}

}  // namespace categorize_rest

}  // namespace klipso_desktop::category_cmds
