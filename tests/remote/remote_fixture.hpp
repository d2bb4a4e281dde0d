// The phone server under test: a core in a private data folder, a server bound to 127.0.0.1
// with a clock the test moves, its log captured, and peers that reach it as a phone would.
#pragma once

#include <atomic>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "remote/server/server.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"

namespace remote_test {

namespace srv = klipso_remote::server;
using testing_support::TempDir;

// Everything logged while it lives, at every level.
class LogCapture {
public:
    LogCapture() {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        spdlog::default_logger()->sinks().push_back(sink_);
        old_ = spdlog::default_logger()->level();
        spdlog::set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        spdlog::set_level(old_);
    }
    [[nodiscard]] std::string text() {
        spdlog::default_logger()->flush();
        std::lock_guard lock(mutex_);
        return out_.str();
    }

private:
    std::mutex mutex_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_;
};

class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override {
        remotes_.clear();
        for (auto& c : cores_) c.shutdown();
    }
    queue::Core core() {
        if (cores_.empty()) {
            queue::Options o;
            o.paths = config::Paths::portable(dir.path());
            o.scheduler = false;
            o.sweep_leftovers = false;
            if (core_options) core_options(o);
            cores_.push_back(queue::Core::open(std::move(o)));
            // Opening applies the interface language, which KLIPSO_LANG fixes.
            i18n::set_current(i18n::Lang::ZhCN);
        }
        return cores_.front();
    }
    std::filesystem::path state_dir() { return core().paths().root / "remote"; }

    srv::Remote make(std::function<void(srv::Opts&)> tweak = {}) {
        srv::Opts o;
        o.name = "Box";
        o.bind = "127.0.0.1";
        o.clock = [this] { return clock.load(); };
        if (tweak) tweak(o);
        remotes_.push_back(srv::Remote::new_(core(), std::move(o)));
        return remotes_.back();
    }

    // Writes state.json with one paired device whose token is `token`.
    void pair(const std::string& token, std::string id = "dev1", std::string name = "Pixel") {
        std::filesystem::create_directories(state_dir());
        testing_support::write_text(state_dir() / "state.json",
                                    R"({"devices":[{"id":")" + id + R"(","name":")" + name +
                                        R"(","platform":"android","tokenHash":")" + digest::sha256_hex(token) +
                                        R"(","pairedAt":5}]})");
    }

    // A request over TLS with curl, trusting any certificate.
    testing_support::Fetched fetch(std::uint16_t port, const std::string& path, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "-k");
        return testing_support::curl(dir.path(), "https://127.0.0.1:" + std::to_string(port) + path, std::move(args));
    }

    // Changes to the core's options before it opens (its scheduler is off otherwise).
    std::function<void(queue::Options&)> core_options;
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir dir;
    std::atomic<std::int64_t> clock{1'000'000};

private:
    std::vector<queue::Core> cores_;
    std::vector<srv::Remote> remotes_;
};

}  // namespace remote_test
