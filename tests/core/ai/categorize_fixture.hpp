// What the categorisation tests share: a core on a temporary data folder whose language model
// is the loopback chat stand-in (tests/support/handlers/llm.py) answering from a script per
// request, library items made to measure with distinct ages, an ffmpeg-made thumbnail, and
// the recorded request bodies, progress notes and log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/ai/categorize.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "support/core_support.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"

namespace categorize_test {

namespace fs = std::filesystem;
using json::Value;

// A small JPEG made once per build of the test program.
inline fs::path jpeg() {
    auto dir = testing_support::shared_fixture("categorize-thumb", [](const fs::path& d) {
        if (testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "color=c=red:s=64x36", "-frames:v", "1", (d / "thumb.jpg").string()}) != 0)
            throw std::runtime_error("ffmpeg could not make the thumbnail");
    });
    return dir / "thumb.jpg";
}

// The log lines written while it lives, at information level and above.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        level_ = spdlog::default_logger()->level();
        spdlog::default_logger()->set_level(spdlog::level::info);
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
        spdlog::default_logger()->set_level(level_);
    }
    [[nodiscard]] std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

// Every progress note, in order.
struct Notes {
    std::vector<std::pair<std::string, double>> seen;
    [[nodiscard]] categorize::Progress progress() {
        return [this](const std::string& note, double fraction) { seen.emplace_back(note, fraction); };
    }
};

// Waits up to a minute for a condition.
inline bool eventually(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class CategorizeCore : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override {
        if (core) core->shutdown();
    }

    void open(const std::function<void(queue::Options&)>& adjust = {}) {
        if (core) core->shutdown();
        auto o = testing_support::core_options(data.path());
        if (adjust) adjust(o);
        core = queue::Core::open(std::move(o));
    }
    queue::Core& c() { return *core; }
    library::Library& lib() { return core->library(); }

    // Points the model at the stand-in's script `name`, whose replies are `replies` in order.
    void model(const std::string& name, const Value& replies, bool covers = false) {
        testing_support::write_text(server_root.path() / ("llm-" + name + ".json"), json::dump(replies));
        (void)core->patch_settings(Value{{"llmBaseUrl", server.url("/llm/scripted-" + name)},
                                         {"llmModel", "m"},
                                         {"aiSendCovers", covers}});
    }
    // The request bodies the stand-in received, in order.
    [[nodiscard]] std::vector<Value> bodies() const {
        std::vector<Value> out;
        std::istringstream in(testing_support::read_text(server_root.path() / ".llm.jsonl"));
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(json::parse(line)["body"].get<std::string>()));
        return out;
    }
    [[nodiscard]] std::size_t requests() const {
        std::error_code ec;
        if (!fs::exists(server_root.path() / ".llm.jsonl", ec)) return 0;
        return bodies().size();
    }
    [[nodiscard]] std::string most_at_once(const std::string& name) const {
        return testing_support::read_text(server_root.path() / (".llm-" + name + ".max"));
    }

    // Adds an item; later items are newer.
    std::int64_t add(library::NewAsset item) {
        if (item.path.empty()) item.path = data.path() / ("media-" + std::to_string(++made) + ".mp4");
        if (item.kind.empty()) item.kind = "video";
        auto id = lib().add(item);
        library::with_db(lib(), [&](library::Db& db) {
            db.prepare("UPDATE assets SET created_at = ?2 WHERE id = ?1").bind_all(id, 1'700'000'000'000 + id * 1000).run();
        });
        return id;
    }
    std::int64_t add(const std::string& title, const std::string& desc = "") {
        library::NewAsset item;
        item.title = title;
        item.description = desc;
        return add(std::move(item));
    }
    // A thin item with a thumbnail of its own.
    std::int64_t add_thin(const std::string& title) {
        library::NewAsset item;
        item.title = title;
        auto thumb = data.path() / ("thumb-" + std::to_string(++made) + ".jpg");
        fs::copy_file(jpeg(), thumb);
        item.thumb = thumb;
        return add(std::move(item));
    }
    [[nodiscard]] library::Asset get(std::int64_t id) { return *lib().get(id); }
    [[nodiscard]] std::int64_t category(const std::string& name, const std::string& by = "ai", const std::string& desc = "") {
        return lib().add_category(name, desc, by);
    }

    testing_support::TempDir server_root, data;
    testing_support::TestServer server{server_root.path()};
    // The core takes its language from here when it opens and at every settings change.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::LangGuard zh{i18n::Lang::ZhCN};
    std::optional<queue::Core> core;
    int made = 0;
};

}  // namespace categorize_test
