#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "core/queue/queue.hpp"
#include "core/store/presets.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

using queue::Core;
using testing_support::TempDir;

namespace preset_add_test {

// The core reads presets.json when it opens and applies a named preset's download steps.
TEST(PresetAdd, DownloadStepsOfANamedPresetShapeTheJob) {
    testing_support::ScopedEnv lang("KLIPSO_LANG", "zh-CN");
    testing_support::LangGuard guard(i18n::Lang::ZhCN);
    TempDir dir;
    testing_support::write_text(dir / "data/presets.json",
                                R"([{"name":"听","steps":["下载 720p","只下载声音（AAC）","语音转文字"]}])");
    auto o = testing_support::core_options(dir.path());
    auto core = Core::open(std::move(o));

    model::AddRequest req;
    req.url = "https://example.com/a.mp4";
    req.preset = "听";
    auto job = core.add(req);
    EXPECT_EQ(job->req.quality, "720p");
    EXPECT_TRUE(job->req.audio_only);
    EXPECT_EQ(job->req.format, "AAC");
    EXPECT_TRUE(job->audio);

    req.preset = "看";
    try {
        (void)core.add(req);
        ADD_FAILURE() << "an unknown preset was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "没有叫「看」的预设");
    }
    EXPECT_EQ(core.jobs().size(), 1u);

    // Saving replaces the file and the list together.
    core.set_presets({{.name = "新", .steps = {"下载"}}});
    EXPECT_EQ(presets::load(dir / "data/presets.json"), core.presets());
    core.shutdown();
}

}  // namespace preset_add_test
