// The work of `install_whisper`, which makes the speech-recognition runtime usable as one
// "setup" task. When the tool box's Python can already import the recogniser, only the model is
// downloaded; otherwise the full installer builds the environment and fetches the model.
#include "desktop/install_whisper.hpp"

#include <condition_variable>
#include <mutex>

#include "core/base/errors.hpp"
#include "core/tools/tools.hpp"

namespace klipso_desktop::install_whisper {

namespace {

// One install or model download at a time in the process: two pip runs in one environment, or
// an installer replacing the environment another run uses, would leave it broken.
class Turn {
public:
    // Waits for the turn; false when `stop` came first.
    bool take(std::stop_token stop) {
        std::unique_lock guard(lock_);
        if (!free_.wait(guard, stop, [&] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void give() {
        {
            std::lock_guard guard(lock_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable_any free_;
    bool busy_ = false;  // under lock_
};

Turn& turn() {
    static Turn* held = new Turn();
    return *held;
}

}  // namespace

json::Value work(tasks::Reporter& reporter, const queue::Core& core, const std::string& model, bool ready) {
    if (!turn().take(reporter.cancel())) throw errors::Cancelled();
    struct Give {
        ~Give() { turn().give(); }
    } give;
    json::Value out = json::Value::object();
    if (!ready) {
        const auto python = core.install_whisper(model, reporter);
        out["python"] = python.string();
        out["model"] = model;
        return out;
    }
    core.fetch_whisper_model(model, reporter);
    out["model"] = model;
    return out;
}

}  // namespace klipso_desktop::install_whisper
