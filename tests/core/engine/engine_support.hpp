// A job handle for engine tests: the job lives in memory and every change is recorded with
// its time, so tests can check what an engine reported and how often.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/engine/engine.hpp"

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

}  // namespace engine_test
