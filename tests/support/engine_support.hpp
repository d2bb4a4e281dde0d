// What the engine tests (and the engine benchmarks) share: a job handle that lives in memory and records every change with
// its time (so tests can check what an engine reported and how often), the context an engine
// gets, hosts without one tool, and small file and server-log helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/net/http.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"

namespace engine_test {

class MemoryJob : public engine::JobHandle {
public:
    explicit MemoryJob(model::Job job = {}) : job_(std::move(job)) {}

    bool update(const Change& change) override {
        std::lock_guard lock(m_);
        change(job_);
        history_.push_back({std::chrono::steady_clock::now(), job_.got, job_.size, job_.speed});
        return true;
    }
    [[nodiscard]] model::Job snapshot() const override {
        std::lock_guard lock(m_);
        return job_;
    }
    void persist_queue() override {
        std::lock_guard lock(m_);
        ++persisted_;
    }

    struct Sample {
        std::chrono::steady_clock::time_point at;
        double got, size, speed;
    };
    [[nodiscard]] std::vector<Sample> history() const {
        std::lock_guard lock(m_);
        return history_;
    }
    [[nodiscard]] int persisted() const {
        std::lock_guard lock(m_);
        return persisted_;
    }
    [[nodiscard]] std::vector<std::string> log() const {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& l : job_.log) out.push_back(l.text);
        return out;
    }

private:
    mutable std::mutex m_;
    model::Job job_;
    std::vector<Sample> history_;
    int persisted_ = 0;
};

using testing_support::read_text;
inline std::string read_all(const std::filesystem::path& p) { return read_text(p); }

inline void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `n` bytes that are the same for the same `n`.
inline std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// An engine's context with its data folder (work/ and auth/ below it) and `threads` workers.
inline engine::Ctx make_ctx(std::shared_ptr<engine::JobHandle> job, const std::filesystem::path& data,
                            std::uint32_t threads = 16) {
    engine::Ctx ctx;
    ctx.client = std::make_shared<http::Client>();
    ctx.paths.root = data;
    ctx.paths.work = data / "work";
    ctx.settings.threads = threads;
    ctx.job = std::move(job);
    ctx.auth.dir = data / "auth";
    std::filesystem::create_directories(ctx.auth.dir);
    return ctx;
}

// A host without one tool: the engine's fallback has to serve.
class Without : public tools::Runner {
public:
    explicit Without(tools::Tool missing) : missing_(missing) {}
    [[nodiscard]] std::string describe() const override { return "Without"; }
    [[nodiscard]] std::string kind() const override { return "test"; }
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        return desktop_.locate(box, tool);
    }
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool tool) const override { return tool != missing_; }

private:
    tools::Tool missing_;
    tools::DesktopRunner desktop_;
};

// The requests of the server's log whose path contains `needle`, in order.
inline std::vector<json::Value> requests_with(const testing_support::TestServer& server, std::string_view needle) {
    std::vector<json::Value> out;
    for (const auto& line : server.requests()) {
        auto v = json::parse(line);
        if (v["path"].get<std::string>().find(needle) != std::string::npos) out.push_back(std::move(v));
    }
    return out;
}

// The paths of the server's requests that contain `needle`, in order.
inline std::vector<std::string> paths_requested(const testing_support::TestServer& server, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& v : requests_with(server, needle)) out.push_back(v["path"].get<std::string>());
    return out;
}

// The most requests of `key` that the server's /counted/ answers had in flight at once.
inline int most_in_flight(const testing_support::TestServer& server, const std::string& key) {
    http::Request request;
    request.url = server.url("/inflight/" + key);
    return std::stoi(http::Client().send(request).body);
}

// A folder of fixtures that `make` fills once for every test process of this build (kept
// under `name`); each process gets its own copy, which it may serve or change. Each lambda is
// its own type, so each call site has its own folder.
template <class Make>
const std::filesystem::path& made_once(const std::string& name, Make make) {
    static testing_support::TempDir dir;
    static std::once_flag once;
    std::call_once(once,
                   [&] { testing_support::copy_fixture(testing_support::shared_fixture(name, make), dir.path()); });
    return dir.path();
}

// Runs ffmpeg quietly, overwriting; throws when it fails.
inline void ff(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    if (testing_support::run(args).status != 0) throw std::runtime_error("ffmpeg failed: " + args.back());
}

// The video packets in a file; -1 when ffprobe finds no video.
inline int video_frames(const std::filesystem::path& file) {
    auto ran = testing_support::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                     "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
    return ran.out.empty() ? -1 : std::stoi(ran.out);
}

}  // namespace engine_test
