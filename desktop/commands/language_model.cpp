// The language model's commands of the settings and the library page: the model test, and
// organising the library: the estimate of a run, the two filing runs that go through the task
// frame (organising the whole library, and filing the items that have no category yet), and the
// user's review of a proposal.
#include "core/ai/categorize.hpp"
#include "core/ai/llm.hpp"
#include "core/base/i18n.hpp"
#include "desktop/commands/tasks.hpp"
#include "desktop/commands/tools.hpp"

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

namespace {

json::Value categorize_apply(const shell::Invocation&, const Args& a) {
    auto edits = categorize::read_edits(json::Reader(*a.get("edits")));
    return categorize::to_json(categorize::apply(core_of(), edits));
}

json::Value categorize_estimate(const shell::Invocation&, const Args&) {
    return categorize::to_json(categorize::estimate(core_of()));
}

json::Value categorize_discard(const shell::Invocation&, const Args&) {
    categorize::discard(core_of());
    return nullptr;
}

}  // namespace

}  // namespace klipso_desktop::category_cmds

namespace klipso_desktop {

const Group& language_model_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"llm_test", Async, "", category_cmds::llm_test},
        {"categorize_estimate", Main, "", category_cmds::categorize_estimate},
        {"categorize_propose", Async, "", category_cmds::categorize_propose::command},
        {"categorize_apply", Main, "edits:[Edit]", category_cmds::categorize_apply},
        {"categorize_discard", Main, "", category_cmds::categorize_discard},
        {"categorize_rest", Async, "", category_cmds::categorize_rest::command},
    };
    return ROWS;
}

}  // namespace klipso_desktop
