// A core of the AI tool tests' own: a temporary data folder, Chinese texts, no scheduler, no
// GPU, and media copied from the ffmpeg fixtures into a home folder of the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "../media/ffmpeg_fixtures.hpp"

namespace agent_test {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        core.emplace(queue::Core::open(testing_support::core_options(data.path())));
        auto s = core->settings();
        s.hw_encode = false;  // no GPU here
        core->set_settings(s);
    }
    void TearDown() override { core->shutdown(); }

    // A copy of a fixture clip in the test's own folder, under the name given.
    std::filesystem::path clip(const std::string& fixture, const std::string& name) const {
        auto to = home.path() / name;
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(ffmpeg_test::Clips::get(fixture), to,
                                   std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    std::int64_t item(const std::filesystem::path& file) const { return core->import_file(file); }

    json::Value call(const std::string& tool, const json::Value& args) const {
        return agent::call(*core, "test", tool, args);
    }
    std::string error(const std::string& tool, const json::Value& args) const {
        return testing_support::error_message([&] { return call(tool, args); });
    }

    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::TempDir data;
    testing_support::TempDir home;
    std::optional<queue::Core> core;
};

}  // namespace agent_test
